"""Times Corr.execute at n = 4096 against numpy.fft.ifft(numpy.fft.fft(x) * R),
and CorrDetector.push per frame against a NumPy detector step (the same
correlation, magnitudes, peak and median noise), in one process, and prints
the ratios (NumPy time / ours; above 1 means we are faster).

    ORVANE_BUILD=build /usr/bin/python3 benchmarks/corr_bench.py
"""
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build"))))
sys.path.insert(0, os.path.join(ROOT, "benchmarks"))
from orvane import spectral  # noqa: E402
from bench_timing import best_of  # noqa: E402


def main():
    rng = np.random.default_rng(7)
    rows = []
    for n in (1024, 4096, 16384):
        ref = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
        R = np.conj(np.fft.fft(ref))
        out = np.empty(n, np.complex64)
        c = spectral.Corr(ref)
        d_mean = spectral.CorrDetector(ref, noise_mode="mean")
        d_med = spectral.CorrDetector(ref, noise_mode="median")

        def np_corr():
            return np.fft.ifft(np.fft.fft(x) * R)

        def np_detect():
            m = np.abs(np.fft.ifft(np.fft.fft(x) * R))
            k = int(np.argmax(m))
            return k, m[k] / np.median(m)

        t = best_of([lambda: c.execute(x), lambda: c.execute(x, out), np_corr,
                     lambda: d_mean.push(x), lambda: d_med.push(x), np_detect])
        rows.append((n,) + tuple(t))
    print("numpy %s" % np.__version__)
    print("%6s %9s %9s %9s %8s %8s | %9s %9s %9s %8s %8s" % (
        "n", "Corr us", "Corr+out", "numpy us", "np/ours", "np/out",
        "Det mean", "Det med", "numpy us", "np/mean", "np/med"))
    for n, tc, to, tn, tdm, tdd, tnd in rows:
        print("%6d %9.2f %9.2f %9.2f %8.2f %8.2f | %9.2f %9.2f %9.2f %8.2f %8.2f" % (
            n, tc * 1e6, to * 1e6, tn * 1e6, tn / tc, tn / to,
            tdm * 1e6, tdd * 1e6, tnd * 1e6, tnd / tdm, tnd / tdd))


if __name__ == "__main__":
    main()
