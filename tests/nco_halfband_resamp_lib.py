"""ctypes face of the NCO, halfband and resampler cores (test library
ov_test_nco_halfband_resamp), with small wrappers shared by their tests."""
import ctypes as C

import numpy as np

from conftest import blob_set, header_variants, load_testlib  # noqa: F401 (re-exported)

P = C.c_void_p
U64, U32, U8, I = C.c_uint64, C.c_uint32, C.c_uint8, C.c_int
D, F, SZ = C.c_double, C.c_float, C.c_size_t
FP = C.POINTER(C.c_float)

OV_OK, OV_EINVAL = 0, -4

_PROTOS = {
    # name: (restype, argtypes)
    "t_nco_table": (FP, []),
    "t_nco_ready": (U8, []),
    "t_nco_freq_to_inc": (U32, [D]),
    "t_nco_scaled_to_inc": (U32, [D]),
    "t_nco_create": (P, [D]),
    "t_nco_free": (None, [P]),
    "t_nco_init": (U32, [P, D]),
    "t_nco_reset": (None, [P]),
    "t_nco_set_freq": (U32, [P, D]),
    "t_nco_phase": (U32, [P]),
    "t_nco_phase_inc": (U32, [P]),
    "t_nco_freq": (D, [P]),
    "t_nco_state_bytes": (SZ, [P]),
    "t_nco_get_state": (SZ, [P, P]),
    "t_nco_check_state": (I, [P, P, SZ]),
    "t_nco_set_state": (I, [P, P, SZ]),
    "t_nco_lookup": (None, [U32, FP, FP]),
    "t_nco_mix": (None, [P, P, U64, P, I, P]),
    "t_hb_create": (P, [I, U64, P]),
    "t_hb_destroy": (None, [I, P]),
    "t_hb_reset": (None, [I, P]),
    "t_hb_execute": (U64, [I, P, P, U64, P, U64]),
    "t_hb_max_out": (U64, [I, P, U64]),
    "t_hb_state_bytes": (SZ, [I, P]),
    "t_hb_get_state": (SZ, [I, P, P]),
    "t_hb_check_state": (I, [I, P, P, SZ]),
    "t_hb_set_state": (I, [I, P, P, SZ]),
    "t_hb_have_odd": (U32, [I, P]),
    "t_hb_taps19": (FP, []),
    "t_rs_create": (P, [D]),
    "t_rs_create_bank": (P, [U64, U64, P, D]),
    "t_rs_destroy": (None, [P]),
    "t_rs_reset": (None, [P]),
    "t_rs_bank": (FP, [P]),
    "t_rs_num_phases": (U64, [P]),
    "t_rs_phase_bits": (U32, [P]),
    "t_rs_up": (U32, [P]),
    "t_rs_phase_step": (U32, [P]),
    "t_rs_phase_acc": (U32, [P]),
    "t_rs_countdown": (U32, [P]),
    "t_rs_pending": (U32, [P]),
    "t_rs_hist_idx": (U64, [P]),
    "t_rs_hist_size": (U64, [P]),
    "t_rs_ratio": (D, [P]),
    "t_rs_taps": (U64, [P]),
    "t_rs_ctrl_acc": (D, [P]),
    "t_rs_execute": (U64, [P, P, U64, P, U64]),
    "t_rs_push_ctrl": (U64, [P, F, F, D, P, U64]),
    "t_rs_push_ctrl_run": (U64, [P, P, U64, P, P, U64, P]),
    "t_rs_state_bytes": (SZ, [P]),
    "t_rs_get_state": (SZ, [P, P]),
    "t_rs_check_state": (I, [P, P, SZ]),
    "t_rs_set_state": (I, [P, P, SZ]),
}

_lib = None


def lib():
    global _lib
    if _lib is None:
        L = load_testlib("ov_test_nco_halfband_resamp")
        for name, (res, args) in _PROTOS.items():
            f = getattr(L, name)
            f.restype, f.argtypes = res, args
        _lib = L
    return _lib


def ptr(a):
    return None if a is None else a.ctypes.data


def cf32(x):
    return np.ascontiguousarray(x, dtype=np.complex64)


def f32(x):
    return np.ascontiguousarray(x, dtype=np.float32)


def f32_array(p, n):
    return np.ctypeslib.as_array(p, shape=(n,)).copy()


# ---- state blobs ----------------------------------------------------------


class Stateful:
    """Blob access shared by the wrappers: each calls <prefix>state_bytes,
    get_state, check_state and set_state with its leading arguments."""

    def _call(self, op, *args):
        return getattr(self.L, self._prefix + op)(*self._lead(), *args)

    def _lead(self):
        return (self.h,)

    def state_bytes(self):
        return self._call("state_bytes")

    def get_state(self):
        buf = (C.c_uint8 * self.state_bytes())()
        n = self._call("get_state", buf)
        assert n == len(buf)
        return bytes(buf)

    def check_state(self, blob):
        return self._call("check_state", blob, len(blob))

    def set_state(self, blob):
        return self._call("set_state", blob, len(blob))

    def assert_refused(self, blob):
        """The blob is refused by check and set, and nothing changes."""
        before = self.get_state()
        assert self.check_state(blob) == OV_EINVAL
        assert self.set_state(blob) == OV_EINVAL
        assert self.get_state() == before


