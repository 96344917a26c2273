"""A complete coded QPSK link through orvane, from random bits back to bits.

Transmitter (NumPy and orvane.coding): random information bytes, Reed-Solomon
RS(255,223) codewords, a block interleaver over `--depth` codewords (octets
move whole), the K=7 rate-1/2 convolutional code (0o171, 0o133) terminated
per frame, Gray-mapped QPSK, and a 64-symbol marker in front of every frame.

Channel (NumPy): root-raised-cosine pulses evaluated at the true symbol
times of a symbol clock that runs `--ppm` fast, a carrier at a real or
complex IF plus `--offset-hz`, a random phase, and white Gaussian noise at
the chosen Eb/N0 (energy per information bit, with the codes' rates and the
tail bits charged to it, the markers not).

Receiver: `CarrierAcquisition` finds the carrier from a cold start; an
`MpskReceiverR` (real IF) or `MpskReceiver` (complex IF), seeded with it,
recovers the symbols while its probes stream into an `orvane.telemetry`
context; its carrier-lock declaration starts the steady-state window (the
probes show how well the lock holds after it, and `timing_rate`'s probe,
averaged, reads the symbol clock); `BerMeter` aligns the symbols on the
markers (lag and quadrant; the fine rotation from the scored symbols
themselves) and scores the raw channel bits from the first marker after the
declaration; the derotated symbols become soft values for `Viterbi`, the
`Deinterleaver` and `ReedSolomon` decode them, and `BerInterval`s give every
rate with its exact interval beside theory, the uncoded one also at the
Es/N0 the symbols show (the receiver's loss, measured data-aided).

    ORVANE_BUILD=build /usr/bin/python3 examples/link.py --plot /tmp/link
"""
import argparse
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.environ.get("ORVANE_BUILD", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "..", "build")))
from orvane import acquire, ber, coding, spectral, telemetry, track  # noqa: E402

POLY, K, TRACEBACK = (0o171, 0o133), 7, 35     # the NASA/CCSDS K=7 rate-1/2 code
RS_NROOTS = 32                                 # RS(255,223) over the usual GF(256)
RS_N, RS_K = 255, 223
MARKER_SYMS = 64
RRC_BETA, RRC_SPAN = 0.35, 8
CONF = 0.99
# Samples per receiver call: the probes of one call must fit the telemetry ring.
CHUNK = 1 << 16


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--ebn0", type=float, default=5.0, help="Eb/N0 per information bit, dB")
    p.add_argument("--symbols", type=int, default=200000, help="channel symbols to send (whole frames)")
    p.add_argument("--input", choices=("real", "complex"), default="real",
                   help="real IF through MpskReceiverR, or complex IF through MpskReceiver")
    p.add_argument("--fs", type=float, default=2e6, help="sample rate, Hz")
    p.add_argument("--symbol-rate", type=float, default=125e3, help="symbol rate, Hz")
    p.add_argument("--if-hz", type=float, default=None,
                   help="nominal IF, Hz (None: fs/4 for a real IF, fs/8 for a complex one)")
    p.add_argument("--offset-hz", type=float, default=3000.0, help="carrier offset from the nominal IF, Hz")
    p.add_argument("--ppm", type=float, default=40.0, help="symbol clock offset, ppm (positive: fast)")
    p.add_argument("--depth", type=int, default=4, help="RS codewords interleaved per frame")
    p.add_argument("--bn-carrier", type=float, default=0.0125,
                   help="carrier loop bandwidth / symbol rate (wide enough to pull in the acquisition's hand-off error of up to half a 1 kHz bin)")
    p.add_argument("--bn-carrier-sweep", type=float, default=0.007,
                   help="carrier loop bandwidth / symbol rate of the sweep's receivers, seeded at the carrier the main run tracked")
    p.add_argument("--bn-timing", type=float, default=0.005, help="timing loop bandwidth / symbol rate")
    p.add_argument("--resolution-hz", type=float, default=1000.0, help="acquisition block resolution, Hz")
    p.add_argument("--acq-snr", type=float, default=0.008,
                   help="per-sample SNR (power ratio) from which the acquisition's offset must be within a bin")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--plot", metavar="DIR", default=None, help="write PNG pictures into DIR")
    p.add_argument("--sweep", type=str, default="3,4,5,6",
                   help="Eb/N0 points (dB) of the BER picture drawn with --plot")
    p.add_argument("--sweep-symbols", type=int, default=100000, help="channel symbols per sweep point")
    a = p.parse_args(argv)
    if a.if_hz is None:
        a.if_hz = a.fs / 4 if a.input == "real" else a.fs / 8
    return a


