"""orvane.ber: the exact interval (BerInterval) against SciPy's Gamma
quantiles, the M-PSK theory against erfc and the exact integral, the policy
functions against independent models, and the module's start-up."""
import math

import numpy as np
import pytest
from scipy import integrate, special, stats

from orvane import ber

NAN, INF = float("nan"), float("inf")


def interval(r, n, conf=0.99):
    """The inverse-sampling interval: counts of a run stopped at its r-th error."""
    return ber.BerMeter(conf=conf).interval(r, n, inverse=True)


# ---- BerInterval -------------------------------------------------------------

@pytest.mark.parametrize("r,n,conf", [
    (1, 10, 0.99), (2, 3, 0.5), (3, 100, 0.95), (8, 20000, 0.99), (12, 736, 0.99),
    (57, 10**6, 0.9), (1000, 10**7, 0.999), (10**5, 10**9, 0.99), (10**6, 10**10, 0.99),
    (10**6, 10**12, 0.5), (999_999, 10**7, 0.9999),
])
def test_interval_matches_gamma_quantiles(r, n, conf):
    b = interval(r, n, conf)
    a = (1 - conf) / 2
    assert b.lo == pytest.approx(stats.gamma.ppf(a, r) / n, rel=1e-11)
    assert b.hi == pytest.approx(stats.gamma.isf(a, r) / n, rel=1e-11)
    assert b.rel == pytest.approx(1 / math.sqrt(r), rel=1e-15)
    p_hat = r / n if r == 1 or n == 1 else (r - 1) / (n - 1)
    assert b.p_hat == pytest.approx(p_hat, rel=1e-15)
    assert (b.conf, b.errors, b.symbols) == (conf, r, n)
    assert b.lo < b.p_hat < b.hi


def test_interval_documented_values():
    b = interval(8, 20000)
    assert (round(b.p_hat, 5), round(b.lo, 6), round(b.hi, 6)) == (0.00035, 0.000129, 0.000857)
    assert b.p_hat == 7 / 19999 and b.rel == 1 / math.sqrt(8)
    assert round(interval(12, 736).lo, 4) == 0.0067
    assert round(interval(24, 1472).lo, 3) == 0.009


def test_interval_zero_errors_is_one_sided():
    b = interval(0, 1000)
    assert (b.p_hat, b.lo, b.rel) == (0.0, 0.0, INF)
    assert b.hi == pytest.approx(math.log(100) / 1000, rel=1e-14)
    assert interval(0, 50, 0.9).hi == pytest.approx(stats.gamma.isf(0.1, 1) / 50, rel=1e-14)


def test_interval_without_trials():
    for inverse in (True, False):
        b = ber.BerMeter(conf=0.9).interval(0, 0, inverse=inverse)
        assert math.isnan(b.p_hat)
        assert (b.lo, b.hi, b.rel, b.conf, b.errors, b.symbols) == (0.0, INF, INF, 0.9, 0, 0)


@pytest.mark.parametrize("r,n", [(1, 1000), (1, 1), (5, 5)])
def test_interval_point_estimate_of_one(r, n):
    assert interval(r, n).p_hat == r / n


def test_interval_level_defaults():
    m = ber.BerMeter()
    # A meter only holds a level in (0, 1); the core's own default shows
    # through the frame meter, whose conf 0 means 0.99.
    assert m.conf == 0.99 and ber.BerMeter(conf=0).conf == 0.99
    assert ber.BerMeter(conf=NAN).conf == 0.99
    assert ber.FrameMeter(conf=0).fer().conf == 0.99


