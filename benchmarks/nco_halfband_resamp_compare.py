"""Runs nco_halfband_resamp_bench and times scipy.signal.upfirdn on the same filtering
(complex64, equal taps per output and equal ratio), printing ns per output
for both and their ratio.

usage: /usr/bin/python3 benchmarks/nco_halfband_resamp_compare.py [build_dir]
"""
import json
import os
import subprocess
import sys
import timeit

import numpy as np
from scipy.signal import upfirdn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ORVANE_BUILD",
                                                              os.path.join(ROOT, "build"))
N = 1 << 16


def run_bench():
    exe = os.path.join(BUILD, "bench", "nco_halfband_resamp_bench")
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.3"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: 1e9 / b["items_per_second"] for b in json.loads(out)["benchmarks"]}


def upfirdn_ns_per_output(taps, ratio):
    """ratio 0.5: down by 2 with `taps` taps; ratio 2: up by 2 with 2*taps
    taps, of which each output uses `taps`."""
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    up, down = (2, 1) if ratio > 1 else (1, 2)
    h = rng.standard_normal(taps * up).astype(np.float32)
    n_out = upfirdn(h, x, up, down).size
    reps = 5
    t = min(timeit.repeat(lambda: upfirdn(h, x, up, down), number=reps, repeat=5)) / reps
    return 1e9 * t / n_out


def main():
    ns = run_bench()
    print("%-34s %10s" % ("stage", "ns/item"))
    for name in ("BM_nco_mix", "BM_halfband", "BM_halfband_r2c", "BM_resamp_execute/500",
                 "BM_resamp_execute/2000"):
        print("%-34s %10.2f" % (name, ns[name]))
    print()
    print("%-8s %-6s %16s %16s %8s" % ("taps", "ratio", "push_ctrl ns/out", "upfirdn ns/out",
                                       "speedup"))
    for ratio_k in (500, 2000):
        for taps in (19, 34, 130):
            ours = ns["BM_resamp_push_ctrl/%d/%d" % (taps, ratio_k)]
            theirs = upfirdn_ns_per_output(taps, ratio_k / 1000.0)
            print("%-8d %-6g %16.2f %16.2f %7.1fx" % (taps, ratio_k / 1000.0, ours, theirs,
                                                       theirs / ours))


if __name__ == "__main__":
    main()
