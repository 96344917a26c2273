"""orvane.ber meters: marker alignment on synthetic M-PSK streams, scoring
(marker symbols never scored, Gray bit counts against brute force, rates
against theory), FrameMeter's CRC rules, the "BERM" and "FRMM" blobs and
misuse of the Python face."""
import math

import numpy as np
import pytest
from scipy import special, stats

from conftest import SANITIZED, blob_set, header_variants
from orvane import ber

PHI0 = {2: 0.0, 4: np.pi / 4, 8: 0.0}


def points(s, m, rot=0.0):
    """The M-PSK points of symbol indices s, rotated by rot."""
    return np.exp(1j * (2 * np.pi * np.asarray(s, np.float64) / m + PHI0[m] + rot)).astype(np.complex64)


def symbols(n, m, seed=0):
    return np.random.default_rng(seed).integers(0, m, n).astype(np.uint8)


def meter(truth, m=4, **kw):
    mt = ber.BerMeter(m=m, **kw)
    mt.set_truth(truth)
    return mt


def delayed(sent, m, lag, rot=0.0, seed=99):
    """Received stream with rx[i] = sent[i + lag] (filler symbols in front
    for a negative lag)."""
    if lag >= 0:
        return points(sent[lag:], m, rot)
    filler = symbols(-lag, m, seed)
    return points(np.r_[filler, sent], m, rot)


# ---- the documented QPSK scenarios --------------------------------------------------

def test_qpsk_scenario():
    s = symbols(800, 4)
    rx = points(s, 4)
    mt = meter(s)
    assert mt.align(rx, n_marker=64) == 1
    assert (mt.lag, mt.align_ok, mt.align_occurrences, mt.align_slips) == (0, 1, 1, 0)
    assert abs(mt.phase) < 1e-6
    assert mt.score(rx, hi=800) == 736
    assert (mt.errors, mt.symbols, mt.skipped, mt.bits) == (0, 736, 64, 1472)
    bad = rx.copy()
    hit = np.arange(100, 800, 58)[:12]
    bad[hit] *= -1                                   # half-turns: both Gray bits wrong
    mt.reset()
    mt.score(bad, hi=800)
    ser, bits = mt.ser(), mt.ber()
    assert (ser.errors, ser.symbols) == (12, 736) and round(ser.lo, 4) == 0.0067
    assert (bits.errors, bits.symbols) == (24, 1472) and round(bits.lo, 3) == 0.009
    # 8 errors in a window of 20000: Clopper-Pearson; the same counts from a
    # run stopped at its 8th error: the Gamma interval.
    assert round(mt.interval(8, 20000).hi, 6) == 0.000929 and mt.interval(8, 20000).p_hat == 8 / 20000
    assert round(mt.interval(8, 20000, inverse=True).hi, 6) == 0.000857


def test_short_stream_reset_and_rescore():
    s = symbols(400, 4, seed=1)
    rx = points(s, 4)
    mt = meter(s)
    assert mt.align(rx, n_marker=64) == 1
    assert mt.score(rx, hi=400) == 336
    mt.reset()
    assert (mt.errors, mt.symbols, mt.skipped) == (0, 0, 0)
    assert mt.lag == 0 and mt.align_ok == 1          # alignment kept
    assert mt.score(rx, hi=400) == 336               # truth kept


def test_scoring_without_alignment_uses_lag_zero():
    s = symbols(64, 4)
    mt = meter(s)
    assert mt.score(points(s, 4), hi=64) == 0 and mt.skipped == 64   # all inside the default 256 marker
    s = symbols(1000, 8, seed=2)
    mt = meter(s, m=8)
    assert mt.score(points(s, 8), hi=1000) == 744 and mt.errors == 0 and mt.skipped == 256


def test_score_window():
    s = symbols(600, 4)
    rx = points(s, 4)
    mt = meter(s)
    mt.align(rx, n_marker=64)
    assert mt.score(rx) == 0                          # hi 0 scores nothing
    assert mt.score(rx, lo=300, hi=300) == 0 and mt.score(rx, lo=500, hi=10) == 0
    assert mt.score(rx, lo=500, hi=10**12) == 100     # clamped to len(rx)
    assert mt.score(rx, 64, 164) == 100
    assert mt.symbols == 200 and mt.skipped == 0


def test_align_before_truth_records_geometry():
    s = symbols(500, 4)
    rx = points(s, 4)
    mt = ber.BerMeter()
    assert mt.align(rx, t0=10, n_marker=32) == 0
    assert mt.align_margin_db == -math.inf
    mt.set_truth(s)
    assert mt.score(rx, hi=500) == 458 and mt.skipped == 42   # scoring starts at t0
    # The read-out says what it counts: the 10 symbols before t0 are among them.
    assert "before t0" in ber.BerMeter.skipped.__doc__


def test_set_truth_refusals_keep_the_truth():
    s = symbols(300, 4)
    rx = points(s, 4)
    mt = meter(s)
    for bad in (np.zeros(0, np.uint8), np.r_[s[:10], 4].astype(np.uint8)):
        with pytest.raises(ValueError, match=r"^set_truth failed \(rc=-4\)$"):
            mt.set_truth(bad)
    assert mt.score(rx, hi=300) == 44 and mt.errors == 0
    m2 = meter([0, 1] * 40, m=2)
    with pytest.raises(ValueError):
        m2.set_truth([2])
    assert m2.score(points([0, 1] * 40, 2), hi=80) == 0   # all within the default marker


