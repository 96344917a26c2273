"""Shared tracking pieces: the timing detectors' S-curves and gains, the
timing loop's binding, the M-th-power discriminator, and the planner's rule
that keeps a matched stage at 2 or more samples per symbol."""
import math

import numpy as np
import pytest

from rateconv_ddc_lib import CIC, RESAMP, RC, plan
from rateconv_ddc_lib import RRC as RC_RRC
from track_lib import DTTL, GARDNER, IANDD, RRC, loop_bind, nda, s_curve, slope


# ---- S-curves ---------------------------------------------------------------------------
def raised_cosine(beta, x):
    x = np.asarray(x, float)
    with np.errstate(divide="ignore", invalid="ignore"):
        y = np.cos(np.pi * x * beta) * np.sinc(x) / (1 - (2 * beta * x) ** 2)
    if beta > 0:
        y = np.where(np.abs(np.abs(x) - 1 / (2 * beta)) < 1e-9, beta / 2 * np.sin(np.pi / (2 * beta)), y)
    return y


def triangle(x):
    return np.maximum(0.0, 1 - np.abs(np.asarray(x, float)))


def model_s_curve(ted, pulse, beta, span, tau):
    p = triangle if pulse == IANDD else (lambda x: raised_cosine(beta, x))
    if ted == DTTL:
        return float(p(tau - 0.5) - p(tau + 0.5))
    k = np.arange(-(span + 2), span + 3)
    return float(np.sum((p(tau - k) - p(tau - 1 - k)) * p(tau - 0.5 - k)))


@pytest.mark.parametrize("ted", [GARDNER, DTTL])
@pytest.mark.parametrize("pulse,beta,span", [(RRC, 0.35, 8), (RRC, 0.25, 4), (RRC, 0.0, 6), (IANDD, 0.5, 3)])
def test_s_curve_matches_model(ted, pulse, beta, span):
    for tau in np.linspace(-0.45, 0.45, 13):
        assert s_curve(ted, pulse, beta, span, tau) == pytest.approx(
            model_s_curve(ted, pulse, beta, span, tau), abs=1e-12)


def test_quoted_slopes_and_gains():
    assert round(slope(GARDNER, RRC, 0.35, 8), 3) == 1.078
    assert round(slope(DTTL, RRC, 0.35, 8), 3) == 2.617
    s = slope(GARDNER, IANDD, 0.35, 8)
    assert 1.499 < s < 1.5                      # just below 1.5
    assert slope(DTTL, IANDD, 0.35, 8) == pytest.approx(2.0, abs=1e-9)
    assert s_curve(DTTL, IANDD, 0, 1, 0.2) == pytest.approx(0.4)   # 2*tau on the triangle


# (the rectangle's: its strobe scale over its slope, both of the whole chain's
# response, the halfband's band-limiting and the bank's interpolation at 4
# samples per symbol rounding the triangle)
@pytest.mark.parametrize("ted,pulse,gain", [(GARDNER, RRC, 0.928), (DTTL, RRC, 0.382),
                                            (GARDNER, IANDD, 0.731), (DTTL, IANDD, 0.496)])
def test_loop_takes_gain_at_bind(ted, pulse, gain):
    fresh, bound, taps, ratio, prime = loop_bind(8.0, 4, ted, pulse)
    assert fresh == 1.0
    assert round(bound, 3) == gain
    assert ratio == 1.0 and prime == taps + 1
    assert taps == (66 if pulse == RRC else 6)     # halfband, then the bank at 4 samples per symbol


# ---- discriminator ----------------------------------------------------------------------
def model_nda(z, m):
    """The double-angle recursion in NumPy float32, in the core's order."""
    f = np.float32
    re, im = f(z.real), f(z.imag)
    p = re * re + im * im
    if not float(p) > 1e-12:
        return 0.0, 0.0
    r = f(1) / p
    s = f(2) * re * im * r
    c = (re * re - im * im) * r
    if m == 2:
        return float(s), float(c)
    s4, c4 = s * c, c * c - s * s
    if m == 4:
        return float(s4), float(c4)
    return float(c4 * s4), float(c4 * c4 + f(-4) * (s4 * s4))


