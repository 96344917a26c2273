// orvane.agc: the AGC type and the settling design function.
#include "agc/agc_core.h"
#include "runtime/ov_bind.h"

namespace {

// The configuration's ranges (agc_core.h), shared by the constructor, the
// setters and the blob checks.
ov_darg ref_db_arg(double v) { return {"ref_db", -AGC_DB_MAX, AGC_DB_MAX, 0, v}; }
// Both ends are closed, so 0 is accepted: in the block path a zero bandwidth gives a chunk
// coefficient of 0, and the gain command then never moves.
ov_darg loop_bw_arg(double v) { return {"loop_bw", 0.0, AGC_LOOP_BW_MAX, 0, v}; }
// The lower bound is open and the upper one closed, so 0 is refused and 1 accepted, the same (0,
// 1] that the blob check applies to alpha.
ov_darg alpha_arg(double v) { return {"alpha", 0.0, 1.0, OV_LO_OPEN, v}; }
ov_darg clip_db_arg(double v) { return {"clip_db", -AGC_DB_MAX, AGC_DB_MAX, 0, v}; }
// Serves both decim and gain_update_period. The upper bound 2^32 is AGC_COUNT_MAX, the limit a
// restored blob is also held to.
ov_iarg count_arg(const char* name) { return {name, 0, (long long)AGC_COUNT_MAX, 0}; }

// Every argument is optional, with defaults of 0 dB, 0.0025 and 0.05. ov_darg_conv checks each one
// against its range during parsing, so agc_create only ever sees values that are in range.
int agc_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"ref_db", "loop_bw", "alpha", nullptr};
    ov_darg ref_db = ref_db_arg(0.0), loop_bw = loop_bw_arg(0.0025), alpha = alpha_arg(0.05);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&O&", (char**)kwlist, ov_darg_conv, &ref_db, ov_darg_conv,
                                     &loop_bw, ov_darg_conv, &alpha))
        return -1;
    return ov_made(agc_create(ref_db.v, loop_bw.v, alpha.v), "agc_create", out);
}

// Setters of the configuration: the value is checked against its range
// before anything is stored; the record is fetched after the conversion,
// which can run a caller's __float__ or __index__.
template <double agc_state_t::*F, ov_darg (*Arg)(double)>
int agc_set_f64(PyObject* self, PyObject* value, void*) {
    if (!ov_guard(self)) return -1;
    double dummy;
    if (value == nullptr) return ov_parse_setter(value, "d", &dummy);  // deletion: TypeError
    // The 0.0 only fills the spec's value slot, which the conversion overwrites; the spec itself
    // supplies the name and range used in the error.
    ov_darg a = Arg(0.0);
    if (!ov_darg_conv(value, &a)) return -1;
    agc_state_t* st = ov_state<agc_state_t>(self);
    if (!st) return -1;
    // A new ref_db does not re-seed the detector until reset. A new clip_db reaches the block path
    // at its next call, because agc_steps derives its clip amplitude from clip_db on every call.
    st->*F = a.v;
    return 0;
}

// The field name for the range error comes from the closure. This is why the getset entries for
// the two counts use ov_field_nv, which carries a name.
template <uint64_t agc_state_t::*F>
int agc_set_count(PyObject* self, PyObject* value, void* closure) {
    if (!ov_guard(self)) return -1;
    uint64_t dummy;
    if (value == nullptr) return ov_parse_setter(value, "K", &dummy);  // deletion: TypeError
    ov_iarg a = count_arg(((const ov_field*)closure)->name);
    if (!ov_iarg_conv(value, &a)) return -1;
    agc_state_t* st = ov_state<agc_state_t>(self);
    if (!st) return -1;
    // After the range check a.v lies in [0, 2^32], so the cast leaves it unchanged. A decim of 0
    // is run as 1 by agc_steps.
    st->*F = (uint64_t)a.v;
    return 0;
}

PyObject* agc_py_step(PyObject* self, PyObject* args) {
    if (!ov_guard(self)) return nullptr;
    Py_complex x;
    if (!PyArg_ParseTuple(args, "D", &x)) return nullptr;
    // Parsing may have run __complex__; the step may emit into a context that
    // another thread's call is writing into.
    ov_hold h(self);
    if (!h || !h.produce()) return nullptr;
    // Python's double components are narrowed to float here, so precision beyond single precision
    // is lost before the loop sees the sample.
    agc_cf32 y = agc_step(h.state<agc_state_t>(), agc_cf32((float)x.real, (float)x.imag));
    h.release();
    return PyComplex_FromDoubles(y.real(), y.imag());
}

