// Python faces of the FFT correlators: Corr and Corr2D.
#include <complex>

#include "spectral/corr.h"
#include "spectral/corr2d.h"
#include "spectral/corr_bind.h"
#include "spectral/spectral_args.h"

namespace {
using cf32 = std::complex<float>;

// ---- Corr ------------------------------------------------------------------------------
int corr_make(PyObject* args, PyObject* kw, void** out) {
    // The keyword order must match the pointer order in the call below, because the format
    // "O|O&O&O&" makes ref the only required argument and sends each optional one through its
    // converter in that order.
    static const char* kwlist[] = {"ref", "dwell", "nthreads", "n_out", nullptr};
    PyObject* ref_obj;
    // The fields read as name, lowest, highest and default, which matches the type docstring:
    // dwell defaults to 1 and cannot be 0, and n_out defaults to 0, meaning the native length.
    sp_uarg dwell{"dwell", 1, UINT64_MAX, 1}, n_out{"n_out", 0, FFT_MAX_LEN, 0};
    // nthreads is range-checked against the 32-bit signed limits so the later int32_t cast keeps
    // its value; the type docstring says the correlator ignores it.
    ov_iarg nthreads{"nthreads", SP_I32_LO, SP_I32_HI, 1};
    // A converter runs only for an argument that is actually passed, so each omitted argument
    // keeps the default set above.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&O&", (char**)kwlist, &ref_obj, sp_uarg_conv, &dwell,
                                     ov_iarg_conv, &nthreads, sp_uarg_conv, &n_out))
        return -1;
    ov_in ref;
    // The reference may have any shape; it is converted to complex64 and its element count becomes
    // the frame length n.
    if (ov_in_convert(ref_obj, NPY_COMPLEX64, &ref) < 0) return -1;
    const uint64_t n = (uint64_t)ref.n;
    // This rejects an empty array as well as anything longer than FFT_MAX_LEN, so the correlator
    // always gets at least one sample.
    if (n < 1 || n > FFT_MAX_LEN)
        return ov_arg_error("ref length must be in [1, %llu], got %llu", (unsigned long long)FFT_MAX_LEN,
                            (unsigned long long)n);
    // 0 keeps the native length. Any other value must be at least n, because the converter already
    // capped it at FFT_MAX_LEN. For example, n = 1000 refuses n_out = 512 and accepts 4096, giving
    // a lag step of 1000/4096 samples.
    if (n_out.v != 0 && n_out.v < n)
        return ov_arg_error("n_out must be in [%llu, %llu] or 0 (native), got %llu", (unsigned long long)n,
                            (unsigned long long)FFT_MAX_LEN, (unsigned long long)n_out.v);
    // n_out is forwarded as given, so 0 reaches corr_create unresolved, and nthreads narrows to
    // int32_t within the range it was checked against.
    return ov_made(corr_create((const cf32*)ref.data, n, dwell.v, (int32_t)nthreads.v, n_out.v), "corr_create", out);
}

// This adapts the type-erased run slot of ov_block: it casts both buffers to complex64 and passes
// the input count n and the output capacity cap straight to corr_execute, returning its count
// unchanged.
size_t corr_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return corr_execute((corr_state_t*)st, (const cf32*)in, n, (cf32*)out, cap);
}
// The dump size this reports is what execute_max_out returns, so both wrappers built from
// CORR_EXECUTE agree on it.
size_t corr_need(const void* st) { return corr_execute_max_out((const corr_state_t*)st); }
// The minimum input is one whole frame of n samples; the block comment below says a shorter x is
// refused.
size_t corr_min_in(const void* st) { return (size_t)((const corr_state_t*)st)->n; }

// B0: None between dumps; a short x is refused (a frame is n samples).
const ov_block CORR_EXECUTE = {"execute", NPY_COMPLEX64, NPY_COMPLEX64, OV_FAM_B0, false,
                               corr_run, corr_need, nullptr, nullptr, corr_min_in, false};
// The execute and execute_max_out wrappers are built from this one descriptor, so its run, need
// and min_in hooks must describe the same correlator.
OV_BLOCK_FN(corr_py_execute, CORR_EXECUTE)
OV_MAX_OUT_FN(corr_py_max_out, CORR_EXECUTE)