def test_interval_type():
    b = interval(3, 30)
    assert type(b) is ber.BerInterval and isinstance(b, tuple) and len(b) == 7
    assert ber.BerInterval.__name__ == "BerInterval" and ber.BerInterval.__module__ == "orvane.ber"
    assert ber.BerInterval.n_fields == ber.BerInterval.n_sequence_fields == 7
    assert ber.BerInterval.__doc__ == (
        "Error-rate point estimate with an exact confidence interval: Clopper-Pearson for a fixed window of N "
        "trials, Gamma/chi-square for a run stopped at its r-th error. Assert on `lo`, never `p_hat`.")
    assert ber.BerInterval.p_hat.__doc__ == ("Unbiased point estimate: `r/N` for a fixed window of N trials, "
                                             "`(r-1)/(N-1)` for a run stopped at its r-th error.")
    assert ber.BerInterval.symbols.__doc__ == "`N` (or bits, for a BER)."
    assert b[5] == b.errors == 3 and b[6] == b.symbols == 30
    assert isinstance(b.errors, int) and isinstance(b.lo, float)


# ---- theory ------------------------------------------------------------------

def q(x):
    return 0.5 * special.erfc(x / math.sqrt(2))


def exact_mpsk_ser(m, esn0):
    """Coherent M-PSK symbol error rate by Craig's integral."""
    s2 = math.sin(math.pi / m) ** 2
    f = lambda th: math.exp(-esn0 * s2 / math.sin(th) ** 2)
    return integrate.quad(f, 0, (m - 1) * math.pi / m, epsabs=0, epsrel=1e-12)[0] / math.pi


ESN0 = [1e-6, 0.01, 0.1, 0.5, 1.0, 2.0, 5.0, 10.0, 31.6, 100.0, 400.0]


@pytest.mark.parametrize("esn0", ESN0)
def test_theory_against_erfc(esn0):
    assert ber.ber_theory_ser(2, esn0) == pytest.approx(q(math.sqrt(2 * esn0)), rel=1e-13)
    assert ber.ber_theory_ser(4, esn0) == pytest.approx(min(2 * q(math.sqrt(esn0)), 0.75), rel=1e-13)
    s8 = min(2 * q(math.sqrt(2 * esn0) * math.sin(math.pi / 8)), 0.875)
    assert ber.ber_theory_ser(8, esn0) == pytest.approx(s8, rel=1e-13)
    assert ber.ber_theory_ber(2, esn0) == pytest.approx(q(math.sqrt(2 * esn0)), rel=1e-13)
    assert ber.ber_theory_ber(4, esn0) == pytest.approx(q(math.sqrt(esn0)), rel=1e-13)
    assert ber.ber_theory_ber(8, esn0) == ber.ber_theory_ser(8, esn0) / 3


@pytest.mark.parametrize("m", [2, 4, 8])
def test_theory_bounds_the_exact_integral(m):
    # Exact for BPSK; elsewhere the nearest-neighbour bound, tight where the
    # rate is small and never below the exact rate or above guessing.
    for esn0 in ESN0:
        got, exact = ber.ber_theory_ser(m, esn0), exact_mpsk_ser(m, esn0)
        assert exact * (1 - 1e-9) <= got <= 1 - 1 / m
        if m == 2:
            assert got == pytest.approx(exact, rel=1e-9)
        elif exact < 1e-2:
            assert got == pytest.approx(exact, rel=1e-2)


def test_theory_documented_values():
    assert ber.ber_theory_ser(4, 0) == 0.75
    assert ber.ber_theory_ser(2, -1) == 0.5
    assert ber.ber_theory_ser(8, 0) == 0.875
    assert ber.ber_theory_ber(8, 10) == ber.ber_theory_ser(8, 10) / 3
    assert ber.ber_theory_ber(4, 10) == ber.ber_theory_ser(4, 10) / 2


@pytest.mark.parametrize("m", [2, 4, 8])
def test_theory_held_at_guessing_and_monotonic(m):
    # QPSK's 2Q(sqrt(esn0)) is 0.92 at esn0 = 0.01: above what guessing gives.
    grid = np.concatenate([[-5.0, 0.0], np.logspace(-6, 3, 400)])
    ser = np.array([ber.ber_theory_ser(m, e) for e in grid])
    assert ser.max() == 1 - 1 / m
    assert np.all(np.diff(ser) <= 0)
    bits = np.array([ber.ber_theory_ber(m, e) for e in grid])
    assert np.all(np.diff(bits) <= 0) and np.all(bits <= 0.5)
    assert ber.ber_theory_ber(m, -3.0) == ber.ber_theory_ber(m, 0.0)  # not NaN


