"""No Python code and no other thread may act on an object between the moment a
binding fetches its record and the core call that uses it: finalizers run by
an overlapping `out`'s private copy or by a collection, threads let in while
NumPy copies, a second reader of a telemetry ring, a second producer into it."""
import gc
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import BUILD, SANITIZED
from orvane import agc, coding, spectral, telemetry, track

RNG = np.random.default_rng(7)
BUSY = "object is in use by another thread"


def cplx(n):
    return (RNG.standard_normal(n) + 1j * RNG.standard_normal(n)).astype(np.complex64)


FRAMES = cplx(640)


def psd_with_frames():
    p = spectral.PSD(n=64, fs=1000.0)
    p.accumulate(FRAMES)
    return p


# name: (factory, method, input dtype, n in, output dtype, out length, input data)
BLOCKS = {
    "Interleaver.interleave": (lambda: coding.Interleaver(rows=8, cols=8, unit_bits=8), "interleave",
                               np.uint8, 1024, np.uint8, 1024, lambda n: RNG.integers(0, 256, n)),
    "Costas.steps": (lambda: track.Costas(tsamps=4), "steps", np.complex64, 4096, np.complex64, 4096, cplx),
    "MpskReceiver.bits": (lambda: track.MpskReceiver(), "bits", np.complex64, 4096, np.uint8, 8192, cplx),
    "LoopFilter.steps": (lambda: track.LoopFilter(0.02), "steps", np.float64, 1000, np.float64, 1000,
                         lambda n: RNG.standard_normal(n)),
    "AGC.steps": (lambda: agc.AGC(), "steps", np.complex64, 2048, np.complex64, 2048, cplx),
    "Corr.execute": (lambda: spectral.Corr(np.arange(256, dtype=np.complex64)), "execute", np.complex64, 256,
                     np.complex64, 256, cplx),
    "FFT.execute_cf32": (lambda: spectral.FFT(512), "execute_cf32", np.complex64, 512, np.complex64, 512, cplx),
    "PSD.band_power": (psd_with_frames, "band_power", np.float64, 64, np.float32, 64,
                       lambda n: np.linspace(-400.0, 400.0, n)),
    "Viterbi.decode": (lambda: coding.Viterbi([0o171, 0o133], k=7), "decode", np.float32, 2048, np.uint8, 1024,
                       lambda n: RNG.standard_normal(n)),
    "ConvEncoder.encode": (lambda: coding.ConvEncoder([0o171, 0o133], k=7), "encode", np.uint8, 512, np.uint8, 1024,
                           lambda n: RNG.integers(0, 2, n)),
    "ReedSolomon.syndromes": (lambda: coding.ReedSolomon(32), "syndromes", np.uint8, 255, np.uint8, 32,
                              lambda n: RNG.integers(0, 256, n)),
}


class _Owner:
    """Exposes part of a buffer as an array and runs on_drop when the last
    array made from it goes."""

    def __init__(self, raw, dtype, n, on_drop):
        self.raw, self.on_drop = raw, on_drop  # the buffer itself stays alive
        self.__array_interface__ = {"data": (raw.ctypes.data, False), "shape": (n,),
                                    "typestr": np.dtype(dtype).str, "version": 3}

    def __del__(self):
        self.on_drop()


class _Via:
    """An x given through __array__: the array handed back is owned by the
    converted input alone, so dropping that input runs the owner's finalizer."""

    def __init__(self, *owner_args):
        self.owner_args = owner_args

    def __array__(self, dtype=None, copy=None):
        return np.asarray(_Owner(*self.owner_args))


@pytest.mark.parametrize("name", sorted(BLOCKS))
def test_overlapping_out_drops_the_input_only_after_the_core_ran(name):
    """The private copy of an x that overlaps `out` must not drop the caller's
    array before the core call: its finalizer destroys the object."""
    make, method, tin, n, tout, m, gen = BLOCKS[name]
    data = np.asarray(gen(n)).astype(tin)
    want = getattr(make(), method)(data.copy())
    raw = np.zeros(data.nbytes + m * np.dtype(tout).itemsize + 64, np.uint8)
    raw[:data.nbytes] = data.view(np.uint8)
    out = raw[16:16 + m * np.dtype(tout).itemsize].view(tout)  # overlaps x, not the same span
    obj = make()
    seen = {}

    def on_drop():
        seen["out"] = out.copy()  # what the core had written when x went
        obj.destroy()

    got = getattr(obj, method)(_Via(raw, tin, n, on_drop), out=out)
    assert "out" in seen
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(seen["out"][:len(want)], want)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        getattr(obj, method)(data)


