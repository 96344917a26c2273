"""orvane.acquire: CarrierAcquisition (block feeding, ratio test, refinement,
dwell sizing, blob) and the non-coherent dwell statistics behind it."""
import ctypes
import struct

import numpy as np
import pytest
from scipy import stats

from conftest import SANITIZED, blob_set, header_variants, load_testlib
from orvane import acquire

CA = acquire.CarrierAcquisition


@pytest.fixture(scope="module")
def det():
    return load_testlib("ov_test_detection", {
        "ovt_det_pd_noncoh": (ctypes.c_double, [ctypes.c_double, ctypes.c_int, ctypes.c_int, ctypes.c_double]),
        "ovt_det_n_noncoh": (ctypes.c_int, [ctypes.c_double, ctypes.c_int, ctypes.c_double, ctypes.c_double,
                                            ctypes.c_int]),
    })


def threshold(pfa, n):
    return np.sqrt(2 * stats.gamma.isf(pfa, n))


@pytest.mark.parametrize("snr, n_fft, n, pfa", [
    (0.05, 80, 1, 1e-3), (0.05, 80, 7, 1e-3), (0.02, 512, 30, 1e-4), (0.1, 16, 3, 0.01), (0.0, 80, 5, 1e-3),
])
def test_pd_noncoh_against_scipy(det, snr, n_fft, n, pfa):
    T = threshold(pfa, n)
    want = stats.ncx2.sf(T * T, 2 * n, 2 * n * n_fft * snr * snr) if snr > 0 else stats.chi2.sf(T * T, 2 * n)
    assert det.ovt_det_pd_noncoh(snr, n_fft, n, T) == pytest.approx(want, rel=1e-6, abs=1e-12)


def scipy_n(snr, n_fft, pd, pfa, n_max):
    pd_at = lambda k: stats.ncx2.sf(threshold(pfa, k) ** 2, 2 * k, 2 * k * n_fft * snr * snr)
    if pd > pd_at(n_max):
        return -1
    lo, hi = 1, n_max
    while lo < hi:
        mid = lo + (hi - lo) // 2
        if pd_at(mid) >= pd:
            hi = mid
        else:
            lo = mid + 1
    return lo


@pytest.mark.parametrize("snr, n_fft, pd, pfa, n_max", [
    (2.0, 80, 0.9, 1e-3, 100000),        # one look suffices
    (0.1, 80, 0.9, 1e-3, 100000),
    (0.03, 80, 0.9, 1e-3, 100000),
    (0.05, 512, 0.99, 1e-6, 100000),
    (0.001, 80, 0.9, 1e-3, 50),           # even n_max looks fall short
])
def test_n_noncoh_against_scipy(det, snr, n_fft, pd, pfa, n_max):
    got = det.ovt_det_n_noncoh(snr, n_fft, pd, pfa, n_max)
    assert got == scipy_n(snr, n_fft, pd, pfa, n_max)
    if got > 1:
        # The least count: one look fewer misses pd.
        T = threshold(pfa, got - 1)
        assert stats.ncx2.sf(T * T, 2 * (got - 1), 2 * (got - 1) * n_fft * snr * snr) < pd


# ---- construction -------------------------------------------------------------------------
def test_sizes_and_defaults():
    a = CA(8000.0, 1000.0)
    assert (a.nfft, a.max_n_blocks, a.ready, a.n_blocks) == (512, 100000, False, 0)
    assert CA(8000.0, 1000.0, resolution_hz=5).nfft == 8192
    assert CA(8000.0, 1000.0, resolution_hz=3300.0, zero_pad=1).nfft == 2     # n_fft 2 (8000/3300 < 2.5)
    assert CA(8000.0, 1000.0, max_n_blocks=0).max_n_blocks == 1
    assert CA(8000.0, 1000.0, psd_template=np.array([], np.float32)).nfft == 512


@pytest.mark.parametrize("kw", [
    {"pfa": 1.0}, {"pfa": 0.0}, {"pd": 0.0}, {"pd": 1.0}, {"design_snr": -1.0}, {"zero_pad": 0},
    {"psd_template": np.ones(100, np.float32)},
    {"sample_rate_hz": float("inf")}, {"sample_rate_hz": float("nan")}, {"symbol_rate_hz": 0.0},
    {"resolution_hz": 1e-30},            # block length far beyond the cap
    {"sample_rate_hz": 2.0 ** 25, "resolution_hz": 1.0, "zero_pad": 1},   # n_fft 2^25: above the block cap
    {"zero_pad": 2 ** 40},               # transform length beyond the cap
    {"resolution_hz": float("nan"), "symbol_rate_hz": float("inf")},
])
def test_construction_refused(kw):
    args = {"sample_rate_hz": 8000.0, "symbol_rate_hz": 1000.0}
    args.update(kw)
    with pytest.raises(MemoryError, match="^carrier_acq_create returned NULL$"):
        CA(**args)


