"""CarrierAcquisition: time to a decision for the default configuration and
input rate while feeding (sequential tests after every block, and the
fixed-dwell mode that tests once). Run by hand:
    ORVANE_BUILD=build /usr/bin/python3 benchmarks/acquire_bench.py"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.environ.get("ORVANE_BUILD", "build"))
from orvane import acquire  # noqa: E402


def best(f, reps=7):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    fs, rs = 8000.0, 1000.0
    rng = np.random.default_rng(1)
    n_sym = 4000
    sym = np.repeat(rng.integers(0, 2, n_sym) * 2.0 - 1.0, 8)
    x = (sym * np.exp(2j * np.pi * 123 / fs * np.arange(len(sym)))).astype(np.complex64)
    x += (0.5 * (rng.standard_normal(len(x)) + 1j * rng.standard_normal(len(x)))).astype(np.complex64)

    def decide():
        a = acquire.CarrierAcquisition(fs, rs)
        a.steps(x)
        assert a.ready
        return a.n_blocks
    nb = decide()
    t = best(decide)
    print("default (sequential, 8000/1000 Hz, snr 2): decision after %d block(s), %.1f us incl. construction"
          % (nb, t * 1e6))

    for label, kw in (("8000/1000 Hz, nfft 512", {}),
                      ("2 MHz/125 kHz at 1 kHz resolution, nfft 8192",
                       {"sample_rate_hz": 2e6, "symbol_rate_hz": 125e3, "resolution_hz": 1000.0}),
                      ("800 kHz/100 kHz at 400 Hz resolution, nfft 8192",
                       {"sample_rate_hz": 800e3, "symbol_rate_hz": 100e3, "resolution_hz": 400.0}),
                      ("8000/3 Hz, nfft 131072 (the largest accepted)", {"symbol_rate_hz": 3.0})):
        args = dict(sample_rate_hz=fs, symbol_rate_hz=rs)
        args.update(kw)
        t = best(lambda: acquire.CarrierAcquisition(**args), 5)
        print("construction (threshold model and dwell sizing), %s: %.2f ms" % (label, t * 1e3))

    noise = (rng.standard_normal(1 << 20) + 1j * rng.standard_normal(1 << 20)).astype(np.complex64)
    for seq in (True, False):
        def feed():
            a = acquire.CarrierAcquisition(fs, rs, sequential=seq, max_n_blocks=10 ** 9, design_snr=0.001)
            a.steps(noise)
            return a
        a = feed()
        t = best(feed, 5)
        print("feeding noise, %s: %d blocks of 80, %.1f Msamples/s" % (
            "sequential (a test per block)" if seq else "fixed dwell (dwell %d)" % a.dwell_target,
            a.n_blocks, len(noise) / t / 1e6))


if __name__ == "__main__":
    main()
