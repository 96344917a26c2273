"""The spectrum helpers' selections (median noise floor, strongest peaks)
against a plain sort: ties, signed zeros, infinities and NaN levels."""
import math

import numpy as np
import pytest

from orvane import spectral

F32 = np.float32


def nan_last(v):
    return (math.isnan(v), 0.0 if math.isnan(v) else v)


def median_by_sort(db):
    v = sorted((float(x) for x in db), key=nan_last)
    n = len(v)
    return v[n // 2] if n & 1 else (v[n // 2 - 1] + v[n // 2]) / 2.0


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def tie_heavy(rng, n, nan_frac):
    """Few distinct levels (signed zeros and infinities among them), some NaN."""
    pool = np.array([-3, -1, -0.0, 0.0, 0.5, 2, np.inf, -np.inf], F32)
    v = pool[rng.integers(0, pool.size, n)]
    v[rng.random(n) < nan_frac] = np.nan
    return v


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 16, 17, 100, 101, 4096, 4097])
@pytest.mark.parametrize("nan_frac", [0.0, 0.1, 0.6])
def test_noise_floor_equals_median_of_plain_sort(n, nan_frac):
    rng = np.random.default_rng(n * 7 + int(nan_frac * 10))
    for _ in range(4):
        db = tie_heavy(rng, n, nan_frac)
        assert same(spectral.noise_floor_db(db), median_by_sort(db))
    # Distinct levels as well, including the float range's extremes.
    db = rng.standard_normal(n).astype(F32) * F32(1e30)
    db[: min(n, 3)] = [np.finfo(F32).max, -np.finfo(F32).max, np.finfo(F32).tiny][: min(n, 3)]
    assert same(spectral.noise_floor_db(db), median_by_sort(db))


def test_noise_floor_signed_zeros_and_all_nan():
    assert spectral.noise_floor_db(np.array([-0.0, 0.0, -0.0], F32)) == 0.0
    assert spectral.noise_floor_db(np.array([-1.0, -0.0], F32)) == -0.5
    assert math.isnan(spectral.noise_floor_db(np.full(6, np.nan, F32)))
    assert math.isnan(spectral.noise_floor_db(np.array([1.0, np.nan], F32)))
    assert spectral.noise_floor_db(np.array([np.inf, -np.inf, np.nan, np.inf], F32)) == np.inf


def peaks_by_sort(db, n_peaks, min_db):
    """Candidates as the helper finds and refines them (float32 arithmetic),
    then a plain stable sort: stronger first, NaN last, equal levels in bin order."""
    db = db.astype(F32)
    n = db.size
    if n < 3 or n_peaks == 0:
        return []
    cands = []
    with np.errstate(all="ignore"):
        for k in range(1, n - 1):
            ym, y0, yp = db[k - 1], db[k], db[k + 1]
            if not (y0 > F32(min_db) and y0 > ym and y0 >= yp):
                continue
            den = (ym - F32(2) * y0) + yp
            d = F32(0.5) * (ym - yp) / den if den != 0 else F32(0)
            d = F32(0) if np.isnan(d) else F32(min(max(d, F32(-0.5)), F32(0.5)))
            f = (d + F32(k - n // 2)) * (F32(1) / F32(n))
            cands.append((float(f), float(y0 + (F32(-0.25) * (ym - yp)) * d)))
    cands.sort(key=lambda p: (math.isnan(p[1]), 0.0 if math.isnan(p[1]) else -p[1]))
    return cands[:n_peaks]


def same_peaks(got, want):
    return len(got) == len(want) and all(g[0] == w[0] and same(g[1], w[1]) for g, w in zip(got, want))


@pytest.mark.parametrize("n", [3, 8, 40, 1000, 20000])
@pytest.mark.parametrize("n_peaks", [1, 3, 16, 200, 10 ** 6])
def test_find_peaks_equals_plain_stable_sort(n, n_peaks):
    rng = np.random.default_rng(n + n_peaks)
    # Integer levels: many identical triples, so many candidates tie exactly.
    db = rng.integers(-4, 4, n).astype(F32)
    db[rng.random(n) < 0.05] = np.nan
    db[rng.random(n) < 0.03] = np.inf   # inf, inf pairs refine to a NaN level
    db[rng.random(n) < 0.03] = -np.inf
    db[rng.random(n) < 0.05] = -0.0
    for min_db in (-np.inf, -2.5, 0.0):
        got = spectral.find_peaks_f32(db, n_peaks, min_db)
        assert same_peaks(got, peaks_by_sort(db, n_peaks, min_db))


def test_find_peaks_ties_keep_bin_order_and_nan_levels_come_last():
    db = np.full(64, -50.0, F32)
    for k in (50, 10, 30):        # three identical peaks
        db[k - 1:k + 2] = [-20, -10, -20]
    db[40:42] = np.inf           # refines to a NaN level
    got = spectral.find_peaks_f32(db, 10, -30.0)
    assert [round(f * 64 + 32) for f, _ in got] == [10, 30, 50, 40]
    assert [lvl for _, lvl in got[:3]] == [-10.0] * 3 and math.isnan(got[3][1])
    assert same_peaks(spectral.find_peaks_f32(db, 2, -30.0), got[:2])
