// The RateSync type of orvane.track.
#include <cstdio>

#include "track/ratesync.h"
#include "track/track_bind.h"

namespace {

// The position of each name is the code passed on to ratesync_create: "iandd" is 0 and "rrc" is 1,
// matching the pulse codes 0 and 1 that ratesync_create accepts, so the order must not change;
// nullptr ends the list.
const char* const PULSES[] = {"iandd", "rrc", nullptr};
// Same scheme for the detector: "gardner" at 0 is TED_GARDNER and "dttl" at 1 is TED_DTTL.
const char* const TEDS[] = {"gardner", "dttl", nullptr};

// Ranges a caller may configure.  The loop updates once per symbol: above
// BN_MAX (per symbol) the filter's gain rule no longer gives the loop it is
// asked for and the detector's half-symbol linear range is left at every
// noise peak; zeta beyond ZETA_MAX leaves no integral action worth the name.
constexpr double BN_MAX = 0.1;
// With BN_MAX, this bounds what both the constructor and the retuning paths accept before the
// tighter per-configuration limit is applied.
constexpr double ZETA_MAX = 10.0;

// bn is checked over the closed range [0, BN_MAX] and zeta over (0, ZETA_MAX] (OV_LO_OPEN excludes
// 0). The first failure returns at once, so only one argument is ever named in the error.
int check_bn_zeta(double bn, double zeta) {
    if (ov_darg_check("bn", bn, 0.0, BN_MAX, 0) < 0) return -1;
    return ov_darg_check("zeta", zeta, 0.0, ZETA_MAX, OV_LO_OPEN);
}

// Within the ranges above, the widest bandwidth the loop realises and
// tracks at for this pulse, m and zeta.
int check_bn_limit(double bn, uint64_t m, double zeta, int32_t ted, int32_t pulse, double beta) {
    // The limit depends on every parameter the loop's realised bandwidth and the detector's noise
    // depend on; the header bounds it to at most 0.1, so it only ever tightens the BN_MAX range
    // already checked.
    const double lim = ratesync_loop_bn_limit(m, zeta, ted, pulse, beta);
    if (bn <= lim) return 0;
    // The limit is printed to 4 significant digits but bn to 9, so a value just above a rounded
    // limit still shows how it differs.
    return ov_arg_error("bn must be at most %.4g for this pulse, beta, ted, m %llu and zeta %.4g (the widest the "
                        "timing loop realises and tracks at), got %.9g",
                        lim, (unsigned long long)m, zeta, bn);
}

// Each rule is checked in turn with an error naming the argument: ranges while parsing, then the
// two names, m's parity, the power of two, sps against m and the bn limit. ratesync_create's
// generic error is left mostly for a converter that cannot be built.
int rs_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"sps", "pulse", "beta", "span", "m", "num_phases", "bn", "zeta", "ted", nullptr};
    // sps is bounded below by 2 and open at infinity, so an infinite sps is refused; the sps >= m
    // test below raises the floor to m.
    ov_darg sps{"sps", 2.0, INFINITY, OV_HI_OPEN, 4.0};
    ov_darg beta{"beta", 0.0, 1.0, 0, 0.35};
    ov_darg bn{"bn", 0.0, BN_MAX, 0, 0.01};
    ov_darg zeta{"zeta", 0.0, ZETA_MAX, OV_LO_OPEN, 0.707};
    ov_iarg span{"span", 1, (long long)RATESYNC_MAX_SPAN, 8};
    ov_iarg m{"m", 2, 8, 2};
    ov_iarg num_phases{"num_phases", 2, (long long)RATESYNC_MAX_PHASES, 1024};
    const char* pulse = "rrc";
    const char* ted = "gardner";
    // Everything after "|" is optional; pulse and ted are taken as plain strings and resolved by
    // name below, and each numeric argument goes through its range converter.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&sO&O&O&O&O&O&s", (char**)kwlist, ov_darg_conv, &sps, &pulse,
                                     ov_darg_conv, &beta, ov_iarg_conv, &span, ov_iarg_conv, &m, ov_iarg_conv,
                                     &num_phases, ov_darg_conv, &bn, ov_darg_conv, &zeta, &ted))
        return -1;
    const int p = ov_enum(pulse, "pulse", PULSES);
    if (p < 0) return -1;
    const int t = ov_enum(ted, "ted", TEDS);
    if (t < 0) return -1;
    // ov_iarg has already held m to [2, 8], so rejecting odd values leaves exactly 2, 4, 6 and 8.
    if (m.v & 1) return ov_arg_error("m must be in {2, 4, 6, 8}, got %lld", m.v);
    // x & (x - 1) clears the lowest set bit, so it is zero only for a power of two (zero itself is
    // outside the range). For example 1024 & 1023 = 0 passes, while 1000 & 999 = 992 fails.
    if (num_phases.v & (num_phases.v - 1))
        return ov_arg_error("num_phases must be in {2, 4, 8, ..., %llu} (a power of two), got %lld",
                            (unsigned long long)RATESYNC_MAX_PHASES, num_phases.v);
    // Written as a negated >= so that a NaN sps fails as well; for example m 4 with sps 3.5 is
    // refused. %.17g prints the exact double that was compared.
    if (!(sps.v >= (double)m.v)) {
        char got[32];
        std::snprintf(got, sizeof got, "%.17g", sps.v);
        return ov_arg_error("sps must be in [%lld, inf) (at least m), got %s", m.v, got);
    }
    // This test must wait until p and t are resolved, because the limit depends on the pulse and
    // the detector.
    if (check_bn_limit(bn.v, (uint64_t)m.v, zeta.v, t, p, beta.v) < 0) return -1;
    // Every rule ratesync_create checks has already passed here, so a null result in practice
    // means the matched converter could not be built for this sps, span and num_phases.
    return ov_made_or_value_error(ratesync_create(sps.v, p, beta.v, (uint64_t)span.v, (uint64_t)m.v,
                                                  (uint64_t)num_phases.v, bn.v, zeta.v, t),
                                  "RateSync: invalid parameter (need sps >= m, 0 <= beta <= 1, span >= 1, m even in "
                                  "[2, 8], num_phases a power of two >= 2, bn >= 0, zeta > 0; the matched "
                                  "converter cannot be built for this sps, span and num_phases)",
                                  out);
}

