"""Rectangular matched filtering with fractional timing.

The rectangle bank's arms integrate and dump a one-symbol window that starts
at the arm's own fractional delay (edge taps carry the fractional overlap),
so timing resolves to 1/num_phases of a sample at every samples-per-symbol.
Checked here: the bank against an independent overlap model, the other
pulses' banks bit for bit against fixed digests, the phase-averaged S-curve
of the interpolated triangle, error-free symbols on noise-free integrated
input (each sample the integral of the waveform over its sample period) over
rates and clock offsets, and the symbol error rate against theory and
against a genie that integrates the same samples over the true symbol
windows."""
import hashlib
import math

import numpy as np
import pytest
from scipy import special
from scipy.optimize import brentq

from conftest import SANITIZED
from orvane import track
from rateconv_ddc_lib import CIC, IANDD as RC_IANDD, RC, RRC as RC_RRC, lib as rc_lib, ptr
from track_lib import DTTL, GARDNER, IANDD, RRC, loop_bind, s_curve, s_curve_sps, slope, slope_sps


# ---- signals -------------------------------------------------------------------------------
def qpsk(n, rng):
    return (rng.choice([-1.0, 1.0], n) + 1j * rng.choice([-1.0, 1.0], n)) / math.sqrt(2)


def integrated_nrz(sym, sps, ppm=0.0, delay=0.3):
    """Sample n is T times the integral over [n, n + 1) sample periods of the
    NRZ waveform sum_k a_k rect(t - k), t = n / T - delay symbols, with
    T = sps * (1 + ppm 1e-6) the true samples per symbol (unit amplitude)."""
    T = sps * (1.0 + ppm * 1e-6)
    n_sym = len(sym)
    edges = np.arange(int((n_sym - 1) * T) + 1) / T - delay
    cs = np.concatenate([[0.0], np.cumsum(sym)])

    def F(t):
        t = np.clip(t, 0.0, n_sym)
        k = np.minimum(np.floor(t).astype(np.int64), n_sym - 1)
        return cs[k] + sym[k] * (t - k)

    return (F(edges[1:]) - F(edges[:-1])) * T, T


def genie(x, T, delay, n_sym):
    """The same samples integrated over the true symbol windows, the window
    edges inside a sample weighted by their overlap."""
    C = np.concatenate([[0.0], np.cumsum(x)])

    def Cf(s):
        i = np.floor(s).astype(np.int64)
        return C[i] + x[np.minimum(i, len(x) - 1)] * (s - i)

    k = np.arange(n_sym)
    a, b = (k + delay) * T, (k + 1 + delay) * T
    ok = (a >= 0) & (b < len(x) - 1)
    return (Cf(b[ok]) - Cf(a[ok])) / T, ok


def sym_errors(y, s):
    return int(np.count_nonzero((np.sign(y.real) != np.sign(s.real)) | (np.sign(y.imag) != np.sign(s.imag))))


def aligned_errors(y, sym, start):
    """Symbol errors of y[start:] against sym at the best lag and quarter turn
    (the lag found on a stretch of 2000 symbols)."""
    ys = y[start:start + 2000]
    best = None
    for lag in range(-150, 150):
        if start + lag < 0 or start + lag + len(ys) > len(sym):
            continue
        for r in range(4):
            e = sym_errors(ys * 1j ** r, sym[start + lag:start + lag + len(ys)])
            if best is None or e < best[0]:
                best = (e, lag, r)
    _, lag, r = best
    tail = y[start:] * 1j ** r
    ref = sym[start + lag:start + lag + len(tail)]
    tail = tail[:len(ref)]
    return sym_errors(tail, ref), len(ref)


def ser_theory(db):
    q = 0.5 * special.erfc(math.sqrt(10 ** (db / 10)) / math.sqrt(2))
    return 2 * q - q * q


def effective_db(ser):
    """Es/N0 at which ideal coherent QPSK has this symbol error rate."""
    return brentq(lambda d: ser_theory(d) - ser, -10.0, 30.0)


