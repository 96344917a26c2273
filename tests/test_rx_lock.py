"""Carrier lock of the M-PSK receivers at the signal levels real links run at.

The lock look is cos(M x phase error) of each symbol. On noise the phase is
uniform and the look follows the arcsine law (mean 0, variance 1/2) at any
noise level; with a signal its mean is E[cos M psi] at the symbol SNR, less
the loop's own jitter. The receivers average the looks exponentially, long
enough for the lowest operating point of each order (BPSK 0 dB, QPSK 3 dB,
8-PSK 9 dB Es/N0) to stand clear of noise, and set their thresholds from a
false-lock rate on noise. Checked here: the design against an independent
model (SciPy and a simulated average), then each receiver variant at its
lowest operating point and 3 dB above (declared soon after pull-in, held,
symbol errors on theory), and on noise alone (never declared)."""
import ctypes
import math

import numpy as np
import pytest
from scipy import integrate, special, stats
from scipy.signal import lfilter

from conftest import SANITIZED, load_testlib
from mpsk_rx_lib import Pulse, Signal, binom_interval, labels_of, ser_theory

track = pytest.importorskip("orvane.track")
telemetry = pytest.importorskip("orvane.telemetry")

LOWEST_DB = {2: 0.0, 4: 3.0, 8: 9.0}
RATE, PD, IMPL = 1e-9, 0.99, 0.85


# ---- the design, against an independent model ------------------------------------------------
@pytest.fixture(scope="module")
def det():
    L = load_testlib("ov_test_detection")
    D = ctypes.c_double
    L.ovt_det_phase_cos_mean.restype = D
    L.ovt_det_phase_cos_mean.argtypes = [ctypes.c_int, D]
    L.ovt_det_cos_ema_cross_rate.restype = D
    L.ovt_det_cos_ema_cross_rate.argtypes = [D, D]
    L.ovt_det_cos_ema_level.restype = D
    L.ovt_det_cos_ema_level.argtypes = [D, D]
    L.ovt_det_cos_lock_design.restype = None
    L.ovt_det_cos_lock_design.argtypes = [D, D, D, ctypes.POINTER(D)]
    return L


def design(L, mean, rate, pd):
    out = (ctypes.c_double * 5)()
    L.ovt_det_cos_lock_design(mean, rate, pd, out)
    return dict(zip(("alpha", "up", "down", "n_up", "n_down"), list(out)))


def phase_cos_mean_ref(k, snr):
    """E[cos k psi] by integrating the phase error's density (independent of
    the Bessel form the core uses)."""
    def pdf(p):
        c = math.cos(p)
        a = math.sqrt(snr) * c
        return math.exp(-snr) / (2 * math.pi) * (1 + math.sqrt(math.pi) * a * math.exp(a * a) * (1 + math.erf(a)))
    return integrate.quad(lambda p: math.cos(k * p) * pdf(p), -math.pi, math.pi, epsabs=1e-13)[0]


@pytest.mark.parametrize("k,db", [(2, 0.0), (4, 3.0), (8, 9.0), (16, 9.0), (4, -10.0), (8, 25.0)])
def test_phase_cos_mean(det, k, db):
    snr = 10 ** (db / 10)
    assert det.ovt_det_phase_cos_mean(k, snr) == pytest.approx(phase_cos_mean_ref(k, snr), rel=1e-9, abs=1e-12)
    assert det.ovt_det_phase_cos_mean(k, 0.0) == 0.0
    assert math.isnan(det.ovt_det_phase_cos_mean(0, 1.0)) and math.isnan(det.ovt_det_phase_cos_mean(k, -1.0))
    # Far above the Bessel functions' range, the Gaussian phase limit.
    assert det.ovt_det_phase_cos_mean(4, 1e4) == pytest.approx(math.exp(-16 / 4e4), rel=1e-6)


def test_crossing_rate_of_the_average_on_noise(det):
    # An exponential average of arcsine looks, simulated: its upward crossings
    # of a level match the rate the design relies on.
    rng = np.random.default_rng(4)
    alpha = 1 / 256
    n = 2_000_000 if SANITIZED else 8_000_000
    x = lfilter([alpha], [1, -(1 - alpha)], np.cos(2 * np.pi * rng.random(n)))[20000:]
    s0 = math.sqrt(alpha / (2 * (2 - alpha)))
    assert np.std(x) == pytest.approx(s0, rel=0.03)
    for u in (2.5, 3.0):
        above = x > u * s0
        crossings = np.count_nonzero(above[1:] & ~above[:-1])
        expect = det.ovt_det_cos_ema_cross_rate(alpha, u * s0) * (len(x) - 1)
        assert crossings == pytest.approx(expect, rel=0.2)
    level = det.ovt_det_cos_ema_level(alpha, 1e-9)
    assert det.ovt_det_cos_ema_cross_rate(alpha, level) == pytest.approx(1e-9, rel=1e-6)
    assert det.ovt_det_cos_ema_cross_rate(alpha, 1.0) == 0.0