# ---- transmitter ---------------------------------------------------------------------------------
class Framing:
    """Frame geometry and the code objects both ends share."""

    def __init__(self, depth, seed=12345):
        self.depth = depth
        self.rs = coding.ReedSolomon(nroots=RS_NROOTS)
        self.ilv = coding.Interleaver(rows=depth, cols=RS_N, unit_bits=8)
        self.payload_bits = self.ilv.block_bits            # interleaved RS codeword bits
        self.info_bytes = depth * RS_K
        self.coded_bits = 2 * (self.payload_bits + K - 1)  # with the K-1 zero tail bits
        self.payload_syms = self.coded_bits // 2
        self.period = MARKER_SYMS + self.payload_syms      # symbols per frame
        self.marker = np.random.default_rng(seed).integers(0, 4, MARKER_SYMS).astype(np.uint8)
        # Overall code rate: information bits per coded channel bit.
        self.rate = (RS_K / RS_N) * self.payload_bits / self.coded_bits


def gray_labels(bits):
    """QPSK labels of bit pairs (b0, b1): label l sits at pi/4 + l*pi/2, and its
    Gray word l ^ (l >> 1) is b0 + 2*b1, so b0 is the sign of I and b1 of Q."""
    g = bits[0::2] + 2 * bits[1::2]
    return (g ^ (g >> 1)).astype(np.uint8)


def transmit(fr, n_frames, rng):
    """Information bytes, the interleaved RS bits each frame carries, and the
    transmitted symbol labels (marker, then payload, per frame)."""
    info = rng.integers(0, 256, (n_frames, fr.info_bytes), dtype=np.uint8)
    words = np.empty((n_frames, fr.depth, RS_N), np.uint8)
    for f in range(n_frames):
        for c in range(fr.depth):
            words[f, c] = fr.rs.encode(info[f, c * RS_K:(c + 1) * RS_K])
    payload = fr.ilv.interleave(np.unpackbits(words.reshape(-1))).reshape(n_frames, -1)
    enc = coding.ConvEncoder(list(POLY), k=K)
    tail = np.zeros(K - 1, np.uint8)
    labels = np.empty((n_frames, fr.period), np.uint8)
    for f in range(n_frames):
        enc.reset()
        labels[f, :MARKER_SYMS] = fr.marker
        labels[f, MARKER_SYMS:] = gray_labels(enc.encode(np.concatenate([payload[f], tail])))
    return info, payload, labels.reshape(-1)


# ---- channel -------------------------------------------------------------------------------------
def rrc(t, beta):
    """Unit-energy root-raised cosine, t in symbols."""
    t = np.asarray(t, np.float64)
    out = np.empty_like(t)
    z = np.abs(t) < 1e-9
    s = np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9
    g = ~(z | s)
    u = t[g]
    out[g] = (np.sin(np.pi * u * (1 - beta)) + 4 * beta * u * np.cos(np.pi * u * (1 + beta))) / (
        np.pi * u * (1 - (4 * beta * u) ** 2))
    out[z] = 1 + beta * (4 / np.pi - 1)
    out[s] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta))
                                  + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
    out[np.abs(t) > RRC_SPAN] = 0.0
    return out


def pulse_train(labels, T, tau0, phases=2048):
    """sum_k a_k p((n - tau0 - k T) / T) at every sample n: each symbol's pulse is
    read at its own fractional offset from a table (linear interpolation)."""
    reach = int(math.ceil(RRC_SPAN * T)) + 2
    j = np.arange(-reach, reach + 1)
    table = rrc((j[None, :] - (np.arange(phases + 1) / phases)[:, None]) / T, RRC_BETA)
    a = np.exp(1j * (np.pi / 4 + np.pi / 2 * labels))
    centres = tau0 + np.arange(len(labels)) * T
    n = int(centres[-1]) + reach + 8
    out = np.zeros(n, np.complex128)
    for k0 in range(0, len(labels), 8192):
        c = centres[k0:k0 + 8192]
        base = np.floor(c).astype(np.int64)
        u = (c - base) * phases
        q = np.minimum(u.astype(np.int64), phases - 1)
        r = (u - q)[:, None]
        w = (table[q] * (1 - r) + table[q + 1] * r) * a[k0:k0 + len(c), None]
        first = base - reach
        for col in range(w.shape[1]):       # windows one column apart never share a sample
            out[first + col] += w[:, col]
    return out


def channel(a, fr, labels, esn0, rng):
    """The received samples and the channel's truth."""
    sps = a.fs / a.symbol_rate
    T = sps / (1 + a.ppm * 1e-6)
    tau0 = int(math.ceil(RRC_SPAN * T)) + 4 + rng.random()
    phase = 2 * np.pi * rng.random()
    f = (a.if_hz + a.offset_hz) / a.fs
    base = pulse_train(labels, T, tau0)
    lo = np.exp(1j * (2 * np.pi * f * np.arange(len(base)) + phase))
    amp = 0.1
    es = amp * amp * T          # unit-energy pulses: sum of p^2 over a symbol's samples is T
    if a.input == "real":
        # The band of a real IF carries half the symbol energy; real noise of N0/2.
        n0 = (es / 2) / esn0
        x = amp * np.real(base * lo) + rng.normal(0, math.sqrt(n0 / 2), len(base))
        x = x.astype(np.float32)
    else:
        n0 = es / esn0
        w = rng.normal(0, math.sqrt(n0 / 2), (len(base), 2))
        x = (amp * base * lo + w[:, 0] + 1j * w[:, 1]).astype(np.complex64)
    return x, dict(T=T, tau0=tau0, phase=phase, carrier_hz=a.if_hz + a.offset_hz)


