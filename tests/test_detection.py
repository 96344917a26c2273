"""Detection statistics and the lock detector, through the test-only C ABI,
against SciPy (and closed forms and hand-worked sequences)."""
import ctypes
import math
import struct

import numpy as np
import pytest
from scipy import special, stats

from conftest import SANITIZED, load_testlib

D, I, U32 = ctypes.c_double, ctypes.c_int, ctypes.c_uint32
NAN, INF = float("nan"), float("inf")
INT_MAX = 2147483647


class Lockdet(ctypes.Structure):
    _fields_ = [("up_thresh", D), ("down_thresh", D), ("n_up", U32), ("n_down", U32),
                ("run", U32), ("locked", U32)]

    def fields(self):
        return (self.up_thresh, self.down_thresh, self.n_up, self.n_down, self.run, self.locked)


@pytest.fixture(scope="module")
def lib():
    L = load_testlib("ov_test_detection")
    sig = {
        "gamma_q": (D, [I, D]),
        "marcum_q": (D, [I, D, D]),
        "det_threshold_rayleigh": (D, [D]),
        "det_threshold_noncoherent": (D, [D, I]),
        "q_inv": (D, [D]),
        "det_n_gauss": (I, [D, D, D, D]),
        "det_threshold_gauss": (D, [D, D, D]),
        "det_ema_alpha": (D, [D, D]),
        "det_verify_count": (I, [D, D]),
        "lockdet_size": (ctypes.c_size_t, []),
        "lockdet_configure": (None, [ctypes.POINTER(Lockdet), D, D, U32, U32]),
        "lockdet_retune": (None, [ctypes.POINTER(Lockdet), D, D, U32, U32]),
        "lockdet_reset": (None, [ctypes.POINTER(Lockdet)]),
        "lockdet_steps": (None, [ctypes.POINTER(Lockdet), ctypes.POINTER(D), ctypes.c_size_t,
                                 ctypes.POINTER(U32), ctypes.POINTER(U32)]),
        "lockdet_blob_size": (ctypes.c_size_t, []),
        "lockdet_save": (ctypes.c_size_t, [ctypes.POINTER(Lockdet), ctypes.c_char_p, ctypes.c_size_t]),
        "lockdet_restore": (I, [ctypes.POINTER(Lockdet), ctypes.c_char_p, ctypes.c_size_t]),
    }
    for name, (res, args) in sig.items():
        f = getattr(L, "ovt_" + name)
        f.restype, f.argtypes = res, args
    assert L.ovt_lockdet_size() == ctypes.sizeof(Lockdet) == 32
    return L


def rel_err(got, ref):
    return abs(got - ref) / abs(ref)


# ---- regularised upper incomplete gamma ------------------------------------

GAMMA_CASES = [(a, a + k * math.sqrt(a)) for a in (1, 2, 5, 9, 10, 11, 50, 300, 1000, 5000, 20000,
                                                     100000, 1000000)
               for k in (-6, -3, -1, -0.1, 0, 0.1, 1, 3, 6) if a + k * math.sqrt(a) > 0]
GAMMA_CASES += [(1, 1e-12), (3, 1e-3), (7, 0.5), (1, 50.0), (1, 700.0), (4, 300.0), (200, 1.0),
                (60, 61.0), (60, 60.999999)]


@pytest.mark.parametrize("a,x", GAMMA_CASES)
def test_gamma_q_matches_scipy(lib, a, x):
    got, ref = lib.ovt_gamma_q(a, x), special.gammaincc(a, x)
    assert rel_err(got, ref) < 1e-12, (got, ref)


@pytest.mark.parametrize("a", [5000, 20000, 1000000])
def test_gamma_q_deep_tail_large_shape(lib, a):
    # Far upper tail (Q down to ~1e-190), where SciPy itself is good to ~1e-11.
    for k in (10.0, 20.0, 30.0):
        x = a + k * math.sqrt(a)
        got, ref = lib.ovt_gamma_q(a, x), special.gammaincc(a, x)
        assert ref > 0 and rel_err(got, ref) < 3e-11, (k, got, ref)


