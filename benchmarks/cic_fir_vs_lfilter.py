"""Runs the block-FIR benchmark and times scipy.signal.lfilter on the same
work (complex64 input, real taps, same block length) in the same run.

    /usr/bin/python3 benchmarks/cic_fir_vs_lfilter.py [build-dir]
"""
import json
import os
import subprocess
import sys
import timeit

import numpy as np
from scipy import signal

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
exe = os.path.join(build, "bench", "cic_fir_bench")

res = subprocess.run([exe, "--benchmark_filter=BM_fir_execute", "--benchmark_format=json",
                      "--benchmark_min_time=0.3"], check=True, capture_output=True, text=True)
ours = {}
for b in json.loads(res.stdout)["benchmarks"]:
    _, ntaps, n = b["name"].split("/")
    ours[(int(ntaps), int(n))] = b["ns_per_input"] * 1e9  # reported in seconds

rng = np.random.default_rng(1)
print("%6s %7s %14s %14s %7s" % ("taps", "block", "fir ns/in", "lfilter ns/in", "ratio"))
for (ntaps, n), ns in sorted(ours.items()):
    taps = (1.0 / np.arange(1, ntaps + 1)).astype(np.float32)
    x = (rng.normal(size=n) + 1j * rng.normal(size=n)).astype(np.complex64)
    zi = np.zeros(ntaps - 1, np.complex64)
    # Streaming form, carrying the history as the core does.
    run = lambda: signal.lfilter(taps, np.float32(1.0), x, zi=zi)
    reps = max(1, int(2e5 // n))
    t = min(timeit.repeat(run, number=reps, repeat=5)) / reps / n * 1e9
    print("%6d %7d %14.3f %14.3f %6.1fx" % (ntaps, n, ns, t, t / ns))
