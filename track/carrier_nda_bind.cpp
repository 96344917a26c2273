// The CarrierNda type of orvane.track.
#include <cmath>

#include "track/carrier_nda.h"
#include "track/track_bind.h"

namespace {

// Damping beyond this leaves no integral action worth the name (as in the
// timing loops).
constexpr double ZETA_MAX = 10.0;

// bn within what a loop with an arm of arm_len samples realises.
int check_bn(double bn, uint64_t arm_len) {
    // The ceiling is 0.02 over the arm's average delay of (arm_len + 1) / 2 samples, which is 0.04
    // / (arm_len + 1). For example, an arm of 2 samples allows up to about 0.0133, and an arm of
    // 64 allows about 6.15e-4. A NaN bn fails both comparisons below and is refused.
    const double hi = carrier_nda_bn_max(arm_len);
    if (bn >= 0.0 && bn <= hi) return 0;
    return ov_arg_error("bn must be in [0, %.9g] (0.04 / (arm length + 1) per sample; the arm is %llu samples), got %.9g",
                        hi, (unsigned long long)arm_len, bn);
}

// The converters check each argument's own range. The checks after parsing cover what they cannot
// see alone: the set of allowed m, the divisibility of sps by n, the arm length, and a bn bound
// that depends on that length. Together these match every condition under which carrier_nda_create
// returns NULL other than running out of memory.
int cn_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"bn", "zeta", "init_norm_freq", "sps", "n", "m", nullptr};
    // NaN marks bn as not given. The upper bound is left infinite here because the real bound
    // depends on the arm length, which is known only after sps and n are checked.
    ov_darg bn{"bn", 0.0, INFINITY, 0, NAN};  // unless given, 0.01 or the widest the arm allows
    ov_darg zeta{"zeta", 0.0, ZETA_MAX, OV_LO_OPEN, 0.707};
    ov_darg f0{"init_norm_freq", -0.5, 0.5, 0, 0.0};
    // With n able to reach the int32 maximum, this ceiling still lets sps / n reach an arm of 64.
    ov_iarg sps{"sps", 1, (long long)BOXCAR_MAX * 0x7FFFFFFFll, 8};
    // Bounded to the int32 range because create takes n as int32_t.
    ov_iarg n{"n", 1, 0x7FFFFFFFll, 4};
    // Only the range 2 to 8 is enforced here; membership in {2, 4, 8} is tested after parsing.
    ov_iarg m{"m", 2, 8, 4};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&O&O&O&O&", (char**)kwlist, ov_darg_conv, &bn, ov_darg_conv,
                                     &zeta, ov_darg_conv, &f0, ov_iarg_conv, &sps, ov_iarg_conv, &n, ov_iarg_conv, &m))
        return -1;
    if (m.v != 2 && m.v != 4 && m.v != 8) return ov_arg_error("m must be in {2, 4, 8}, got %lld", m.v);
    // n is at least 1 by its converter, so the modulo and the division below never divide by zero.
    if (sps.v % n.v != 0) return ov_arg_error("sps must be a multiple of n (%lld), got %lld", n.v, sps.v);
    if (sps.v / n.v > (long long)BOXCAR_MAX)
        return ov_arg_error("sps / n (the arm length) must be in [1, %llu], got %lld",
                            (unsigned long long)BOXCAR_MAX, sps.v / n.v);
    const uint64_t arm = (uint64_t)(sps.v / n.v);
    // The default is 0.01 unless the arm's ceiling is lower. Arm 3 gives exactly 0.01; arm 4 gives
    // 0.008, so any arm longer than 3 samples gets its widest bandwidth. With the defaults, sps 8
    // and n 4 make arm 2, whose ceiling of 0.0133 leaves 0.01.
    if (std::isnan(bn.v)) bn.v = std::fmin(0.01, carrier_nda_bn_max(arm));
    if (check_bn(bn.v, arm) < 0) return -1;
    // The converters' ranges keep n within int32_t and m within uint32_t, so these casts do not
    // truncate.
    carrier_nda* c = carrier_nda_create(bn.v, zeta.v, f0.v, (uint64_t)sps.v, (int32_t)n.v, (uint32_t)m.v);
    return ov_made(c, "carrier_nda_create", out);
}

