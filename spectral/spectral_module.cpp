// orvane.spectral: the FFT engines (FFT, FFT2D) and the window and spectrum
// functions.  Every call runs with the interpreter lock held.
#include <complex>

#include "runtime/ov_bind.h"
#include "spectral/corr_bind.h"
#include "spectral/fft_engine.h"
#include "spectral/psd_bind.h"
#include "spectral/spectral_args.h"
#include "spectral/spectral_funcs.h"

namespace {
using cf32 = std::complex<float>;
using cf64 = std::complex<double>;

// ---- FFT ---------------------------------------------------------------------------
int fft_make(PyObject* args, PyObject* kw, void** out) {
    // All three arguments are optional keywords ("|" in the format), and each O& converter
    // range-checks its value against the limits stored in its own record before the engine is
    // built.
    static const char* kwlist[] = {"n", "sign", "nthreads", nullptr};
    sp_uarg n{"n", 1, FFT_MAX_LEN, 1024};
    ov_iarg sign{"sign", SP_I32_LO, SP_I32_HI, -1}, nthreads{"nthreads", SP_I32_LO, SP_I32_HI, 1};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&O&", (char**)kwlist, sp_uarg_conv, &n, ov_iarg_conv, &sign,
                                     ov_iarg_conv, &nthreads))
        return -1;
    // ov_made turns the core's creation result into this function's return code, reporting
    // failures under the name "fft_create", and stores the state through out.
    return ov_made(fft_create(n.v, (int32_t)sign.v, (int32_t)nthreads.v), "fft_create", out);
}

// The capacity each execute's out must provide, taken from the engine's natural length; fft_block
// uses it both as run's need and, out of place, as the minimum input.
size_t fft_need(const void* st) { return fft_max_out((const fft_state_t*)st); }

// One adapter per core execute: the block table's run signature.
template <class T, size_t (*F)(fft_state_t*, const T*, size_t, T*, size_t)>
size_t fft_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    // Only casts: the typeless block-table signature is narrowed to the engine state and element
    // type T that F expects.
    return F((fft_state_t*)st, (const T*)in, n, (T*)out, cap);
}
template <class T, size_t (*F)(fft2d_state_t*, const T*, size_t, T*, size_t)>
size_t fft2d_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    // The same narrowing for the 2-D state, so fft_block can build FFT2D blocks from the same
    // template.
    return F((fft2d_state_t*)st, (const T*)in, n, (T*)out, cap);
}

// Out-of-place executes read the whole transform length from x, so a short
// x is refused; copy-then-transform executes read what x holds over a
// zero-filled result.
constexpr ov_block fft_block(const char* op, int type, size_t (*run)(void*, const void*, size_t, void*, size_t),
                             size_t (*need)(const void*), bool inplace) {
    // Input and output types are the same dtype. need is passed again in the tenth slot only out
    // of place, which makes a short x an error there; in place that slot is null, so a short x is
    // copied and the rest is padded.
    return ov_block{op,      type,    type, OV_FAM_B, false, run, need, nullptr, nullptr,
                    inplace ? nullptr : need, inplace};
}

const ov_block FFT_CF64 = fft_block("execute_cf64", NPY_COMPLEX128, fft_run<cf64, fft_execute_cf64>, fft_need, false);
const ov_block FFT_CF32 = fft_block("execute_cf32", NPY_COMPLEX64, fft_run<cf32, fft_execute_cf32>, fft_need, false);
// In-place blocks carry inplace = true, so they accept any x length and transform in the result
// buffer.
const ov_block FFT_IP_CF64 =
    fft_block("execute_inplace_cf64", NPY_COMPLEX128, fft_run<cf64, fft_execute_inplace_cf64>, fft_need, true);
const ov_block FFT_IP_CF32 =
    fft_block("execute_inplace_cf32", NPY_COMPLEX64, fft_run<cf32, fft_execute_inplace_cf32>, fft_need, true);
