"""Throughput of Costas and CarrierMpsk through their Python faces, beside
NumPy doing the open-loop share of the same work in the same run: a carrier
wipe-off with integrate-and-dump (what the carrier loops do per sample,
without the loop). NumPy has nothing like the symbol synchroniser; its peer,
liquid-dsp's symsync, runs in benchmarks/carrier_sync_bench when installed.

    ORVANE_BUILD=build /usr/bin/python3 benchmarks/carrier_sync_compare.py
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.abspath(os.environ.get("ORVANE_BUILD", "build")))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_timing import best_of  # noqa: E402
from orvane import track  # noqa: E402

N = 1 << 20


def numpy_wipe_dump(x, tsamps, freq):
    ph = np.exp(-2j * np.pi * freq * np.arange(x.size, dtype=np.float32)).astype(np.complex64)
    return (x * ph).reshape(-1, tsamps).mean(axis=1)


def main():
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    out = np.empty(N, np.complex64)
    rows = []
    for tsamps in (8, 16, 64):
        c = track.Costas(bn=0.02, tsamps=tsamps)
        m = track.CarrierMpsk(bn=0.02, tsamps=tsamps, m=4)
        t_c, t_m, ref = best_of([lambda: c.steps(x, out), lambda: m.steps(x, out),
                                 lambda: numpy_wipe_dump(x, tsamps, 0.001)])
        rows.append(("Costas tsamps=%d" % tsamps, t_c, ref))
        rows.append(("CarrierMpsk m=4 tsamps=%d" % tsamps, t_m, ref))
    print("%-28s %12s %14s %8s" % ("object", "Msamples/s", "NumPy share", "ratio"))
    for name, t, ref in rows:
        print("%-28s %12.1f %14.1f %8.2f" % (name, N / t / 1e6, N / ref / 1e6, ref / t))


if __name__ == "__main__":
    main()
