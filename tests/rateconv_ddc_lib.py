"""ctypes face of the rate converter and the down-converters (test library
ov_test_rateconv_ddc), with wrappers shared by their tests."""
import ctypes as C

import numpy as np

from conftest import load_testlib
from nco_halfband_resamp_lib import Stateful, cf32, ptr

P = C.c_void_p
U64, U32, I = C.c_uint64, C.c_uint32, C.c_int
D, F = C.c_double, C.c_float
FP = C.POINTER(C.c_float)
CP = C.c_char_p

OV_OK, OV_EINVAL = 0, -4
HALFBAND, CIC, RESAMP = 0, 1, 2
IANDD, RRC, NONE = 0, 1, 2
RCVT_HDR = 16
AGC_BYTES, CIC_BYTES, FIR7_BYTES, LO_BYTES = 120, 149, 64, 20

_PROTOS = {
    "t_rc_plan": (I, [D, I, I, P, P, P, P]),
    "t_rc_create": (P, [D, I]),
    "t_rc_create_matched": (P, [D, I, I, D, U64, D, U64]),
    "t_rc_build": (P, [I, D, U64, P, P, P, U32]),
    "t_rc_destroy": (None, [P]),
    "t_rc_n_stages": (I, [P]),
    "t_rc_kind": (I, [P, I]),
    "t_rc_cic_R": (U32, [P, I]),
    "t_rc_cic_has_comp": (I, [P, I]),
    "t_rc_resamp_ratio": (D, [P, I]),
    "t_rc_resamp_taps": (U64, [P, I]),
    "t_rc_resamp_phases": (U64, [P, I]),
    "t_rc_resamp_bank": (FP, [P, I]),
    "t_rc_sps_in": (D, [P]),
    "t_rc_pulse_energy": (D, [P]),
    "t_rc_agc_ref_db": (D, [P]),
    "t_rc_short_iandd": (I, [P]),
    "t_rc_pulse": (I, [P]),
    "t_rc_ratio": (D, [P]),
    "t_cic_comp": (None, [P, U32]),
    "t_rc_run": (U64, [P, P, U64, P, D, P, U64, P, P, P]),
    "t_rc_push": (U64, [P, F, F, D, P, U64]),
    "t_rc_run_stage": (U64, [P, I, P, U64, P, U64]),
    "t_rc_enable_agc": (I, [P, D, D]),
    "t_rc_agc_gain_db": (D, [P]),
    "t_rc_agc": (P, [P]),
    "t_rc_agc_info": (None, [P, P]),
    "t_rc_agc_tlm": (P, [P]),
    "t_rc_tlm": (P, [P]),
    "t_rc_prefix": (CP, [P]),
    "t_rc_decim": (U32, [P]),
    "t_rc_set_telemetry": (I, [P, P, CP, U32]),
    "t_tlm_register": (I, [P, CP, U32]),
    "t_rc_clipped": (I, [P]),
    "t_rc_reset": (None, [P]),
    "t_rc_state_bytes": (U64, [P]),
    "t_rc_get_state": (U64, [P, P]),
    "t_rc_check_state": (I, [P, P, U64]),
    "t_rc_set_state": (I, [P, P, U64]),
    "t_ddc_create": (P, [D, D, I, D, U64, D, U64]),
    "t_ddcr_create": (P, [D, D, I, D, U64, D, U64]),
    "t_ddcr_create_matched": (P, [D, D, I, D, U64, D, U64]),
    "t_ddc_destroy": (None, [I, P]),
    "t_ddc_rc": (P, [I, P]),
    "t_ddc_lo_phase": (U32, [I, P]),
    "t_ddcr_b": (D, [P]),
    "t_ddc_short_iandd": (I, [I, P]),
    "t_ddc_reset": (None, [I, P]),
    "t_ddc_set_lo_freq": (None, [I, P, D]),
    "t_ddc_clipped": (I, [I, P]),
    "t_ddc_set_telemetry": (I, [I, P, P, CP, U32]),
    "t_ddc_run": (U64, [I, P, P, U64, P, P, P, U64, P, P, P, P]),
    "t_ddc_state_bytes": (U64, [I, P]),
    "t_ddc_get_state": (U64, [I, P, P]),
    "t_ddc_check_state": (I, [I, P, P, U64]),
    "t_ddc_set_state": (I, [I, P, P, U64]),
}