class Nco(Stateful):
    _prefix = "t_nco_"

    def __init__(self, freq):
        self.L = lib()
        self.h = self.L.t_nco_create(freq)
        assert self.h

    def close(self):
        if self.h:
            self.L.t_nco_free(self.h)
            self.h = None

    __del__ = close

    phase = property(lambda s: s.L.t_nco_phase(s.h))
    phase_inc = property(lambda s: s.L.t_nco_phase_inc(s.h))
    freq = property(lambda s: s.L.t_nco_freq(s.h))

    def reset(self):
        self.L.t_nco_reset(self.h)

    def set_freq(self, f):
        return self.L.t_nco_set_freq(self.h, f)

    def mix(self, x, up=True, ctrl=None):
        x = cf32(x)
        out = np.empty_like(x)
        c = None if ctrl is None else np.ascontiguousarray(ctrl, dtype=np.float64)
        self.L.t_nco_mix(self.h, ptr(x), x.size, ptr(out), 1 if up else 0, ptr(c))
        return out



class Halfband(Stateful):
    """kind 0: complex halfband; kind 1: real-to-complex."""
    _prefix = "t_hb_"

    def _lead(self):
        return (self.kind, self.h)

    def __init__(self, kind, n=19, table="taps19"):
        self.L = lib()
        self.kind = kind
        if isinstance(table, str):
            tp = C.cast(self.L.t_hb_taps19(), C.c_void_p)
        else:
            self._table = None if table is None else f32(table)
            tp = ptr(self._table)
        self.h = self.L.t_hb_create(kind, n, tp)

    def close(self):
        if self.h:
            self.L.t_hb_destroy(self.kind, self.h)
            self.h = None

    __del__ = close

    def reset(self):
        self.L.t_hb_reset(self.kind, self.h)

    @property
    def have_odd(self):
        return self.L.t_hb_have_odd(self.kind, self.h)

    def max_out(self, n):
        return self.L.t_hb_max_out(self.kind, self.h, n)

    def execute(self, x, cap=None):
        x = f32(x) if self.kind else cf32(x)
        if cap is None:
            cap = max(self.max_out(x.size), 1)  # cap 0 would consume nothing
        out = np.zeros(max(cap, 1), np.complex64)
        n = self.L.t_hb_execute(self.kind, self.h, ptr(x), x.size, ptr(out), cap)
        return out[:n]



class Resamp(Stateful):
    _prefix = "t_rs_"

    def __init__(self, ratio=None, bank=None, num_phases=None, taps=None, handle=None):
        self.L = lib()
        if handle is not None:
            self.h = handle
        elif bank is None:
            self.h = self.L.t_rs_create(ratio)
        else:
            b = f32(bank)
            self.h = self.L.t_rs_create_bank(num_phases, taps, ptr(b), ratio)
        assert self.h

    def close(self):
        if self.h:
            self.L.t_rs_destroy(self.h)
            self.h = None

    __del__ = close

    def __getattr__(self, name):
        # field getters: r.phase_step, r.countdown, ...
        f = getattr(lib(), "t_rs_" + name, None)
        if f is None or name.startswith("_"):
            raise AttributeError(name)
        return f(self.__dict__["h"])

    def bank(self):
        return f32_array(self.L.t_rs_bank(self.h), self.num_phases * self.taps)

    def reset(self):
        self.L.t_rs_reset(self.h)

    def execute(self, x, cap=None):
        x = cf32(x)
        if cap is None:
            cap = int(np.ceil(x.size * max(self.ratio, 1.0))) + 2
        out = np.zeros(max(cap, 1), np.complex64)
        n = self.L.t_rs_execute(self.h, ptr(x), x.size, ptr(out), cap)
        return out[:n]

    def push(self, x, ctrl=0.0, cap=4):
        out = np.zeros(max(cap, 1), np.complex64)
        x = complex(x)
        n = self.L.t_rs_push_ctrl(self.h, x.real, x.imag, ctrl, ptr(out), cap)
        return out[:n]

    def push_run(self, x, ctrl=None, cap=4):
        """Pushes every sample of x; returns (outputs, per-push counts)."""
        x = cf32(x)
        c = None if ctrl is None else np.ascontiguousarray(
            np.broadcast_to(ctrl, x.shape), dtype=np.float64)
        out = np.zeros(max(x.size * cap, 1), np.complex64)
        counts = np.zeros(x.size, np.uint32)
        n = self.L.t_rs_push_ctrl_run(self.h, ptr(x), x.size, ptr(c), ptr(out), cap, ptr(counts))
        return out[:n], counts



def random_splits(rng, n, max_parts=12):
    """Sorted cut points splitting range(n) into random pieces (empty ones too)."""
    k = int(rng.integers(1, max_parts))
    return np.sort(rng.integers(0, n + 1, size=k))


def run_split(run, x, cuts):
    """Concatenated outputs of run() over x cut at the given points."""
    pieces = np.split(x, cuts)
    outs = [run(p) for p in pieces]
    return np.concatenate(outs) if outs else np.zeros(0, np.complex64)
