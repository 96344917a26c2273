"""Error rates of fixed windows: the Clopper-Pearson interval and the
unbiased estimate r/N, checked exactly over the binomial distribution of the
count, against SciPy's beta quantiles and against binomial tails summed in
high precision; and which reading each meter read-out takes."""
import math

import numpy as np
import pytest
from scipy import stats

from orvane import ber

LEVELS = (0.9, 0.95, 0.99)
MEANS = (0.5, 1.0, 2.0, 3.0, 5.0, 5.3, 10.0, 20.0, 50.0)   # N p


def limits(n, conf, inverse=False):
    """lo, hi and p_hat of every count r = 0 .. n of a window of n trials."""
    mt = ber.BerMeter(conf=conf)
    iv = [mt.interval(r, n, inverse=inverse) for r in range(n + 1)]
    return (np.array([v.lo for v in iv]), np.array([v.hi for v in iv]),
            np.array([v.p_hat if r else 0.0 for r, v in enumerate(iv)]))


def coverage(lo, hi, n, p):
    r = np.arange(n + 1)
    return float(np.sum(stats.binom.pmf(r, n, p) * ((lo <= p) & (p <= hi))))


@pytest.mark.parametrize("n", [200, 1000])
@pytest.mark.parametrize("conf", LEVELS)
def test_fixed_window_interval_keeps_its_level(conf, n):
    # Summed exactly over the binomial distribution of the count, the interval
    # holds the true rate with at least the stated probability at every rate
    # tried, each tail missing at most (1 - conf)/2.
    lo, hi, _ = limits(n, conf)
    r = np.arange(n + 1)
    for m in MEANS:
        p = m / n
        pmf = stats.binom.pmf(r, n, p)
        assert coverage(lo, hi, n, p) >= conf - 1e-12, (m, conf)
        assert float(np.sum(pmf * (hi < p))) <= (1 - conf) / 2 + 1e-12
        assert float(np.sum(pmf * (lo > p))) <= (1 - conf) / 2 + 1e-12


def test_inverse_interval_on_fixed_windows_falls_short():
    # Why windows need their own interval: the Gamma interval of a run
    # stopped at its r-th error, put on a window's binomial count, covers
    # 0.965 at N p = 5.3 for a stated 0.99, and its upper limit is passed by
    # the true rate an eighth of the time at N p = 5 for a stated 0.9.
    n = 1000
    lo, hi, _ = limits(n, 0.99, inverse=True)
    assert coverage(lo, hi, n, 5.3 / n) < 0.97
    lo, hi, _ = limits(n, 0.9, inverse=True)
    r = np.arange(n + 1)
    assert float(np.sum(stats.binom.pmf(r, n, 5.0 / n) * (hi < 5.0 / n))) > 0.12


@pytest.mark.parametrize("m", MEANS)
def test_fixed_window_estimate_is_unbiased(m):
    # E[r/N] = p exactly, where (r-1)/(N-1) reads low by about 1/(N p).
    n = 400
    p = m / n
    pmf = stats.binom.pmf(np.arange(n + 1), n, p)
    _, _, fixed = limits(n, 0.99)
    assert float(np.sum(pmf * fixed)) == pytest.approx(p, rel=1e-12)
    # The inverse-sampling estimate on the same windows: -30 % at N p = 2,
    # -10 % at 10, -2 % at 50.
    _, _, inv = limits(n, 0.99, inverse=True)
    assert float(np.sum(pmf * inv)) < p * (1 - min(0.15, 0.8 / (m + 2)))


@pytest.mark.parametrize("r,n,conf", [
    (1, 10, 0.99), (2, 3, 0.5), (3, 100, 0.95), (8, 20000, 0.99), (12, 736, 0.99), (16, 1000, 0.99),
    (57, 10**6, 0.9), (1000, 10**7, 0.999), (5000, 10000, 0.99), (9990, 10000, 0.95), (3, 5, 0.999999),
    (10**5, 10**7, 0.99), (2 * 10**6, 4 * 10**6 + 1, 0.99), (1, 2, 1 - 2**-40),
])
def test_limits_are_beta_quantiles(r, n, conf):
    a = (1 - conf) / 2
    iv = ber.BerMeter(conf=conf).interval(r, n)
    assert iv.lo == pytest.approx(stats.beta.ppf(a, r, n - r + 1), rel=1e-10)
    assert iv.hi == pytest.approx(stats.beta.isf(a, r + 1, n - r), rel=1e-10)
    assert iv.p_hat == r / n and iv.rel == 1 / math.sqrt(r)
    assert (iv.errors, iv.symbols, iv.conf) == (r, n, conf)
    assert 0 <= iv.lo < iv.p_hat < iv.hi <= 1


