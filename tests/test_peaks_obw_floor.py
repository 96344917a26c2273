"""Spectrum helpers of orvane.spectral: dB magnitudes, peak finding, occupied
bandwidth, median noise floor and the NaN-last comparators."""
import ctypes
import math

import numpy as np
import pytest

from conftest import SANITIZED, load_testlib

from orvane import spectral

NAN = float("nan")


# ---- dB magnitudes -------------------------------------------------------------
def db_ref(x, lin_floor, offset):
    m = np.abs(np.asarray(x, np.complex128))
    with np.errstate(divide="ignore"):
        return 20.0 * np.log10(np.where(lin_floor > m, lin_floor, m)) + offset


@pytest.mark.parametrize("fn,dtype,rtol", [
    (spectral.magnitude_db_cf32, np.complex64, 2e-6),
    (spectral.magnitude_db_cf64, np.complex128, 1e-7),
])
@pytest.mark.parametrize("lin_floor,offset", [(1e-12, 0.0), (1e-3, -30.0), (0.0, 6.5)])
def test_magnitude_db_matches_numpy(fn, dtype, rtol, lin_floor, offset):
    rng = np.random.default_rng(3)
    x = ((rng.standard_normal(500) + 1j * rng.standard_normal(500)) * np.logspace(-6, 3, 500)).astype(dtype)
    x[:3] = 0
    got = fn(x, lin_floor, offset)
    assert got.dtype == np.float32 and got.shape == (500,)
    np.testing.assert_allclose(got, db_ref(x, lin_floor, offset), rtol=rtol, atol=2e-4)


def test_magnitude_db_values_and_shapes():
    np.testing.assert_allclose(spectral.magnitude_db_cf32([1, 0.1, 0], 1e-12, 0.0), [0.0, -20.0, -240.0],
                               atol=1e-4)
    np.testing.assert_array_equal(spectral.magnitude_db_cf64([1, 10], 1e-12, 0.0), [0.0, 20.0])
    r = spectral.magnitude_db_cf64(x=np.full((3, 4), 1 + 0j), lin_floor=1e-300, offset_db=1.5)
    assert r.shape == (12,) and np.all(r == 1.5)
    assert spectral.magnitude_db_cf32(np.zeros(0, np.complex64), 1e-12, 0.0).shape == (0,)
    # A NaN magnitude stays NaN whatever the floor; zero with a zero floor is -inf.
    r = spectral.magnitude_db_cf32([complex(NAN, 0), 0], 0.0, 0.0)
    assert math.isnan(r[0]) and r[1] == -np.inf
    assert math.isnan(spectral.magnitude_db_cf64([complex(0, NAN)], 1.0, 0.0)[0])


def test_magnitude_db_misuse():
    with pytest.raises(TypeError):  # complex128 does not cast safely to complex64
        spectral.magnitude_db_cf32(np.ones(4, np.complex128), 1e-12, 0.0)
    with pytest.raises(TypeError):
        spectral.magnitude_db_cf32(np.ones(4, np.complex64), 1e-12)
    with pytest.raises(TypeError):
        spectral.magnitude_db_cf64(np.ones(4), "floor", 0.0)
    with pytest.raises((TypeError, ValueError)):
        spectral.magnitude_db_cf64(["a", "b"], 1e-12, 0.0)


# ---- peaks ---------------------------------------------------------------------------
def flat_with(n, start, levels, floor=-60.0):
    db = np.full(n, floor, np.float32)
    db[start:start + len(levels)] = levels
    return db


