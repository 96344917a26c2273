"""CarrierNda realises the noise bandwidth and damping it is given, on M-PSK,
at every arm length it accepts.

Two things set the loop's dynamics beyond the gain rule: the discriminator's
slope on data (a window of the arm that straddles a symbol change holds two
symbols, whose M-th power points off the carrier) and the loop's delay (the
arm's centre lags its newest sample, and the NCO takes a correction a sample
later).  Measured here:
  - the slope on rectangular M-PSK, by the frozen loop's mean error at known
    phase offsets, against the slope the gains are divided by;
  - the real loop's step response on a bare carrier (where the slope is 1,
    so the loop runs 1/slope wider) against the linear model of the loop
    (arm, latency, PI filter; scipy.signal.lfilter), which checks the model's
    delays;
  - with that model and the measured slope, the realised noise bandwidth
    (sum of the squared impulse response over 2) and damping (overshoot of
    the step response, through the continuous second-order loop) within 10%
    of bn and zeta, across M = 2, 4, 8 and arms of 2 to 32 samples at a half
    and the whole of the widest bn each arm allows;
  - and directly, the step response on M-PSK at the default arm (averaged over
    data: the loop with and without the step on the same symbols)."""
import math
import struct

import numpy as np
import pytest
from scipy import signal as scipy_signal

from orvane import telemetry, track
from test_track_carrier_nda import data_slope

CarrierNda = track.CarrierNda
TWO_PI = 2 * math.pi


def psk(rng, n, m):
    k = rng.integers(0, m, n)
    return np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0.0)))


def bn_max(arm):
    return 0.04 / (arm + 1)


def gains_rad(c):
    """The loop's PI gains per radian of discriminator angle (the blob holds
    them per cycle, over the bare carrier's slope of 2)."""
    kp, ki = struct.unpack_from("<dd", c.get_state(), 32)
    return kp * TWO_PI * 2, ki * TWO_PI * 2


def model_response(kp, ki, arm, slope, n):
    """Impulse response of the linear loop: phase error p = theta - est, the
    arm's moving average a of p, e = slope * a, u = kp e + the integral of
    ki e, and the estimate moved by u two samples on (est_k - est_(k-1) =
    u_(k-2)): est / theta = slope A N x^2 / ((1 - x)^2 + slope A N x^2), A
    the arm, N = kp (1 - x) + ki, x the unit delay."""
    a = np.ones(arm) / arm
    num = slope * np.convolve(np.convolve(a, [kp + ki, -kp]), [0.0, 0.0, 1.0])
    den = np.zeros(num.size)
    den[:3] = [1.0, -2.0, 1.0]
    den = den + num
    x = np.zeros(n)
    x[0] = 1.0
    return scipy_signal.lfilter(num, den, x)


_ZETAS = np.linspace(0.05, 5.0, 400)
_OVERSHOOTS = None


def _overshoot_table():
    """Peak overshoot of the step response of the second-order loop
    H(s) = (2 zeta wn s + wn^2) / (s^2 + 2 zeta wn s + wn^2) on a grid of zeta
    (it falls as zeta rises), worked out once: with wn = 1 the error after a
    unit step is exp(-zeta t) (cos(wd t) - zeta sin(wd t) / wd), wd =
    sqrt(1 - zeta^2) (imaginary above zeta 1), and the overshoot is its
    most negative value."""
    global _OVERSHOOTS
    if _OVERSHOOTS is None:
        t = np.linspace(0.0, 80.0, 16000)[None, :]
        z = _ZETAS[:, None]
        wd = np.sqrt(1.0 - z * z + 0j)
        err = np.real(np.exp(-z * t) * (np.cos(wd * t) - z * np.sin(wd * t) / wd))
        _OVERSHOOTS = -err.min(axis=1)
    return _OVERSHOOTS


def bandwidth_and_damping(h):
    """One-sided noise bandwidth (per sample) of the impulse response h, and
    the damping of the continuous second-order loop with the overshoot of its
    step response."""
    over = np.cumsum(h).max() - 1.0
    table = _overshoot_table()
    zeta = float(np.interp(-over, -table, _ZETAS))
    return 0.5 * float(np.sum(h * h)), zeta


def de_bruijn(m):
    """The labels 0..m-1 in a cycle of m^2 that holds every ordered pair once."""
    a, seq = [0] * 4, []

    def db(t, p):
        if t > 2:
            if 2 % p == 0:
                seq.extend(a[1:p + 1])
        else:
            a[t] = a[t - p]
            db(t + 1, p)
            for j in range(a[t - p] + 1, m):
                a[t] = j
                db(t + 1, t)
    db(1, 1)
    return np.array(seq)


