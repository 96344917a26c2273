"""Block FIR over complex64 with real taps, through the test library, with
scipy.signal.lfilter as the oracle."""
import ctypes
import struct

import numpy as np
import pytest
from scipy import signal

from cic_fir_lib import OV_EINVAL, OV_OK, load, patch

MAX_TAPS = 1 << 20


@pytest.fixture(scope="module")
def lib():
    return load()


class Fir:
    def __init__(self, lib, taps):
        self.lib = lib
        self.taps = np.ascontiguousarray(taps, np.float32)
        self.p = lib.t_fir_create(self.taps.ctypes.data, self.taps.size)
        assert self.p

    def __del__(self):
        self.lib.t_fir_destroy(self.p)

    def run(self, x, out=None):
        x = np.ascontiguousarray(x, np.complex64)
        if out is None:
            out = np.empty_like(x)
        n = self.lib.t_fir_execute(self.p, x.ctypes.data, x.size, out.ctypes.data)
        assert n == x.size
        return out

    def state(self):
        buf = ctypes.create_string_buffer(self.lib.t_fir_state_bytes(self.p))
        self.lib.t_fir_get_state(self.p, buf)
        return buf.raw

    def set_state(self, blob):
        return self.lib.t_fir_set_state(self.p, blob, len(blob))


def cnoise(rng, n):
    return (rng.normal(size=n) + 1j * rng.normal(size=n)).astype(np.complex64)


@pytest.mark.parametrize("ntaps", [1, 2, 7, 17, 64])
def test_matches_lfilter(lib, ntaps):
    # Longer than one work chunk, with an odd tail.
    rng = np.random.default_rng(ntaps)
    taps = rng.normal(size=ntaps).astype(np.float32)
    x = cnoise(rng, 3001)
    y = Fir(lib, taps).run(x)
    ref = signal.lfilter(taps.astype(np.float64), [1.0], x.astype(np.complex128))
    scale = np.abs(taps).sum() * np.abs(x).max()
    np.testing.assert_allclose(y, ref, rtol=0, atol=2e-6 * scale)


def test_compensator_taps_ramp(lib):
    # Taps[0] weights the newest sample: an impulse returns the taps in order.
    taps = np.array([-0.0045, 0.0559, -0.3467, 1.5907, -0.3467, 0.0559, -0.0045], np.float32)
    x = np.zeros(12, np.complex64)
    x[2] = 1 - 2j
    y = Fir(lib, taps).run(x)
    np.testing.assert_array_equal(y[2:9], taps * np.complex64(1 - 2j))
    assert (y[:2] == 0).all() and (y[9:] == 0).all()


@pytest.mark.parametrize("ntaps", [1, 7, 40])
def test_random_splits_and_in_place_are_bit_identical(lib, ntaps):
    rng = np.random.default_rng(100 + ntaps)
    taps = rng.normal(size=ntaps)
    x = cnoise(rng, 2600)
    whole = Fir(lib, taps).run(x)
    f = Fir(lib, taps)
    cuts = np.sort(rng.integers(0, x.size, 12))
    parts = [f.run(p) for p in np.split(x, cuts)]
    np.testing.assert_array_equal(np.concatenate(parts).view(np.uint32), whole.view(np.uint32))
    g = Fir(lib, taps)
    buf = x.copy()
    for p in np.split(buf, cuts):  # views: filtered where they lie
        g.run(p, out=p)
    np.testing.assert_array_equal(buf.view(np.uint32), whole.view(np.uint32))


@pytest.mark.parametrize("shift", [1, -1, 5, -1030, 2999])
def test_partial_overlap_reads_input_as_it_was(lib, shift):
    # out is the input shifted by `shift` samples inside one buffer, over
    # several work chunks: outputs equal those of a separate out.
    rng = np.random.default_rng(7)
    taps = rng.normal(size=9).astype(np.float32)
    x = cnoise(rng, 3000)
    ref = Fir(lib, taps).run(x)
    buf = np.zeros(x.size + abs(shift), np.complex64)
    xs = buf[max(-shift, 0):][:x.size]
    xs[:] = x
    out = buf[max(shift, 0):][:x.size]
    f = Fir(lib, taps)
    cap = lib.t_fir_work_cap(f.p)
    f.run(xs, out=out)
    np.testing.assert_array_equal(out.view(np.uint32), ref.view(np.uint32))
    assert lib.t_fir_work_cap(f.p) == cap           # the work buffer stays as created
    np.testing.assert_array_equal(f.run(x[:50]), Fir(lib, taps).run(np.concatenate([x, x[:50]]))[-50:])


