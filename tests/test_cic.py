"""CIC decimator and droop-compensator design, through the test library.

The decimator is checked bit for bit against an integer model: the offset
16-bit input convolved with four length-R boxcars, sampled every R inputs and
divided by R^4.  The compensator is checked against reference taps and by
the flatness of the compensated response computed with scipy.signal.freqz."""
import ctypes
import struct

import numpy as np
import pytest
from scipy import signal

from cic_fir_lib import OV_EINVAL, OV_OK, load, patch

BLOB = 149


@pytest.fixture(scope="module")
def lib():
    return load()


class Cic:
    def __init__(self, lib, R):
        self.lib = lib
        self.p = lib.t_cic_create(R)
        assert self.p

    def __del__(self):
        self.lib.t_cic_destroy(self.p)

    def run(self, x, cap=None):
        x = np.ascontiguousarray(x, dtype=np.complex64)
        if cap is None:
            cap = self.lib.t_cic_max_out(self.p, x.size)
        out = np.zeros(max(cap, 1), np.complex64)
        n = self.lib.t_cic_execute(self.p, x.ctypes.data, x.size, out.ctypes.data, cap)
        return out[:n]

    def state(self):
        buf = ctypes.create_string_buffer(BLOB)
        self.lib.t_cic_get_state(self.p, buf)
        return buf.raw

    def set_state(self, blob):
        return self.lib.t_cic_set_state(self.p, blob, len(blob))

    def count(self):
        return self.lib.t_cic_count(self.p)

    def clipped(self):
        return self.lib.t_cic_clipped(self.p)


# ---- integer model -----------------------------------------------------------

def quantise(parts):
    """Offset 16-bit values and clip flags of float32 parts (NaN clips low)."""
    s = parts.astype(np.float32) * np.float32(16384)
    with np.errstate(invalid="ignore"):
        hi = s > 32767
        lo = ~(s >= -32768)
        v = np.trunc(np.where(hi | lo, 0, s)).astype(np.int64)
    v = np.where(hi, 32767, np.where(lo, -32768, v))
    return v + 32768, bool((hi | lo).any())


def cic_model(x, R):
    """Outputs of a fresh CIC over x: four boxcars as one integer FIR."""
    h = np.ones(R, np.int64)
    for _ in range(3):
        h = np.convolve(h, np.ones(R, np.int64))
    shift = 4 * (R.bit_length() - 1)
    out = []
    for part in (x.real, x.imag):
        v, _ = quantise(part)
        # Zeroed state stands for offset inputs of 0 before the first sample.
        vpad = np.concatenate([np.zeros(h.size - 1, np.int64), v])
        ends = np.arange(R - 1, v.size, R)
        win = np.lib.stride_tricks.sliding_window_view(vpad, h.size)[ends]
        y = win @ h[::-1]
        assert (y >= 0).all() and (y < (65536 << shift)).all()
        out.append((y >> shift).astype(np.float32) * np.float32(2.0 ** -14) - np.float32(2.0))
    return (out[0] + 1j * out[1]).astype(np.complex64)


def hostile_input(rng, n):
    """Noise near full scale with clipped, NaN, infinite and boundary parts."""
    x = (rng.uniform(-2.2, 2.2, n) + 1j * rng.uniform(-2.2, 2.2, n)).astype(np.complex64)
    special = np.array([np.nan, np.inf, -np.inf, -2.0, 2.0, 32767 / 16384, 32767.5 / 16384,
                        -32768.5 / 16384, -1e-5, 1e-5, 0.0, -0.0], np.float32)
    idx = rng.choice(n, 40, replace=False)
    xr = x.real.copy()
    xi = x.imag.copy()
    xr[idx[:20]] = rng.choice(special, 20)
    xi[idx[20:]] = rng.choice(special, 20)
    return np.stack([xr, xi], axis=1).astype(np.float32).view(np.complex64).ravel()


