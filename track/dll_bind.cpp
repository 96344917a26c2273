// The Dll type of orvane.track.
#include "track/dll.h"
#include "track/track_bind.h"

namespace {

// Ranges a caller may configure.  Above DLL_BN_MAX (per epoch) the loop
// filter's gain rule no longer gives the loop it is asked for, and a
// discriminator as steep as the smallest spacings make can turn the loop
// unstable; zeta beyond DLL_ZETA_MAX leaves a loop with no integral action
// worth the name; a spacing beyond one chip puts early and late off the
// correlation peak, and a spacing of zero or below gives no error or one of
// the wrong sign.
constexpr double SPACING_MAX = 1.0;

// bn is bounded by what one loop update can realise: per epoch, or per
// symbol while the symbol-period mode is on.
int check_bn(const dll_state_t* d, double bn) {
    // The upper bound follows the symbol period: with the mode off (partials_per_symbol 0) it is
    // DLL_BN_MAX, 0.1; with 4 segments and 16 partials per symbol the filter runs at t = 4 epochs,
    // so bn may reach only 0.1 / 4 = 0.025.
    return ov_darg_check("bn", bn, 0.0, dll_bn_max(d->segments, d->partials_per_symbol), 0);
}

// bn is checked first, so a call bad in both reports bn; zeta must lie above 0 and at most
// DLL_ZETA_MAX, the same range dll_set_state accepts from a blob.
int check_bn_zeta(const dll_state_t* d, double bn, double zeta) {
    if (check_bn(d, bn) < 0) return -1;
    return ov_darg_check("zeta", zeta, 0.0, DLL_ZETA_MAX, OV_LO_OPEN);
}

// Parses the arguments, then checks what dll_create would otherwise refuse silently (code length,
// segments against the epoch's samples, init_chip), so the caller gets a message naming the bad
// argument.
int dll_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"code", "sps", "init_chip", "bn", "zeta", "spacing", "segments", nullptr};
    PyObject* code = nullptr;
    // sps 0 acts as 1.
    ov_iarg sps{"sps", 0, (long long)DLL_MAX_EPOCH_SAMPLES, 2};
    // At least one segment; the upper cap matches the one dll_create applies.
    ov_iarg segments{"segments", 1, (long long)DLL_MAX_SEGMENTS, 1};
    double init_chip = 0.0;  // checked against the code length below
    // At creation the symbol-period mode is off, so the per-epoch cap DLL_BN_MAX is the whole
    // bound here.
    ov_darg bn{"bn", 0.0, DLL_BN_MAX, 0, 0.01};
    ov_darg zeta{"zeta", 0.0, DLL_ZETA_MAX, OV_LO_OPEN, 0.707};
    ov_darg spacing{"spacing", 0.0, SPACING_MAX, OV_LO_OPEN, 0.5};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&dO&O&O&O&", (char**)kwlist, &code, ov_iarg_conv, &sps,
                                     &init_chip, ov_darg_conv, &bn, ov_darg_conv, &zeta, ov_darg_conv,
                                     &spacing, ov_iarg_conv, &segments))
        return -1;
    ov_in in;
    if (ov_in_convert(code, NPY_UINT8, &in) < 0) return -1;
    // sps 0 becomes 1 here too, so the length checks below use the same sps as dll_create.
    const uint64_t n_sps = sps.v ? (uint64_t)sps.v : 1, n_seg = (uint64_t)segments.v, L = (uint64_t)in.n;
    // Integer division keeps n_sps x L within DLL_MAX_EPOCH_SAMPLES, so the product in the
    // segments check below cannot overflow: at sps 3 the longest code is floor(2^32 / 3) =
    // 1431655765 chips.
    const uint64_t max_len = DLL_MAX_EPOCH_SAMPLES / n_sps;
    if (L < 1 || L > max_len)
        return ov_arg_error("len(code) must be in [1, %llu] (at sps %llu), got %llu", (unsigned long long)max_len,
                            (unsigned long long)n_sps, (unsigned long long)L);
    // Every partial must hold at least one sample of the epoch.
    if (n_seg > n_sps * L)
        return ov_arg_error("segments must be <= sps * len(code) (%llu), got %llu", (unsigned long long)(n_sps * L),
                            (unsigned long long)n_seg);
    // Half-open range: with a 1023-chip code, 1022.9 is accepted and 1023.0 is refused.
    if (ov_darg_check("init_chip", init_chip, 0.0, (double)L, OV_HI_OPEN) < 0) return -1;
    return ov_made(dll_create((const uint8_t*)in.data, L, n_sps, init_chip, bn.v, zeta.v, spacing.v, n_seg),
                   "dll_create", out);
}