_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = load_testlib("ov_test_rateconv_ddc", _PROTOS)
    return _lib


def f64(x):
    return None if x is None else np.ascontiguousarray(x, dtype=np.float64)


def tlm_ptr(t):
    """The ov_tlm* inside an orvane.telemetry.Telemetry."""
    get = C.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = C.c_void_p, [C.py_object, C.c_char_p]
    return get(t._capsule, b"orvane.telemetry.ov_tlm")


def plan(ratio, comp=0, matched=0):
    """The planner's entries as (kind, R, ratio, comp) tuples."""
    k, r, x, c = (np.zeros(3, np.int32), np.zeros(3, np.int32), np.zeros(3), np.zeros(3, np.int32))
    n = lib().t_rc_plan(ratio, comp, matched, ptr(k), ptr(r), ptr(x), ptr(c))
    return [(int(k[i]), int(r[i]), float(x[i]), int(c[i])) for i in range(n)]


def stage_factor(entry):
    kind, R, ratio, _ = entry
    return {HALFBAND: 0.5, CIC: 1.0 / R if R else 0.0, RESAMP: ratio}[kind]


class RC(Stateful):
    """A rate converter: RC(ratio, comp) plain, RC(ratio, comp, pulse, beta,
    span, m_out, num_phases) matched, or RC(handle=...) borrowed."""
    _prefix = "t_rc_"

    def __init__(self, ratio=None, comp=0, pulse=None, beta=0.35, span=8, m_out=8.0,
                 num_phases=64, handle=None):
        self.L = lib()
        self.owned = handle is None
        if handle is not None:
            self.h = handle
        elif pulse is None:
            self.h = self.L.t_rc_create(ratio, comp)
        else:
            self.h = self.L.t_rc_create_matched(ratio, comp, pulse, beta, span, m_out, num_phases)
        assert self.h, "create returned NULL"

    def close(self):
        if self.owned and self.h:
            self.L.t_rc_destroy(self.h)
        self.h = None

    def __del__(self):
        self.close()

    n_stages = property(lambda s: s.L.t_rc_n_stages(s.h))
    sps_in = property(lambda s: s.L.t_rc_sps_in(s.h))
    pulse_energy = property(lambda s: s.L.t_rc_pulse_energy(s.h))
    agc_ref_db = property(lambda s: s.L.t_rc_agc_ref_db(s.h))
    short_iandd = property(lambda s: s.L.t_rc_short_iandd(s.h))
    clipped = property(lambda s: s.L.t_rc_clipped(s.h))
    agc_gain_db = property(lambda s: s.L.t_rc_agc_gain_db(s.h))
    has_agc = property(lambda s: bool(s.L.t_rc_agc(s.h)))

    def stages(self):
        """(kind, R or has-comp, ratio, taps) per stage."""
        out = []
        for i in range(self.n_stages):
            k = self.L.t_rc_kind(self.h, i)
            if k == CIC:
                out.append((k, self.L.t_rc_cic_R(self.h, i), bool(self.L.t_rc_cic_has_comp(self.h, i))))
            elif k == RESAMP:
                out.append((k, self.L.t_rc_resamp_ratio(self.h, i), self.L.t_rc_resamp_taps(self.h, i)))
            else:
                out.append((k,))
        return out

    @property
    def term(self):
        return self.n_stages - 1

    def bank(self):
        """The terminal resampler's bank as (num_phases, taps)."""
        i = self.term
        p, t = self.L.t_rc_resamp_phases(self.h, i), self.L.t_rc_resamp_taps(self.h, i)
        b = np.ctypeslib.as_array(self.L.t_rc_resamp_bank(self.h, i), shape=(p * t,))
        return b.reshape(p, t).copy()

    def run(self, x, ctrl=0.0, cap_each=4):
        """Pushes x; returns (outputs, per-push counts, taps, tap flags)."""
        x = cf32(np.atleast_1d(x))
        n = x.size
        c = f64(ctrl) if np.ndim(ctrl) else None
        out = np.zeros(n * cap_each + 1, np.complex64)
        counts = np.zeros(n, np.uint64)
        tap = np.zeros(n, np.complex64)
        valid = np.zeros(n, np.int32)
        w = self.L.t_rc_run(self.h, ptr(x), n, ptr(c), 0.0 if c is not None else float(ctrl),
                            ptr(out), cap_each, ptr(counts), ptr(tap), ptr(valid))
        return out[:w].copy(), counts, tap, valid

    def out(self, x, ctrl=0.0):
        return self.run(x, ctrl)[0]

    def enable_agc(self, bn, alpha):
        return self.L.t_rc_enable_agc(self.h, bn, alpha)

    def agc_info(self):
        o = np.zeros(8)
        self.L.t_rc_agc_info(self.h, ptr(o))
        keys = ("ref_db", "loop_bw", "alpha", "gain_update_period", "gain_db", "update_count",
                "agc_bn", "agc_alpha")
        return dict(zip(keys, o))

    def set_telemetry(self, tlm, prefix=None, decim=1):
        return self.L.t_rc_set_telemetry(self.h, tlm, None if prefix is None else prefix.encode(), decim)

    def reset(self):
        self.L.t_rc_reset(self.h)

    def member_offsets(self):
        """(name, offset, size) of each member of the "RCVT" blob, from the
        live layout: stages in order, then the AGC."""
        blob = self.get_state()
        off, out = RCVT_HDR, []
        while off < len(blob):
            size = int.from_bytes(blob[off + 8:off + 12], "little")
            out.append((blob[off:off + 4].decode(), off, size))
            off += size
        assert off == len(blob)
        return out


