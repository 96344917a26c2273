// The Costas type of orvane.track.
#include "track/carrier_bind.h"

namespace {

int costas_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"bn", "zeta", "init_norm_freq", "tsamps", "bn_fll", nullptr};
    double bn = 0.05, zeta = 0.707, f0 = 0.0, bn_fll = 0.0;
    uint64_t tsamps = 64;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd" "O&" "d", (char**)kwlist, &bn, &zeta, &f0, ov_u64_arg,
                                     &tsamps, &bn_fll))
        return -1;
    return ov_made(costas_create(bn, zeta, f0, tsamps, bn_fll), "costas_create", out);
}

size_t costas_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return costas_steps((costas*)st, (const cf32*)in, n, (cf32*)out, cap);
}
const ov_block STEPS = track_block("steps", costas_run);
OV_BLOCK_FN(costas_py_steps, STEPS)

PyObject* costas_get_locked(PyObject* self, void*) {
    costas* s = ov_state<costas>(self);
    return s ? PyBool_FromLong(s->lockdet.locked != 0) : nullptr;
}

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
    OV_KW_METHOD("configure_lock", (track_py_configure_lock<costas, costas_configure_lock>),
     "configure_lock(up_thresh, down_thresh, n_up, n_down) -> None\n\n"
     "Re-tune the lock detector: lock is declared after n_up consecutive lock metrics\n"
     "above up_thresh and dropped after n_down below down_thresh (counts of 0 act as\n"
     "1). A current lock survives; a verify run in progress restarts."),
    OV_METHOD_RESET("reset() -> None\n\n"
                    "Return to the create-time state: NCO at the seed frequency, integrator,\n"
                    "accumulator, lock metric and lock cleared; tuning and lock thresholds kept."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("Costas"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef costas_getset[] = {
    CARRIER_GETSET_TUNING(costas, costas_set_norm_freq),
    OV_FIELD_RO("lock_metric", costas, lock_metric, OV_F64,
                "Exponential average (weight 0.1) of |Re P| / |P| over the dumped prompts."),
    {"locked", costas_get_locked, nullptr, "The lock decision (verify-counted, hysteretic).", nullptr},
    OV_FIELD_RO("last_error", costas, last_error, OV_F64, "The last phase-discriminator output."),
    CARRIER_GETSET_BN_FLL(costas),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ov_type COSTAS_TYPE;

}  // namespace

const char CARRIER_CONFIGURE_DOC[] =
    "configure(bn, zeta) -> None\n\n"
    "Store bn and zeta and re-derive the loop gains; the NCO, the integrator and the\n"
    "lock carry over, so a live loop is widened or narrowed without losing track.";

PyObject* carrier_py_configure(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"bn", "zeta", nullptr};
    double bn, zeta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", (char**)kwlist, &bn, &zeta)) return nullptr;
    carrier_tuning* c = ov_state<carrier_tuning>(self);  // parsing may have run Python code
    if (!c) return nullptr;
    carrier_tuning_configure(c, bn, zeta);
    Py_RETURN_NONE;
}

ov_type* track_costas_type() {
    ov_type_setup(&COSTAS_TYPE, "track.Costas",
                  "Costas type.\n\n"
                  "Costas(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, bn_fll=0.0)\n\n"
                  "BPSK Costas carrier loop over complex baseband with an optional FLL assist.\n"
                  "bn: loop noise bandwidth normalised to the symbol rate; zeta: damping;\n"
                  "init_norm_freq: seed carrier frequency in cycles per sample; tsamps: samples\n"
                  "per symbol (0 acts as 1); bn_fll: FLL-assist bandwidth (0 for a pure PLL).\n"
                  "The loop wipes off e^(-j*phase), so norm_freq converges to the carrier's\n"
                  "frequency. Lock: declared after 8 lock metrics above 0.85, dropped after 32\n"
                  "below 0.78 (configure_lock changes both).",
                  costas_methods, costas_getset,
                  ov_ops{track_free_flat, costas_make, (void (*)(void*))costas_reset,
                         (size_t(*)(const void*))costas_state_bytes,
                         (void (*)(const void*, uint8_t*))costas_get_state,
                         (int (*)(void*, const uint8_t*, size_t))costas_set_state,
                         (int (*)(void*, ov_tlm*, const char*, uint32_t))costas_set_telemetry});
    return &COSTAS_TYPE;
}
