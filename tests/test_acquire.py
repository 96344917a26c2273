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
    assert CA(8000.0, 1000.0, resolution_hz=500.0, zero_pad=1).nfft == 16     # the coarsest bin: rs / 2
    assert CA(8000.0, 1000.0, max_n_blocks=0).max_n_blocks == 1
    assert CA(8000.0, 1000.0, psd_template=np.array([], np.float32)).nfft == 512
    assert CA(8000.0, 8000.0).nfft == 64                                       # one sample per symbol


# Each refused argument raises ValueError naming it and its range.
@pytest.mark.parametrize("kw, msg", [
    ({"pfa": 1.0}, r"^pfa must be in \(0, 1\), got 1$"), ({"pfa": 0.0}, "^pfa must be in"),
    ({"pfa": 10.0}, "^pfa must be in"), ({"pd": 0.0}, r"^pd must be in \(0, 1\)"), ({"pd": 1.0}, "^pd must be in"),
    ({"pd": float("nan")}, "^pd must be in"),
    ({"design_snr": -1.0}, r"^design_snr must be in \[0, inf\), got -1$"),
    ({"design_snr": -10.0}, "^design_snr must be in"),                    # dB by mistake
    ({"design_snr": float("inf")}, "^design_snr must be in"),
    ({"zero_pad": 0}, r"^zero_pad must be in \[1, "), ({"zero_pad": -1}, "^zero_pad must be in"),
    ({"zero_pad": 2 ** 40}, "^zero_pad must be in"), ({"zero_pad": 2 ** 64}, "^zero_pad must be in"),
    ({"zero_pad": 2000}, r"^zero_pad must be in \[1, 1638\]"),     # transform length beyond 2^17
    ({"max_n_blocks": -1}, "^max_n_blocks must be in"), ({"max_n_blocks": 2 ** 64}, "^max_n_blocks must be in"),
    ({"psd_template": np.ones(100, np.float32)}, r"^len\(psd_template\) must be in \{0, 512\} \(none or nfft\), got 100$"),
    ({"sample_rate_hz": float("inf")}, r"^sample_rate_hz must be in \(0, inf\)"),
    ({"sample_rate_hz": float("nan")}, "^sample_rate_hz must be in"), ({"sample_rate_hz": 0.0}, "^sample_rate_hz"),
    ({"symbol_rate_hz": 0.0}, r"^symbol_rate_hz must be in \(0, inf\)"),
    ({"symbol_rate_hz": 9000.0}, r"^symbol_rate_hz must be in \(0, 8000\], got 9000$"),
    ({"resolution_hz": 1e-30}, r"^resolution_hz must be in \[0.0610351562, 500\]"),   # block beyond 2^17
    ({"resolution_hz": 3300.0}, "^resolution_hz must be in"),       # coarser than half the signal: no shape to see
    ({"sample_rate_hz": 16000.0, "symbol_rate_hz": 8000.0, "resolution_hz": 16000.0 / 3}, "^resolution_hz must be in"),
    ({"resolution_hz": float("nan")}, "^resolution_hz must be in"), ({"resolution_hz": float("inf")}, "^resolution_hz"),
    ({"sample_rate_hz": 2.0 ** 25, "symbol_rate_hz": 1.0}, r"^sample_rate_hz / \(symbol_rate_hz / 10\)"),
    ({"beta": float("nan")}, "^beta must be in"), ({"beta": -1.0}, "^beta must be in"),
    ({"window": "hamming"}, "^window must be one of \"hann\", \"kaiser\", \"blackman-harris\", got 'hamming'$"),
])
def test_construction_refused(kw, msg):
    args = {"sample_rate_hz": 8000.0, "symbol_rate_hz": 1000.0}
    args.update(kw)
    with pytest.raises(ValueError, match=msg):
        CA(**args)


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