def test_lock_design_equations(det):
    z = stats.norm.isf(1 - PD)
    for mean in (0.09, 0.12, 0.3):
        d = design(det, mean, RATE, PD)
        s0 = math.sqrt(d["alpha"] / (2 * (2 - d["alpha"])))
        u = d["up"] / s0
        assert det.ovt_det_cos_ema_cross_rate(d["alpha"], d["up"]) == pytest.approx(RATE, rel=1e-6)
        assert mean == pytest.approx((u + z) * s0, rel=1e-4)   # the design point z deviations above
        assert d["down"] == pytest.approx(z * s0, rel=1e-12)
        assert (d["n_up"], d["n_down"]) == (math.ceil(0.125 / d["alpha"]), math.ceil(0.25 / d["alpha"]))
    # A strong design mean keeps the average at most 20 looks long; nonsense gives alpha 0.
    assert design(det, 0.99, RATE, PD)["alpha"] == 0.05
    for bad in ((0.0, RATE, PD), (0.1, 0.0, PD), (0.1, RATE, 0.4), (float("nan"), RATE, PD)):
        assert design(det, *bad)["alpha"] == 0.0


def receiver_design(m, bn):
    """The receivers' thresholds re-derived in SciPy: E[cos M psi] at the
    lowest operating point, the linear loop's jitter, the implementation share."""
    g = 10 ** (LOWEST_DB[m] / 10)

    def c(k):
        return math.sqrt(math.pi * g) / 2 * math.exp(-g / 2) * (special.iv((k - 1) / 2, g / 2) +
                                                                special.iv((k + 1) / 2, g / 2))
    return IMPL * c(m) * math.exp(-bn * (1 - c(2 * m)) / (2 * c(m) ** 2))


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("bn", [0.005, 0.01, 0.03])
def test_receivers_take_the_designed_thresholds(det, m, bn):
    d = design(det, receiver_design(m, bn), RATE, PD)
    rxs = [track.MpskReceiver(m=m, bn_carrier=bn), track.MpskReceiverR(m=m, bn_carrier=bn)]
    if m == 2:
        rxs.append(track.BpskReceiver(8e6, 1e6, bn_carrier=bn))
    for rx in rxs:
        assert rx.lock_thresh == pytest.approx(d["up"], rel=1e-9)
        assert rx.lock_drop_thresh == pytest.approx(d["down"], rel=1e-9)
    # The average is long: 1/alpha is about 180 symbols for BPSK and over a
    # thousand for QPSK and 8-PSK at the default bandwidth.
    if bn == 0.01:
        assert 1 / d["alpha"] == pytest.approx({2: 180.3, 4: 1234.6, 8: 1838.5}[m], rel=1e-3)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_lock_is_the_average_of_the_symbols_looks(det, m):
    # The lock read-out is the exponential average, with the designed
    # coefficient, of cos(M x phase) of every symbol the loop formed (the
    # symbols come out rotated by pi/4 at M = 4).
    sig = Signal(m, 6000, 4, Pulse("rrc"), LOWEST_DB[m] + 3.0, ppm=20.0, freq=0.01, amp=1.0, seed=m)
    rx = track.MpskReceiver(m=m, sps=4.0, pulse="rrc", init_norm_freq=0.01)
    y = rx.steps(sig.x)
    look = np.cos(m * (np.angle(y.astype(np.complex128)) - (math.pi / 4 if m == 4 else 0.0)))
    alpha = design(det, receiver_design(m, 0.01), RATE, PD)["alpha"]
    assert rx.lock == pytest.approx(lfilter([alpha], [1, alpha - 1], look)[-1], abs=1e-6)