// Adapts the typed steps call to the generic block signature: n and cap count cf32 elements, not
// bytes.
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
    if (check_bn_zeta(bn, zeta) < 0) return nullptr;
    ratesync* r = ov_state<ratesync>(self);  // parsing may have run Python code
    if (!r) return nullptr;
    // The limit is taken for the new zeta and the stored m, ted, pulse and beta, so a zeta that
    // narrows the limit can refuse a bn that was valid before.
    if (check_bn_limit(bn, r->loop.m, zeta, r->loop.ted, r->pulse, r->beta) < 0) return nullptr;
    ratesync_configure(r, bn, zeta);
    Py_RETURN_NONE;
}

// All five arguments are required. avgs 0 is accepted because ratesync_configure_lock_raw maps it
// to 1. The count ranges end at 0xFFFFFFFF, so the uint32_t casts below cannot truncate.
PyObject* rs_py_configure_lock_raw(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"avgs", "up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    ov_iarg avgs{"avgs", 0, 0xFFFFFFFFll, 0};
    // The thresholds span every finite and infinite double; an infinite threshold is passed on as
    // it is.
    ov_darg up{"up_thresh", -INFINITY, INFINITY, 0, 0.0}, down{"down_thresh", -INFINITY, INFINITY, 0, 0.0};
    ov_iarg n_up{"n_up", 0, 0xFFFFFFFFll, 0}, n_down{"n_down", 0, 0xFFFFFFFFll, 0};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&O&O&O&", (char**)kwlist, ov_iarg_conv, &avgs, ov_darg_conv, &up,
                                     ov_darg_conv, &down, ov_iarg_conv, &n_up, ov_iarg_conv, &n_down))
        return nullptr;
    ratesync* r = ov_state<ratesync>(self);
    if (!r) return nullptr;
    ratesync_configure_lock_raw(r, (uint64_t)avgs.v, up.v, down.v, (uint32_t)n_up.v, (uint32_t)n_down.v);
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
    // The plain range check runs before the state is fetched; the limit check below then needs the
    // stored configuration.
    if (ov_darg_check("bn", bn, 0.0, BN_MAX, 0) < 0) return -1;
    ratesync* r = ov_state<ratesync>(self);
    if (!r) return -1;
    // The limit here uses the stored zeta, which is the same zeta ratesync_set_bn configures the
    // filter with.
    if (check_bn_limit(bn, r->loop.m, r->loop.zeta, r->loop.ted, r->pulse, r->beta) < 0) return -1;
    ratesync_set_bn(r, bn);
    return 0;
}