# ---- the bank ------------------------------------------------------------------------------
def rect_bank_model(sps_in, P, T):
    """Tap k of arm j: the part of input period (k + j/P - 1, k + j/P] inside
    the symbol window (0, sps_in], before normalisation."""
    u = np.arange(T)[None, :] + np.arange(P)[:, None] / P
    return np.clip(np.minimum(u, sps_in) - np.maximum(u - 1, 0), 0, None)


@pytest.mark.parametrize("ratio,comp,m_out,P", [
    (1.0, 0, 8.0, 16), (1.0, 1, 2.0, 64), (2 / 3, 1, 2.0, 32), (0.7, 0, 4.0, 16),   # sps_in 8, 2, 3, 5.71
    (4 / 13, 1, 4.0, 8), (1 / 12, 1, 2.0, 8), (0.5, 1, 2.0, 64),                      # 13; CIC, halfband first
])
def test_rectangle_bank_integrates_over_fractional_windows(ratio, comp, m_out, P):
    r = RC(ratio, comp, RC_IANDD, 0.0, 1, m_out, P)
    st = r.stages()
    sps = r.sps_in
    b = r.bank()
    m = math.ceil(sps + 1)
    w = rect_bank_model(sps, P, m + 1)
    # the normalisation is the count of whole samples in arm 0, as before
    energy = np.count_nonzero(w[0] == 1.0)
    assert r.pulse_energy == energy
    assert r.agc_ref_db == pytest.approx(10 * math.log10(energy / sps), abs=1e-12)
    if st[0][0] == CIC and comp:
        c = np.zeros(7)
        rc_lib().t_cic_comp(ptr(c), st[0][1])
        want = np.zeros((P, m + 7), np.float32)
        for l in reversed(range(7)):  # the core adds tap k's terms for k ascending
            want[:, l:l + m + 1] = (want[:, l:l + m + 1] + (c[l] * w).astype(np.float32)).astype(np.float32)
    else:
        want = w.astype(np.float32)
    want = want * np.float32(1 / energy)
    np.testing.assert_array_equal(b, want)
    # every arm has the same gain; at a whole sps_in each arm step moves the
    # taps' centroid by 1/P of a sample
    np.testing.assert_allclose(w.sum(axis=1), sps, rtol=1e-12)
    if sps == round(sps):
        centroid = (w * np.arange(m + 1)).sum(axis=1) / w.sum(axis=1)
        np.testing.assert_allclose(np.diff(centroid), -1.0 / P, atol=1e-9)


def test_rectangle_arm_zero_at_whole_rates_is_the_plain_window():
    b = RC(1.0, 0, RC_IANDD, 0.0, 1, 4.0, 8).bank()
    np.testing.assert_array_equal(b[0], np.float32([0, 0.25, 0.25, 0.25, 0.25, 0]))
    np.testing.assert_array_equal(b[2], np.float32([0.0625, 0.25, 0.25, 0.25, 0.1875, 0]))


# SHA-256 of the root-raised-cosine banks (f32 bytes): they do not move.
RRC_DIGESTS = [
    ((1.0, 0.35, 8, 8.0, 64), "a94ea4578f03b7649cd6a202ad5ea8774dd988226be6e6966d74106627ef8e27"),
    ((1 / 8, 0.35, 8, 8.0, 16), "eef89c0df3f24b8eea61b97db9f379b34dcdc8835f3fb4f5581951c80957e82e"),
    ((0.5, 0.25, 4, 4.0, 32), "569059e62440bf26b716b2bcb63c642a842b8954f1d63398c37a695a7052b864"),
    ((0.7, 0.0, 6, 4.0, 16), "30efc52d86ec2b5b5dd57a8a9558850b22208923b52ea6b1a5d007f791b8250d"),
    ((1 / 12, 1.0, 3, 2.0, 8), "3760efc147c035d4e7a95cfb10fbd5f6512f9bf6540b3098143fe15134d95c3e"),
    ((1 / 100, 0.5, 8, 4.0, 64), "538c659db0e30f1b29cc78b0382210a113eaea64255160555e636f6427e26605"),
]


