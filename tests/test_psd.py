"""The PSD estimator of orvane.spectral (read-outs against scipy.signal.welch
and spectrogram, measurements against closed forms and a NumPy model) and
its trace averager (through a test library)."""
import ctypes
import math
import re
import struct

import numpy as np
import pytest
import scipy.signal as ss
import scipy.stats

from conftest import SANITIZED, blob_set, header_variants, load_testlib

spectral = pytest.importorskip("orvane.spectral")
PSD = spectral.PSD

NAN = float("nan")
RNG = np.random.default_rng(20261217)
FILL = {"hann": spectral.hann_window, "blackman-harris": spectral.blackman_harris_window,
        "kaiser": lambda w: spectral.kaiser_window(w, 7.5)}


def window(kind, n):
    w = np.zeros(n, np.float32)
    FILL[kind](w)
    return w.astype(np.float64)


def cnoise(n, scale=1.0):
    return ((RNG.standard_normal(n) + 1j * RNG.standard_normal(n)) * scale).astype(np.complex64)


def tone(n, k, nfft, amp=1.0, phase=0.3):
    """A complex tone centred on bin k of an nfft-point transform."""
    return (amp * np.exp(1j * (2 * np.pi * k / nfft * np.arange(n) + phase))).astype(np.complex64)


def welch(x, w, nfft, fs=1.0, **kw):
    kw.setdefault("return_onesided", False)
    return ss.welch(x, fs=fs, window=w, nperseg=len(w), noverlap=0, nfft=nfft, detrend=False, **kw)[1]