// Adapter from the generic block signature to dll_steps; the count it returns never exceeds cap.
size_t dll_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return (size_t)dll_steps((dll_state_t*)st, (const dll_cf32*)in, n, (dll_cf32*)out, cap);
}
// dll_max_out saturates at UINT64_MAX rather than wrapping around.
size_t dll_cap(const void* st, size_t n) { return (size_t)dll_max_out((const dll_state_t*)st, n); }
// With several segments an epoch emits all its partials at once, so the
// capacity follows dll_max_out rather than the input length.
const ov_block STEPS = {"steps", NPY_COMPLEX64, NPY_COMPLEX64, OV_FAM_BP, true, dll_run, nullptr, dll_cap};
OV_BLOCK_FN(dll_py_steps, STEPS)

PyObject* dll_py_steps_max_out(PyObject* self, PyObject* args) {
    // The optional n_in defaults to 0, which dll_max_out returns unchanged in every configuration.
    if (!ov_guard(self)) return nullptr;
    Py_ssize_t n = 0;
    if (!PyArg_ParseTuple(args, "|n", &n)) return nullptr;
    dll_state_t* d = ov_state<dll_state_t>(self);  // __index__ may have run Python code
    if (!d) return nullptr;
    // Refused before the cast, which would otherwise turn a negative count into a huge unsigned
    // one.
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "n_in must be >= 0");
        return nullptr;
    }
    // With one segment this is n; with 4 segments and n 10 it is 4 x (10 + 1) = 44.
    return PyLong_FromUnsignedLongLong(dll_max_out(d, (uint64_t)n));
}

// Both values are checked before dll_configure runs, so a refused call leaves the gains untouched;
// the bn bound is the one for the current symbol period.
PyObject* dll_py_configure(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"bn", "zeta", nullptr};
    double bn, zeta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", (char**)kwlist, &bn, &zeta)) return nullptr;
    dll_state_t* d = ov_state<dll_state_t>(self);
    if (!d || check_bn_zeta(d, bn, zeta) < 0) return nullptr;
    dll_configure(d, bn, zeta);
    Py_RETURN_NONE;
}

// Methods taking one float (keyword KW[0], checked against RANGE) and
// returning None.  A rate aid of -1 or below would stop or reverse the code
// NCO; a code phase is taken modulo the code length, so any finite one does.
struct drange {
    // Bounds and the OV_ flags handed unchanged to ov_darg_check.
    double lo, hi;
    unsigned flags;
};
// Null-terminated keyword lists; their first entry also names the value in range errors.
const char* KW_RATE_AID[] = {"rate_aid", nullptr};
const char* KW_CHIPS[] = {"chips", nullptr};
// Open at both ends, the same range dll_set_state demands of a restored rate aid, so a value set
// here always survives a save and restore.
constexpr drange RATE_AID_RANGE{-1.0, 1.0, OV_LO_OPEN | OV_HI_OPEN};
// Open at both infinite ends, so the range admits every finite phase; dll_set_code_phase reduces
// it modulo the code length.
constexpr drange CHIPS_RANGE{-INFINITY, INFINITY, OV_LO_OPEN | OV_HI_OPEN};
// One wrapper is instantiated per setter; F runs only after the state is fetched again and the
// value has passed its range.
template <void (*F)(dll_state_t*, double), const char** KW, const drange& RANGE>
PyObject* dll_py_set_d(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    double v;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", (char**)KW, &v)) return nullptr;
    dll_state_t* d = ov_state<dll_state_t>(self);
    if (!d || ov_darg_check(KW[0], v, RANGE.lo, RANGE.hi, RANGE.flags) < 0) return nullptr;
    F(d, v);
    Py_RETURN_NONE;
}