@pytest.mark.parametrize("snr, design, cut, crossed", [
    (0.1, 2.0, 434, 0),      # still searching
    (10.0, 0.1, 434, 1),     # crossed, averaging on until the offset is accurate
])
def test_blob_continues_bit_identically(snr, design, cut, crossed):
    x = bpsk(3000, 8, 777.0, 8000.0, snr=snr, seed=5)
    a = CA(8000.0, 1000.0, design_snr=design)
    a.steps(x[:cut])
    assert not a.ready
    blob = a.get_state()
    assert blob[49] == crossed                      # the crossing rides in a formerly reserved byte
    b = CA(8000.0, 1000.0, design_snr=design)
    b.set_state(blob)
    a.steps(x[cut:])
    b.steps(x[cut:])
    assert (a.ready, a.residual_hz, a.n_blocks) == (b.ready, b.residual_hz, b.n_blocks)
    assert a.ready and a.get_state() == b.get_state()
    # A blob from before the crossing byte existed (zero there) restores as
    # not crossed.
    old = bytearray(blob)
    old[49] = 0
    c = CA(8000.0, 1000.0, design_snr=design)
    c.set_state(bytes(old))
    assert c.get_state()[49] == 0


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


# ---- the statistic's promises ----------------------------------------------------------------
FS, RS = 8000.0, 1000.0