OV_BLOCK_FN(fft_py_cf64, FFT_CF64)
OV_BLOCK_FN(fft_py_cf32, FFT_CF32)
OV_BLOCK_FN(fft_py_ip_cf64, FFT_IP_CF64)
OV_BLOCK_FN(fft_py_ip_cf32, FFT_IP_CF32)
// All four executes share the engine's natural length as their capacity.
OV_MAX_OUT_FN(fft_py_max_out, FFT_CF64)

// Integer I/Q executes: one positional array of interleaved pairs, result of
// exactly n samples.  The argument is parsed here, after the guard, so that a
// destroyed engine reports that before any argument error.
template <class T, size_t (*F)(fft_state_t*, const T*, size_t, cf32*)>
PyObject* fft_py_int(PyObject* self, PyObject* args, int typenum) {
    if (!ov_state<fft_state_t>(self)) return nullptr;
    PyObject* iq;
    // Takes exactly one positional object; these entries are METH_VARARGS, so keywords are refused
    // by the method table itself.
    if (!PyArg_ParseTuple(args, "O", &iq)) return nullptr;
    ov_in in;
    // in.n counts integer values, not I/Q pairs; an input that cannot be converted to typenum
    // fails here, before any engine state is read.
    if (ov_in_convert(iq, typenum, &in) < 0) return nullptr;
    // Conversion may have run Python code: the record is fetched after it, and
    // held across the allocation of the result, which it sizes.
    ov_hold h(self);
    if (!h) return nullptr;
    fft_state_t* st = h.state<fft_state_t>();
    // An odd trailing value is dropped: 2049 int16 values give 1024 pairs, which is enough for n =
    // 1024.
    const size_t pairs = (size_t)in.n / 2;
    // Fewer pairs than the transform length is reported as a short input, with the pair count and
    // the required n.
    if (pairs < st->n) return ov_short_input((npy_intp)pairs, (size_t)st->n);
    // The result always holds exactly st->n complex64 samples, however long iq is; extra pairs
    // beyond n are not transformed.
    PyArrayObject* res = ov_new_array(NPY_COMPLEX64, (npy_intp)st->n);
    if (!res) return nullptr;
    // F receives the raw value count in.n, not pairs, and writes straight into the new array's
    // data.
    F(st, (const T*)in.data, (size_t)in.n, (cf32*)PyArray_DATA(res));
    return (PyObject*)res;
}
// int16 pairs are converted as NPY_INT16 before F reads them.
PyObject* fft_py_ci16(PyObject* self, PyObject* args) {
    return fft_py_int<int16_t, fft_execute_ci16>(self, args, NPY_INT16);
}
// int8 pairs, converted as NPY_INT8.
PyObject* fft_py_ci8(PyObject* self, PyObject* args) { return fft_py_int<int8_t, fft_execute_ci8>(self, args, NPY_INT8); }

#define RESET_DOC "No-op reset (plans are immutable after creation)."
// Example: with N = 1024 and len(x) = 1500, out needs at least 1500 elements, and the returned
// view covers its first 1024.
#define OUT_DOC(dtype)                                                                                 \
    "x is read flat as " dtype "; out (" dtype ", optional) needs at least max(len(x), N)\n"          \
    "elements and the result is then a view of its first N. Results are unnormalised."
#define OOP_DOC(sig, dtype)                                                                            \
    sig " -> ndarray\n\nTransform the first N samples of x (an x shorter than N raises ValueError).\n" \
        OUT_DOC(dtype)
#define IP_DOC(sig, dtype)                                                                             \
    sig " -> ndarray\n\nCopy min(len(x), N) samples of x into the result buffer and transform it there;\n" \
        "without out a short x is zero-padded, with out the rest of out enters as it is.\n" OUT_DOC(dtype)