def test_argument_errors():
    with pytest.raises(ValueError, match="^window must be one of \"hann\", \"kaiser\", \"blackman-harris\", "
                                         "got 'hamming'$"):
        CA(8000.0, 1000.0, window="hamming")
    for v in (2 ** 64, -1):
        with pytest.raises(OverflowError):
            CA(8000.0, 1000.0, zero_pad=v)
        with pytest.raises(OverflowError):
            CA(8000.0, 1000.0, max_n_blocks=v)


# ---- detection ------------------------------------------------------------------------------
def bpsk(n_sym, sps, offset_hz, fs, snr=None, seed=1, tone=False):
    rng = np.random.default_rng(seed)
    n = n_sym * sps
    s = np.ones(n) if tone else np.repeat(rng.integers(0, 2, n_sym) * 2.0 - 1.0, sps)
    x = s * np.exp(2j * np.pi * (offset_hz / fs * np.arange(n) + rng.uniform()))
    if snr is not None:
        x = x + (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * np.sqrt(0.5 / snr)
    return x.astype(np.complex64)


def test_finds_the_quoted_offset():
    a = CA(8000.0, 1000.0)
    a.steps(bpsk(4000, 8, 123.0, 8000.0))
    assert a.ready and round(a.residual_hz) == 123


@pytest.mark.parametrize("offset", [-3100.0, -1234.5, -40.0, 0.0, 77.0, 850.0, 2999.0])
@pytest.mark.parametrize("tone", [False, True])
def test_offsets_across_the_band_fixed_dwell(offset, tone):
    fs = 8000.0
    a = CA(fs, 1000.0, sequential=False, design_snr=0.1)
    assert a.dwell_target > 1
    a.steps(bpsk(a.dwell_target * 10 + 50, 8, offset, fs, snr=0.5, seed=int(offset) & 0xFFFF, tone=tone))
    assert a.ready and a.n_blocks == a.dwell_target
    # Within a third of the resolution (fs / n_fft, the block's own bin).
    assert abs(a.residual_hz - offset) < fs / 80 / 3
    if offset:
        assert np.sign(a.residual_hz) == np.sign(offset)


def test_any_chunking_gives_the_same_result():
    """A carry that is still short waits for more input: 1-sample chunks fill
    blocks exactly as whole blocks do."""
    x = bpsk(3000, 8, -456.0, 8000.0, snr=0.05, seed=3)
    results = set()
    for chunk in (1, 30, 79, 80, 1000, len(x)):
        a = CA(8000.0, 1000.0)
        for i in range(0, len(x), chunk):
            a.steps(x[i:i + chunk])
        results.add((a.n_blocks, a.ready, a.residual_hz))
    assert len(results) == 1
    n_blocks, ready, _ = results.pop()
    assert ready and n_blocks > 1


def test_all_zero_input_never_detects():
    a = CA(8000.0, 1000.0, max_n_blocks=50)
    a.steps(np.zeros(80 * 7 + 13, np.complex64))
    assert a.n_blocks == 7 and not a.ready
    a.steps(np.zeros(80 * 100, np.complex64))
    assert a.n_blocks == 50 and not a.ready           # given up at the cap
    a.steps(bpsk(4000, 8, 123.0, 8000.0))
    assert a.n_blocks == 50 and not a.ready           # ignored until reset
    a.reset()
    assert a.n_blocks == 0 and not a.ready
    a.steps(bpsk(4000, 8, 123.0, 8000.0))
    assert a.ready


def test_non_sequential_tests_only_at_the_dwell():
    a = CA(8000.0, 1000.0, sequential=False, design_snr=0.05)
    dw = a.dwell_target
    assert dw > 3
    x = bpsk(dw * 10 * 3, 8, 300.0, 8000.0)             # a strong signal from the first block
    a.steps(x[:80 * (dw - 1)])
    assert not a.ready and a.n_blocks == dw - 1          # no test before the dwell
    a.steps(x[80 * (dw - 1):])
    assert a.ready and a.n_blocks == dw
    b = CA(8000.0, 1000.0, sequential=False, design_snr=0.05)
    b.steps(np.zeros(80 * (dw + 5), np.complex64))
    assert not b.ready and b.n_blocks == dw              # one test, then give-up


def test_noise_alone_rarely_reports():
    """Sequential tests of pure noise: false alarms stay within the budget of
    max_n_blocks tests at pfa each."""
    trials = 60 if SANITIZED else 250
    m, pfa = 20, 0.001
    rng = np.random.default_rng(17)
    hits = 0
    for _ in range(trials):
        a = CA(8000.0, 1000.0, pfa=pfa, max_n_blocks=m)
        w = (rng.standard_normal(80 * m) + 1j * rng.standard_normal(80 * m)).astype(np.complex64)
        a.steps(w)
        hits += a.ready
    assert hits <= stats.binom.ppf(0.999, trials, m * pfa)


# ---- blobs ----------------------------------------------------------------------------------
def test_blob_layout():
    a = CA(8000.0, 1000.0)
    a.steps(bpsk(10, 8, 50.0, 8000.0, snr=0.01))   # one block and a part-filled carry
    b = a.get_state()
    assert b[:4] == b"CAQR" and struct.unpack_from("<HBB", b, 4) == (1, 1, 0)
    assert struct.unpack_from("<I", b, 8)[0] == len(b) == a.state_bytes()
    assert struct.unpack_from("<QQQQ", b, 16) == (512, a.dwell_target, 100000, 1)
    assert struct.unpack_from("<Q", b, 64)[0] == 0                # carry_n: 80 = one block, 0 carried
    assert b[72:76] == b"PSD "


def test_blob_continues_bit_identically():
    x = bpsk(3000, 8, 777.0, 8000.0, snr=0.1, seed=5)
    a = CA(8000.0, 1000.0)
    a.steps(x[:1234])
    assert not a.ready
    blob = a.get_state()
    b = CA(8000.0, 1000.0)
    b.set_state(blob)
    a.steps(x[1234:])
    b.steps(x[1234:])
    assert (a.ready, a.residual_hz, a.n_blocks) == (b.ready, b.residual_hz, b.n_blocks)
    assert a.ready and a.get_state() == b.get_state()


def test_hostile_blobs_refused_unchanged():
    a = CA(8000.0, 1000.0)
    a.steps(bpsk(30, 8, 50.0, 8000.0, snr=0.01))
    before = a.get_state()
    psd_len = struct.unpack_from("<I", before, 72 + 8)[0]
    det_off = 72 + psd_len
    assert before[det_off:det_off + 4] == b"DET1"
    corr_len = struct.unpack_from("<I", before, det_off + 16 + 8)[0]
    fill_off = det_off + 16 + corr_len
    bad = header_variants(before) + [
        ("nfft", blob_set(before, 16, "Q", 1024)),
        ("dwell", blob_set(before, 24, "Q", 7)),
        ("max blocks", blob_set(before, 32, "Q", 5)),
        ("carry_n", blob_set(before, 64, "Q", 81)),
        ("psd magic", blob_set(before, 72, "4s", b"XXXX")),
        ("det magic", blob_set(before, det_off, "4s", b"XXXX")),
        # The detector's part is refused after the PSD's passed: the PSD must
        # not have been restored either.
        ("det fill", blob_set(before, fill_off, "Q", 10 ** 6)),
    ]
    for name, blob in bad:
        with pytest.raises(ValueError):
            a.set_state(blob)
        assert a.get_state() == before, name


def test_refused_detector_part_leaves_the_psd_as_it_was():
    a = CA(8000.0, 1000.0)
    a.steps(bpsk(30, 8, 50.0, 8000.0, snr=0.01))
    other = CA(8000.0, 1000.0)
    other.steps(bpsk(300, 8, 900.0, 8000.0, snr=0.01, seed=9))
    blob = bytearray(other.get_state())
    psd_len = struct.unpack_from("<I", blob, 72 + 8)[0]
    det_off = 72 + psd_len
    corr_len = struct.unpack_from("<I", blob, det_off + 16 + 8)[0]
    struct.pack_into("<Q", blob, det_off + 16 + corr_len, 10 ** 6)
    before = a.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(bytes(blob))
    assert a.get_state() == before


# ---- the Python face -------------------------------------------------------------------------
def test_module_and_type():
    assert [n for n in vars(acquire) if not n.startswith("__")] == ["CarrierAcquisition"]
    assert CA.__module__ == "acquire" and CA.__qualname__ == "CarrierAcquisition"
    assert "cold-start carrier acquisition" in acquire.__doc__.lower()
    assert CA.steps.__doc__.split("\n")[0] == "steps(x) -> None"
    assert CA.reset.__doc__.split("\n")[0] == "reset() -> None"


def test_destroyed_and_reentrant_conversion():
    a = CA(8000.0, 1000.0)
    a.destroy()
    a.destroy()
    for f in (lambda: a.steps(np.zeros(4, np.complex64)), lambda: a.ready, lambda: a.nfft, a.get_state):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            f()
    b = CA(8000.0, 1000.0)

    class Arr:
        def __array__(self, dtype=None, copy=None):
            b.destroy()
            return np.zeros(80, np.complex64)

    with pytest.raises(RuntimeError, match="^destroyed$"):
        b.steps(Arr())
    c = CA(8000.0, 1000.0)

    class Arr2:
        def __array__(self, dtype=None, copy=None):
            c.__init__(4000.0, 1000.0)
            return np.zeros(80, np.complex64)

    c.steps(Arr2())
    assert c.nfft == 256 and c.n_blocks == 2


def test_read_only_attributes():
    a = CA(8000.0, 1000.0)
    for name in ("ready", "residual_hz", "n_blocks", "dwell_target", "max_n_blocks", "nfft"):
        with pytest.raises(AttributeError):
            setattr(a, name, 1)