def test_gamma_q_edges(lib):
    for a in (1, 7, 1000000):
        assert lib.ovt_gamma_q(a, 0.0) == 1.0
        assert lib.ovt_gamma_q(a, -3.0) == 1.0
        assert lib.ovt_gamma_q(a, INF) == 0.0
        assert math.isnan(lib.ovt_gamma_q(a, NAN))
    assert lib.ovt_gamma_q(1, 2.5) == pytest.approx(math.exp(-2.5), rel=1e-15)
    # Both branches meet at x = a + 1.
    for a in (1, 10, 1000, 1000000):
        x = a + 1.0
        below, at = lib.ovt_gamma_q(a, math.nextafter(x, 0)), lib.ovt_gamma_q(a, x)
        assert rel_err(below, at) < 1e-12
    assert math.isnan(lib.ovt_gamma_q(0, 1.0)) and math.isnan(lib.ovt_gamma_q(-3, 1.0))


# ---- Marcum Q ---------------------------------------------------------------

def marcum_poisson_sum(M, a, b):
    """Oracle for deep tails: sum over k of Poisson(k; a²/2)·Q(M + k, b²/2)."""
    d = 0.5 * a * a
    lo, hi = max(0, int(d - 40 * math.sqrt(d + 1) - 60)), int(d + 40 * math.sqrt(d + 1) + 60)
    k = np.arange(lo, hi + 1)
    return float(np.sum(stats.poisson.pmf(k, d) * special.gammaincc(M + k, 0.5 * b * b)))


MARCUM_CASES = [(M, a, b) for M in (1, 2, 4, 20, 100) for a in (0.1, 1.0, 3.0, 8.0, 25.0)
                for b in (0.5, 2.0, 5.0, 10.0, 30.0)]


@pytest.mark.parametrize("M,a,b", MARCUM_CASES)
def test_marcum_q_matches_scipy(lib, M, a, b):
    got = lib.ovt_marcum_q(M, a, b)
    ref = stats.ncx2.sf(b * b, 2 * M, a * a)
    if ref > 1e-10:
        assert abs(got - ref) <= 1e-11 * max(ref, 1e-3), (got, ref)
    else:  # ncx2.sf loses relative accuracy in deep tails
        ref = marcum_poisson_sum(M, a, b)
        if ref > 1e-35:
            assert rel_err(got, ref) < 1e-9, (got, ref)
        else:  # the summation window around the Poisson mode bounds the far
            # tail's accuracy (3e-7 at a = 8, b = 30, against 50-digit sums)
            assert ref > 0.0 and rel_err(got, ref) < 1e-6, (got, ref)


@pytest.mark.parametrize("M,a,b", [(1, 1.0, 12.0), (2, 3.0, 13.0), (4, 10.0, 21.0), (20, 40.0, 50.0),
                                   (1, 300.0, 310.0), (3, 0.5, 11.0), (1, 8.0, 18.0)])
def test_marcum_q_deep_tail(lib, M, a, b):
    ref = marcum_poisson_sum(M, a, b)
    assert 1e-30 < ref < 1e-20
    assert rel_err(lib.ovt_marcum_q(M, a, b), ref) < 1e-9


def test_marcum_q_edges(lib):
    assert lib.ovt_marcum_q(1, 1.0, 2.0) == pytest.approx(0.26901, abs=5e-6)
    assert lib.ovt_marcum_q(2, 3.0, 2.0) == pytest.approx(0.948, abs=5e-4)
    for M, a in ((1, 0.0), (3, 2.0), (50, 100.0)):
        assert lib.ovt_marcum_q(M, a, 0.0) == 1.0 and lib.ovt_marcum_q(M, a, -1.0) == 1.0
    for b in (0.3, 1.0, 4.0, 9.0):
        assert lib.ovt_marcum_q(1, 0.0, b) == pytest.approx(math.exp(-b * b / 2), rel=1e-14)
    # Far enough above b, exactly 1 without summing; just inside, below 1.
    assert lib.ovt_marcum_q(1, 10.0 + 7.7, 10.0) == 1.0
    assert lib.ovt_marcum_q(1, 10.0 + 7.0, 10.0) < 1.0
    # b²/2 overflows: the limit, not NaN.
    for b in (1e154, 1.4e154, 1e200, 1e308, INF):
        for M, a in ((1, 0.0), (2, 5.0), (10, 1e3)):
            assert lib.ovt_marcum_q(M, a, b) == 0.0
    for args in ((0, 1.0, 1.0), (-5, 1.0, 1.0), (1, NAN, 1.0), (1, 1.0, NAN)):
        assert math.isnan(lib.ovt_marcum_q(*args))


