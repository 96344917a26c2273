"""Times BerMeter.score and BerMeter.align against the same work done with
NumPy on the same arrays, in one process, and prints the ratios (NumPy time /
our time; above 1 means we are faster).

    ORVANE_BUILD=build /usr/bin/python3 benchmarks/ber_bench.py
"""
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build"))))
from bench_timing import best_of  # noqa: E402
from orvane import ber  # noqa: E402

PHI0 = {2: 0.0, 4: np.pi / 4, 8: 0.0}
POPCOUNT = np.array([bin(k).count("1") for k in range(256)], np.uint8)


def numpy_score(rx, truth, m, phase):
    """Decision, symbol and Gray bit errors of every symbol (the meter's rule
    without the marker bookkeeping)."""
    bps = {2: 1, 4: 2, 8: 3}[m]
    t = np.rint((np.angle(rx) - PHI0[m] - phase) * (m / (2 * np.pi))).astype(np.int64) % m
    x = (t ^ truth).astype(np.uint8)
    return int(np.count_nonzero(x)), int(POPCOUNT[(x ^ (x >> 1)) & ((1 << bps) - 1)].sum())


def numpy_align(rx, truth, m, t0, L, S):
    """The per-lag marker correlation energies of a single occurrence, as
    one matrix product over the windows of rx."""
    ref = np.exp(-1j * (2 * np.pi * truth[t0:t0 + L] / m + PHI0[m]))
    win = np.lib.stride_tricks.sliding_window_view(rx, L)[t0 - S:t0 + S + 1][::-1]
    c = win @ ref
    return int(np.argmax(np.abs(c) ** 2)) - S


def main():
    rng = np.random.default_rng(1)
    print("numpy %s" % np.__version__)
    print("%-22s %10s %10s %8s" % ("case", "ours us", "numpy us", "np/ours"))
    for m in (2, 4, 8):
        n = 1 << 16
        s = rng.integers(0, m, n).astype(np.uint8)
        rx = (np.exp(1j * (2 * np.pi * s / m + PHI0[m])) + 0.2 * (rng.normal(size=n) + 1j * rng.normal(size=n)))
        rx = rx.astype(np.complex64)
        mt = ber.BerMeter(m=m)
        mt.set_truth(s)
        mt.align(rx, n_marker=64)
        assert numpy_score(rx, s, m, mt.phase)[0] >= mt.errors
        t_ours, t_np = best_of([lambda: mt.score(rx, hi=n), lambda: numpy_score(rx, s, m, mt.phase)])
        print("%-22s %10.1f %10.1f %8.2f" % ("score m=%d n=%d" % (m, n), t_ours * 1e6, t_np * 1e6, t_np / t_ours))
    for L, S in ((256, 200), (64, 200), (256, 1023)):
        n = 4 * S + 2 * L
        s = rng.integers(0, 4, n).astype(np.uint8)
        rx = np.exp(1j * (np.pi / 2 * s + np.pi / 4)).astype(np.complex64)
        mt = ber.BerMeter(m=4)
        mt.set_truth(s)
        t0 = 2 * S
        assert mt.align(rx, t0=t0, n_marker=L, lag_span=S) == 1 and numpy_align(rx, s, 4, t0, L, S) == 0
        t_ours, t_np = best_of([lambda: mt.align(rx, t0=t0, n_marker=L, lag_span=S),
                                lambda: numpy_align(rx, s, 4, t0, L, S)])
        print("%-22s %10.1f %10.1f %8.2f" % ("align L=%d S=%d" % (L, S), t_ours * 1e6, t_np * 1e6, t_np / t_ours))


if __name__ == "__main__":
    main()