// Returns nullptr so a caller can return its result directly as the Python error.
PyObject* rc_error(const char* what, int rc) {
    PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", what, (long long)rc);
    return nullptr;
}

PyObject* dll_py_set_symbol_period(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"partials_per_symbol", nullptr};
    double p;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", (char**)kwlist, &p)) return nullptr;
    dll_state_t* d = ov_state<dll_state_t>(self);
    if (!d) return nullptr;
    // One loop update a symbol: the symbol may last only as long as keeps
    // bn x (symbol in epochs) within what one update realises.
    if (p >= 2.0 && p <= (double)DLL_MAX_HYPOTHESES && d->segments >= 2 && !(d->bn <= dll_bn_max(d->segments, p))) {
        ov_arg_error("partials_per_symbol must be <= %.6g (bn %.6g x symbol in epochs within %g), got %.6g",
                     DLL_BN_MAX / d->bn * (double)d->segments, d->bn, DLL_BN_MAX, p);
        return nullptr;
    }
    // Every other refusal, such as a NaN period, a positive period below 2 or a single segment,
    // comes back as an rc; 0 or below turns the mode off.
    int rc = dll_set_symbol_period(d, p);
    if (rc != OV_OK) return rc_error("set_symbol_period failed", rc);
    Py_RETURN_NONE;
}

PyObject* dll_py_configure_lock(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"pfa", "n_looks", "ref_snr_db", nullptr};
    // ref_snr_db defaults to 0, which dll_configure_lock treats as a request to derive the noise
    // averaging from n_looks.
    double pfa, ref = 0.0;
    uint64_t n_looks;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dO&|d", (char**)kwlist, &pfa, ov_u64_arg, &n_looks, &ref))
        return nullptr;
    dll_state_t* d = ov_state<dll_state_t>(self);
    if (!d) return nullptr;
    // Fails for pfa outside (0, 1) or n_looks beyond DLL_MAX_LOOKS, and then changes nothing.
    int rc = dll_configure_lock(d, pfa, n_looks, ref);
    if (rc != OV_OK) {
        PyErr_Format(PyExc_ValueError, "configure_lock failed (rc=%d)", rc);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* dll_py_configure_lock_raw(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"up_thresh", "down_thresh", "n_looks", "alpha", "n_up", "n_down", nullptr};
    double up, down, alpha;
    uint64_t n_looks;
    uint32_t n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddO&dO&O&", (char**)kwlist, &up, &down, ov_u64_arg, &n_looks, &alpha,
                                     ov_u32_arg, &n_up, ov_u32_arg, &n_down))
        return nullptr;
    dll_state_t* d = ov_state<dll_state_t>(self);
    if (!d) return nullptr;
    // Only the n_looks cap is checked in the core; thresholds, alpha and the verify counts go to
    // the lock detector as given.
    int rc = dll_configure_lock_raw(d, up, down, n_looks, alpha, n_up, n_down);
    if (rc != OV_OK) return rc_error("configure_lock_raw failed", rc);
    Py_RETURN_NONE;
}

PyObject* dll_py_set_lock_verify(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"n_up", "n_down", nullptr};
    uint32_t n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&", (char**)kwlist, ov_u32_arg, &n_up, ov_u32_arg, &n_down))
        return nullptr;
    dll_state_t* d = ov_state<dll_state_t>(self);
    if (!d) return nullptr;
    // A zero count is refused with nothing changed; otherwise the lock is cleared.
    int rc = dll_set_lock_verify(d, n_up, n_down);
    if (rc != OV_OK) return rc_error("set_lock_verify failed", rc);
    Py_RETURN_NONE;
}

