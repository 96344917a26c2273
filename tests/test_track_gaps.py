"""Tracking behaviour that only shows off the usual paths: the Costas FLL
assist where the loop's proportional gain is too small for the scaled fast
path, the first window of the DLL's symbol-period mode, and the real-IF
receiver's carrier loop against the complex one."""
import numpy as np
import pytest

from mpsk_rx_lib import Pulse, Signal
from orvane import track


@pytest.mark.parametrize("bn", [1e-230, 0.05])
@pytest.mark.parametrize("offset", [2e-3, -2e-3, 5e-4])
def test_costas_fll_pulls_toward_the_carrier(bn, offset):
    # A proportional gain below 2^-700 takes the loop's generic path; the
    # FLL alone must still pull the NCO onto the carrier from either side.
    rng = np.random.default_rng(1)
    nsym, tsamps = 3000, 16
    s = np.repeat((2 * rng.integers(0, 2, nsym) - 1).astype(np.complex64), tsamps)
    x = (s * np.exp(2j * np.pi * offset * np.arange(nsym * tsamps))).astype(np.complex64)
    c = track.Costas(bn=bn, zeta=0.707, init_norm_freq=0.0, tsamps=tsamps, bn_fll=0.01)
    c.steps(x[:tsamps * 200])
    early = c.norm_freq
    assert np.sign(early) == np.sign(offset) and abs(early - offset) < abs(offset)
    c.steps(x[tsamps * 200:])
    assert c.norm_freq == pytest.approx(offset, rel=0.02)


def dll_code(n=64, seed=5):
    return np.random.default_rng(seed).integers(0, 2, n).astype(np.uint8)


@pytest.mark.parametrize("segments,period", [(8, 4.0), (8, 2.0), (4, 7.24), (4, 100.0)])
def test_symbol_period_mode_scores_its_first_window_once_it_is_complete(segments, period):
    # 64 chips at 2 samples each: a partial every 128/segments samples. The
    # first window closes with the L-th partial after a restart, no sooner
    # and no later.
    code, sps = dll_code(), 2
    chips = (1 - 2 * (code & 1)).astype(np.float32)
    x = np.tile(np.repeat(chips, sps), 8).astype(np.complex64)
    per_partial = len(code) * sps // segments
    for first in (True, False):
        d = track.Dll(code, sps=sps, segments=segments, bn=0.004)  # bn x 25 epochs per update within 0.1
        d.set_symbol_period(period)
        L = d.symbol_window
        assert L == min(int(period) - 1, 4 * segments)
        n = L * per_partial - (0 if first else 1)
        d.steps(x[:n])
        assert np.isnan(d.take_error_mean()) != first


def carrier_step_response(real, nsym=2400, step_at=1200, step=1e-3, blk=4):
    """The tracked frequency's response to a carrier step of `step` cycles
    per symbol, normalised to the step, from the step on (noise-free QPSK)."""
    sps = 16 if real else 8
    sig = Signal(4, nsym, sps, Pulse("rrc"), 60.0, ppm=0.0, freq=0.0, amp=0.05, seed=3)
    t = np.arange(len(sig.x))
    ph = 2 * np.pi * (step / sps) * np.maximum(0.0, t - (sig.tau0 + step_at * sig.T))
    if real:
        # A real IF at 0.2 cycles per sample: the band lands at 8 samples per
        # symbol behind the receiver's halfband, as the complex case.
        x = np.real(sig.x.astype(np.complex128) * np.exp(1j * (2 * np.pi * 0.2 * t + ph))).astype(np.float32)
        rx = track.MpskReceiverR(m=4, sps=16.0, pulse="rrc", init_norm_freq=0.2)
        centre, per_symbol = 0.2, 16.0
    else:
        x = (sig.x * np.exp(1j * ph)).astype(np.complex64)
        rx = track.MpskReceiver(m=4, sps=8.0, pulse="rrc", init_norm_freq=0.0)
        centre, per_symbol = 0.0, 8.0
    f = []
    for k in range(nsym // blk):
        rx.steps(x[k * blk * sps:(k + 1) * blk * sps])
        f.append((rx.norm_freq - centre) * per_symbol)
    f = np.array(f)
    return (f[step_at // blk:] - f[step_at // blk - 5]) / step


def test_real_if_receiver_carrier_loop_matches_the_complex_one():
    # The same carrier loop behind the real-IF front end must answer a
    # frequency step as behind the complex one: its control is scaled to the
    # halfband's output rate, not the input rate.
    a, b = carrier_step_response(False), carrier_step_response(True)
    assert a[-20:].mean() == pytest.approx(1.0, abs=0.05)
    assert b[-20:].mean() == pytest.approx(1.0, abs=0.05)
    assert np.max(np.abs(a[:150] - b[:150])) < 0.06
