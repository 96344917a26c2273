"""The receivers' timing lock, sized with the loop's own jitter.

At its lowest operating point a Gardner loop at bn_timing 0.01 jitters by a
tenth of a symbol or more (BPSK at 0 dB), which lowers the eye look's mean
(0.27 timing exact, about 0.17 measured in the loop) and adds the jitter's
slow wander to each block's variance. The design takes both in, so the
blocks' measured mean sits several measured deviations above the drop
threshold; the thresholds themselves still come from noise alone."""
import math

import numpy as np
import pytest
from scipy import stats

from conftest import SANITIZED
from mpsk_rx_lib import Pulse, Signal
from orvane import telemetry, track

A, B = stats.norm.isf(1e-3), stats.norm.isf(0.01)
LOWEST_DB = {2: 0.0, 4: 3.0, 8: 9.0}


def block_size(rx):
    return round(4 / 3 * (A / rx.sync_lock_thresh) ** 2)


def make(m, pulse, f0=0.0123):
    return track.MpskReceiver(m=m, sps=8.0 if pulse == "rect" else 4.0, pulse="iandd" if pulse == "rect" else "rrc",
                              init_norm_freq=f0)


def run(rx, x):
    """The timing lock's flag and statistic per symbol (telemetry)."""
    tlm = telemetry.Telemetry(1 << 20)
    rx.set_telemetry(tlm, "rx")
    sid, lid = tlm.probe_id("rx.sync.locked"), tlm.probe_id("rx.sync.lock")
    flags, stat = [], []
    for i in range(0, len(x), 1 << 14):
        rx.steps(x[i:i + (1 << 14)])
        r = np.array(tlm.read(), np.float64).reshape(-1, 3)
        flags.append(r[r[:, 2] == sid, 1])
        stat.append(r[r[:, 2] == lid, 1])
    return np.concatenate(flags).astype(np.int8), np.concatenate(stat)


def test_thresholds_still_come_from_noise():
    # Declare q_inv(1e-3) s, drop q_inv(0.01) s, s = sqrt(4 / (3 N)): the
    # jitter lengthens the block, not the noise-side rule.
    for m in (2, 4, 8):
        for pulse in ("rect", "rrc"):
            rx = make(m, pulse)
            s = math.sqrt(4 / (3 * block_size(rx)))
            assert rx.sync_lock_thresh == pytest.approx(A * s, rel=1e-9)
            assert rx.sync_lock_drop_thresh == pytest.approx(B * s, rel=1e-9)
    # A wider loop jitters more: longer blocks.
    n = [block_size(track.MpskReceiver(m=2, pulse="iandd", bn_timing=bn)) for bn in (0.002, 0.005, 0.01, 0.02)]
    assert n == sorted(n) and n[-1] > 3 * n[0]


def test_bpsk_at_0db_held_with_margin():
    # The loop's lowest and jitteriest point. Measured by hand (100,000
    # symbols a run): the look averaged 0.157-0.182 over 12 runs and the lock
    # dropped twice, both at a timing slip; sized without the jitter (blocks of
    # 733) it dropped 10 times in 12 runs.
    nsym = 24000 if SANITIZED else 36000
    blocks, held = [], []
    for seed in (11, 14):
        sig = Signal(2, nsym, 8, Pulse("rect"), 0.0, ppm=50.0, freq=0.0123 + 1e-5, amp=1.0, seed=seed)
        rx = make(2, "rect")
        n = block_size(rx)
        flags, stat = run(rx, sig.x)
        first = np.flatnonzero(flags)
        assert len(first) and first[0] <= 3 * n + 2000, first[:1]
        held.append(np.mean(flags[first[0]:]))
        ch = np.flatnonzero(np.diff(stat) != 0) + 1
        blocks.append(stat[ch[ch > first[0]]])
    assert min(held) == 1.0
    # The blocks average about three times the drop threshold (1.7 times
    # when sized without the jitter, whose shorter blocks put the threshold
    # at 0.099). Their spread has heavy tails: the loop's excursions near a
    # slip take single blocks down to 0.03.
    b = np.concatenate(blocks)
    assert np.mean(b) >= 2.5 * rx.sync_lock_drop_thresh


NOISE = [(2, "rect"), (2, "rrc"), (4, "rrc"), (8, "rect")]


@pytest.mark.parametrize("m,pulse", NOISE, ids=["%d-%s" % v for v in NOISE])
def test_noise_never_declares(m, pulse):
    rx = track.MpskReceiver(m=m, sps=2.0, pulse="iandd" if pulse == "rect" else "rrc")
    rng = np.random.default_rng(5 + m)
    n = (60_000 if SANITIZED else 150_000) * 2
    x = (rng.standard_normal(n, dtype=np.float32) + 1j * rng.standard_normal(n, dtype=np.float32)).astype(np.complex64)
    flags, stat = run(rx, x)
    assert not np.any(flags)
    assert np.max(stat) < rx.sync_lock_thresh


REPLACED = [(4, "rrc", "tone"), (4, "rrc", "dc"), (8, "rect", "tone"), (2, "rect", "dc")]


@pytest.mark.parametrize("m,pulse,what", REPLACED, ids=["%d-%s-%s" % v for v in REPLACED])
def test_drops_when_a_tone_replaces_the_signal(m, pulse, what):
    # A carrier or DC offset 10 dB above the signal takes its place: strobe
    # and gate carry the same power, the look falls to 0 and the lock drops
    # once the block in progress and two more have passed (QPSK RRC at 3 dB:
    # blocks of about 1460 symbols, dropped after about 3000).
    f0 = 0.0123
    sps = 8 if pulse == "rect" else 4
    rx = make(m, pulse, f0)
    n = block_size(rx)
    n1, n2 = 12000, 3 * n + 1500
    esn0 = LOWEST_DB[m]
    sig = Signal(m, n1 + n2, sps, Pulse(pulse), esn0, ppm=50.0, freq=f0 + 1e-5, amp=1.0, seed=3)
    x = sig.x.copy()
    cut = n1 * sps
    ps = np.mean(np.abs(x[:cut].astype(np.complex128)) ** 2) / (1 + 10 ** (-esn0 / 10))
    t = np.arange(len(x) - cut)
    a = math.sqrt(10 * ps)
    rng = np.random.default_rng(3)
    nsd = math.sqrt(ps * 10 ** (-esn0 / 10) / 2)
    tone = a * (np.ones(len(t)) if what == "dc" else np.exp(2j * np.pi * (f0 + 0.0004) * t))
    x[cut:] = (tone + nsd * (rng.standard_normal(len(t)) + 1j * rng.standard_normal(len(t)))).astype(np.complex64)
    flags, _ = run(rx, x)
    k = n1 - 20   # (the filters' delay)
    assert flags[k] == 1
    off = np.flatnonzero(flags[k:] == 0)
    assert len(off) and off[0] <= 3 * n + 50, (off[:1], n)
    assert not np.any(flags[k + off[0]:])
