"""The rate read-outs (`RateSync.rate`, the receivers' `timing_rate`,
`SymbolSync.rate`) report the symbol rate the loop actually realises: the
samples the resampler (or the timing NCO) advanced per symbol, averaged.
A steady clock offset must read within 2 ppm plus its statistical error at
any SNR; the loop's control, being noisy, is biased by its own variance
(E[x] = delta + var(x) when the advance is 1 / (1 + x))."""
import numpy as np
import pytest

from conftest import SANITIZED
from mpsk_rx_lib import Pulse, Signal
from orvane import track
from track_loop_models import timing_stream

SETTLE = 3000
EVERY = 16                          # symbols between readings
BATCH = 32                          # readings per batch (512 symbols, several loop time constants)
BATCHES = 20 if SANITIZED else 40


def readings(make, x, T, attr):
    """Batch means of the read-out, read every EVERY symbols once settled:
    readings a few symbols apart are correlated over the loop's time
    constant, batches of BATCH of them are nearly independent."""
    o = make()
    n0 = int(SETTLE * T)
    o.steps(x[:n0])
    out = []
    for b in range(BATCHES):
        r = []
        for j in range(BATCH):
            k = SETTLE + (b * BATCH + j) * EVERY
            o.steps(x[int(k * T):int((k + EVERY) * T)])
            r.append(getattr(o, attr))
        out.append(np.mean(r))
    return np.array(out)


def stream(kind, ppm, esn0):
    n_sym = SETTLE + EVERY * BATCH * BATCHES + 40
    if kind == "SymbolSync":
        x, T = timing_stream(np.random.default_rng(3), n_sym + 20, 4, ppm, 0.3, 1.0, esn0 if esn0 else 300.0)
        return x, T
    es = esn0 if esn0 else 300.0
    s = Signal(4, n_sym, 8, Pulse("rrc" if kind == "RateSync" else "rect"), es, ppm=ppm,
               freq=0.0 if kind == "RateSync" else 2e-4, amp=1.0 if kind == "RateSync" else 0.05, seed=5)
    return s.x, s.T


MAKERS = {
    "RateSync": (lambda: track.RateSync(sps=8.0), "rate"),
    "MpskReceiver": (lambda: track.MpskReceiver(m=4, sps=8.0, init_norm_freq=0.0), "timing_rate"),
    "SymbolSync": (lambda: track.SymbolSync(sps=4), "rate"),
}


@pytest.mark.parametrize("esn0", [None, 4.4], ids=["noise-free", "4.4dB"])
@pytest.mark.parametrize("ppm", [0.0, 40.0, -40.0, 300.0, -300.0])
@pytest.mark.parametrize("kind", list(MAKERS))
def test_steady_clock_offset_reads_true(kind, ppm, esn0):
    x, T = stream(kind, ppm, esn0)
    make, attr = MAKERS[kind]
    r = readings(make, x, T, attr) / T - 1.0
    se = np.std(r, ddof=1) / np.sqrt(len(r))
    assert abs(np.mean(r)) <= 2e-6 + 3 * se, (np.mean(r) * 1e6, se * 1e6)
