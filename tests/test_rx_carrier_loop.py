"""The M-PSK receivers' carrier loop realises the bandwidth and damping it is
given, stays stable at every bandwidth it accepts, and its lock tells the truth.

Realised loop: a noise-free stream is run twice, once with a small phase step
in the input; the difference of the two symbol-phase sequences is the loop's
response to the step alone (data, ISI and timing jitter cancel). Once the
step has passed the matched filter the loop runs free from some state, so
the tail is fitted by the per-symbol second-order loop (gains from the gain
rule for a trial bn and zeta, unknown initial phase and frequency); the
fitted bn and zeta are what the loop realises. Its noise bandwidth follows
from those gains through the discrete loop's transfer function.

Lock: a strong tone or DC offset near the carrier captures an M-th-power
loop, and cos(M phase error) then reads a perfect lock; `locked` must fall.
Slips: at the documented lowest operating points a loop realising bn_carrier
does not slip cycles in the symbols counted here."""
import math

import numpy as np
import pytest
from scipy.optimize import least_squares

from conftest import SANITIZED
from mpsk_rx_lib import Pulse, Signal, labels_of

track = pytest.importorskip("orvane.track")
telemetry = pytest.importorskip("orvane.telemetry")

ZETA0 = 0.7071067811865476


def gains(bn, zeta):
    th = bn * 8 * zeta / (4 * zeta * zeta + 1)
    d = 4 * zeta * th + 4 + th * th
    return 8 * zeta * th / d, 4 * th * th / d


def free_run(kp, ki, th, integ, n):
    """Phase error of the per-symbol loop (phase advance kp e + integral)
    after a unit phase step, from the state (th, integ)."""
    out = np.empty(n)
    for k in range(n):
        e = 1.0 - th
        out[k] = e
        integ += ki * e
        th += kp * e + integ
    return out


def noise_bandwidth(kp, ki):
    """One-sided noise bandwidth per symbol of the discrete loop with these gains."""
    w = np.linspace(-math.pi, math.pi, 200001)[1:-1]
    z = np.exp(1j * w)
    g = (kp + ki * z / (z - 1)) / (z - 1)
    h = g / (1 + g)
    return 0.5 * np.trapz(np.abs(h) ** 2, w) / (2 * math.pi)


def symbol_phase(m, y):
    off = math.pi / 4 if m == 4 else 0.0
    return np.angle((y.astype(np.complex128) * np.exp(-1j * off)) ** m) / m


def step_response(kind, m, pulse, sps, bn, zeta, span, delta=0.05, lead=3000):
    n_sym = lead + int(7 / bn) + 200
    p = Pulse("rect" if pulse == "iandd" else "rrc", span=span)
    kw = dict(m=m, sps=float(sps), pulse=pulse, rrc_span=span, bn_carrier=bn, bn_timing=0.01, zeta=zeta, agc=0)
    if kind == "real":
        sig = Signal(m, n_sym, sps, p, 300.0, ppm=0.0, amp=1.0, seed=m, real_if=0.23)
        make = lambda: track.MpskReceiverR(init_norm_freq=0.23, **kw)  # noqa: E731
    else:
        sig = Signal(m, n_sym, sps, p, 300.0, ppm=0.0, amp=1.0, seed=m, freq=0.01)
        make = lambda: track.MpskReceiver(init_norm_freq=0.01, **kw)  # noqa: E731
    s0 = int(sig.centres[lead])
    x = sig.x.astype(np.complex128 if kind != "real" else np.float64)
    if kind == "real":
        # The step on the analytic signal, then back to the real IF.
        from scipy.signal import hilbert
        xa = hilbert(x)
        xs = x.copy()
        xs[s0:] = np.real(xa[s0:] * np.exp(1j * delta))
        runs = [x.astype(np.float32), xs.astype(np.float32)]
    else:
        xs = x.copy()
        xs[s0:] *= np.exp(1j * delta)
        runs = [x.astype(np.complex64), xs.astype(np.complex64)]
    ph = [symbol_phase(m, make().steps(r)) for r in runs]
    return (ph[1] - ph[0]) / delta