def test_marcum_q_huge_noncentrality(lib):
    # A Poisson mode past 2^31 falls back to the Gaussian envelope; it must
    # stay finite and close to ncx2.sf.
    for a in (7e4, 1e6, 1e9):
        for z in (-2.0, 0.0, 1.0):
            b = a + z
            got = lib.ovt_marcum_q(1, a, b)
            assert got == pytest.approx(stats.norm.sf(z), abs=1e-4)
    a = 6.0e4  # just below the fallback: summed exactly
    assert lib.ovt_marcum_q(2, a, a + 0.5) == pytest.approx(stats.ncx2.sf((a + 0.5) ** 2, 4, a * a), rel=1e-9)


def poisson_gamma_sum(M, a, b, width=10):
    """The Marcum sum with log-space Poisson weights (scipy.stats.poisson
    cannot take a mode past 2^31); good to about 1e-6 at such modes."""
    d = 0.5 * a * a
    k = np.arange(max(0, int(d - width * math.sqrt(d) - 60)), int(d + width * math.sqrt(d) + 60), dtype=float)
    w = np.exp(special.xlogy(k, d) - d - special.gammaln(k + 1))
    return float(np.sum(w * special.gammaincc(M + k, 0.5 * b * b)))


@pytest.mark.parametrize("M", [1, 1000, 10 ** 6, 10 ** 9, INT_MAX])
def test_marcum_q_huge_noncentrality_any_order(lib, M):
    # The fallback keeps its accuracy when the order is comparable to a²:
    # across the switch it meets the exact sum, and past it the Poisson sum.
    edge = math.sqrt(2 * 2147483648.0)
    below, above = edge * (1 - 1e-13), edge * (1 + 1e-13)
    mean = math.sqrt(edge * edge + 2 * M)
    sd = math.sqrt((M + edge * edge) / (2 * M + edge * edge))
    for z in (-2.0, -0.5, 0.0, 1.0, 3.0):
        b = mean + z * sd
        assert abs(lib.ovt_marcum_q(M, above, b) - lib.ovt_marcum_q(M, below, b)) < 1e-6, z
    if M in (1, 10 ** 9) and not SANITIZED:
        a = 7.0e4
        mean = math.sqrt(a * a + 2 * M)
        sd = math.sqrt((M + a * a) / (2 * M + a * a))
        for z in (-1.0, 0.5, 2.0):
            b = mean + z * sd
            assert lib.ovt_marcum_q(M, a, b) == pytest.approx(poisson_gamma_sum(M, a, b), abs=1e-5), z


# ---- thresholds -------------------------------------------------------------

def test_part_values(lib):
    assert lib.ovt_det_threshold_rayleigh(1e-3) == pytest.approx(3.7169, abs=5e-5)
    assert lib.ovt_det_threshold_noncoherent(1e-3, 1) == lib.ovt_det_threshold_rayleigh(1e-3)
    assert lib.ovt_det_threshold_noncoherent(1e-3, 20) == pytest.approx(8.5675, abs=5e-5)
    assert lib.ovt_det_threshold_noncoherent(1e-6, 4) == pytest.approx(6.5346, abs=5e-5)
    assert lib.ovt_q_inv(0.001) == pytest.approx(3.0902, abs=5e-5)
    assert lib.ovt_q_inv(0.9) == pytest.approx(-1.2816, abs=5e-5)
    assert lib.ovt_q_inv(0.5) == 0.0
    m = 0.43995390523284744
    assert lib.ovt_det_n_gauss(m, 1.343, 0.9, 0.001) == 133
    thr = lib.ovt_det_threshold_gauss(m, 0.9, 0.001)
    assert 0.3105 < thr < 0.311
    assert 1.0 / lib.ovt_det_ema_alpha(0.0, 33.11117842662506) == pytest.approx(1024.0, rel=1e-12)


