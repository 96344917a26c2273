"""The dB conversions against libm's element-by-element form: the complex128
form gives the same floats, the complex64 form stays within 2 ulp of
20*log10f(hypotf(x)) before the offset, on ordinary and awkward inputs."""
import ctypes
import ctypes.util

import numpy as np
import pytest

from orvane import spectral

libm = ctypes.CDLL(ctypes.util.find_library("m"))
for name, t in (("hypot", ctypes.c_double), ("log10", ctypes.c_double), ("hypotf", ctypes.c_float),
                ("log10f", ctypes.c_float)):
    getattr(libm, name).argtypes = [t] * (2 if name.startswith("hypot") else 1)
    getattr(libm, name).restype = t


def libm_db64(x, lin_floor, offset):
    out = np.empty(x.size, np.float32)
    for k, v in enumerate(x):
        m = libm.hypot(v.real, v.imag)
        m = lin_floor if lin_floor > m else m
        with np.errstate(all="ignore"):
            out[k] = np.float32(20.0 * libm.log10(m) if m > 0 else (-np.inf if m == 0 else np.nan)) + \
                np.float32(offset)
    return out


def libm_db32_term(x, lin_floor):
    """20 * log10f(max(hypotf, floor)) in float, before the offset."""
    out = np.empty(x.size, np.float32)
    for k, v in enumerate(x):
        m = np.float32(libm.hypotf(float(v.real), float(v.imag)))
        m = np.float32(lin_floor) if np.float32(lin_floor) > m else m
        with np.errstate(all="ignore"):
            out[k] = np.float32(20.0) * np.float32(libm.log10f(float(m)) if m > 0 else
                                                   (-np.inf if m == 0 else np.nan))
    return out


def inputs(dtype, rng, n=3000):
    mag = np.exp(rng.uniform(-40, 40, n)) if dtype == np.complex128 else np.exp(rng.uniform(-40, 40, n))
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * mag
    x[:300] = np.exp(1j * rng.uniform(0, 6.3, 300)) * (1 + rng.uniform(-1e-6, 1e-6, 300))  # |x| near 1
    x[300:400] = rng.integers(-3, 4, 100) + 1j * rng.integers(-3, 4, 100)          # exact powers, zeros
    x[400:420] = [0, np.inf, complex(np.inf, np.nan), np.nan, 1e-310, 1e300, complex(1e200, 1e200),
                  1e-200, -0.0, complex(0, 3e-39), 1e-3, 1e-3 * (1 + 1e-16), 1e38, 3.5e38, 1e-45, 2e-38,
                  complex(-np.inf, 1), complex(1, np.nan), 3e-162, complex(1e-161, 1e-161)]
    # A clean stretch longer than one block, then the awkward ones again.
    return np.concatenate([x[420:], x[:420]]).astype(dtype)


@pytest.mark.parametrize("lin_floor,offset", [(1e-12, 0.0), (1e-3, -30.0), (0.0, 6.5), (1.0, 0.0),
                                              (np.inf, 0.0), (np.nan, 0.0), (-1.0, 0.0), (1e-310, 1.0)])
def test_magnitude_db_cf64_equals_libm(lin_floor, offset):
    x = inputs(np.complex128, np.random.default_rng(1))
    got = spectral.magnitude_db_cf64(x, lin_floor, offset)
    np.testing.assert_array_equal(got, libm_db64(x, lin_floor, offset))


@pytest.mark.parametrize("lin_floor,offset", [(1e-12, 0.0), (1e-3, -30.0), (0.0, 6.5), (1.0, 0.0),
                                              (np.inf, 0.0), (np.nan, 0.0), (1e-40, 0.0)])
def test_magnitude_db_cf32_within_two_ulp_of_libm(lin_floor, offset):
    with np.errstate(all="ignore"):
        x = inputs(np.complex64, np.random.default_rng(2))
    term = libm_db32_term(x, lin_floor)
    got = spectral.magnitude_db_cf32(x, lin_floor, offset)
    with np.errstate(all="ignore"):
        want = term + np.float32(offset)
    special = ~np.isfinite(want)
    np.testing.assert_array_equal(got[special], want[special])
    # Two ulp of the logarithm's term, plus the rounding of the offset's sum.
    tol = 2 * np.spacing(np.abs(term[~special])) + np.spacing(np.abs(want[~special]))
    assert np.all(np.abs(got[~special] - want[~special]) <= tol)
    if offset == 0.0:
        assert np.mean(got == want) > 0.99  # almost always the same float


# ---- windows ---------------------------------------------------------------------
libm.cos.argtypes = [ctypes.c_double]
libm.cos.restype = ctypes.c_double


def libm_window(n, kind):
    if n == 1:
        return np.ones(1, np.float32)
    out = np.empty(n, np.float32)
    for k in range(n):
        th = 2.0 * np.pi * k / (n - 1)
        if kind == "hann":
            out[k] = np.float32(0.5) - np.float32(0.5) * np.float32(libm.cos(th))
        else:
            out[k] = np.float32(0.35875 - 0.48829 * libm.cos(th) + 0.14128 * libm.cos(2.0 * th) -
                                0.01168 * libm.cos(3.0 * th))
    return out


@pytest.mark.parametrize("kind,fill", [("hann", spectral.hann_window),
                                       ("bh", spectral.blackman_harris_window)])
def test_windows_equal_libm_forms(kind, fill):
    for n in list(range(1, 130)) + [255, 256, 257, 1000, 4097]:
        w = np.full(n, np.nan, np.float32)
        fill(w)
        np.testing.assert_array_equal(w, libm_window(n, kind), err_msg="n=%d" % n)
