"""ctypes face of the shared tracking pieces without a Python type of their
own (test library ov_test_track): detector S-curves, the timing loop's
binding and the M-th-power discriminator."""
import ctypes as C

from conftest import load_testlib

D, I, U32, U64 = C.c_double, C.c_int32, C.c_uint32, C.c_uint64
PD, PU64 = C.POINTER(C.c_double), C.POINTER(C.c_uint64)

GARDNER, DTTL = 0, 1
IANDD, RRC = 0, 1

_PROTOS = {
    "t_ted_s_curve": (D, [I, I, D, U64, D]),
    "t_ted_slope": (D, [I, I, D, U64]),
    "t_ted_s_curve_sps": (D, [I, I, D, U64, D, D]),
    "t_ted_slope_sps": (D, [I, I, D, U64, D]),
    "t_rsloop_bind": (C.c_int, [D, U64, I, I, D, U64, PD, PD, PU64, PD, PU64]),
    "t_nda": (None, [C.c_float, C.c_float, U32, PD, PD]),
    "t_ratesync_run": (U64, [D, U64, I, C.c_void_p, U64, C.c_void_p, U64]),
}

_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = load_testlib("ov_test_track", _PROTOS)
    return _lib


def s_curve(ted, pulse, beta, span, tau):
    return lib().t_ted_s_curve(ted, pulse, beta, span, tau)


def slope(ted, pulse, beta, span):
    return lib().t_ted_slope(ted, pulse, beta, span)


def s_curve_sps(ted, pulse, beta, span, sps_in, tau):
    return lib().t_ted_s_curve_sps(ted, pulse, beta, span, sps_in, tau)


def slope_sps(ted, pulse, beta, span, sps_in):
    return lib().t_ted_slope_sps(ted, pulse, beta, span, sps_in)


def loop_bind(sps, m, ted, pulse, beta=0.35, span=8):
    """(ted_gain fresh, ted_gain bound, term_taps, term_ratio, prime)."""
    g0, g1, ratio = D(), D(), D()
    taps, prime = U64(), U64()
    rc = lib().t_rsloop_bind(sps, m, ted, pulse, beta, span, C.byref(g0), C.byref(g1), C.byref(taps),
                             C.byref(ratio), C.byref(prime))
    assert rc == 0
    return g0.value, g1.value, taps.value, ratio.value, prime.value


def nda(z, m):
    e, l = D(), D()
    lib().t_nda(z.real, z.imag, m, C.byref(e), C.byref(l))
    return e.value, l.value


def ratesync_run(sps, m, pulse, x, cap):
    """Symbols of a fresh RateSync over x run with capacity cap."""
    import numpy as np
    x = np.ascontiguousarray(x, np.complex64)
    out = np.zeros(max(cap, 1), np.complex64)
    k = lib().t_ratesync_run(sps, m, pulse, x.ctypes.data, len(x), out.ctypes.data, cap)
    return out[:k]