// Adapts the generic block signature: n counts the input samples and cap the output room, and the
// result is min(n, cap) as carrier_nda_steps returns.
size_t cn_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return carrier_nda_steps((carrier_nda*)st, (const cf32*)in, n, (cf32*)out, cap);
}
const ov_block STEPS = track_block("steps", cn_run);
OV_BLOCK_FN(cn_py_steps, STEPS)

PyObject* cn_get_norm_freq(PyObject* self, void*) {
    // A null state gives a null result, which the getter returns as its failure.
    carrier_nda* c = ov_state<carrier_nda>(self);
    return c ? PyFloat_FromDouble(carrier_nda_norm_freq(c)) : nullptr;
}

// Guard, parse and range check come first; the state pointer is fetched only afterwards, just
// before use.
int cn_set_norm_freq(PyObject* self, PyObject* value, void*) {
    if (!ov_guard(self)) return -1;
    double f;
    if (ov_parse_setter(value, "d", &f) < 0) return -1;
    // Same range as the constructor's init_norm_freq, and set_state refuses a seed outside it too.
    if (ov_darg_check("norm_freq", f, -0.5, 0.5, 0) < 0) return -1;
    carrier_nda* c = ov_state<carrier_nda>(self);
    if (!c) return -1;
    // This re-seeds the NCO and clears the phase, arm, integrator and lock, as reset does.
    carrier_nda_set_norm_freq(c, f);
    return 0;
}

PyObject* cn_get_bn(PyObject* self, void*) {
    carrier_nda* c = ov_state<carrier_nda>(self);
    return c ? PyFloat_FromDouble(c->bn) : nullptr;
}

int cn_set_bn(PyObject* self, PyObject* value, void*) {
    if (!ov_guard(self)) return -1;
    double bn;
    if (ov_parse_setter(value, "d", &bn) < 0) return -1;
    carrier_nda* c = ov_state<carrier_nda>(self);  // __float__ may have run Python code
    if (!c) return -1;
    // The bound uses this object's own arm length. carrier_nda_set_bn keeps the integrator, so the
    // tracked frequency survives a bandwidth change.
    if (check_bn(bn, c->arm_len) < 0) return -1;
    carrier_nda_set_bn(c, bn);
    return 0;
}

PyObject* cn_get_locked(PyObject* self, void*) {
    carrier_nda* c = ov_state<carrier_nda>(self);
    // Reports the detector's verified decision, not the raw lock average exposed as the lock
    // attribute.
    return c ? PyBool_FromLong(c->lock_det.locked != 0) : nullptr;
}