def test_find_peaks_small_vectors():
    db = flat_with(32, 7, [-15, -10, -15])
    assert spectral.find_peaks_f32(db, 4, -30.0) == [(-0.25, -10.0)]
    assert spectral.find_peaks_f32(db=db, n_peaks=4, min_db=-5.0) == []
    assert spectral.find_peaks_f32(db, 0, -30.0) == []
    for short in ([], [1.0], [0.0, 5.0]):
        assert spectral.find_peaks_f32(np.array(short, np.float32), 3, -100.0) == []
    # Asymmetric triple: d = 0.5 * (-12 + 20) / (-12 + 20 - 20) = -1/3.
    n, k = 32, 20
    (f, lvl), = spectral.find_peaks_f32(flat_with(n, k - 1, [-12, -10, -20]), 4, -30.0)
    assert f == pytest.approx((k - n // 2 - 1 / 3) / n, abs=1e-7)
    assert lvl == pytest.approx(-10 + 2 / 3, abs=1e-5)


def test_find_peaks_order_limit_plateau_and_nan():
    db = np.full(64, -80, np.float32)
    db[10], db[30], db[50] = -20, -5, -40
    db[40:42] = -10  # plateau: the left bin is the peak
    db[20] = np.nan  # never a peak, and blocks its neighbours
    db[19] = db[21] = -1
    peaks = spectral.find_peaks_f32(db, 10, -50.0)
    levels = [p[1] for p in peaks]
    assert levels == sorted(levels, reverse=True)
    assert len(peaks) == 4
    # The plateau's parabola puts its peak half a bin right, 8.75 dB up.
    assert peaks[0] == ((40 + 0.5 - 32) / 64, -1.25)
    bins = [round(p[0] * 64 + 32) for p in peaks[1:]]
    assert bins == [30, 10, 50]
    assert spectral.find_peaks_f32(db, 2, -50.0) == peaks[:2]
    # n_peaks far above what N bins can hold is served without a huge allocation.
    assert spectral.find_peaks_f32(db, 2 ** 60, -50.0) == peaks


def test_find_peaks_infinite_levels_stay_finite_in_frequency():
    db = flat_with(16, 6, [-10, np.inf, np.inf, -10])
    peaks = spectral.find_peaks_f32(db, 4, -30.0)
    assert len(peaks) == 1 and peaks[0][0] == (7 - 8) / 16


@pytest.mark.parametrize("n_peaks", [2 ** 61, 2 ** 64 - 1])
def test_find_peaks_unrepresentable_room_is_memory_error(n_peaks):
    with pytest.raises(MemoryError):
        spectral.find_peaks_f32(flat_with(32, 7, [-15, -10, -15]), n_peaks, -30.0)


@pytest.mark.parametrize("n_peaks", [-1, 2 ** 64 + 1, -(2 ** 64) + 1])
def test_find_peaks_count_beyond_u64_raises_instead_of_wrapping(n_peaks):
    with pytest.raises(ValueError, match=r"^n_peaks must be in \[0, 18446744073709551615\], got "):
        spectral.find_peaks_f32(flat_with(32, 7, [-15, -10, -15]), n_peaks, -30.0)


def test_find_peaks_misuse():
    with pytest.raises(TypeError):
        spectral.find_peaks_f32(np.zeros(8), 1, 0.0)  # float64 is not safely float32
    with pytest.raises(TypeError):
        spectral.find_peaks_f32(np.zeros(8, np.float32), 1.5, 0.0)
    with pytest.raises(TypeError):
        spectral.find_peaks_f32(np.zeros(8, np.float32), 1)


@pytest.mark.parametrize("bin_offset", [-200.37, -3.5, -0.25, 0.0, 0.123, 17.49, 311.81])
def test_find_peaks_on_windowed_tone(bin_offset):
    n = 1024
    w = np.zeros(n, np.float32)
    spectral.blackman_harris_window(w)
    t = np.arange(n)
    x = (np.exp(2j * np.pi * bin_offset / n * t) * w).astype(np.complex64)
    spectrum = np.fft.fftshift(np.fft.fft(x)).astype(np.complex64)
    db = spectral.magnitude_db_cf32(spectrum, 1e-20, -20.0 * math.log10(float(np.sum(w, dtype=np.float64))))
    (f, lvl), = spectral.find_peaks_f32(db, 1, -100.0)
    assert abs(f * n - bin_offset) < 0.005
    assert abs(lvl) < 0.05


# ---- occupied bandwidth ------------------------------------------------------------
def obw_ref(p, fs, frac):
    """The running-sum rule, start bin 0 when its level is never reached first."""
    p = np.asarray(p, np.float64)
    if p.size == 0:
        return 0.0
    run = np.cumsum(p)
    total = run[-1]
    if total <= 0:
        return 0.0
    lo, hi = (0.5 - 0.5 * frac) * total, (0.5 * frac + 0.5) * total
    start = end = None
    for k, s in enumerate(run):
        if start is None and s >= lo:
            start = k
        if s >= hi:
            end = k
            break
    start = 0 if start is None else start
    end = p.size - 1 if end is None else end
    return (end - start + 1) * fs / p.size


@pytest.mark.parametrize("frac", [0.01, 0.5, 0.9, 0.99, 0.999999])
def test_obw_matches_running_sum_rule(frac):
    rng = np.random.default_rng(7)
    f = np.arange(2048) - 1024
    p = np.exp(-(f / 150.0) ** 2) + 1e-4 * rng.random(2048)
    assert spectral.obw_from_power(p, 2.048e6, frac) == obw_ref(p, 2.048e6, frac)
    # A Gaussian's central 99 %: 2 * 2.5758 * sigma with sigma = 150 / sqrt(2) bins.
    if frac == 0.99:
        bw = spectral.obw_from_power(np.exp(-(f / 150.0) ** 2), 2048.0, 0.99)
        assert bw == pytest.approx(2 * 2.5758 * 150 / math.sqrt(2), abs=2.0)


@pytest.mark.parametrize("pwr,fs,frac,expect", [
    ([0, 1, 1, 0], 4.0, 0.5, 2.0),
    ([0, 0], 1.0, 0.99, 0.0),
    ([], 1.0, 0.5, 0.0),
    ([1, -3, 1], 3.0, 0.5, 0.0),            # total below zero
    ([0, 1, 1, 0], 4.0, NAN, 4.0),          # start bin 0, end never reached
    ([0, 1, 1, 0], 4.0, -0.5, 2.0),         # end reached before the start level: start 0
    ([0, 1, 1, 0], 4.0, 1.5, 4.0),          # start at 0, end never reached
    ([0, 1, 1, 0], 4.0, 0.0, 1.0),
    ([0, 1, 1, 0], 4.0, 1.0, 3.0),
    ([1, NAN, 1], 3.0, 0.5, 3.0),           # NaN power: whole band
    ([5.0], 10.0, 0.5, 10.0),
])
def test_obw_edge_cases(pwr, fs, frac, expect):
    got = spectral.obw_from_power(np.array(pwr, np.float64), fs, frac)
    assert got == expect
    assert got == obw_ref(pwr, fs, frac)


def test_obw_misuse_and_shapes():
    assert spectral.obw_from_power(pwr=np.array([[0, 1], [1, 0]]), fs=4.0, frac=0.5) == 2.0
    with pytest.raises(TypeError):
        spectral.obw_from_power(np.zeros(4, np.complex64), 1.0, 0.5)
    with pytest.raises(TypeError):
        spectral.obw_from_power([1, 2], 1.0)


# ---- median noise floor ------------------------------------------------------------
@pytest.mark.parametrize("n", [1, 2, 3, 10, 11, 1000, 1001])
def test_noise_floor_is_median(n):
    db = (np.random.default_rng(n).standard_normal(n) * 10 - 90).astype(np.float32)
    assert spectral.noise_floor_db(db) == np.median(db.astype(np.float64))
    assert spectral.noise_floor_db(db=db.reshape(1, -1)) == np.median(db.astype(np.float64))


def test_noise_floor_values():
    assert spectral.noise_floor_db([3, 1, 2, 4]) == 2.5
    assert spectral.noise_floor_db([5, 1, 3]) == 3.0
    assert spectral.noise_floor_db(np.zeros(0, np.float32)) == 0.0
    with pytest.raises(TypeError):
        spectral.noise_floor_db(np.zeros(4))  # float64 is not safely float32


@pytest.mark.parametrize("vals,expect", [
    ([NAN, 1, 2], 2.0),
    ([NAN, NAN, 1], NAN),
    ([NAN, 3, 1, 2], 2.5),
    ([NAN, NAN, 1, 4, 0], 4.0),
    ([-np.inf, NAN, np.inf], np.inf),
])
def test_noise_floor_sorts_nan_last_in_any_order(vals, expect):
    rng = np.random.default_rng(11)
    for _ in range(6):
        got = spectral.noise_floor_db(rng.permutation(np.array(vals, np.float32)))
        assert got == expect or (math.isnan(got) and math.isnan(expect))


# ---- comparators -------------------------------------------------------------------
@pytest.fixture(scope="module")
def cmp_lib():
    lib = load_testlib("ov_spectrum_test")
    for f in (lib.ovt_float_cmp_asc, lib.ovt_peak_cmp_desc):
        f.argtypes = [ctypes.c_float, ctypes.c_float]
        f.restype = ctypes.c_int
    lib.ovt_qsort_f32.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    return lib


@pytest.mark.parametrize("a,b,asc,desc", [
    (1.0, 2.0, -1, 1), (2.0, 1.0, 1, -1), (1.0, 1.0, 0, 0), (-0.0, 0.0, 0, 0),
    (NAN, 1.0, 1, 1), (1.0, NAN, -1, -1), (NAN, NAN, 0, 0),
    (NAN, np.inf, 1, 1), (-np.inf, NAN, -1, -1),
])
def test_comparators_put_nan_after_every_number(cmp_lib, a, b, asc, desc):
    assert cmp_lib.ovt_float_cmp_asc(a, b) == asc
    assert cmp_lib.ovt_peak_cmp_desc(a, b) == desc


def test_qsort_with_nan_is_deterministic(cmp_lib):
    rng = np.random.default_rng(5)
    v = rng.standard_normal(257).astype(np.float32)
    v[rng.choice(257, 40, replace=False)] = np.nan
    want = np.sort(v)  # NumPy also sorts NaN last
    for _ in range(3):
        u = rng.permutation(v)
        cmp_lib.ovt_qsort_f32(u.ctypes.data, u.size)
        np.testing.assert_array_equal(u, want)


# ---- documentation -----------------------------------------------------------------
@pytest.mark.parametrize("name,sig", [
    ("kaiser_enbw", "(w) -> float"), ("kaiser_window", "(w, beta) -> None"),
    ("kaiser_beta_for_sidelobe", "(atten_db) -> float"), ("hann_window", "(w) -> None"),
    ("blackman_harris_window", "(w) -> None"),
    ("magnitude_db_cf32", "(x, lin_floor, offset_db) -> ndarray"),
    ("magnitude_db_cf64", "(x, lin_floor, offset_db) -> ndarray"),
    ("find_peaks_f32", "(db, n_peaks, min_db) -> list"),
    ("obw_from_power", "(pwr, fs, frac) -> float"), ("noise_floor_db", "(db) -> float"),
])
def test_function_doc_starts_with_signature(name, sig):
    assert getattr(spectral, name).__doc__.splitlines()[0] == name + sig


# ---- exhausted memory ------------------------------------------------------------
_STARVED = r"""
import resource, sys
sys.path.insert(0, %r)
import numpy as np
from orvane import spectral
db = np.zeros(1 << 25, np.float32)           # 128 MB; each call needs as much again
db[100:103] = [1, 2, 1]
pages = int(open("/proc/self/statm").read().split()[0])
limit = pages * resource.getpagesize() + (48 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for call in (lambda: spectral.noise_floor_db(db), lambda: spectral.find_peaks_f32(db, 4, 0.5)):
    try:
        r = call()
    except MemoryError:
        print("MemoryError")
    else:
        print("returned", r)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves address space of its own")
def test_exhausted_memory_raises_instead_of_reading_as_no_result():
    import subprocess
    import sys
    from conftest import BUILD
    r = subprocess.run([sys.executable, "-c", _STARVED % BUILD], capture_output=True, text=True, timeout=60)
    assert r.stdout.split("\n")[:2] == ["MemoryError", "MemoryError"], r.stdout + r.stderr