U64 = "[0, 18446744073709551615]"


@pytest.mark.parametrize("T,kw,text", [
    ("BerMeter", dict(m=3), "m must be in {2, 4, 8}, got 3"),
    ("BerMeter", dict(m=16), "m must be in {2, 4, 8}, got 16"),
    ("BerMeter", dict(m=0), "m must be in {2, 4, 8}, got 0"),
    ("BerMeter", dict(m=-4), "m must be in {2, 4, 8}, got -4"),
    ("BerMeter", dict(m=2**32 + 4), "m must be in {2, 4, 8}, got 4294967300"),
    ("BerMeter", dict(conf=1.0), "conf must be in (0, 1), got 1"),
    ("BerMeter", dict(conf=-0.1), "conf must be in (0, 1), got -0.1"),
    ("BerMeter", dict(conf=math.inf), "conf must be in (0, 1), got inf"),
    ("BerMeter", dict(m=8, conf=2.0), "conf must be in (0, 1), got 2"),
    ("BerMeter", dict(target_errors=-1), "target_errors must be in %s, got -1" % U64),
    ("BerMeter", dict(target_errors=2**64), "target_errors must be in %s, got %d" % (U64, 2**64)),
    ("FrameMeter", dict(conf=1.0), "conf must be in (0, 1), got 1"),
    ("FrameMeter", dict(conf=-0.5), "conf must be in (0, 1), got -0.5"),
    ("FrameMeter", dict(conf=1.5), "conf must be in (0, 1), got 1.5"),
    ("FrameMeter", dict(conf=math.inf), "conf must be in (0, 1), got inf"),
    ("FrameMeter", dict(target_errors=-2), "target_errors must be in %s, got -2" % U64),
    ("BerMeter", dict(conf=10**400), "conf must be in (0, 1), got %d" % 10**400),
    ("FrameMeter", dict(conf=-10**400), "conf must be in (0, 1), got %d" % -10**400),
])
def test_constructor_refusals(T, kw, text):
    # Each refusal names the argument and its range; nothing is created, so a
    # re-initialisation refused this way keeps the record it had.
    with pytest.raises(ValueError) as ei:
        getattr(ber, T)(**kw)
    assert str(ei.value) == text
    o = getattr(ber, T)()
    with pytest.raises(ValueError):
        o.__init__(**kw)
    assert o.errors == 0


def re_escape(s):
    import re
    return re.escape(s)


def test_constructor_defaults():
    mt = ber.BerMeter()
    assert (mt.m, mt.target_errors, mt.conf) == (4, 200, 0.99)
    assert ber.BerMeter(conf=0).conf == 0.99 and ber.BerMeter(target_errors=0).target_errors == 200
    mt = ber.BerMeter(8, 5, 0.9)
    assert (mt.m, mt.target_errors, mt.conf) == (8, 5, 0.9)
    for name in ("lag", "align_ok", "align_occurrences", "align_slips", "align_saturated"):
        assert getattr(mt, name) == 0
    assert (mt.phase, mt.align_stat, mt.align_margin_db, mt.align_runner_db) == (0.0, 0.0, 0.0, 0.0)


# ---- alignment -------------------------------------------------------------------------

@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("lag", [0, -5, 5, 37, -120, 199])
def test_alignment_finds_lag_and_rotation(m, lag):
    s = symbols(1500, m, seed=m + abs(lag))
    rot = 0.7 - 0.1 * m
    rx = delayed(s, m, lag, rot)
    rng = np.random.default_rng(lag + 1000)
    rx = rx + (0.3 * (rng.normal(size=len(rx)) + 1j * rng.normal(size=len(rx)))).astype(np.complex64)
    mt = meter(s, m=m)
    assert mt.align(rx, t0=300, n_marker=128) == 1
    assert mt.lag == lag and mt.align_saturated == 0 and mt.align_slips == 0
    assert mt.phase == pytest.approx(rot, abs=0.08)
    assert mt.align_margin_db > 0 and mt.align_runner_db >= 3
    # Scoring under that alignment: Es/N0 = 1/(2*0.09), about 7.4 dB.
    n = mt.score(rx, hi=len(rx))
    assert n > 1000 and mt.skipped == len(rx) - n
    esn0 = 1 / (2 * 0.09)
    p = exact_ser(m, esn0)
    assert mt.errors <= max(5 * p * n, 5)


def exact_ser(m, esn0):
    if m == 2:
        return 0.5 * special.erfc(math.sqrt(esn0))
    from scipy import integrate
    s2 = math.sin(math.pi / m) ** 2
    return integrate.quad(lambda t: math.exp(-esn0 * s2 / math.sin(t) ** 2), 0, (m - 1) * math.pi / m)[0] / math.pi


def test_alignment_late_stream_and_marker_before_rx():
    s = symbols(600, 4, seed=3)
    rx = delayed(s, 4, 5)                             # rx[i] = s[i + 5]
    mt = meter(s)
    assert mt.align(rx, t0=5, n_marker=64) == 1 and mt.lag == 5
    mt.align(rx, t0=0, n_marker=64)                   # at lag 5 the marker would start before rx
    assert mt.lag != 5
    early = delayed(s, 4, -5)
    assert mt.align(early, n_marker=64) == 1 and mt.lag == -5


