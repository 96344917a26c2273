// The Costas type of orvane.track.
#include "track/carrier_bind.h"

namespace {

// Parses the optional arguments with the defaults the type's docstring lists. Each value is
// range-checked before costas_create, so the core never receives a bn above CARRIER_BN_MAX or a
// tsamps above 2^32. On any failure it returns -1.
int costas_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"bn", "zeta", "init_norm_freq", "tsamps", "bn_fll", nullptr};
    double bn = 0.05, zeta = 0.707, f0 = 0.0, bn_fll = 0.0;
    uint64_t tsamps = 64;
    // Every argument after "|" is optional. tsamps goes through the ov_u64_arg converter (O&)
    // rather than a format letter, so all 64 bits of the unsigned count are read.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd" "O&" "d", (char**)kwlist, &bn, &zeta, &f0, ov_u64_arg,
                                     &tsamps, &bn_fll))
        return -1;
    // The checks run left to right and stop at the first failure, so the error names the first bad
    // argument.
    if (carrier_check_bn(bn) < 0 || carrier_check_zeta(zeta) < 0 || carrier_check_freq("init_norm_freq", f0) < 0 ||
        carrier_check_tsamps(tsamps) < 0 || carrier_check_bn_fll(bn_fll) < 0)
        return -1;
    return ov_made(costas_create(bn, zeta, f0, tsamps, bn_fll), "costas_create", out);
}

// The lock metric averages values in [0, 1]: thresholds outside it would
// declare on anything or never.
int costas_lock_thresholds(double up, double down) {
    // down is checked against [0, up], which enforces down <= up. For example, up 0.85 with down
    // 0.9 is rejected; up 0.85 with down 0.85 passes.
    if (ov_darg_check("up_thresh", up, 0.0, 1.0, 0) < 0 || ov_darg_check("down_thresh", down, 0.0, up, 0) < 0)
        return -1;
    return 0;
}

// Adapts the typed core loop to the void* block signature. It returns the number of prompts
// written, which never exceeds cap.
size_t costas_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return costas_steps((costas*)st, (const cf32*)in, n, (cf32*)out, cap);
}
// The block descriptor that OV_BLOCK_FN wraps into costas_py_steps, which the methods table
// exposes as "steps".
const ov_block STEPS = track_block("steps", costas_run);
OV_BLOCK_FN(costas_py_steps, STEPS)

PyObject* costas_get_locked(PyObject* self, void*) {
    // locked is read from the lock detector rather than from a stored field. A null from ov_state
    // propagates as nullptr.
    costas* s = ov_state<costas>(self);
    return s ? PyBool_FromLong(s->lockdet.locked != 0) : nullptr;
}