// The four *_max_out methods of each engine share one implementation, because the capacity does
// not depend on dtype or placement.
#define MAX_OUT_DOC(sig) sig "_max_out() -> int\n\nCapacity " sig "'s out needs besides len(x): the transform length."

// Entries built with OV_KW_METHOD go through the block machinery; the integer executes and the
// max_out queries are plain PyMethodDef entries.
PyMethodDef fft_methods[] = {
    OV_METHOD_RESET(RESET_DOC),
    OV_KW_METHOD("execute_cf64", fft_py_cf64, OOP_DOC("execute_cf64(x, out)", "complex128")),
    OV_KW_METHOD("execute_cf32", fft_py_cf32, OOP_DOC("execute_cf32(x, out)", "complex64")),
    OV_KW_METHOD("execute_inplace_cf64", fft_py_ip_cf64, IP_DOC("execute_inplace_cf64(x, out)", "complex128")),
    OV_KW_METHOD("execute_inplace_cf32", fft_py_ip_cf32, IP_DOC("execute_inplace_cf32(x, out)", "complex64")),
    {"execute_ci16", (PyCFunction)fft_py_ci16, METH_VARARGS,
     "execute_ci16(iq) -> ndarray\n\nTransform the first n interleaved int16 I/Q pairs of iq, each value\n"
     "scaled by 1/32768; returns n complex64 samples (fewer than n pairs raise ValueError)."},
    {"execute_ci8", (PyCFunction)fft_py_ci8, METH_VARARGS,
     "execute_ci8(iq) -> ndarray\n\nTransform the first n interleaved int8 I/Q pairs of iq, each value\n"
     "scaled by 1/128; returns n complex64 samples (fewer than n pairs raise ValueError)."},
    {"execute_cf64_max_out", (PyCFunction)fft_py_max_out, METH_NOARGS, MAX_OUT_DOC("execute_cf64")},
    {"execute_cf32_max_out", (PyCFunction)fft_py_max_out, METH_NOARGS, MAX_OUT_DOC("execute_cf32")},
    {"execute_inplace_cf64_max_out", (PyCFunction)fft_py_max_out, METH_NOARGS, MAX_OUT_DOC("execute_inplace_cf64")},
    {"execute_inplace_cf32_max_out", (PyCFunction)fft_py_max_out, METH_NOARGS, MAX_OUT_DOC("execute_inplace_cf32")},
    OV_METHODS_LIFECYCLE("FFT"),
    {nullptr, nullptr, 0, nullptr},
};

#define SIGN_DOC "-1 forward, +1 inverse."
// Read-only attributes read straight from fields of fft_state_t; there are no setters, so n and
// sign are fixed after construction.
PyGetSetDef fft_getset[] = {
    OV_FIELD_RO("n", fft_state_t, n, OV_U64, "Transform length (samples)."),
    OV_FIELD_RO("sign", fft_state_t, sign, OV_I32, SIGN_DOC),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- FFT2D -------------------------------------------------------------------------
int fft2d_make(PyObject* args, PyObject* kw, void** out) {
    // ny and nx each default to 64, giving a 4096-sample grid; sign and nthreads take the same
    // bounds as in fft_make.
    static const char* kwlist[] = {"ny", "nx", "sign", "nthreads", nullptr};
    sp_uarg ny{"ny", 1, FFT_MAX_LEN, 64}, nx{"nx", 1, FFT_MAX_LEN, 64};
    ov_iarg sign{"sign", SP_I32_LO, SP_I32_HI, -1}, nthreads{"nthreads", SP_I32_LO, SP_I32_HI, 1};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&O&O&", (char**)kwlist, sp_uarg_conv, &ny, sp_uarg_conv, &nx,
                                     ov_iarg_conv, &sign, ov_iarg_conv, &nthreads))
        return -1;
    // Example: ny = nx = 2^14 gives 2^28 and passes, while ny = 2^15, nx = 2^14 gives 2^29 and is
    // refused with both factors named.
    if (ny.v * nx.v > FFT_MAX_LEN)  // each at most 2^28: the product cannot wrap
        return ov_arg_error("ny * nx must be in [1, %llu], got %llu * %llu", (unsigned long long)FFT_MAX_LEN,
                            (unsigned long long)ny.v, (unsigned long long)nx.v);
    return ov_made(fft2d_create(ny.v, nx.v, (int32_t)sign.v, (int32_t)nthreads.v), "fft2d_create", out);
}

