// orvane.acquire: the cold-start carrier acquisition.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "acquire/carrier_acq.h"
#include "runtime/ov_bind.h"

namespace {

// The index of a name in this null-terminated list is the window code that ov_enum returns and
// acq_make hands to carrier_acq_create, so the order of the names is part of that code.
const char* const WINDOWS[] = {"hann", "kaiser", "blackman-harris", nullptr};

// Parses and checks the constructor's arguments, derives the block length and the power-of-two
// transform length from them, and creates the acquisition; returns -1 whenever a parse or range
// check fails.
int acq_make(PyObject* args, PyObject* kw, void** out) {
    // The order of these names must match the converters in the format string at 651, one for one.
    static const char* kwlist[] = {"sample_rate_hz", "symbol_rate_hz", "resolution_hz", "zero_pad", "window",
                                   "beta", "psd_template", "pfa", "pd", "design_snr", "sequential",
                                   "max_n_blocks", nullptr};
    // Each ov_darg pairs a name with a range, open or closed at each end by its flags, and a
    // default; the sample rate must be positive and finite.
    ov_darg fs{"sample_rate_hz", 0.0, INFINITY, OV_LO_OPEN | OV_HI_OPEN, 0.0};
    ov_darg rs{"symbol_rate_hz", 0.0, INFINITY, OV_LO_OPEN | OV_HI_OPEN, 0.0};
    // Unbounded below on purpose: zero or a negative value selects the default resolution at 662.
    ov_darg res{"resolution_hz", -INFINITY, INFINITY, OV_HI_OPEN, 0.0};
    // zero_pad is at least 1, so the check at 674 only needs to bound it from above.
    ov_iarg zero_pad{"zero_pad", 1, (long long)CARRIER_ACQ_MAX_NFFT, 4};
    ov_darg beta{"beta", 0.0, 1000.0, 0, 0.0};
    ov_darg pfa{"pfa", 0.0, 1.0, OV_LO_OPEN | OV_HI_OPEN, 0.001};
    ov_darg pd{"pd", 0.0, 1.0, OV_LO_OPEN | OV_HI_OPEN, 0.9};
    ov_darg snr{"design_snr", 0.0, INFINITY, OV_HI_OPEN, 2.0};
    // Zero is accepted here; the getter's doc string says a cap of 0 becomes 1.
    ov_iarg max_n_blocks{"max_n_blocks", 0, INT64_MAX, 100000};
    const char* window = "hann";
    PyObject* templ = nullptr;
    // Read with the "p" converter, so any truthy Python object counts as sequential.
    int sequential = 1;
    // The first two arguments are required and the rest optional after "|"; window comes in as a
    // plain C string, and psd_template as an unconverted object so that None can be told apart.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&|O&O&sO&OO&O&O&pO&", (char**)kwlist, ov_darg_conv, &fs,
                                     ov_darg_conv, &rs, ov_darg_conv, &res, ov_iarg_conv, &zero_pad, &window,
                                     ov_darg_conv, &beta, &templ, ov_darg_conv, &pfa, ov_darg_conv, &pd, ov_darg_conv,
                                     &snr, &sequential, ov_iarg_conv, &max_n_blocks))
        return -1;
    // Maps the window name to its index in WINDOWS; a negative result means the name was refused.
    int w = ov_enum(window, "window", WINDOWS);
    if (w < 0) return -1;
    // The symbol rate can be at most the sample rate; the resolution (0 or
    // less: a tenth of the symbol rate) must be narrower than half the
    // signal's spectrum and coarse enough for a block within the cap.
    if (ov_darg_check("symbol_rate_hz", rs.v, 0.0, fs.v, OV_LO_OPEN) < 0) return -1;
    // With the defaults at 8000 Hz and 1000 Hz, r is 100 Hz.
    const double r = res.v > 0.0 ? res.v : 0.1 * rs.v;
    // r_lo is the finest resolution whose block of fs / r samples fits CARRIER_ACQ_MAX_NFFT_IN;
    // r_hi is the coarsest that still shows the signal's spectral shape.
    const double r_lo = fs.v / (double)CARRIER_ACQ_MAX_NFFT_IN, r_hi = CARRIER_ACQ_MAX_RESOLUTION * rs.v;
    // Only an explicit resolution is held to [r_lo, r_hi]; the default of a tenth of the symbol
    // rate is checked only for block length, at 668.
    if (res.v > 0.0 && !(r >= r_lo && r <= r_hi))
        return ov_arg_error("resolution_hz must be in [%.9g, %.9g] (sample_rate_hz / %llu to symbol_rate_hz / 2), "
                            "or <= 0 for symbol_rate_hz / 10, got %.9g",
                            r_lo, r_hi, (unsigned long long)CARRIER_ACQ_MAX_NFFT_IN, res.v);
    // Written as a negated comparison so that a NaN ratio is refused as well.
    if (!(fs.v / r <= (double)CARRIER_ACQ_MAX_NFFT_IN))
        return ov_arg_error("sample_rate_hz / (symbol_rate_hz / 10) must be at most %llu, got %.9g",
                            (unsigned long long)CARRIER_ACQ_MAX_NFFT_IN, fs.v / r);
    // The block length in samples, for example 8000 / 100 = 80.
    uint64_t n_fft = (uint64_t)std::llround(fs.v / r);
    // Lengths of 0, 1 and 2 all become 2, so a block holds at least two samples.
    if (n_fft < 3) n_fft = 2;
    // Integer division, so n_fft * zero_pad can never exceed CARRIER_ACQ_MAX_NFFT.
    const uint64_t zp_max = CARRIER_ACQ_MAX_NFFT / n_fft;
    if ((uint64_t)zero_pad.v > zp_max)
        return ov_arg_error("zero_pad must be in [1, %llu] (transform length at most %llu), got %lld",
                            (unsigned long long)zp_max, (unsigned long long)CARRIER_ACQ_MAX_NFFT, zero_pad.v);
    ov_in t;
    // The template is converted only when it is given and is not None, and then as a float32
    // array.
    if (templ && templ != Py_None && ov_in_convert(templ, NPY_FLOAT32, &t) < 0) return -1;
    // The smallest power of two at or above n_fft * zero_pad, the form acq_model_build asks of its
    // transform length; 80 * 4 = 320 gives 512.
    uint64_t nfft = 1;
    while (nfft < n_fft * (uint64_t)zero_pad.v) nfft <<= 1;
    // A template is either absent or exactly one value per transform bin, so its length can only
    // be checked once nfft is known.
    if (t.n != 0 && (uint64_t)t.n != nfft)
        return ov_arg_error("len(psd_template) must be in {0, %llu} (none or nfft), got %llu", (unsigned long long)nfft,
                         (unsigned long long)t.n);
    // res.v is passed as given rather than as r, so the zero-or-negative default is resolved again
    // inside carrier_acq_create.
    carrier_acq* a = carrier_acq_create(fs.v, rs.v, res.v, (uint64_t)zero_pad.v, (uint32_t)w, (float)beta.v,
                                        (const float*)t.data, (uint64_t)t.n, pfa.v, pd.v, snr.v, (uint8_t)sequential,
                                        (uint64_t)max_n_blocks.v);
    // The created object, or its failure, is passed to ov_made, whose result becomes acq_make's
    // return code.
    return ov_made(a, "carrier_acq_create", out);
}