class DC(Stateful):
    """A down-converter: real=False Ddc, real=True Ddcr (matched=True goes
    through Ddcr_create_matched)."""
    _prefix = "t_ddc_"

    def __init__(self, real, lo, ratio, pulse=RRC, beta=0.35, span=8, m_out=8.0, num_phases=64,
                 matched=False):
        self.L = lib()
        self.real = int(real)
        if not real:
            f = self.L.t_ddc_create
        else:
            f = self.L.t_ddcr_create_matched if matched else self.L.t_ddcr_create
        self.h = f(lo, ratio, pulse, beta, span, m_out, num_phases)
        assert self.h, "create returned NULL"
        self.rc = RC(handle=self.L.t_ddc_rc(self.real, self.h))

    def close(self):
        if self.h:
            self.L.t_ddc_destroy(self.real, self.h)
        self.h = None

    def __del__(self):
        self.close()

    phase = property(lambda s: s.L.t_ddc_lo_phase(s.real, s.h))
    clipped = property(lambda s: s.L.t_ddc_clipped(s.real, s.h))

    def run(self, x, rate_ctrl=None, freq_ctrl=None, cap_each=4):
        """Pushes x; returns (outputs, mixed, mix flags, taps, tap flags)."""
        x = (np.ascontiguousarray(x, np.float32) if self.real else cf32(x)).ravel()
        n = x.size
        rc, fc = f64(rate_ctrl), f64(freq_ctrl)
        out = np.zeros(n * cap_each + 1, np.complex64)
        mix = np.zeros(n, np.complex64)
        mv = np.full(n, -1, np.int32)
        tap = np.zeros(n, np.complex64)
        tv = np.full(n, -1, np.int32)
        w = self.L.t_ddc_run(self.real, self.h, ptr(x), n, ptr(rc), ptr(fc), ptr(out), cap_each,
                             ptr(mix), ptr(mv), ptr(tap), ptr(tv))
        return out[:w].copy(), mix, mv, tap, tv

    def reset(self):
        self.L.t_ddc_reset(self.real, self.h)

    def set_lo_freq(self, f):
        self.L.t_ddc_set_lo_freq(self.real, self.h, f)

    def set_telemetry(self, tlm, prefix=None, decim=1):
        return self.L.t_ddc_set_telemetry(self.real, self.h, tlm,
                                          None if prefix is None else prefix.encode(), decim)

    def _lead(self):
        return (self.real, self.h)


def rrc(t, beta):
    """Root-raised cosine at t symbols (unit symbol period), closed form with
    its limits, written independently of the core."""
    t = np.asarray(t, dtype=np.float64)
    out = np.empty_like(t)
    for i, ti in enumerate(t.ravel()):
        if abs(ti) < 1e-12:
            v = 1 - beta + 4 * beta / np.pi
        elif beta > 0 and abs(abs(ti) - 1 / (4 * beta)) < 1e-12:
            v = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta))
                                     + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
        else:
            num = np.sin(np.pi * ti * (1 - beta)) + 4 * beta * ti * np.cos(np.pi * ti * (1 + beta))
            v = num / (np.pi * ti * (1 - (4 * beta * ti) ** 2))
        out.ravel()[i] = v
    return out