// Capacity of the flat ny*nx result, used exactly as fft_need is for the 1-D engine.
size_t fft2d_need(const void* st) { return fft2d_max_out((const fft2d_state_t*)st); }

// FFT2D blocks reuse the 1-D op names and fft_block, so the 2-D methods keep the same input and
// out rules as the 1-D ones.
const ov_block FFT2D_CF64 =
    fft_block("execute_cf64", NPY_COMPLEX128, fft2d_run<cf64, fft2d_execute_cf64>, fft2d_need, false);
const ov_block FFT2D_CF32 =
    fft_block("execute_cf32", NPY_COMPLEX64, fft2d_run<cf32, fft2d_execute_cf32>, fft2d_need, false);
const ov_block FFT2D_IP_CF64 =
    fft_block("execute_inplace_cf64", NPY_COMPLEX128, fft2d_run<cf64, fft2d_execute_inplace_cf64>, fft2d_need, true);
const ov_block FFT2D_IP_CF32 =
    fft_block("execute_inplace_cf32", NPY_COMPLEX64, fft2d_run<cf32, fft2d_execute_inplace_cf32>, fft2d_need, true);
OV_BLOCK_FN(fft2d_py_cf64, FFT2D_CF64)
OV_BLOCK_FN(fft2d_py_cf32, FFT2D_CF32)
OV_BLOCK_FN(fft2d_py_ip_cf64, FFT2D_IP_CF64)
OV_BLOCK_FN(fft2d_py_ip_cf32, FFT2D_IP_CF32)
OV_MAX_OUT_FN(fft2d_py_max_out, FFT2D_CF64)