@pytest.mark.parametrize("span,lag,found", [(50, 49, True), (50, 50, False), (50, -50, False),
                                            (0, 199, True), (0, 201, False), (5000, 1000, True)])
def test_alignment_search_span(span, lag, found):
    s = symbols(4000, 4, seed=lag & 0xFF)
    rx = delayed(s, 4, lag)
    mt = meter(s)
    ok = mt.align(rx, t0=1200, n_marker=96, lag_span=span)
    assert ok == int(found)
    if abs(lag) == span:                              # the peak on an edge
        assert mt.lag == lag and mt.align_saturated == 1 and mt.align_margin_db > 0
    if found:
        assert mt.lag == lag


def test_unaligned_stream_is_refused():
    for seed in range(6):
        s = symbols(1200, 4, seed=seed)
        mt = meter(s)
        rx = points(symbols(1200, 4, seed=seed + 100), 4)
        assert mt.align(rx, t0=200, n_marker=64) == 0
        assert mt.align_margin_db < 0 and mt.align_stat > 0


def test_marker_length_limits():
    s = symbols(1000, 4)
    rx = points(s, 4)
    mt = meter(s)
    assert mt.align(rx, n_marker=7) == 0
    assert (mt.align_stat, mt.align_margin_db, mt.align_occurrences) == (0.0, -math.inf, 0)
    mt.align(rx, n_marker=8)                          # the shortest accepted: measured
    assert mt.align_stat > 0 and mt.align_occurrences == 1 and math.isfinite(mt.align_margin_db)
    assert mt.align(rx) == 1                          # 256 symbols
    mt.reset()
    mt.score(rx, hi=1000)
    assert mt.skipped == 256


def gate(pfa, span, n):
    """The detection threshold on stat: sqrt(2 * upper quantile of Gamma(n))."""
    return math.sqrt(2 * stats.gamma.isf(pfa / (2 * span + 1), n))


@pytest.mark.parametrize("m", [4, 8])
def test_periodic_marker_combines_and_counts_slips(m):
    s = symbols(3000, m, seed=7)
    rx = points(s, m, rot=0.4)
    mt = meter(s, m=m)
    assert mt.align(rx, t0=100, n_marker=64, period=400, lag_span=100) == 1
    n = mt.align_occurrences
    assert n == (3000 - 100 - 100 - 64) // 400 + 1 == 7
    thr = mt.align_stat / 10 ** (mt.align_margin_db / 20)
    assert thr == pytest.approx(gate(1e-6, 100, n), rel=1e-9)
    assert mt.align_slips == 0 and mt.phase == pytest.approx(0.4, abs=1e-5)
    # A half-turn on one occurrence other than the first.
    rx[100 + 2 * 400: 100 + 2 * 400 + 64] *= -1
    assert mt.align(rx, t0=100, n_marker=64, period=400, lag_span=100, pfa=1e-3) == 1
    assert mt.align_slips == 1 and mt.phase == pytest.approx(0.4, abs=1e-5)
    thr = mt.align_stat / 10 ** (mt.align_margin_db / 20)
    assert thr == pytest.approx(gate(1e-3, 100, n), rel=1e-9)


def test_slips_counted_over_every_combined_occurrence():
    # At lag 5 the first occurrence would start before rx: the combined ones
    # are occurrences 1 .. n, and a half-turn on the last of them is a slip.
    s = symbols(3000, 4, seed=11)
    rx = delayed(s, 4, 5)
    mt = meter(s)
    assert mt.align(rx, t0=0, n_marker=64, period=300, lag_span=50) == 1 and mt.lag == 5
    n = mt.align_occurrences
    assert n == (len(rx) - 50 - 64) // 300
    last = n * 300 - 5
    rx[last:last + 64] *= -1
    assert mt.align(rx, t0=0, n_marker=64, period=300, lag_span=50) == 1
    assert mt.align_slips == 1


def test_single_occurrence_gate():
    s = symbols(900, 2, seed=4)
    mt = meter(s, m=2)
    assert mt.align(points(s, 2), t0=300, n_marker=40, pfa=0.01) == 1
    thr = mt.align_stat / 10 ** (mt.align_margin_db / 20)
    assert thr == pytest.approx(gate(0.01, 200, 1), rel=1e-9)


def test_recurring_marker_is_ambiguous():
    s = symbols(1500, 4, seed=5)
    s[700:764] = s[600:664]                           # the marker again, 100 later
    mt = meter(s)
    assert mt.align(points(s, 4), t0=600, n_marker=64) == 0
    assert mt.align_runner_db < 3 and mt.align_margin_db > 0


# ---- the decided mends -----------------------------------------------------------------

def test_marker_occurrences_beyond_the_search_are_not_scored():
    # Occurrences at 0, 200, ..., 800; with rx 1000 long and a span of 200 the
    # search combines only the first four, but the one at 800 is a marker too.
    s = symbols(1000, 4, seed=8)
    rx = points(s, 4)
    rx[800:864] *= 1j                                 # wrong in rx: any scoring of it shows
    mt = meter(s)
    assert mt.align(rx, n_marker=64, period=200) == 1 and mt.align_occurrences == 4
    assert mt.score(rx, hi=1000) == 1000 - 5 * 64
    assert (mt.errors, mt.skipped) == (0, 5 * 64)


