"""orvane.ber intervals at any count: the limits are the Gamma quantiles of
the true error count over the trials, checked against mpmath (small counts),
SciPy (moderate counts) and the Cornish-Fisher expansion of the Gamma
quantile (counts from 2^31 up, where its neglected terms are below 1e-17
relative); never above 1; fast at any count; and the frame meter's rates
near 1."""
import math
import time

import mpmath as mp
import pytest
from scipy import special, stats

from conftest import SANITIZED
from orvane import ber

U64 = 2**64 - 1
COUNTS = [1, 2, 10, 1000, 5000, 10**6, 2**31 - 1, 2**31, 2**31 + 1, 10**10, 10**12, 2**63, U64]
LEVELS = [0.99, 0.9, 0.999999]


def quantile_mp(r, p, upper):
    """x with Q(r, x) = p (upper) or P(r, x) = p, by Newton's method in
    mpmath at 40 digits on the log of the tail, in log x."""
    with mp.workdps(40):
        p, r = mp.mpf(p), mp.mpf(r)
        tail = (lambda x: mp.gammainc(r, x, mp.inf, regularized=True)) if upper else \
            (lambda x: mp.gammainc(r, 0, x, regularized=True))
        u = mp.log(r)                                 # start at the mean, in log x
        for _ in range(200):
            x = mp.exp(u)
            t = tail(x)
            xf = mp.exp(r * u - x - mp.loggamma(r))   # x times the density
            step = (mp.log(t) - mp.log(p)) * t / xf * (-1 if upper else 1)
            u -= max(min(step, 5), -5)
            if abs(step) < mp.mpf(10) ** -30:
                break
        return float(mp.exp(u))


def quantile_cf(r, p, upper):
    """Cornish-Fisher: a + z sqrt(a) + (z^2 - 1)/3 + (z^3 - 7z)/(36 sqrt(a)),
    the next term O(z^4/a); z from SciPy's normal quantile."""
    a = float(r)
    z = special.ndtri(1 - p) if upper else special.ndtri(p)
    s = math.sqrt(a)
    return a + (z * s + ((z * z - 1) / 3 + (z ** 3 - 7 * z) / (36 * s)))


def reference(r, n, conf):
    alpha = (1 - conf) / 2
    if r <= 10**6:
        lo, hi = quantile_mp(r, alpha, False), quantile_mp(r, alpha, True)
    else:
        lo, hi = quantile_cf(r, alpha, False), quantile_cf(r, alpha, True)
    return min(lo / float(n), 1.0), min(hi / float(n), 1.0)


def test_cornish_fisher_reference_agrees_with_scipy():
    # The large-count reference against SciPy where SciPy is sound (both
    # tails at a 99 % level): the two agree to 1e-12 from 2^31 on.
    for r in (2**31 - 1, 10**10, 10**12):
        for upper in (False, True):
            want = special.gammainccinv(float(r), 0.005) if upper else special.gammaincinv(float(r), 0.005)
            assert quantile_cf(r, 0.005, upper) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("r", COUNTS)
def test_limits_are_gamma_quantiles_at_any_count(r):
    for n in sorted({r, 10 * r if 10 * r <= U64 else r, U64}):
        for conf in LEVELS:
            iv = ber.BerMeter(conf=conf).interval(r, n, inverse=True)
            lo, hi = reference(r, n, conf)
            assert iv.lo == pytest.approx(lo, rel=1e-10), (r, n, conf)
            assert iv.hi == pytest.approx(hi, rel=1e-10), (r, n, conf)
            assert 0 <= iv.lo <= iv.p_hat <= iv.hi <= 1
            assert (iv.errors, iv.symbols, iv.conf) == (r, n, conf)
            assert iv.rel == pytest.approx(1 / math.sqrt(r), rel=1e-15)


def test_chi_square_form_and_closed_forms():
    # lo/hi are chi2 quantiles with 2r degrees of freedom, over 2N; r = 1 is
    # the exponential distribution; r = 0 the one-sided -ln(1 - conf)/N.
    for r, n in [(8, 20000), (37, 10**6), (500, 10**9)]:
        iv = ber.BerMeter().interval(r, n, inverse=True)
        assert iv.lo == pytest.approx(stats.chi2.ppf(0.005, 2 * r) / (2 * n), rel=1e-10)
        assert iv.hi == pytest.approx(stats.chi2.isf(0.005, 2 * r) / (2 * n), rel=1e-10)
    iv = ber.BerMeter().interval(1, 1000, inverse=True)
    assert iv.lo == pytest.approx(-math.log1p(-0.005) / 1000, rel=1e-13)
    assert iv.hi == pytest.approx(-math.log(0.005) / 1000, rel=1e-13)
    for n in (1000, U64):
        iv = ber.BerMeter().interval(0, n, inverse=True)
        assert (iv.p_hat, iv.lo) == (0.0, 0.0)
        assert iv.hi == pytest.approx(math.log(100) / float(n), rel=1e-13)


def test_limits_move_with_the_count_past_the_int_range():
    iv = ber.BerMeter().interval(10**10, 10**12, inverse=True)
    assert round(iv.lo, 8) == 0.00999974 and round(iv.hi, 8) == 0.01000026
    at_one = ber.BerMeter().interval(U64, U64, inverse=True)
    assert at_one.p_hat == 1.0 and at_one.hi == 1.0 and 1 - 1e-9 < at_one.lo < 1


def test_upper_limit_never_above_one():
    fm = ber.FrameMeter()
    for _ in range(1000):
        fm.add(1, 0)
    iv = fm.fer()
    assert (iv.p_hat, iv.hi) == (1.0, 1.0) and 0.9 < iv.lo < 1
    for r in [1, 2, 5, 100, 10**6, 2**40, U64]:
        for n in {r, r + 1}:
            for conf in (0.99, 0.5, 1 - 2**-52):
                if n > U64:
                    continue
                for inverse in (True, False):
                    iv = ber.BerMeter(conf=conf).interval(r, n, inverse=inverse)
                    assert 0 <= iv.lo <= iv.hi <= 1 and iv.p_hat <= 1
    # A level near 0: both limits are the median, never out of order.
    for r in (8, 717809135, 48668472929146, U64):
        for conf in (1e-15, 1e-12, 3.5e-11):
            iv = ber.BerMeter(conf=conf).interval(r, U64, inverse=True)
            assert iv.lo <= iv.hi and iv.hi == pytest.approx(iv.lo, rel=1e-9)
    # More errors than trials is no count at all: refused, naming both.
    for inverse in (True, False):
        with pytest.raises(ValueError, match="^errors must not exceed symbols, got errors 10 and symbols 3$"):
            ber.BerMeter().interval(10, 3, inverse=inverse)
        with pytest.raises(ValueError, match="errors 3 and symbols 2"):
            ber.BerMeter().interval(3, 2, inverse=inverse)


def test_fast_at_any_count():
    mt = ber.BerMeter()
    budget = 1.0 if not SANITIZED else 5.0
    for r in (10**12, U64):
        t = time.perf_counter()
        for _ in range(10**4):
            mt.interval(r, 100 * r if 100 * r <= U64 else U64, inverse=True)
        assert time.perf_counter() - t < budget