def timing_look_mean(m, esn0_db, pulse, beta=0.35, span=8, draws=400_000):
    """The timing lock look's mean by simulation in NumPy: M-PSK symbols
    through the end-to-end response, the strobe and the gate half a symbol
    before it, matched-filter noise correlated between them."""
    rng = np.random.default_rng(1)
    g = 10 ** (esn0_db / 10)
    if pulse == "rrc":
        def p(x):
            x = np.asarray(x, float)
            out = np.ones_like(x)
            nz = np.abs(x) > 1e-9
            xx = x[nz]
            out[nz] = np.cos(np.pi * xx * beta) * np.sinc(xx) / (1 - (2 * beta * xx) ** 2)
            return out
        ks = np.arange(-span - 2, span + 3)
    else:
        def p(x):
            x = np.abs(np.asarray(x, float))
            return np.where(x < 1, 1 - x, 0.0)
        ks = np.arange(-3, 4)
    a = np.exp(2j * np.pi * rng.integers(0, m, (draws, len(ks))) / m)
    rho = float(p([0.5])[0])
    n1 = (rng.standard_normal(draws) + 1j * rng.standard_normal(draws)) / math.sqrt(2 * g)
    n2 = (rng.standard_normal(draws) + 1j * rng.standard_normal(draws)) / math.sqrt(2 * g)
    pc = np.abs(a @ p(ks * 1.0) + n1) ** 2
    pm = np.abs(a @ p(-0.5 - ks) + rho * n1 + math.sqrt(1 - rho * rho) * n2) ** 2
    return float(np.mean(2 * (pc - pm) / (pc + pm)))


@pytest.mark.parametrize("m,pulse", [(2, "rrc"), (4, "rrc"), (8, "rrc"), (2, "iandd"), (8, "iandd")])
def test_timing_lock_design(m, pulse):
    # Blocks of N looks, each of noise variance at most 4/3: the declare
    # threshold q_inv(1e-3) s and the drop threshold q_inv(0.01) s with
    # s = sqrt(4/(3N)), N putting 0.85 of the look mean at the lowest
    # operating point, less what the timing loop's own jitter takes from it
    # (the timing loop's design, tested with it), q_inv(0.01) s above the
    # declare threshold.
    rx = track.MpskReceiver(m=m, pulse=pulse)
    A, B = stats.norm.isf(1e-3), stats.norm.isf(0.99)
    n = round(4 / 3 * (A / rx.sync_lock_thresh) ** 2)
    s = math.sqrt(4 / (3 * n))
    assert rx.sync_lock_thresh == pytest.approx(A * s, rel=1e-9)
    assert rx.sync_lock_drop_thresh == pytest.approx(-B * s, rel=1e-9)
    # The mean the blocks are sized for against the jitter-free look mean by
    # a larger simulation: the same order (the jitter takes up to about half
    # of it for BPSK with the rectangle; the timing loop's own tests check
    # its model of the mean against measurement).
    mean = timing_look_mean(m, LOWEST_DB[m], pulse if pulse == "rrc" else "rect")
    assert 0.3 * mean <= (A - B) * s <= 1.2 * mean


def test_a_loop_too_wide_still_gets_a_lock_sized_on_noise(det):
    # No mean survives the jitter of an absurdly wide carrier loop: the
    # design gives the average its longest length and the thresholds still
    # follow from noise. The receivers refuse such bandwidths (beyond 0.1 per
    # symbol the loop cannot realise them); at the widest they accept, the
    # thresholds are still the design's.
    d = design(det, 1e-9, RATE, PD)
    assert d["alpha"] == 2.0 ** -16
    for bn in (float("inf"), 1e300):
        with pytest.raises(ValueError, match=r"^bn_carrier must be in \[0, 0.1\], got "):
            track.MpskReceiver(bn_carrier=bn)
    for m in (2, 4, 8):
        rx = track.MpskReceiver(m=m, bn_carrier=0.1)
        w = design(det, receiver_design(m, 0.1), RATE, PD)
        assert rx.lock_thresh == pytest.approx(w["up"], rel=1e-9) and rx.lock_thresh > 0
        assert rx.lock_drop_thresh == pytest.approx(w["down"], rel=1e-9)


# ---- the receivers at their lowest operating points --------------------------------------------
# (variant, m, pulse): every receiver type and constellation, both pulses.
VARIANTS = [("cplx", m, p) for m in (2, 4, 8) for p in ("rrc", "rect")] + \
           [("real", m, "rrc") for m in (2, 4, 8)] + [("real", 4, "rect")] + \
           [("bpsk", 2, p) for p in ("rrc", "rect")]