def test_marker_longer_than_period_is_one_occurrence():
    s = symbols(900, 4, seed=9)
    rx = points(s, 4)
    mt = meter(s)
    assert mt.align(rx, t0=100, n_marker=64, period=40) == 1 and mt.align_occurrences == 1
    rx[140:164] *= -1                                 # the marker's tail beyond one period
    assert mt.score(rx, hi=900) == 900 - 100 - 64 and mt.errors == 0


def test_partial_occurrence_at_truth_end_is_skipped():
    s = symbols(1030, 4, seed=10)
    rx = points(s, 4)
    mt = meter(s)
    assert mt.align(rx, n_marker=64, period=500) == 1
    rx[1000:] *= -1                                   # start of an occurrence cut by the truth's end
    assert mt.score(rx, hi=1030) == 1030 - 64 - 64 - 30 and mt.errors == 0


def marker_model(pos, t0, L, period):
    """Whether truth index pos is a marker symbol: every occurrence, or one
    when the period is shorter than the marker."""
    if pos < t0:
        return False
    d = pos - t0
    return d < L if period < L else d % period < L


@pytest.mark.parametrize("seed", range(10))
def test_marker_exclusion_against_model(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1500, 3000))
    s = symbols(n, 4, seed=seed)
    L = int(rng.integers(8, 100))
    t0 = int(rng.integers(0, 400))
    period = int(rng.choice([0, int(rng.integers(1, L + 1)), L, int(rng.integers(L + 1, 600))]))
    lag = int(rng.integers(-60, 60))
    rx = delayed(s, 4, lag)
    mt = meter(s)
    mt.align(rx, t0=t0, n_marker=L, period=period, lag_span=80)
    assert mt.align_ok == 1 and mt.lag == lag
    marker = np.array([0 <= i + lag < n and marker_model(i + lag, t0, L, period) for i in range(len(rx))])
    # Outside the truth, or before t0 (where scoring starts).
    outside = np.array([not t0 <= i + lag < n for i in range(len(rx))])
    bad = rx.copy()
    bad[marker] *= -1                                 # every marker symbol wrong in what is scored
    for lo, hi in [(0, len(rx)), (int(rng.integers(0, 500)), int(rng.integers(500, len(rx) + 50)))]:
        mt.reset()
        got = mt.score(bad, lo, hi)
        w = slice(lo, min(hi, len(rx)))
        assert mt.errors == 0
        assert mt.skipped == marker[w].sum() + outside[w].sum() and got == len(rx[w]) - mt.skipped


@pytest.mark.parametrize("t0,n_marker", [(2**64 - 10, 64), (2**64 - 1, 0), (5, 2**64 - 2), (5, 2**32 + 64),
                                         (0, 2**63), (2**63, 2**63), (537, 64)])
def test_geometry_beyond_the_truth_is_refused(t0, n_marker):
    s = symbols(600, 4)
    rx = points(s, 4)
    mt = meter(s)
    assert mt.align(rx, t0=t0, n_marker=n_marker, period=2**64 - 1) == 0
    assert mt.align_margin_db == -math.inf
    mt.score(rx, hi=600)                              # still safe to score under that geometry
    assert mt.symbols + mt.skipped == 600


def test_geometry_at_the_truth_end():
    s = symbols(600, 4)
    rx = points(s, 4)
    mt = meter(s)
    assert mt.align(rx, t0=536, n_marker=64, lag_span=30) == 1 and mt.lag == 0
    assert mt.align(rx, t0=100, n_marker=64, period=2**63) == 1 and mt.align_occurrences == 1


# ---- scoring rules ---------------------------------------------------------------------

@pytest.mark.parametrize("m", [2, 4, 8])
def test_gray_bit_counts_against_brute_force(m):
    bps = {2: 1, 4: 2, 8: 3}[m]
    gray = [k ^ (k >> 1) for k in range(m)]
    sent = [a for a in range(m) for _ in range(m)]
    got = [b for _ in range(m) for b in range(m)]
    truth = np.r_[np.zeros(256, np.uint8), np.array(sent, np.uint8)]
    rx = np.r_[points(np.zeros(256), m), points(got, m, rot=0.2 * np.pi / m)]   # inside the sector
    mt = meter(truth, m=m)
    for i, (a, b) in enumerate(zip(sent, got)):
        before = (mt.errors, mt.bit_errors, mt.bits)
        assert mt.score(rx, 256 + i, 257 + i) == 1
        assert mt.errors - before[0] == int(a != b)
        assert mt.bit_errors - before[1] == bin(gray[a] ^ gray[b]).count("1")
        assert mt.bits - before[2] == bps