@pytest.mark.parametrize("m", [0, 1, 3, 5, 16, -4, 2**31 - 1, 2**32 + 4, -(2**64) + 4])
def test_theory_refuses_other_orders(m):
    # The theory knows BPSK, QPSK and 8-PSK; any other order (at any width,
    # never reduced modulo 2**32) is refused, naming m and its values.
    for call in (lambda: ber.ber_theory_ser(m, 10.0), lambda: ber.ber_theory_ber(m, 10.0),
                 lambda: ber.ber_esn0_db_for_ser(m, 1e-3)):
        with pytest.raises(ValueError) as ei:
            call()
        assert str(ei.value) == "m must be in {2, 4, 8}, got %d" % m


@pytest.mark.parametrize("m", [2, 4, 8])
def test_theory_nan_esn0(m):
    assert math.isnan(ber.ber_theory_ser(m, NAN))
    assert math.isnan(ber.ber_theory_ber(m, NAN))
    assert math.isnan(ber.ber_esn0_db_for_ser(m, NAN))
    assert ber.ber_theory_ser(m, INF) == 0.0


@pytest.mark.parametrize("m,ser,db", [(4, 1e-3, 10.345), (2, 1e-3, 6.790), (8, 1e-3, 15.678)])
def test_esn0_for_ser(m, ser, db):
    got = ber.ber_esn0_db_for_ser(m, ser)
    assert round(got, 3) == db
    assert ber.ber_theory_ser(m, 10 ** (got / 10)) == pytest.approx(ser, rel=1e-9)


@pytest.mark.parametrize("m,ser", [(4, 0.9), (4, 0.75), (4, 0.0), (2, -1.0), (8, 0.875), (2, 0.5)])
def test_esn0_for_ser_low_end(m, ser):
    assert ber.ber_esn0_db_for_ser(m, ser) == -10.0


@pytest.mark.parametrize("m,ser", [(2, 1e-300), (4, 1e-300), (8, 1e-200)])
def test_esn0_for_ser_deep_rates(m, ser):
    # The theory at 40 dB underflows to 0, so a tiny positive rate is
    # bisected to where the theory meets it, not sent to the 40 dB end.
    got = ber.ber_esn0_db_for_ser(m, ser)
    assert 25 < got < 40
    assert ber.ber_theory_ser(m, 10 ** (got / 10)) == pytest.approx(ser, rel=1e-9)


# ---- policy functions ---------------------------------------------------------

def test_scatter_floor():
    for m, want in [(2, -1.39), (4, -7.00), (8, -12.92)]:
        got = ber.ber_evm_scatter_floor_db(m)
        assert round(got, 2) == want
        # Mean squared distance of a uniformly random unit point to the nearest
        # of m points (BPSK: 2 points), by quadrature.
        n = max(m, 2)
        phi = (np.arange(200000) + 0.5) / 200000 * (2 * np.pi / n) - np.pi / n
        mse = np.mean(np.abs(np.exp(1j * phi) - 1) ** 2)
        assert got == pytest.approx(10 * np.log10(mse), abs=1e-6)
    assert ber.ber_evm_scatter_floor_db(1) == ber.ber_evm_scatter_floor_db(2)


@pytest.mark.parametrize("bt,bc,want", [(0.01, 0.005, 3000), (0, 0, 0), (0.01, 0, 1000), (-1, 0.01, 1000),
                                        (NAN, 0.02, 500), (3.0, 0, 3), (1e-320, 0, 2**64 - 1)])
def test_settle_syms(bt, bc, want):
    assert ber.ber_settle_syms(bt, bc) == want
    assert ber.ber_settle_syms(bn_timing=bt, bn_carrier=bc) == want


def lock_symbol_model(flags, sustain=200, min_frac=0.9):
    f = np.asarray(flags) != 0
    if not f.any():
        return -1
    s = sustain or 200
    fr = min_frac if min_frac > 0 else 0.9
    for k in range(len(f)):
        if len(f) - k < s:
            return -1
        if f[k:k + s].all() and fr <= f[k:].sum() / (len(f) - k):
            return k
    return -1


