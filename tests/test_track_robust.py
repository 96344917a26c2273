"""Timing and receiver loops off their design point: one impulse (also among
the first symbols after reset), a NaN, an infinity, a run of NaNs, a level step of +-60 dB, a cold start far above the
nominal level, a burst after exact zeros or after near-silence.  After each,
the object must produce symbols at the nominal rate again within 2000
symbols of the disturbance's end, decide the next 20000 at Es/N0 10 dB
within 0.5 dB of theory, hold no NaN in its state blob, and let go of lock
on noise alone."""
import math
import struct

import numpy as np
import pytest
from scipy import stats

from conftest import SANITIZED
from mpsk_rx_lib import Pulse, Signal, align, labels_of, ser_theory
from orvane import agc, track
from track_loop_models import gains, timing_stream

ESN0 = 10.0
LEAD = 3000                          # symbols tracked before the disturbance
SETTLE = 2000                        # symbols allowed to recover
N_SER = 8000 if SANITIZED else 20000  # symbols scored
TAIL = 300
NOISE_SYMS = 8000                    # noise alone: the receivers' lock averages run to thousands of symbols
N_SYM = LEAD + SETTLE + N_SER + TAIL

# disturbance name: (kind, argument)
DISTURBANCES = {
    "impulse 1e3": ("sample", 1e3),
    "impulse 1e30": ("sample", 1e30),
    "impulse 1e15 at start-up": ("early", 1e15),
    "NaN": ("sample", math.nan),
    "inf": ("sample", math.inf),
    "1000 NaN": ("nan_run", 1000),
    "+60 dB step": ("step", 1e3),
    "-60 dB step": ("step", 1e-3),
    "cold start x50": ("cold", 50.0),
    "cold start x500": ("cold", 500.0),
    "burst after zeros": ("burst", 0.0),
    "burst after -80 dB noise": ("burst", 1e-4),
}


