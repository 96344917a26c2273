// orvane.acquire: the cold-start carrier acquisition.
#include "acquire/carrier_acq.h"
#include "runtime/ov_bind.h"

namespace {

const char* const WINDOWS[] = {"hann", "kaiser", "blackman-harris", nullptr};

int acq_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"sample_rate_hz", "symbol_rate_hz", "resolution_hz", "zero_pad", "window",
                                   "beta", "psd_template", "pfa", "pd", "design_snr", "sequential",
                                   "max_n_blocks", nullptr};
    double fs, rs, res = 0.0, pfa = 0.001, pd = 0.9, snr = 2.0;
    uint64_t zero_pad = 4, max_n_blocks = 100000;
    const char* window = "hann";
    float beta = 0.0f;
    PyObject* templ = nullptr;
    int sequential = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd|dO&sfOdddpO&", (char**)kwlist, &fs, &rs, &res, ov_u64_arg,
                                     &zero_pad, &window, &beta, &templ, &pfa, &pd, &snr, &sequential, ov_u64_arg,
                                     &max_n_blocks))
        return -1;
    int w = ov_enum(window, "window", WINDOWS);
    if (w < 0) return -1;
    ov_in t;
    if (templ && templ != Py_None && ov_in_convert(templ, NPY_FLOAT32, &t) < 0) return -1;
    carrier_acq* a = carrier_acq_create(fs, rs, res, zero_pad, (uint32_t)w, beta, (const float*)t.data,
                                        (uint64_t)t.n, pfa, pd, snr, (uint8_t)sequential, max_n_blocks);
    return ov_made(a, "carrier_acq_create", out);
}

PyObject* acq_py_steps(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"x", nullptr};
    PyObject* x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char**)kwlist, &x)) return nullptr;
    ov_in in;
    if (ov_in_convert(x, NPY_COMPLEX64, &in) < 0) return nullptr;
    // The conversion may have run Python code that destroyed this object.
    carrier_acq* a = ov_state<carrier_acq>(self);
    if (!a) return nullptr;
    carrier_acq_steps(a, (const std::complex<float>*)in.data, (uint64_t)in.n);
    Py_RETURN_NONE;
}

PyObject* acq_get_ready(PyObject* self, void*) {
    carrier_acq* a = ov_state<carrier_acq>(self);
    return a ? PyBool_FromLong(a->ready != 0) : nullptr;
}

PyMethodDef acq_methods[] = {
    OV_KW_METHOD("steps", acq_py_steps,
                 "steps(x) -> None\n\n"
                 "Feed complex64 samples (read flat). Blocks of n_fft samples fold into the\n"
                 "averaged PSD; a test follows every block (sequential) or the dwell_target-th\n"
                 "block. A partial block is carried to the next call; once ready, or once the\n"
                 "search has given up, further input is ignored until reset()."),
    OV_METHOD_RESET("reset() -> None\n\nClear the PSD, the detector, the carry and the result."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("CarrierAcquisition"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef acq_getset[] = {
    {"ready", acq_get_ready, nullptr,
     "True once a detection has fired; stays False when the search gives up.", nullptr},
    OV_FIELD_RO("residual_hz", carrier_acq, residual_hz, OV_F64,
                "Refined residual carrier offset in Hz, meaningful once ready."),
    OV_FIELD_RO("n_blocks", carrier_acq, n_blocks, OV_U64, "Blocks of n_fft samples folded so far."),
    OV_FIELD_RO("dwell_target", carrier_acq, dwell_target, OV_U64,
                "Block count of the single test of the non-sequential mode."),
    OV_FIELD_RO("max_n_blocks", carrier_acq, max_n_blocks, OV_U64, "Sequential give-up cap (0 given becomes 1)."),
    OV_FIELD_RO("nfft", carrier_acq, nfft, OV_U64, "PSD transform length: the length a psd_template must have."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ov_type ACQ_TYPE;

PyModuleDef acquire_module = {
    PyModuleDef_HEAD_INIT, "acquire",
    "Cold-start carrier acquisition: a coarse frequency search that seeds a downstream tracking loop.\n\n"
    "CarrierAcquisition folds blocks of samples into an averaged PSD, correlates it with the expected\n"
    "spectral shape and reports, once the peak-to-median ratio passes a threshold set from the\n"
    "false-alarm probability, the residual carrier offset in Hz.\n\n"
    "Example:\n"
    "    from orvane import acquire\n"
    "    acq = acquire.CarrierAcquisition(8000.0, 1000.0)\n"
    "    acq.steps(x)\n"
    "    if acq.ready: print(acq.residual_hz)\n",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_acquire(void) {
    ov_type_setup(&ACQ_TYPE, "acquire.CarrierAcquisition",
                  "Create a cold-start carrier acquisition (a coarse frequency search).\n\n"
                  "CarrierAcquisition(sample_rate_hz, symbol_rate_hz, resolution_hz=0.0, zero_pad=4,\n"
                  "                   window='hann', beta=0.0, psd_template=None, pfa=0.001, pd=0.9,\n"
                  "                   design_snr=2.0, sequential=True, max_n_blocks=100000)\n\n"
                  "Blocks of n_fft = round(sample_rate_hz / resolution) samples (resolution_hz <= 0\n"
                  "selects symbol_rate_hz / 10) are folded into a running-mean PSD of nfft =\n"
                  "n_fft*zero_pad rounded up to a power of two bins, and correlated against\n"
                  "psd_template (nfft values, DC at nfft/2) or, by default, the sinc^2 shape of\n"
                  "rectangular pulses at symbol_rate_hz. sequential: test after every block up to\n"
                  "max_n_blocks; otherwise one test after dwell_target blocks, sized so that a\n"
                  "signal of per-sample SNR design_snr is detected with probability pd.",
                  acq_methods, acq_getset,
                  ov_ops{(void (*)(void*))carrier_acq_destroy, acq_make, (void (*)(void*))carrier_acq_reset,
                         (size_t(*)(const void*))carrier_acq_state_bytes,
                         (void (*)(const void*, uint8_t*))carrier_acq_get_state,
                         (int (*)(void*, const uint8_t*, size_t))carrier_acq_set_state, nullptr});
    ov_type* const types[] = {&ACQ_TYPE};
    return ov_module_init(&acquire_module, types, 1);
}