N_SYM = 14000 if SANITIZED else 24000
SPS = {"cplx": 4, "bpsk": 4, "real": 10}  # the rectangle at twice these
BLOCK = 500


BN = 0.005   # both loops, as a link near its threshold runs them


def make_rx(kind, m, pulse, sps, f0):
    p = "iandd" if pulse == "rect" else "rrc"
    if kind == "bpsk":
        return track.BpskReceiver(8e6, 8e6 / sps, carrier_freq_hz=f0 * 8e6, pulse=p, bn_carrier=BN, bn_timing=BN)
    cls = track.MpskReceiverR if kind == "real" else track.MpskReceiver
    return cls(m=m, sps=float(sps), pulse=p, init_norm_freq=f0, bn_carrier=BN, bn_timing=BN)


def run_rx(kind, m, pulse, esn0, seed):
    sps = SPS[kind] * (2 if pulse == "rect" else 1)
    if kind == "real":
        f0 = 0.2303
        sig = Signal(m, N_SYM, sps, Pulse(pulse), esn0, ppm=50.0, amp=1.4, seed=seed, real_if=f0 + 5e-6)
    else:
        f0 = 0.0123
        sig = Signal(m, N_SYM, sps, Pulse(pulse), esn0, ppm=50.0, freq=f0 + 1e-5, amp=1.0, seed=seed)
    rx = make_rx(kind, m, pulse, sps, f0)
    tlm = telemetry.Telemetry(1 << 20)
    rx.set_telemetry(tlm, "rx")
    pid, sid = tlm.probe_id("rx.car.locked"), tlm.probe_id("rx.sync.locked")
    ys, flags, sync = [], [], []
    for i in range(0, len(sig.x), 1 << 14):
        ys.append(rx.steps(sig.x[i:i + (1 << 14)]))
        r = np.array(tlm.read(), np.float64).reshape(-1, 3)
        flags.append(r[r[:, 2] == pid, 1])
        sync.append(r[r[:, 2] == sid, 1])
    return (sig, rx, np.concatenate(ys), np.concatenate(flags).astype(np.int8),
            np.concatenate(sync).astype(np.int8))


def block_errors(m, y, labels):
    """Symbol errors per block of BLOCK symbols against the truth, with the
    lag and the rotation (the loop's M-fold ambiguity) found per block: a
    timing or cycle slip costs the block it falls in, not every later one.
    Also the number of lag changes (timing slips)."""
    rxl = labels_of(m, y)
    nb = (min(len(rxl), len(labels) - 41) - 40) // BLOCK
    lags = np.arange(-40, 41)
    errs, best = np.empty(nb, np.int64), np.empty(nb, np.int64)
    for b in range(nb):
        i = 40 + b * BLOCK
        r = rxl[i:i + BLOCK]
        t = np.stack([labels[i + k:i + k + BLOCK] for k in lags])
        d = np.mod(r[None, :] - t, m)
        right = np.stack([np.count_nonzero(d == q, axis=1) for q in range(m)]).max(axis=0)
        best[b] = lags[np.argmax(right)]
        errs[b] = BLOCK - right.max()
    return 40, errs, int(np.count_nonzero(np.diff(best)))