def test_threads_cannot_free_a_record_under_an_overlapping_call():
    """One thread interleaves with an overlapping out (NumPy releases the
    lock inside the copy) while another destroys and re-creates the object."""
    il = coding.Interleaver(rows=64, cols=64, unit_bits=8)
    ref = coding.Interleaver(rows=64, cols=64, unit_bits=8)
    buf = np.zeros(2 ** 17, np.uint8)
    x, out = buf[:65536], buf[16:16 + 65536]
    stop = time.monotonic() + 1.0
    errors, done = [], [0, 0]

    def stepper():
        while time.monotonic() < stop:
            x[:] = np.arange(65536) % 251
            want = ref.interleave(x)
            try:
                got = il.interleave(x, out=out)
            except RuntimeError as e:
                errors.append(str(e))
                continue
            if not np.array_equal(got, want):
                errors.append("wrong result")
            done[0] += 1

    def killer():
        while time.monotonic() < stop:
            try:
                il.destroy()
                il.__init__(rows=64, cols=64, unit_bits=8)
                done[1] += 1
            except RuntimeError as e:
                errors.append(str(e))

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=f) for f in (stepper, killer)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert set(errors) <= {"destroyed", BUSY}
    assert done[0] > 0 and done[1] > 0


def test_two_threads_never_run_one_receiver_at_once():
    """Identical blocks fed from two threads through overlapping outs: every
    accepted call ran alone, so the state is that of as many serial calls."""
    n = 16384
    data = (cplx(n) * 0.3).astype(np.complex64)
    rx = track.MpskReceiver(pulse="rrc")
    accepted, refused, other = [0, 0], [0], []
    stop = time.monotonic() + (2.0 if SANITIZED else 1.0)

    def worker(i):
        buf = np.zeros(2 * n + 16, np.complex64)
        while time.monotonic() < stop:
            buf[:n] = data
            try:
                rx.steps(buf[:n], out=buf[16:16 + n])
                accepted[i] += 1
            except RuntimeError as e:
                if str(e) == BUSY:
                    refused[0] += 1
                else:
                    other.append(str(e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not other and min(accepted) > 0 and refused[0] > 0
    serial = track.MpskReceiver(pulse="rrc")
    for _ in range(sum(accepted)):
        serial.steps(data)
    assert rx.get_state() == serial.get_state()


class _Bomb:
    """A cycle whose finalizer runs `action` when a collection finds it."""

    def __init__(self, action):
        self.me, self.action = self, action

    def __del__(self):
        self.action()


def _collect_during(make_garbage, call, threshold=50):
    """Runs call() with a collection due after a few allocations and the
    cycle from make_garbage() waiting for it."""
    old = gc.get_threshold()
    gc.collect()
    gc.set_threshold(threshold, 1, 1)
    try:
        make_garbage()
        return call()
    finally:
        gc.set_threshold(*old)


@pytest.mark.parametrize("two_d", [False, True])
def test_detector_push_finishes_before_building_records(two_d):
    """A finalizer run while the records' tuples are built destroys the
    detector; every piece of x was pushed before, into the live record."""
    if two_d:
        ref = RNG.standard_normal((8, 8)).astype(np.complex64)
        make = lambda: spectral.CorrDetector2D(ref)
    else:
        ref = cplx(64)
        make = lambda: spectral.CorrDetector(ref)
    x = np.tile(ref.ravel(), 3 * 1024)
    want = make().push(x)
    assert len(want) == 3 * 1024
    det = make()
    fired = []
    got = _collect_during(lambda: _Bomb(lambda: (fired.append(1), det.destroy())), lambda: det.push(x))
    assert fired and got == want
    with pytest.raises(RuntimeError, match="^destroyed$"):
        det.push(x)


def _attached_agc(t, n):
    a = agc.AGC()
    a.decim = 1  # two records per sample
    a.set_telemetry(t, "rx.agc")
    a.steps(cplx(n))
    return a


def test_telemetry_read_reentered_from_a_finalizer_is_refused():
    t = telemetry.Telemetry(4096)
    _attached_agc(t, 1024)
    written = t.emitted(0) + t.emitted(1)
    assert written == 2048
    inner = []

    def read_again():
        try:
            inner.append(t.read())
        except RuntimeError as e:
            inner.append(str(e))

    got = _collect_during(lambda: _Bomb(read_again), t.read)
    assert inner == ["Telemetry.read is already in progress"]
    assert len(got) == written and t.read() == []
    assert [r[2] for r in got] == [0, 1] * 1024


def test_second_producer_on_one_ring_is_refused_not_lost():
    """Objects attached to one context, stepped from two threads (and AGC.step
    from a third): a call that would write into the ring while another
    thread's call does is refused; every record written reaches the reader."""
    t = telemetry.Telemetry(1 << 18)
    loops = [track.Costas(tsamps=4) for _ in range(2)]
    for i, c in enumerate(loops):
        c.set_telemetry(t, "c%d" % i)
    a = agc.AGC()
    a.set_telemetry(t, "a")
    x = cplx(1 << 14)
    refused, other, records = [0], [], []
    stop = time.monotonic() + (2.0 if SANITIZED else 1.0)

    def stepper(c):
        while time.monotonic() < stop:
            try:
                c.steps(x)
            except RuntimeError as e:
                if str(e) == "telemetry context is in use by another thread":
                    refused[0] += 1
                else:
                    other.append(str(e))

    threads = [threading.Thread(target=stepper, args=(c,)) for c in loops]
    for th in threads:
        th.start()
    step_refused = 0
    while any(th.is_alive() for th in threads):
        for _ in range(50):
            try:
                a.step(1 + 1j)
            except RuntimeError as e:
                assert str(e) == "telemetry context is in use by another thread"
                step_refused += 1
        records += t.read()
    for th in threads:
        th.join()
    records += t.read()
    emitted = sum(t.emitted(i) for i in range(t.probe_count))
    assert not other and refused[0] > 0 and step_refused > 0
    assert len(records) == emitted  # a full ring counts in dropped; nothing vanishes


def test_attaching_to_a_context_another_thread_writes_into_is_refused():
    t = telemetry.Telemetry(1 << 12)
    c = track.Costas(tsamps=4)
    c.set_telemetry(t, "c")
    x = cplx(1 << 18 if SANITIZED else 1 << 20)
    late = track.Costas()
    refused = []
    for _ in range(5):
        th = threading.Thread(target=c.steps, args=(x,))
        th.start()
        while th.is_alive() and not refused:
            try:
                late.set_telemetry(t, "late")
            except RuntimeError as e:
                refused.append(str(e))
        th.join()
        if refused:
            break
    assert refused == ["telemetry context is in use by another thread"]
    late.set_telemetry(t, "late")
    assert "late.lock" in t.probe_names()


_STARVED_TRUTH = r"""
import resource, sys
sys.path.insert(0, %r)
import numpy as np
from orvane import ber
m = ber.BerMeter(4)
m.set_truth(np.zeros(16, np.uint8))
truth = np.zeros(1 << 28, np.uint8)   # untouched pages: address space only
vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
try:
    m.set_truth(truth)
    print("accepted")
except MemoryError:
    print("MemoryError")
except Exception as e:
    print(type(e).__name__, e)
m.set_truth(np.ones(300, np.uint8))   # the old truth stayed and the meter works
print(m.align(np.ones(300, np.complex64)) in (0, 1))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves address space of its own")
def test_set_truth_without_memory_is_memory_error():
    r = subprocess.run([sys.executable, "-c", _STARVED_TRUTH % BUILD], capture_output=True, text=True, timeout=60)
    assert r.stdout.split() == ["MemoryError", "True"], r.stdout + r.stderr
