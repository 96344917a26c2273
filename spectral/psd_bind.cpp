// orvane.spectral.PSD: the averaging PSD estimator with its read-outs and
// measurements.  Every call runs with the interpreter lock held.
#include "spectral/psd_bind.h"

#include <cfloat>
#include <cmath>
#include <complex>

#include "spectral/psd.h"
#include "spectral/spectral_args.h"

namespace {
// Type object for spectral.PSD, filled by spectral_psd_type each time it is called and handed out
// by address, so it lives at namespace scope rather than on the stack.
ov_type PSD_TYPE;

// The position that ov_enum finds here goes straight to psd_create_checked as the window code, so
// reordering these names changes which window a given name builds. The null entry ends the search.
const char* const WINDOWS[] = {"hann", "kaiser", "blackman-harris", nullptr};
// As with WINDOWS, the index goes to the core as the mode. The `mode` attribute reports that same
// number, and its doc promises 0 mean, 1 exp, 2 maxhold, 3 minhold, so this order has to stay.
const char* const MODES[] = {"mean", "exp", "maxhold", "minhold", nullptr};

// Constructor hook in the ov_ops table. It parses and range-checks every argument, builds the core
// state and returns what ov_made returns, or -1 with a Python error already set. Every argument is
// optional (the leading '|'), so PSD() builds a 1024-point Hann mean estimator at fs 1.0.
int psd_make(PyObject* args, PyObject* kw, void** out) {
    // The order must match the format letters one for one: n O&, fs O&, window s, beta O&, pad O&,
    // full_scale d, bits O&, mode s, alpha O&.
    static const char* kwlist[] = {"n", "fs", "window", "beta", "pad", "full_scale", "bits", "mode", "alpha", nullptr};
    // Each sp_uarg holds its name, inclusive low and high bounds and default. pad may be 0
    // (treated as 1 below), and bits 0 means full_scale is used as given.
    sp_uarg n{"n", 2, PSD_MAX_NFFT, 1024}, pad{"pad", 0, PSD_MAX_NFFT, 1}, bits{"bits", 0, PSD_MAX_BITS, 0};
    // Both ends are open, so fs must be strictly positive and finite; 0, inf and negative rates
    // raise ValueError naming fs.
    ov_darg fs{"fs", 0.0, INFINITY, OV_LO_OPEN | OV_HI_OPEN, 1.0};
    ov_darg beta{"beta", -INFINITY, INFINITY, 0, 0.0};  // infinite: the limit window
    // Closed at 0 and unbounded above. Values of 1 or more make 'exp' copy each frame, and alpha
    // is passed to the core in every mode.
    ov_darg alpha{"alpha", 0.0, INFINITY, 0, 0.1};
    // Parsed as a plain double with no range. It is range-checked after parsing, and only when
    // bits is 0, because with bits > 0 the core replaces it.
    double full_scale = 1.0;
    const char* window = "hann";
    const char* mode = "mean";
    // Checks run in format order, so the first bad argument is the one the error names; window and
    // mode are read as strings and mapped afterwards.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&sO&O&dO&sO&", (char**)kwlist, sp_uarg_conv, &n, ov_darg_conv,
                                     &fs, &window, ov_darg_conv, &beta, sp_uarg_conv, &pad, &full_scale,
                                     sp_uarg_conv, &bits, &mode, ov_darg_conv, &alpha))
        return -1;
    // ov_enum returns the index in WINDOWS, or a negative value with the error already set, which
    // is passed on as -1.
    const int w = ov_enum(window, "window", WINDOWS);
    if (w < 0) return -1;
    const int m = ov_enum(mode, "mode", MODES);
    if (m < 0) return -1;
    // Each at most 2^26: the product cannot wrap.
    if ((pad.v ? pad.v : 1) * n.v > PSD_MAX_NFFT)
        return ov_arg_error("pad * n must be in [2, %llu] (the transform length cap), got %llu * %llu",
                            (unsigned long long)PSD_MAX_NFFT, (unsigned long long)pad.v, (unsigned long long)n.v);
    // With bits > 0 full scale is 2^(bits - 1), whatever was passed.
    if (bits.v == 0 && ov_darg_check("full_scale", full_scale, 0.0, INFINITY, OV_LO_OPEN | OV_HI_OPEN) < 0) return -1;
    // Beyond float range beta narrows to the infinity it stands for.
    const float b = std::fabs(beta.v) > FLT_MAX ? (float)std::copysign(INFINITY, beta.v) : (float)beta.v;
    // Filled by the core only to explain a null return; it starts as NONE so a state built without
    // trouble needs no check.
    uint32_t fault = PSD_FAULT_NONE;
    // The window index, the float-narrowed beta and the mode index are passed as they are. For
    // example, n=1000 with pad=0 passed the cap check as 1 * 1000, and the core then rounds the
    // length up to nfft=1024.
    psd_state_t* st =
        psd_create_checked(n.v, fs.v, (uint32_t)w, b, pad.v, full_scale, bits.v, (uint32_t)m, alpha.v, &fault);
    // Only the all-zero-window fault gets its own ValueError; the message shows the narrowed beta
    // that the core actually used. Any other null state goes on to ov_made.
    if (!st && fault == PSD_FAULT_WINDOW)
        return ov_arg_error("window '%s' with beta=%g has no energy at n=%llu (every sample is 0)", window, (double)b,
                            (unsigned long long)n.v);
    // ov_made gets the operation name so that its error for a null state can name psd_create.
    return ov_made(st, "psd_create", out);
}