@pytest.mark.parametrize("pfa", [0.5, 1e-2, 1e-3, 1e-6, 1e-12, 1e-30])
@pytest.mark.parametrize("n", [1, 2, 4, 20, 133, 5000, 1000000])
def test_threshold_noncoherent_is_gamma_quantile(lib, pfa, n):
    eta = lib.ovt_det_threshold_noncoherent(pfa, n)
    assert eta * eta / 2 == pytest.approx(special.gammainccinv(n, pfa), rel=1e-11)
    assert eta == pytest.approx(math.sqrt(stats.chi2.isf(pfa, 2 * n)), rel=1e-10)


def test_threshold_noncoherent_large_n_and_near_one(lib):
    # The error-rate interval asks for both tails of large shapes.
    for n in (10000, 1000000):
        for p in (0.975, 0.999, 0.025):
            eta = lib.ovt_det_threshold_noncoherent(p, n)
            assert eta * eta / 2 == pytest.approx(special.gammainccinv(n, p), rel=1e-11)


@pytest.mark.parametrize("n,pfa", [(1, 1e-2), (4, 1e-2), (20, 3e-3)])
def test_threshold_noncoherent_false_alarm_rate(lib, n, pfa):
    # n looks of complex noise with unit variance per component: the statistic
    # sqrt(sum |z|²) exceeds eta with probability marcum_q(n, 0, eta) = pfa.
    eta = lib.ovt_det_threshold_noncoherent(pfa, n)
    trials = 100000 if not SANITIZED else 40000
    rng = np.random.default_rng(20240 + n)
    hits = 0
    for start in range(0, trials, 20000):
        z = rng.standard_normal((min(20000, trials - start), n, 2))
        hits += int(np.count_nonzero(np.sqrt(np.sum(z * z, axis=(1, 2))) > eta))
    lo, hi = stats.binom.interval(0.9999, trials, pfa)
    assert lo <= hits <= hi, (hits, lo, hi)


# ---- Gaussian tail inverse and look counts -------------------------------

@pytest.mark.parametrize("p", [1e-300, 1e-200, 1e-100, 1e-30, 1e-17, 1.1e-16, 1e-16, 1e-12, 1e-6, 1e-3,
                               0.02, 0.3, 0.5, 0.7, 0.9, 0.999, 1 - 1e-9, 1 - 1e-15, 1 - 2 ** -53])
def test_q_inv_matches_scipy(lib, p):
    got, ref = lib.ovt_q_inv(p), stats.norm.isf(p)
    assert abs(got - ref) <= 2e-14 * max(1.0, abs(ref)), (got, ref)


def test_q_inv_edges(lib):
    for p in (0.0, 1.0, -0.5, 1.5, NAN, INF, -INF):
        assert lib.ovt_q_inv(p) == 0.0
    for p in (1e-310, 5e-324):  # subnormal: finite and close
        got = lib.ovt_q_inv(p)
        assert math.isfinite(got) and got == pytest.approx(stats.norm.isf(p), rel=1e-4)


def n_gauss_ref(mean, var, pd, pfa):
    return max(1, math.ceil(var * ((stats.norm.isf(pfa) - stats.norm.isf(pd)) / mean) ** 2))


@pytest.mark.parametrize("mean,var,pd,pfa", [
    (0.43995390523284744, 1.343, 0.9, 1e-3), (1.0, 1.0, 0.5, 0.1), (0.1, 2.0, 0.99, 1e-6),
    (0.43995390523284744, 1.343, 0.9, 1e-20), (0.5, 1.0, 0.9, 1e-100), (1.0, 1.0, 0.9, 1e-300),
    (10.0, 1.0, 0.6, 0.4), (1e-3, 1.0, 0.999, 1e-9)])
