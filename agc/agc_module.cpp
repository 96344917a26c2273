// orvane.agc: the AGC type and the settling design function.
#include "agc/agc_core.h"
#include "runtime/ov_bind.h"

namespace {

int agc_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"ref_db", "loop_bw", "alpha", nullptr};
    double ref_db = 0.0, loop_bw = 0.0025, alpha = 0.05;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd", (char**)kwlist, &ref_db, &loop_bw, &alpha)) return -1;
    return ov_made(agc_create(ref_db, loop_bw, alpha), "agc_create", out);
}

PyObject* agc_py_step(PyObject* self, PyObject* args) {
    if (!ov_guard(self)) return nullptr;
    Py_complex x;
    if (!PyArg_ParseTuple(args, "D", &x)) return nullptr;
    // Parsing may have run __complex__; the step may emit into a context that
    // another thread's call is writing into.
    ov_hold h(self);
    if (!h || !h.produce()) return nullptr;
    agc_cf32 y = agc_step(h.state<agc_state_t>(), agc_cf32((float)x.real, (float)x.imag));
    h.release();
    return PyComplex_FromDoubles(y.real(), y.imag());
}

size_t agc_run_steps(void* st, const void* in, size_t n, void* out, size_t) {
    agc_steps((agc_state_t*)st, (const agc_cf32*)in, (agc_cf32*)out, n);
    return n;
}
const ov_block STEPS = {"steps", NPY_COMPLEX64, NPY_COMPLEX64, OV_FAM_A, false, agc_run_steps};
OV_BLOCK_FN(agc_py_steps, STEPS)

PyObject* agc_get_applied(PyObject* self, void*) {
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
                        "and '<prefix>.level_db', one record per decim gain updates."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("AGC"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef agc_getset[] = {
    OV_FIELD_RO("gain_db", agc_state_t, gain_db, OV_F64, "Commanded gain in dB (the loop integrator)."),
    {"applied_gain_db", agc_get_applied, nullptr, "Gain in dB applied to the most recent sample.", nullptr},
    OV_FIELD_RW("ref_db", agc_state_t, ref_db, OV_F64,
                "Target output power in dB (re-seeds the detector at reset)."),
    OV_FIELD_RW("loop_bw", agc_state_t, loop_bw, OV_F64, "Loop noise bandwidth in cycles per sample."),
    OV_FIELD_RW("alpha", agc_state_t, alpha, OV_F64, "Detector EMA coefficient in (0, 1]."),
    OV_FIELD_RW("decim", agc_state_t, decim, OV_U64, "Chunk length of the block path (0 and 1 mean 1)."),
    OV_FIELD_RW("clip_db", agc_state_t, clip_db, OV_F64,
                "Clip level in dB: each output component is limited to +-10^(clip_db/20)."),
    OV_FIELD_RW("gain_update_period", agc_state_t, gain_update_period, OV_U64,
                "Samples per gain update in the per-sample path (0 acts as 1)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* agc_py_settling(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"loop_bw", "alpha", "gain_err_db", "tol_db", nullptr};
    double bw, alpha, err, tol;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dddd", (char**)kwlist, &bw, &alpha, &err, &tol)) return nullptr;
    return PyLong_FromUnsignedLongLong(agc_settling_samples(bw, alpha, err, tol));
}

PyMethodDef agc_functions[] = {
    OV_KW_METHOD("settling_samples", agc_py_settling,
                 "settling_samples(loop_bw, alpha, gain_err_db, tol_db) -> int\n\n"
                 "Samples the per-sample loop needs, on a constant input whose level is\n"
                 "gain_err_db below the reference, until its gain error stays within\n"
                 "tol_db dB. 0 for invalid arguments or no settling within\n"
                 "min(floor(16/loop_bw), 2**26) + 1 samples: the work is capped at 2**26\n"
                 "loop steps, so loops slower than loop_bw = 2.4e-7 report 0."),
    {nullptr, nullptr, 0, nullptr},
};

ov_type AGC_TYPE;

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
    ov_type_setup(&AGC_TYPE, "agc.AGC",
                  "AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)\n\n"
                  "Log-domain feedback automatic gain control for complex64 samples.\n"
                  "ref_db: target output power in dB. loop_bw: loop noise bandwidth in cycles\n"
                  "per sample. alpha: detector EMA coefficient in (0, 1]. For the block path\n"
                  "keep 4*decim*loop_bw <= 0.05 so the loop gain per chunk stays small.\n"
                  "Nothing is validated; a NaN input component comes out as -clip level.",
                  agc_methods, agc_getset,
                  ov_ops{(void (*)(void*))agc_destroy, agc_make, (void (*)(void*))agc_reset,
                         (size_t(*)(const void*))agc_state_bytes, (void (*)(const void*, uint8_t*))agc_get_state,
                         (int (*)(void*, const uint8_t*, size_t))agc_set_state,
                         (int (*)(void*, ov_tlm*, const char*, uint32_t))agc_set_telemetry});
    ov_type* types[] = {&AGC_TYPE};
    return ov_module_init(&agc_module, types, 1);
}
