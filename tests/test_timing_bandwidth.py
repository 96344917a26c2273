"""The timing loop's widest bandwidth: RateSync and the receivers accept a bn
only where the loop both realises it and keeps tracking.

Two limits meet.  The loop is updated once per symbol and a strobe's
correction reaches the next strobe only by (m - 1)/m of it, so its noise
bandwidth rises past the configured one as bn grows: the limit is where the
discrete loop is 10% over (computed here from the loop's own recursion).
And the detector's own noise (the raised cosine's pattern noise at the
mid-symbol gate, growing as the roll-off shrinks, plus noise at Es/N0 10 dB)
makes a wide loop leave the S-curve and slip: measured per pulse, roll-off
and detector.  At the widest accepted bn the realised bandwidth and damping
are within 10% and the rate tracks within 5%, clean and at 10 dB."""
import math
import re

import numpy as np
import pytest

from orvane import telemetry, track
from test_track_loop_bandwidth import detector_gain, noise_bandwidth, rect_stream, symbols
from track_loop_models import gains
from track_signals import shaped

ZETA = 0.707


def delay_limit(m, zeta=ZETA, tol=0.10):
    """Widest bn (at most 0.1) the discrete loop realises within tol."""
    a = (m - 1) / m
    ok = lambda bn: noise_bandwidth(*gains(bn, zeta), 1.0, a) <= bn * (1 + tol)
    if ok(0.1):
        return 0.1
    lo, hi = 1e-3, 0.1
    for _ in range(22):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if ok(mid) else (lo, mid)
    return lo


def near(got, lim):
    """The named limit: the computed one, at most 1e-4 below it."""
    return -1e-9 <= lim - got < 1e-4


def limit_of(make):
    """The limit the object names when asked for more than 0.1 allows, or
    0.1 when it takes that."""
    try:
        make(0.1)
    except ValueError as e:
        return float(re.search(r"at most ([0-9.e-]+)", str(e)).group(1))
    return 0.1


# (pulse, beta, ted, m, detector limit as measured)
LIMITS = [("rrc", 0.35, "gardner", 2, 0.04), ("rrc", 0.35, "dttl", 2, 0.07), ("rrc", 0.2, "gardner", 4, 0.02),
          ("rrc", 0.3, "gardner", 4, 0.02), ("rrc", 0.05, "gardner", 2, 0.0025), ("iandd", 0.35, "gardner", 2, 0.06),
          ("iandd", 0.35, "gardner", 4, 0.06), ("iandd", 0.35, "dttl", 2, 0.08), ("iandd", 0.35, "dttl", 4, 0.08),
          ("rrc", 1.0, "dttl", 8, 0.1)]


@pytest.mark.parametrize("pulse,beta,ted,m,det", LIMITS, ids=["-".join(map(str, c)) for c in LIMITS])
def test_refused_beyond_the_limit_accepted_at_it(pulse, beta, ted, m, det):
    lim = min(det, delay_limit(m))
    make = lambda bn: track.RateSync(sps=8.0, m=m, pulse=pulse, beta=beta, ted=ted, bn=bn)
    got = limit_of(make)
    assert near(got, lim), (got, lim)
    r = make(got)                                     # the named limit itself is accepted
    if got == 0.1:
        return
    with pytest.raises(ValueError, match="bn must be at most"):
        r.configure(got * 1.01, ZETA)
    with pytest.raises(ValueError, match="bn must be at most"):
        r.bn = got * 1.01
    assert r.bn == got
    r.configure(got, ZETA)


