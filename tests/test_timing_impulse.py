"""The timing loop under impulsive noise, and its state blob.

A periodic impulse train (one sample far above the signal every 997
samples) carries no timing information: a receiver should lose only the
symbols the impulses smear, as a genie matched filter at the true symbol
times does on the same samples.  Outliers are blanked at the input, ahead
of the matched filter, so the loop never sees them; on Gaussian input the
blanker never acts."""
import math
import struct

import numpy as np
import pytest

from conftest import SANITIZED
from mpsk_rx_lib import Pulse, Signal, align, labels_of
from orvane import track

N_SYM = 6000 if SANITIZED else 12000
SETTLE = 2000
EVERY = 997


def signal(kind, seed):
    real_if = 0.25 + 1e-4 if kind == "MpskReceiverR" else None
    sps = 16.0 if real_if else 8.0
    m = 2 if kind == "BpskReceiver" else 4
    return Signal(m, N_SYM, sps, Pulse("rrc"), 8.0, ppm=30.0, freq=0.0,
                  amp=1.0 if kind.startswith("RateSync") else 0.05, seed=seed, real_if=real_if)


def make(kind):
    if kind == "RateSync":
        return track.RateSync(sps=8.0)
    if kind == "BpskReceiver":
        return track.BpskReceiver(sample_rate_hz=8e6, symbol_rate_hz=1e6, pulse="rrc")
    if kind == "MpskReceiverR":
        return track.MpskReceiverR(m=4, sps=16.0, pulse="rrc", init_norm_freq=0.25)
    return track.MpskReceiver(m=4, sps=8.0, pulse="rrc")


def with_impulses(s, k):
    x = s.x.copy()
    x[::EVERY] = k * math.sqrt(np.mean(np.abs(s.x.astype(np.complex128)) ** 2))
    return x


def genie_ser(s, x):
    g = Signal.__new__(Signal)
    g.__dict__.update(s.__dict__)
    g.x = x
    d = labels_of(s.m, g.genie())
    return float(np.mean(d[SETTLE:] != s.labels[SETTLE:]))


def ser(kind, s, y, seg=500):
    """Symbol errors after SETTLE, lag and rotation found per segment (a slip
    costs its segment), lost and surplus symbols counted as errors."""
    y = np.asarray(y, np.complex128)
    if kind == "RateSync":
        # (the first samples after reset only teach the blanker the level: an
        # impulse among them passes, and its symbols stay out of the estimate)
        y = y * np.exp(-1j * (np.angle(np.mean(y[SETTLE:] ** 4)) / 4 - np.pi / 4))
    rx = labels_of(s.m, y)
    errs, n, lag0 = 0, 0, 0
    for i in range(SETTLE, len(rx) - seg + 1, seg):
        lag, _, hits = align(s.m, rx, s.labels, i, seg, range(lag0 - 60, lag0 + 60))
        if lag is None:
            hits = 0
        else:
            lag0 = lag
        errs += seg - hits
        n += seg
    return errs / n


@pytest.mark.parametrize("k", [1e4, 1e3])
@pytest.mark.parametrize("kind", ["MpskReceiver", "RateSync", "BpskReceiver", "MpskReceiverR"])
def test_impulse_train_costs_no_more_than_the_genie(kind, k):
    if kind in ("BpskReceiver", "MpskReceiverR") and k == 1e3:
        pytest.skip("the stronger train covers these")
    s = signal(kind, 11)
    x = with_impulses(s, k)
    o = make(kind)
    y = o.steps(x)
    # the symbol count of the clean stream: nothing slipped
    n_clean = len(make(kind).steps(s.x))
    assert abs(len(y) - n_clean) <= 2, (len(y), n_clean)
    rate = o.rate if kind == "RateSync" else o.timing_rate
    assert abs(rate / s.T - 1) < 1e-3, rate
    g = genie_ser(s, x)
    e = ser(kind, s, y[:N_SYM])
    assert e <= 1.5 * g, (e, g)