def realised(eps, bn, skip=4):
    """(bn, zeta) of the gain rule whose free-running loop fits the response's tail."""
    k = int(np.argmax(np.abs(eps) > 0.3)) + skip
    e = eps[k:k + int(6 / bn)]

    def res(p):
        kp, ki = gains(p[0], p[1])
        return free_run(kp, ki, p[2], p[3], len(e)) - e
    r = least_squares(res, [bn, 0.7, 1 - e[0], 0.0], x_scale=[bn, 0.5, 0.1, bn * bn], xtol=1e-12, ftol=1e-12)
    return r.x[0], r.x[1]


# (kind, m, pulse, sps, bn_carrier, zeta, rrc_span)
LOOPS = [
    ("cplx", 2, "iandd", 2, 0.02, 0.0, 8),
    ("cplx", 4, "iandd", 4, 0.01, 0.0, 8),
    ("cplx", 8, "iandd", 16, 0.05, 0.0, 8),
    ("cplx", 2, "rrc", 4, 0.1, 0.0, 8),
    ("cplx", 4, "rrc", 2, 0.03, 0.0, 8),
    ("cplx", 8, "rrc", 4, 0.02, 0.0, 8),
    ("cplx", 4, "rrc", 4, 0.05, 0.0, 32),
    ("cplx", 8, "rrc", 3, 0.01, 0.5, 16),
    ("cplx", 4, "rrc", 4, 0.02, 2.0, 8),
    ("real", 4, "rrc", 10, 0.03, 0.0, 8),
    ("real", 8, "iandd", 20, 0.01, 1.0, 8),
]


@pytest.mark.parametrize("kind,m,pulse,sps,bn,zeta,span", LOOPS,
                         ids=["%s-%d-%s-sps%d-bn%g-z%g-span%d" % c for c in LOOPS])
def test_carrier_loop_realises_bn_and_zeta(kind, m, pulse, sps, bn, zeta, span):
    eps = step_response(kind, m, pulse, sps, bn, zeta, span)
    b, z = realised(eps, bn)
    z0 = zeta or ZETA0
    assert b == pytest.approx(bn, rel=0.1) and z == pytest.approx(z0, rel=0.1), (b / bn, z / z0)
    # The noise bandwidth those gains give the discrete loop.
    assert noise_bandwidth(*gains(b, z)) == pytest.approx(bn, rel=0.1)


def test_noise_bandwidth_of_the_gain_rule():
    # The discrete loop's noise bandwidth against the design: within 10% over
    # the accepted range from the default damping up (9% high at 0.1 with
    # it), and up to 0.08 at zeta 0.5 (10.5% high at 0.1).
    for bn in (0.001, 0.01, 0.05, 0.1):
        for zeta in (ZETA0, 1.0, 4.0):
            assert noise_bandwidth(*gains(bn, zeta)) == pytest.approx(bn, rel=0.1)
    assert noise_bandwidth(*gains(0.08, 0.5)) == pytest.approx(0.08, rel=0.1)
    assert noise_bandwidth(*gains(0.1, ZETA0)) == pytest.approx(0.1092, abs=5e-4)


def test_jitter_follows_bn_over_esn0():
    # BPSK with the RRC at 15 dB: the loop's phase against the genie's (the
    # same matched filter at the true instants, carrier removed), variance
    # Bn T / (Es/N0) for a loop realising bn (the old loop read 2-2.6 x).
    m, bn, esn0 = 2, 0.03, 15.0
    sig = Signal(m, 30000, 4, Pulse("rrc"), esn0, ppm=0.0, freq=0.01, amp=1.0, seed=5)
    rx = track.MpskReceiver(m=m, sps=4.0, pulse="rrc", bn_carrier=bn, init_norm_freq=0.01)
    y = rx.steps(sig.x).astype(np.complex128)
    g = sig.genie()
    lag = len(g) - len(y)
    best = None
    for L in range(max(lag - 6, 0), lag + 7):
        d = np.angle(y[3000:20000] * np.conj(g[3000 + L:20000 + L]))
        d = np.angle(np.exp(1j * m * d)) / m
        if best is None or np.var(d) < best:
            best = np.var(d)
    assert best / (bn / 10 ** (esn0 / 10)) == pytest.approx(1.0, abs=0.2)