// Terminated by the null entry.
PyMethodDef costas_methods[] = {
    OV_KW_METHOD("steps", costas_py_steps,
                 "steps(x, out) -> ndarray\n\n"
                 "Wipe the tracked carrier off each complex64 sample, integrate and dump tsamps\n"
                 "samples per symbol and update the loop once per symbol; returns one prompt\n"
                 "(the symbol's mean) per completed symbol. A partial symbol carries over to the\n"
                 "next call. out (complex64), when given, needs at least len(x) elements; the\n"
                 "result is then a view of its first prompts."),
    TRACK_METHOD_MAX_OUT("steps_max_out"),
    OV_METHOD_TELEMETRY("set_telemetry(tlm, prefix, decim) -> None\n\n"
                        "Attach to a telemetry context (None detaches). Probes '<prefix>.lock',\n"
                        "'.e', '.freq' and '.locked' (default prefix 'car'), once per dumped symbol."),
    CARRIER_METHOD_CONFIGURE,
    OV_KW_METHOD("configure_lock", (track_py_configure_lock<costas, costas_configure_lock, costas_lock_thresholds>),
     "configure_lock(up_thresh, down_thresh, n_up, n_down) -> None\n\n"
     "Re-tune the lock detector: lock is declared after n_up consecutive lock metrics\n"
     "above up_thresh and dropped after n_down below down_thresh (counts of 0 act as\n"
     "1). A current lock survives; a verify run in progress restarts. Thresholds:\n"
     "0 <= down_thresh <= up_thresh <= 1."),
    OV_METHOD_RESET("reset() -> None\n\n"
                    "Return to the create-time state: NCO at the seed frequency, integrator,\n"
                    "accumulator, lock metric and lock cleared; tuning and lock thresholds kept."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("Costas"),
    {nullptr, nullptr, 0, nullptr},
};

// Terminated by the null entry.
PyGetSetDef costas_getset[] = {
    CARRIER_GETSET_TUNING(costas, costas_set_norm_freq_py),
    OV_FIELD_RO("lock_metric", costas, lock_metric, OV_F64,
                "Exponential average (weight 0.1) of |Re P| / |P| over the dumped prompts."),
    {"locked", costas_get_locked, nullptr,
     "The lock decision (verify-counted, hysteretic), refused while the loop tracks an\n"
     "unmodulated component (see the type's documentation).",
     nullptr},
    OV_FIELD_RO("last_error", costas, last_error, OV_F64, "The last phase-discriminator output."),
    CARRIER_GETSET_BN_FLL(costas),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filled in by track_costas_type.
ov_type COSTAS_TYPE;

}  // namespace

// Accurate because carrier_tuning_configure only stores bn and zeta and re-derives the loop
// filter's gains.
const char CARRIER_CONFIGURE_DOC[] =
    "configure(bn, zeta) -> None\n\n"
    "Store bn and zeta and re-derive the loop gains; the NCO, the integrator and the\n"
    "lock carry over, so a live loop is widened or narrowed without losing track.";

int carrier_check_bn(double bn) { return ov_darg_check("bn", bn, 0.0, CARRIER_BN_MAX, 0); }
// OV_LO_OPEN excludes the lower bound: zeta 0 is rejected and zeta 10 is accepted.
int carrier_check_zeta(double zeta) { return ov_darg_check("zeta", zeta, 0.0, CARRIER_ZETA_MAX, OV_LO_OPEN); }
// Normalised frequencies in cycles per sample. The name argument lets each caller's error name its
// own argument.
int carrier_check_freq(const char* name, double f) { return ov_darg_check(name, f, -0.5, 0.5, 0); }
int carrier_check_bn_fll(double b) { return ov_darg_check("bn_fll", b, 0.0, CARRIER_BN_FLL_MAX, 0); }
// tsamps 0 acts as 1.
int carrier_check_tsamps(uint64_t t) {
    // Both ends are inclusive: 0 passes (costas_create turns it into 1), and 2^32 passes.
    if (t <= CARRIER_TSAMPS_MAX) return 0;
    return ov_arg_error("tsamps must be in [0, %llu], got %llu", (unsigned long long)CARRIER_TSAMPS_MAX,
                        (unsigned long long)t);
}

namespace {
// A float setter through a check and a core operation on the record T.
template <class T, int (*Check)(double), void (*F)(T*, double)>
int checked_setter(PyObject* self, PyObject* value) {
    // The guard is checked before parsing and fetched again after it, because parsing may run
    // Python code. Only the second pointer is used.
    if (!ov_guard(self)) return -1;
    double v;
    if (ov_parse_setter(value, "d", &v) < 0) return -1;
    if (Check(v) < 0) return -1;
    // For T = carrier_tuning this works on either record, because the tuning is the leading field.
    T* st = static_cast<T*>(ov_guard(self));
    if (!st) return -1;
    F(st, v);
    return 0;
}
// Gives the shared frequency check the attribute's own name for its error message.
int check_norm_freq(double f) { return carrier_check_freq("norm_freq", f); }
}  // namespace

// Serves both Costas and M-PSK, through the leading carrier_tuning.
int carrier_set_bn(PyObject* self, PyObject* value, void*) {
    return checked_setter<carrier_tuning, carrier_check_bn, carrier_tuning_set_bn>(self, value);
}
int carrier_set_bn_fll(PyObject* self, PyObject* value, void*) {
    return checked_setter<carrier_tuning, carrier_check_bn_fll, carrier_tuning_set_bn_fll>(self, value);
}
// Unlike bn, setting norm_freq resets the whole loop (costas_set_norm_freq), clearing the
// integrator, accumulator and lock.
int costas_set_norm_freq_py(PyObject* self, PyObject* value, void*) {
    return checked_setter<costas, check_norm_freq, costas_set_norm_freq>(self, value);
}
int carrier_mpsk_set_norm_freq_py(PyObject* self, PyObject* value, void*) {
    return checked_setter<carrier_mpsk, check_norm_freq, carrier_mpsk_set_norm_freq>(self, value);
}

PyObject* carrier_py_configure(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"bn", "zeta", nullptr};
    double bn, zeta;
    // Both arguments are required, unlike in the constructor.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", (char**)kwlist, &bn, &zeta)) return nullptr;
    if (carrier_check_bn(bn) < 0 || carrier_check_zeta(zeta) < 0) return nullptr;
    carrier_tuning* c = ov_state<carrier_tuning>(self);  // parsing may have run Python code
    if (!c) return nullptr;
    // Only bn, zeta and the loop filter's gains change. The NCO, the integrator and any partial
    // symbol carry over.
    carrier_tuning_configure(c, bn, zeta);
    Py_RETURN_NONE;
}

ov_type* track_costas_type() {
    // The ops casts adapt the typed core functions to the generic void* slots. Their order (free,
    // make, reset, state size, get, set, telemetry) is the layout ov_ops expects.
    ov_type_setup(&COSTAS_TYPE, "track.Costas",
                  "Costas type.\n\n"
                  "Costas(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, bn_fll=0.0)\n\n"
                  "BPSK Costas carrier loop over complex baseband with an optional FLL assist.\n"
                  "bn: loop noise bandwidth normalised to the symbol rate; zeta: damping;\n"
                  "init_norm_freq: seed carrier frequency in cycles per sample; tsamps: samples\n"
                  "per symbol (0 acts as 1); bn_fll: FLL-assist bandwidth (0 for a pure PLL).\n"
                  "The loop wipes off e^(-j*phase), so norm_freq converges to the carrier's\n"
                  "frequency. Lock: declared after 8 lock metrics above 0.85, dropped after 32\n"
                  "below 0.78 (configure_lock changes both). A component without modulation that\n"
                  "the loop tracks (a tone or DC offset near the seed, stronger than the data)\n"
                  "reads a perfect lock metric; the lock is refused while the average over about\n"
                  "64 symbols of cos(angle between consecutive prompts), 0 for data, stays above\n"
                  "0.5, so such a capture drops lock within about 100 symbols.\n\n"
                  "Ranges: bn in [0, 0.1], zeta in (0, 10], init_norm_freq in [-0.5, 0.5],\n"
                  "tsamps in [0, 2**32], bn_fll in [0, 0.25]; others raise ValueError naming the\n"
                  "argument.",
                  costas_methods, costas_getset,
                  ov_ops{track_free_flat, costas_make, (void (*)(void*))costas_reset,
                         (size_t(*)(const void*))costas_state_bytes,
                         (void (*)(const void*, uint8_t*))costas_get_state,
                         (int (*)(void*, const uint8_t*, size_t))costas_set_state,
                         (int (*)(void*, ov_tlm*, const char*, uint32_t))costas_set_telemetry});
    return &COSTAS_TYPE;
}