def test_an_impulse_is_replaced_by_zero():
    # The stream with an impulse gives exactly what the stream with a zero in
    # its place gives: the sample is blanked, nothing of it reaches the loop.
    s = signal("MpskReceiver", 3)
    for kind in ("MpskReceiver", "RateSync"):
        x = (s.x * np.float32(20.0)) if kind == "RateSync" else s.x
        for at in (400, 5000, 20001):
            a, b = x.copy(), x.copy()
            a[at] = 1e6 * abs(x[at]) + 1.0
            b[at] = 0.0
            assert np.array_equal(make(kind).steps(a), make(kind).steps(b))
            a[at] = math.nan
            assert np.array_equal(make(kind).steps(a), make(kind).steps(b))


def test_blanker_survives_a_burst_at_the_top_of_float():
    # Powers near 1e38 (a block of them overflows a float sum): the average
    # stays finite and decays after the burst, so an impulse on the signal
    # that follows is still blanked.
    s = signal("RateSync", 3)
    rng = np.random.default_rng(1)
    burst = (6e18 * (rng.standard_normal(2000) + 1j * rng.standard_normal(2000))).astype(np.complex64)
    x = np.concatenate([burst, s.x[:40000] * np.float32(20.0)])
    at = 2000 + 30000
    a, b = x.copy(), x.copy()
    a[at] = 1e6 * abs(x[at]) + 1.0
    b[at] = 0.0
    assert np.array_equal(make("RateSync").steps(a), make("RateSync").steps(b))


@pytest.mark.parametrize("esn0", [-10.0, 0.0, 10.0, 40.0])
def test_gaussian_input_is_never_blanked(esn0):
    # Were a sample blanked, zeroing it by hand would change nothing; the
    # stream's own largest sample, zeroed, changes the symbols.
    s = Signal(4, 3000, 8.0, Pulse("rrc"), esn0, ppm=30.0, amp=1.0, seed=5)
    i = int(np.argmax(np.abs(s.x)))
    b = s.x.copy()
    b[i] = 0.0
    assert not np.array_equal(make("RateSync").steps(s.x), make("RateSync").steps(b))
    # and with a level step of 30 dB down then up, every sample counts
    x = s.x.copy()
    x[8000:12000] *= np.float32(0.03)
    j = 12000 + int(np.argmax(np.abs(x[12000:12400])))
    c = x.copy()
    c[j] = 0.0
    assert not np.array_equal(make("MpskReceiver").steps(x), make("MpskReceiver").steps(c))


# ---- state blob ------------------------------------------------------------------------------------
RSLP_RATE, RSLP_LOOK_SUM, RSLP_LOCK_STAT, RSLP_ADV, RSLP_LOOK_COUNT = 32, 40, 48, 84, 88

HOSTILE = [("adv", RSLP_ADV, "<f", v) for v in (1e30, -1e30, 3.0e4, -3.0e4, 0.6 * 32 / 4 * 4)] + \
          [("look_sum", RSLP_LOOK_SUM, "<d", v) for v in (1e300, -1e300, 1e7)] + \
          [("lock_stat", RSLP_LOCK_STAT, "<d", v) for v in (2.5, -1e300, 1e300)] + \
          [("look_count", RSLP_LOOK_COUNT, "<Q", v) for v in (133, 2 ** 64 - 1)] + \
          [("rate", RSLP_RATE, "<d", v) for v in (1.9e34, -1.7e8, 3.9)]


@pytest.mark.parametrize("what,off,fmt,v", HOSTILE, ids=["%s=%g" % (h[0], h[3]) for h in HOSTILE])
@pytest.mark.parametrize("kind", ["RateSync", "MpskReceiver"])
def test_hostile_loop_fields_refused(kind, what, off, fmt, v):
    o = make(kind)
    s = signal("MpskReceiver" if kind != "RateSync" else "RateSync", 2)
    o.steps(s.x[:20000])
    base = o.get_state()
    q = base.index(b"RSLP")
    b = bytearray(base)
    if what == "look_count" and v == 133 and kind != "RateSync":
        # a whole block: the receiver's is sized by its lock design (its
        # declare threshold is q_inv(1e-3) sqrt(4 / (3 N)))
        v = round(4 / 3 * (3.090232306167813 / o.sync_lock_thresh) ** 2)
    if what == "adv":
        # beyond half the nominal advance per symbol at the matched stage
        v = v if abs(v) > 10 else 0.51 * 4 * 2 * (1 if kind == "RateSync" else 1)
    struct.pack_into(fmt, b, q + off, v)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        o.set_state(bytes(b))
    assert o.get_state() == base