// The mean covers every finite discriminator output since the last call, including those taken
// while coasting; NaN when there were none.
PyObject* dll_py_take_error_mean(PyObject* self, PyObject*) {
    dll_state_t* d = ov_state<dll_state_t>(self);
    if (!d) return nullptr;
    return PyFloat_FromDouble(dll_take_error(d));
}

// Method table for the Python type, ended by the null sentinel.
PyMethodDef dll_methods[] = {
    OV_KW_METHOD("steps", dll_py_steps,
                 "steps(x, out) -> ndarray\n\n"
                 "Track a block of complex64 samples; returns the prompt values emitted: one\n"
                 "per code epoch with one segment, every partial prompt (normalised by the\n"
                 "best-aligned epoch's amplitude) with several. out (complex64) must hold\n"
                 "steps_max_out(len(x)) elements; the result views its first values."),
    {"steps_max_out", (PyCFunction)dll_py_steps_max_out, METH_VARARGS,
     "steps_max_out() -> int\n\n"
     "steps_max_out(n_in=0): the out capacity a steps call over n_in samples needs.\n"
     "With one segment it is n_in (0 without an argument: len(x) suffices); with S\n"
     "segments an epoch emits S values at once and one call closes at most n_in + 1\n"
     "epochs, so it is S*(n_in + 1)."},
    OV_METHOD_TELEMETRY("set_telemetry(tlm, prefix, decim) -> None\n\n"
                        "Attach to a telemetry context (None detaches). Probes '<prefix>.e', '.rate',\n"
                        "'.lock' and '.locked' (default prefix 'code'), once per code epoch."),
    OV_KW_METHOD("configure", dll_py_configure,
     "configure(bn, zeta) -> None\n\n"
     "Re-derive the loop gains from bn and zeta; the integrator, phase and rate are kept."),
    OV_KW_METHOD("set_rate_aid", (dll_py_set_d<dll_set_rate_aid, KW_RATE_AID, RATE_AID_RANGE>),
     "set_rate_aid(rate_aid) -> None\n\n"
     "Fractional code-rate aid added to the NCO at every loop update (0 = off)."),
    OV_KW_METHOD("configure_lock", dll_py_configure_lock,
     "configure_lock(pfa, n_looks, ref_snr_db) -> None\n\n"
     "Derive the code-lock detector: threshold from pfa over n_looks looks, verify count,\n"
     "noise averaging for ref_snr_db (default 0; <= 0: derived). Clears the lock. 0 < pfa < 1."),
    OV_KW_METHOD("configure_lock_raw", dll_py_configure_lock_raw,
     "configure_lock_raw(up_thresh, down_thresh, n_looks, alpha, n_up, n_down) -> None\n\n"
     "Set the code-lock detector's geometry directly. Clears the lock."),
    OV_METHOD_RESET("reset() -> None\n\n"
                    "Return to the create-time code phase and nominal rate with an empty integrator;\n"
                    "configuration, lock geometry and symbol-period geometry are kept."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("Dll"),
    OV_KW_METHOD("set_symbol_period", dll_py_set_symbol_period,
     "set_symbol_period(partials_per_symbol) -> None\n\n"
     "Steer once per data symbol of the given period in partials (>= 2, segments >= 2);\n"
     "0 or less turns the mode off."),
    OV_KW_METHOD("set_lock_verify", dll_py_set_lock_verify,
     "set_lock_verify(n_up, n_down) -> None\n\n"
     "Consecutive decisions needed to declare and to drop lock (each >= 1); unlocks."),
    OV_KW_METHOD("set_code_phase", (dll_py_set_d<dll_set_code_phase, KW_CHIPS, CHIPS_RANGE>),
     "set_code_phase(chips) -> None\n\n"
     "Move the prompt to chips modulo the code length, the short way round."),
    {"take_error_mean", (PyCFunction)dll_py_take_error_mean, METH_NOARGS,
     "take_error_mean() -> float\n\n"
     "Mean discriminator output since the last call (NaN when none), then clear it."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* dll_get_bn(PyObject* self, void*) {
    dll_state_t* d = ov_state<dll_state_t>(self);
    return d ? PyFloat_FromDouble(d->bn) : nullptr;
}
// The value is parsed before the state is fetched, and checked against the bound for the current
// symbol period; dll_set_bn keeps zeta and the filter's update period.
int dll_set_bn_attr(PyObject* self, PyObject* value, void*) {
    if (!ov_guard(self)) return -1;
    double bn;
    if (ov_parse_setter(value, "d", &bn) < 0) return -1;
    dll_state_t* d = ov_state<dll_state_t>(self);  // __float__ may have run Python code
    if (!d || check_bn(d, bn) < 0) return -1;
    dll_set_bn(d, bn);
    return 0;
}
// Reports the lock detector's current decision, not the last lock statistic.
PyObject* dll_get_locked(PyObject* self, void*) {
    dll_state_t* d = ov_state<dll_state_t>(self);
    return d ? PyBool_FromLong(d->lock_det.locked != 0) : nullptr;
}
// dll_symbol_window returns 0 whenever the mode is off, whatever symbol_window holds.
PyObject* dll_get_symbol_window(PyObject* self, void*) {
    dll_state_t* d = ov_state<dll_state_t>(self);
    return d ? PyLong_FromUnsignedLongLong(dll_symbol_window(d)) : nullptr;
}

// Attribute table: only bn is writable; the other entries expose record fields or derived values
// read-only.
PyGetSetDef dll_getset[] = {
    {"bn", dll_get_bn, dll_set_bn_attr, "Loop noise bandwidth (per epoch); setting it re-derives the gains.",
     nullptr},
    OV_FIELD_RO("code_phase", dll_state_t, code_phase, OV_F64, "Code phase of the prompt in chips."),
    OV_FIELD_RO("code_rate", dll_state_t, code_rate, OV_F64,
                "Chips advanced per nominal chip (1 + the loop's rate deviation; no aid)."),
    OV_FIELD_RO("last_error", dll_state_t, last_error, OV_F64, "Last discriminator output."),
    OV_FIELD_RO("segments", dll_state_t, segments, OV_U64, "Partial correlations per epoch."),
    {"locked", dll_get_locked, nullptr, "Code-lock decision.", nullptr},
    OV_FIELD_RO("lock_stat", dll_state_t, lock_stat, OV_F64, "The lock statistic of the last decision."),
    OV_FIELD_RO("noise_est", dll_state_t, noise_est, OV_F64, "Average noise-tap power."),
    {"symbol_window", dll_get_symbol_window, nullptr,
     "Window in partials of the symbol-period mode (0 when off).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Static type object; ov_type_setup fills it the first time track_dll_type is called.
ov_type DLL_TYPE;

}  // namespace

// Wires the core into the generic type: destroy, reset, the state blob and telemetry map onto the
// dll_ functions, and creation goes through dll_make's checks.
ov_type* track_dll_type() {
    ov_type_setup(&DLL_TYPE, "track.Dll",
                  "Create a code/timing delay-locked loop over a spreading code.\n\n"
                  "Dll(code, sps=2, init_chip=0.0, bn=0.01, zeta=0.707, spacing=0.5, segments=1)\n\n"
                  "code: one period of the spreading code, one element per chip (bit 0 set = -1).\n"
                  "sps: samples per chip; spacing: early/late offset in chips; segments: partial\n"
                  "correlations per code period (1: one prompt per epoch; >= 2: the streaming\n"
                  "despreader with its look-back window). Without code lock the rate integrator\n"
                  "leaks back to nominal (at twice its gain), so noise alone cannot walk it away\n"
                  "from where a handed-over code is pulled in.",
                  dll_methods, dll_getset,
                  ov_ops{(void (*)(void*))dll_destroy, dll_make, (void (*)(void*))dll_reset,
                         (size_t(*)(const void*))dll_state_bytes, (void (*)(const void*, uint8_t*))dll_get_state,
                         (int (*)(void*, const uint8_t*, size_t))dll_set_state,
                         (int (*)(void*, ov_tlm*, const char*, uint32_t))dll_set_telemetry});
    return &DLL_TYPE;
}
