// The RateSync type of orvane.track.
#include "track/ratesync.h"
#include "track/track_bind.h"

namespace {

const char* const PULSES[] = {"iandd", "rrc", nullptr};
const char* const TEDS[] = {"gardner", "dttl", nullptr};

int rs_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"sps", "pulse", "beta", "span", "m", "num_phases", "bn", "zeta", "ted", nullptr};
    double sps = 4.0, beta = 0.35, bn = 0.01, zeta = 0.707;
    const char* pulse = "rrc";
    const char* ted = "gardner";
    uint64_t span = 8, m = 2, num_phases = 1024;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|dsdO&O&O&dds", (char**)kwlist, &sps, &pulse, &beta, ov_u64_arg,
                                     &span, ov_u64_arg, &m, ov_u64_arg, &num_phases, &bn, &zeta, &ted))
        return -1;
    const int p = ov_enum(pulse, "pulse", PULSES);
    if (p < 0) return -1;
    const int t = ov_enum(ted, "ted", TEDS);
    if (t < 0) return -1;
    return ov_made_or_value_error(ratesync_create(sps, p, beta, span, m, num_phases, bn, zeta, t),
                                  "RateSync: invalid parameter (need sps >= m, 0 <= beta <= 1, span >= 1, m even in "
                                  "[2, 8], num_phases a power of two >= 2, bn >= 0, zeta > 0)",
                                  out);
}

size_t rs_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return ratesync_steps((ratesync*)st, (const cf32*)in, n, (cf32*)out, cap);
}
const ov_block STEPS = track_block("steps", rs_run);
OV_BLOCK_FN(rs_py_steps, STEPS)

PyObject* rs_py_configure(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"bn", "zeta", nullptr};
    double bn, zeta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", (char**)kwlist, &bn, &zeta)) return nullptr;
    ratesync* r = ov_state<ratesync>(self);  // parsing may have run Python code
    if (!r) return nullptr;
    ratesync_configure(r, bn, zeta);
    Py_RETURN_NONE;
}

PyObject* rs_py_configure_lock_raw(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"avgs", "up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    uint64_t avgs;
    double up, down;
    uint32_t n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&ddO&O&", (char**)kwlist, ov_u64_arg, &avgs, &up, &down, ov_u32_arg,
                                     &n_up, ov_u32_arg, &n_down))
        return nullptr;
    ratesync* r = ov_state<ratesync>(self);
    if (!r) return nullptr;
    ratesync_configure_lock_raw(r, avgs, up, down, n_up, n_down);
    Py_RETURN_NONE;
}

PyObject* rs_get_bn(PyObject* self, void*) {
    ratesync* r = ov_state<ratesync>(self);
    return r ? PyFloat_FromDouble(r->loop.bn) : nullptr;
}

int rs_set_bn(PyObject* self, PyObject* value, void*) {
    if (!ov_guard(self)) return -1;
    double bn;
    if (ov_parse_setter(value, "d", &bn) < 0) return -1;
    ratesync* r = ov_state<ratesync>(self);
    if (!r) return -1;
    ratesync_set_bn(r, bn);
    return 0;
}

PyObject* rs_get_locked(PyObject* self, void*) {
    ratesync* r = ov_state<ratesync>(self);
    return r ? PyBool_FromLong(r->loop.lock_det.locked != 0) : nullptr;
}

PyObject* rs_get_clipped(PyObject* self, void*) {
    ratesync* r = ov_state<ratesync>(self);
    return r ? PyBool_FromLong(ratesync_clipped(r)) : nullptr;
}