# ---- receiver ------------------------------------------------------------------------------------
def acquisition_template(nfft, fs, rs):
    """Expected power spectrum of the RRC-shaped carrier, DC at index nfft/2: the
    raised-cosine shape |P(f)|^2."""
    f = np.abs((np.arange(nfft) - nfft // 2) * fs / nfft / rs)
    lo, hi = (1 - RRC_BETA) / 2, (1 + RRC_BETA) / 2
    t = np.where(f <= lo, 1.0, 0.0)
    roll = (f > lo) & (f < hi)
    t[roll] = 0.5 * (1 + np.cos(np.pi / RRC_BETA * (f[roll] - lo)))
    return t.astype(np.float32)


def acquire_carrier(a, x):
    """Cold-start carrier search over the capture; the PSD of the same blocks for
    the picture."""
    n_fft = int(round(a.fs / a.resolution_hz))
    # A sequential search stops as soon as the estimate is good: from design_snr up
    # it averages, past the detection, until the offset lies within a resolution
    # bin with probability pd (the spectrum of random data is itself noisy, so
    # even a strong signal needs some blocks); the capture bounds it.
    kw = dict(sample_rate_hz=a.fs, symbol_rate_hz=a.symbol_rate, resolution_hz=a.resolution_hz,
              design_snr=a.acq_snr, pd=0.99, sequential=True, max_n_blocks=max(1, len(x) // n_fft))
    nfft = acquire.CarrierAcquisition(**kw).nfft
    ca = acquire.CarrierAcquisition(psd_template=acquisition_template(nfft, a.fs, a.symbol_rate), **kw)
    xc = x.astype(np.complex64)     # a real IF is searched as it is: its spectrum is mirrored
    t = time.perf_counter()
    ca.steps(xc)
    dt = time.perf_counter() - t
    found = ca.residual_hz
    if a.input == "real":
        found = abs(found)          # the two mirror images are equally strong
    return dict(ready=ca.ready, hz=found, n_blocks=ca.n_blocks, dwell=ca.max_n_blocks, nfft=ca.nfft, n_fft=n_fft,
                bin_hz=a.fs / n_fft, msps=ca.n_blocks * n_fft / dt / 1e6, seconds=ca.n_blocks * n_fft / a.fs)


def receive(a, x, f_seed):
    """Symbols and the telemetry probes, one value per symbol."""
    kw = dict(m=4, sps=a.fs / a.symbol_rate, pulse="rrc", rrc_beta=RRC_BETA, rrc_span=RRC_SPAN,
              bn_carrier=a.bn_carrier, bn_timing=a.bn_timing, init_norm_freq=f_seed / a.fs)
    rx = track.MpskReceiverR(**kw) if a.input == "real" else track.MpskReceiver(**kw)
    tlm = telemetry.Telemetry(1 << 20)
    rx.set_telemetry(tlm, "rx")
    want = ("rx.car.freq", "rx.car.locked", "rx.lock", "rx.sync.rate", "rx.sync.locked")
    ids = {tlm.probe_id(n): n for n in want}
    probes = {n: [] for n in want}
    out, t_rx, t_tlm = [], 0.0, 0.0
    for i in range(0, len(x), CHUNK):
        t0 = time.perf_counter()
        out.append(rx.steps(x[i:i + CHUNK]))
        t1 = time.perf_counter()
        recs = np.array(tlm.read(), np.float64).reshape(-1, 3)
        for pid, name in ids.items():
            probes[name].append(recs[recs[:, 2] == pid, 1])
        t_tlm += time.perf_counter() - t1
        t_rx += t1 - t0
    assert tlm.dropped == 0
    probes = {n: np.concatenate(v) for n, v in probes.items()}
    y = np.concatenate(out)
    scale = 0.5 if a.input == "real" else 1.0
    # The carrier probe is the loop's own estimate, without the centre it was seeded with.
    probes["carrier_hz"] = (f_seed / a.fs + scale * probes["rx.car.freq"]) * a.fs
    return y, probes, dict(msps=len(x) / t_rx / 1e6, tlm_s=t_tlm, lock_time=rx.lock_time,
                           norm_freq=rx.norm_freq, timing_rate=rx.timing_rate, agc_db=rx.agc_gain_db)


def settle_point(a, probes, lock_time):
    """First symbol of the steady state: the receiver's carrier-lock declaration
    (its lock average is sized to declare and hold from QPSK at 3 dB Es/N0 up),
    with the share of symbols after it that the flag holds; the timing lock as
    read from the probes, for the report. Only a receiver that never declared
    falls back to the loops' settling budget."""
    held = float(np.mean(probes["rx.car.locked"][lock_time:])) if lock_time >= 0 else 0.0
    t_lock = ber.ber_lock_symbol(probes["rx.sync.locked"].astype(np.uint8))
    # The declaration stands for the settling budget; without one, the budget.
    budget = 0 if lock_time >= 0 else ber.ber_settle_syms(a.bn_timing, a.bn_carrier)
    s0 = ber.ber_settle_from(budget, -1, lock_time)
    return s0, t_lock, held


def measure(fr, labels, y, s0):
    """Marker alignment and the raw channel-bit error rate, scored from the
    first marker at or after symbol s0; the Es/N0 the symbols themselves show."""
    meter = ber.BerMeter(m=4, conf=CONF)
    # Truth and symbols cut at the same index keep the lag small.
    meter.set_truth(labels[s0:])
    t0 = (-s0) % fr.period
    t = time.perf_counter()
    ok = meter.align(y[s0:], t0=t0, n_marker=MARKER_SYMS, period=fr.period)
    meter.score(y[s0:], hi=len(y) - s0)
    dt = time.perf_counter() - t
    return meter, ok, (len(y) - s0) / dt / 1e6, slicer_esn0_db(meter, y[s0:], labels[s0:], t0)


def slicer_esn0_db(meter, y, labels, t0):
    """Es/N0 at the slicer, data-aided, over the symbols the meter scored: each
    symbol turned by the meter's rotation and by its own sent point's conjugate,
    the mean of that as the amplitude, the scatter about it as the noise. For
    Gray QPSK in Gaussian noise the bit error rate is Q(sqrt(Es/N0)) at this
    value, so the gap to the channel's Es/N0 is the receiver's loss, measured
    without the error count it is then compared with."""
    i = np.arange(max(0, t0 - meter.lag), len(y))
    i = i[(i + meter.lag >= t0) & (i + meter.lag < len(labels))]
    z = y[i].astype(np.complex128) * np.exp(-1j * (np.pi / 4 + np.pi / 2 * labels[i + meter.lag] + meter.phase))
    amp = np.mean(z.real)
    return 10 * math.log10(amp * amp / np.mean(np.abs(z - amp) ** 2))


def decode(fr, meter, y, s0, info, payload):
    """Soft values of every frame wholly after s0, then Viterbi, de-interleaving
    and Reed-Solomon; error counts at each stage."""
    lag = meter.lag
    marker = np.exp(1j * (np.pi / 4 + np.pi / 2 * fr.marker))
    vit = coding.Viterbi(list(POLY), k=K, depth=TRACEBACK)
    deint = coding.Deinterleaver(rows=fr.depth, cols=RS_N, unit_bits=8)
    # A terminated frame continues with zero symbols: strong "0" values flush the traceback.
    flush = np.full(2 * (TRACEBACK - 1), 8.0, np.float32)
    st = dict(frames=0, vit_err=0, vit_bits=0, byte_err=0, bytes=0, rs_fixed=0, rs_fail=0,
              info_err=0, info_bits=0, t_vit=0.0, t_deint=0.0, t_rs=0.0)
    fm = ber.FrameMeter(conf=CONF)
    for f in range(len(info)):
        a0 = f * fr.period + MARKER_SYMS - lag           # rx[i] carries truth[i + lag]
        if f * fr.period < s0 or a0 < MARKER_SYMS or a0 + fr.payload_syms > len(y):
            continue
        # Each frame's marker settles the quadrant again, so a cycle slip of the
        # carrier loop costs the frames it falls in, not every later one.
        c = np.vdot(marker, y[a0 - MARKER_SYMS:a0])
        quadrant = np.round((np.angle(c) - meter.phase) / (np.pi / 2))
        z = y[a0:a0 + fr.payload_syms] * np.exp(-1j * (meter.phase + quadrant * np.pi / 2))
        scale = 1.0 / np.mean(np.abs(z))
        soft = np.empty(fr.coded_bits, np.float32)
        soft[0::2], soft[1::2] = z.real * scale, z.imag * scale   # positive: bit 0
        t = time.perf_counter()
        vit.reset()
        bits = vit.decode(np.concatenate([soft, flush]))[:fr.payload_bits]
        t1 = time.perf_counter()
        words = np.packbits(deint.deinterleave(bits)).reshape(fr.depth, RS_N)
        t2 = time.perf_counter()
        sent = np.packbits(deint.deinterleave(payload[f])).reshape(fr.depth, RS_N)
        ok_all = True
        for c in range(fr.depth):
            st["byte_err"] += int(np.count_nonzero(words[c] != sent[c]))
            t3 = time.perf_counter()
            r = fr.rs.decode(words[c])
            st["t_rs"] += time.perf_counter() - t3
            if r < 0:
                st["rs_fail"] += 1
                ok_all = False
            else:
                st["rs_fixed"] += r
        st["t_vit"] += t1 - t
        st["t_deint"] += t2 - t1
        got = words[:, :RS_K].reshape(-1)
        st["frames"] += 1
        st["vit_err"] += int(np.count_nonzero(bits != payload[f]))
        st["vit_bits"] += fr.payload_bits
        st["bytes"] += fr.depth * RS_N
        st["info_err"] += int(np.count_nonzero(np.unpackbits(got ^ info[f])))
        st["info_bits"] += 8 * fr.info_bytes
        # Every frame here was found by its marker; Reed-Solomon is its check.
        fm.add(1, 1 if ok_all else 0)
    st["fer"] = fm.fer()
    st["vit"] = meter.interval(st["vit_err"], st["vit_bits"])
    st["rs"] = meter.interval(st["info_err"], st["info_bits"])
    return st


# ---- theory --------------------------------------------------------------------------------------
def conv_spectrum(dmax=24):
    """Information-weight spectrum B_d of the convolutional code: the total input
    weight of the paths that leave the zero state and first return to it with
    output weight d, found by walking the trellis (weights above dmax pruned)."""
    S = 1 << (K - 1)

    def step(reg, b):
        r = (b << (K - 1)) | reg
        w = sum(bin(r & p).count("1") & 1 for p in POLY)
        return r >> 1, w

    cnt = np.zeros((S, dmax + 1))      # paths, by state and output weight
    wsum = np.zeros((S, dmax + 1))     # their summed input weight
    s1, w1 = step(0, 1)
    cnt[s1, w1], wsum[s1, w1] = 1, 1
    B = np.zeros(dmax + 1)
    while cnt.any():
        nc, nw = np.zeros_like(cnt), np.zeros_like(wsum)
        for s in range(1, S):
            if not cnt[s].any():
                continue
            for b in (0, 1):
                t, w = step(s, b)
                src_c, src_w = cnt[s, :dmax + 1 - w], wsum[s, :dmax + 1 - w] + b * cnt[s, :dmax + 1 - w]
                if t == 0:
                    B[w:] += src_w
                else:
                    nc[t, w:] += src_c
                    nw[t, w:] += src_w
        cnt, wsum = nc, nw
    return B


def viterbi_bound(ebn0_c, spectrum):
    """Union bound on the soft-decision Viterbi bit error rate at Eb/N0 ebn0_c
    (linear, per bit entering the convolutional encoder)."""
    # ber_theory_ber(2, x) is Q(sqrt(2x)): the pairwise error of a weight-d path
    # is Q(sqrt(2 d R Eb/N0)) with R = 1/2.
    return float(sum(B * ber.ber_theory_ber(2, d * 0.5 * ebn0_c) for d, B in enumerate(spectrum) if B))


def rs_after(ps, n=RS_N, e=RS_NROOTS // 2):
    """Bit error rate after bounded-distance RS decoding of symbols in error
    independently with probability ps (ideal interleaving): words with more
    than e symbol errors keep their errors, half the bits of each wrong byte."""
    if ps <= 0:
        return 0.0
    i = np.arange(e + 1, n + 1)
    logc = np.array([math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1) for k in i])
    p = np.exp(logc + i * math.log(ps) + (n - i) * math.log1p(-ps))
    return float(np.sum(i / n * p) * 0.5)


# ---- one run -------------------------------------------------------------------------------------
def run_link(a, ebn0_db, n_symbols, rng, seed_hz=None):
    """One pass over the link; seed_hz, when given, replaces the acquisition."""
    fr = Framing(a.depth)
    n_frames = max(2, n_symbols // fr.period)
    esn0 = 10 ** (ebn0_db / 10) * 2 * fr.rate        # two coded bits per symbol
    info, payload, labels = transmit(fr, n_frames, rng)
    x, truth = channel(a, fr, labels, esn0, rng)
    acq = acquire_carrier(a, x) if seed_hz is None else None
    seed = seed_hz if acq is None else acq["hz"] if acq["ready"] else a.if_hz
    y, probes, rxr = receive(a, x, seed)
    s0, t_lock, c_held = settle_point(a, probes, rxr["lock_time"])
    meter, ok, score_msps, slicer_db = measure(fr, labels, y, s0)
    dec = decode(fr, meter, y, s0, info, payload)
    ebn0_c = esn0                                   # one bit enters the encoder per QPSK symbol
    ps = dec["byte_err"] / dec["bytes"] if dec["bytes"] else 0.0
    esn0_db = 10 * math.log10(esn0)
    raw = meter.ber()
    # Theory at the channel's Es/N0, and at the Es/N0 the receiver delivered
    # (the channel's less the measured loss): the count must sit on the latter.
    at_loss = ber.ber_theory_ber(4, 10 ** (slicer_db / 10))
    theory = dict(raw=ber.ber_theory_ber(4, esn0), vit=viterbi_bound(ebn0_c, conv_spectrum()),
                  rs=rs_after(ps), esn0_db=esn0_db, loss_db=esn0_db - slicer_db, raw_at_loss=at_loss,
                  raw_inside=bool(raw.lo <= at_loss <= raw.hi))
    steady = slice(s0, None)
    rxr["carrier_hz"] = float(np.mean(probes["carrier_hz"][steady]))
    # timing_rate reads the samples per symbol the loop actually advanced; its
    # probe averaged over the steady state is the symbol clock.
    rxr["rate"] = float(np.mean(probes["rx.sync.rate"][steady]))
    rxr["clock_ppm"] = (a.fs / a.symbol_rate / rxr["rate"] - 1) * 1e6
    return dict(fr=fr, n_frames=n_frames, ebn0_db=ebn0_db, x=x, truth=truth, acq=acq, seed_hz=seed, y=y,
                probes=probes,
                rxr=rxr, s0=s0, t_lock=t_lock, c_held=c_held, meter=meter, align_ok=ok, raw=raw,
                ser=meter.ser(), score_msps=score_msps, dec=dec, theory=theory)


def fmt_rate(iv):
    return "%.3e [%.3e, %.3e] (%d/%d)" % (iv.p_hat, iv.lo, iv.hi, iv.errors, iv.symbols)


def report(a, r):
    acq, rxr, dec, th, fr = r["acq"], r["rxr"], r["dec"], r["theory"], r["fr"]
    lines = []
    add = lines.append
    add("link: %s IF %.1f kHz, fs %.3f MHz, %.1f ksym/s QPSK (RRC beta %.2f), %d frames of %d symbols"
        % (a.input, a.if_hz / 1e3, a.fs / 1e6, a.symbol_rate / 1e3, RRC_BETA, r["n_frames"], fr.period))
    add("      RS(255,223) x%d interleaved, K=7 r=1/2 code, Eb/N0 %.2f dB -> Es/N0 %.2f dB"
        % (fr.depth, r["ebn0_db"], th["esn0_db"]))
    add("      truth: carrier offset %+.1f Hz, clock %+.1f ppm, phase %.2f rad"
        % (a.offset_hz, a.ppm, r["truth"]["phase"]))
    head = "acquisition: %s after %d blocks (%.0f ms of signal)" % (
        "detected" if acq["ready"] else "NOT detected", acq["n_blocks"], acq["seconds"] * 1e3)
    if acq["ready"]:
        err = acq["hz"] - a.if_hz - a.offset_hz
        add(head + "; offset %+.1f Hz (truth %+.1f, error %+.1f Hz = %+.2f bin of %.0f Hz)"
            % (acq["hz"] - a.if_hz, a.offset_hz, err, err / acq["bin_hz"], acq["bin_hz"]))
    else:
        add(head + "; the receiver starts at the nominal IF")
        if acq["n_blocks"] >= acq["dwell"]:
            add("             the capture (%d blocks) ended before the estimate was good: send more --symbols "
                "or raise --acq-snr" % acq["dwell"])
    lt = rxr["lock_time"]
    if lt >= 0:
        add("receiver: carrier lock declared at symbol %d (%.1f ms), held for %.1f%% of the symbols after it; "
            "timing lock %s; measuring from the declaration"
            % (lt, lt / a.symbol_rate * 1e3, 100 * r["c_held"],
               "sustained from symbol %d" % r["t_lock"] if r["t_lock"] >= 0 else "not sustained"))
    else:
        add("receiver: carrier lock never declared; measuring from symbol %d, the loops' settling budget" % r["s0"])
    add("          steady state (probe means over %d symbols): carrier offset %+.1f Hz (truth %+.1f), symbol clock "
        "%+.2f ppm from timing_rate (truth %+.2f)" % (len(r["y"]) - r["s0"], rxr["carrier_hz"] - a.if_hz, a.offset_hz,
                                                     rxr["clock_ppm"], a.ppm))
    m = r["meter"]
    add("alignment: %s, lag %d, phase %.2f rad, %d markers, %d slips"
        % ("ok" if r["align_ok"] else "FAILED", m.lag, m.phase, m.align_occurrences, m.align_slips))
    add("BER (%.0f%% intervals)        measured [interval] (errors/bits)          theory" % (CONF * 100))
    add("  channel bits (uncoded)  %s   %.3e  (%.3e with the receiver's loss of %.2f dB, %s the interval)"
        % (fmt_rate(r["raw"]), th["raw"], th["raw_at_loss"], th["loss_db"],
           "inside" if th["raw_inside"] else "OUTSIDE"))
    add("  after Viterbi           %s   %.3e  (union bound)" % (fmt_rate(dec["vit"]), th["vit"]))
    add("  after Reed-Solomon      %s   %.3e  (from the Viterbi byte error rate)"
        % (fmt_rate(dec["rs"]), th["rs"]))
    add("  frames: %d decoded, %d RS symbols corrected, %d words uncorrectable, frame error rate %s"
        % (dec["frames"], dec["rs_fixed"], dec["rs_fail"], fmt_rate(dec["fer"])))
    add("throughput (Msps): acquisition %.1f, receiver %.2f (samples in; probe read-back %.2f s more), BerMeter "
        "%.1f, Viterbi %.2f (soft values), de-interleaver %.1f (bits), Reed-Solomon %.2f (symbols)"
        % (acq["msps"], rxr["msps"], rxr["tlm_s"], r["score_msps"], dec["vit_bits"] * 2 / max(dec["t_vit"], 1e-9) / 1e6,
           dec["vit_bits"] / max(dec["t_deint"], 1e-9) / 1e6, dec["bytes"] / max(dec["t_rs"], 1e-9) / 1e6))
    return "\n".join(lines)


# ---- pictures ------------------------------------------------------------------------------------
def sweep(a, carrier_hz):
    """BER at each --sweep point; the carrier seed is what the main run's receiver tracked, so the
    sweep's receivers run the narrower --bn-carrier-sweep loop (less jitter, no pull-in needed)."""
    a = argparse.Namespace(**{**vars(a), "bn_carrier": a.bn_carrier_sweep})
    pts = []
    for i, eb in enumerate(float(v) for v in a.sweep.split(",") if v.strip()):
        r = run_link(a, eb, a.sweep_symbols, np.random.default_rng(a.seed + 1000 + i), seed_hz=carrier_hz)
        th = r["theory"]
        pts.append((eb, r["raw"], r["dec"]["vit"], r["dec"]["rs"], th))
        print("  sweep Eb/N0 %4.1f dB: uncoded %s, theory %.3e at the receiver's loss of %.2f dB (%s); Viterbi %s"
              % (eb, fmt_rate(r["raw"]), th["raw_at_loss"], th["loss_db"], "inside" if th["raw_inside"] else "OUTSIDE",
                 fmt_rate(r["dec"]["vit"])))
    return pts


def moving_mean(v, n):
    n = max(1, min(n, len(v)))
    c = np.cumsum(np.concatenate([[0.0], v]))
    return (c[n:] - c[:-n]) / n


def draw(a, r, pts, outdir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    os.makedirs(outdir, exist_ok=True)
    files = []

    def save(fig, name):
        path = os.path.join(outdir, name)
        fig.tight_layout()
        fig.savefig(path, dpi=110)
        plt.close(fig)
        files.append(path)

    # Acquisition: the PSD of the blocks the search averaged, with its peak.
    acq = r["acq"]
    if acq is not None:
        psd = spectral.PSD(n=acq["n_fft"], fs=a.fs, window="hann", pad=4)
        psd.accumulate(r["x"][:acq["n_blocks"] * acq["n_fft"]].astype(np.complex64))
        db = psd.psd_dbhz()
        f = (np.arange(len(db)) - len(db) // 2) * a.fs / len(db) / 1e3
        fig, ax = plt.subplots(1, 2, figsize=(11, 4))
        for k, (lo, hi) in enumerate(((f[0], f[-1]), ((acq["hz"] - 1.5 * a.symbol_rate) / 1e3,
                                                        (acq["hz"] + 1.5 * a.symbol_rate) / 1e3))):
            ax[k].plot(f, db, lw=0.7, label="averaged PSD (%d blocks)" % acq["n_blocks"])
            # The search's template placed at the detected carrier, over the noise floor.
            tpl = np.roll(acquisition_template(len(db), a.fs, a.symbol_rate), int(round(acq["hz"] / a.fs * len(db))))
            lin = 10 ** (db / 10)
            floor = np.median(lin[tpl == 0])
            top = np.mean(lin[tpl == 1])
            ax[k].plot(f, 10 * np.log10(floor + (top - floor) * tpl), "g--", lw=0.8,
                       label="expected shape at the detected carrier")
            ax[k].axvline(acq["hz"] / 1e3, color="r", lw=0.8, label="detected %.1f Hz" % acq["hz"])
            ax[k].axvline(r["truth"]["carrier_hz"] / 1e3, color="k", ls=":", lw=0.8,
                          label="truth %.1f Hz" % r["truth"]["carrier_hz"])
            ax[k].set_xlim(lo, hi)
            ax[k].set_ylim(10 * np.log10(floor) - 8, np.max(db) + 4)
            ax[k].set_xlabel("frequency (kHz)")
            ax[k].set_ylabel("dB/Hz")
        ax[0].set_title("acquisition PSD (%s input)" % a.input)
        ax[1].set_title("around the detected carrier")
        ax[1].legend(fontsize=7, loc="lower center")
        save(fig, "acquisition_psd.png")

    # Constellation before carrier lock and in the steady state.  The AGC is still
    # rising during the pull-in, so each symbol is shown against the RMS of the
    # 100 symbols around it.
    y, s0 = r["y"], r["s0"]
    rms = np.sqrt(np.convolve(np.abs(y) ** 2, np.ones(100) / 100, mode="same"))
    yn = y / np.maximum(rms, 1e-30)
    n_before = min(len(y), r["rxr"]["lock_time"] if 0 < r["rxr"]["lock_time"] < 2000 else 2000)
    fig, ax = plt.subplots(1, 2, figsize=(9, 4.7))
    for axis, z, title in ((ax[0], yn[:n_before], "pull-in, before carrier lock (symbols 0-%d)" % n_before),
                           (ax[1], yn[s0:s0 + 4000], "after lock (symbols %d-%d)" % (s0, s0 + 4000))):
        axis.plot(z.real, z.imag, ".", ms=1.5, alpha=0.5)
        axis.set_aspect("equal")
        axis.set_xlim(-2, 2)
        axis.set_ylim(-2, 2)
        axis.set_title(title, fontsize=9)
        axis.grid(alpha=0.3)
    fig.suptitle("receiver symbols, each over the RMS of its 100 neighbours", fontsize=10)
    save(fig, "constellation.png")

    # Loop trajectories from the telemetry probes, one value per symbol (log time
    # axis: the pull-in and the steady state both show).
    p = r["probes"]
    k = np.arange(1, len(p["rx.sync.rate"]) + 1)
    fig, ax = plt.subplots(2, 1, figsize=(9, 6.5), sharex=True)
    ppm = (a.fs / a.symbol_rate / p["rx.sync.rate"] - 1) * 1e6
    off = p["carrier_hz"] - a.if_hz
    span = max(300.0, 2.5 * abs(r["seed_hz"] - r["truth"]["carrier_hz"]))
    for axis, v, name, truth, lim in ((ax[0], ppm, "rx.sync.rate", a.ppm, 400.0),
                                      (ax[1], off, "rx.car.freq (+ seed)", a.offset_hz, span)):
        axis.semilogx(k, v, lw=0.3, alpha=0.5, label=name + ", per symbol")
        for n in (200, 5000):
            if len(v) > n:
                axis.semilogx(k[n - 1:], moving_mean(v, n), lw=1.1, label="%d-symbol mean" % n)
        axis.axhline(truth, color="k", ls=":", label="truth")
        axis.axvline(max(r["s0"], 1), color="g", lw=0.8, label="measurement start")
        lt = r["rxr"]["lock_time"]
        if lt > 0:
            axis.axvline(lt, color="m", lw=0.8, ls="--", label="carrier lock declared")
        axis.set_ylim(truth - lim, truth + lim)
        axis.grid(alpha=0.3)
    ax[1].axhline(r["seed_hz"] - a.if_hz, color="r", ls="--", lw=0.8, label="acquisition seed")
    ax[0].set_ylabel("symbol clock offset (ppm)")
    ax[1].set_ylabel("carrier offset from the IF (Hz)")
    ax[1].set_xlabel("symbol")
    ax[0].set_title("timing rate and carrier frequency from the telemetry probes")
    ax[0].legend(fontsize=7, loc="upper right", ncol=2)
    ax[1].legend(fontsize=7, loc="upper right", ncol=2)
    save(fig, "trajectories.png")

    # BER against Eb/N0 over the sweep, with the intervals.
    if pts:
        fr = r["fr"]
        eb = np.linspace(min(p[0] for p in pts) - 0.5, max(p[0] for p in pts) + 0.5, 60)
        esn0 = 10 ** (eb / 10) * 2 * fr.rate
        distances = conv_spectrum()
        fig, ax = plt.subplots(figsize=(8, 5.5))
        ax.semilogy(eb, [ber.ber_theory_ber(4, v) for v in esn0], "C0-", lw=0.9, label="uncoded QPSK, theory")
        ax.semilogy(eb, [viterbi_bound(v, distances) for v in esn0], "C1-", lw=0.9, label="Viterbi, union bound")
        for k, (name, c) in enumerate((("channel bits (uncoded)", "C0"), ("after Viterbi", "C1"),
                                       ("after Reed-Solomon", "C2"))):
            x = np.array([p[0] for p in pts]) + (k - 1) * 0.04
            iv = [p[1 + k] for p in pts]
            hit = np.array([v.errors > 0 for v in iv])
            ph = np.array([v.p_hat for v in iv])
            lo = np.array([v.lo for v in iv])
            hi = np.array([v.hi for v in iv])
            if hit.any():
                ax.errorbar(x[hit], ph[hit], yerr=[ph[hit] - lo[hit], hi[hit] - ph[hit]], fmt="o", color=c,
                            ms=4, capsize=3, label=name + ", measured (99%)")
            if (~hit).any():
                ax.plot(x[~hit], hi[~hit], "v", color=c, ms=6, mfc="none",
                        label=name + ", no errors: upper limit")
        ax.set_ylim(1e-7, 0.5)
        ax.set_xlabel("Eb/N0 per information bit (dB)")
        ax.set_ylabel("bit error rate")
        ax.set_title("BER vs Eb/N0 (%d channel symbols per point)" % a.sweep_symbols)
        ax.grid(which="both", alpha=0.3)
        ax.legend(fontsize=7)
        save(fig, "ber_vs_ebn0.png")
    return files


def main(argv=None):
    a = parse_args(argv)
    t = time.perf_counter()
    r = run_link(a, a.ebn0, a.symbols, np.random.default_rng(a.seed))
    text = report(a, r)
    print(text)
    if a.plot:
        print("BER sweep for the picture:")
        pts = sweep(a, r["rxr"]["carrier_hz"]) if a.sweep.strip() else []
        for path in draw(a, r, pts, a.plot):
            print("wrote", path)
    print("run time %.1f s" % (time.perf_counter() - t))
    return r, text


if __name__ == "__main__":
    main()
