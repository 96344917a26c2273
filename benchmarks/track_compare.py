"""Runs track_bench and times scipy.signal.upfirdn doing the matched
filtering alone (root-raised cosine, beta 0.35, span 8 symbols, decimating to
2 samples per symbol) on a stream of the same length and type, printing
input Msamples/s for both and their ratio.

usage: /usr/bin/python3 benchmarks/track_compare.py [build_dir]
"""
import json
import os
import subprocess
import sys
import timeit

import numpy as np
from scipy.signal import upfirdn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build"))
N = 1 << 16  # the benchmark's block


def run_bench():
    exe = os.path.join(BUILD, "bench", "track_bench")
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: b["items_per_second"] / 1e6 for b in json.loads(out)["benchmarks"]}


def rrc(beta, sps, span):
    t = np.arange(-span * sps, span * sps + 1) / sps
    with np.errstate(divide="ignore", invalid="ignore"):
        h = (np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta))) / (
            np.pi * t * (1 - (4 * beta * t) ** 2))
    h[t == 0] = 1 + beta * (4 / np.pi - 1)
    a = np.pi / (4 * beta)
    h[np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9] = beta / np.sqrt(2) * (
        (1 + 2 / np.pi) * np.sin(a) + (1 - 2 / np.pi) * np.cos(a))
    return (h / np.sqrt(np.sum(h * h))).astype(np.float32)


def upfirdn_msps(sps):
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
    h = rrc(0.35, sps, 8)
    down = sps // 2
    reps = 5
    t = min(timeit.repeat(lambda: upfirdn(h, x, 1, down), number=reps, repeat=7)) / reps
    return N / t / 1e6


def main():
    ours = run_bench()
    rows = [("RateSync sps 4, m 2 (default plan)", "BM_ratesync/4/2", 4),
            ("RateSync sps 8, m 2", "BM_ratesync/8/2", 8),
            ("RateSync sps 8, m 4", "BM_ratesync/8/4", 8),
            ("RateSync sps 24, m 2 (CIC plan)", "BM_ratesync/24/2", 24),
            ("SymbolSync sps 4, Gardner", "BM_symsync/4/0", 4),
            ("SymbolSync sps 4, DTTL", "BM_symsync/4/1", 4),
            ("SymbolSync sps 8, Gardner", "BM_symsync/8/0", 8),
            ("CarrierNda sps 8, n 4, m 4", "BM_carrier_nda/8/4/4", 8),
            ("CarrierNda sps 8, n 4, m 2", "BM_carrier_nda/8/4/2", 8),
            ("CarrierNda sps 8, n 4, m 8", "BM_carrier_nda/8/4/8", 8)]
    peer = {}
    print("%-38s %12s %18s %8s" % ("object", "ours Msps", "upfirdn MF Msps", "ratio"))
    for label, name, sps in rows:
        if sps not in peer:
            peer[sps] = upfirdn_msps(sps)
        print("%-38s %12.1f %18.1f %7.2fx" % (label, ours[name], peer[sps], ours[name] / peer[sps]))


if __name__ == "__main__":
    main()
