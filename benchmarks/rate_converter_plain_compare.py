"""Runs the plain rate converter benchmark and times scipy.signal.resample_poly
on the same conversions (complex64 blocks of the benchmark's length) in the
same run; both in input Msamples/s.

    /usr/bin/python3 benchmarks/rate_converter_plain_compare.py [build-dir]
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
exe = os.path.join(build, "bench", "rate_converter_bench")

res = subprocess.run([exe, "--benchmark_filter=BM_rateconv_plain_push", "--benchmark_format=json",
                      "--benchmark_min_time=0.3"], check=True, capture_output=True, text=True)
ours = [(b["label"], b["Msps"]) for b in json.loads(res.stdout)["benchmarks"]]

# The benchmark's ratios, in its order, as resample_poly's up/down.
UP_DOWN = [(1, 3), (3, 5), (7, 10), (1, 10), (1, 5000)]
BLOCK = 1 << 14
rng = np.random.default_rng(1)
x = (rng.normal(size=BLOCK) + 1j * rng.normal(size=BLOCK)).astype(np.complex64)
print("%-16s %12s %18s %7s" % ("plan", "push Msps", "resample_poly Msps", "ratio"))
for (label, msps), (up, down) in zip(ours, UP_DOWN):
    t = min(timeit.repeat(lambda: signal.resample_poly(x, up, down), number=5, repeat=5)) / 5
    peer = BLOCK / t * 1e-6
    print("%-16s %12.1f %18.1f %6.2fx" % (label, msps, peer, msps / peer))