@pytest.mark.parametrize("cfg,digest", RRC_DIGESTS)
def test_rrc_banks_unchanged(cfg, digest):
    ratio, beta, span, m_out, P = cfg
    b = RC(ratio, 1, RC_RRC, beta, span, m_out, P).bank()
    assert hashlib.sha256(b.tobytes()).hexdigest() == digest


# ---- the detector's S-curve ------------------------------------------------------------------
def interp_triangle(x, L, d):
    """The triangle sampled on the grid (n + d)/L symbols and interpolated linearly."""
    g = (np.floor(x * L - d) + d) / L
    a = (x - g) * L
    tri = lambda v: np.maximum(0.0, 1.0 - np.abs(v))
    return (1 - a) * tri(g) + a * tri(g + 1 / L)


def phase_averaged_s_curve(ted, L, tau, n=4000):
    d = (np.arange(n) + 0.5) / n
    p = lambda v: np.mean(interp_triangle(np.full(n, v), L, d))
    if ted == DTTL:
        return p(tau - 0.5) - p(tau + 0.5)
    return sum((p(tau - k) - p(tau - 1 - k)) * p(tau - 0.5 - k) for k in range(-3, 4))


@pytest.mark.parametrize("L", [2.0, 3.0, 5.0, 8.0])
def test_rectangle_s_curve_is_the_phase_averaged_interpolated_triangle(L):
    for ted in (GARDNER, DTTL):
        for tau in (-0.3, -0.05, 0.0, 0.12, 0.4):
            assert s_curve_sps(ted, IANDD, 0.0, 8, L, tau) == pytest.approx(
                phase_averaged_s_curve(ted, L, tau), abs=2e-6)
    assert slope_sps(GARDNER, IANDD, 0.0, 8, L) == pytest.approx(1.5 - 1 / L, abs=1e-6)
    assert slope_sps(DTTL, IANDD, 0.0, 8, L) == pytest.approx(2.0, abs=1e-6)


def test_s_curve_without_rate_and_for_rrc_unchanged():
    for ted in (GARDNER, DTTL):
        assert slope_sps(ted, IANDD, 0.0, 8, 0.0) == slope(ted, IANDD, 0.0, 8)
        for sps_in in (0.0, 2.0, 8.0):
            assert slope_sps(ted, RRC, 0.35, 8, sps_in) == slope(ted, RRC, 0.35, 8)
            assert s_curve_sps(ted, RRC, 0.35, 8, sps_in, 0.2) == s_curve(ted, RRC, 0.35, 8, 0.2)


def strobe_scale(ted, L, n=4000):
    """The strobes' scale for unit symbols through the phase-averaged
    interpolated triangle: its energy at the symbol instants (Gardner), its
    peak (DTTL)."""
    d = (np.arange(n) + 0.5) / n
    p = lambda v: np.mean(interp_triangle(np.full(n, v), L, d))
    return p(0.0) if ted == DTTL else sum(p(k) ** 2 for k in range(-3, 4))


@pytest.mark.parametrize("sps,m,ted,slope_", [(8.0, 8, GARDNER, 1.375), (4.0, 4, GARDNER, 1.25),
                                              (3.0, 2, GARDNER, 1.5 - 1 / 3), (8.0, 8, DTTL, 2.0)])
def test_rectangle_gain_follows_the_matched_rate(sps, m, ted, slope_):
    # The detector is normalised by the strobes' own scale, so its gain is
    # that scale over the S-curve's slope (the matched stage runs at sps here).
    gain = strobe_scale(ted, sps) / slope_
    assert loop_bind(sps, m, ted, IANDD)[1] == pytest.approx(gain, rel=1e-5)


# ---- noise-free symbols ------------------------------------------------------------------------
N_NF = 2500 if SANITIZED else 5000