// agc_steps starts its chunking at the beginning of each call, carrying only g_last across calls.
// With decim 8 and n = 20 the chunks are 8, 8 and 4, and the last one uses coefficients computed
// for a length of 4.
size_t agc_run_steps(void* st, const void* in, size_t n, void* out, size_t) {
    agc_steps((agc_state_t*)st, (const agc_cf32*)in, (agc_cf32*)out, n);
    return n;
}
// Input and output are both complex64, whose two-float layout matches agc_cf32.
const ov_block STEPS = {"steps", NPY_COMPLEX64, NPY_COMPLEX64, OV_FAM_A, false, agc_run_steps};
OV_BLOCK_FN(agc_py_steps, STEPS)

PyObject* agc_get_applied(PyObject* self, void*) {
    // The clamp to DBL_MIN keeps a zero or NaN linear gain finite: 20*log10(DBL_MIN) is about
    // -6153 dB rather than -inf.
    agc_state_t* a = ov_state<agc_state_t>(self);
    return a ? PyFloat_FromDouble(agc_applied_gain_db(a)) : nullptr;
}

PyMethodDef agc_methods[] = {
    OV_METHOD_RESET("Reset the AGC loop state to its post-create condition.\n\n"
                    "The gain command returns to 0 dB, the detector to the reference power;\n"
                    "configuration and telemetry attachment are kept."),
    {"step", (PyCFunction)agc_py_step, METH_VARARGS,
     "step(x) -> float _Complex\n\n"
     "Level one complex sample through the per-sample loop and return it clipped.\n"
     "The gain is recomputed every gain_update_period samples."},
    OV_KW_METHOD("steps", agc_py_steps,
                 "steps(x[, out]) -> ndarray\n\n"
                 "Level a block of complex64 samples through the block loop, which updates\n"
                 "the detector and gain once per chunk of decim samples and ramps the gain\n"
                 "linearly across each chunk. out (complex64, same length) may be x itself."),
    OV_METHOD_TELEMETRY("set_telemetry(tlm, prefix, decim) -> None\n\n"
                        "Attach to a telemetry context (None detaches). Probes: '<prefix>.gain_db'\n"
                        "and '<prefix>.level_db', one record per decim gain updates. Each name must\n"
                        "fit in 31 characters (a prefix of at most 22); a longer one is refused."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("AGC"),
    {nullptr, nullptr, 0, nullptr},
};

// gain_db and applied_gain_db have no setter. Each configuration field is stored only after its
// range check.
PyGetSetDef agc_getset[] = {
    OV_FIELD_RO("gain_db", agc_state_t, gain_db, OV_F64, "Commanded gain in dB (the loop integrator)."),
    {"applied_gain_db", agc_get_applied, nullptr, "Gain in dB applied to the most recent sample.", nullptr},
    {"ref_db", ov_get_field, agc_set_f64<&agc_state_t::ref_db, ref_db_arg>,
     "Target output power in dB, in [-300, 300] (re-seeds the detector at reset).",
     const_cast<ov_field*>(&ov_field_v<offsetof(agc_state_t, ref_db), OV_F64>)},
    {"loop_bw", ov_get_field, agc_set_f64<&agc_state_t::loop_bw, loop_bw_arg>,
     "Loop noise bandwidth in cycles per sample, in [0, 0.5].",
     const_cast<ov_field*>(&ov_field_v<offsetof(agc_state_t, loop_bw), OV_F64>)},
    {"alpha", ov_get_field, agc_set_f64<&agc_state_t::alpha, alpha_arg>, "Detector EMA coefficient in (0, 1].",
     const_cast<ov_field*>(&ov_field_v<offsetof(agc_state_t, alpha), OV_F64>)},
    {"decim", ov_get_field, agc_set_count<&agc_state_t::decim>,
     "Chunk length of the block path, in [0, 2**32] (0 and 1 mean 1).",
     const_cast<ov_field*>(&ov_field_nv<offsetof(agc_state_t, decim), OV_U64, "decim">)},
    {"clip_db", ov_get_field, agc_set_f64<&agc_state_t::clip_db, clip_db_arg>,
     "Clip level in dB, in [-300, 300]: each output component is limited to +-10^(clip_db/20).",
     const_cast<ov_field*>(&ov_field_v<offsetof(agc_state_t, clip_db), OV_F64>)},
    {"gain_update_period", ov_get_field, agc_set_count<&agc_state_t::gain_update_period>,
     "Samples per gain update in the per-sample path, in [0, 2**32] (0 acts as 1).",
     const_cast<ov_field*>(&ov_field_nv<offsetof(agc_state_t, gain_update_period), OV_U64, "gain_update_period">)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These checks are stricter than the constructor's. All four arguments are required, loop_bw must
// be above 0, gain_err_db must be finite, and tol_db must be above 0. Invalid input therefore
// raises here instead of reaching the 0 that agc_settling_samples returns.
PyObject* agc_py_settling(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"loop_bw", "alpha", "gain_err_db", "tol_db", nullptr};
    ov_darg bw{"loop_bw", 0.0, AGC_LOOP_BW_MAX, OV_LO_OPEN, 0.0}, alpha = alpha_arg(0.0),
        err{"gain_err_db", -INFINITY, INFINITY, OV_LO_OPEN | OV_HI_OPEN, 0.0}, tol{"tol_db", 0.0, INFINITY, OV_LO_OPEN, 0.0};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&O&O&", (char**)kwlist, ov_darg_conv, &bw, ov_darg_conv, &alpha,
                                     ov_darg_conv, &err, ov_darg_conv, &tol))
        return nullptr;
    // A result of 0 means no settling within the work cap. For loop_bw = 0.0025 the budget is
    // floor(16/0.0025) = 6400, so at most 6401 loop steps are simulated.
    return PyLong_FromUnsignedLongLong(agc_settling_samples(bw.v, alpha.v, err.v, tol.v));
}