def test_det_n_gauss_matches_scipy(lib, mean, var, pd, pfa):
    assert lib.ovt_det_n_gauss(mean, var, pd, pfa) == n_gauss_ref(mean, var, pd, pfa)
    A, B = stats.norm.isf(pfa), stats.norm.isf(pd)
    assert lib.ovt_det_threshold_gauss(mean, pd, pfa) == pytest.approx(A * mean / (A - B), rel=1e-13)


def test_det_n_gauss_sentinels_and_saturation(lib):
    m = 0.44
    for args in ((0.0, 1.0, 0.9, 1e-3), (-1.0, 1.0, 0.9, 1e-3), (m, 0.0, 0.9, 1e-3), (m, 1.0, 1e-3, 1e-3),
                 (m, 1.0, 1e-4, 1e-3), (m, 1.0, 1.0, 1e-3), (m, 1.0, 0.9, 0.0), (NAN, 1.0, 0.9, 1e-3),
                 (m, NAN, 0.9, 1e-3), (m, 1.0, NAN, 1e-3), (m, 1.0, 0.9, NAN)):
        assert lib.ovt_det_n_gauss(*args) == -1
        if args[1] == 1.0:  # the threshold takes no variance
            assert lib.ovt_det_threshold_gauss(args[0], args[2], args[3]) == 0.0
    assert lib.ovt_det_n_gauss(1e-9, 1e9, 0.9, 1e-6) == INT_MAX
    assert lib.ovt_det_n_gauss(1e-300, INF, 0.9, 1e-6) == INT_MAX
    assert lib.ovt_det_n_gauss(INF, 1.0, 0.9, 1e-6) == 1
    assert lib.ovt_det_n_gauss(INF, INF, 0.9, 1e-6) == 1  # N is not a number


# ---- smoothing and verify counts -------------------------------------------

def test_det_ema_alpha(lib):
    for c_db, t_db in ((0.0, 10.0), (-3.0, 20.0), (5.0, 5.1)):
        c, t = 10 ** (c_db / 10), 10 ** (t_db / 10)
        alpha = lib.ovt_det_ema_alpha(c_db, t_db)
        assert alpha == pytest.approx(2 * c / (t + c), rel=1e-14)
        # An EMA of i.i.d. samples with SNR c has SNR c·(2 - alpha)/alpha.
        assert c * (2 - alpha) / alpha == pytest.approx(t, rel=1e-12)
    for c_db, t_db in ((10.0, 10.0), (12.0, 3.0)):
        assert lib.ovt_det_ema_alpha(c_db, t_db) == 1.0


@pytest.mark.parametrize("p,budget,k", [
    (0.001, 1e-6, 2), (0.1, 1e-3, 3), (0.5, 0.01, 7), (0.0, 0.5, 1), (-1.0, 0.5, 1), (1e-6, 1e-9, 2),
    (0.3, 0.3, 1), (0.3, 0.5, 1), (1.0, 0.1, INT_MAX), (2.0, 0.1, INT_MAX), (INF, 0.1, INT_MAX),
    (0.5, 0.0, INT_MAX), (0.5, -1.0, INT_MAX), (0.5, -INF, INT_MAX), (NAN, 0.1, INT_MAX),
    (0.5, NAN, INT_MAX), (1 - 1e-15, 1e-300, INT_MAX), (0.5, 5e-324, 1074), (0.5, INF, 1),
    # exact powers whose log ratio rounds just above the integer: the guard keeps them
    (0.1, 1e-5, 5), (0.01, 1e-8, 4)])
def test_det_verify_count(lib, p, budget, k):
    assert lib.ovt_det_verify_count(p, budget) == k


def test_det_verify_count_is_least_k(lib):
    for p in (0.9, 0.5, 0.1, 1e-3):
        for budget in (0.3, 1e-4, 1e-9, 1e-15):
            if budget >= p:
                continue
            k = lib.ovt_det_verify_count(p, budget)
            assert p ** k <= budget * (1 + 1e-9)
            assert k == 1 or p ** (k - 1) > budget


# ---- lock detector -----------------------------------------------------------