@pytest.mark.parametrize("kind,m,pulse", VARIANTS, ids=["%s-%d-%s" % v for v in VARIANTS])
@pytest.mark.parametrize("above", [0.0, 3.0], ids=["lowest", "lowest+3dB"])
def test_lock_declared_and_held(kind, m, pulse, above):
    esn0 = LOWEST_DB[m] + above
    sig, rx, y, locked, sync = run_rx(kind, m, pulse, esn0, seed=21 + m)
    assert len(locked) == len(y) == len(sync)
    lo, errs, _ = block_errors(m, y, sig.labels)
    # Pull-in: the first block whose errors are within three deviations of
    # theory 1 dB below the operating point (an unlocked block errs in
    # (M-1)/M of its symbols).
    p1 = ser_theory(m, esn0 - 1.0)
    ok = np.flatnonzero(errs <= BLOCK * p1 + 3 * math.sqrt(BLOCK * p1 * (1 - p1)))
    assert len(ok), "the receiver never pulled in"
    pull_in = lo + ok[0] * BLOCK
    first = rx.lock_time
    assert first >= 0 and np.flatnonzero(locked)[0] == first
    assert first - pull_in <= 3000, (first, pull_in)
    # Held from the declaration on.
    assert np.mean(locked[first:]) >= 0.95
    # The timing lock too: within three of its blocks after pull-in (their
    # length follows from the declare threshold, set from noise alone:
    # q_inv(1e-3) sqrt(4 / (3 n))), then held.
    t_first = np.flatnonzero(sync)
    block = round(4 / 3 * (stats.norm.isf(1e-3) / rx.sync_lock_thresh) ** 2)
    assert len(t_first) and t_first[0] - pull_in <= max(6000, 3 * block), (t_first[:1], pull_in, block)
    assert np.mean(sync[t_first[0]:]) >= 0.95
    # Symbol errors over the same span within 0.5 dB of theory (whole blocks).
    b0 = -(-(first - lo) // BLOCK)
    n = (len(errs) - b0) * BLOCK
    assert n >= 8 * BLOCK
    e = int(errs[b0:].sum())
    assert binom_interval(ser_theory(m, esn0), n)[0] <= e <= binom_interval(ser_theory(m, esn0 - 0.5), n)[1]


# ---- noise alone ----------------------------------------------------------------------------------
NOISE_SYMS = 200_000 if SANITIZED else 1_000_000
NOISE_VARIANTS = [("cplx", m, p) for m in (2, 4, 8) for p in ("rrc", "rect")] + \
                 [("real", m, p) for m in (2, 4, 8) for p in ("rrc", "rect")] + \
                 [("bpsk", 2, p) for p in ("rrc", "rect")]


@pytest.mark.parametrize("kind,m,pulse", NOISE_VARIANTS, ids=["%s-%d-%s" % v for v in NOISE_VARIANTS])
def test_noise_alone_never_declares(kind, m, pulse):
    # The fewest samples per symbol each front end allows keeps a million
    # symbols quick.
    sps = 4.5 if kind == "real" else 2.0
    p = "iandd" if pulse == "rect" else "rrc"
    if kind == "bpsk":
        rx = track.BpskReceiver(2e6, 1e6, pulse=p)
    else:
        rx = (track.MpskReceiverR if kind == "real" else track.MpskReceiver)(m=m, sps=sps, pulse=p)
    rng = np.random.default_rng(100 + m)
    rslp = rx.get_state().index(b"RSLP")
    # Until a million symbols have come out (on noise the timing loop wanders
    # within its rate bounds, so the count per sample varies). The timing
    # lock's flag is read from the state every 128 symbols: once declared it
    # would stand for three of its blocks, longer than that.
    step = int(128 * sps)
    got, peak, batch, pos = 0, 0.0, None, 0
    while got < NOISE_SYMS:
        if batch is None or pos + step > len(batch):
            k = 1 << 18
            if kind == "real":
                batch = rng.standard_normal(k, dtype=np.float32)
            else:
                batch = (rng.standard_normal(k, dtype=np.float32) +
                         1j * rng.standard_normal(k, dtype=np.float32)).astype(np.complex64)
            pos = 0
        got += len(rx.steps(batch[pos:pos + step]))
        pos += step
        peak = max(peak, rx.lock)
        assert rx.locked == 0
        assert rx.get_state()[rslp + 148] == 0, "timing lock declared on noise"
    assert rx.lock_time == -1
    assert peak < rx.lock_thresh


# ---- a caller's own threshold ---------------------------------------------------------------------
def test_caller_threshold_on_the_same_average():
    # A caller's lock_thresh declares above it and drops below 0.8 of it, on
    # the designed average: a clean QPSK stream locks, QPSK at 6 dB (mean
    # about 0.33) never reaches 0.7 while the default declares.
    clean = Signal(4, 8000, 4, Pulse("rrc"), 40.0, ppm=0.0, amp=1.0, seed=3)
    rx = track.MpskReceiver(m=4, sps=4.0, pulse="rrc", lock_thresh=0.7)
    assert (rx.lock_thresh, rx.lock_drop_thresh) == (0.7, 0.8 * 0.7)
    rx.steps(clean.x)
    assert rx.locked == 1 and rx.lock > 0.9
    noisy = Signal(4, 12000, 4, Pulse("rrc"), 6.0, ppm=0.0, amp=1.0, seed=3)
    own = track.MpskReceiver(m=4, sps=4.0, pulse="rrc", lock_thresh=0.7)
    default = track.MpskReceiver(m=4, sps=4.0, pulse="rrc")
    own.steps(noisy.x)
    default.steps(noisy.x)
    assert own.locked == 0 and own.lock_time == -1
    assert default.locked == 1
    assert 0.25 < own.lock < 0.4