PyMethodDef corr_methods[] = {
    OV_METHOD_RESET("reset() -> None\n\nDiscard the frames folded in since the last dump (count returns to 0).\n"
                    "The reference spectrum is kept: a new reference needs a new Corr."),
    OV_KW_METHOD("execute", corr_py_execute,
                 "execute(x, out) -> ndarray\n\n"
                 "Fold the first n samples of x (read flat as complex64; fewer raise ValueError)\n"
                 "into the coherent accumulator. The cross-spectra of dwell frames are summed\n"
                 "and inverted once: every dwell-th call returns the circular correlation\n"
                 "r[m] = sum_f sum_p conj(ref[p]) x_f[(p + m) mod n] (n_out samples, lag\n"
                 "m * n / n_out when interpolated), the others return None. out (complex64,\n"
                 "optional) needs max(len(x), n_out) elements; a dump then returns a view of it."),
    {"execute_max_out", (PyCFunction)corr_py_max_out, METH_NOARGS,
     "execute_max_out() -> int\n\nSamples a dump writes: n_out."},
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("Corr"),
    {nullptr, nullptr, 0, nullptr},
};

// Every field is read-only. With dwell = 4, count reads 1, 2 and 3 after the first three calls,
// and the fourth call dumps and returns it to 0.
PyGetSetDef corr_getset[] = {
    OV_FIELD_RO("n", corr_state_t, n, OV_U64, "FFT / reference length (samples)."),
    OV_FIELD_RO("n_out", corr_state_t, n_out, OV_U64, "Output length (== n unless decoupled)."),
    OV_FIELD_RO("dwell", corr_state_t, dwell, OV_U64, "Integration depth; dump every dwell calls."),
    OV_FIELD_RO("count", corr_state_t, count, OV_U64,
                "Frames folded in since the last dump; runs from 0 to dwell - 1."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Corr2D ----------------------------------------------------------------------------
int corr2d_make(PyObject* args, PyObject* kw, void** out) {
    // As in Corr, the keyword order must match the converter order in the parse call: ref is
    // required and the five others are optional.
    static const char* kwlist[] = {"ref", "dwell", "nthreads", "ny_out", "nx_out", "col_out", nullptr};
    PyObject* ref_obj;
    // ny_out and nx_out default to 0, which resolves to the reference's own row or column count
    // below.
    sp_uarg dwell{"dwell", 1, UINT64_MAX, 1}, ny_out{"ny_out", 0, FFT_MAX_LEN, 0}, nx_out{"nx_out", 0, FFT_MAX_LEN, 0};
    // col_out defaults to -1; any negative value selects the whole map instead of one lag column.
    ov_iarg nthreads{"nthreads", SP_I32_LO, SP_I32_HI, 1}, col_out{"col_out", SP_I32_LO, SP_I32_HI, -1};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&O&O&O&", (char**)kwlist, &ref_obj, sp_uarg_conv, &dwell,
                                     ov_iarg_conv, &nthreads, sp_uarg_conv, &ny_out, sp_uarg_conv, &nx_out,
                                     ov_iarg_conv, &col_out))
        return -1;
    ov_in ref;
    if (ov_in_convert(ref_obj, NPY_COMPLEX64, &ref) < 0) return -1;
    // Corr2D takes its grid from the array's shape, so unlike Corr it does not read the reference
    // flat regardless of shape.
    if (PyArray_NDIM(ref.arr) != 2) {
        PyErr_SetString(PyExc_ValueError, "ref must be a 2-D (ny, nx) array");
        return -1;
    }
    const npy_intp* dims = PyArray_DIMS(ref.arr);
    const uint64_t ny = (uint64_t)dims[0], nx = (uint64_t)dims[1];
    // Each dimension is bounded before the product is tested, so ny * nx cannot wrap. For example,
    // (1024, 1024) passes at 2^20 and (2^15, 2^14) is refused at 2^29.
    if (ny < 1 || nx < 1 || ny > FFT_MAX_LEN || nx > FFT_MAX_LEN || ny * nx > FFT_MAX_LEN)
        return ov_arg_error("ref size ny * nx must be in [1, %llu] with ny, nx >= 1, got (%llu, %llu)",
                            (unsigned long long)FFT_MAX_LEN, (unsigned long long)ny, (unsigned long long)nx);
    // gy and gx are the resolved output grid, used only by the checks that follow; the raw ny_out
    // and nx_out values, 0 included, still go to corr2d_create.
    const uint64_t gy = ny_out.v ? ny_out.v : ny, gx = nx_out.v ? nx_out.v : nx;
    // An output grid may not be coarser than the reference. For example, ny = 64 refuses ny_out =
    // 32 but accepts 0 or 64.
    if (gy < ny)
        return ov_arg_error("ny_out must be in [%llu, %llu] or 0 (native), got %llu", (unsigned long long)ny,
                            (unsigned long long)FFT_MAX_LEN, (unsigned long long)ny_out.v);
    if (gx < nx)
        return ov_arg_error("nx_out must be in [%llu, %llu] or 0 (native), got %llu", (unsigned long long)nx,
                            (unsigned long long)FFT_MAX_LEN, (unsigned long long)nx_out.v);
    // For example, ny = nx = 2^14 passes natively at 2^28, but nx_out = 2^15 pushes the product to
    // 2^29 and is refused.
    if (gy * gx > FFT_MAX_LEN)  // each at most 2^28: the product cannot wrap
        return ov_arg_error("ny_out * nx_out must be in [1, %llu], got %llu * %llu", (unsigned long long)FFT_MAX_LEN,
                            (unsigned long long)gy, (unsigned long long)gx);
    if (col_out.v >= 0) {
        // The column must exist on the native grid: nx = 100 allows 0 to 99. The cast is safe
        // because this branch only runs for non-negative values.
        if ((uint64_t)col_out.v >= nx)
            return ov_arg_error("col_out must be in [0, %llu] or negative (the whole map), got %lld",
                                (unsigned long long)(nx - 1), col_out.v);
        // Passing ny_out = ny or nx_out = nx explicitly still satisfies this, because the test
        // uses the resolved gy and gx.
        if (gy != ny || gx != nx)
            return ov_arg_error("col_out >= 0 needs the native output grid (ny_out 0 or %llu, nx_out 0 or %llu)",
                                (unsigned long long)ny, (unsigned long long)nx);
        // Lag mode correlates reference row 0 only: every other component
        // must compare equal to zero (-0 does, NaN does not).
        const float* r = static_cast<const float*>(ref.data);
        // Each complex sample is two floats, so row 0 occupies floats 0 to 2*nx - 1 and the scan
        // starts just past it. For ny = 3 and nx = 4 it checks floats 8 to 23.
        for (uint64_t i = 2 * nx; i < 2 * ny * nx; ++i)
            if (!(r[i] == 0.0f))
                return ov_arg_error("col_out >= 0 needs a reference whose rows beyond the first are zero");
    }
    // col_out narrows to int32_t within the range its converter enforced, and a negative value
    // passes through unchanged as the whole-map request.
    return ov_made(corr2d_create((const cf32*)ref.data, ny, nx, dwell.v, (int32_t)nthreads.v, ny_out.v, nx_out.v,
                                 (int32_t)col_out.v),
                   "corr2d_create", out);
}