def decision_model(rx, m, phase):
    """lround((atan2(x) + rot) * m/2pi) mod m in double precision, rot the
    constellation offset less the phase; a NaN decides as 0."""
    rot = (-np.pi / 4 if m == 4 else 0.0) - phase
    y = (np.arctan2(rx.imag.astype(np.float64), rx.real.astype(np.float64)) + rot) * (m * 0.15915494309189535)
    r = np.trunc(y)                                   # lround without the y + 0.5 rounding
    f = y - r
    r = np.where(np.isnan(y), 0, r + (f >= 0.5) - (f <= -0.5))
    return (r.astype(np.int64) % m).astype(np.uint8)


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("theta", [0.0, 0.3, -2.0])
def test_decisions_at_sector_edges(m, theta):
    rng = np.random.default_rng(m)
    head = symbols(64, m, seed=12)
    # Samples on and within a hair of every decision edge, on the axes and
    # diagonals, at zero, tiny and huge radii, and not finite.
    rot = (-np.pi / 4 if m == 4 else 0.0) - theta
    edges = (np.arange(m) + 0.5) * 2 * np.pi / m - rot
    near = np.concatenate([edges + d for d in (0, 1e-15, -1e-15, 1e-12, -1e-12, 1e-9, -1e-9, 1e-7, -1e-7)])
    axes = np.array([1, 1j, -1, -1j, 1 + 1j, -1 + 1j, -1 - 1j, 1 - 1j, 0, 1e-30, 1e30 + 1e30j])
    odd = np.array([np.nan, complex(np.nan, 1), np.inf, complex(1, np.inf), complex(-np.inf, -np.inf)])
    tail = np.concatenate([np.exp(1j * near), 1e-20 * np.exp(1j * near), axes, odd,
                           np.exp(1j * rng.uniform(-np.pi, np.pi, 2000))]).astype(np.complex64)
    rx = np.r_[points(head, m, rot=theta), tail]
    mt = ber.BerMeter(m=m)
    mt.set_truth(np.r_[head, np.zeros(len(tail), np.uint8)])
    # Aligned on the marker alone (silence after it), the rotation is the
    # marker's, theta, so the edges above are the meter's decision edges.
    assert mt.align(np.r_[rx[:64], np.zeros(len(tail), np.complex64)], n_marker=64, lag_span=30) == 1
    assert mt.lag == 0 and mt.phase == pytest.approx(theta, abs=1e-6)
    want = decision_model(tail, m, mt.phase)
    mt.set_truth(np.r_[head, want])                   # the alignment stays
    mt.reset()
    assert mt.score(rx, hi=len(rx)) == len(tail)
    assert mt.errors == 0


def test_nan_sample_is_scored():
    s = np.r_[np.zeros(256, np.uint8), [1, 0, 2]].astype(np.uint8)
    rx = points(s, 4)
    rx[256:] = np.nan
    mt = meter(s)
    assert mt.score(rx, hi=259) == 3 and mt.errors == 2


@pytest.mark.parametrize("m,esn0_db", [(2, 4.0), (4, 7.0), (8, 12.0)])
def test_rates_match_theory(m, esn0_db):
    n = 20000 if not SANITIZED else 6000
    esn0 = 10 ** (esn0_db / 10)
    s = symbols(n, m, seed=m)
    rng = np.random.default_rng(m + 1)
    sigma = math.sqrt(1 / (2 * esn0))
    rx = points(s, m) + (sigma * (rng.normal(size=n) + 1j * rng.normal(size=n))).astype(np.complex64)
    mt = meter(s, m=m, conf=0.999)
    assert mt.align(rx, t0=500, n_marker=128) == 1 and mt.lag == 0
    mt.score(rx, hi=n)
    ser, bits = mt.ser(), mt.ber()
    assert ser.lo <= exact_ser(m, esn0) <= ser.hi
    # Gray BER: exact for BPSK and QPSK, SER/bps near enough for 8-PSK here.
    want = {2: exact_ser(2, esn0), 4: 0.5 * special.erfc(math.sqrt(esn0 / 2)),
            8: ber.ber_theory_ber(8, esn0)}[m]
    assert bits.lo <= want <= bits.hi * (1.1 if m == 8 else 1)


def test_enough():
    s = symbols(400, 4)
    rx = points(s, 4)
    rx[300:305] *= -1
    mt = meter(s, target_errors=5)
    assert mt.enough == 0
    mt.score(rx, hi=304)
    assert mt.enough == 0 and mt.errors == 4
    mt.score(rx, lo=304, hi=305)
    assert mt.enough == 1


# ---- BERM blob ---------------------------------------------------------------------------

def scored_meter():
    s = symbols(800, 4)
    rx = points(s, 4)
    rx[400:410] *= -1
    mt = meter(s)
    mt.align(rx, n_marker=64)
    mt.score(rx, hi=800)
    return mt, s, rx


def counters(mt):
    return (mt.errors, mt.symbols, mt.bit_errors, mt.bits, mt.skipped)


def test_berm_blob_round_trip():
    mt, s, rx = scored_meter()
    blob = mt.get_state()
    assert mt.state_bytes() == len(blob) == 64 and blob[:4] == b"BERM"
    assert blob[4:8] == b"\x01\x00\x01\x00" and blob[8:12] == b"\x40\x00\x00\x00"
    other = ber.BerMeter(m=8)
    other.set_state(blob)
    assert counters(other) == counters(mt) == (10, 736, 20, 1472, 64)
    assert other.lag == 0 and other.align_ok == 0 and other.m == 8    # counters only
    fresh = meter(s)
    fresh.set_state(blob)
    assert fresh.score(rx, hi=800) == 544   # no alignment came with it: lag 0, default 256 marker
    mt.set_state(blob_set(blob, 12, "I", 7))          # reserved is not checked
    mt.set_state(blob_set(blob, 7, "B", 3))           # nor pad


@pytest.mark.parametrize("name,mutate", [
    ("errors above symbols", lambda b: blob_set(b, 16, "Q", 737)),
    ("bit errors above bits", lambda b: blob_set(b, 32, "Q", 1473)),
    ("symbols below errors", lambda b: blob_set(b, 24, "Q", 9)),
])
def test_berm_blob_invariants(name, mutate):
    mt, _, _ = scored_meter()
    before = counters(mt)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        mt.set_state(mutate(mt.get_state()))
    assert counters(mt) == before