# ---- decimator ------------------------------------------------------------------

@pytest.mark.parametrize("R", [0, 1, 3, 6, 4096, 2 ** 31])
def test_create_refuses_bad_R(lib, R):
    assert not lib.t_cic_create(R)


@pytest.mark.parametrize("R", [2 ** k for k in range(1, 12)])
def test_create_sets_shift(lib, R):
    c = Cic(lib, R)
    assert lib.t_cic_R(c.p) == R
    assert lib.t_cic_shift(c.p) == 4 * (R.bit_length() - 1)
    assert lib.t_cic_state_bytes(c.p) == BLOB


@pytest.mark.parametrize("R, n_out", [(2, 12000), (8, 3000), (64, 300), (2048, 12)])
def test_bit_exact_against_boxcar_model(lib, R, n_out):
    # Long enough for the fourth integrator to wrap 2^64 for small R.
    rng = np.random.default_rng(R)
    x = hostile_input(rng, R * n_out + R // 2)
    c = Cic(lib, R)
    y = c.run(x)
    ref = cic_model(x, R)
    assert y.size == ref.size == n_out
    np.testing.assert_array_equal(y.view(np.uint32), ref.view(np.uint32))
    assert c.clipped() == 1
    assert c.count() == x.size % R


def test_constant_input_hand_worked(lib):
    c = Cic(lib, 8)
    y = c.run(np.full(64, 0.5 + 0.25j))
    np.testing.assert_allclose(y[:3], [-1.799 - 1.819j, -0.440 - 0.596j, 0.457 + 0.212j], atol=1e-3)
    assert ((y[:3].view(np.float32) * 16384) % 1 == 0).all()
    assert (y[3:] == np.complex64(0.5 + 0.25j)).all()
    assert c.clipped() == 0


@pytest.mark.parametrize("x, expect, clipped", [
    (1.5 - 1.5j, 1.5 - 1.5j, 0),
    (2.5 + 0j, 32767 / 16384 + 0j, 1),
    (-2.0 + 0j, -2.0 + 0j, 0),
    (complex(-2.5, 32767 / 16384), complex(-2.0, 32767 / 16384), 1),
    (complex(np.nan, 0.25), -2.0 + 0.25j, 1),
    (complex(0.25, np.nan), 0.25 - 2.0j, 1),
    (complex(np.inf, -np.inf), complex(32767 / 16384, -2.0), 1),
    (complex(-1e-5, 1e-5), 0j, 0),  # truncation toward zero
])
def test_full_scale_and_clipping(lib, x, expect, clipped):
    c = Cic(lib, 2)
    y = c.run(np.full(16, x, np.complex64))
    assert y[-1] == np.complex64(expect)
    assert c.clipped() == clipped


def test_clipped_latches_until_reset(lib):
    c = Cic(lib, 4)
    c.run(np.full(3, 3.0, np.complex64))
    c.run(np.zeros(40, np.complex64))
    assert c.clipped() == 1
    lib.t_cic_reset(c.p)
    assert c.clipped() == 0 and c.count() == 0
    assert c.state() == Cic(lib, 4).state()


def test_random_splits_match_one_call(lib):
    rng = np.random.default_rng(5)
    for R in (2, 8, 128):
        x = hostile_input(rng, 20 * R + 3)
        whole = Cic(lib, R).run(x)
        c = Cic(lib, R)
        cuts = np.sort(rng.integers(0, x.size, 9))
        parts = [c.run(p) for p in np.split(x, cuts)]
        np.testing.assert_array_equal(np.concatenate(parts).view(np.uint32), whole.view(np.uint32))


@pytest.mark.parametrize("cap", [0, 1])
def test_one_input_per_call_matches_one_call(lib, cap):
    # The cascade pushes one sample at a time with room for one output.
    R = 4
    x = hostile_input(np.random.default_rng(6), 40 * R + 1)
    ref = Cic(lib, R)
    whole = ref.run(x)
    c = Cic(lib, R)
    parts = [c.run(x[i:i + 1], cap=cap) for i in range(x.size)]
    assert all(p.size <= cap for p in parts)
    if cap:
        np.testing.assert_array_equal(np.concatenate(parts).view(np.uint32), whole.view(np.uint32))
    assert c.state() == ref.state()


def test_capacity_limits_writes_not_combs(lib):
    R = 8
    x = hostile_input(np.random.default_rng(7), 10 * R)
    ref = Cic(lib, R).run(np.concatenate([x, x]))
    c = Cic(lib, R)
    assert lib.t_cic_max_out(c.p, x.size) == 10
    y = c.run(x, cap=3)
    np.testing.assert_array_equal(y, ref[:3])
    # The seven outputs that found no slot still moved the combs.
    np.testing.assert_array_equal(c.run(x), ref[10:])


def test_max_out_counts_from_phase(lib):
    rng = np.random.default_rng(8)
    c = Cic(lib, 16)
    for n in rng.integers(0, 70, 30):
        expect = lib.t_cic_max_out(c.p, int(n))
        assert c.run(np.zeros(n, np.complex64)).size == expect


# ---- state blob -------------------------------------------------------------------

def test_blob_layout_and_midstream_restore(lib):
    rng = np.random.default_rng(11)
    x = hostile_input(rng, 1000)
    a = Cic(lib, 16)
    a.run(x[:437])
    blob = a.state()
    assert len(blob) == BLOB
    assert blob[:16] == b"CIC_" + struct.pack("<HBBII", 2, 1, 0, BLOB, 0)
    assert struct.unpack_from("<IB", blob, 144) == (437 % 16, 1)
    b = Cic(lib, 16)
    assert lib.t_cic_check_state(b.p, blob, BLOB) == OV_OK
    assert b.state() == Cic(lib, 16).state()  # checking changes nothing
    assert b.set_state(blob) == OV_OK
    assert b.state() == blob
    np.testing.assert_array_equal(b.run(x[437:]), a.run(x[437:]))


HOSTILE = {
    "magic": lambda b: b"CIC-" + b[4:],
    "version 1": lambda b: patch(b, 4, "<H", 1),
    "version 3": lambda b: patch(b, 4, "<H", 3),
    "marker 2": lambda b: patch(b, 6, "<B", 2),
    "size +1": lambda b: patch(b, 8, "<I", BLOB + 1),
    "size -1": lambda b: patch(b, 8, "<I", BLOB - 1),
    "short": lambda b: b[:-1],
    "long": lambda b: b + b"\0",
    "empty": lambda b: b"",
    "count = R": lambda b: patch(b, 144, "<I", 16),
    "count huge": lambda b: patch(b, 144, "<I", 0xFFFFFFFF),
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_blob_refused_and_record_unchanged(lib, name):
    src = Cic(lib, 16)
    src.run(hostile_input(np.random.default_rng(1), 100))
    bad = HOSTILE[name](src.state())
    c = Cic(lib, 16)
    c.run(np.full(21, 0.3 + 0.1j, np.complex64))
    before = c.state()
    assert lib.t_cic_check_state(c.p, bad, len(bad)) == OV_EINVAL
    assert c.set_state(bad) == OV_EINVAL
    assert c.state() == before


def test_blob_checked_against_live_R(lib):
    src = Cic(lib, 16)
    src.run(np.zeros(5, np.complex64))
    blob = src.state()
    assert Cic(lib, 4).set_state(blob) == OV_EINVAL  # phase 5 >= R = 4
    assert Cic(lib, 8).set_state(blob) == OV_OK


def test_blob_pad_and_reserved_not_checked(lib):
    c = Cic(lib, 8)
    blob = patch(patch(c.state(), 7, "<B", 9), 12, "<I", 0xDEADBEEF)
    assert c.set_state(blob) == OV_OK


# ---- compensator design -----------------------------------------------------------

def design(lib, R, ntaps, order=4):
    out = np.full(ntaps + 4, 7.0)  # sentinels past the end
    lib.t_cic_design_comp(out.ctypes.data, order, R, ntaps)
    assert (out[ntaps:] == 7.0).all()
    return out[:ntaps]


@pytest.mark.parametrize("R, ref", [
    (8, [-4.569e-3, 5.594e-2, -3.467e-1, 1.591]),
    (64, [-4.680e-3, 5.724e-2, -3.535e-1, 1.602]),
    (2048, [-4.682e-3, 5.726e-2, -3.536e-1, 1.602]),
])
def test_comp_reference_taps(lib, R, ref):
    taps = design(lib, R, 7)
    np.testing.assert_allclose(taps[:4], ref, rtol=3e-4)
    np.testing.assert_array_equal(taps, taps[::-1])
    assert abs(taps.sum() - 1.0) < 1e-14


def response_db(taps, R, f):
    """|C H| in dB at f cycles per output sample, H from the boxcar model."""
    h = np.ones(R)
    for _ in range(3):
        h = np.convolve(h, np.ones(R))
    _, H = signal.freqz(h / R ** 4, 1, worN=2 * np.pi * f / R)
    _, C = signal.freqz(taps, 1, worN=2 * np.pi * f)
    return 20 * np.log10(np.abs(H * C)), 20 * np.log10(np.abs(H))


def test_comp_flattens_droop_R8(lib):
    taps = design(lib, 8, 7).astype(np.float32)  # rounded as the rate converter uses them
    f = np.linspace(0, 0.2, 501)
    comp, raw = response_db(taps.astype(np.float64), 8, f)
    assert np.abs(comp).max() < 0.05
    assert np.abs(raw).max() > 2.0  # what it corrects


@pytest.mark.parametrize("ntaps", [2, 3, 4, 5, 6, 8, 9, 11, 18, 19])
def test_comp_other_tap_counts(lib, ntaps):
    # Symmetric, unit gain at zero frequency, and flatter with every two taps.
    taps = design(lib, 32, ntaps)
    np.testing.assert_array_equal(taps, taps[::-1])
    assert abs(taps.sum() - 1.0) < 1e-12
    f = np.linspace(0, 0.2, 201)
    comp, raw = response_db(taps, 32, f)
    if ntaps >= 3:
        worse, _ = response_db(design(lib, 32, ntaps - 2), 32, f)
        assert np.abs(comp).max() < np.abs(worse).max()


@pytest.mark.parametrize("R, ntaps, expect", [
    (8, 0, []),
    (8, 1, [1.0]),
    (8, 20, [0.0] * 20),
    (8, 21, [0.0] * 21),
    (0, 7, [0.0] * 7),
    (1, 5, [0, 0, 1, 0, 0]),  # no decimation, no droop
])
def test_comp_degenerate_counts(lib, R, ntaps, expect):
    np.testing.assert_array_equal(design(lib, R, ntaps), expect)


@pytest.mark.parametrize("n", [1, 2, 3, 5, 9])
def test_comp_solve_matches_numpy(lib, n):
    rng = np.random.default_rng(n)
    A = rng.normal(size=(n, n)) + n * np.eye(n)
    if n > 1:
        A[0, 0] = 0.0  # needs a row swap
    b = rng.normal(size=n)
    x = np.linalg.solve(A, b)
    Aw, bw = A.copy(), b.copy()
    assert lib.t_cic_comp_solve(Aw.ctypes.data, bw.ctypes.data, n) == n
    np.testing.assert_allclose(bw, x, rtol=1e-12, atol=1e-12)


def test_comp_solve_missing_pointers(lib):
    b = np.ones(2)
    assert lib.t_cic_comp_solve(None, b.ctypes.data, 2) == 0
    assert lib.t_cic_comp_solve(None, None, 0) == 0