def rrc_template(nfft, fs, rs, beta=0.35):
    """Raised-cosine power shape of root-raised-cosine pulses, DC at nfft/2."""
    f = np.abs((np.arange(nfft) - nfft // 2) * fs / nfft / rs)
    lo, hi = (1 - beta) / 2, (1 + beta) / 2
    t = np.where(f <= lo, 1.0, 0.0)
    roll = (f > lo) & (f < hi)
    t[roll] = 0.5 * (1 + np.cos(np.pi / beta * (f[roll] - lo)))
    return t.astype(np.float32)


def template_kw(kind, zero_pad):
    if kind == "default":
        return {}
    nfft = CA(FS, RS, zero_pad=zero_pad).nfft
    return {"psd_template": rrc_template(nfft, FS, RS)}


def with_dwell(k, rs=RS, **kw):
    """A fixed-dwell object whose dwell_target is exactly k (design SNR found by
    bisection; a low pd keeps the accuracy share of the dwell small)."""
    lo, hi = -60.0, 60.0
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        a = CA(FS, rs, design_snr=10 ** (mid / 10), pd=0.2, sequential=False, max_n_blocks=k, **kw)
        if a.dwell_target == k:
            return a
        lo, hi = (mid, hi) if a.dwell_target > k else (lo, mid)
    raise AssertionError("no design SNR gives a dwell of %d" % k)


def rate_ok(hits, trials, p):
    """Within the two-sided 99% binomial interval of p, or within [0.5, 1.5] x p."""
    lo, hi = stats.binom.ppf(0.005, trials, p), stats.binom.ppf(0.995, trials, p)
    return lo <= hits <= hi or 0.5 * p <= hits / trials <= 1.5 * p


@pytest.mark.parametrize("kind", ["default", "rrc"])
@pytest.mark.parametrize("zero_pad", [1, 4])
def test_false_alarm_rate_is_pfa_at_every_block_count(kind, zero_pad):
    """Noise alone, tested after exactly K blocks: one feeder averages K - 1
    blocks, its state (the dwell and cap fields set to each receiver's) seeds a
    sequential and a fixed-dwell object per pfa, and each takes block K."""
    ks = (1, 4, 32, 256)
    trials = 300 if SANITIZED else 1200
    kw = template_kw(kind, zero_pad)
    pfas = (0.1, 0.01, 0.001)
    fixed = {(p, k): with_dwell(k, pfa=p, zero_pad=zero_pad, **kw) for p in pfas for k in ks}
    seq = {(p, k): CA(FS, RS, pfa=p, zero_pad=zero_pad, max_n_blocks=k, design_snr=0.0, **kw) for p in pfas for k in ks}
    feeder = CA(FS, RS, zero_pad=zero_pad, sequential=False, design_snr=0.0, **kw)
    assert feeder.dwell_target > max(ks)
    hits = {(m, p, k): 0 for m in ("seq", "fixed") for p in pfas for k in ks}
    rng = np.random.default_rng(100 + zero_pad)
    n = 80 * max(ks)
    for _ in range(trials):
        x = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * np.sqrt(0.5)).astype(np.complex64)
        feeder.reset()
        done = 0
        for k in ks:
            feeder.steps(x[80 * done:80 * (k - 1)])
            done = k - 1
            blob = feeder.get_state()
            last = x[80 * (k - 1):80 * k]
            for p in pfas:
                for mode, obj in (("seq", seq[p, k]), ("fixed", fixed[p, k])):
                    b = blob_set(blob_set(blob, 24, "Q", obj.dwell_target), 32, "Q", obj.max_n_blocks)
                    obj.set_state(b)
                    obj.steps(last)
                    assert obj.n_blocks == k
                    hits[mode, p, k] += obj.ready
    bad = {key: h / trials for key, h in hits.items() if not rate_ok(h, trials, key[1])}
    assert not bad, bad


def shaped(n_sym, sps, offset_hz, fs, snr, rng, rrc=False):
    """BPSK at per-sample SNR snr (signal power over complex noise power),
    rectangular or root-raised-cosine pulses (beta 0.35, unit power)."""
    sym = rng.integers(0, 2, n_sym) * 2.0 - 1.0
    if rrc:
        span = 8
        tt = np.arange(-span * sps, span * sps + 1) / sps
        b = 0.35
        with np.errstate(divide="ignore", invalid="ignore"):
            h = (np.sin(np.pi * tt * (1 - b)) + 4 * b * tt * np.cos(np.pi * tt * (1 + b))) / (
                np.pi * tt * (1 - (4 * b * tt) ** 2))
        h[tt == 0] = 1 - b + 4 * b / np.pi
        sing = np.isclose(np.abs(tt), 1 / (4 * b))
        h[sing] = b / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * b)) + (1 - 2 / np.pi) * np.cos(np.pi / (4 * b)))
        up = np.zeros(n_sym * sps)
        up[::sps] = sym
        s = np.convolve(up, h)[span * sps:span * sps + n_sym * sps]
        s /= np.sqrt(np.mean(s ** 2))
    else:
        s = np.repeat(sym, sps)
    n = len(s)
    x = s * np.exp(2j * np.pi * (offset_hz / fs * np.arange(n) + rng.uniform()))
    x = x + (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * np.sqrt(0.5 / snr)
    return x.astype(np.complex64)


@pytest.mark.parametrize("snr_db", [-5.0, -10.0, -15.0])
def test_fixed_dwell_detects_with_pd_at_the_design_snr(snr_db):
    """design_snr is the per-sample SNR as a power ratio: a signal right at it is
    detected by the single test with probability pd."""
    snr = 10 ** (snr_db / 10)
    a = CA(FS, RS, sequential=False, design_snr=snr, pd=0.9)
    trials = 40 if SANITIZED else 200
    rng = np.random.default_rng(int(-snr_db))
    hits = 0
    for _ in range(trials):
        a.reset()
        a.steps(shaped(a.dwell_target * 10, 8, rng.uniform(-3000, 3000), FS, snr, rng))
        assert a.n_blocks == a.dwell_target
        hits += a.ready
    assert hits / trials >= 0.9 - 0.05 - (0.1 if SANITIZED else 0.0), (hits, trials, a.dwell_target)


def statistic_paths(x_blocks, t):
    """Independent model of the test statistic: the running mean of
    Hann-windowed zero-padded periodograms (DC centred), circularly correlated
    with the template, peak over median (the upper middle) after every block.
    x_blocks: (paths, K, n_fft) -> (paths, K)."""
    from scipy.signal import windows
    n = x_blocks.shape[-1]
    N = len(t)
    w = windows.hann(n, sym=True)
    P = np.fft.fftshift(np.abs(np.fft.fft(x_blocks * w, N, axis=-1)) ** 2, axes=-1)
    P = np.cumsum(P, axis=1) / np.arange(1, P.shape[1] + 1)[None, :, None]
    r = np.abs(np.fft.ifft(np.fft.fft(P, axis=-1) * np.conj(np.fft.fft(t)), axis=-1))
    return r.max(axis=-1) / np.partition(r, N // 2, axis=-1)[..., N // 2]


def test_sequential_decides_as_fast_as_the_exact_quantile_below_the_design_snr():
    """Signals below design_snr: ready comes with the detection, within 1.5x the
    median blocks of a detector holding the statistic's exact (simulated) null
    quantile at every K."""
    pfa, kmax = 0.01, 100
    t = CA(FS, RS).nfft
    tmpl = np.sinc(FS / (RS * t) * (np.arange(t) - t // 2)) ** 2
    rng = np.random.default_rng(7)
    n_null = 300 if SANITIZED else 800
    null = np.concatenate([statistic_paths(
        (rng.standard_normal((100, kmax, 80)) + 1j * rng.standard_normal((100, kmax, 80))) * np.sqrt(0.5), tmpl)
        for _ in range(n_null // 100)])
    q = np.quantile(null, 1 - pfa, axis=0)
    trials = 20 if SANITIZED else 60
    for snr_db in (-5.0, -10.0, -15.0):
        snr = 10 ** (snr_db / 10)
        ours, exact = [], []
        a = CA(FS, RS, pfa=pfa, design_snr=10.0, max_n_blocks=kmax)
        for _ in range(trials):
            x = shaped(kmax * 10, 8, rng.uniform(-3000, 3000), FS, snr, rng)
            a.reset()
            a.steps(x)
            ours.append(a.n_blocks if a.ready else kmax + 1)
            s = statistic_paths(x.astype(np.complex128).reshape(1, kmax, 80), tmpl)[0]
            over = np.nonzero(s > q)[0]
            exact.append(over[0] + 1 if len(over) else kmax + 1)
        assert np.median(ours) <= 1.5 * np.median(exact), (snr_db, np.median(ours), np.median(exact))


@pytest.mark.parametrize("sequential", [True, False])
@pytest.mark.parametrize("rrc", [False, True])
def test_ready_brings_an_offset_within_a_bin(rrc, sequential):
    """From the design SNR up to 30 dB above it, ready comes with a residual
    within one resolution bin of the truth in at least 90% of trials: the
    sequential search averages on past the detection as long as needed, the
    fixed dwell is sized for it."""
    design = 0.1
    kw = {"psd_template": rrc_template(CA(FS, RS).nfft, FS, RS)} if rrc else {}
    a = CA(FS, RS, design_snr=design, pd=0.9, sequential=sequential, **kw)
    bin_hz = FS / 80
    trials = 15 if SANITIZED else 60
    rng = np.random.default_rng(11 + rrc + 2 * sequential)
    n_sym = 4000 if sequential else 10 * a.dwell_target + 10
    for snr_db in (-10.0, 0.0, 10.0, 20.0):
        good = ready = 0
        for _ in range(trials):
            f0 = rng.uniform(-3000, 3000)
            a.reset()
            a.steps(shaped(n_sym, 8, f0, FS, 10 ** (snr_db / 10), rng, rrc=rrc))
            ready += a.ready
            good += a.ready and abs(a.residual_hz - f0) <= bin_hz
        assert ready >= (0.8 if snr_db == -10.0 else 1.0) * trials, (snr_db, ready, trials)
        assert good >= 0.9 * ready, (snr_db, good, ready)


@pytest.mark.parametrize("tone", [False, True])
def test_a_carrier_at_half_the_sample_rate_reads_positive(tone):
    """The offset interval is (-fs/2, fs/2]: a carrier exactly at fs/2 is +fs/2."""
    x = bpsk(4000, 8, FS / 2, FS, tone=tone)
    a = CA(FS, RS)
    a.steps(x)
    assert a.ready and a.residual_hz == FS / 2


@pytest.mark.parametrize("tmpl", [
    np.ones(512, np.float32),                                    # flat: every lag alike
    np.full(512, -1.0, np.float32),                              # no positive sum
    np.where(np.arange(512) == 7, np.nan, 1.0).astype(np.float32),
])
def test_templates_without_a_usable_shape_never_detect(tmpl):
    a = CA(FS, RS, psd_template=tmpl, max_n_blocks=40)
    assert a.dwell_target == 100000
    a.steps(bpsk(1000, 8, 500.0, FS))
    assert not a.ready and a.n_blocks == 40


# ---- non-finite samples ---------------------------------------------------------------------
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, complex(0, np.nan), 3e38])
@pytest.mark.parametrize("block", [0, 1, 10])
def test_a_bad_sample_costs_its_block(bad, block):
    """A non-finite sample (or one whose power overflows) leaves its block out
    of the average: never ready with an offset that is not a number, and ready
    on the samples of one more block than the clean stream takes."""
    x = bpsk(4000, 8, 1234.0, FS, snr=1.0, seed=21)
    clean = CA(FS, RS, design_snr=0.1)
    clean.steps(x)
    assert clean.ready and abs(clean.residual_hz - 1234.0) < FS / 80
    y = x.copy()
    y[80 * block + 37] = bad
    a = CA(FS, RS, design_snr=0.1)
    for i in range(0, len(y), 80):        # block by block: ready is read after each
        a.steps(y[i:i + 80])
        if a.ready:
            break
    assert a.ready and np.isfinite(a.residual_hz), (a.n_blocks, a.residual_hz)
    assert a.n_blocks <= clean.n_blocks + 1 and i // 80 <= clean.n_blocks + 1
    assert abs(a.residual_hz - 1234.0) < FS / 80
    # The left-out block is not in the count the threshold is taken at.
    b = CA(FS, RS, max_n_blocks=5)
    b.steps(np.full(80 * 3, bad, np.complex64))
    assert b.n_blocks == 0 and not b.ready


def test_restore_checks_its_counts_and_offset():
    a = CA(FS, RS, design_snr=0.1)
    a.steps(bpsk(300, 8, 700.0, FS, snr=0.05, seed=4))   # 30 blocks, searching
    assert not a.ready and a.n_blocks == 30
    before = a.get_state()
    done = CA(FS, RS)
    done.steps(bpsk(4000, 8, 123.0, FS))
    ready_blob = done.get_state()
    bad = [
        ("n_blocks off the PSD's count", blob_set(before, 40, "Q", 29)),
        ("n_blocks beyond the cap", blob_set(before, 40, "Q", 10 ** 6)),
        ("carry_n a whole block", blob_set(before, 64, "Q", 80)),
        ("offset while searching", blob_set(before, 56, "d", 5.0)),
        ("ready without a crossing", blob_set(before, 48, "B", 1)),
        ("ready with a NaN offset", blob_set(ready_blob, 56, "d", float("nan"))),
        ("ready with an offset beyond fs/2", blob_set(ready_blob, 56, "d", 4000.5)),
        ("ready with an infinite offset", blob_set(ready_blob, 56, "d", float("inf"))),
    ]
    for name, blob in bad:
        b = CA(FS, RS, design_snr=0.1)
        b.steps(bpsk(30, 8, 50.0, FS, snr=0.01))
        keep = b.get_state()
        with pytest.raises(ValueError):
            b.set_state(blob)
        assert b.get_state() == keep, name
    c = CA(FS, RS)
    c.set_state(ready_blob)                      # its own kind of blob is taken
    assert c.ready and c.residual_hz == done.residual_hz


def test_a_tilted_floor_is_divided_out():
    """Noise through a one-pole filter (1.7 dB from DC to fs/2: a smooth hump
    over the band), one test after 17 blocks at pfa 0.01: the floor's running
    median takes most of the hump out (measured 3.9 x pfa over 800 trials;
    the undivided statistic false-alarmed at 34 x pfa). Not within pfa: a
    floor curving at the signal's scale still reads partly as signal."""
    from scipy import signal as sg
    g = 10 ** (1.7 / 20)
    a_pole = (g - 1) / (g + 1)
    k, pfa = 17, 0.01
    trials = 200 if SANITIZED else 600
    obj = with_dwell(k, pfa=pfa)
    rng = np.random.default_rng(33)
    hits = 0
    for _ in range(trials):
        w = (rng.standard_normal(80 * k + 200) + 1j * rng.standard_normal(80 * k + 200)) * np.sqrt(0.5)
        obj.reset()
        obj.steps(sg.lfilter([1.0], [1.0, -a_pole], w)[200:].astype(np.complex64))
        assert obj.n_blocks == k
        hits += obj.ready
    assert hits < 8 * pfa * trials, hits


def test_a_strong_signal_at_a_high_design_snr_waits_for_accuracy():
    """design_snr 2 (3 dB) and a signal right at it: behind the floor the
    statistic saturates, and read linearly it would call a strong signal weak
    and declare at the first crossing (measured: after 2 blocks, 82% within a
    bin); ready comes with the offset within a bin as promised."""
    rng = np.random.default_rng(8)
    trials = 15 if SANITIZED else 40
    good = blocks = 0
    for _ in range(trials):
        f0 = rng.uniform(-3000, 3000)
        a = CA(FS, RS, design_snr=2.0)
        a.steps(shaped(4000, 8, f0, FS, 2.0, rng))
        assert a.ready
        blocks += a.n_blocks
        good += abs(a.residual_hz - f0) <= FS / 80
    assert good >= 0.8 * trials and blocks / trials > 8, (good, blocks / trials)


@pytest.mark.parametrize("edge, rs, k", [(0.6, RS, 17), (0.8, RS, 17), (0.9, RS, 17), (0.6, RS, 111),
                                         (0.9, 2 * RS, 111)])
def test_a_band_edge_is_left_out_of_the_floor_and_the_test(edge, rs, k):
    """Noise through a 6th-order Butterworth anti-alias filter (edge at 0.6,
    0.8, 0.9 of Nyquist), one test after k blocks at pfa 0.01: the stopband
    and its knee are out of band, so the passband's floor beside them is not a
    low quantile of its noise. Measured (1600 trials) after 17 blocks 0.12,
    0.69, 0.56 x pfa (with the stopband in the medians 30, 16, 4 x pfa); 0.6
    after 111 blocks 1.4 x (32 x); 0.9 at 4 samples per symbol after 111
    blocks 0.8 x (10 x with the stopband found over 33 bins, 19 x before)."""
    from scipy import signal as sg
    b, a_f = sg.butter(6, edge)
    pfa = 0.01
    trials = 200 if SANITIZED else 600
    obj = with_dwell(k, rs=rs, pfa=pfa)
    n = round(FS / (0.1 * rs)) * k             # blocks of sample rate / resolution (rs / 10)
    rng = np.random.default_rng(61)
    hits = 0
    for _ in range(trials):
        w = (rng.standard_normal(n + 200) + 1j * rng.standard_normal(n + 200)) * np.sqrt(0.5)
        obj.reset()
        obj.steps(sg.lfilter(b, a_f, w)[200:].astype(np.complex64))
        assert obj.n_blocks == k
        hits += obj.ready
    assert hits <= 2 * pfa * trials, hits


@pytest.mark.parametrize("edge", [0.6, 0.8])
def test_a_signal_in_the_passband_of_a_band_limited_front_end_is_found(edge):
    """The band edge leaves the search's power in the passband: a signal at
    -10 dB inside it is found within a bin as on a white floor."""
    from scipy import signal as sg
    b, a_f = sg.butter(6, edge)
    rng = np.random.default_rng(62)
    trials = 8 if SANITIZED else 20
    good = 0
    for _ in range(trials):
        f0 = rng.uniform(-0.5, 0.5) * (edge * FS / 2 - RS)
        a = CA(FS, RS, design_snr=0.1)
        a.steps(sg.lfilter(b, a_f, shaped(6000, 8, f0, FS, 0.1, rng)).astype(np.complex64))
        good += a.ready and abs(a.residual_hz - f0) <= FS / 80
    assert good >= 0.8 * trials, good