@pytest.mark.parametrize("span", [8, 32])
@pytest.mark.parametrize("bn", [0.001, 0.01, 0.03, 0.05, 0.1])
def test_rrc_receiver_stable_at_every_accepted_bn(bn, span):
    # A clean signal with the carrier at the seed: no symbol errors after
    # the loops settle, and a phase error of a few milliradians (the old
    # loop, seeing its NCO through the filter's delay, read 0.13 rad rms at
    # 0.03 and slipped cycles at 0.05).
    m = 4
    sig = Signal(m, 8000, 4, Pulse("rrc", span=span), 300.0, ppm=0.0, freq=0.0123, amp=1.0, seed=11)
    rx = track.MpskReceiver(m=m, sps=4.0, pulse="rrc", rrc_span=span, bn_carrier=bn, init_norm_freq=0.0123)
    y = rx.steps(sig.x)[3000:-20]   # settled; the stream's tail is the pulses' decay
    ph = symbol_phase(m, y)
    assert np.sqrt(np.mean(ph ** 2)) < (0.05 if bn < 0.01 else 0.01)
    assert np.count_nonzero(np.abs(ph) > math.pi / (2 * m)) == 0
    assert abs(rx.norm_freq - 0.0123) * 4 < 1e-3 and rx.locked == 1


# ---- cycle slips at the lowest operating points -----------------------------------------------
def count_slips(m, y, block=400):
    """Changes of the loop's M-fold rotation between blocks of symbols."""
    ph = np.angle((y.astype(np.complex128) * np.exp(-1j * (math.pi / 4 if m == 4 else 0.0))) ** m)
    k = len(ph) // block
    # The mean M-th-power phasor of each block: its angle wraps by 2 pi on a slip of 2 pi/M.
    mean = np.exp(1j * ph[:k * block]).reshape(k, block).mean(axis=1)
    steps = np.angle(mean[1:] * np.conj(mean[:-1]))
    # A slip moves the symbol phase by 2 pi / M; tracked between blocks it
    # is the unwrapped M-th-power phase leaving its band.
    u = np.unwrap(np.concatenate([[np.angle(mean[0])], np.angle(mean[0]) + np.cumsum(steps)]))
    return int(np.count_nonzero(np.abs(np.diff(np.round(u / (2 * math.pi)))) > 0))


SLIP_SYMS = 60_000 if SANITIZED else 120_000


def reference_slips(m, g, bn, zeta=ZETA0):
    """Slips of the per-symbol loop realising bn exactly (discriminator
    (1/M) sin(M theta)) on the genie's matched-filter outputs."""
    kp, ki = gains(bn, zeta)
    g = g / np.sqrt(np.mean(np.abs(g) ** 2))
    th, integ = 0.0, 0.0
    out = np.empty(len(g), complex)
    for k, v in enumerate(g):
        z = v * complex(math.cos(th), -math.sin(th))
        out[k] = z
        e = math.sin(m * math.atan2(z.imag, z.real)) / m
        integ += ki * e
        th += kp * e + integ
    return count_slips(m, out[3000:])


@pytest.mark.parametrize("sps,ppm", [(2, 0.0), (3, 40.0)])
def test_8psk_rect_slips_as_a_loop_realising_bn(sps, ppm):
    # 8-PSK with the rectangle at its lowest operating point (9 dB Es/N0),
    # the default bandwidth: the receiver slips no more often than the loop
    # that realises bn_carrier exactly, run on the genie's symbols (0-2 each
    # per 117,000 symbols here; 3 per 394,000 counted by hand at sps 2, none
    # in 2.4 million at 10 dB). A loop twice as wide slips about ten times
    # as often (20-26 here), which this count tells apart: the old loop,
    # realising 1.7-1.9 x bn_carrier, slipped 22 times per 200,000 at sps 2
    # and 10 dB.
    m = 8
    sig = Signal(m, SLIP_SYMS, sps, Pulse("rect"), 9.0, ppm=ppm, freq=0.0123, amp=1.0, seed=4)
    rx = track.MpskReceiver(m=m, sps=float(sps), pulse="iandd", init_norm_freq=0.0123)
    got = count_slips(m, rx.steps(sig.x)[3000:-10])
    g = sig.genie()
    ref, wide = reference_slips(m, g, 0.01), reference_slips(m, g, 0.02)
    assert wide >= ref + 6, (ref, wide)        # the count resolves a loop twice as wide
    assert got <= ref + 3, (got, ref, wide)
    assert rx.locked == 1