def test_limits_at_the_ends_and_at_huge_counts():
    a = 0.005
    for n in (1, 7, 1000, 10**12, 2**64 - 1):
        zero, full = ber.BerMeter().interval(0, n), ber.BerMeter().interval(n, n)
        # Two-sided at r = 0 and r = N too: (1 - hi)^N = α, lo^N = α.
        assert (zero.p_hat, zero.lo, zero.rel) == (0.0, 0.0, math.inf)
        assert zero.hi == pytest.approx(-math.expm1(math.log(a) / n), rel=1e-13)
        assert (full.p_hat, full.hi) == (1.0, 1.0)
        assert full.lo == pytest.approx(math.exp(math.log(a) / n), rel=1e-13)
    # Small counts in windows beyond SciPy's accuracy: the binomial tails at
    # the limits, summed in 50-digit arithmetic, are α.
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 50

    def cdf(r, n, p):
        p = mp.mpf(p)
        return sum(mp.binomial(n, k) * p**k * mp.exp((n - k) * mp.log1p(-p)) for k in range(r + 1))

    for r, n in [(1, 10**9), (3, 10**12), (8, 10**9), (2, 2**64 - 1)]:
        iv = ber.BerMeter().interval(r, n)
        assert float(cdf(r, n, iv.hi)) == pytest.approx(a, rel=1e-9)
        assert float(1 - cdf(r - 1, n, iv.lo)) == pytest.approx(a, rel=1e-9)
    # Large counts: within a hair of the normal limits, in order, in [0, 1].
    for r, n in [(10**9, 10**12), (3 * 10**8, 10**9), (2**62, 2**63)]:
        iv = ber.BerMeter().interval(r, n)
        p = r / n
        half = stats.norm.isf(a) * math.sqrt(p * (1 - p) / n)
        assert iv.lo == pytest.approx(p - half, abs=1e-3 * half)
        assert iv.hi == pytest.approx(p + half, abs=1e-3 * half)


def test_meter_read_outs_follow_how_the_count_was_gathered():
    # A meter short of its target, or past it (a window scored whole), holds
    # a fixed window; one standing exactly at target_errors a run stopped at
    # its target-th error.  ber() follows ser().
    rng = np.random.default_rng(3)
    s = rng.integers(0, 4, 2000).astype(np.uint8)
    rx = np.exp(1j * (np.pi / 2 * s + np.pi / 4)).astype(np.complex64)
    rx[np.arange(300, 1900, 100)] *= -1                       # 16 errors, 32 bit errors
    for target, inverse in [(200, False), (16, True), (10, False)]:
        mt = ber.BerMeter(m=4, target_errors=target)
        mt.set_truth(s)
        assert mt.align(rx, n_marker=64) == 1
        mt.score(rx, hi=len(rx))
        assert mt.errors == 16
        assert tuple(mt.ser()) == tuple(mt.interval(16, mt.symbols, inverse=inverse))
        assert tuple(mt.ber()) == tuple(mt.interval(mt.bit_errors, mt.bits, inverse=inverse))
    for target, inverse in [(200, False), (3, True)]:
        f = ber.FrameMeter(target_errors=target)
        for k in range(40):
            f.add(int(k % 20 != 5), int(k != 30))
        assert (f.frames, f.errors) == (40, 3)
        want = ber.BerMeter().interval(3, 40, inverse=inverse)
        assert tuple(f.fer()) == tuple(want)
        assert tuple(f.sync_miss()) == tuple(ber.BerMeter().interval(2, 40, inverse=inverse))


def test_fixed_window_interval_fast_at_any_count():
    # Summed tails up to 1e8 errors, the continued fraction beyond: well under
    # a millisecond a call at every size (the median of 1e15 counts at a level
    # near 0 is the slow corner, some tens of milliseconds).
    import time
    from conftest import SANITIZED
    mt = ber.BerMeter()
    t = time.perf_counter()
    for r, n in [(8, 20000), (200, 10**9), (10**4, 10**6), (10**6, 10**12), (10**8, 10**12),
                 (10**8 + 1, 10**12), (10**12, 10**14), (2**62, 2**64 - 1), (2**64 - 2, 2**64 - 1)] * 20:
        iv = mt.interval(r, n)
        assert 0 <= iv.lo <= iv.p_hat <= iv.hi <= 1
    assert time.perf_counter() - t < (2.0 if not SANITIZED else 10.0)
