"""Timing loops realise the noise bandwidth and damping they are given.

Each detector's gain is normalised so that, per symbol of timing offset, it
outputs one unit: the loop filter's gains (designed for a unit detector and
a unit NCO) then give the configured bandwidth.  Measured here: the
detector's gain K where the loop settles, with the loop frozen (bn 0) and
the stream delayed by known amounts (noise-free); then the linearised loop
with that gain (the discrete loop the filter drives, including the half
step by which a strobe's correction reaches the next symbol) gives the
realised noise bandwidth, and the damping scales as sqrt(K)."""
import math

import numpy as np
import pytest

from orvane import telemetry, track
from track_loop_models import gains, raised_cosine
from track_signals import shaped

N = 900
ZETA = 0.707
BN = 0.01


def symbols(n, m, seed=3):
    k = np.random.default_rng(seed).integers(0, m, n)
    return np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0.0)))


def rc_stream(a, sps, delay, span=10):
    """Raised-cosine (0.35) pulses sampled at the receiver's instants."""
    n = int((len(a) - span) * sps)
    t = np.arange(n) / sps - delay
    k0 = np.floor(t).astype(np.int64)
    x = np.zeros(n, complex)
    for j in range(-span, span + 1):
        k = k0 + j
        ok = (k >= 0) & (k < len(a))
        x[ok] += a[k[ok]] * raised_cosine(t[ok] - k[ok])
    return x.astype(np.complex64)


def rect_stream(a, sps, delay):
    """Each sample the integral of the rectangular waveform over its period."""
    n = int(len(a) * sps) - 2
    t0 = np.arange(n, dtype=float)
    ks = np.floor(t0 / sps - delay).astype(np.int64)
    x = np.zeros(n, complex)
    for dk in (0, 1):
        k = ks + dk
        ok = (k >= 0) & (k < len(a))
        lo = np.maximum(t0[ok], (k[ok] + delay) * sps)
        hi = np.minimum(t0[ok] + 1, (k[ok] + 1 + delay) * sps)
        x[ok] += a[k[ok]] * np.clip(hi - lo, 0, 1)
    return x.astype(np.complex64)


def real_if(x, f=0.25):
    return (np.sqrt(2) * np.real(x * np.exp(2j * np.pi * f * np.arange(len(x))))).astype(np.float32)


def mean_error(make, x, probe):
    o = make()
    t = telemetry.Telemetry(1 << 16)
    o.set_telemetry(t, "s", 1)
    o.steps(x)
    pid = t.probe_id("s." + probe)
    e = np.array([v for _, v, p in t.read() if p == pid])
    return float(np.mean(e[150:-30]))


def detector_gain(make, stream, probe):
    """-d(mean error)/d(delay) where the frozen loop's error falls through 0."""
    grid = np.linspace(-0.75, 0.75, 13)
    errs = [mean_error(make, stream(d), probe) for d in grid]
    i = next(i for i in range(len(grid) - 1) if errs[i] > 0 >= errs[i + 1])
    d0 = grid[i] - errs[i] * (grid[i + 1] - grid[i]) / (errs[i + 1] - errs[i])
    offs = np.array([-0.04, 0.0, 0.04])
    return -np.polyfit(offs, [mean_error(make, stream(d0 + o), probe) for o in offs], 1)[0]


def phase_averaged_gain(make, stream, sps, mo, phases=8, pull=300):
    """Detector gain where the loop settles, averaged over where its strobes
    fall on the matched stage's sample grid.  The rectangle behind halfbands
    sees few samples per symbol, so its gain moves with that phase; a loop
    meets every phase as its timing wanders.  Each phase: the loop pulls in
    on a stream whose delay places the strobes there, is frozen (bn 0), and
    the stream then steps by small known delays."""
    grid = sps / mo                       # input samples per terminal sample
    offs = np.array([-0.04, 0.0, 0.04])
    ks = []
    for ph in range(phases):
        d = ph / phases * grid / sps      # delay in symbols, one terminal sample swept
        errs = []
        for o in offs:
            x0, x1 = stream(d), stream(d + o)
            n1 = int(pull * sps)
            obj = make()
            obj.bn = 0.02
            obj.steps(x0[:n1])
            obj.bn = 0.0
            t = telemetry.Telemetry(1 << 16)
            obj.set_telemetry(t, "s", 1)
            obj.steps(x1[n1:])
            pid = t.probe_id("s.e")
            e = np.array([v for _, v, q in t.read() if q == pid])
            errs.append(float(np.mean(e[30:-30])))
        ks.append(-np.polyfit(offs, errs, 1)[0])
    return float(np.mean(ks)), ks