# ---- lock against tones, DC and false-lock points ----------------------------------------------
def tone_run(cls, m, pulse, sps, esn0, tone_db, tone_off, n_sym, seed=1, dc=False, carrier=0.0123, **kw):
    """The receiver's carrier-lock flag per symbol (telemetry) and its
    symbols, with a CW tone tone_db above the signal power tone_off cycles
    per sample from the carrier (or a complex DC offset)."""
    sig = Signal(m, n_sym, sps, Pulse(pulse), esn0, ppm=0.0, freq=carrier, amp=1.0, seed=seed)
    t = np.arange(len(sig.x))
    a = 10 ** (tone_db / 20)
    x = sig.x + (a * np.ones(len(t)) if dc else a * np.exp(2j * np.pi * ((carrier + tone_off) * t + 0.3)))
    p = "iandd" if pulse == "rect" else "rrc"
    if cls is track.BpskReceiver:
        rx = cls(8e6, 8e6 / sps, carrier_freq_hz=carrier * 8e6, pulse=p, **kw)
    else:
        rx = cls(m=m, sps=float(sps), pulse=p, init_norm_freq=carrier, **kw)
    tlm = telemetry.Telemetry(1 << 21)
    rx.set_telemetry(tlm, "rx")
    pid = tlm.probe_id("rx.car.locked")
    flags, ys = [], []
    xx = x.astype(np.complex64)
    for i in range(0, len(xx), 1 << 15):
        ys.append(rx.steps(xx[i:i + (1 << 15)]))
        r = np.array(tlm.read(), np.float64).reshape(-1, 3)
        flags.append(r[r[:, 2] == pid, 1])
    return rx, np.concatenate(flags).astype(np.int8), np.concatenate(ys), sig


# (receiver, m, pulse, Es/N0, tone dB, tone offset (cycles/sample), DC)
CAPTURES = [
    (track.MpskReceiver, 4, "rrc", 10.0, 10.0, 0.0004, False),
    (track.MpskReceiver, 4, "rrc", 10.0, 10.0, 0.0, True),
    (track.BpskReceiver, 2, "rect", 3.0, 3.0, 0.0005, False),
]


@pytest.mark.parametrize("cls,m,pulse,esn0,tone_db,off,dc", CAPTURES,
                         ids=["%s-%d-%s-%s" % (c[0].__name__, c[1], c[2], "dc" if c[6] else "tone")
                              for c in CAPTURES])
def test_a_tone_that_captures_the_loop_is_not_lock(cls, m, pulse, esn0, tone_db, off, dc):
    # The loop follows the strong unmodulated component (cos(M phase error)
    # near 1); the lock is refused within a few thousand symbols and never
    # held after.
    carrier = 0.0004 if dc else 0.0123
    rx, flags, y, sig = tone_run(cls, m, pulse, 8, esn0, tone_db, off, 12000, dc=dc, carrier=carrier)
    assert rx.lock > rx.lock_thresh          # what the lock average alone would declare
    assert not np.any(flags[3000:]) and rx.locked == 0
    # Without the tone the same receiver locks.
    rx2, flags2, _, _ = tone_run(cls, m, pulse, 8, esn0, -300.0, off, 12000, dc=dc, carrier=carrier)
    assert rx2.locked == 1 and flags2[-1] == 1


def test_weak_tone_keeps_the_lock():
    # A tone 10 dB below the signal leaves the loop on the carrier: locked.
    rx, flags, _, _ = tone_run(track.MpskReceiver, 4, "rrc", 8, 10.0, -10.0, 0.0004, 12000)
    assert rx.locked == 1 and np.mean(flags[4000:]) == 1.0