def model_bins(edge0, edge1, nfft, fs):
    """Bins [a, b] of a band, or None: the edges rounded half away from zero
    after clamping to the spectrum."""
    def b(f):
        x = min(max(f * nfft * (1.0 / fs) + nfft // 2, -1.0), float(nfft))
        return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)
    if math.isnan(edge0) or math.isnan(edge1):
        return None
    a, c = b(min(edge0, edge1)), b(max(edge0, edge1))
    if c < 0 or a >= nfft:
        return None
    return max(a, 0), min(c, nfft - 1)


# ---- construction ----------------------------------------------------------------

@pytest.mark.parametrize("kw,nfft", [
    (dict(n=2), 2), (dict(n=1000), 1024), (dict(n=1000, pad=3), 4096), (dict(n=1000, pad=0), 1024),
    (dict(n=64, pad=1), 64), (dict(), 1024), (dict(n=3, pad=2 ** 20), 1 << 22),
])
def test_nfft(kw, nfft):
    p = PSD(**kw)
    assert p.nfft == nfft and p.psd_db_max_out() == nfft and p.power_onesided_max_out() == nfft // 2 + 1


def test_defaults_and_attributes():
    p = PSD()
    assert (p.n, p.nfft, p.fs, p.full_scale, p.bits, p.count, p.mode) == (1024, 1024, 1.0, 1.0, 0, 0, 0)
    p = PSD(n=8, fs=1000.0)
    assert round(p.enbw, 4) == 1.7143 and p.rbw == pytest.approx(1000.0 * p.enbw / 8, rel=1e-15)
    w = window("hann", 8)
    assert p.enbw == pytest.approx(8 * np.sum(w ** 2) / np.sum(w) ** 2, rel=1e-12)
    assert PSD(bits=16, full_scale=5.0).full_scale == 32768.0 and PSD(bits=16).bits == 16
    assert PSD(bits=1).full_scale == 1.0 and PSD(bits=1024).full_scale == 2.0 ** 1023
    assert [PSD(mode=m).mode for m in ("mean", "exp", "maxhold", "minhold")] == [0, 1, 2, 3]
    for name in ("n", "nfft", "bits", "fs", "full_scale", "enbw", "rbw", "count", "mode"):
        with pytest.raises(AttributeError):
            setattr(p, name, 1)


@pytest.mark.parametrize("kw, name", [
    (dict(n=1), "n"), (dict(n=0), "n"), (dict(fs=0.0), "fs"), (dict(fs=-1.0), "fs"), (dict(fs=NAN), "fs"),
    (dict(fs=math.inf), "fs"),
    (dict(full_scale=0.0), "full_scale"), (dict(full_scale=-1.0), "full_scale"), (dict(full_scale=NAN), "full_scale"),
    (dict(full_scale=math.inf), "full_scale"), (dict(bits=0, full_scale=0.0), "full_scale"),
    # Full scale 2^(bits-1) must stay finite.
    (dict(bits=1025), "bits"), (dict(bits=2 ** 64 - 1), "bits"),
    # nfft above 2^26, and products pad * n that wrap in 64 bits: n = 3 with
    # pad * 3 = 2^64 + 2 would otherwise give nfft 2, shorter than the frame.
    (dict(n=2 ** 26 + 1), "n"), (dict(n=2 ** 25, pad=3), "pad * n"), (dict(n=3, pad=6148914691236517206), "pad"),
    (dict(n=2 ** 62), "n"), (dict(n=2 ** 61 + 2), "n"), (dict(n=2 ** 33, pad=2 ** 31), "n"),
    (dict(n=2 ** 64 - 1), "n"),
    (dict(beta=NAN), "beta"), (dict(alpha=-0.1), "alpha"), (dict(alpha=NAN), "alpha"),
])
def test_refused_construction(kw, name):
    with pytest.raises(ValueError, match="^%s must " % re.escape(name)):
        PSD(**kw)


@pytest.mark.parametrize("kw,exc", [
    (dict(n=-1), ValueError), (dict(n=2 ** 64), ValueError), (dict(pad=-1), ValueError),
    (dict(bits=2 ** 64 + 16), ValueError), (dict(n=2.0), TypeError), (dict(fs="x"), TypeError),
])
def test_sizes_out_of_range_raise(kw, exc):
    with pytest.raises(exc, match="^%s must be in " % next(iter(kw)) if exc is ValueError else None):
        PSD(**kw)


def test_enum_words():
    with pytest.raises(ValueError) as e:
        PSD(window="Hann")
    assert str(e.value) == 'window must be one of "hann", "kaiser", "blackman-harris", got \'Hann\''
    with pytest.raises(ValueError) as e:
        PSD(mode="avg")
    assert str(e.value) == 'mode must be one of "mean", "exp", "maxhold", "minhold", got \'avg\''
    with pytest.raises(ValueError, match="^window"):   # window is checked first
        PSD(window="x", mode="y")


# ---- read-outs against scipy ---------------------------------------------------------

@pytest.mark.parametrize("kind", ["hann", "kaiser", "blackman-harris"])
@pytest.mark.parametrize("n,pad", [(64, 1), (100, 2), (1024, 1)])
def test_twosided_and_density_match_welch(kind, n, pad):
    fs = 2.5e6
    x = cnoise(n * 40 + n // 2)     # the half frame is dropped
    p = PSD(n=n, fs=fs, window=kind, beta=7.5, pad=pad)
    p.accumulate(x)
    assert p.count == 40
    w = window(kind, n)
    nfft = p.nfft
    ref = np.fft.fftshift(welch(x[:n * 40], w, nfft, fs, scaling="spectrum"))
    got = p.power_twosided()
    assert got.dtype == np.float32 and got.shape == (nfft,)
    np.testing.assert_allclose(got, ref, rtol=2e-5)
    dens = 10 * np.log10(np.fft.fftshift(welch(x[:n * 40], w, nfft, fs, scaling="density")))
    np.testing.assert_allclose(p.psd_dbhz(), dens, atol=2e-4)
    np.testing.assert_allclose(p.psd_db(), 10 * np.log10(ref), atol=2e-4)


@pytest.mark.parametrize("n,pad", [(64, 1), (96, 3)])
def test_onesided_matches_real_welch(n, pad):
    x = RNG.standard_normal(n * 30).astype(np.float32)
    p = PSD(n=n, fs=48000.0, pad=pad)
    p.accumulate_real(x)
    ref = welch(x, window("hann", n), p.nfft, 48000.0, scaling="spectrum", return_onesided=True)
    got = p.power_onesided()
    assert got.shape == (p.nfft // 2 + 1,)
    np.testing.assert_allclose(got, ref, rtol=2e-5)
    # Real input through the complex path gives the same spectrum.
    q = PSD(n=n, fs=48000.0, pad=pad)
    q.accumulate(x.astype(np.complex64))
    np.testing.assert_array_equal(q.power_twosided(), p.power_twosided())


def test_onesided_folds_twosided():
    p = PSD(n=64, pad=2)
    p.accumulate(cnoise(64 * 7))
    two, one = p.power_twosided().astype(np.float64), p.power_onesided().astype(np.float64)
    c = p.nfft // 2
    assert one[0] == np.float32(two[c]) and one[c] == np.float32(two[0])
    np.testing.assert_allclose(one[1:c], two[c - 1:0:-1] + two[c + 1:], rtol=1e-6)


def frames_spectra(x, w, nfft):
    """Per-frame spectra, fftshift-ed, one row per frame (spectrogram)."""
    s = ss.spectrogram(x, window=w, nperseg=len(w), noverlap=0, nfft=nfft, detrend=False,
                       return_onesided=False, scaling="spectrum", mode="psd")[2]
    return np.fft.fftshift(s, axes=0).T


@pytest.mark.parametrize("mode,reduce", [
    ("maxhold", lambda s: s.max(axis=0)), ("minhold", lambda s: s.min(axis=0)),
    ("mean", lambda s: s.mean(axis=0)),
])
def test_modes_match_spectrogram(mode, reduce):
    n = 128
    x = cnoise(n * 12) * np.repeat(RNG.uniform(0.2, 3.0, 12), n).astype(np.float32)
    p = PSD(n=n, mode=mode)
    p.accumulate(x)
    np.testing.assert_allclose(p.power_twosided(), reduce(frames_spectra(x, window("hann", n), n)), rtol=2e-5)


@pytest.mark.parametrize("alpha", [0.1, 0.5, 1.0, 2.0, 0.0])
def test_exponential_matches_recursion(alpha):
    n = 64
    x = cnoise(n * 10) * np.repeat(RNG.uniform(0.2, 3.0, 10), n).astype(np.float32)
    p = PSD(n=n, mode="exp", alpha=alpha)
    p.accumulate(x)
    s = frames_spectra(x, window("hann", n), n)
    t = s[0].copy()               # the first frame is copied, not blended with zeros
    for f in s[1:]:
        t = f.copy() if alpha >= 1 else t + alpha * (f - t)
    np.testing.assert_allclose(p.power_twosided(), t, rtol=2e-5)


# ---- levels ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["hann", "kaiser", "blackman-harris"])
def test_full_scale_tone_reads_0_dbfs(kind):
    n, k = 64, 8
    p = PSD(n=n, window=kind, beta=7.5)
    p.accumulate(tone(n * 3, k, n))
    d = p.psd_db()
    assert np.argmax(d) == n // 2 + k == 40
    assert abs(d[40]) < 1e-4
    b = PSD(n=n, bits=16, full_scale=1.0, window=kind, beta=7.5)
    b.accumulate(tone(n * 3, k, n, amp=32768.0))
    assert abs(b.psd_db()[40]) < 1e-4
    b.reset()
    b.accumulate(tone(n * 3, k, n))          # amplitude 1 on a 16-bit scale
    assert b.psd_db()[40] == pytest.approx(-20 * math.log10(32768), abs=1e-3)


def test_db_and_dbhz_differ_by_rbw():
    p = PSD(n=100, fs=1e6, pad=2, window="blackman-harris")
    p.accumulate(cnoise(100 * 20))
    diff = p.psd_db().astype(np.float64) - p.psd_dbhz()
    np.testing.assert_allclose(diff, 10 * math.log10(p.rbw), atol=3e-5)


def test_zero_input_reads_floor():
    p = PSD(n=64)
    p.accumulate(np.zeros(128, np.complex64))
    assert np.all(p.psd_db() == -200.0) and np.all(p.power_twosided() == 0.0)
    assert p.noise_floor() == -200.0 and p.sfdr(-300.0) == 0.0


# ---- read-out mechanics ----------------------------------------------------------------

READOUTS = ["psd_db", "psd_dbhz", "power_twosided", "power_onesided"]


@pytest.mark.parametrize("name", READOUTS)
def test_readout_none_before_first_frame_and_after_reset(name):
    p = PSD(n=16)
    assert getattr(p, name)() is None
    assert getattr(p, name)(count=4, out=np.zeros(64, np.float32)) is None
    p.accumulate(cnoise(15))                 # shorter than a frame: nothing folds
    assert p.count == 0 and getattr(p, name)() is None
    p.accumulate(cnoise(16))
    assert getattr(p, name)() is not None
    p.reset()
    assert p.count == 0 and getattr(p, name)() is None


@pytest.mark.parametrize("name", READOUTS)
def test_readout_count_and_out(name):
    p = PSD(n=32, pad=2)
    p.accumulate(cnoise(32 * 4))
    meth = getattr(p, name)
    natural = getattr(p, name + "_max_out")()
    full = meth()
    assert full.shape == (natural,)
    for count in (-5, 0, 1, natural, natural + 9):
        np.testing.assert_array_equal(meth(count), full)    # count only sizes the result
    out = np.full(natural + 10, 7.0, np.float32)
    v = meth(natural + 3, out)
    assert v.shape == (natural,) and np.shares_memory(v, out) and v.ctypes.data == out.ctypes.data
    np.testing.assert_array_equal(v, full)
    assert np.all(out[natural:] == 7.0)
    with pytest.raises(ValueError, match=r"^out has %d elements, need >= %d$" % (natural - 1, natural)):
        meth(1, np.zeros(natural - 1, np.float32))
    with pytest.raises(ValueError, match=r"^out has %d elements, need >= %d$" % (natural + 10, natural + 11)):
        meth(natural + 11, out)
    for bad in (np.zeros(natural, np.float64), np.zeros(natural, np.float32)[::-1],
                np.zeros((2, natural), np.float32).T, [0.0] * natural):
        with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
            meth(1, bad)
    ro = np.zeros(natural, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError):
        meth(out=ro)
    with pytest.raises(OverflowError):
        meth(2 ** 63)


def test_chunks_fold_whole_frames_only():
    x = cnoise(64 * 5)
    a, b = PSD(n=64), PSD(n=64)
    a.accumulate(x[:160])                    # 2.5 frames: the half frame is lost
    assert a.count == 2
    b.accumulate(x[:128])
    np.testing.assert_array_equal(a.power_twosided(), b.power_twosided())
    a.accumulate(x.reshape(5, 64))           # any shape, read flat
    assert a.count == 7
    a.accumulate_real(np.ones((2, 64), np.float32))
    assert a.count == 9
    with pytest.raises(TypeError):
        a.accumulate(np.ones(64, np.complex128))   # not a safe cast
    a.accumulate([1 + 1j] * 64)
    a.accumulate(x=np.zeros(64, np.complex64))
    a.accumulate_real(x=np.zeros(64, np.float32))
    assert a.count == 12
    with pytest.raises(TypeError):
        a.accumulate()


# ---- measurements --------------------------------------------------------------------------

def test_fresh_measurements():
    p = PSD(n=64)
    assert p.total_band_power([-0.5, 0.5]) == -200.0
    r = p.band_power([-0.5, 0.5])
    assert r.dtype == np.float32 and r.shape == (0,)
    assert (p.occupied_bw(0.99), p.noise_floor(), p.snr(-0.1, 0.1), p.sfdr(-100.0)) == (0.0, 0.0, 0.0, 0.0)
    assert p.band_power_max_out() == 0


def test_band_power_of_full_scale_tone():
    fs = 1000.0
    p = PSD(n=64, fs=fs, full_scale=2.0)
    p.accumulate(tone(64 * 4, 5, 64, amp=2.0))
    r = p.band_power([-fs / 2, fs / 2, fs / 2, -fs / 2, 600.0, 900.0, 0.0])
    assert r.shape == (3,)                  # the trailing lone edge is not a band
    assert abs(r[0]) < 1e-5 and r[1] == r[0] and r[2] == -200.0
    assert p.total_band_power([-fs / 2, fs / 2]) == pytest.approx(r[0], abs=1e-5)
    assert p.total_band_power([0.0]) == -200.0


def test_band_power_parseval():
    n, frames, fs, full = 100, 30, 8.0, 3.0
    x = cnoise(n * frames, 0.7)
    p = PSD(n=n, fs=fs, pad=2, full_scale=full, window="blackman-harris")
    p.accumulate(x)
    w = window("blackman-harris", n)
    # Parseval: sum_k |X_k|^2 = nfft sum_j |w_j x_j|^2, so the whole band holds
    # the mean windowed energy over (full_scale^2 sum(w^2)).
    energy = np.mean(np.sum(np.abs(w * x.reshape(frames, n).astype(np.complex128)) ** 2, axis=1))
    expect = 10 * math.log10(energy / (full ** 2 * np.sum(w ** 2)))
    assert p.total_band_power([-fs / 2, fs / 2]) == pytest.approx(expect, abs=1e-4)
    # Two halves that share the DC bin add up to the whole plus that bin.
    lo, hi = p.band_power([-fs / 2, 0.0, 0.0, fs / 2])
    two = p.power_twosided().astype(np.float64) * np.sum(w) ** 2
    s = 1.0 / (full ** 2 * p.nfft * np.sum(w ** 2))
    c = p.nfft // 2
    assert lo == pytest.approx(10 * math.log10(np.sum(two[:c + 1]) * s), abs=1e-4)
    assert hi == pytest.approx(10 * math.log10(np.sum(two[c:]) * s), abs=1e-4)


def test_band_power_against_model():
    nfft, fs = 64, 1.0
    p = PSD(n=nfft, fs=fs)
    p.accumulate(cnoise(nfft * 6))
    two = p.power_twosided().astype(np.float64) * np.sum(window("hann", nfft)) ** 2
    s = 1.0 / (nfft * np.sum(window("hann", nfft) ** 2))
    edges = [(-0.5, 0.0), (0.0, 0.5), (0.1, 0.2), (0.2, 0.1), (-0.7, -0.45), (0.49, 0.9), (-3.0, 3.0),
             (1 / 128, 3 / 128), (-1 / 128, -3 / 128), (0.6, 0.8), (-0.8, -0.6), (0.03, 0.03)]
    got = p.band_power(np.array(edges).ravel())
    for (e0, e1), g in zip(edges, got):
        ab = model_bins(e0, e1, nfft, fs)
        want = -200.0 if ab is None else 10 * math.log10(max(np.sum(two[ab[0]:ab[1] + 1]) * s, 1e-20))
        assert g == pytest.approx(want, abs=1e-4), (e0, e1)
    assert model_bins(-0.5, 0.0, 64, 1.0) == (0, 32) and model_bins(0.0, 0.5, 64, 1.0) == (32, 63)


def test_band_edges_far_outside_clamp_to_spectrum():
    """Edges far beyond +-fs/2 are clamped in double before the conversion
    to a bin, so they never wrap into the spectrum; a NaN edge holds nothing."""
    p = PSD(n=64, fs=1.0)
    p.accumulate(cnoise(64 * 4))
    full, upper, lower = p.band_power([-0.5, 0.5, 0.0, 0.5, -0.5, 0.0])
    bands = [0.0, 1e12, -1e12, 0.0, -1e12, 1e12, 1e12, 2e12, -2e12, -1e12, -math.inf, math.inf,
             0.0, 2.0 ** 40, 2.0 ** 32 + 0.25, 2.0 ** 33, NAN, 0.2, -0.2, NAN, NAN, NAN]
    got = p.band_power(bands)
    np.testing.assert_array_equal(got, [upper, lower, full, -200, -200, full, upper, -200, -200, -200, -200])
    assert p.total_band_power([0.0, 1e300, NAN, 0.1]) == pytest.approx(upper, abs=1e-5)
    assert p.snr(1e12, 2e12) == 0.0 and p.snr(NAN, 0.1) == 0.0
    assert p.snr(0.0, 1e12) == p.snr(0.0, 0.5)


def test_occupied_bw():
    nfft, fs = 256, 1e3
    p = PSD(n=nfft, fs=fs)
    # Noise filling bins -20 ... 19 exactly (periodic in the frame), no leakage
    # beyond a few bins of the edges.
    band = np.zeros(nfft, np.complex128)
    band[np.r_[236:256, 0:20]] = 1.0
    for _ in range(20):
        phases = np.exp(2j * np.pi * RNG.random(nfft))
        p.accumulate(np.fft.ifft(band * phases).astype(np.complex64))
    bw = p.occupied_bw(0.99)
    assert 40 * fs / nfft <= bw <= 44 * fs / nfft
    assert p.occupied_bw(0.0) == fs / nfft
    assert p.occupied_bw(1.5) == fs
    # The walk of obw_from_power over the linear trace.
    lin = p.power_twosided().astype(np.float64)
    for frac in (0.5, 0.9, 0.99, 0.999):
        assert p.occupied_bw(frac) == spectral.obw_from_power(lin, fs, frac)


def test_noise_floor_and_snr():
    n, frames = 256, (40 if SANITIZED else 200)
    sigma, amp, k = 0.01, 0.5, 20
    x = cnoise(n * frames, sigma / math.sqrt(2)) + tone(n * frames, k, n, amp)
    p = PSD(n=n, fs=1.0)
    p.accumulate(x)
    w = window("hann", n)
    floor = 10 * math.log10(sigma ** 2 * np.sum(w ** 2) / np.sum(w) ** 2)
    assert p.noise_floor() == pytest.approx(floor, abs=0.5)
    # The median, raised by its known gap below the mean for `frames` frames.
    bias = 10 * math.log10(frames / scipy.stats.gamma.median(frames))
    assert p.noise_floor() == pytest.approx(float(np.median(p.psd_db().astype(np.float64))) + bias, abs=1e-9)
    snr = p.snr(k / n - 0.01, k / n + 0.01)
    assert snr == pytest.approx(20 * math.log10(amp) - floor, abs=0.5)
    assert snr == pytest.approx(float(np.max(p.psd_db()[n // 2 + k - 3:n // 2 + k + 4])) - p.noise_floor(),
                                abs=1e-9)
    assert p.snr(k / n + 0.01, k / n - 0.01) == snr


def test_sfdr_of_two_tones():
    n = 512
    x = tone(n * 4, 40, n, 1.0) + tone(n * 4, -97, n, 0.01, phase=1.1)
    p = PSD(n=n, window="blackman-harris")
    p.accumulate(x)
    assert p.sfdr(-150.0) == pytest.approx(40.0, abs=1e-3)
    assert p.sfdr(-30.0) == 0.0              # only the carrier is above -30 dB
    d = p.psd_db()
    top = spectral.find_peaks_f32(d, 16, -150.0)
    assert p.sfdr(-150.0) == np.float32(top[0][1]) - np.float32(top[1][1])


def test_sfdr_with_exactly_two_peaks_above_the_gate():
    # At -60 dB only the two tones clear the gate (the window's sidelobes sit
    # near -92 dB): two peaks are enough for a spurious-free range.
    n = 512
    x = tone(n * 4, 40, n, 1.0) + tone(n * 4, -97, n, 0.01, phase=1.1)
    p = PSD(n=n, window="blackman-harris")
    p.accumulate(x)
    assert len(spectral.find_peaks_f32(p.psd_db(), 16, -60.0)) == 2
    assert p.sfdr(-60.0) == pytest.approx(40.0, abs=1e-3)
    assert p.sfdr(-60.0) == p.sfdr(-150.0)


@pytest.mark.parametrize("burst", [1e30, np.inf, -np.inf])
def test_exp_average_of_alpha_one_recovers_from_an_overflowing_frame(burst):
    # With alpha 1 the trace is the last frame: a frame whose power overflows
    # (or is infinite) must not leave inf - inf behind in the next one.
    n = 256
    x = tone(n, 12, n, 0.5) + tone(n, -40, n, 0.01)
    p = PSD(n=n, mode="exp", alpha=1.0)
    p.accumulate(x)
    p.accumulate(np.full(n, burst, np.complex64))
    p.accumulate(x)
    fresh = PSD(n=n, mode="exp", alpha=1.0)
    fresh.accumulate(x)
    assert np.all(np.isfinite(p.psd_db()))
    assert np.array_equal(p.power_twosided(), fresh.power_twosided())


# ---- state blobs -------------------------------------------------------------------------

def test_blob_layout_and_continuation():
    n = 32
    x = cnoise(n * 12)
    a = PSD(n=n, pad=2)
    a.accumulate(x[:n * 5])
    blob = a.get_state()
    nfft = a.nfft
    assert len(blob) == a.state_bytes() == 8 * nfft + 40
    assert blob[:4] == b"PSD " and struct.unpack_from("<HBBII", blob, 4) == (1, 1, 0, 8 * nfft + 40, 0)
    assert blob[16:20] == b"ATRC" and struct.unpack_from("<HBBII", blob, 20) == (1, 1, 0, 8 * nfft + 24, 0)
    assert struct.unpack_from("<Q", blob, 32)[0] == 5
    b = PSD(n=n, pad=2)
    assert b.set_state(blob) is None and b.count == 5
    a.accumulate(x[n * 5:])
    b.accumulate(x[n * 5:])
    assert b.count == a.count == 12
    assert a.get_state() == b.get_state()
    np.testing.assert_array_equal(a.psd_db(), b.psd_db())
    # A restored count of 0 empties the estimator whatever the trace holds.
    b.set_state(blob_set(blob, 32, "Q", 0))
    assert b.count == 0 and b.power_twosided() is None


def test_hostile_blobs_refused():
    p = PSD(n=16)
    p.accumulate(cnoise(48))
    blob = p.get_state()
    before = p.get_state()
    inner = [("inner magic", blob[:16] + b"XTRC" + blob[20:]),
             ("inner version", blob_set(blob, 20, "H", 2)),
             ("inner marker", blob_set(blob, 22, "B", 2)),
             ("inner size", blob_set(blob, 24, "I", 8 * 16 + 25)),
             ("outer size", blob_set(blob, 8, "I", 0))]
    for name, bad in header_variants(blob) + inner:
        with pytest.raises(ValueError, match="^(state blob size mismatch|set_state rejected the blob)$"):
            p.set_state(bad)
        assert p.get_state() == before, name
    for bad in (bytearray(blob), memoryview(blob), None, blob.hex()):
        with pytest.raises(TypeError, match="^set_state expects bytes$"):
            p.set_state(bad)
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        PSD(n=16, pad=2).set_state(blob)
    # pad and reserved bytes are not checked, in either header; any count is taken.
    q = PSD(n=16)
    q.set_state(blob_set(blob_set(blob_set(blob, 7, "B", 9), 28, "I", 5), 32, "Q", 2 ** 63))
    assert q.count == 2 ** 63
    q.accumulate(cnoise(16))
    assert q.count == 2 ** 63 + 1 and np.all(np.isfinite(q.power_twosided()))


# ---- object rules ------------------------------------------------------------------------

def test_destroyed_and_context_manager():
    with PSD(n=16) as p:
        p.accumulate(cnoise(16))
    calls = [lambda p: p.accumulate([0j]), lambda p: p.accumulate_real([0.0]), lambda p: p.reset(),
             lambda p: p.psd_db(), lambda p: p.psd_dbhz(1), lambda p: p.power_twosided(),
             lambda p: p.power_onesided(), lambda p: p.psd_db_max_out(), lambda p: p.power_onesided_max_out(),
             lambda p: p.band_power([0.0, 1.0]), lambda p: p.band_power_max_out(),
             lambda p: p.total_band_power([0.0]), lambda p: p.occupied_bw(0.5), lambda p: p.noise_floor(),
             lambda p: p.snr(0.0, 1.0), lambda p: p.sfdr(0.0), lambda p: p.state_bytes(),
             lambda p: p.get_state(), lambda p: p.set_state(42), lambda p: p.count, lambda p: p.rbw,
             lambda p: p.mode, lambda p: p.n, lambda p: p.psd_db("bad")]
    for call in calls:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(p)
    assert p.destroy() is None and p.__exit__(None, None, None) is None


class Hostile:
    """Destroys or re-initialises the PSD while its argument is converted."""

    def __init__(self, psd, action, value):
        self.psd, self.action, self.value = psd, action, value

    def run(self):
        if self.action == "destroy":
            self.psd.destroy()
        else:
            self.psd.__init__(n=2)

    def __array__(self, dtype=None, copy=None):
        self.run()
        return np.asarray(self.value, dtype)

    def __index__(self):
        self.run()
        return int(self.value)

    def __float__(self):
        self.run()
        return float(self.value)


@pytest.mark.parametrize("action", ["destroy", "reinit"])
@pytest.mark.parametrize("call", [
    lambda p, h: p.accumulate(h(np.ones(4096, np.complex64))),
    lambda p, h: p.accumulate_real(h(np.ones(4096, np.float32))),
    lambda p, h: p.psd_db(h(4)),
    lambda p, h: p.power_onesided(count=h(4)),
    lambda p, h: p.band_power(h([0.0, 1.0, 2.0, 3.0])),
    lambda p, h: p.total_band_power(h([0.0, 1.0])),
    lambda p, h: p.occupied_bw(h(0.5)),
    lambda p, h: p.snr(h(0.0), 1.0),
    lambda p, h: p.sfdr(h(-50.0)),
])
def test_argument_conversion_cannot_use_a_stale_record(call, action):
    p = PSD(n=1024, pad=4)
    p.accumulate(cnoise(1024))
    if action == "destroy":
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(p, lambda v: Hostile(p, action, v))
    else:
        call(p, lambda v: Hostile(p, action, v))   # runs on the fresh record
        assert p.nfft == 2


def test_docstrings():
    P = PSD
    assert P.__doc__.startswith("PSD(n=1024, fs=1.0, window='hann'")
    sigs = {"accumulate": "accumulate(x) -> None", "accumulate_real": "accumulate_real(x) -> None",
            "psd_db": "psd_db(count=1, out=None) -> ndarray or None",
            "power_onesided": "power_onesided(count=1, out=None) -> ndarray or None",
            "band_power": "band_power(bands, out=None) -> ndarray", "sfdr": "sfdr(min_db) -> float",
            "snr": "snr(lo_hz, hi_hz) -> float", "occupied_bw": "occupied_bw(fraction) -> float",
            "noise_floor": "noise_floor() -> float", "reset": "reset() -> None",
            "total_band_power": "total_band_power(bands) -> float",
            "psd_dbhz_max_out": "psd_dbhz_max_out() -> int"}
    for name, sig in sigs.items():
        assert getattr(P, name).__doc__.splitlines()[0] == sig
    assert P.__exit__.__doc__ == "Exit a context manager, releasing the PSD."
    assert P.__name__ == "PSD" and P.__module__ == "spectral"
    assert list(spectral.__dict__).index("PSD") > list(spectral.__dict__).index("FFT2D")


# ---- the trace averager ---------------------------------------------------------------------

F32P = ctypes.POINTER(ctypes.c_float)


@pytest.fixture(scope="module")
def avg():
    vp, u64 = ctypes.c_void_p, ctypes.c_uint64
    return load_testlib("ov_psd_test", {
        "ovt_avg_create": (vp, [u64, ctypes.c_uint32, ctypes.c_double]),
        "ovt_avg_destroy": (None, [vp]),
        "ovt_avg_reset": (None, [vp]),
        "ovt_avg_update": (u64, [vp, F32P, u64]),
        "ovt_avg_read": (u64, [vp, F32P, u64]),
        "ovt_avg_count": (u64, [vp]),
        "ovt_avg_state_bytes": (ctypes.c_size_t, [vp]),
        "ovt_avg_get_state": (None, [vp, ctypes.c_char_p]),
        "ovt_avg_set_state": (ctypes.c_int, [vp, ctypes.c_char_p, ctypes.c_size_t]),
        "ovt_psd_create": (vp, [u64, u64]),
        "ovt_psd_destroy": (None, [vp]),
        "ovt_psd_accumulate": (u64, [vp, F32P, u64]),
        "ovt_psd_read": (u64, [vp, ctypes.c_int, F32P, u64]),
    })


class Avg:
    def __init__(self, lib, n, mode, alpha=0.1):
        self.lib, self.n = lib, n
        self.p = lib.ovt_avg_create(n, mode, alpha)
        assert self.p

    def update(self, x):
        x = np.ascontiguousarray(x, np.float32)
        assert self.lib.ovt_avg_update(self.p, x.ctypes.data_as(F32P), len(x)) == self.n

    def read(self, cap=None):
        out = np.full(self.n + 2, -1.0, np.float32)
        k = self.lib.ovt_avg_read(self.p, out.ctypes.data_as(F32P), self.n if cap is None else cap)
        return out[:k]

    @property
    def count(self):
        return self.lib.ovt_avg_count(self.p)

    def get(self):
        b = ctypes.create_string_buffer(self.lib.ovt_avg_state_bytes(self.p))
        self.lib.ovt_avg_get_state(self.p, b)
        return b.raw

    def set(self, blob):
        return self.lib.ovt_avg_set_state(self.p, blob, len(blob))

    def __del__(self):
        self.lib.ovt_avg_destroy(self.p)


def test_averager_creation(avg):
    assert avg.ovt_avg_create(0, 0, 0.1) is None and avg.ovt_avg_create(4, 4, 0.1) is None
    assert avg.ovt_avg_create(2 ** 64 - 1, 0, 0.1) is None
    a = Avg(avg, 1, 3)
    assert avg.ovt_avg_state_bytes(a.p) == 32 and len(a.read()) == 0


@pytest.mark.parametrize("mode,expect", [
    (0, 2.0), (1, (1.0 + 0.1 * (2.0 - 1.0)) + 0.1 * (3.0 - (1.0 + 0.1 * (2.0 - 1.0)))), (2, 3.0), (3, 1.0),
])
def test_averager_modes(avg, mode, expect):
    a = Avg(avg, 8, mode, alpha=0.1)
    for v in (1.0, 2.0, 3.0):
        a.update(np.full(8, v))
    np.testing.assert_array_equal(a.read(), np.float32(expect))
    assert a.count == 3


def test_averager_exponential(avg):
    a = Avg(avg, 4, 1, alpha=0.1)
    a.update(np.zeros(4))
    a.update(np.full(4, 10.0))
    np.testing.assert_array_equal(a.read(), np.float32(1.0))
    for alpha in (1.0, 5.0):
        b = Avg(avg, 4, 1, alpha=alpha)
        for v in (4.0, -2.0, 7.5):
            b.update(np.full(4, v))
            np.testing.assert_array_equal(b.read(), np.float32(v))
    c = Avg(avg, 4, 1, alpha=0.0)
    for v in (4.0, -2.0, 7.5):
        c.update(np.full(4, v))
    np.testing.assert_array_equal(c.read(), np.float32(4.0))


def test_averager_short_frame_and_read_cap(avg):
    a = Avg(avg, 1024, 0)
    assert len(a.read()) == 0                      # nothing before the first frame
    a.update(np.arange(1023))                       # one value short: ignored
    assert a.count == 0 and len(a.read()) == 0
    a.update(np.arange(1030))                       # longer: only the first n used
    assert a.count == 1
    np.testing.assert_array_equal(a.read(4), [0, 1, 2, 3])
    np.testing.assert_array_equal(a.read(), np.arange(1024))
    avg.ovt_avg_reset(a.p)
    assert a.count == 0 and len(a.read()) == 0
    a.update(np.full(1024, 5.0))                    # after reset the first frame is copied again
    np.testing.assert_array_equal(a.read(), np.float32(5.0))


def test_averager_blob(avg):
    frames = RNG.uniform(0, 10, (9, 16))
    a, b = Avg(avg, 16, 0), Avg(avg, 16, 0)
    for f in frames[:5]:
        a.update(f)
    blob = a.get()
    assert len(blob) == 8 * 16 + 24 and blob[:4] == b"ATRC"
    assert struct.unpack_from("<HBBIIQ", blob, 4) == (1, 1, 0, 8 * 16 + 24, 0, 5)
    assert b.set(blob) == 0 and b.count == 5
    for f in frames[5:]:
        a.update(f)
        b.update(f)
    assert a.get() == b.get()
    # The running mean of the f32 frames, in double.
    np.testing.assert_allclose(b.read(), frames.astype(np.float32).astype(np.float64).mean(axis=0), rtol=1e-6)
    keep = b.get()
    for name, bad in header_variants(blob):
        assert b.set(bad) == -4, name
        assert b.get() == keep
    assert Avg(avg, 17, 0).set(blob) == -4


@pytest.mark.parametrize("kind,natural", [(0, 64), (1, 33), (2, 64), (3, 64)])
def test_readout_short_capacity(avg, kind, natural):
    """A core caller's capacity below the natural length gets the start of
    the read-out and nothing beyond; the one-sided -fs/2 bin needs cap > nfft/2."""
    p = avg.ovt_psd_create(64, 1)
    try:
        out = np.full(80, 9.0, np.float32)
        assert avg.ovt_psd_read(p, kind, out.ctypes.data_as(F32P), 80) == 0      # no frame yet
        assert np.all(out == 9.0)
        x = cnoise(64 * 3)
        assert avg.ovt_psd_accumulate(p, x.view(np.float32).ctypes.data_as(F32P), 64 * 3 + 5) == 64
        assert avg.ovt_psd_accumulate(p, x.view(np.float32).ctypes.data_as(F32P), 63) == 0
        full = out.copy()
        assert avg.ovt_psd_read(p, kind, full.ctypes.data_as(F32P), 80) == natural
        for cap in (0, 1, 32, natural - 1):
            out[:] = 9.0
            assert avg.ovt_psd_read(p, kind, out.ctypes.data_as(F32P), cap) == cap
            np.testing.assert_array_equal(out[:cap], full[:cap])
            assert np.all(out[cap:] == 9.0)
    finally:
        avg.ovt_psd_destroy(p)


@pytest.mark.parametrize("n,pad,kind", [(2, 1, "blackman-harris"), (3, 1, "hann"), (8, 1, "kaiser"),
                                         (16, 1, "hann"), (64, 1, "hann"), (48, 2, "blackman-harris"),
                                         (1024, 1, "hann"), (1000, 4, "hann")])
def test_power_bit_exact_against_fft_engine(n, pad, kind):
    """The fold matches, bit for bit, the FFT engine's single-precision
    transform of the windowed frame with |X|^2 taken in float32 and centred,
    whichever library serves the length and whatever output order it uses
    internally; max-hold keeps each bin's largest frame exactly."""
    frames = 3
    x = cnoise(n * frames)
    p = PSD(n=n, pad=pad, mode="maxhold", window=kind, beta=7.5)
    p.accumulate(x)
    nfft = p.nfft
    w = np.zeros(n, np.float32)
    FILL[kind](w)
    sw = 0.0
    for v in w:                      # the record's sum, in order, in double
        sw += float(v)
    f = spectral.FFT(nfft)
    best = None
    for k in range(frames):
        seg = x[k * n:(k + 1) * n]
        frame = np.zeros(nfft, np.complex64)
        frame.real[:n] = seg.real * w
        frame.imag[:n] = seg.imag * w
        X = f.execute_cf32(frame)
        P = np.fft.fftshift(X.real * X.real + X.imag * X.imag)
        assert P.dtype == np.float32
        best = P if best is None else np.maximum(best, P)
    np.testing.assert_array_equal(p.power_twosided(), (best.astype(np.float64) / (sw * sw)).astype(np.float32))


def test_non_finite_input_stays_contained():
    """A frame holding a NaN sample is left out of the average and counted:
    every read-out stays finite and equals that of the frames without it,
    and the measurements answer as they do on those frames."""
    x = cnoise(64 * 4)
    x[70] = complex(NAN, 0.0)
    p = PSD(n=64)
    p.accumulate(x)
    clean = PSD(n=64)
    clean.accumulate(np.r_[x[:64], x[128:]])
    assert p.count == clean.count == 3 and p.skipped_frames == 1
    d = p.psd_db()
    assert np.all(np.isfinite(d)) and np.array_equal(d, clean.psd_db())
    assert p.band_power([-0.5, 0.5])[0] == clean.band_power([-0.5, 0.5])[0]
    assert p.total_band_power([-0.1, 0.1]) == clean.total_band_power([-0.1, 0.1])
    assert p.sfdr(-300.0) == clean.sfdr(-300.0) and p.noise_floor() == clean.noise_floor()
    for mode in ("maxhold", "minhold", "exp"):
        q = PSD(n=64, mode=mode)
        q.accumulate(x[:64])
        q.accumulate(x[64:128])                   # the frame holding the NaN
        c = PSD(n=64, mode=mode)
        c.accumulate(x[:64])
        np.testing.assert_array_equal(q.psd_db(), c.psd_db())
    # A blob holding a non-finite trace value is refused: it would stay in
    # the average for good.
    blob = bytearray(clean.get_state())
    blob[16 + 24 + 8 * 5:16 + 24 + 8 * 6] = struct.pack("<d", NAN)
    with pytest.raises(ValueError):
        clean.set_state(bytes(blob))
    assert clean.get_state() != bytes(blob)