def noise_bandwidth(kp, ki, K, a, n=6000):
    """One-sided noise bandwidth (per symbol) of the discrete loop: error
    K (r - p), PI filter, and the phase moved by a u_k + (1 - a) u_(k-1)."""
    p, integ, u_prev = 0.0, 0.0, 0.0
    h = np.empty(n)
    for k in range(n):
        e = K * ((1.0 if k == 0 else 0.0) - p)
        integ += ki * e
        u = kp * e + integ
        h[k] = p
        p += a * u + (1 - a) * u_prev
        u_prev = u
    return 0.5 * float(np.sum(h * h))


def check(K, a, tol=0.10):
    kp, ki = gains(BN, ZETA)
    bn = noise_bandwidth(kp, ki, K, a)
    assert abs(bn / BN - 1) < tol, (K, bn)
    assert abs(math.sqrt(K) - 1) < tol, K          # damping zeta sqrt(K)


CASES = []
for m in (2, 4):
    for ted in ("gardner", "dttl"):
        CASES.append(("SymbolSync", m, ted))
        for pulse, sps, mo in (("rrc", 8.0, 2), ("rrc", 4.0, 4), ("iandd", 4.0, 4), ("iandd", 8.0, 8)):
            CASES.append(("RateSync", m, ted, pulse, sps, mo))
        # The rectangle behind one or two halfbands (averaged over the grid
        # phases; within 5% where the rectangle sees 4 or more samples per
        # symbol, m 4 and 8 here).
        for sps, mo in ((4.0, 2), (8.0, 2), (8.0, 4), (16.0, 8), (16.0, 4)):
            CASES.append(("RateSyncFront", m, ted, "iandd", sps, mo))
for m in (2, 4, 8):
    for pulse, sps in (("iandd", 8.0), ("rrc", 8.0), ("iandd", 5.0)):
        CASES.append(("MpskReceiver", m, pulse, sps))
CASES += [("MpskReceiverR", 4, "rrc", 16.0), ("BpskReceiver", 2, "iandd", 8.0)]


@pytest.mark.parametrize("case", CASES, ids=["-".join(map(str, c)) for c in CASES])
def test_realised_bandwidth_and_damping(case):
    kind, m = case[0], case[1]
    a = symbols(N, m)
    if kind == "SymbolSync":
        ted = case[2]
        K = detector_gain(lambda: track.SymbolSync(sps=4, bn=0.0, zeta=ZETA, ted=ted),
                          lambda d: rc_stream(a, 4, d), "e")
        return check(K, 1.0)
    if kind == "RateSyncFront":
        ted, pulse, sps, mo = case[2:]
        K, _ = phase_averaged_gain(lambda: track.RateSync(sps=sps, m=mo, pulse=pulse, bn=0.0, zeta=ZETA, ted=ted),
                                   lambda d: rect_stream(a, sps, d), sps, mo)
        return check(K, (mo - 1) / mo, 0.05 if mo >= 4 else 0.10)   # m 2: 2 samples a symbol
    if kind == "RateSync":
        ted, pulse, sps, mo = case[2:]
        stream = (lambda d: shaped(a, sps, "rrc", delay=d)[0]) if pulse == "rrc" else (lambda d: rect_stream(a, sps, d))
        K = detector_gain(lambda: track.RateSync(sps=sps, m=mo, pulse=pulse, bn=0.0, zeta=ZETA, ted=ted),
                          stream, "e")
        return check(K, (mo - 1) / mo)
    pulse, sps = case[2], case[3]
    base = (lambda d: shaped(a, sps, "rrc", delay=d)[0]) if pulse == "rrc" else (lambda d: rect_stream(a, sps, d))
    if kind == "MpskReceiverR":
        make = lambda: track.MpskReceiverR(m=m, sps=sps, pulse=pulse, bn_timing=0.0, init_norm_freq=0.25)
        stream = lambda d: real_if(base(d))
    elif kind == "BpskReceiver":
        make = lambda: track.BpskReceiver(sample_rate_hz=sps * 1e6, symbol_rate_hz=1e6, pulse=pulse, bn_timing=0.0)
        stream = base
    else:
        make = lambda: track.MpskReceiver(m=m, sps=sps, pulse=pulse, bn_timing=0.0)
        stream = base
    mo = make().m_out
    K = detector_gain(make, stream, "sync.e")
    check(K, (mo - 1) / mo)