// This is the same adapter as corr_run, for the 2-D state.
size_t corr2d_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return corr2d_execute((corr2d_state_t*)st, (const cf32*)in, n, (cf32*)out, cap);
}
size_t corr2d_need(const void* st) { return corr2d_execute_max_out((const corr2d_state_t*)st); }
// The minimum input is one whole frame of n samples, which the execute docstring states as ny*nx.
size_t corr2d_min_in(const void* st) { return (size_t)((const corr2d_state_t*)st)->n; }

// This descriptor has the same family and layout as CORR_EXECUTE, but its need hook follows
// corr2d_execute_max_out, so in lag mode a dump is only ny values long.
const ov_block CORR2D_EXECUTE = {"execute", NPY_COMPLEX64, NPY_COMPLEX64, OV_FAM_B0, false,
                                 corr2d_run, corr2d_need, nullptr, nullptr, corr2d_min_in, false};
OV_BLOCK_FN(corr2d_py_execute, CORR2D_EXECUTE)
OV_MAX_OUT_FN(corr2d_py_max_out, CORR2D_EXECUTE)

PyMethodDef corr2d_methods[] = {
    OV_METHOD_RESET("reset() -> None\n\nDiscard the frames folded in since the last dump (count returns to 0)."),
    OV_KW_METHOD("execute", corr2d_py_execute,
                 "execute(x, out) -> ndarray\n\n"
                 "Fold the first ny*nx samples of x (read flat, row-major, as complex64; fewer\n"
                 "raise ValueError) into the coherent accumulator. Every dwell-th call returns\n"
                 "the flat correlation map R(i, j) = sum_f sum_{p,q} conj(ref[p][q])\n"
                 "x_f[(p+i) mod ny][(q+j) mod nx] (n_out samples; ny values R(i, col_out) in\n"
                 "lag mode), the others return None. out (complex64, optional) needs\n"
                 "max(len(x), n_out) elements; a dump then returns a view of it."),
    {"execute_max_out", (PyCFunction)corr2d_py_max_out, METH_NOARGS,
     "execute_max_out() -> int\n\nSamples a dump writes: n_out, which is ny_out*nx_out (ny*nx_out on\n"
     "the native row count) normally, or ny when a lag column was selected."},
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("Corr2D"),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only as in Corr. n_out reports ny in lag mode rather than the grid product.
PyGetSetDef corr2d_getset[] = {
    OV_FIELD_RO("ny", corr2d_state_t, ny, OV_U64, "Reference / frame rows."),
    OV_FIELD_RO("nx", corr2d_state_t, nx, OV_U64, "Reference / frame columns."),
    OV_FIELD_RO("ny_out", corr2d_state_t, ny_out, OV_U64, "Output grid rows (== ny unless interpolated)."),
    OV_FIELD_RO("nx_out", corr2d_state_t, nx_out, OV_U64, "Output grid columns (== nx unless interpolated)."),
    OV_FIELD_RO("n_out", corr2d_state_t, n_out, OV_U64,
                "ny_out * nx_out \xe2\x80\x94 output element count. In lag mode, ny."),
    OV_FIELD_RO("dwell", corr2d_state_t, dwell, OV_U64, "Integration depth; dump every dwell calls."),
    OV_FIELD_RO("count", corr2d_state_t, count, OV_U64,
                "Frames folded in since the last dump; runs from 0 to dwell - 1."),
    OV_FIELD_RO("col_out", corr2d_state_t, col_out, OV_I32, "Output column, or < 0 for the full map."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These are the two static type objects that the setup functions below fill in; they are local to
// this file.
ov_type CORR_TYPE, CORR2D_TYPE;

}  // namespace

// This fills the static CORR_TYPE with its name, docstring, method and getset tables, and an ops
// table of the core functions cast to the untyped signatures ov_type expects, then returns its
// address. The last ops slot is left null.
ov_type* spectral_corr_type() {
    ov_type_setup(&CORR_TYPE, "spectral.Corr",
                  "Corr(ref, dwell=1, nthreads=1, n_out=0)\n\n"
                  "FFT cross-correlator against a fixed reference (read flat as complex64; n =\n"
                  "its length, 1 to 2^28), integrating coherently over dwell frames (dwell >= 1).\n"
                  "n_out (0 = n, else n to 2^28) interpolates the output on a zero-padded grid of\n"
                  "n_out points. The result is scaled by 1/n, so a noiseless match peaks at\n"
                  "dwell * sum(|ref|^2). nthreads is accepted for compatibility and ignored. An\n"
                  "argument out of range raises ValueError naming it.",
                  corr_methods, corr_getset,
                  ov_ops{(void (*)(void*))corr_destroy, corr_make, (void (*)(void*))corr_reset,
                         (size_t(*)(const void*))corr_state_bytes,
                         (void (*)(const void*, uint8_t*))corr_get_state,
                         (int (*)(void*, const uint8_t*, size_t))corr_set_state, nullptr});
    return &CORR_TYPE;
}

// This is the Corr2D counterpart of spectral_corr_type, filling CORR2D_TYPE from the corr2d core
// functions in the same slot order.
ov_type* spectral_corr2d_type() {
    ov_type_setup(&CORR2D_TYPE, "spectral.Corr2D",
                  "Corr2D(ref, dwell=1, nthreads=1, ny_out=0, nx_out=0, col_out=-1)\n\n"
                  "2-D FFT cross-correlator against a fixed (ny, nx) reference (a 2-D array,\n"
                  "converted to complex64), circular in both dimensions, integrating coherently\n"
                  "over dwell >= 1 frames. ny_out, nx_out (0 = native, else at least ny, nx)\n"
                  "interpolate the map on a zero-padded grid. A reference whose rows beyond the\n"
                  "first are all zero is correlated row by row with 1-D FFTs (scaled by 1/nx;\n"
                  "the 2-D map is scaled by 1/(ny*nx)); col_out >= 0 then selects one lag column,\n"
                  "computed by a direct sum on the native grid. ny*nx and ny_out*nx_out are at\n"
                  "most 2^28. nthreads is accepted and ignored. An argument out of range raises\n"
                  "ValueError naming it.",
                  corr2d_methods, corr2d_getset,
                  ov_ops{(void (*)(void*))corr2d_destroy, corr2d_make, (void (*)(void*))corr2d_reset,
                         (size_t(*)(const void*))corr2d_state_bytes,
                         (void (*)(const void*, uint8_t*))corr2d_get_state,
                         (int (*)(void*, const uint8_t*, size_t))corr2d_set_state, nullptr});
    return &CORR2D_TYPE;
}