def test_berm_blob_header_faults():
    mt, _, _ = scored_meter()
    before = counters(mt)
    for name, blob in header_variants(mt.get_state()):
        with pytest.raises(ValueError):
            mt.set_state(blob)
        assert counters(mt) == before, name
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        mt.set_state(bytearray(mt.get_state()))


# ---- FrameMeter ------------------------------------------------------------------------------

def frame_counts(f):
    return (f.frames, f.sync_detected, f.crc_passed, f.errors)


@pytest.mark.parametrize("sync_ok,crc,want", [
    (1, 1, (1, 1, 1, 0)), (1, 7, (1, 1, 1, 0)), (1, 0, (1, 1, 0, 1)), (1, -1, (1, 1, 0, 0)),
    (1, -9, (1, 1, 0, 0)), (0, 1, (1, 0, 0, 1)), (0, 0, (1, 0, 0, 1)), (0, -1, (1, 0, 0, 1)),
    (-3, 1, (1, 1, 1, 0)),
])
def test_frame_crc_rules(sync_ok, crc, want):
    f = ber.FrameMeter()
    assert f.add(sync_ok, crc) is None
    assert frame_counts(f) == want


def test_frame_documented_scenarios():
    f = ber.FrameMeter()
    for a in [(1, 1), (1, 0), (0, 0), (1, -1)]:
        f.add(*a)
    assert frame_counts(f) == (4, 3, 1, 2)
    f = ber.FrameMeter(target_errors=4)
    for k in range(20):
        f.add(1, 0 if k % 5 == 0 else 1)
    assert f.enough == 1 and round(f.fer().p_hat, 3) == 0.158 and f.fer().p_hat == 3 / 19
    fer = f.fer()
    assert fer.lo < fer.p_hat < fer.hi and (fer.errors, fer.symbols) == (4, 20)
    f = ber.FrameMeter()
    for k in range(50):
        f.add(sync_ok=int(k % 10 != 0), crc=1)
    assert (f.frames, f.sync_detected) == (50, 45)
    # 5 misses in a window of 50 frames (the meter is short of its target): 5/50.
    assert f.sync_miss().p_hat == 5 / 50 and f.fer().p_hat == 5 / 50
    assert f.fer(1, 2, 3).errors == 5                 # positional arguments ignored


def test_frame_reset_and_defaults():
    f = ber.FrameMeter(target_errors=3, conf=0.9)
    f.add(1, 0)
    f.reset()
    assert (f.frames, f.errors) == (0, 0) and f.fer().conf == 0.9
    for _ in range(3):
        f.add(0, 0)
    assert f.enough == 1                              # target kept
    b = ber.FrameMeter().fer()
    assert math.isnan(b.p_hat) and (b.lo, b.hi) == (0.0, math.inf)
    assert ber.FrameMeter(conf=0).fer().conf == 0.99 and ber.FrameMeter(conf=math.nan).fer().conf == 0.99


def test_frmm_blob():
    f = ber.FrameMeter()
    for a in [(1, 1), (1, 0), (0, 0), (1, -1), (1, 1)]:
        f.add(*a)
    blob = f.get_state()
    assert f.state_bytes() == len(blob) == 48 and blob[:4] == b"FRMM"
    g = ber.FrameMeter(target_errors=1)
    g.set_state(blob)
    assert frame_counts(g) == (5, 4, 2, 2) and g.enough == 1
    for name, bad in header_variants(blob):
        with pytest.raises(ValueError):
            g.set_state(bad)
    assert frame_counts(g) == (5, 4, 2, 2)


@pytest.mark.parametrize("off,value", [(24, 6), (32, 5), (40, 6), (16, 3)])
def test_frmm_blob_invariants(off, value):
    # Syncs above frames (the miss count would wrap), CRC passes above syncs,
    # errors above frames.
    f = ber.FrameMeter()
    for a in [(1, 1), (1, 0), (0, 0), (1, -1), (1, 1)]:
        f.add(*a)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        f.set_state(blob_set(f.get_state(), off, "Q", value))
    assert frame_counts(f) == (5, 4, 2, 2)
    sm = f.sync_miss()
    assert (sm.errors, sm.symbols) == (1, 5)


def test_frmm_restore_accepts_exactly_the_reachable_counts():
    # Every outcome sequence of up to three frames gives the reachable
    # (frames, sync_detected, crc_passed, errors); every other tuple in that
    # range is refused and leaves the meter as it was.
    outcomes = [(0, 0), (1, 1), (1, 0), (1, -1)]
    reach = {(0, 0, 0, 0)}
    level = [(0, 0, 0, 0)]
    for _ in range(3):
        level = [(f + 1, s + (o[0] != 0), c + (o[0] != 0 and o[1] > 0), e + (o[0] == 0 or o[1] == 0))
                 for f, s, c, e in level for o in outcomes]
        reach |= set(level)
    f = ber.FrameMeter()
    f.add(1, 1)
    blob = f.get_state()
    for t in np.ndindex(4, 4, 4, 4):
        b = blob
        for off, v in zip((16, 24, 32, 40), t):
            b = blob_set(b, off, "Q", v)
        if tuple(t) in reach:
            f.set_state(b)
            assert frame_counts(f) == tuple(t)
        else:
            with pytest.raises(ValueError, match="^set_state rejected the blob$"):
                f.set_state(b)
        f.set_state(blob)
    # Unreachable at any size: more errors plus passes than frames.
    b = blob
    for off, v in zip((16, 24, 32, 40), (2**64 - 1, 2**64 - 1, 2**63, 2**63)):
        b = blob_set(b, off, "Q", v)
    with pytest.raises(ValueError):
        f.set_state(b)