#define GRID_NOTE "\nx is read flat in row-major order (index r*nx + c); N = ny*nx."
PyMethodDef fft2d_methods[] = {
    OV_METHOD_RESET(RESET_DOC),
    OV_KW_METHOD("execute_cf64", fft2d_py_cf64, OOP_DOC("execute_cf64(x, out)", "complex128") GRID_NOTE),
    OV_KW_METHOD("execute_cf32", fft2d_py_cf32, OOP_DOC("execute_cf32(x, out)", "complex64") GRID_NOTE),
    OV_KW_METHOD("execute_inplace_cf64", fft2d_py_ip_cf64,
                 IP_DOC("execute_inplace_cf64(x, out)", "complex128") GRID_NOTE),
    OV_KW_METHOD("execute_inplace_cf32", fft2d_py_ip_cf32,
                 IP_DOC("execute_inplace_cf32(x, out)", "complex64") GRID_NOTE),
    {"execute_cf64_max_out", (PyCFunction)fft2d_py_max_out, METH_NOARGS, MAX_OUT_DOC("execute_cf64")},
    {"execute_cf32_max_out", (PyCFunction)fft2d_py_max_out, METH_NOARGS, MAX_OUT_DOC("execute_cf32")},
    {"execute_inplace_cf64_max_out", (PyCFunction)fft2d_py_max_out, METH_NOARGS,
     MAX_OUT_DOC("execute_inplace_cf64")},
    {"execute_inplace_cf32_max_out", (PyCFunction)fft2d_py_max_out, METH_NOARGS,
     MAX_OUT_DOC("execute_inplace_cf32")},
    OV_METHODS_LIFECYCLE("FFT2D"),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only, like fft_getset; the grid shape and sign are fixed at construction.
PyGetSetDef fft2d_getset[] = {
    OV_FIELD_RO("ny", fft2d_state_t, ny, OV_U64, "Row count."),
    OV_FIELD_RO("nx", fft2d_state_t, nx, OV_U64, "Column count."),
    OV_FIELD_RO("sign", fft2d_state_t, sign, OV_I32, SIGN_DOC),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- module ------------------------------------------------------------------------
ov_type FFT_TYPE, FFT2D_TYPE;

// m_size -1 means the module keeps its state in globals, such as FFT_TYPE and FFT2D_TYPE, rather
// than in per-module state; module-level functions come from ov_spectral_functions.
PyModuleDef spectral_module = {
    PyModuleDef_HEAD_INIT, "spectral",
    "Spectral transforms: reusable FFT and FFT2D engines (fixed length, pocketfft plans cached at "
    "construction) plus Corr / Corr2D cross-correlators and PSD power-spectrum estimators.\n\n"
    "Example:\n"
    "    import numpy as np\n"
    "    from orvane import spectral\n"
    "    f = spectral.FFT(n=1024)\n"
    "    X = f.execute_cf32(np.ones(1024, dtype=np.complex64))\n"
    "    print(X[0])   # (1024+0j)\n",
    -1, ov_spectral_functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Each local type record is set up before the types list is built from it, because ov_module_init
// receives the records already filled.
PyMODINIT_FUNC PyInit_spectral(void) {
    // fft_destroy is cast to the generic destructor signature; reset is fft_reset, documented by
    // RESET_DOC as a no-op.
    ov_type_setup(&FFT_TYPE, "spectral.FFT",
                  "FFT(n=1024, sign=-1, nthreads=1)\n\n"
                  "Reusable 1-D complex FFT of length n (1 to 2^28). sign < 0 is forward (e^-), otherwise\n"
                  "backward (e^+). Both plans (one for complex128, one for complex64 and the\n"
                  "integer I/Q inputs) are built at construction; lengths that PFFFT serves\n"
                  "(multiples of 16 up to 2^26 with no prime factor above 5, which PFFFT\n"
                  "can factor) run complex64 on PFFFT, every other length on pocketfft.\n"
                  "Transforms are unnormalised: a forward then a backward transform\n"
                  "multiplies by n. nthreads is accepted for compatibility and ignored.\n"
                  "An argument out of range raises ValueError naming it.",
                  fft_methods, fft_getset, ov_ops{(void (*)(void*))fft_destroy, fft_make, fft_reset});
    // FFT2D also uses fft_reset, together with its own destroy and make functions.
    ov_type_setup(&FFT2D_TYPE, "spectral.FFT2D",
                  "FFT2D(ny=64, nx=64, sign=-1, nthreads=1)\n\n"
                  "Reusable 2-D complex FFT of an ny x nx row-major grid (ny, nx >= 1, ny*nx at\n"
                  "most 2^28). sign < 0 is forward,\n"
                  "otherwise backward. Both plans (complex128 and complex64) are built at\n"
                  "construction. Inputs are read flat (index r*nx + c) and results are flat\n"
                  "arrays of ny*nx samples; reshape them to (ny, nx). Transforms are\n"
                  "unnormalised. nthreads is accepted for compatibility and ignored. An\n"
                  "argument out of range raises ValueError naming it.",
                  fft2d_methods, fft2d_getset, ov_ops{(void (*)(void*))fft2d_destroy, fft2d_make, fft_reset});
    // Module order: FFT, FFT2D, Corr, Corr2D, CorrDetector, CorrDetector2D, PSD.
    ov_type* types[] = {&FFT_TYPE, &FFT2D_TYPE, spectral_corr_type(), spectral_corr2d_type(),
                        spectral_detector_type(), spectral_detector2d_type(), spectral_psd_type()};
    // The count comes from the array itself (seven types), so adding a type to the list needs no
    // further change here.
    return ov_module_init(&spectral_module, types, sizeof types / sizeof types[0]);
}