def runs():
    """Streams of many kinds for the own-blob check."""
    rng = np.random.default_rng(9)
    s = signal("RateSync", 4)
    n = 24000
    noise = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    tone = np.exp(2j * np.pi * 0.13 * np.arange(n)).astype(np.complex64) * np.float32(10.0)
    step = s.x[:n].copy()
    step[n // 2:] *= np.float32(1e3)
    imp = with_impulses(s, 1e4)[:n]
    nan = s.x[:n].copy()
    nan[5000:6000] = math.nan
    fast = Signal(4, 3000, 8.0, Pulse("rrc"), 20.0, ppm=30000.0, amp=1.0, seed=3).x
    return {"clean": s.x[:n], "noise": noise, "tone": tone, "step": step, "impulses": imp, "nan": nan,
            "zeros": np.zeros(n, np.complex64), "+3% clock": fast, "dc": np.full(n, 5 + 5j, np.complex64)}


@pytest.mark.parametrize("kind", ["RateSync", "RateSync-dttl", "RateSync-iandd", "MpskReceiver"])
def test_own_blob_always_accepted(kind):
    for name, x in runs().items():
        o = track.RateSync(sps=8.0, ted="dttl") if kind == "RateSync-dttl" else \
            track.RateSync(sps=8.0, pulse="iandd", m=4) if kind == "RateSync-iandd" else make(kind)
        for i in range(0, len(x), 3001):
            o.steps(x[i:i + 3001])
            b = o.get_state()
            o.set_state(b)          # raises if refused
            assert o.get_state() == b, name


def hostile_streams():
    """Streams on which the blanker decides every way: samples just below and
    above its threshold (15 to 60 times the signal's power), impulses, level
    steps up and down, not-a-number and infinite runs, exact zeros (it learns
    again) and a burst at the top of float's range."""
    rng = np.random.default_rng(21)
    s = signal("RateSync", 6)
    n = 30000
    base = s.x[:n].astype(np.complex64)
    p = float(np.mean(np.abs(base.astype(np.complex128)) ** 2))
    near = base.copy()
    at = rng.choice(n, 400, replace=False)
    near[at] = np.sqrt(p * rng.uniform(15.0, 60.0, at.size)).astype(np.complex64)
    steps = base.copy()
    steps[8000:14000] *= np.float32(10.0)
    steps[20000:26000] *= np.float32(0.03)
    bad = with_impulses(s, 1e3)[:n]
    bad[3000:3005] = math.nan
    bad[9001] = complex(math.inf, 0.0)
    bad[15000:17000] = 0.0
    top = base.copy()
    top[5000:7000] = (6e18 * (rng.standard_normal(2000) + 1j * rng.standard_normal(2000))).astype(np.complex64)
    return {"near threshold": near, "steps": steps, "impulses, nan, zeros": bad, "top of float": top}


@pytest.mark.parametrize("name", ["near threshold", "steps", "impulses, nan, zeros", "top of float"])
def test_blocks_decide_as_samples(name):
    # RateSync's chunked path tests whole blocks (groups of them against a
    # bound, then block by block) where a smaller capacity blanks sample by
    # sample: the same decisions give the same symbols, bit for bit.  (The
    # stream's impulses reach the symbols unless blanked, so a wrong decision
    # shows.)
    from track_lib import RRC, ratesync_run
    x = hostile_streams()[name]
    for n in (len(x), 4099):
        blockwise = ratesync_run(8.0, 2, RRC, x[:n], n)
        by_sample = ratesync_run(8.0, 2, RRC, x[:n], n - 1)
        assert len(blockwise) > 400 and np.array_equal(blockwise, by_sample), name