def make(lib, up, down, n_up, n_down, locked=0):
    ld = Lockdet()
    lib.ovt_lockdet_configure(ctypes.byref(ld), up, down, n_up, n_down)
    lib.ovt_lockdet_reset(ctypes.byref(ld))
    ld.locked = locked
    return ld


def steps(lib, ld, xs):
    n = len(xs)
    x = (D * n)(*xs)
    flags, runs = (U32 * n)(), (U32 * n)()
    lib.ovt_lockdet_steps(ctypes.byref(ld), x, n, flags, runs)
    return list(flags), list(runs)


# (up, down, n_up, n_down, start locked, statistics, flags after each, runs after each)
LOCK_TABLE = [
    ("declare on the third", 1.0, 0.5, 3, 2, 0, [2, 2, 2, 2], [0, 0, 1, 1], [1, 2, 0, 0]),
    ("equal restarts", 1.0, 0.5, 3, 2, 0, [2, 1.0, 2, 2, 2], [0, 0, 0, 0, 1], [1, 0, 1, 2, 0]),
    ("below up restarts", 1.0, 0.5, 3, 2, 0, [2, 2, 0.9, 2, 2, 2], [0, 0, 0, 0, 0, 1], [1, 2, 0, 1, 2, 0]),
    ("drop needs two in a row", 1.0, 0.5, 3, 2, 1, [0.4, 0.5, 0.4, 0.4], [1, 1, 1, 0], [1, 0, 1, 0]),
    ("between thresholds holds", 1.0, 0.5, 1, 1, 1, [0.7, 0.5, 0.99, 1.0], [1, 1, 1, 1], [0, 0, 0, 0]),
    ("NaN unlocked resets", 1.0, 0.5, 3, 2, 0, [2, NAN, 2, 2, 2], [0, 0, 0, 0, 1], [1, 0, 1, 2, 0]),
    ("NaN locked counts down", 1.0, 0.5, 3, 2, 1, [NAN, 0.7, NAN, NAN], [1, 1, 1, 0], [1, 0, 1, 0]),
    ("-inf and inf", 0.0, 0.0, 1, 1, 0, [-INF, INF, INF, -INF], [0, 1, 1, 0], [0, 0, 0, 0]),
    ("counts of 0 act as 1", 1.0, 0.5, 0, 0, 0, [2, 0.7, 0.1, 0.7, 2], [1, 1, 0, 0, 1], [0, 0, 0, 0, 0]),
    ("equal thresholds", 0.3, 0.3, 1, 3, 0, [0.31, 0.3, 0.29, 0.29, 0.3, 0.29, 0.29, 0.29],
     [1, 1, 1, 1, 1, 1, 1, 0], [0, 0, 1, 2, 0, 1, 2, 0]),
    # Drop threshold above the declare threshold: the statistic that drops the
    # lock is not counted again towards declaring it.
    ("one branch per statistic", 0.5, 1.0, 1, 1, 1, [0.7, 0.7, 0.7], [0, 1, 0], [0, 0, 0]),
    ("full cycle", 1.0, 0.5, 2, 2, 0, [2, 2, 0.1, 0.1, 2, 2], [0, 1, 1, 0, 0, 1], [1, 0, 1, 0, 1, 0]),
]


@pytest.mark.parametrize("row", LOCK_TABLE, ids=[r[0] for r in LOCK_TABLE])
def test_lockdet_sequences(lib, row):
    _, up, down, n_up, n_down, locked, xs, flags, runs = row
    ld = make(lib, up, down, n_up, n_down, locked)
    assert (ld.n_up, ld.n_down) == (max(n_up, 1), max(n_down, 1))
    assert steps(lib, ld, xs) == (flags, runs)