PyMethodDef agc_functions[] = {
    OV_KW_METHOD("settling_samples", agc_py_settling,
                 "settling_samples(loop_bw, alpha, gain_err_db, tol_db) -> int\n\n"
                 "Samples the per-sample loop needs, on a constant input whose level is\n"
                 "gain_err_db below the reference, until its gain error stays within\n"
                 "tol_db dB (0 < loop_bw <= 0.5, 0 < alpha <= 1, gain_err_db finite,\n"
                 "tol_db > 0; anything else raises ValueError). 0 for no settling within\n"
                 "min(floor(16/loop_bw), 2**26) + 1 samples: the work is capped at 2**26\n"
                 "loop steps, so loops slower than loop_bw = 2.4e-7 report 0."),
    {nullptr, nullptr, 0, nullptr},
};

ov_type AGC_TYPE;

// In the example a constant amplitude of 0.5 has power 0.25, about -6.02 dB, so the gain command
// winds toward +6 dB to reach the 0 dB reference.
PyModuleDef agc_module = {
    PyModuleDef_HEAD_INIT, "agc",
    "Automatic gain control: a log-domain feedback AGC (AGC) that drives signal power toward a reference level.\n\n"
    "Example:\n"
    "    import numpy as np\n"
    "    from orvane import agc\n"
    "    a = agc.AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)\n"
    "    y = a.steps(np.full(4096, 0.5, dtype=np.complex64))\n"
    "    print(a.gain_db)   # about 6.0\n",
    -1, agc_functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_agc(void) {
    // The operation table wires the generic lifecycle to this AGC. State restore uses the plain
    // agc_set_state, so a blob whose configuration differs but is within range is adopted along
    // with its running state, unless the AGC is guarded.
    ov_type_setup(&AGC_TYPE, "agc.AGC",
                  "AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)\n\n"
                  "Log-domain feedback automatic gain control for complex64 samples.\n"
                  "ref_db: target output power in dB. loop_bw: loop noise bandwidth in cycles\n"
                  "per sample. alpha: detector EMA coefficient in (0, 1]. For the block path\n"
                  "keep 4*decim*loop_bw <= 0.05 so the loop gain per chunk stays small.\n"
                  "ref_db in [-300, 300], loop_bw in [0, 0.5], alpha in (0, 1]; a value outside\n"
                  "raises ValueError naming it. A NaN input component comes out as -clip level.",
                  agc_methods, agc_getset,
                  ov_ops{(void (*)(void*))agc_destroy, agc_make, (void (*)(void*))agc_reset,
                         (size_t(*)(const void*))agc_state_bytes, (void (*)(const void*, uint8_t*))agc_get_state,
                         (int (*)(void*, const uint8_t*, size_t))agc_set_state,
                         (int (*)(void*, ov_tlm*, const char*, uint32_t))agc_set_telemetry});
    // The module registers exactly one type, and the count passed on the next line must match this
    // array.
    ov_type* types[] = {&AGC_TYPE};
    return ov_module_init(&agc_module, types, 1);
}