@pytest.mark.parametrize("m,span,mult", [(4, 16, 1.2), (4, 24, 3.0), (8, 12, 2.0), (8, 32, 3.0)])
def test_seeds_beyond_the_pull_in_never_declare_off_the_carrier(m, span, mult):
    # Seeds 1.2 to 3 times the span-8 figures the old loop documented (QPSK
    # 0.006, 8-PSK 0.003 of the symbol rate), where it settled 0.011 or 0.0056
    # of the symbol rate off the carrier and declared lock: the loop either
    # pulls in or does not declare.
    base = 0.006 if m == 4 else 0.003
    n = 2 if SANITIZED else 3
    for s in range(n):
        off = base * mult * (1 if s % 2 else -1)
        sig = Signal(m, 15000, 8, Pulse("rrc", span=span), 300.0, ppm=0.0, freq=0.0123 + off / 8, amp=1.0, seed=s)
        rx = track.MpskReceiver(m=m, sps=8.0, pulse="rrc", rrc_span=span, init_norm_freq=0.0123)
        y = rx.steps(sig.x)
        on = abs(rx.norm_freq - sig.carrier) * 8 < 1e-3
        assert on or (rx.locked == 0 and rx.lock_time == -1), (s, (rx.norm_freq - 0.0123) * 8)
        if rx.locked:
            assert np.count_nonzero(np.abs(symbol_phase(m, y[-2000:-20])) > math.pi / (2 * m)) == 0


# ---- Costas ----------------------------------------------------------------------------------------
def costas_stream(n_sym, tsamps, esn0_db, tone_db, seed=2, freq=0.002):
    rng = np.random.default_rng(seed)
    a = rng.choice([-1.0, 1.0], n_sym)
    t = np.arange(n_sym * tsamps)
    s = np.repeat(a, tsamps) * np.exp(1j * (2 * np.pi * freq * t + 0.4))
    sd = math.sqrt(tsamps / 10 ** (esn0_db / 10) / 2)
    noise = sd * (rng.standard_normal(len(t)) + 1j * rng.standard_normal(len(t)))
    tone = 10 ** (tone_db / 20) * np.exp(2j * np.pi * ((freq + 0.0004) * t + 1.0))
    return (s + noise + tone).astype(np.complex64), a


@pytest.mark.parametrize("tone_db", [3.0, 10.0])
def test_costas_tone_is_not_lock(tone_db):
    x, _ = costas_stream(6000, 8, 10.0, tone_db)
    c = track.Costas(bn=0.02, tsamps=8, init_norm_freq=0.002)
    tlm = telemetry.Telemetry(1 << 18)
    c.set_telemetry(tlm, "car")
    c.steps(x)
    r = np.array(tlm.read(), np.float64).reshape(-1, 3)
    flags = r[r[:, 2] == tlm.probe_id("car.locked"), 1]
    assert c.lock_metric > 0.78                 # the metric alone would hold a lock
    assert not np.any(flags[500:]) and not c.locked
    # The same stream without the tone locks.
    x0, _ = costas_stream(6000, 8, 10.0, -300.0)
    c0 = track.Costas(bn=0.02, tsamps=8, init_norm_freq=0.002)
    c0.steps(x0)
    assert c0.locked


COSTAS_REFUSALS = [
    (track.Costas, dict(bn=0.5), "bn must be in [0, 0.1], got 0.5"),
    (track.Costas, dict(bn=-0.01), "bn must be in [0, 0.1], got -0.01"),
    (track.Costas, dict(zeta=0.0), "zeta must be in (0, 10], got 0"),
    (track.Costas, dict(init_norm_freq=1200.0), "init_norm_freq must be in [-0.5, 0.5], got 1200"),
    (track.Costas, dict(bn_fll=float("nan")), "bn_fll must be in [0, 0.25], got nan"),
    (track.Costas, dict(tsamps=2 ** 33), "tsamps must be in [0, 4294967296], got 8589934592"),
    (track.CarrierMpsk, dict(m=3), "m must be in {2, 4, 8}, got 3"),
    (track.CarrierMpsk, dict(bn=10.0), "bn must be in [0, 0.1], got 10"),
    (track.CarrierMpsk, dict(init_norm_freq=-0.6), "init_norm_freq must be in [-0.5, 0.5], got -0.6"),
]


@pytest.mark.parametrize("cls,kw,text", COSTAS_REFUSALS, ids=[str(i) for i in range(len(COSTAS_REFUSALS))])
def test_carrier_loop_refusals(cls, kw, text):
    with pytest.raises(ValueError) as ei:
        cls(**kw)
    assert str(ei.value) == text