PyObject* rs_get_locked(PyObject* self, void*) {
    ratesync* r = ov_state<ratesync>(self);
    // Any nonzero locked flag reads as True.
    return r ? PyBool_FromLong(r->loop.lock_det.locked != 0) : nullptr;
}

PyObject* rs_get_clipped(PyObject* self, void*) {
    ratesync* r = ov_state<ratesync>(self);
    return r ? PyBool_FromLong(ratesync_clipped(r)) : nullptr;
}

// The table ends with the all-null entry, which the interpreter uses to find its end.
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
     "ValueError unless 0 <= bn <= 0.1, 0 < zeta <= 10 and bn is within the loop's limit\n"
     "(see the type's documentation)."),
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

// timing_error, rate, ctrl and lock_stat read the loop's fields directly and are read-only; bn
// goes through rs_set_bn so that every write is checked against the limit.
PyGetSetDef rs_getset[] = {
    {"bn", rs_get_bn, rs_set_bn, "Timing-loop noise bandwidth per symbol; writing a value outside [0, 0.1] or beyond the loop's limit raises ValueError.",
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

// Static storage for the type description, filled in by ov_type_setup.
ov_type RATESYNC_TYPE;

}  // namespace

ov_type* track_ratesync_type() {
    // ov_ops lists the lifecycle hooks in the order destroy, make, reset, state size, get state,
    // set state, telemetry. Each ratesync function is cast to its void* signature, so the order
    // must match the fields of ov_ops.
    ov_type_setup(&RATESYNC_TYPE, "track.RateSync",
                  "Create a RateSync instance.\n\n"
                  "RateSync(sps=4.0, pulse=\"rrc\", beta=0.35, span=8, m=2, num_phases=1024, bn=0.01,\n"
                  "         zeta=0.707, ted=\"gardner\")\n\n"
                  "Symbol-timing recovery over a matched rate converter: the converter decimates\n"
                  "complex64 input at sps samples per symbol to m outputs per symbol through its\n"
                  "matched polyphase stage (pulse \"rrc\" with roll-off beta and span symbols, or\n"
                  "\"iandd\"), and a Gardner or DTTL (ted) timing loop of bandwidth bn per symbol\n"
                  "steers that stage's fractional delay.\n\n"
                  "m is the number of matched-filter OUTPUTS PER SYMBOL the loop works on (every\n"
                  "m-th is the on-time strobe, the one m/2 earlier the transition gate), not a\n"
                  "constellation order as the m of the carrier loops and receivers is: the loop is\n"
                  "blind to the constellation. It must be even in [2, 8] and at most sps.\n\n"
                  "Ranges (ValueError naming the argument otherwise): 2 <= sps (finite, >= m),\n"
                  "0 <= beta <= 1, span in [1, 64], num_phases a power of two in [2, 65536],\n"
                  "0 <= bn <= 0.1 (one loop update per symbol), 0 < zeta <= 10. bn is further held to\n"
                  "the widest the loop both realises within 10% (updated once per symbol; it depends\n"
                  "on m and zeta) and tracks at without slipping (the detector's noise: Gardner 0.06\n"
                  "on the rectangle, 0.04 on the raised cosine of roll-off 0.35, 0.02 at 0.2; DTTL\n"
                  "0.05-0.1); a wider bn raises ValueError naming the limit. Input samples whose\n"
                  "power stands 17 dB above the input's running average (impulses) or that are not\n"
                  "numbers are replaced by zero before the converter.",
                  rs_methods, rs_getset,
                  ov_ops{(void (*)(void*))ratesync_destroy, rs_make, (void (*)(void*))ratesync_reset,
                         (size_t(*)(const void*))ratesync_state_bytes,
                         (void (*)(const void*, uint8_t*))ratesync_get_state,
                         (int (*)(void*, const uint8_t*, size_t))ratesync_set_state,
                         (int (*)(void*, ov_tlm*, const char*, uint32_t))ratesync_set_telemetry});
    // Returns the same static object on every call.
    return &RATESYNC_TYPE;
}