// Implements steps(x): feeds a flat array of complex64 samples to carrier_acq_steps and returns
// None.
PyObject* acq_py_steps(PyObject* self, PyObject* args, PyObject* kw) {
    // Rejects calls on an object that holds no live acquisition before any argument is parsed.
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"x", nullptr};
    PyObject* x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char**)kwlist, &x)) return nullptr;
    ov_in in;
    // The sample array is converted before the state is fetched, because the conversion may run
    // Python code.
    if (ov_in_convert(x, NPY_COMPLEX64, &in) < 0) return nullptr;
    // The conversion may have run Python code that destroyed this object.
    carrier_acq* a = ov_state<carrier_acq>(self);
    // A null state here means the object was torn down during the conversion.
    if (!a) return nullptr;
    // in.n is the number of complex samples; a partial block is carried over to the next call.
    carrier_acq_steps(a, (const std::complex<float>*)in.data, (uint64_t)in.n);
    Py_RETURN_NONE;
}

// Reads the ready flag as a Python bool, or returns nullptr when the object holds no state.
PyObject* acq_get_ready(PyObject* self, void*) {
    carrier_acq* a = ov_state<carrier_acq>(self);
    return a ? PyBool_FromLong(a->ready != 0) : nullptr;
}

// The table ends with an all-null entry, which is how Python finds its end; the OV_ macros add
// reset, the state methods and the lifecycle methods.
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