// ---- read-outs: family B0 sized by `count` -----------------------------------
template <uint64_t (*F)(psd_state_t*, float*, uint64_t)>
size_t readout_run(void* st, const void*, size_t, void* out, size_t cap) {
    // Adapts a core read-out to the ov_block run signature. The B0 family reads no input array, so
    // the input pointer and length are ignored; cap is the output room, and the count the core
    // returns is passed on.
    return (size_t)F((psd_state_t*)st, (float*)out, cap);
}
// Shared by psd_db, psd_dbhz and power_twosided, which all produce nfft values; psd_db_max_out
// gives that length for all three.
size_t nfft_need(const void* st) { return (size_t)psd_db_max_out((const psd_state_t*)st); }
// The one-sided read-out is shorter (nfft/2 + 1), so it needs its own sizing hook.
size_t onesided_need(const void* st) { return (size_t)psd_power_onesided_max_out((const psd_state_t*)st); }

// Builds the descriptor for a read-out: no input dtype (NPY_NOTYPE), float32 output, family B0,
// with its run and need hooks.
constexpr ov_block readout(const char* op, size_t (*run)(void*, const void*, size_t, void*, size_t),
                           size_t (*need)(const void*)) {
    return ov_block{op, NPY_NOTYPE, NPY_FLOAT32, OV_FAM_B0, false, run, need};
}
// These four blocks are namespace-scope objects because readout_fn takes them as reference
// template arguments, which need an object with static storage.
const ov_block PSD_DB = readout("psd_db", readout_run<psd_db>, nfft_need);
const ov_block PSD_DBHZ = readout("psd_dbhz", readout_run<psd_dbhz>, nfft_need);
const ov_block TWOSIDED = readout("power_twosided", readout_run<psd_power_twosided>, nfft_need);
const ov_block ONESIDED = readout("power_onesided", readout_run<psd_power_onesided>, onesided_need);

// One Python method per block. ov_readout_call handles the count and out keywords and runs B's
// hooks.
template <const ov_block& B>
PyObject* readout_fn(PyObject* self, PyObject* args, PyObject* kw) {
    return ov_readout_call(self, args, kw, B);
}
// py_nfft_max_out is built from PSD_DB's need hook and is bound in the method table to all three
// nfft-long *_max_out methods.
OV_MAX_OUT_FN(py_nfft_max_out, PSD_DB)
OV_MAX_OUT_FN(py_onesided_max_out, ONESIDED)

