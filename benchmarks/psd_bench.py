"""Times PSD.accumulate plus one read-out against scipy.signal.welch on the
same complex64 data (nperseg 1024, the same symmetric Hann window, two-sided
'spectrum' scaling, no detrending), in one process, and prints input
samples per second and the ratio (above 1 means we are faster).

welch is timed with noverlap=0 (the same frames as the PSD folds) and with
its default half overlap (twice the frames, for reference).

    ORVANE_BUILD=build /usr/bin/python3 benchmarks/psd_bench.py
"""
import os
import sys

import numpy as np
import scipy
import scipy.signal as ss

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build"))))
from bench_timing import best_of  # noqa: E402
from orvane import spectral  # noqa: E402

NPERSEG = 1024


def main():
    rng = np.random.default_rng(1)
    print("numpy %s, scipy %s; nperseg %d, Hann, complex64 input" % (np.__version__, scipy.__version__, NPERSEG))
    print("%-10s %-10s %12s %12s %12s %9s %9s" % ("samples", "mode", "PSD Msps", "welch0 Msps", "welch Msps",
                                                  "x welch0", "x welch"))
    w = np.zeros(NPERSEG, np.float32)
    spectral.hann_window(w)
    w = w.astype(np.float64)
    for total in (1 << 16, 1 << 20, 1 << 22):
        x = (rng.standard_normal(total) + 1j * rng.standard_normal(total)).astype(np.complex64)
        for mode in ("mean", "maxhold"):
            p = spectral.PSD(n=NPERSEG, mode=mode)
            out = np.empty(NPERSEG, np.float32)

            def ours():
                p.reset()
                p.accumulate(x)
                return p.power_twosided(out=out)

            def welch0():
                return ss.welch(x, window=w, nperseg=NPERSEG, noverlap=0, detrend=False,
                                return_onesided=False, scaling="spectrum")

            def welch():
                return ss.welch(x, window=w, nperseg=NPERSEG, detrend=False, return_onesided=False,
                                scaling="spectrum")

            # Same frames, same numbers (the mean against welch0).
            if mode == "mean":
                ref = np.fft.fftshift(welch0()[1])
                assert np.allclose(ours(), ref, rtol=1e-4)
            t_ours, t_w0, t_w = best_of([ours, welch0, welch], min_time=0.1)
            ms = lambda t: total / t / 1e6
            print("%-10d %-10s %12.1f %12.1f %12.1f %9.2f %9.2f" % (total, mode, ms(t_ours), ms(t_w0), ms(t_w),
                                                                    t_w0 / t_ours, t_w / t_ours))


if __name__ == "__main__":
    main()