def rx_run(kind, sps, x):
    if kind == "RateSync":
        return np.asarray(track.RateSync(sps=float(sps), pulse="iandd").steps(x.astype(np.complex64)))
    return np.asarray(track.MpskReceiver(m=4, sps=float(sps), pulse="iandd").steps(x.astype(np.complex64)))


@pytest.mark.parametrize("kind", ["RateSync", "MpskReceiver"])
@pytest.mark.parametrize("sps", [2, 3, 4, 5, 8, 16])
def test_noise_free_error_free(kind, sps):
    rng = np.random.default_rng(sps)
    for ppm, delay in ((-100.0, 0.3), (0.0, 0.3), (0.0, 0.55), (40.0, 0.3), (100.0, 0.7)):
        sym = qpsk(N_NF, rng)
        x, _ = integrated_nrz(sym, sps, ppm, delay)
        y = rx_run(kind, sps, 0.5 * x)
        e, n = aligned_errors(y, sym, len(y) // 3)
        assert n > N_NF // 2
        assert e == 0, (ppm, delay, e)


def test_real_if_noise_free_error_free():
    # sps 16 real IF: the R2C halfband halves the rate; the rectangle then
    # sees 8 samples per symbol (m_out 6)
    rng = np.random.default_rng(11)
    for ppm in (-100.0, 40.0, 100.0):
        sym = qpsk(N_NF, rng)
        b, _ = integrated_nrz(sym, 16, ppm, 0.3)
        x = 0.3 * np.real(b * np.exp(2j * np.pi * 0.25 * np.arange(len(b))))
        y = np.asarray(track.MpskReceiverR(m=4, sps=16.0, pulse="iandd", init_norm_freq=0.25)
                       .steps(x.astype(np.float32)))
        e, n = aligned_errors(y, sym, len(y) // 3)
        assert n > N_NF // 2 and e == 0, (ppm, e)


# ---- symbol error rate -------------------------------------------------------------------------
N_SER = 20000 if SANITIZED else 60000


def ser_run(kind, sps, m, ppm, delay, db, seed, n_sym=N_SER):
    rng = np.random.default_rng(seed)
    sym = qpsk(n_sym, rng)
    x, T = integrated_nrz(sym, sps, ppm, delay)
    n0 = sps / 10 ** (db / 10)  # Es = sps for unit-amplitude symbols
    x = x + rng.normal(0, math.sqrt(n0 / 2), (len(x), 2)) @ np.array([1, 1j])
    g, ok = genie(x, T, delay, n_sym)
    ge = sym_errors(g[2000:], sym[ok][2000:])
    gn = len(g) - 2000
    if kind == "RateSync":
        y = np.asarray(track.RateSync(sps=float(sps), pulse="iandd", m=m).steps(x.astype(np.complex64)))
    else:
        y = np.asarray(track.MpskReceiver(m=4, sps=float(sps), pulse="iandd").steps(x.astype(np.complex64)))
    e, n = aligned_errors(y, sym, 2000)
    return e / n, ge / gn


# (kind, sps, m): configurations whose rectangle sees the input directly
SER_CASES = [("MpskReceiver", s, 0) for s in (3, 4, 5, 8)] + \
            [("RateSync", 3, 2), ("RateSync", 4, 4), ("RateSync", 5, 4), ("RateSync", 8, 8)]


@pytest.mark.parametrize("kind,sps,m", SER_CASES)
def test_ser_at_6db(kind, sps, m):
    db = 6.0
    # Symbol edges on sample edges: the samples lose nothing, so the loop is
    # held to theory.  Allowance: 0.25 dB and about two standard deviations
    # of the estimate (3 % of the rate, 0.07 dB here; the sanitised run's
    # third of the symbols has sqrt(3) times that).
    two_sd = 0.12 if SANITIZED else 0.07
    ser, gser = ser_run(kind, sps, m, 0.0, 1.0 / sps, db, 1)
    assert db - effective_db(gser) < 0.1
    assert db - effective_db(ser) < 0.25 + two_sd, ser
    # A drifting clock puts the symbol edges everywhere inside the samples;
    # a sample that straddles an edge mixes two symbols, which costs the
    # samples themselves 0.2 to 0.7 dB at these rates (the genie's loss).
    # The loop is held to that bound.
    for ppm in (40.0, -40.0):
        ser, gser = ser_run(kind, sps, m, ppm, 0.3, db, 2)
        assert effective_db(gser) - effective_db(ser) < 0.25 + (0.17 if SANITIZED else 0.1), (ppm, ser, gser)


@pytest.mark.parametrize("kind,sps,m", [("MpskReceiver", 4, 0), ("MpskReceiver", 8, 0), ("RateSync", 5, 4)])
def test_ser_at_10db(kind, sps, m):
    # about 400 errors in 250000 symbols: two standard deviations are 10 %
    # of the rate, 0.12 dB
    n = 80000 if SANITIZED else 250000
    ser, gser = ser_run(kind, sps, m, 0.0, 1.0 / sps, 10.0, 3, n)
    assert 10.0 - effective_db(ser) < 0.25 + (0.2 if SANITIZED else 0.12), ser
    ser, gser = ser_run(kind, sps, m, 40.0, 0.3, 10.0, 4, n)
    assert effective_db(gser) - effective_db(ser) < 0.25 + (0.2 if SANITIZED else 0.12), (ser, gser)


@pytest.mark.parametrize("sps", [3, 8])
@pytest.mark.parametrize("edge", [0.0, 0.37])
def test_quiet_loops_lose_nothing_beyond_the_genie(sps, edge):
    # With both loops quiet only the matched bank stands between the samples
    # and the decisions, so the receiver must decide as well as the genie on
    # the same noisy samples: with the symbol edges on sample edges, and 0.37
    # of a sample inside them, where the bank's fractional arms must weight
    # the straddling samples as the genie does (arms on a half-sample grid
    # lose 0.06 to 0.2 dB there; a timing point a thirtieth of a symbol off
    # costs about 0.035 dB at sps 8, over a loss near 0.015).  The carrier
    # loop is frozen on the right phase (the M-th-power loop holds QPSK on
    # the axes and the receiver turns it by pi/4, so the input is given
    # there); the timing loop pulls in at bn 0.001, whose own jitter costs
    # up to 0.02 dB.
    # (At the default bandwidths, 6 dB and edges on sample edges, the loss is
    # the loops' jitter as the linearised loops predict: about 0.17 dB of
    # timing and 0.1 dB of carrier at sps 8, 0.06 and 0.09 dB at sps 3.)
    db, n_sym, start = 6.0, 40000, 8000
    delay = (1.0 + edge) / sps
    e = n = ge = gn = 0
    for seed in range(3) if SANITIZED else range(6):
        rng = np.random.default_rng(100 + seed)
        sym = qpsk(n_sym, rng)
        x, T = integrated_nrz(sym, sps, 0.0, delay)
        x = x + rng.normal(0, math.sqrt(sps / 10 ** (db / 10) / 2), (len(x), 2)) @ np.array([1, 1j])
        g, ok = genie(x, T, delay, n_sym)
        ge += sym_errors(g[start:], sym[ok][start:])
        gn += len(g) - start
        rx = track.MpskReceiver(m=4, sps=float(sps), pulse="iandd", bn_carrier=0.0, bn_timing=0.001)
        y = np.asarray(rx.steps((0.5 * x * np.exp(-0.25j * np.pi)).astype(np.complex64)))
        es, ns = aligned_errors(y, sym, start)
        e, n = e + es, n + ns
    # about 7000 paired errors (3500 sanitised): the difference's standard
    # deviation is near 0.01 dB (0.015)
    assert effective_db(ge / gn) - effective_db(e / n) < 0.05, (e / n, ge / gn)