def test_lockdet_configure_retune_reset(lib):
    # Locked, one statistic into a drop run of 3.
    ld = make(lib, 1.0, 0.5, 2, 3, locked=1)
    steps(lib, ld, [0.1])
    assert (ld.locked, ld.run) == (1, 1)
    lib.ovt_lockdet_configure(ctypes.byref(ld), 2.0, 0.25, 4, 0xFFFFFFFF)
    assert ld.fields() == (2.0, 0.25, 4, 0xFFFFFFFF, 1, 1)  # run and flag kept, counts as given
    lib.ovt_lockdet_configure(ctypes.byref(ld), 1.0, 0.5, 2, 3)
    lib.ovt_lockdet_retune(ctypes.byref(ld), 1.5, 0.6, 0, 2)
    assert ld.fields() == (1.5, 0.6, 1, 2, 0, 1)  # lock survives, run restarts
    steps(lib, ld, [0.1])
    lib.ovt_lockdet_reset(ctypes.byref(ld))
    assert ld.fields() == (1.5, 0.6, 1, 2, 0, 0)
    # Unlocked mid-run: retune restarts the verify run, configure does not.
    ld = make(lib, 1.0, 0.5, 3, 1)
    steps(lib, ld, [2, 2])
    lib.ovt_lockdet_configure(ctypes.byref(ld), 1.0, 0.5, 3, 1)
    assert (ld.run, ld.locked) == (2, 0)
    assert steps(lib, ld, [2]) == ([1], [0])
    ld = make(lib, 1.0, 0.5, 3, 1)
    steps(lib, ld, [2, 2])
    lib.ovt_lockdet_retune(ctypes.byref(ld), 1.0, 0.5, 3, 1)
    assert steps(lib, ld, [2, 2, 2]) == ([0, 0, 1], [1, 2, 0])
    # Configure lowering the count under the run in progress: the next
    # qualifying statistic declares.
    ld = make(lib, 1.0, 0.5, 10, 1)
    steps(lib, ld, [2] * 5)
    lib.ovt_lockdet_configure(ctypes.byref(ld), 1.0, 0.5, 3, 1)
    assert steps(lib, ld, [2]) == ([1], [0])


def save(lib, ld):
    buf = ctypes.create_string_buffer(lib.ovt_lockdet_blob_size())
    assert lib.ovt_lockdet_save(ctypes.byref(ld), buf, len(buf)) == 48
    return buf.raw


def test_lockdet_blob_fields_round_trip(lib):
    ld = make(lib, 1.25, -0.5, 3, 7, locked=1)
    steps(lib, ld, [-1.0])
    blob = save(lib, ld)
    assert blob[16:] == struct.pack("<ddIIII", 1.25, -0.5, 3, 7, 1, 1)
    other = make(lib, 0, 0, 1, 1)
    assert lib.ovt_lockdet_restore(ctypes.byref(other), blob, len(blob)) == 0
    assert other.fields() == ld.fields()
    assert steps(lib, other, [-1.0] * 6) == steps(lib, ld, [-1.0] * 6)
    # Any run is a state configure can leave behind; NaN thresholds are storable.
    for run in (0, 5, 0xFFFFFFFF):
        ok = blob[:16] + struct.pack("<ddIIII", NAN, 2.0, 1, 1, run, 0)
        assert lib.ovt_lockdet_restore(ctypes.byref(other), ok, len(ok)) == 0 and other.run == run


def test_lockdet_blob_rejects_bad_fields(lib):
    ld = make(lib, 1.0, 0.5, 2, 3)
    blob = save(lib, ld)
    victim = make(lib, 9.0, 8.0, 4, 5, locked=1)
    before = victim.fields()
    bad = [blob[:16] + struct.pack("<ddIIII", 1.0, 0.5, 0, 3, 0, 0),   # n_up 0
           blob[:16] + struct.pack("<ddIIII", 1.0, 0.5, 2, 0, 0, 0),   # n_down 0
           blob[:16] + struct.pack("<ddIIII", 1.0, 0.5, 2, 3, 0, 2),   # flag not 0/1
           blob[:16] + struct.pack("<ddIIII", 1.0, 0.5, 2, 3, 0, 0xFFFFFFFF),
           blob[:-1], blob + b"\0", b"", b"XXXX" + blob[4:], blob[:4] + b"\2\0" + blob[6:],
           blob[:6] + b"\0" + blob[7:], blob[:8] + struct.pack("<I", 47) + blob[12:]]
    for b in bad:
        assert lib.ovt_lockdet_restore(ctypes.byref(victim), b, len(b)) == -4
        assert victim.fields() == before
