"""Behaviour every track loop type shares: output sizing, the destroyed
guard, telemetry attachment, the busy object while a block call runs
without the interpreter lock, and argument parsing that runs Python code."""
import threading

import numpy as np
import pytest

from conftest import SANITIZED, Hook as Num
from orvane import telemetry, track
from track_signals import qpsk, shaped

# name: (factory, a short input, probe names with prefix "p", or None without telemetry)
TYPES = {
    "RateSync": (lambda: track.RateSync(sps=8.0), lambda n: shaped(qpsk(n // 8 + 1), 8.0)[0][:n],
                 ["p.e", "p.ctrl", "p.rate", "p.lock", "p.locked", "p.mu"]),
    "CarrierNda": (lambda: track.CarrierNda(), lambda n: np.repeat(qpsk(n // 8 + 1), 8)[:n].astype(np.complex64),
                   ["p.lock", "p.e", "p.freq", "p.locked"]),
    "Costas": (lambda: track.Costas(),
               lambda n: np.repeat(np.sign(qpsk(n // 64 + 1).real), 64)[:n].astype(np.complex64),
               ["p.lock", "p.e", "p.freq", "p.locked"]),
    "CarrierMpsk": (lambda: track.CarrierMpsk(), lambda n: np.repeat(qpsk(n // 64 + 1), 64)[:n].astype(np.complex64),
                    None),
    "SymbolSync": (lambda: track.SymbolSync(sps=4), lambda n: shaped(qpsk(n // 4 + 1), 4.0)[0][:n],
                   ["p.e", "p.freq", "p.rate", "p.lock", "p.locked"]),
}
NAMES = sorted(TYPES)


@pytest.fixture(params=NAMES)
def kind(request):
    return request.param


@pytest.fixture(params=[n for n in NAMES if TYPES[n][2] is not None])
def tkind(request):
    """A type with telemetry."""
    return request.param


def make(kind):
    return TYPES[kind][0]()


def signal(kind, n):
    return TYPES[kind][1](n)


def test_steps_max_out_is_zero(kind):
    o = make(kind)
    assert o.steps_max_out() == 0
    o.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        o.steps_max_out()


def test_short_out_refused_before_the_loop_runs(kind):
    o = make(kind)
    x = signal(kind, 64)
    before = o.get_state()
    with pytest.raises(ValueError, match="^out has 63 elements, need >= 64$"):
        o.steps(x, np.zeros(63, np.complex64))
    assert o.get_state() == before
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        o.steps(x, np.zeros(64, np.complex128))


def test_larger_out_gives_a_view(kind):
    x = signal(kind, 4000)
    want = make(kind).steps(x)
    out = np.full(4100, 7 + 7j, np.complex64)
    got = make(kind).steps(x, out=out)
    assert got.base is out and np.array_equal(got, want)
    assert np.all(out[len(want):] == 7 + 7j)


def test_destroyed_object(kind):
    o = make(kind)
    assert o.destroy() is None and o.__exit__(None, None, None) is None
    assert o.__enter__() is o
    calls = [lambda: o.steps(np.zeros(4, np.complex64)), o.reset, o.get_state, o.state_bytes,
             lambda: o.set_state(b""), lambda: o.bn, lambda: setattr(o, "bn", 0.1)]
    if TYPES[kind][2] is not None:
        calls += [lambda: o.set_telemetry(None, "p"), lambda: o.locked]
    for call in calls:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()


def test_failed_telemetry_attachment_keeps_the_old_one(tkind):
    t = telemetry.Telemetry(1 << 14)
    o = make(tkind)
    o.set_telemetry(t, "p")
    assert t.probe_names() == TYPES[tkind][2]
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        o.set_telemetry(t, "q", 0)
    o.steps(signal(tkind, 800))
    assert {p for _, _, p in t.read()} == set(range(len(TYPES[tkind][2])))


def test_probe_names_never_cut_to_31_characters(tkind):
    t = telemetry.Telemetry(64)
    o = make(tkind)
    with pytest.raises(ValueError, match="must fit in 31 characters"):
        o.set_telemetry(t, "x" * 40)              # cut names once merged into one probe: refused whole
    assert t.probe_names() == []


def test_telemetry_detach_and_decimation(tkind):
    t = telemetry.Telemetry(1 << 14)
    o = make(tkind)
    o.set_telemetry(t, "p", 4)
    o.steps(signal(tkind, 800))
    n4 = len(t.read())
    o.set_telemetry(None, "p")
    o.steps(signal(tkind, 800))
    assert n4 > 0 and t.read() == []


# ---- the interpreter lock released ------------------------------------------------------------
def test_other_thread_cannot_touch_a_busy_object(kind):
    """While steps runs without the interpreter lock, destroy (and any other
    call) from another thread raises RuntimeError and frees nothing."""
    o = make(kind)
    x = np.tile(signal(kind, 1 << 14), 32 if SANITIZED else 256)
    result = {}

    def work():
        result["y"] = o.steps(x)

    for _ in range(5):
        th = threading.Thread(target=work)
        th.start()
        refused = []
        while th.is_alive() and not refused:
            try:
                o.bn                                      # a harmless call, refused while busy
            except RuntimeError as e:
                refused.append(str(e))
        if refused:
            with pytest.raises(RuntimeError, match="in use by another thread"):
                o.destroy()
            for call in (o.reset, lambda: o.set_state(b""), lambda: o.__init__(), lambda: setattr(o, "bn", 0.5),
                         lambda: o.steps(x[:8])):
                with pytest.raises(RuntimeError):
                    call()
        th.join()
        if refused:
            break
    assert refused == ["object is in use by another thread"]
    assert len(result["y"]) > 0
    o.destroy()                                       # free once the call has returned


def test_distinct_objects_run_in_parallel(kind):
    x = signal(kind, 20000)
    want = make(kind).steps(x)
    outs = [None] * 4

    def work(i):
        outs[i] = make(kind).steps(x)

    ths = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in ths:
        th.start()
    for th in ths:
        th.join()
    assert all(np.array_equal(o, want) for o in outs)


# ---- argument parsing that runs Python code -----------------------------------------------------
CALLS = {
    "RateSync": [lambda o, h: o.configure(h, 0.707), lambda o, h: o.configure(0.01, h),
                 lambda o, h: setattr(o, "bn", h),
                 lambda o, h: o.configure_lock_raw(Num(h.action, 64), 0.3, 0.3, 1, 8),
                 lambda o, h: o.configure_lock_raw(64, 0.3, 0.3, 1, Num(h.action, 8))],
    "CarrierNda": [lambda o, h: setattr(o, "bn", h), lambda o, h: setattr(o, "norm_freq", h),
                   lambda o, h: o.configure_lock(h, 0.4, 64, 32),
                   lambda o, h: o.configure_lock(0.5, 0.4, 64, Num(h.action, 32))],
    "Costas": [lambda o, h: o.configure(h, 0.707), lambda o, h: setattr(o, "bn", h),
               lambda o, h: setattr(o, "norm_freq", h), lambda o, h: setattr(o, "bn_fll", h),
               lambda o, h: o.configure_lock(0.9, h, 8, 32),
               lambda o, h: o.configure_lock(0.9, 0.8, Num(h.action, 8), 32)],
    "CarrierMpsk": [lambda o, h: o.configure(0.02, h), lambda o, h: setattr(o, "bn", h),
                    lambda o, h: setattr(o, "norm_freq", h), lambda o, h: setattr(o, "bn_fll", h)],
    "SymbolSync": [lambda o, h: o.configure(h, 0.707), lambda o, h: setattr(o, "bn", h),
                   lambda o, h: o.configure_lock(0.35, h, 1e-3, 0.9),
                   lambda o, h: o.configure_lock_raw(Num(h.action, 64), 0.3, 0.3, 1, 8),
                   lambda o, h: o.configure_lock_raw(64, 0.3, 0.3, 1, Num(h.action, 8))],
}
CASES = [(k, i) for k in NAMES for i in range(len(CALLS[k]))]


@pytest.mark.parametrize("kind,i", CASES)
def test_parsing_that_destroys_raises(kind, i):
    o = make(kind)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        CALLS[kind][i](o, Num(o.destroy, 0.01))


@pytest.mark.parametrize("kind,i", CASES)
def test_parsing_that_reinitialises_touches_only_the_new_record(kind, i):
    o = make(kind)
    CALLS[kind][i](o, Num(lambda: o.__init__(), 0.01))   # the old record is freed mid-call
    o.steps(signal(kind, 100))


def test_array_conversion_that_destroys_or_reinitialises(kind):
    o = make(kind)
    x = signal(kind, 64)

    class Arr:
        def __init__(self, action):
            self.action = action

        def __array__(self, dtype=None, copy=None):
            self.action()
            return x

    with pytest.raises(RuntimeError, match="^destroyed$"):
        o.steps(Arr(o.destroy))
    p = make(kind)
    assert np.array_equal(p.steps(Arr(lambda: p.__init__())), make(kind).steps(x))


# name: (a size argument, a value to re-initialise with, the value given, a check of the given one)
CTOR_SIZE = {
    "RateSync": ("sps", 16.0, 8.0, lambda o: o.rate == 8.0),
    "CarrierNda": ("sps", 16, 8, lambda o: o.sps == 8),
    "Costas": ("tsamps", 16, 8, lambda o: len(o.steps(np.ones(16, np.complex64))) == 2),
    "CarrierMpsk": ("tsamps", 16, 8, lambda o: len(o.steps(np.ones(16, np.complex64))) == 2),
    "SymbolSync": ("sps", 16, 8, lambda o: o.rate == 8.0),
}


def test_constructor_argument_that_reinitialises(kind):
    o = make(kind)
    arg, other, given, check = CTOR_SIZE[kind]
    o.__init__(**{arg: Num(lambda: o.__init__(**{arg: other}), given)})
    assert check(o)