def test_lock_symbol_documented():
    ones, zeros = np.ones, np.zeros
    assert ber.ber_lock_symbol(np.r_[zeros(100), ones(300)].astype(np.uint8)) == 100
    assert ber.ber_lock_symbol(ones(150, np.uint8)) == -1
    assert ber.ber_lock_symbol(zeros(500, np.uint8)) == -1
    assert ber.ber_lock_symbol(np.zeros(0, np.uint8)) == -1
    # A 200-run at 0, but only 250/450 set from there on: passed over until
    # the fraction holds, which it never does before the run is too short.
    f = np.r_[ones(200), zeros(200), ones(50)].astype(np.uint8)
    assert ber.ber_lock_symbol(f) == -1
    assert ber.ber_lock_symbol(f, min_frac=0.5) == 0
    assert ber.ber_lock_symbol([0, 1, 1, 1], sustain=3) == 1
    assert ber.ber_lock_symbol(np.array([True, True]), sustain=2) == 0


@pytest.mark.parametrize("seed", range(8))
def test_lock_symbol_against_model(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(50, 400))
    flags = (rng.random(n) < rng.uniform(0.6, 0.99)).astype(np.uint8) * rng.integers(1, 255, n).astype(np.uint8)
    flags[: int(rng.integers(0, n // 2))] = 0
    for sustain in (0, 1, 5, 20, 60):
        for frac in (0.0, 0.5, 0.9, 0.99):
            assert ber.ber_lock_symbol(flags, sustain, frac) == lock_symbol_model(flags, sustain, frac)


def evm_model(rx, lo, hi, m):
    z = np.asarray(rx, np.complex128)[lo:min(hi, len(rx))]
    d = m if m >= 3 else 2
    rms = np.sqrt(np.mean(np.abs(z) ** 2))
    th = np.angle(np.sum((z / rms) ** d)) / d
    w = z / rms * np.exp(-1j * th)
    dec = np.exp(1j * np.round(np.angle(w) * d / (2 * np.pi)) * 2 * np.pi / d)
    return 20 * np.log10(np.sqrt(np.mean(np.abs(w - dec) ** 2)))


@pytest.mark.parametrize("m", [2, 4, 8])
def test_evm_against_model(m):
    rng = np.random.default_rng(m)
    s = rng.integers(0, m, 3000)
    rx = 0.7 * np.exp(1j * (2 * np.pi * s / m + 0.3)) + 0.02 * (rng.normal(size=3000) + 1j * rng.normal(size=3000))
    rx = rx.astype(np.complex64)
    for lo, hi in [(0, 3000), (100, 2000), (2950, 10**9)]:
        got = ber.ber_evm_db(rx, lo, hi, m)
        assert got == pytest.approx(evm_model(rx, lo, hi, m), abs=1e-9)
    # About the noise relative to the signal: -20log10(0.7/(0.02*sqrt(2))).
    assert ber.ber_evm_db(rx, hi=3000, m=m) == pytest.approx(-27.9, abs=0.5)


def test_evm_edges():
    s = np.random.default_rng(3).integers(0, 4, 100)
    rx = np.exp(1j * (np.pi / 2 * s + 1.1)).astype(np.complex64)
    assert ber.ber_evm_db(rx) == 0.0                 # hi 0: empty window
    assert ber.ber_evm_db(rx, hi=100) == -120.0       # noiseless at any rotation: the floor
    assert ber.ber_evm_db(rx, 10, 29) == 0.0          # 19 symbols
    assert ber.ber_evm_db(rx, 10, 30) == -120.0
    assert ber.ber_evm_db(np.zeros(50, np.complex64), hi=50) == 0.0
    assert ber.ber_evm_db(rx, hi=100, m=2**31 - 1) < 0  # a huge order stays cheap and finite
    noisy = rx + (1e-5 * np.exp(2j * np.arange(100))).astype(np.complex64)
    assert ber.ber_evm_db(noisy, hi=100) == pytest.approx(-100, abs=3)
    bad = rx.copy()
    bad[40] = np.nan
    assert math.isnan(ber.ber_evm_db(bad, hi=100))    # not a perfect -120 dB
    assert ber.ber_evm_db(bad, 50, 100) == -120.0     # outside the window
    bad[40] = np.inf
    assert math.isnan(ber.ber_evm_db(bad, hi=100))


@pytest.mark.parametrize("args,want", [((2000, 2525, -1), 2525), ((2000, -1, -1), 2000), ((2000, 0, 1500), 2000),
                                       ((0, 7, 9), 9), ((2**64 - 1, 5, 5), 2**64 - 1), ((10,), 10),
                                       ((2000, 2**31, -1), 2**31), ((2000, -1, 2**40), 2**40),
                                       ((5, 2**63 - 1, -2**63), 2**63 - 1), ((2**63, 2**62, 1), 2**63)])
def test_settle_from(args, want):
    assert ber.ber_settle_from(*args) == want


U64 = "[0, 18446744073709551615]"
I64 = "[-9223372036854775808, 9223372036854775807]"
I32 = "[-2147483648, 2147483647]"


@pytest.mark.parametrize("call,text", [
    (lambda: ber.ber_lock_symbol([1, 1], sustain=-1), "sustain must be in %s, got -1" % U64),
    (lambda: ber.ber_evm_db(np.ones(30, np.complex64), lo=-1), "lo must be in %s, got -1" % U64),
    (lambda: ber.ber_evm_db(np.ones(30, np.complex64), hi=2**64), "hi must be in %s, got %d" % (U64, 2**64)),
    (lambda: ber.ber_evm_db(np.ones(30, np.complex64), m=2**31), "m must be in %s, got %d" % (I32, 2**31)),
    (lambda: ber.ber_evm_scatter_floor_db(-(2**40)), "m must be in %s, got %d" % (I32, -(2**40))),
    (lambda: ber.ber_settle_from(-5), "budget must be in %s, got -5" % U64),
    (lambda: ber.ber_settle_from(5, 2**63), "timing_lock must be in %s, got %d" % (I64, 2**63)),
    (lambda: ber.ber_settle_from(5, -1, -2**63 - 1), "carrier_lock must be in %s, got %d" % (I64, -2**63 - 1)),
    (lambda: ber.ber_theory_ser(2**31, 1.0), "m must be in {2, 4, 8}, got %d" % 2**31),
])
def test_out_of_range_integers_raise(call, text):
    # Every integer is checked at its full width and refused naming itself.
    with pytest.raises(ValueError) as ei:
        call()
    assert str(ei.value) == text


def test_array_arguments_follow_the_safe_cast_rule():
    with pytest.raises(TypeError):
        ber.ber_evm_db(np.ones(30, np.complex128), hi=30)
    with pytest.raises(TypeError):
        ber.ber_lock_symbol(np.ones(300, np.int64))
    assert ber.ber_lock_symbol(np.ones((20, 15), np.uint8)) == 0   # read flat


# ---- module --------------------------------------------------------------------

def test_module_start_up():
    types = [k for k, v in vars(ber).items() if isinstance(v, type)]
    assert types == ["BerMeter", "BerInterval", "FrameMeter"]
    assert ber.__doc__.startswith("Bit-error-rate measurement: a BerMeter that aligns a recovered bit "
                                  "stream to a reference and scores errors.")
    for name in ["ber_theory_ser", "ber_theory_ber", "ber_esn0_db_for_ser", "ber_evm_scatter_floor_db",
                 "ber_settle_syms", "ber_lock_symbol", "ber_evm_db", "ber_settle_from"]:
        assert getattr(ber, name).__doc__.startswith(name + "(")
    m, f = ber.BerMeter(), ber.FrameMeter()
    assert type(m.ser()) is type(m.ber()) is type(f.fer()) is type(f.sync_miss()) is ber.BerInterval
    assert ber.BerMeter.__name__ == "BerMeter" and ber.FrameMeter.__module__ == "ber"


def test_types_cannot_be_subclassed():
    for t in (ber.BerMeter, ber.FrameMeter):
        with pytest.raises(TypeError):
            type("Sub", (t,), {})