// The configure_lock entry reuses a shared template bound to carrier_nda_configure_lock, so
// retuning keeps a live lock and restarts only the verify run.
PyMethodDef cn_methods[] = {
    OV_KW_METHOD("steps", cn_py_steps,
                 "steps(x[, out]) -> ndarray\n\n"
                 "Track the carrier of complex64 samples; returns the de-rotated samples, one per\n"
                 "input (a view of out when given: complex64, at least len(x) elements). Runs\n"
                 "without the interpreter lock."),
    TRACK_METHOD_MAX_OUT("steps_max_out"),
    OV_METHOD_TELEMETRY("set_telemetry(tlm, prefix, decim) -> None\n\n"
                        "Attach to a telemetry context (None detaches; decim defaults to 1). Probes\n"
                        "'<prefix>.lock', '.e', '.freq' and '.locked', emitted once per input sample."),
    OV_KW_METHOD("configure_lock", (track_py_configure_lock<carrier_nda, carrier_nda_configure_lock>),
     "configure_lock(up_thresh, down_thresh, n_up, n_down) -> None\n\n"
     "Retune the lock detector on the lock average: declare after n_up looks (one per\n"
     "arm length) with the average above up_thresh, drop after n_down below down_thresh\n"
     "(counts of 0 act as 1). The verify run restarts; a live lock survives. The\n"
     "defaults are derived: declare about 0.032 for 914 looks, drop about 0.018 for\n"
     "1828 (see the type's documentation)."),
    OV_METHOD_RESET("reset() -> None\n\n"
                    "Back to the post-create state (NCO at init_norm_freq, phase 0, empty arm and\n"
                    "integrator, lock cleared); gains, thresholds and telemetry are kept."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("CarrierNda"),
    {nullptr, nullptr, 0, nullptr},
};

// norm_freq and bn have setters; every other attribute here is read-only.
PyGetSetDef cn_getset[] = {
    {"norm_freq", cn_get_norm_freq, cn_set_norm_freq,
     "Tracked carrier frequency in cycles per sample; setting it (in [-0.5, 0.5]) re-seeds the NCO\n"
     "and resets the loop.", nullptr},
    OV_FIELD_RO("lock", carrier_nda, lock, OV_F64,
                "Lock average: exponential average (about 7300 looks) of cos(M*theta), one look per arm\n"
                "length; its mean is the mean look, 0 on noise, 1 on a clean constant-envelope signal."),
    {"locked", cn_get_locked, nullptr, "Lock decision.", nullptr},
    OV_FIELD_RO("last_error", carrier_nda, last_error, OV_F64, "Last discriminator output."),
    {"bn", cn_get_bn, cn_set_bn, "Loop noise bandwidth per sample, in [0, 0.04 / (sps/n + 1)]; setting it re-derives the gains,\n"
     "keeping the integrator.",
     nullptr},
    OV_FIELD_RO("m", carrier_nda, m, OV_U32, "Constellation order (2, 4 or 8)."),
    OV_FIELD_RO("n", carrier_nda, n, OV_I32, "Arm dumps per symbol."),
    OV_FIELD_RO("sps", carrier_nda, sps, OV_U64, "Samples per symbol."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filled by ov_type_setup each time track_carrier_nda_type runs.
ov_type CARRIER_NDA_TYPE;

}  // namespace

// The ops table casts each typed carrier_nda function to the generic void-pointer signature.
// Reset, state size, get and set of state, and telemetry all go straight to the core functions,
// while creation goes through cn_make so its argument checks run first.
ov_type* track_carrier_nda_type() {
    ov_type_setup(&CARRIER_NDA_TYPE, "track.CarrierNda",
                  "Create an NDA carrier loop instance.\n\n"
                  "CarrierNda(bn=0.01, zeta=0.707, init_norm_freq=0.0, sps=8, n=4, m=4)\n\n"
                  "(bn defaults to 0.01 or, for an arm longer than 3 samples, the widest it allows).\n\n"
                  "Non-data-aided M-PSK carrier loop at the sample rate: an NCO wipes each sample\n"
                  "off, a moving average of sps/n samples (1 to 64; sps a multiple of n) feeds the\n"
                  "M-th-power discriminator (m = 2, 4 or 8), and a PI loop of bandwidth bn per\n"
                  "sample steers the NCO phase. Settles on one of m phases.\n\n"
                  "The loop realises bn and zeta on M-PSK at high SNR: its gains are divided by\n"
                  "the discriminator's slope on rectangular M-PSK at this arm's share of a symbol\n"
                  "(the mean look of noise-free data, below 1 where windows straddle a symbol\n"
                  "change), so a bare carrier runs wider and noise or band-limited pulses narrower.\n"
                  "bn is at most 0.04 / (sps/n + 1): beyond it the arm's delay, (sps/n + 1) / 2\n"
                  "samples with the NCO's, would distort bandwidth and damping. zeta is in\n"
                  "(0, 10], init_norm_freq in [-0.5, 0.5] cycles per sample; a value outside its\n"
                  "range raises ValueError.\n\n"
                  "Lock: once per arm length the look cos(M*theta) of the arm output enters an\n"
                  "exponential average (the lock attribute; coefficient about 1/7300). On noise the\n"
                  "looks are independent with mean 0 and variance 1/2, so the defaults follow from a\n"
                  "false-lock rate: the average crosses the declare threshold (about 0.032) at most\n"
                  "once per 1e9 looks, and must then stay above it for 914 looks; lock drops after\n"
                  "1828 looks below about 0.018. They are sized for a mean look of 0.05,\n"
                  "half what the loop reads at the lowest SNR where it still tracks, so lock is\n"
                  "declared and held wherever the loop tracks; declaring takes about 2000 to 4000\n"
                  "looks after pull-in. configure_lock sets other thresholds and counts on the\n"
                  "same average.",
                  cn_methods, cn_getset,
                  ov_ops{track_free_flat, cn_make, (void (*)(void*))carrier_nda_reset,
                         (size_t(*)(const void*))carrier_nda_state_bytes,
                         (void (*)(const void*, uint8_t*))carrier_nda_get_state,
                         (int (*)(void*, const uint8_t*, size_t))carrier_nda_set_state,
                         (int (*)(void*, ov_tlm*, const char*, uint32_t))carrier_nda_set_telemetry});
    // Returns the namespace-scope object, which lives for the whole program.
    return &CARRIER_NDA_TYPE;
}