PyMethodDef rs_methods[] = {
    OV_KW_METHOD("steps", rs_py_steps,
                 "steps(x[, out]) -> ndarray\n\n"
                 "Run complex64 baseband samples through the matched converter and the timing\n"
                 "loop; returns the recovered symbols (at most one per input sample), a view of\n"
                 "out when given (complex64, at least len(x) elements). Runs without the\n"
                 "interpreter lock."),
    TRACK_METHOD_MAX_OUT("steps_max_out"),
    OV_METHOD_TELEMETRY("set_telemetry(tlm, prefix, decim) -> None\n\n"
                        "Attach to a telemetry context (None detaches; decim defaults to 1). Probes\n"
                        "'<prefix>.e', '.ctrl', '.rate', '.lock', '.locked' and '.mu', emitted once per\n"
                        "input sample that formed a symbol."),
    OV_KW_METHOD("configure", rs_py_configure,
     "configure(bn, zeta) -> None\n\n"
     "Retune the timing loop (bn per symbol); the integrator, rate and lock are kept.\n"
     "Ignored unless bn >= 0 and zeta > 0."),
    OV_KW_METHOD("configure_lock_raw", rs_py_configure_lock_raw,
     "configure_lock_raw(avgs, up_thresh, down_thresh, n_up, n_down) -> None\n\n"
     "Looks per lock decision (0 acts as 1), the detector's thresholds and verify\n"
     "counts (0 acts as 1); the lock statistic restarts and the lock is dropped."),
    OV_METHOD_RESET("reset() -> None\n\n"
                    "Clear the converter's filter memories and the loop's running state; every\n"
                    "parameter and the lock geometry are kept."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("RateSync"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef rs_getset[] = {
    {"bn", rs_get_bn, rs_set_bn, "Timing-loop noise bandwidth per symbol; writing a negative value is ignored.",
     nullptr},
    OV_FIELD_RO("timing_error", ratesync, loop.timing_error, OV_F64, "Last timing-detector output, scaled to symbols."),
    OV_FIELD_RO("rate", ratesync, loop.rate, OV_F64,
                "Samples per symbol the matched stage actually advanced, averaged over the loop's time constant."),
    OV_FIELD_RO("ctrl", ratesync, loop.ctrl, OV_F64, "Rate control passed to the matched stage."),
    OV_FIELD_RO("lock_stat", ratesync, loop.lock_stat, OV_F64, "Last block-averaged eye-opening statistic."),
    {"locked", rs_get_locked, nullptr, "Timing-lock decision.", nullptr},
    {"clipped", rs_get_clipped, nullptr, "True when a CIC stage clipped since creation or reset.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ov_type RATESYNC_TYPE;

}  // namespace

ov_type* track_ratesync_type() {
    ov_type_setup(&RATESYNC_TYPE, "track.RateSync",
                  "Create a RateSync instance.\n\n"
                  "RateSync(sps=4.0, pulse=\"rrc\", beta=0.35, span=8, m=2, num_phases=1024, bn=0.01,\n"
                  "         zeta=0.707, ted=\"gardner\")\n\n"
                  "Symbol-timing recovery over a matched rate converter: the converter decimates\n"
                  "complex64 input at sps samples per symbol to m outputs per symbol through its\n"
                  "matched polyphase stage (pulse \"rrc\" with roll-off beta and span symbols, or\n"
                  "\"iandd\"), and a Gardner or DTTL (ted) timing loop of bandwidth bn per symbol\n"
                  "steers that stage's fractional delay. Needs sps >= m, m even in [2, 8], span in\n"
                  "[1, 64], num_phases a power of two in [2, 65536], 0 <= beta <= 1.",
                  rs_methods, rs_getset,
                  ov_ops{(void (*)(void*))ratesync_destroy, rs_make, (void (*)(void*))ratesync_reset,
                         (size_t(*)(const void*))ratesync_state_bytes,
                         (void (*)(const void*, uint8_t*))ratesync_get_state,
                         (int (*)(void*, const uint8_t*, size_t))ratesync_set_state,
                         (int (*)(void*, ov_tlm*, const char*, uint32_t))ratesync_set_telemetry});
    return &RATESYNC_TYPE;
}