# ---- misuse ------------------------------------------------------------------------------

METER_CALLS = [
    ("set_truth", lambda o: o.set_truth([0, 1])),
    ("align", lambda o: o.align(np.ones(10, np.complex64))),
    ("score", lambda o: o.score(np.ones(10, np.complex64), hi=10)),
    ("ser", lambda o: o.ser()),
    ("ber", lambda o: o.ber()),
    ("interval", lambda o: o.interval(1, 2)),
    ("reset", lambda o: o.reset()),
    ("get_state", lambda o: o.get_state()),
    ("set_state", lambda o: o.set_state(b"")),
    ("errors", lambda o: o.errors),
    ("enough", lambda o: o.enough),
    ("phase", lambda o: o.phase),
]


@pytest.mark.parametrize("name,call", METER_CALLS)
def test_destroyed_meter(name, call):
    mt = ber.BerMeter()
    assert mt.destroy() is None and mt.destroy() is None
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(mt)


@pytest.mark.parametrize("call", [lambda f: f.add(1, 1), lambda f: f.fer(), lambda f: f.sync_miss(),
                                  lambda f: f.frames, lambda f: f.enough, lambda f: f.set_state(b"")])
def test_destroyed_frame_meter(call):
    with ber.FrameMeter() as f:
        pass
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(f)


class Hostile:
    """An integer whose conversion destroys or re-initialises its victim."""

    def __init__(self, victim, value, reinit=False):
        self.victim, self.value, self.reinit = victim, value, reinit

    def __index__(self):
        if self.reinit:
            self.victim.__init__()
        else:
            self.victim.destroy()
        return self.value


@pytest.mark.parametrize("reinit", [False, True])
def test_meter_arguments_that_destroy_the_meter(reinit):
    s = symbols(600, 4)
    rx = points(s, 4)
    calls = [
        lambda mt: mt.align(rx, t0=Hostile(mt, 0, reinit), n_marker=64),
        lambda mt: mt.score(rx, lo=Hostile(mt, 0, reinit), hi=600),
        lambda mt: mt.interval(Hostile(mt, 3, reinit), 10),
    ]
    for call in calls:
        mt = meter(s)
        if reinit:
            call(mt)                                   # runs on the fresh record
            assert mt.m == 4
        else:
            with pytest.raises(RuntimeError, match="^destroyed$"):
                call(mt)


def test_array_conversion_that_destroys_the_meter():
    class Arr:
        def __init__(self, victim, data):
            self.victim, self.data = victim, data

        def __array__(self, dtype=None, copy=None):
            self.victim.destroy()
            return self.data

    s = symbols(300, 4)
    for call in (lambda mt: mt.set_truth(Arr(mt, s)), lambda mt: mt.align(Arr(mt, points(s, 4))),
                 lambda mt: mt.score(Arr(mt, points(s, 4)), hi=300)):
        mt = meter(s)
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(mt)


def test_frame_add_argument_that_destroys():
    f = ber.FrameMeter()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        f.add(Hostile(f, 1), 1)


@pytest.mark.parametrize("call,text", [
    (lambda: ber.BerMeter().score(np.ones(4, np.complex64), lo=-1), "lo must be in %s, got -1" % U64),
    (lambda: ber.BerMeter().score(np.ones(4, np.complex64), hi=2**64), "hi must be in %s, got %d" % (U64, 2**64)),
    (lambda: ber.BerMeter().align(np.ones(4, np.complex64), t0=-1), "t0 must be in %s, got -1" % U64),
    (lambda: ber.BerMeter().align(np.ones(4, np.complex64), n_marker=2**64), "n_marker must be in %s, got %d"
     % (U64, 2**64)),
    (lambda: ber.BerMeter().align(np.ones(4, np.complex64), period=-3), "period must be in %s, got -3" % U64),
    (lambda: ber.BerMeter().align(np.ones(4, np.complex64), lag_span=2**31),
     "lag_span must be in [-2147483648, 2147483647], got 2147483648"),
    (lambda: ber.BerMeter().interval(-1, 10), "errors must be in %s, got -1" % U64),
    (lambda: ber.BerMeter().interval(1, 2**64), "symbols must be in %s, got %d" % (U64, 2**64)),
    (lambda: ber.FrameMeter().add(2**31, 0), "sync_ok must be in [-2147483648, 2147483647], got 2147483648"),
    (lambda: ber.FrameMeter().add(1, -2**31 - 1), "crc must be in [-2147483648, 2147483647], got -2147483649"),
])
def test_out_of_range_integers_raise(call, text):
    # Integers are checked at full width (never wrapped) and refused naming
    # the argument and its range.
    with pytest.raises(ValueError) as ei:
        call()
    assert str(ei.value) == text


