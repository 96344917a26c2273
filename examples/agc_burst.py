"""An AGC levelling a burst whose level jumps by 40 dB.

The AGC first settles on a quiet burst at -20 dB, then the level jumps to
+20 dB.  The script prints the gain trajectory after the jump and compares
the measured settling time (1 dB band) with agc.settling_samples().
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.environ.get("ORVANE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build")))
from orvane import agc  # noqa: E402

LOOP_BW, ALPHA, TOL_DB = 0.0025, 0.05, 1.0
QUIET_DB, LOUD_DB = -20.0, 20.0

rng = np.random.default_rng(1)


def burst(level_db, n):
    """Unit-power QPSK at the given level."""
    sym = (rng.integers(0, 2, n) * 2 - 1) + 1j * (rng.integers(0, 2, n) * 2 - 1)
    return (sym / np.sqrt(2) * 10 ** (level_db / 20)).astype(np.complex64)


a = agc.AGC(ref_db=0.0, loop_bw=LOOP_BW, alpha=ALPHA)
for x in burst(QUIET_DB, 8000):
    a.step(complex(x))
print("settled on the quiet burst: gain %.2f dB (expected %.1f)" % (a.gain_db, -QUIET_DB))

n_after = int(16 / LOOP_BW)
gains = np.empty(n_after)
out = np.empty(n_after, np.complex64)
for i, x in enumerate(burst(LOUD_DB, n_after)):
    out[i] = a.step(complex(x))
    gains[i] = a.gain_db

print("\nlevel jumps by %+.0f dB; gain trajectory:" % (LOUD_DB - QUIET_DB))
print("  sample   gain_db   output power (dB, over 100 samples)")
for i in list(range(0, 1000, 100)) + list(range(1000, n_after, 1000)):
    p = np.mean(np.abs(out[i:i + 100]) ** 2)
    print("  %6d  %8.2f   %8.2f" % (i + 1, gains[i], 10 * np.log10(p)))

target = -LOUD_DB
outside = np.nonzero(np.abs(gains - target) > TOL_DB)[0]
measured = int(outside[-1]) + 2 if len(outside) else 1
predicted = agc.settling_samples(LOOP_BW, ALPHA, QUIET_DB - LOUD_DB, TOL_DB)
print("\nsettling to within %.1f dB: measured %d samples, settling_samples() predicts %d"
      % (TOL_DB, measured, predicted))
print("final gain %.2f dB, output level %.2f dB"
      % (a.gain_db, 10 * np.log10(np.mean(np.abs(out[-1000:]) ** 2))))