@pytest.mark.parametrize("m", [2, 4, 8])
def test_discriminator_bit_exact_and_trigonometric(m):
    g = np.random.default_rng(m)
    for _ in range(300):
        th = g.uniform(-np.pi, np.pi)
        amp = 10 ** g.uniform(-3, 3)
        z = complex(np.complex64(amp * np.exp(1j * th)))
        e, l = nda(z, m)
        assert (e, l) == model_nda(z, m)
        want_e = np.sin(m * th) / (m / 2)
        assert e == pytest.approx(want_e, abs=2e-5) and l == pytest.approx(np.cos(m * th), abs=2e-5)
    for m_e in (2, 4, 8):   # e is about 2*theta for every M
        assert nda(complex(np.exp(1j * 0.001)), m_e)[0] == pytest.approx(0.002, rel=1e-3)


@pytest.mark.parametrize("z", [0j, 1e-7 + 0j, complex(math.nan, 1.0), complex(1.0, math.nan)])
def test_discriminator_vanishing_or_nan_sample(z):
    assert nda(z, 4) == (0.0, 0.0)


# ---- planner: the matched stage keeps 2 samples per symbol --------------------------------
def old_terminal_sps(x, m):
    """Samples per symbol the rule-free plan leaves at its terminal stage."""
    d = 1.0
    for kind, R, ratio, _ in plan(x, 1, 1):
        if kind == CIC:
            d *= R
        elif kind != RESAMP:
            d *= 2
    return (m / x) / d


@pytest.mark.parametrize("m", [2, 4, 8])
def test_matched_plans_keep_two_samples_per_symbol(m):
    changed = []
    for sps in range(max(4, m), 129):
        x = m / sps
        r = RC(x, 1, RC_RRC, 0.35, 2, float(m), 2)
        stages = r.stages()
        assert r.sps_in >= 2.0 - 1e-12, (sps, stages)
        old = plan(x, 1, 1)
        if old_terminal_sps(x, m) >= 2.0:
            assert [s[0] for s in stages] == [e[0] for e in old]     # plans already at 2 or more stay
            cics = [e[1] for e in old if e[0] == CIC]
            assert [s[1] for s in stages if s[0] == CIC] == cics
        else:
            changed.append(sps)
            assert stages[0][0] == CIC and stages[0][1] * 2 == [e[1] for e in old if e[0] == CIC][0]
    if m == 2:
        assert 24 in changed and 48 in changed      # the plans that left 1.5 samples per symbol
    assert all(sps >= 8 * m for sps in changed)


def test_rule_only_for_matched_plans():
    # sps 24, m 2: a plain plan of the same ratio keeps CIC 16 and a 4/3 resampler
    assert [(e[0], e[1]) for e in plan(1 / 12, 1, 0)] == [(CIC, 16), (RESAMP, 0)]
    r = RC(1 / 12, 1, RC_RRC, 0.35, 8, 2.0, 64)
    assert r.stages()[0] == (CIC, 8, False) and r.sps_in == pytest.approx(3.0)


# ---- the frequency-to-increment rule's short path -------------------------------------------
def increment_rule(f):
    """trunc((f - floor(f)) * 2^32), 0 when not positive, 0xFFFFFFFF at 2^32."""
    if math.isnan(f) or math.isinf(f):
        return 0
    d = (f - math.floor(f)) * 4294967296.0
    if not d > 0:
        return 0
    return 0xFFFFFFFF if d >= 4294967296.0 else int(d)


def test_increment_rule_short_path_matches_the_rule():
    from nco_halfband_resamp_lib import lib as nco_lib
    g = np.random.default_rng(2)
    values = np.concatenate([g.uniform(-1, 1, 20000), -(10.0 ** g.uniform(-18, 0, 5000)),
                             10.0 ** g.uniform(-18, 0, 5000), g.uniform(-5, 5, 2000),
                             [-1.0, -1 + 2 ** -53, -2 ** -60, -2 ** -33, -2 ** -32, -0.0, 0.0, 2 ** -32,
                              1 - 2 ** -53, 1.0, 0.5, -0.5, 3.25, -3.25, math.nan, math.inf, -math.inf, 1e300]])
    for f in values:
        assert nco_lib().t_nco_freq_to_inc(float(f)) == increment_rule(float(f)), f
    # The form for frequencies held scaled by 2^32 (the loops' fast paths).
    for f in np.concatenate([values, [1e-300, -1e-300, 5e-324, -5e-324, -2.0 ** -80, 2.0 ** 900]]):
        assert nco_lib().t_nco_scaled_to_inc(float(f) * 4294967296.0) == increment_rule(float(f)), f