// ---- accumulate ----------------------------------------------------------------
template <class T, uint64_t (*F)(psd_state_t*, const T*, uint64_t)>
PyObject* accumulate(PyObject* self, PyObject* args, PyObject* kw, int typenum) {
    // The guard runs before any parsing; the state pointer itself is fetched only after the input
    // conversion below.
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"x", nullptr};
    PyObject* x;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char**)kwlist, &x)) return nullptr;
    ov_in in;
    // Converts x to typenum (complex64 or float32) as a flat buffer; in.n counts elements, not
    // bytes.
    if (ov_in_convert(x, typenum, &in) < 0) return nullptr;
    psd_state_t* st = ov_state<psd_state_t>(self);  // conversion may run Python code
    if (!st) return nullptr;
    // The count the core returns is not passed on; the Python method always returns None. Whole
    // frames are folded and any leftover samples are dropped inside the core.
    F(st, (const T*)in.data, (uint64_t)in.n);
    Py_RETURN_NONE;
}
// NPY_COMPLEX64 pairs with std::complex<float>, both two packed float32 values, so the converted
// buffer can be read as T directly.
PyObject* py_accumulate(PyObject* self, PyObject* args, PyObject* kw) {
    return accumulate<std::complex<float>, psd_accumulate>(self, args, kw, NPY_COMPLEX64);
}
PyObject* py_accumulate_real(PyObject* self, PyObject* args, PyObject* kw) {
    return accumulate<float, psd_accumulate_real>(self, args, kw, NPY_FLOAT32);
}

// ---- measurements ----------------------------------------------------------------
size_t band_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return (size_t)psd_band_power((psd_state_t*)st, (const double*)in, n, (float*)out, cap);
}
// The core's sizing hook; the band_power_max_out doc gives its value as 0, since out needs
// len(bands) elements.
size_t band_need(const void* st) { return (size_t)psd_band_power_max_out((const psd_state_t*)st); }
// Takes float64 input (the band edges) and gives float32 output in family B, so ov_block_run
// converts bands and checks out against this descriptor.
const ov_block BAND_POWER{"band_power", NPY_FLOAT64, NPY_FLOAT32, OV_FAM_B, false, band_run, band_need};

PyObject* py_band_power(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"bands", "out", nullptr};
    PyObject* bands = nullptr;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", (char**)kwlist, &bands, &out)) return nullptr;
    // An omitted out stays nullptr here, and ov_block_run receives it as it is.
    return ov_block_run(self, bands, out, BAND_POWER);
}
OV_MAX_OUT_FN(py_band_power_max_out, BAND_POWER)

PyObject* py_total_band_power(PyObject* self, PyObject* args, PyObject* kw) {
    // Same order as accumulate: guard, parse, convert, and fetch the state only after the
    // conversion.
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"bands", nullptr};
    PyObject* bands;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char**)kwlist, &bands)) return nullptr;
    ov_in in;
    if (ov_in_convert(bands, NPY_FLOAT64, &in) < 0) return nullptr;
    psd_state_t* st = ov_state<psd_state_t>(self);
    if (!st) return nullptr;
    // Edges are passed flat as float64 with their count; pairing them into bands is left to the
    // core.
    return PyFloat_FromDouble(psd_total_band_power(st, (const double*)in.data, (uint64_t)in.n));
}

// fraction is passed to the core as it is, with no range check at this layer.
PyObject* py_occupied_bw(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"fraction", nullptr};
    double fraction;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", (char**)kwlist, &fraction)) return nullptr;
    // Fetching the state only after parsing matches accumulate; see the note on the next line
    // about __float__.
    psd_state_t* st = ov_state<psd_state_t>(self);  // __float__ may run Python code
    if (!st) return nullptr;
    return PyFloat_FromDouble(psd_occupied_bw(st, fraction));
}

// METH_NOARGS, so there is nothing to parse, and the state is fetched at once.
PyObject* py_noise_floor(PyObject* self, PyObject*) {
    psd_state_t* st = ov_state<psd_state_t>(self);
    if (!st) return nullptr;
    return PyFloat_FromDouble(psd_noise_floor(st));
}

PyObject* py_snr(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"lo_hz", "hi_hz", nullptr};
    double lo, hi;
    // Both edges are parsed as doubles in Hz and passed in the order given.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", (char**)kwlist, &lo, &hi)) return nullptr;
    psd_state_t* st = ov_state<psd_state_t>(self);
    if (!st) return nullptr;
    return PyFloat_FromDouble(psd_snr(st, lo, hi));
}

PyObject* py_sfdr(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"min_db", nullptr};
    // Parsed with "f" to match the float parameter of psd_sfdr, so values beyond float range are
    // narrowed by the parser.
    float min_db;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "f", (char**)kwlist, &min_db)) return nullptr;
    psd_state_t* st = ov_state<psd_state_t>(self);
    if (!st) return nullptr;
    return PyFloat_FromDouble(psd_sfdr(st, min_db));
}