def measured_slope(sps, n, m, th=0.02):
    """The frozen loop's (bn 0) mean error per radian of phase offset over
    twice the bare carrier's slope, on noise-free rectangular M-PSK: the mean
    of cos(M phi) over the arm outputs.  The symbols run through every
    ordered pair equally often (an arm output depends on one pair at most),
    so the mean over them is the mean over random data."""
    k = np.tile(de_bruijn(m), max(4, 256 // (m * m)))
    x = np.repeat(np.exp(2j * np.pi * k / m), sps)
    es = []
    for t in (-th, th):
        c = CarrierNda(bn=0.0, sps=sps, n=n, m=m)
        tl = telemetry.Telemetry(1 << 22)
        c.set_telemetry(tl, "c", 1)
        c.steps((x * np.exp(1j * t)).astype(np.complex64))
        pid = tl.probe_id("c.e")
        es.append(np.mean([v for _, v, p in tl.read() if p == pid][sps:-sps + 1 or None]))
    # The error is (2/M) sin(M (phi + th)): the difference is the slope times
    # sin(M th) / (M th).
    return (es[1] - es[0]) / (2 * th) / 2 / (math.sin(m * th) / (m * th))


# (sps, n): arms of 2 to 32 samples, a quarter, half and all of a symbol.
GEOMETRIES = [(8, 4), (16, 4), (32, 4), (64, 4), (128, 4), (2, 1), (8, 1), (32, 1), (16, 2), (64, 2), (24, 3)]
CASES = [(m, sps, n) for m in (2, 4, 8) for sps, n in GEOMETRIES]


@pytest.mark.parametrize("m,sps,n", CASES, ids=["m%d-sps%d-n%d" % c for c in CASES])
def test_realised_bandwidth_and_damping_on_mpsk(m, sps, n):
    arm = sps // n
    k_true = measured_slope(sps, n, m)
    k_design = data_slope(sps, n, m)
    # The loop divides its gains by the slope it works out for its geometry.
    assert k_true == pytest.approx(k_design, abs=0.005)
    for bn, zeta in ((bn_max(arm), 0.707), (bn_max(arm) / 2, 0.707), (bn_max(arm) / 2, 1.0)):
        c = CarrierNda(bn=bn, zeta=zeta, sps=sps, n=n, m=m)
        kp, ki = gains_rad(c)
        h = model_response(kp, ki, arm, k_true, int(40 / bn))
        got_bn, got_zeta = bandwidth_and_damping(h)
        assert got_bn == pytest.approx(bn, rel=0.10), (bn, zeta)
        assert got_zeta == pytest.approx(zeta, rel=0.10), (bn, zeta)


def pi_output_response(c, x, at, th):
    """The loop's phase corrections per sample (radians) answering a phase
    step of th at sample `at`, over the step: the PI output u = kp e + integ
    rebuilt from the error probe (the integrator's own sum), the same loop
    without the step subtracted."""
    kp, ki = struct.unpack_from("<dd", c.get_state(), 32)
    blob = c.get_state()
    us = []
    for v in (x, x * np.exp(1j * th * (np.arange(x.size) >= at))):
        c.set_state(blob)
        tl = telemetry.Telemetry(1 << 22)
        c.set_telemetry(tl, "c", 1)
        c.steps(v.astype(np.complex64))
        pid = tl.probe_id("c.e")
        e = np.array([q for _, q, p in tl.read() if p == pid], float)
        us.append(kp * e + np.cumsum(ki * e))
        c.set_telemetry(None, "c")
    return (us[1] - us[0])[at:] * TWO_PI / th


@pytest.mark.parametrize("m,sps,n", [(4, 8, 4), (8, 8, 4), (2, 8, 1), (4, 32, 4), (8, 64, 2), (4, 64, 2), (2, 96, 3)])
def test_bare_carrier_step_follows_the_model(m, sps, n):
    # No symbol changes: the discriminator's slope is that of a bare carrier,
    # 1/data_slope above the data's, and the real loop's response over the
    # step follows the model's with that slope, delays included.
    arm = sps // n
    bn = bn_max(arm)
    c = CarrierNda(bn=bn, sps=sps, n=n, m=m)
    at, nn = int(2 / bn), int(30 / bn)
    h = pi_output_response(c, np.full(at + nn, np.exp(0.1j)), at, 0.04)
    kp, ki = gains_rad(c)
    want = model_response(kp, ki, arm, 1.0, nn + 2)[2:]   # the corrections lead the estimate by 2 samples
    assert np.max(np.abs(h - want)) < 0.02 * np.max(np.abs(want))
    assert bandwidth_and_damping(h)[0] == pytest.approx(bandwidth_and_damping(want)[0], rel=0.03)


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("bn, zeta", [(0.006, 0.707), (0.004, 1.0), (0.002, 0.5)])
def test_default_arm_step_on_mpsk(m, bn, zeta):
    # The loop's phase-correction response to a small phase step on
    # rectangular M-PSK at the default arm (sps 8, n 4), averaged over two
    # symbol streams, each against the same stream without the step (the
    # data's own jitter cancels); a short moving average (2 symbols) takes
    # out what is left of it before squaring.
    at, nn = int(20 / bn), int(14 / bn)
    hs = []
    for seed in (100, 101):
        x = np.repeat(psk(np.random.default_rng(seed), (at + nn) // 8 + 1, m), 8)[:at + nn] * np.exp(0.1j)
        hs.append(pi_output_response(CarrierNda(bn=bn, zeta=zeta, sps=8, n=4, m=m), x, at - 5, 0.04))
    h = np.convolve(np.mean(hs, axis=0), np.ones(16) / 16)[:nn]
    got_bn, got_zeta = bandwidth_and_damping(h)
    assert np.cumsum(h)[-1] == pytest.approx(1.0, abs=0.02)
    assert got_bn == pytest.approx(bn, rel=0.10)
    assert got_zeta == pytest.approx(zeta, rel=0.10)
