"""Times FFT.execute_cf32 / execute_cf64 against numpy.fft.fft and
scipy.fft.fft on the same arrays, in one process, and prints the ratios
(reference time / our time; above 1 means we are faster).

    ORVANE_BUILD=build /usr/bin/python3 benchmarks/fft_bench.py
"""
import os
import sys

import numpy as np
import scipy.fft

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build"))))
from bench_timing import best_of  # noqa: E402
from orvane import spectral  # noqa: E402

SIZES = [1024, 4096, 65536, 1 << 20]


def main():
    rng = np.random.default_rng(1)
    rows = []
    for dtype, meth in ((np.complex64, "execute_cf32"), (np.complex128, "execute_cf64")):
        for n in SIZES:
            x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dtype)
            out = np.empty(n, dtype)
            f = spectral.FFT(n=n)
            run = getattr(f, meth)
            t_new, t_out, t_np, t_sp = best_of([lambda: run(x), lambda: run(x, out),
                                                lambda: np.fft.fft(x), lambda: scipy.fft.fft(x)])
            rows.append((meth, n, t_new, t_out, t_np, t_sp))
    print("numpy %s, scipy %s" % (np.__version__, scipy.__version__))
    print("%-13s %8s %10s %10s %10s %10s %8s %8s %8s %8s" % (
        "method", "n", "ours us", "ours+out", "numpy us", "scipy us",
        "np/ours", "np/out", "sp/ours", "sp/out"))
    for meth, n, t_new, t_out, t_np, t_sp in rows:
        print("%-13s %8d %10.2f %10.2f %10.2f %10.2f %8.2f %8.2f %8.2f %8.2f" % (
            meth, n, t_new * 1e6, t_out * 1e6, t_np * 1e6, t_sp * 1e6,
            t_np / t_new, t_np / t_out, t_sp / t_new, t_sp / t_out))


if __name__ == "__main__":
    main()