def test_carrier_loop_setters_check_their_range():
    for c in (track.Costas(), track.CarrierMpsk()):
        for name, bad, good in (("bn", 0.2, 0.1), ("norm_freq", 0.7, -0.5), ("bn_fll", -1.0, 0.25)):
            with pytest.raises(ValueError, match="^%s must be in " % name):
                setattr(c, name, bad)
            setattr(c, name, good)
            assert getattr(c, name) == good
        with pytest.raises(ValueError, match=r"^bn must be in \[0, 0.1\], got 1$"):
            c.configure(1.0, 0.7)
        with pytest.raises(ValueError, match=r"^zeta must be in \(0, 10\], got nan$"):
            c.configure(0.01, float("nan"))
        c.configure(0.01, 0.7)
        assert c.bn == 0.01
    c = track.Costas()
    with pytest.raises(ValueError, match=r"^up_thresh must be in \[0, 1\], got 1.5$"):
        c.configure_lock(1.5, 0.8, 8, 32)
    with pytest.raises(ValueError, match=r"^down_thresh must be in \[0, 0.9\], got 0.95$"):
        c.configure_lock(0.9, 0.95, 8, 32)
    c.configure_lock(0.9, 0.8, 8, 32)


def test_real_if_receiver_refuses_a_tone():
    # MpskReceiverR: a CW tone 10 dB above a QPSK signal on the real IF, near
    # its carrier, captures the loop; the lock is refused.
    f0 = 0.23
    sig = Signal(4, 12000, 16, Pulse("rrc"), 12.0, ppm=0.0, amp=1.0, seed=2, real_if=f0)
    t = np.arange(len(sig.x))
    # The real signal's power is half its complex amplitude squared; the tone's likewise.
    tone = math.sqrt(10.0) * np.cos(2 * np.pi * (f0 + 0.0002) * t + 0.7)
    for x, want in ((sig.x, 1), ((sig.x + tone).astype(np.float32), 0)):
        rx = track.MpskReceiverR(m=4, sps=16.0, pulse="rrc", init_norm_freq=f0)
        rx.steps(x[:len(x) // 2])
        rx.steps(x[len(x) // 2:])
        assert rx.locked == want, (want, rx.lock, rx.norm_freq - f0)


# ---- idle runs of one repeated symbol --------------------------------------------------------------
@pytest.mark.parametrize("pulse", ["rect", "rrc"])
def test_idle_run_keeps_the_carrier(pulse):
    # An idle stretch of one repeated symbol is a bare carrier: the lock is
    # refused (the unmodulated look) and the timing loop, without
    # transitions, unlocks too, yet the carrier loop still tracks it and must
    # hold its frequency (there it had leaked back to the centre, 0.024 of
    # the symbol rate away at this bn, and slipped off the carrier for good
    # until the data pulled it in again), then lock again on the data.
    g = np.random.default_rng(4)
    f, sps, n_data, n_idle = 0.003, 8, 6000, 8000
    lab = np.r_[g.integers(0, 4, n_data), np.full(n_idle, 2), g.integers(0, 4, n_data)]
    a = np.exp(1j * (math.pi / 4 + math.pi / 2 * lab))
    if pulse == "rect":
        s = np.repeat(a, sps)
    else:
        p = Pulse("rrc")
        h = p(np.arange(-8 * sps, 8 * sps + 1) / sps)
        up = np.zeros(len(a) * sps, complex)
        up[::sps] = a
        s = np.convolve(up, h / math.sqrt(np.sum(h * h)) * math.sqrt(sps))[:len(up)]
    t = np.arange(len(s))
    x = s * np.exp(1j * (2 * math.pi * f * t + 0.5)) + g.normal(0, math.sqrt(0.05), (len(s), 2)) @ [1, 1j]
    x = x.astype(np.complex64)
    rx = track.MpskReceiver(m=4, sps=float(sps), pulse="iandd" if pulse == "rect" else "rrc", bn_carrier=0.05)
    rx.steps(x[:n_data * sps])
    assert rx.locked == 1 and abs(rx.norm_freq - f) < 1e-4
    worst = 0.0
    for k in range(n_data, n_data + n_idle, 1000):
        rx.steps(x[k * sps:(k + 1000) * sps])
        worst = max(worst, abs(rx.norm_freq - f))
    assert rx.locked == 0                    # the refusal stands
    assert worst < 1e-4, worst               # 0.0008 of the symbol rate
    rx.steps(x[(n_data + n_idle) * sps:])
    assert rx.locked == 1 and abs(rx.norm_freq - f) < 1e-4
