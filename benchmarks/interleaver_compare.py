"""Times Interleaver.interleave / deinterleave / deinterleave_soft against the
NumPy reshape-transpose-copy that does the same permutation, on the same
arrays in one process, and prints the ratios (NumPy time / our time; above 1
means we are faster).  Both write into a preallocated out.

    ORVANE_BUILD=build /usr/bin/python3 benchmarks/interleaver_compare.py
"""
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build"))))
from orvane import coding  # noqa: E402
from bench_timing import best_of  # noqa: E402

GEOMETRIES = [(4, 255, 8), (16, 255, 8), (32, 255, 1), (8, 8, 1)]
TARGET = 1 << 20


def main():
    print("%-22s %-18s %10s %10s %7s" % ("geometry", "method", "ours us", "numpy us", "ratio"))
    for rows, cols, unit in GEOMETRIES:
        il = coding.Interleaver(rows=rows, cols=cols, unit_bits=unit)
        n = (TARGET // il.block_bits + 1) * il.block_bits
        for meth, dtype, a, b in (("interleave", np.uint8, rows, cols), ("deinterleave", np.uint8, cols, rows),
                                  ("deinterleave_soft", np.float32, cols, rows)):
            x = (np.arange(n) & 1).astype(dtype)
            out, ref = np.empty(n, dtype), np.empty(n, dtype)
            fn = getattr(il, meth)
            view = ref.reshape(-1, b, a, unit)

            def numpy_way():
                np.copyto(view, x.reshape(-1, a, b, unit).transpose(0, 2, 1, 3))
            ours, theirs = best_of([lambda: fn(x, out=out), numpy_way])
            assert np.array_equal(out, ref)
            print("%-22s %-18s %10.1f %10.1f %7.2f" % ("%dx%dx%d" % (rows, cols, unit), meth, ours * 1e6,
                                                       theirs * 1e6, theirs / ours))


if __name__ == "__main__":
    main()
