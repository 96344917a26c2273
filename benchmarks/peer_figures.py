"""Where the project stands against the NumPy / SciPy code a user would
otherwise write, in one run (ratios above 1 mean we are faster):

- the spectral module's spectrum helpers and windows at a short and a long
  length, timed in this process on the same data;
- the front end's per-sample push (Ddc/Ddcr, from rate_converter_bench) and
  the M-PSK receivers (mpsk_receiver_bench), in input Msamples/s, against
  NumPy's mix plus scipy.signal.upfirdn with the same matched filter over a
  block: the block peer has no per-sample controls, no AGC and no loops, so
  it bounds what the per-sample path could reach.

    ORVANE_BUILD=build /usr/bin/python3 benchmarks/peer_figures.py

- the Viterbi decoder (coding_bench) in Mbit/s, beside Debian's libfec K = 7
  rate-1/2 decoder in the same binary when libfec-dev is installed.

The Google Benchmark binaries are built with -DOV_BENCHMARKS=ON; the parts that
need them are skipped when they are absent.
"""
import json
import os
import subprocess
import sys
import timeit

import numpy as np
import scipy
import scipy.signal as ss
from scipy.signal import upfirdn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build"))))
from orvane import spectral  # noqa: E402
from bench_timing import best_of  # noqa: E402  (interleaved best-of timing)
from track_compare import rrc  # noqa: E402  (the root-raised cosine, unit energy)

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


def spectrum_helpers():
    rng = np.random.default_rng(1)
    print("%-24s %8s %10s %10s %8s  %s" % ("helper", "n", "ours us", "peer us", "ratio", "peer"))
    for n in SIZES:
        for name, ours, peer_name, peer in cases(n, rng):
            t_ours, t_peer = best_of([ours, peer])
            print("%-24s %8d %10.2f %10.2f %8.2f  %s" % (name, n, t_ours * 1e6, t_peer * 1e6, t_peer / t_ours,
                                                         peer_name))


BLOCK = 1 << 16


def google_bench(build, name, filt, counter=None):
    """name -> the benchmark's rate: items/s in millions, or the named counter."""
    exe = os.path.join(build, "bench", name)
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.3",
                          "--benchmark_filter=" + filt], check=True, capture_output=True, text=True).stdout
    return {b["name"]: (b[counter] if counter else b["items_per_second"] / 1e6) for b in json.loads(out)["benchmarks"]}


def block_peer_msps(h, down, real=False):
    """Input Msamples/s of the mix (a real IF: to complex first) and upfirdn."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal(BLOCK).astype(np.float32)
    if not real:
        x = (x + 1j * rng.standard_normal(BLOCK)).astype(np.complex64)
    n = np.arange(BLOCK)

    def peer():
        lo = np.exp(-2j * np.pi * 0.01 * n).astype(np.complex64)
        return upfirdn(h, x * lo, 1, down)

    t = min(timeit.repeat(peer, number=3, repeat=7)) / 3
    return BLOCK / t / 1e6


def front_end(build):
    rc = google_bench(build, "rate_converter_bench", "BM_ddc")
    rx = google_bench(build, "mpsk_receiver_bench", "BM_mpsk_receiver")
    if rc is None or rx is None:
        print("front end: benchmarks not built (configure with -DOV_BENCHMARKS=ON)")
        return
    iandd = np.ones(9, np.float32) / 9  # the rectangle over a symbol at 8 samples per symbol
    peer = {"iandd8": block_peer_msps(iandd, 1), "rrc8": block_peer_msps(rrc(0.35, 8, 8), 1),
            "rrc8d4": block_peer_msps(rrc(0.35, 8, 8), 4, real=True),
            "rrc32d16": block_peer_msps(rrc(0.35, 32, 8), 16, real=True)}
    rows = [("Ddc_push, receivers' default plan (I&D, sps 8)", rc, "BM_ddc_push/0", "iandd8"),
            ("Ddc_push, RRC span 8, sps 8", rc, "BM_ddc_push/1", "rrc8"),
            ("Ddcr_push, real IF, I&D, 2 out/symbol", rc, "BM_ddcr_push/0", "rrc8d4"),
            ("Ddcr_push, real IF, RRC, 2 out/symbol", rc, "BM_ddcr_push/1", "rrc8d4"),
            ("receiver steps, default (I&D, sps 8)", rx, "BM_mpsk_receiver_steps/0", "iandd8"),
            ("receiver steps, RRC sps 8", rx, "BM_mpsk_receiver_steps/1", "rrc8"),
            ("receiver bits, default", rx, "BM_mpsk_receiver_bits", "iandd8"),
            ("real-IF receiver, I&D, sps 32", rx, "BM_mpsk_receiver_real/0", "rrc32d16"),
            ("real-IF receiver, RRC, sps 32", rx, "BM_mpsk_receiver_real/1", "rrc32d16")]
    print()
    print("%-46s %10s %10s %8s  %s" % ("front end (input Msamples/s)", "ours", "peer", "ratio",
                                       "peer: mix + upfirdn over a block"))
    for label, table, key, p in rows:
        ours = next((v for k, v in table.items() if k.startswith(key)), float("nan"))
        print("%-46s %10.1f %10.1f %8.2f  %s" % (label, ours, peer[p], ours / peer[p], p))


def viterbi(build):
    t = google_bench(build, "coding_bench", "Viterbi", counter="Mbit/s")
    if t is None:
        print("viterbi: coding_bench not built (configure with -DOV_BENCHMARKS=ON)")
        return
    peer = t.get("BM_LibfecViterbi27")
    print()
    print("%-46s %10s %10s %8s" % ("Viterbi decoder (Mbit/s)", "ours", "libfec", "ratio"))
    for key, label in (("BM_ViterbiDecode_K7R2/35", "K=7 r=1/2, depth 35"),
                       ("BM_ViterbiDecode_K7R2/70", "K=7 r=1/2, depth 70"),
                       ("BM_ViterbiDecode_K7R2_Scalar/35", "K=7 r=1/2, depth 35, portable path"),
                       ("BM_ViterbiDecode_K7R3/35", "K=7 r=1/3, depth 35"),
                       ("BM_ViterbiDecode_K9R3/45", "K=9 r=1/3, depth 45")):
        ours = t.get(key, float("nan"))
        if peer and "K7R2" in key:
            print("%-46s %10.1f %10.1f %8.2f" % (label, ours, peer, ours / peer))
        else:
            print("%-46s %10.1f" % (label, ours))
    if not peer:
        print("(libfec-dev not installed: no peer figure)")


def main():
    print("numpy %s, scipy %s" % (np.__version__, scipy.__version__))
    spectrum_helpers()
    build = os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build")))
    front_end(build)
    viterbi(build)


if __name__ == "__main__":
    main()