// The OV_FIELD_RO entries expose carrier_acq fields read-only with the given types; like the
// method table, this list ends with an all-null sentinel.
PyGetSetDef acq_getset[] = {
    {"ready", acq_get_ready, nullptr,
     "True once a detection has fired and, from design_snr up, the offset is within a\n"
     "resolution bin with probability pd; stays False when the search gives up.", nullptr},
    OV_FIELD_RO("residual_hz", carrier_acq, residual_hz, OV_F64,
                "Refined residual carrier offset in Hz, in (-fs/2, fs/2], meaningful once ready."),
    OV_FIELD_RO("n_blocks", carrier_acq, n_blocks, OV_U64,
                "Blocks of n_fft samples folded so far (blocks with a non-finite sample are left out)."),
    OV_FIELD_RO("dwell_target", carrier_acq, dwell_target, OV_U64,
                "Block count of the single test of the non-sequential mode: the blocks that detect\n"
                "a signal at design_snr with probability pd and place it within a bin."),
    OV_FIELD_RO("max_n_blocks", carrier_acq, max_n_blocks, OV_U64, "Sequential give-up cap (0 given becomes 1)."),
    OV_FIELD_RO("nfft", carrier_acq, nfft, OV_U64, "PSD transform length: the length a psd_template must have."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Left empty at load and filled in by ov_type_setup inside PyInit_acquire.
ov_type ACQ_TYPE;

// An m_size of -1 means the module keeps no per-module state of its own.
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

// Sets up the type first and then the module, so that the module can register the finished type.
PyMODINIT_FUNC PyInit_acquire(void) {
    // The slots in ov_ops run destroy, create (acq_make), reset, then state size, get and set;
    // each carrier_acq function is cast to the void-pointer signature that its slot expects.
    ov_type_setup(&ACQ_TYPE, "acquire.CarrierAcquisition",
                  "Create a cold-start carrier acquisition (a coarse frequency search).\n\n"
                  "CarrierAcquisition(sample_rate_hz, symbol_rate_hz, resolution_hz=0.0, zero_pad=4,\n"
                  "                   window='hann', beta=0.0, psd_template=None, pfa=0.001, pd=0.9,\n"
                  "                   design_snr=2.0, sequential=True, max_n_blocks=100000)\n\n"
                  "Blocks of n_fft = round(sample_rate_hz / resolution) samples (resolution_hz <= 0\n"
                  "selects symbol_rate_hz / 10; a resolution coarser than symbol_rate_hz / 2 shows no\n"
                  "spectral shape and is refused) are folded into a running-mean PSD of nfft =\n"
                  "n_fft*zero_pad rounded up to a power of two bins (at most 131072: a longer\n"
                  "transform is refused, its model would take seconds to build), and correlated against\n"
                  "psd_template (nfft values, DC at nfft/2) or, by default, the sinc^2 shape of\n"
                  "rectangular pulses at symbol_rate_hz. The peak-to-median ratio of that\n"
                  "correlation is tested against a threshold taken from the ratio's own noise-only\n"
                  "distribution for this window, zero_pad, template and number of blocks averaged,\n"
                  "so that each test, after any number of blocks, false-alarms with probability pfa.\n\n"
                  "design_snr is a per-sample SNR as a linear power ratio: signal power over the\n"
                  "complex noise power, both at sample_rate_hz (0.1 is -10 dB). sequential: a test\n"
                  "after every block up to max_n_blocks; otherwise one test after dwell_target\n"
                  "blocks, sized so that a signal at design_snr shaped like the template is detected\n"
                  "with probability pd and its offset is accurate as below.\n\n"
                  "Accuracy and hand-off: residual_hz is the peak of the correlation refined between\n"
                  "transform bins. Its scatter falls as 1/sqrt(blocks averaged); near the detection\n"
                  "limit noise sets it, at high SNR the random data's own spectral scatter does, so\n"
                  "even a strong signal needs several blocks. From design_snr up, ready comes only\n"
                  "once the predicted scatter puts residual_hz within one resolution bin\n"
                  "(sample_rate_hz / n_fft) of the carrier with probability pd: the sequential\n"
                  "search keeps averaging past the detection until then (or until max_n_blocks,\n"
                  "where a detection is declared as it is); below design_snr ready comes with the\n"
                  "detection and the offset may be a few bins off. At 8000/1000 Hz, default\n"
                  "resolution (100 Hz) and pd 0.9, BPSK with rectangular pulses is ready after\n"
                  "about 110 blocks at design_snr 0.1 (-10 dB), 20 at 0 dB and 15 from +10 dB up.\n"
                  "To seed a tracking loop, choose the resolution from its pull-in range: the\n"
                  "receivers' carrier loops pull in only a few thousandths of the symbol rate at\n"
                  "their default bandwidth (see MpskReceiver), well below the default resolution of\n"
                  "a tenth of the symbol rate, so hand-off straight into such a loop wants\n"
                  "resolution_hz of a few thousandths of symbol_rate_hz, and the symbols to reach\n"
                  "it: the offset's scatter falls only as 1/sqrt(symbols averaged), about 0.6 x\n"
                  "symbol_rate_hz / sqrt(symbols) for QPSK at 6 dB Es/N0, so a 0.004 bin takes\n"
                  "about 100000 symbols (set max_n_blocks to the capture's blocks: the search then\n"
                  "declares its best estimate at the end of the capture).\n\n"
                  "Coloured noise floors: when sample_rate_hz is at least 4 x symbol_rate_hz the\n"
                  "averaged spectrum is divided by its running median over 4 x symbol_rate_hz (at\n"
                  "most half the band) before the correlation, and the threshold is that of the\n"
                  "divided statistic, so a floor that is monotonic over such a window (a slope)\n"
                  "is divided out. An anti-alias filter's stopband (bins whose power, averaged\n"
                  "over a sixteenth of that window, is 10 dB below the highest floor) and its knee\n"
                  "beside it (the same average under 0.6 of the in-band floor) are out of band:\n"
                  "left out of the medians and read as the in-band mean, so they are never\n"
                  "reported and the passband's floor beside them is not pulled low (6th-order\n"
                  "Butterworth edges at 0.6, 0.8, 0.9 of Nyquist, 4 to 16 samples per symbol,\n"
                  "pfa 0.01: at most 0.95 x pfa after 4 and 17 blocks, 0.9-3.4 x after 111).\n"
                  "A floor whose shape curves at the scale of the\n"
                  "signal (a hump of a few dB across the band) still looks partly like a signal\n"
                  "and false-alarms more often than pfa as blocks accumulate (a one-pole 1.7 dB\n"
                  "tilt: 3.8 x pfa after 17 blocks, 30 x after 111; 0.5 dB: 2.8 x after 111);\n"
                  "below 4 samples per symbol the spectrum is not divided and any floor shape\n"
                  "counts as signal.\n\n"
                  "Lines: a tone or DC offset in the band is a spectral peak the template\n"
                  "correlation answers to like a carrier; a line near the signal's power is reported\n"
                  "as the carrier (residual_hz at the line). Remove DC and known spurs first.\n\n"
                  "Non-finite input: a block holding a NaN or infinite sample (or one whose power\n"
                  "overflows) is left out of the average and not counted in n_blocks; ready never\n"
                  "comes with a non-finite residual_hz.\n"
                  "Offsets read in (-sample_rate_hz/2, sample_rate_hz/2].",
                  acq_methods, acq_getset,
                  ov_ops{(void (*)(void*))carrier_acq_destroy, acq_make, (void (*)(void*))carrier_acq_reset,
                         (size_t(*)(const void*))carrier_acq_state_bytes,
                         (void (*)(const void*, uint8_t*))carrier_acq_get_state,
                         (int (*)(void*, const uint8_t*, size_t))carrier_acq_set_state, nullptr});
    // The count of 1 passed on the next line must match the number of entries in this array.
    ov_type* const types[] = {&ACQ_TYPE};
    return ov_module_init(&acquire_module, types, 1);
}