class Case:
    """A stream, the object under test and how its symbols are judged."""

    def __init__(self, kind):
        self.kind = kind
        rng = np.random.default_rng(7)
        if kind == "SymbolSync":
            # Raised-cosine pulses sampled with white noise: the sampled
            # symbols see Es/N0 directly, as after a matched filter.
            x, self.T = timing_stream(rng, N_SYM + 20, 4, 30.0, 0.37, 1.0, ESN0)
            self.x, self.m, self.amp, self.tau0 = x, 4, 1.0, 0.37 * self.T
            a = np.exp(1j * np.pi / 4 * (2 * np.arange(4) + 1))
            self.labels = None          # taken from the model's symbols below
            self._rng_syms = a
            self.noise_var = 10 ** (-ESN0 / 10)
            return
        m = 2 if kind == "BpskReceiver" else 4
        real_if = 0.25 + 1e-4 if kind == "MpskReceiverR" else None
        sps = 16.0 if real_if else 8.0
        freq = 0.0 if kind == "RateSync" else 2e-4
        s = Signal(m, N_SYM, sps, Pulse("rrc"), ESN0, ppm=30.0, freq=freq, amp=1.0 if kind == "RateSync" else 0.05,
                   seed=11, real_if=real_if)
        self.x, self.T, self.m, self.amp, self.tau0 = s.x, s.T, m, s.amp, s.tau0
        self.labels = s.labels
        es = s.amp ** 2 * s.T
        self.noise_var = (es / 2 if real_if else es) / 10 ** (ESN0 / 10)
        self.sig = s

    def make(self):
        k = self.kind
        if k == "SymbolSync":
            return track.SymbolSync(sps=4, bn=0.01)
        if k == "RateSync":
            return track.RateSync(sps=8.0)
        if k == "BpskReceiver":
            return track.BpskReceiver(sample_rate_hz=8e6, symbol_rate_hz=1e6, carrier_freq_hz=2e-4 * 8e6,
                                      pulse="rrc")
        if k == "MpskReceiverR":
            return track.MpskReceiverR(m=4, sps=16.0, pulse="rrc", init_norm_freq=0.25)
        return track.MpskReceiver(m=4, sps=8.0, pulse="rrc", init_norm_freq=0.0)

    def sample_at(self, k_sym):
        return int(self.tau0 + k_sym * self.T)

    def noise(self, n, rng):
        if self.x.dtype == np.float32:
            return rng.normal(0, math.sqrt(self.noise_var / 2), n).astype(np.float32)
        return (math.sqrt(self.noise_var / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(
            np.complex64)


CASES = {}


def case(kind):
    if kind not in CASES:
        CASES[kind] = Case(kind)
    return CASES[kind]


def disturbed(c, name):
    """The stream with the disturbance applied and the sample where it ends."""
    what, arg = DISTURBANCES[name]
    x = c.x.copy()
    d0 = c.sample_at(LEAD)
    rng = np.random.default_rng(3)
    if what == "sample":
        x[d0] = arg
        return x, d0 + 1
    if what == "early":
        # among the first strobes after reset, while the loops' averages start
        d = c.sample_at(10)
        x[d] = arg
        return x, d + 1
    if what == "nan_run":
        x[d0:d0 + arg] = math.nan
        return x, d0 + arg
    if what == "step":
        x[d0:] *= np.float32(arg)
        return x, d0
    if what == "cold":
        return (x * np.float32(arg)), 0
    # a burst: exact zeros, or noise far below the burst's own, before it
    x[:d0] = 0 if arg == 0.0 else c.noise(d0, rng) * np.float32(arg)
    return x, d0


def decide(c, y):
    """Labels of the symbols y (RateSync and SymbolSync: the constellation's
    rotation removed by the fourth-power estimate first)."""
    y = np.asarray(y, np.complex128)
    if c.kind in ("RateSync", "SymbolSync"):
        rot = np.angle(np.mean(y ** 4)) / 4 - np.pi / 4
        y = y * np.exp(-1j * rot)
    return labels_of(c.m, y)


def symbol_errors(c, y, first_sym):
    """Errors of y against the transmitted labels, lag and rotation searched
    around the symbol the window starts at."""
    rx = decide(c, y)
    if c.kind == "SymbolSync":
        # the stream's own symbols: regenerate them as timing_stream does
        from track_loop_models import psk_symbols
        tx = np.asarray(psk_symbols(np.random.default_rng(7), N_SYM + 20, 4)[1])
    else:
        tx = c.labels
    lags = range(first_sym - 40, first_sym + 40)
    lag, rot, matches = align(c.m, rx, tx, 0, len(rx), lags)
    assert lag is not None
    return len(rx) - matches


def has_nan(blob):
    """Any quiet NaN as arithmetic or NumPy makes it, as a float64 at an
    8-byte or a float32 at a 4-byte offset (integer fields, read as floats,
    may look like other NaNs by chance)."""
    b = bytes(blob)
    u8 = np.frombuffer(b[:len(b) // 8 * 8], "<u8") & ~np.uint64(1 << 63)
    u4 = np.frombuffer(b[:len(b) // 4 * 4], "<u4") & np.uint32(0x7FFFFFFF)
    return bool((u8 == 0x7FF8000000000000).any() or (u4 == 0x7FC00000).any())


KINDS = ["MpskReceiver", "MpskReceiverR", "BpskReceiver", "RateSync", "SymbolSync"]


@pytest.mark.parametrize("name", list(DISTURBANCES))
@pytest.mark.parametrize("kind", KINDS)
def test_recovers_from_disturbance(kind, name):
    c = case(kind)
    o = c.make()
    x, d1 = disturbed(c, name)
    o.steps(x[:d1])
    s1 = d1 + int(SETTLE * c.T)
    o.steps(x[d1:s1])
    s2 = s1 + int(N_SER * c.T)
    y = o.steps(x[s1:s2])
    # the nominal symbol rate again
    assert abs(len(y) - N_SER) <= 3, len(y)
    # decisions within 0.5 dB of theory
    p_lo = ser_theory(c.m, ESN0 - 0.5)
    limit = max(N_SER * p_lo, stats.binom.ppf(0.999, N_SER, ser_theory(c.m, ESN0)))
    first = int(round((s1 - c.tau0) / c.T))
    errs = symbol_errors(c, y, first)
    assert errs <= limit, (errs, limit)
    assert not has_nan(o.get_state())
    # lock goes on noise alone, within the detector's averaging and down count
    # (a detector may declare falsely again now and then, at its design rate)
    assert o.locked
    rng = np.random.default_rng(5)
    dropped = False
    for _ in range(NOISE_SYMS // 500):
        o.steps(c.noise(int(500 * c.T), rng))
        dropped = dropped or not o.locked
    assert dropped


# ---- guards that the table does not reach ------------------------------------------------------
@pytest.mark.parametrize("bad", [1e30, math.inf, math.nan])
@pytest.mark.parametrize("make", [
    lambda: track.MpskReceiver(m=4, sps=8.0, pulse="rrc", agc=0),
    lambda: track.MpskReceiver(m=4, sps=8.0, agc=0),
    lambda: track.MpskReceiverR(m=4, sps=16.0, pulse="rrc", init_norm_freq=0.25, agc=0),
], ids=["rrc", "iandd", "real"])
def test_receiver_without_agc_coasts_over_an_outlier(make, bad):
    # No AGC clips the outlier here: it reaches the matched filter, the timing
    # strobes and the carrier discriminator as it is (an overflowing power).
    kind = "MpskReceiverR" if make().sps == 16.0 else "MpskReceiver"
    c = case(kind)
    x = c.x * np.float32(10.0)      # a level the loops work at without AGC
    d0 = c.sample_at(LEAD)
    x[d0] = bad
    o = make()
    o.steps(x[:d0 + 1])
    f_before = o.norm_freq
    o.steps(x[d0 + 1:d0 + 1 + int(SETTLE * c.T)])
    y = o.steps(x[d0 + 1 + int(SETTLE * c.T):d0 + 1 + int(6000 * c.T)])
    assert abs(len(y) - 4000) <= 3
    assert math.isfinite(o.norm_freq) and abs(o.norm_freq - f_before) < 1e-3
    assert not has_nan(o.get_state())
    assert o.locked


@pytest.mark.parametrize("make", [lambda: track.RateSync(sps=8.0), lambda: track.RateSync(sps=8.0, ted="dttl"),
                                  lambda: track.MpskReceiver(m=4, sps=8.0, pulse="rrc", agc=0)],
                         ids=["RateSync", "RateSync-dttl", "MpskReceiver-no-agc"])
def test_outlier_among_the_first_strobes_is_forgotten(make):
    # The detector's power average starts as the plain mean of the first
    # strobes: an outlier there, even the very strobe it starts from, must
    # not leave the loop blind (its error scaled to nothing) for thousands of
    # symbols while the clock runs off.
    c = case("RateSync")
    x0 = c.x * np.float32(0.5 if "Receiver" in type(make()).__name__ else 1.0)
    # every few samples over the whole plain-mean start (100 strobes)
    for where in range(0, c.sample_at(110), 27 if SANITIZED else 9):
        x = x0.copy()
        x[where] = 1e15
        o = make()
        o.steps(x[:c.sample_at(SETTLE)])
        y = o.steps(x[c.sample_at(SETTLE):c.sample_at(SETTLE + 3000)])
        assert abs(len(y) - 3000) <= 3, (where, len(y))
        c2 = Case.__new__(Case)
        c2.__dict__.update(c.__dict__)
        if "Receiver" in type(o).__name__:
            c2.kind = "MpskReceiver"
        errs = symbol_errors(c2, y, SETTLE)
        assert errs <= max(3000 * ser_theory(c.m, ESN0 - 0.5), 30), (where, errs)


def test_rate_control_stays_within_what_the_loop_can_mean():
    # A loop gain far too large for the detector: the corrections are bounded
    # to the read-out's [0.5, 1.5] x sps and the integrator does not wind up
    # past them, so symbols keep coming, at a bounded rate, from a state that
    # restores.
    rng = np.random.default_rng(2)
    x = (rng.standard_normal(40000) + 1j * rng.standard_normal(40000)).astype(np.complex64)
    for bn in (1.0, 4.0):
        # RateSync refuses such a bandwidth: the gains arrive through a blob,
        # whose filter part installs them as they are.
        r = track.RateSync(sps=8.0)
        kp, ki = gains(bn, 0.707)          # the gain rule's, beyond what LoopFilter accepts too
        b = bytearray(r.get_state())
        q = bytes(b).index(b"LPFL")
        struct.pack_into("<dd", b, q + 16, kp, ki)
        r.set_state(bytes(b))
        y = r.steps(x)
        assert len(x) / 8.0 / 1.5 - 2 <= len(y) <= len(x) / 8.0 / 0.5 + 2
        assert 4.0 <= r.rate <= 12.0 and abs(r.ctrl) <= 1.0
        r.set_state(r.get_state())
        from orvane import telemetry
        t = telemetry.Telemetry(1 << 16)
        s = track.SymbolSync(sps=8)         # refuses such a bandwidth too: the gains come by blob
        b = bytearray(s.get_state())
        struct.pack_into("<dd", b, 80, kp, ki)
        s.set_state(bytes(b))
        s.set_telemetry(t, "s", 1)
        y = s.steps(x)
        assert len(x) / 8.0 / 2.0 - 2 <= len(y) <= len(x) / 8.0 * 1.5 + 2
        assert 4.0 <= s.rate <= 12.0
        pid = t.probe_id("s.freq")       # the increment's departure from nominal
        f = np.array([v for _, v, p in t.read() if p == pid])
        assert f.min() >= 1 / 1.5 - 1 - 1e-6 and f.max() <= 1.0 + 1e-6
        s.set_state(s.get_state())


def _f64(blob, off, v):
    b = bytearray(blob)
    struct.pack_into("<d", b, off, v)
    return bytes(b)


def _f32(blob, off, v):
    b = bytearray(blob)
    struct.pack_into("<f", b, off, v)
    return bytes(b)


def _refused(o, bad):
    before = o.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        o.set_state(bad)
    assert o.get_state() == before


@pytest.mark.parametrize("v", [math.nan, math.inf, -math.inf])
def test_blobs_holding_what_would_poison_a_loop_are_refused(v):
    r = track.RateSync(sps=8.0)
    r.steps(case("RateSync").x[:20000])
    good = r.get_state()
    l = len(good) - 216                          # the timing loop's blob
    # control, timing error, rate, look sum, lock statistic, integrator
    for off in (l + 16, l + 24, l + 32, l + 40, l + 48, l + 152 + 32):
        _refused(r, _f64(good, off, v))
    _refused(r, _f64(good, l + 32, 1e10))        # a rate beyond the read-out's bounds
    _refused(r, _f64(good, l + 152 + 32, 2.0))   # an integrator beyond the loop's
    _refused(r, _f32(good, l + 60, v))           # the detector's power average
    _refused(r, _f32(good, l + 84, v))           # the rate measurement under way
    rx = track.MpskReceiver(m=4, sps=8.0, pulse="rrc")
    rx.steps(case("MpskReceiver").x[:20000])
    good = rx.get_state()
    mrxl = len(good) - 360
    # carrier: frequency control, error, lock average, integrator
    for off in (mrxl + 16, mrxl + 24, mrxl + 32, mrxl + 296 + 32):
        _refused(rx, _f64(good, off, v))
    s = track.SymbolSync(sps=4)
    s.steps(case("SymbolSync").x[:8000])
    good = s.get_state()
    # timing error, rate, power, look sum, lock statistic, integrator
    for off in (184, 192, 200, 208, 232, 96):
        _refused(s, _f64(good, off, v))
    _refused(s, _f64(good, 96, 1.5))


def test_standalone_agc_survives_a_nan_burst():
    a = agc.AGC(0.0, 0.0025, 0.05)
    x = (0.1 * np.exp(2j * np.pi * 0.01 * np.arange(4000))).astype(np.complex64)
    a.steps(x)
    g = a.gain_db
    bad = x.copy()
    bad[:1000] = math.nan
    a.steps(bad[:1000])
    assert a.gain_db == g
    a.steps(x)
    assert abs(a.gain_db - 20.0) < 0.5


@pytest.mark.parametrize("bad", [math.nan, math.inf])
@pytest.mark.parametrize("make", [lambda: track.RateSync(sps=32.0),
                                  lambda: track.MpskReceiver(m=4, sps=64.0, pulse="rrc")], ids=["RateSync", "rx"])
def test_non_finite_sample_never_enters_a_cic(make, bad):
    # At these rates a CIC decimates ahead of the matched stage; its
    # integrators would keep a NaN or an infinity for ever.
    o = make()
    s = Signal(4, 1200, o.sps if hasattr(o, "sps") else 32.0, Pulse("rrc"), 20.0, ppm=0.0, amp=0.5, seed=1)
    x = s.x.copy()
    x[len(x) // 3] = bad
    o.steps(x[:len(x) // 2])
    y = o.steps(x[len(x) // 2:])
    assert abs(len(y) - len(x) / 2 / s.sps) <= 3
    assert np.isfinite(y).all() and not has_nan(o.get_state())


@pytest.mark.parametrize("kind", ["RateSync", "SymbolSync"])
def test_one_outlier_does_not_blind_the_detector(kind):
    # The detector's power average takes an outlier in only up to a bound, so
    # a few symbols after a sample 1e4 above the signal the normalised error
    # has its usual size again (the average would otherwise sit 10^6 too high
    # for a thousand symbols, the loop all but open).
    from orvane import telemetry
    c = case(kind)
    d0 = c.sample_at(LEAD)
    errs = []
    for bad in (None, 1e4):
        x = c.x[:c.sample_at(LEAD + 600)].copy()
        if bad is not None:
            x[d0] = bad
        o = c.make()
        t = telemetry.Telemetry(1 << 16)
        o.set_telemetry(t, "s", 1)
        o.steps(x[:d0])
        t.read()
        o.steps(x[d0:])
        pid = t.probe_id("s.e")
        errs.append(np.array([v for _, v, p in t.read() if p == pid]))
    clean, hit = errs
    n = min(len(clean), len(hit))
    rms = lambda e: float(np.sqrt(np.mean(e ** 2)))
    assert rms(hit[30:n]) == pytest.approx(rms(clean[30:n]), rel=0.2)


# ---- the receivers' AGC ------------------------------------------------------------------------------
def _gain_track(o, x, step):
    g = []
    for i in range(0, len(x), step):
        o.steps(x[i:i + step])
        g.append(o.agc_gain_db)
    return np.array(g)


@pytest.mark.parametrize("kind", ["MpskReceiver", "MpskReceiverR", "BpskReceiver"])
def test_agc_levels_any_burst_quickly(kind):
    # The gain that levels the nominal stream, G0, moves by -20 log10(level)
    # for a stream at another level.  After exact zeros (the gain at its
    # upper bound), after a step of +-60 dB or from a cold start, the gain is
    # within 1 dB of that within 500 symbols; the plain loop needs thousands.
    c = case(kind)
    sym = int(c.T)
    n_lead = c.sample_at(LEAD)
    o = c.make()
    g0 = _gain_track(o, c.x[:n_lead], 100 * sym)[-1]
    for level, before in ((1e3, "zeros"), (1e-4 / c.amp, "zeros"), (1e3, "step"), (1e-3, "step"), (500 / c.amp, "cold")):
        o = c.make()
        x = c.x[:c.sample_at(LEAD + 600)].copy()
        if before == "zeros":
            x[:n_lead] = 0
            x[n_lead:] *= np.float32(level)
            o.steps(x[:n_lead])
            assert o.agc_gain_db <= g0 + 120        # within its bounds after silence
        elif before == "step":
            o.steps(x[:n_lead])
            x[n_lead:] *= np.float32(level)
        else:
            x *= np.float32(level)
            n_lead = 0
        g = _gain_track(o, x[n_lead:], 50 * sym)
        want = g0 - 20 * math.log10(level)
        assert abs(g[10] - want) < 1.0, (level, before, g[10], want)
        n_lead = c.sample_at(LEAD)


@pytest.mark.parametrize("kind", ["MpskReceiver", "MpskReceiverR", "BpskReceiver"])
def test_agc_takes_an_impulse_without_a_dip(kind):
    c = case(kind)
    d0 = c.sample_at(LEAD)
    o = c.make()
    o.steps(c.x[:d0])
    g0 = o.agc_gain_db
    x = c.x[d0:c.sample_at(LEAD + 200)].copy()
    x[0] = 1e3
    g = _gain_track(o, x, 8)
    assert np.all(np.abs(g - g0) < 1.0)


@pytest.mark.parametrize("field,v", [(64, math.nan), (72, math.nan), (72, math.inf), (64, 1e300)])
def test_receiver_agc_refuses_a_restored_non_number(field, v):
    # A detector or gain that is not a number (or beyond the guard's bounds)
    # is no state the receiver's AGC can reach: the blob is refused and the
    # receiver goes on from where it was.
    c = case("MpskReceiver")
    o = c.make()
    o.steps(c.x[:c.sample_at(LEAD)])
    g0 = o.agc_gain_db
    blob = bytearray(o.get_state())
    a = bytes(blob).index(b"AGC ")
    struct.pack_into("<d", blob, a + field, v)
    before = o.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        o.set_state(bytes(blob))
    assert o.get_state() == before
    o.steps(c.x[c.sample_at(LEAD):c.sample_at(LEAD + 600)])
    assert abs(o.agc_gain_db - g0) < 1.0
    assert not has_nan(o.get_state())


@pytest.mark.parametrize("kind", ["MpskReceiver", "MpskReceiverR", "BpskReceiver"])
def test_noise_alone_does_not_walk_the_loops_away(kind):
    # Without lock the loops' integrators leak back to the configured centre
    # and nominal rate: on noise alone they stay near them (without the leak
    # they random-walk to 3-10% in rate and 0.002-0.01 cycles per symbol),
    # so a signal arriving after a quiet stretch is pulled in from there.
    worst_f = worst_r = 0.0
    for seed in range(4):
        rng = np.random.default_rng(seed)
        o = case(kind).make()
        sps = o.sps
        n = int(10000 * sps)
        x = rng.standard_normal(n).astype(np.float32) if kind == "MpskReceiverR" else \
            (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        f0 = o.norm_freq
        o.steps(x)
        worst_f = max(worst_f, abs(o.norm_freq - f0) * sps)
        worst_r = max(worst_r, abs(o.timing_rate / sps - 1))
    assert worst_f < 0.002 and worst_r < 0.02