def test_lengths_3_and_5_equal_8(lib):
    x = cnoise(np.random.default_rng(3), 8)
    taps = [0.25, -0.5, 1.0, 0.125]
    f = Fir(lib, taps)
    np.testing.assert_array_equal(np.concatenate([f.run(x[:3]), f.run(x[3:])]), Fir(lib, taps).run(x))


def test_work_buffer_fixed_at_creation(lib):
    f = Fir(lib, np.ones(7))
    cap = lib.t_fir_work_cap(f.p)
    assert cap > 0
    f.run(cnoise(np.random.default_rng(4), 10 * cap + 5))
    assert lib.t_fir_work_cap(f.p) == cap


def test_empty_and_missing_pointers(lib):
    f = Fir(lib, [1.0, 2.0, 3.0])
    f.run(cnoise(np.random.default_rng(5), 10))
    before = f.state()
    x = np.zeros(4, np.complex64)
    assert lib.t_fir_execute(f.p, x.ctypes.data, 0, x.ctypes.data) == 0
    assert lib.t_fir_execute(f.p, None, 4, x.ctypes.data) == 0
    assert lib.t_fir_execute(f.p, x.ctypes.data, 4, None) == 0
    assert lib.t_fir_execute(None, x.ctypes.data, 4, x.ctypes.data) == 0
    assert f.state() == before


@pytest.mark.parametrize("n", [0, MAX_TAPS + 1, 2 ** 63])
def test_create_refuses(lib, n):
    taps = np.ones(4, np.float32)
    assert not lib.t_fir_create(taps.ctypes.data, n)


def test_create_refuses_missing_taps(lib):
    assert not lib.t_fir_create(None, 7)


def test_reset_clears_history(lib):
    rng = np.random.default_rng(6)
    taps = rng.normal(size=9)
    x = cnoise(rng, 50)
    f = Fir(lib, taps)
    f.run(cnoise(rng, 33))
    lib.t_fir_reset(f.p)
    np.testing.assert_array_equal(f.run(x), Fir(lib, taps).run(x))


# ---- state blob -------------------------------------------------------------------

@pytest.mark.parametrize("ntaps", [1, 7, 30])
def test_blob_layout_and_midstream_restore(lib, ntaps):
    rng = np.random.default_rng(ntaps)
    taps = rng.normal(size=ntaps)
    x = cnoise(rng, 400)
    a = Fir(lib, taps)
    a.run(x[:123])
    blob = a.state()
    size = 16 + 8 * (ntaps - 1)
    assert len(blob) == size
    assert blob[:16] == b"FIR_" + struct.pack("<HBBII", 1, 1, 0, size, 0)
    # The history is the last n-1 inputs, oldest first.
    np.testing.assert_array_equal(np.frombuffer(blob[16:], np.complex64), x[123 - (ntaps - 1):123])
    b = Fir(lib, taps)
    assert b.set_state(blob) == OV_OK
    np.testing.assert_array_equal(b.run(x[123:]), a.run(x[123:]))


HOSTILE = {
    "magic": lambda b: b"FIR " + b[4:],
    "version 2": lambda b: patch(b, 4, "<H", 2),
    "marker 0": lambda b: patch(b, 6, "<B", 0),
    "size +8": lambda b: patch(b, 8, "<I", len(b) + 8),
    "short": lambda b: b[:-8],
    "long": lambda b: b + bytes(8),
    "header only": lambda b: b[:16],
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_blob_refused_and_record_unchanged(lib, name):
    rng = np.random.default_rng(9)
    src = Fir(lib, np.ones(7))
    src.run(cnoise(rng, 20))
    bad = HOSTILE[name](src.state())
    f = Fir(lib, np.ones(7))
    f.run(cnoise(rng, 20))
    before = f.state()
    assert lib.t_fir_check_state(f.p, bad, len(bad)) == OV_EINVAL
    assert f.set_state(bad) == OV_EINVAL
    assert f.state() == before


def test_blob_of_other_length_refused(lib):
    assert Fir(lib, np.ones(5)).set_state(Fir(lib, np.ones(7)).state()) == OV_EINVAL
