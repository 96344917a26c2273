"""Times the spectral module's spectrum helpers and windows against the NumPy
/ SciPy expressions a user would otherwise write, at a short and a long
length, in one process on the same data, and prints microseconds per call
and the ratio (above 1 means we are faster).

    ORVANE_BUILD=build /usr/bin/python3 benchmarks/spectrum_bench.py
"""
import os
import sys

import numpy as np
import scipy
import scipy.signal as ss

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build"))))
from orvane import spectral  # noqa: E402
from fft_bench import best_of  # noqa: E402  (interleaved best-of timing)

SIZES = (64, 65536)
N_PEAKS = 8


def cases(n, rng):
    x32 = ((rng.standard_normal(n) + 1j * rng.standard_normal(n)) * 0.1).astype(np.complex64)
    x64 = x32.astype(np.complex128)
    # A noisy dB trace with a few tones: about a third of its bins are local maxima.
    db = (20 * np.log10(np.abs(x32) + 1e-6)).astype(np.float32)
    db[rng.integers(1, n - 1, 4)] += 40
    w = np.empty(n, np.float32)

    def np_peaks():
        p, props = ss.find_peaks(db, height=-30.0)
        return p[np.argsort(props["peak_heights"])[::-1][:N_PEAKS]]

    return [
        ("magnitude_db_cf32", lambda: spectral.magnitude_db_cf32(x32, 1e-12, 0.0),
         "20*log10(maximum(abs(x),f))", lambda: 20 * np.log10(np.maximum(np.abs(x32), np.float32(1e-12)))),
        ("magnitude_db_cf64", lambda: spectral.magnitude_db_cf64(x64, 1e-12, 0.0),
         "same in f64, astype(f32)",
         lambda: (20 * np.log10(np.maximum(np.abs(x64), 1e-12))).astype(np.float32)),
        ("noise_floor_db", lambda: spectral.noise_floor_db(db), "numpy.median", lambda: np.median(db)),
        ("find_peaks_f32", lambda: spectral.find_peaks_f32(db, N_PEAKS, -30.0),
         "find_peaks + top %d" % N_PEAKS, np_peaks),
        ("hann_window", lambda: spectral.hann_window(w), "numpy.hanning", lambda: np.hanning(n)),
        ("blackman_harris_window", lambda: spectral.blackman_harris_window(w),
         "windows.blackmanharris", lambda: ss.windows.blackmanharris(n)),
    ]


def main():
    rng = np.random.default_rng(1)
    print("numpy %s, scipy %s" % (np.__version__, scipy.__version__))
    print("%-24s %8s %10s %10s %8s  %s" % ("helper", "n", "ours us", "peer us", "ratio", "peer"))
    for n in SIZES:
        for name, ours, peer_name, peer in cases(n, rng):
            t_ours, t_peer = best_of([ours, peer])
            print("%-24s %8d %10.2f %10.2f %8.2f  %s" % (name, n, t_ours * 1e6, t_peer * 1e6, t_peer / t_ours,
                                                         peer_name))


if __name__ == "__main__":
    main()