// ---- attributes ----------------------------------------------------------------------
PyObject* get_rbw(PyObject* self, void*) {
    psd_state_t* st = ov_state<psd_state_t>(self);
    return st ? PyFloat_FromDouble(psd_rbw(st)) : nullptr;
}
// count lives in the nested trace averager, out of reach of OV_FIELD_RO, so it is read through
// st->trace.
PyObject* get_count(PyObject* self, void*) {
    psd_state_t* st = ov_state<psd_state_t>(self);
    return st ? PyLong_FromUnsignedLongLong(st->trace->count) : nullptr;
}
// Reports the MODES index passed at construction, which is also stored in the nested trace.
PyObject* get_mode(PyObject* self, void*) {
    psd_state_t* st = ov_state<psd_state_t>(self);
    return st ? PyLong_FromUnsignedLong(st->trace->mode) : nullptr;
}

// Builds a read-out doc by pasting string literals together, so both sig and what must be
// literals.
#define READOUT_DOC(sig, what)                                                                       \
    sig " -> ndarray or None\n\n" what "\nNone before the first frame. count only sizes the result: the whole read-out\n" \
        "is always delivered. out (float32, optional) needs at least max(count, " sig "_max_out())\n"    \
        "elements; the result is then a view of its start."

// Python methods of PSD, ending at the null sentinel. The three nfft-long *_max_out entries all
// bind py_nfft_max_out.
PyMethodDef psd_methods[] = {
    OV_KW_METHOD("accumulate", py_accumulate,
     "accumulate(x) -> None\n\nFold the whole frames of x (read flat as complex64) into the average:\n"
     "each frame of n samples is windowed, zero-padded to nfft and transformed, and its\n"
     "DC-centred power |X|^2 is folded. The len(x) % n samples left over are dropped.\n"
     "A frame whose power has a non-finite bin (a NaN or infinite sample, or |x| so\n"
     "large that its power overflows) is left out and counted in skipped_frames."),
    OV_KW_METHOD("accumulate_real", py_accumulate_real,
     "accumulate_real(x) -> None\n\nAs accumulate, for real samples read flat as float32\n"
     "(non-finite frames are left out and counted alike)."),
    OV_METHOD_RESET("reset() -> None\n\nEmpty the average: count 0, and the read-outs return None again."),
    OV_KW_METHOD("psd_db", readout_fn<PSD_DB>,
                 READOUT_DOC("psd_db(count=1, out=None)",
                             "nfft values, DC at index nfft/2: 10 log10(P / (sum(w) * full_scale)^2), floored at\n"
                             "-200 dB, so a full-scale complex tone on a bin centre reads 0 dBFS.")),
    OV_KW_METHOD("psd_dbhz", readout_fn<PSD_DBHZ>,
                 READOUT_DOC("psd_dbhz(count=1, out=None)",
                             "nfft values: psd_db minus 10 log10(rbw), the density in dB/Hz re full scale.")),
    OV_KW_METHOD("power_twosided", readout_fn<TWOSIDED>,
                 READOUT_DOC("power_twosided(count=1, out=None)",
                             "nfft values, DC at index nfft/2: P / sum(w)^2, the linear power per bin\n"
                             "(scipy.signal.welch's 'spectrum' scaling, fftshift-ed).")),
    OV_KW_METHOD("power_onesided", readout_fn<ONESIDED>,
                 READOUT_DOC("power_onesided(count=1, out=None)",
                             "nfft/2 + 1 values from DC to fs/2: bin k holds the powers at -k and +k\n"
                             "summed; DC and the -fs/2 bin are not doubled.")),
    {"psd_db_max_out", (PyCFunction)py_nfft_max_out, METH_NOARGS, "psd_db_max_out() -> int\n\nnfft."},
    {"psd_dbhz_max_out", (PyCFunction)py_nfft_max_out, METH_NOARGS, "psd_dbhz_max_out() -> int\n\nnfft."},
    {"power_twosided_max_out", (PyCFunction)py_nfft_max_out, METH_NOARGS,
     "power_twosided_max_out() -> int\n\nnfft."},
    {"power_onesided_max_out", (PyCFunction)py_onesided_max_out, METH_NOARGS,
     "power_onesided_max_out() -> int\n\nnfft/2 + 1."},
    OV_KW_METHOD("band_power", py_band_power,
                 "band_power(bands, out=None) -> ndarray\n\n"
                 "Power of each band in dB relative to a full-scale tone (0 dB when a complex tone\n"
                 "of amplitude full_scale lies wholly inside). bands is read flat as float64 edges in\n"
                 "Hz, [lo0, hi0, lo1, hi1, ...], each pair in either order; edges beyond +-fs/2\n"
                 "are clamped to the spectrum, and a band wholly outside it (or with a NaN edge)\n"
                 "reads -200. Empty before the first frame. out (float32, optional) needs\n"
                 "len(bands) elements."),
    {"band_power_max_out", (PyCFunction)py_band_power_max_out, METH_NOARGS,
     "band_power_max_out() -> int\n\n0: band_power's out needs len(bands) elements."},
    OV_KW_METHOD("total_band_power", py_total_band_power,
                 "total_band_power(bands) -> float\n\n"
                 "dB of the summed power of every whole band of bands (as band_power); -200.0\n"
                 "before the first frame or without a whole band."),
    OV_KW_METHOD("occupied_bw", py_occupied_bw,
                 "occupied_bw(fraction) -> float\n\n"
                 "Width in Hz of the bins holding the central `fraction` of the total power,\n"
                 "walking up from -fs/2. 0.0 before the first frame."),
    {"noise_floor", (PyCFunction)py_noise_floor, METH_NOARGS,
     "noise_floor() -> float\n\n"
     "Noise floor of the psd_db trace, dB: its median (robust to signals in fewer\n"
     "than half the bins). The median of Gaussian noise averaged over K frames lies\n"
     "below its mean power: 10 log10(K / median of Gamma(K, 1)), 1.59 dB at K = 1,\n"
     "0.76 at 2, 0.37 at 4, 0.09 at 16, about 1.45 / K for many frames. In 'mean'\n"
     "mode that gap for the frames folded (count) is added, so the floor reads the\n"
     "mean noise power per bin at any count; silence stays at -200. Other modes give\n"
     "the plain median: 'exp' reads low about as 'mean' over (2 - alpha) / alpha\n"
     "frames would, and the holds' median is not a noise power. 0.0 before the first\n"
     "frame."},
    OV_KW_METHOD("snr", py_snr,
                 "snr(lo_hz, hi_hz) -> float\n\n"
                 "Highest psd_db level in [lo_hz, hi_hz] minus noise_floor(), dB; 0.0 before\n"
                 "the first frame or when the band lies outside the spectrum."),
    OV_KW_METHOD("sfdr", py_sfdr,
                 "sfdr(min_db) -> float\n\n"
                 "Spurious-free dynamic range, dB: the strongest peak of the psd_db trace above\n"
                 "min_db (the carrier) minus the strongest other peak above min_db that rises\n"
                 "above the carrier's own window leakage. The window's sidelobes, which zero\n"
                 "padding shows as peaks, are leakage at any pad: a peak counts only where its\n"
                 "level exceeds, by 1 dB, what the window's transform leaks there from the\n"
                 "carrier at its offset from its bin (read off its stronger neighbour), or\n"
                 "the most it leaks there at any offset. A spur inside that leakage (a few\n"
                 "bins from an off-bin Hann carrier, most of the band for an off-bin carrier\n"
                 "under the rectangular kaiser beta=0) is not seen; beside a carrier on its\n"
                 "bin (coherent sampling) a spur is seen wherever the window puts no\n"
                 "leakage. The spectrum is circular: a carrier or spur at +-fs/2 counts.\n"
                 "When every frame since creation or reset came from accumulate_real, only\n"
                 "the non-negative frequencies are searched (mirror images are no spurs) and\n"
                 "leakage is the carrier's and its image's together; a real tone within\n"
                 "about 1.5 frame bins of DC or fs/2 merges with its image and reads 0.0. A\n"
                 "restored non-empty trace is searched on both sides. 0.0 when no such peak\n"
                 "exists or before the first frame."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("PSD"),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only attributes. Plain fields of psd_state_t use OV_FIELD_RO; rbw, count and mode are
// computed or sit in the nested trace, so they need the getters above.
PyGetSetDef psd_getset[] = {
    OV_FIELD_RO("n", psd_state_t, n, OV_U64, "Frame length (samples)."),
    OV_FIELD_RO("nfft", psd_state_t, nfft, OV_U64, "Transform length: the smallest power of two >= max(pad, 1) * n."),
    OV_FIELD_RO("bits", psd_state_t, bits, OV_U64, "ADC depth given at construction (0: full_scale was given)."),
    OV_FIELD_RO("fs", psd_state_t, fs, OV_F64, "Sample rate, Hz."),
    OV_FIELD_RO("full_scale", psd_state_t, full_scale, OV_F64, "Amplitude that reads 0 dBFS (2^(bits-1) when bits > 0)."),
    OV_FIELD_RO("enbw", psd_state_t, enbw, OV_F64, "Equivalent noise bandwidth of the window, bins: n*sum(w^2)/sum(w)^2."),
    {"rbw", get_rbw, nullptr, "Resolution bandwidth, Hz: fs * enbw / n.", nullptr},
    {"count", get_count, nullptr, "Frames folded into the average since creation or reset.", nullptr},
    {"mode", get_mode, nullptr, "Averaging mode: 0 mean, 1 exp, 2 maxhold, 3 minhold.", nullptr},
    OV_FIELD_RO("skipped_frames", psd_state_t, skipped, OV_U64,
                "Frames left out of the average since creation or reset() because their power\n"
                "had a non-finite bin (a NaN or infinite sample, or one whose power overflows\n"
                "float32): one such frame would otherwise leave every bin non-finite until\n"
                "reset(). Not part of the state blob: set_state() leaves it as it was."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Adapters from the void* ov_ops signatures to the core. get_state takes no length, so the buffer
// it fills has to be sized from state_bytes first.
size_t state_bytes(const void* st) { return psd_state_bytes((const psd_state_t*)st); }
void get_state(const void* st, uint8_t* out) { psd_get_state((const psd_state_t*)st, out); }
// The core's return code is passed on unchanged to the binding layer.
int set_state(void* st, const uint8_t* blob, size_t len) { return psd_set_state((psd_state_t*)st, blob, len); }
// psd_reset empties the average; the skipped_frames doc says that count restarts from reset() too.
void reset(void* st) { psd_reset((psd_state_t*)st); }
}  // namespace

// Fills PSD_TYPE with the name, doc, tables and ops, then returns it.
ov_type* spectral_psd_type() {
    // The ops table casts psd_destroy to the void* destructor form, and psd_make serves as the
    // constructor.
    ov_type_setup(&PSD_TYPE, "spectral.PSD",
                  "PSD(n=1024, fs=1.0, window='hann', beta=0.0, pad=1, full_scale=1.0, bits=0,\n"
                  "    mode='mean', alpha=0.1)\n\n"
                  "Averaging power-spectrum estimator. Frames of n samples (n >= 2) are windowed\n"
                  "('hann', 'kaiser' with beta, or 'blackman-harris'; symmetric forms, but the\n"
                  "two-point Hann, all zero, is (0.75, 0.75); a Kaiser window whose every sample\n"
                  "is 0 raises ValueError), zero-padded to nfft, the smallest power of two >=\n"
                  "pad * n (pad 0 acts as 1; nfft at most 2^26), transformed, and their DC-centred power is folded by mode: 'mean'\n"
                  "(running mean), 'exp' (exponential with alpha; the first frame is copied),\n"
                  "'maxhold' or 'minhold'. fs (Hz, positive and finite) scales the frequency axis\n"
                  "and dB/Hz; full_scale is the amplitude that reads 0 dBFS, replaced by\n"
                  "2^(bits-1) when bits > 0 (bits at most 1024). beta is not NaN; alpha (0 or\n"
                  "more; 1 or more copies every frame) smooths the 'exp' mode. An argument out\n"
                  "of range raises ValueError naming it; MemoryError means memory ran out.\n\n"
                  "A frame with a NaN or infinite sample (or one whose power overflows) is left\n"
                  "out of the average and counted in skipped_frames. noise_floor() is the median\n"
                  "of the dB trace, in 'mean' mode corrected for its gap below the mean noise\n"
                  "power at few frames (see noise_floor).",
                  psd_methods, psd_getset,
                  ov_ops{(void (*)(void*))psd_destroy, psd_make, reset, state_bytes, get_state, set_state});
    // Returns the address of the static object, so every caller gets the same type.
    return &PSD_TYPE;
}