def test_argument_types_and_reinit():
    mt = ber.BerMeter()
    with pytest.raises(TypeError):
        mt.score(np.ones(4, np.complex128), hi=4)     # not a safe cast
    with pytest.raises(TypeError):
        mt.interval(1.5, 3)
    with pytest.raises(TypeError):
        mt.interval(1)
    assert mt.ser(1, 2).symbols == 0                  # positional arguments ignored
    with pytest.raises(TypeError):
        ber.BerMeter("x")
    assert mt.m == 4                                  # a failed parse keeps the record
    with pytest.raises(ValueError):
        mt.__init__(m=5)
    assert mt.m == 4                                  # refused before anything was created
    mt.__init__(m=2)
    assert mt.m == 2
    with pytest.raises(AttributeError):
        mt.errors = 3
    f = ber.FrameMeter()
    with pytest.raises(TypeError):
        f.add(1)


def test_docstrings():
    assert ber.BerMeter.set_truth.__doc__.startswith("set_truth(truth) -> None")
    assert ber.BerMeter.align.__doc__.startswith("align(rx, t0, n_marker, period, lag_span, pfa) -> int")
    assert ber.BerMeter.score.__doc__.startswith("score(rx, lo, hi) -> int")
    sig = " -> BerInterval record (p_hat, lo, hi, rel, conf, errors, symbols)"
    assert ber.BerMeter.ser.__doc__.startswith("ser()" + sig)
    assert ber.BerMeter.ber.__doc__.startswith("ber()" + sig)
    assert ber.BerMeter.interval.__doc__.startswith("interval(errors, symbols)" + sig)
    assert ber.FrameMeter.add.__doc__.startswith("add(sync_ok, crc) -> None")
    assert ber.FrameMeter.fer.__doc__.startswith("fer()" + sig)
    assert ber.FrameMeter.sync_miss.__doc__.startswith("sync_miss()" + sig)
    assert ber.FrameMeter.reset.__doc__.startswith("Clear every counter; the configuration is untouched.")
    assert ber.BerMeter.__exit__.__doc__ == "Exit a context manager, releasing the BerMeter."


# ---- the rotation scored with ------------------------------------------------------------

@pytest.mark.parametrize("esn0_db", [2.0, 4.0, 6.0])
def test_rotation_from_every_scored_symbol_gives_theory_ber(esn0_db):
    # Perfect timing, a constant unknown rotation and noise, 20 seeds: each
    # seed's BER interval at 99 % holds the theory (at most 2 of the 20 may
    # miss, as chance allows 1 in 100, but none by more than a 99.99 %
    # interval), and so does the interval of the pooled counts. A rotation
    # taken from the 64-symbol marker alone is off by a few degrees and
    # fails here.
    n = 12000 if not SANITIZED else 4000
    esn0 = 10 ** (esn0_db / 10)
    want = 0.5 * special.erfc(math.sqrt(esn0 / 2))    # Gray QPSK: Q(sqrt(Es/N0))
    sigma = math.sqrt(1 / (2 * esn0))
    missed, errors, bits = 0, 0, 0
    for seed in range(20):
        rng = np.random.default_rng([seed, int(esn0_db)])
        s = rng.integers(0, 4, n).astype(np.uint8)
        rot = rng.uniform(-np.pi, np.pi)
        rx = points(s, 4, rot) + (sigma * (rng.normal(size=n) + 1j * rng.normal(size=n))).astype(np.complex64)
        mt = meter(s)
        assert mt.align(rx, t0=0, n_marker=64) == 1 and mt.lag == 0
        assert mt.score(rx, hi=n) == n - 64
        iv = mt.ber()
        missed += not iv.lo <= want <= iv.hi
        wide = ber.BerMeter(conf=0.9999).interval(mt.bit_errors, mt.bits)
        assert wide.lo <= want <= wide.hi, (seed, wide)
        errors, bits = errors + mt.bit_errors, bits + mt.bits
    assert missed <= 2
    pooled = ber.BerMeter().interval(errors, bits)
    assert pooled.lo <= want <= pooled.hi, pooled


def test_scoring_and_rotation_start_at_t0():
    # A capture whose first 500 symbols are the loops pulling in (any phase):
    # with t0 on the first marker after that, nothing before it is scored or
    # enters the rotation.
    rng = np.random.default_rng(3)
    s = symbols(3000, 4, seed=3)
    rx = points(s, 4, rot=0.3)
    rx[:500] *= np.exp(1j * rng.uniform(-np.pi, np.pi, 500)).astype(np.complex64)
    mt = meter(s)
    assert mt.align(rx, t0=500, n_marker=64, period=500) == 1 and mt.lag == 0
    assert mt.phase == pytest.approx(0.3, abs=1e-6)
    assert mt.score(rx, hi=3000) == 2500 - 5 * 64 and mt.errors == 0
    assert mt.skipped == 500 + 5 * 64


@pytest.mark.parametrize("m", [4, 8])
@pytest.mark.parametrize("turn", [1, -1])
def test_one_sector_slip_is_counted(m, turn):
    # An occurrence rotated by one decision sector (a quarter turn for QPSK,
    # an eighth for 8-PSK), less a little, is a cycle slip: more than half a
    # sector off the peak phase. Half that rotation is not.
    s = symbols(3000, m, seed=17)
    for frac, slips in [(0.95, 1), (0.45, 0)]:
        rx = points(s, m, rot=0.2)
        a = 100 + 3 * 400
        rx[a:a + 64] *= np.complex64(0.9 * np.exp(1j * turn * frac * 2 * np.pi / m))   # weaker: not the peak
        mt = meter(s, m=m)
        assert mt.align(rx, t0=100, n_marker=64, period=400, lag_span=100) == 1
        assert mt.align_occurrences == 7 and mt.align_slips == slips