def test_refusal_messages_and_nothing_changes():
    r = track.RateSync(sps=8.0, bn=0.01)
    before = r.get_state()
    msg = ("bn must be at most 0.04 for this pulse, beta, ted, m 2 and zeta 0.707 (the widest the timing loop "
           "realises and tracks at), got 0.05")
    for call in (lambda: track.RateSync(sps=8.0, bn=0.05), lambda: r.configure(0.05, 0.707),
                 lambda: setattr(r, "bn", 0.05)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == msg
    assert r.bn == 0.01 and r.get_state() == before
    # The discrete loop's excess bandwidth depends on the damping: the limit
    # follows it.
    for zeta in (0.5, 0.707, 2.0):
        got = limit_of(lambda bn: track.RateSync(sps=8.0, pulse="iandd", bn=bn, zeta=zeta))
        assert near(got, min(0.06, delay_limit(2, zeta))), (zeta, got)


RX = [(track.MpskReceiver, dict(m=4, sps=8.0, pulse="rrc"), 0.04),
      (track.MpskReceiver, dict(m=4, sps=8.0, pulse="rrc", m_out=2, rrc_beta=0.2), 0.02),
      (track.MpskReceiver, dict(m=2, sps=8.0, pulse="iandd"), None),
      (track.MpskReceiverR, dict(m=4, sps=32.0, pulse="rrc"), 0.04),
      (lambda **k: track.BpskReceiver(8e6, 1e6, **k), dict(pulse="iandd"), None)]


@pytest.mark.parametrize("cls,kw,det", RX, ids=range(len(RX)))
def test_receivers_refuse_bn_timing_beyond_the_limit(cls, kw, det):
    mo = cls(**kw).m_out
    lim = min(det if det is not None else 0.06, delay_limit(mo))
    with pytest.raises(ValueError) as e:
        cls(bn_timing=0.1, **kw)
    got = float(re.search(r"bn_timing must be at most ([0-9.e-]+) for this pulse, rrc_beta, m_out %d" % mo,
                          str(e.value)).group(1))
    assert near(got, lim), (got, lim)
    assert cls(bn_timing=got, **kw).m_out == mo


# Realised bandwidth and damping at the widest accepted bn: the detector's
# gain K where the loop settles (frozen loop, known delays), then the
# discrete loop with that gain and the strobe's (m - 1)/m reach.
BW = [("RateSync", "rrc", 0.35, "gardner", 8.0, 2), ("RateSync", "iandd", 0.35, "gardner", 8.0, 4),
      ("RateSync", "iandd", 0.35, "dttl", 8.0, 8), ("RateSync", "rrc", 0.35, "dttl", 8.0, 4),
      ("RateSync", "rrc", 1.0, "dttl", 8.0, 2),
      ("MpskReceiver", "rrc", 0.35, "gardner", 8.0, 0)]


@pytest.mark.parametrize("kind,pulse,beta,ted,sps,mo", BW, ids=["-".join(map(str, c)) for c in BW])
def test_realised_bandwidth_and_damping_at_the_limit(kind, pulse, beta, ted, sps, mo):
    a = symbols(700, 4)
    stream = (lambda d: shaped(a, sps, "rrc", beta=beta, delay=d)[0]) if pulse == "rrc" else \
        (lambda d: rect_stream(a, sps, d))
    if kind == "RateSync":
        make = lambda bn: track.RateSync(sps=sps, m=mo, pulse=pulse, beta=beta, ted=ted, bn=bn, zeta=ZETA)
        probe = "e"
    else:
        make = lambda bn: track.MpskReceiver(m=4, sps=sps, pulse=pulse, rrc_beta=beta, bn_timing=bn)
        mo = make(0.0).m_out
        probe = "sync.e"
    bn = limit_of(make)
    K = detector_gain(lambda: make(0.0), stream, probe)
    realised = noise_bandwidth(*gains(bn, ZETA), K, (mo - 1) / mo)
    assert abs(realised / bn - 1) < 0.10, (bn, K, realised)
    assert abs(math.sqrt(K) - 1) < 0.10, K


# Tracking at the widest accepted bn: the rate stays within 5% of the true
# one after pull-in, clean and at Es/N0 10 dB (one step wider the loops
# slipped, the rate running 6-47% off).
TRACK = [("RateSync", "rrc", 0.35, 4, "gardner", 8.0, 2), ("RateSync", "rrc", 0.2, 16, "gardner", 16.0, 8),
         ("RateSync", "rrc", 0.35, 8, "dttl", 4.0, 4), ("RateSync", "rrc", 1.0, 8, "gardner", 2.0, 2),
         ("RateSync", "iandd", 0.35, 8, "gardner", 16.0, 4), ("RateSync", "iandd", 0.35, 8, "dttl", 8.0, 8),
         ("MpskReceiver", "rrc", 0.35, 8, "gardner", 8.0, 4), ("MpskReceiver", "iandd", 0.35, 8, "gardner", 4.0, 2)]


@pytest.mark.parametrize("kind,pulse,beta,span,ted,sps,mo", TRACK, ids=["-".join(map(str, c)) for c in TRACK])
def test_tracks_at_the_limit(kind, pulse, beta, span, ted, sps, mo):
    a = symbols(2200, 4, seed=11)
    x = (shaped(a, sps, "rrc", beta=beta, span=span, delay=0.3)[0] if pulse == "rrc" else rect_stream(a, sps, 0.3))
    rng = np.random.default_rng(5)
    noisy = x + (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x))) * math.sqrt(sps / 2 * 0.1)
    if kind == "RateSync":
        make = lambda bn: track.RateSync(sps=sps, m=mo, pulse=pulse, beta=beta, span=span, ted=ted, bn=bn)
        pref = "s"
    else:
        make = lambda bn: track.MpskReceiver(m=4, sps=sps, m_out=mo, pulse=pulse, rrc_beta=beta, rrc_span=span,
                                             bn_timing=bn)
        pref = "s.sync"
    bn = limit_of(make)
    for sig in (x, noisy):
        o = make(bn)
        t = telemetry.Telemetry(1 << 16)
        o.set_telemetry(t, "s", 1)
        o.steps(sig.astype(np.complex64))
        pid = t.probe_id(pref + ".rate")
        rate = np.array([v for _, v, p in t.read() if p == pid])[600:]
        assert np.max(np.abs(rate / sps - 1)) < 0.05, (bn, np.max(np.abs(rate / sps - 1)))
