// Python faces of the window and spectrum cores.  Stateless; every call runs
// with the interpreter lock held (the cores are short element loops).
#include "spectral/spectral_funcs.h"

#include <cmath>

#include "spectral/spectral_args.h"

#include "spectral/spectrum.h"
#include "spectral/window.h"

namespace {

// The window fillers write into the caller's array, so it must be usable as
// an output buffer as it is: an aligned, native, writeable, C-contiguous
// float32 ndarray.
int window_arg(PyObject* w, ov_out* out) {
    // None is refused before ov_out_check runs, and it gets the same TypeError as an array that
    // fails the check.
    if (w != Py_None && ov_out_check(w, NPY_FLOAT32, out) == 0) return 0;
    // Replaces the shared check's text, which names `out`.
    PyErr_SetString(PyExc_TypeError, "w must be a writable, C-contiguous ndarray of the output dtype");
    // The check's own error is overwritten, so the caller sees only this message about w.
    return -1;
}

// Shared by the three window functions. fill gets the array's data pointer and its total element
// count and writes the window in place; a fill with no room to write the window is stopped earlier
// by window_arg.
template <class Fill> PyObject* fill_window(PyObject* w, Fill fill) {
    ov_out out;
    if (window_arg(w, &out) < 0) return nullptr;
    // out.n counts every element of the array, so any shape that passes the check is filled as one
    // flat window.
    fill((float*)out.data, (size_t)out.n);
    Py_RETURN_NONE;
}

// The one-array float32 functions: the array parsed with format "O" under the
// keyword `name` and converted.
int f32_arg(PyObject* args, PyObject* kw, const char* name, ov_in* in) {
    // Not static, since the keyword name changes from call to call; it lives only for this call,
    // which is all the parser needs.
    const char* kwl[] = {name, nullptr};
    PyObject* a;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char**)kwl, &a)) return -1;
    // Returns the conversion result: 0 on success, negative with an error set.
    return ov_in_convert(a, NPY_FLOAT32, in);
}

PyObject* f_kaiser_enbw(PyObject*, PyObject* args, PyObject* kw) {
    ov_in in;
    // Any array convertible to float32 is accepted and read flat; the core sums in double.
    if (f32_arg(args, kw, "w", &in) < 0) return nullptr;
    return PyFloat_FromDouble(kaiser_enbw((const float*)in.data, (size_t)in.n));
}

PyObject* f_kaiser_window(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwl[] = {"w", "beta", nullptr};
    PyObject* w;
    float beta;  // any value: an infinite beta gives the limit window, NaN a NaN window
    // Only a parse error stops the call; beta has no range check here.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Of", (char**)kwl, &w, &beta)) return nullptr;
    // The lambda captures beta by value, adapting the three-argument kaiser_window to
    // fill_window's (pointer, count) form.
    return fill_window(w, [beta](float* p, size_t n) { kaiser_window(p, n, beta); });
}

PyObject* f_kaiser_beta_for_sidelobe(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwl[] = {"atten_db", nullptr};
    double a;
    // atten_db is passed as it is; the core maps values at or below 13.26, and nan, to beta 0.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d", (char**)kwl, &a)) return nullptr;
    return PyFloat_FromDouble(kaiser_beta_for_sidelobe(a));
}

PyObject* f_hann_window(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwl[] = {"w", nullptr};
    PyObject* w;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char**)kwl, &w)) return nullptr;
    // hann_window is passed directly, so its signature must match (float*, size_t).
    return fill_window(w, hann_window);
}

PyObject* f_blackman_harris_window(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwl[] = {"w", nullptr};
    PyObject* w;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char**)kwl, &w)) return nullptr;
    // Same path as hann_window.
    return fill_window(w, blackman_harris_window);
}

// Converts x to `in_type` and returns a new float32 array of its size filled
// by conv(x, n, out).
template <class Conv> PyObject* to_db(PyObject* x, int in_type, Conv conv) {
    // Converts x to in_type, then allocates the float32 result with the same element count; conv
    // then fills it.
    ov_in in;
    if (ov_in_convert(x, in_type, &in) < 0) return nullptr;
    PyArrayObject* r = ov_new_array(NPY_FLOAT32, in.n);
    if (!r) return nullptr;
    // conv gets the raw converted buffer and casts it to its own element type, so in_type has to
    // match that cast.
    conv(in.data, (size_t)in.n, (float*)PyArray_DATA(r));
    // The new array is returned as is, with its reference passed to the caller.
    return (PyObject*)r;
}

PyObject* f_magnitude_db_cf32(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwl[] = {"x", "lin_floor", "offset_db", nullptr};
    PyObject* x;
    float lin_floor, offset_db;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Off", (char**)kwl, &x, &lin_floor, &offset_db))
        return nullptr;
    // lin_floor and offset_db are captured by value and given to the core on each call; x is read
    // as complex64.
    return to_db(x, NPY_COMPLEX64, [=](const void* p, size_t n, float* o) {
        magnitude_db_cf32((const std::complex<float>*)p, n, o, lin_floor, offset_db);
    });
}

PyObject* f_magnitude_db_cf64(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwl[] = {"x", "lin_floor", "offset_db", nullptr};
    PyObject* x;
    // The floor is a double here, while the cf32 path uses a float, because the cf64 core compares
    // magnitudes in double.
    double lin_floor;
    float offset_db;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Odf", (char**)kwl, &x, &lin_floor, &offset_db))
        return nullptr;
    return to_db(x, NPY_COMPLEX128, [=](const void* p, size_t n, float* o) {
        magnitude_db_cf64((const std::complex<double>*)p, n, o, lin_floor, offset_db);
    });
}

// Builds the Python list of (freq_norm, db) tuples. PyList_SET_ITEM takes over each tuple's
// reference, so a failure part way releases only the list, which also frees the tuples already
// stored.
PyObject* peaks_to_list(const ov_peak_t* pk, size_t m) {
    PyObject* list = PyList_New((Py_ssize_t)m);
    if (!list) return nullptr;
    for (size_t i = 0; i < m; ++i) {
        PyObject* t = Py_BuildValue("(dd)", (double)pk[i].freq_norm, (double)pk[i].db);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, (Py_ssize_t)i, t);
    }
    return list;
}

PyObject* f_find_peaks_f32(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwl[] = {"db", "n_peaks", "min_db", nullptr};
    PyObject* db;
    // n_peaks may be any uint64, including 0, which gives an empty list.
    sp_uarg np_arg{"n_peaks", 0, UINT64_MAX, 0};
    float min_db;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO&f", (char**)kwl, &db, sp_uarg_conv, &np_arg, &min_db))
        return nullptr;
    const uint64_t n_peaks = np_arg.v;
    size_t bytes;
    // Refuses a peak count whose byte size would not fit size_t, before any allocation, by raising
    // MemoryError.
    if (n_peaks > SIZE_MAX || !ov_mul_ok((size_t)n_peaks, sizeof(ov_peak_t), &bytes))
        return PyErr_NoMemory();
    ov_in in;
    // The array is converted only after the count check, so a count that is too large fails
    // without touching db.
    if (ov_in_convert(db, NPY_FLOAT32, &in) < 0) return nullptr;
    // The core never returns more than find_peaks_max(n) peaks, so room for
    // more would only be an allocation of the caller's choosing.
    size_t room = find_peaks_max((size_t)in.n);
    // room = min(n_peaks, find_peaks_max(N)). For example, n_peaks = 10^9 on a 32-bin spectrum
    // allocates only find_peaks_max(32) output slots.
    if ((size_t)n_peaks < room) room = (size_t)n_peaks;
    // The candidate block is ours too, so exhausted memory raises instead of
    // reading as "no peak".
    const size_t n_cand = find_peaks_max((size_t)in.n);
    // A single block holds room output slots followed by n_cand candidate slots; pk + room is
    // where the candidate area starts.
    ov_peak_t* pk = (ov_peak_t*)PyMem_Malloc((room + n_cand) * sizeof(ov_peak_t));
    if (!pk) return PyErr_NoMemory();
    // m is the number of peaks written to the front of pk, at most room.
    const size_t m = find_peaks_f32_into((const float*)in.data, (size_t)in.n, room, min_db, pk, pk + room);
    PyObject* r = peaks_to_list(pk, m);
    // The tuples copy the values, so the block can be freed whether or not the list was built.
    PyMem_Free(pk);
    return r;
}

PyObject* f_obw_from_power(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwl[] = {"pwr", "fs", "frac", nullptr};
    PyObject* pwr;
    // Open at both ends: fs must be strictly positive and finite. The 0.0 default is never used
    // because fs is required.
    ov_darg fs{"fs", 0.0, INFINITY, OV_LO_OPEN | OV_HI_OPEN, 0.0};
    double frac;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO&d", (char**)kwl, &pwr, ov_darg_conv, &fs, &frac)) return nullptr;
    ov_in in;
    if (ov_in_convert(pwr, NPY_FLOAT64, &in) < 0) return nullptr;
    // pwr is read flat as float64; frac goes to the core unchecked, and the core handles nan or
    // out-of-range values as documented.
    return PyFloat_FromDouble(obw_from_power((const double*)in.data, (size_t)in.n, fs.v, frac));
}

PyObject* f_noise_floor_db(PyObject*, PyObject* args, PyObject* kw) {
    ov_in in;
    // db is read flat as float32; the core sorts a copy, not the caller's array.
    if (f32_arg(args, kw, "db", &in) < 0) return nullptr;
    // The sort's copy is ours, so exhausted memory raises instead of reading
    // as a floor of 0 dB.
    float* scratch = (float*)PyMem_Malloc(in.n ? (size_t)in.n * sizeof(float) : 1);
    if (!scratch) return PyErr_NoMemory();
    // The core fills scratch as its sort copy and returns the median, which is 0.0 for an empty
    // array.
    const double med = noise_floor_db_into((const float*)in.data, (size_t)in.n, scratch);
    PyMem_Free(scratch);
    return PyFloat_FromDouble(med);
}

}  // namespace

// Module-level functions, ending at the null sentinel; none of them keeps state between calls.
PyMethodDef ov_spectral_functions[] = {
    OV_KW_METHOD("kaiser_enbw", f_kaiser_enbw,
                 "kaiser_enbw(w) -> float\n\n"
                 "Equivalent noise bandwidth of a window, in bins: N * sum(w**2) / sum(w)**2,\n"
                 "accumulated in double (w is read as float32, any shape, flat). Works for any\n"
                 "window; an empty or all-zero window gives nan.\n\n"
                 "    >>> w = numpy.zeros(8, numpy.float32); spectral.hann_window(w)\n"
                 "    >>> round(spectral.kaiser_enbw(w), 4)\n"
                 "    1.7143"),
    OV_KW_METHOD("kaiser_window", f_kaiser_window,
                 "kaiser_window(w, beta) -> None\n\n"
                 "Fills the float32 array w (writable, C-contiguous) with the symmetric Kaiser\n"
                 "window w[j] = I0(beta * sqrt(1 - x**2)) / I0(beta), x = (j - (N-1)/2) * 2/(N-1),\n"
                 "I0 summed as a power series until its terms no longer change the sum.\n"
                 "N = 1 gives 1; a negative beta gives the window of |beta|.\n\n"
                 "    >>> w = numpy.zeros(8, numpy.float32); spectral.kaiser_window(w, 6.0)\n"
                 "    >>> w.round(4)  # 0.0149 0.1998 0.5913 0.9454 0.9454 0.5913 0.1998 0.0149"),
    OV_KW_METHOD("kaiser_beta_for_sidelobe", f_kaiser_beta_for_sidelobe,
                 "kaiser_beta_for_sidelobe(atten_db) -> float\n\n"
                 "Kaiser beta whose window has its peak sidelobe atten_db (A) below the main\n"
                 "lobe (the window's own sidelobes, not the FIR design formula):\n"
                 "  A > 60:          0.12438 * A + 0.783594\n"
                 "  13.26 < A <= 60: 0.76609 * (A - 13.26)**0.4 + 0.09834 * (A - 13.26)\n"
                 "  otherwise (nan): 0.0\n\n"
                 "    >>> round(spectral.kaiser_beta_for_sidelobe(90.0), 3)\n"
                 "    11.978"),
    OV_KW_METHOD("hann_window", f_hann_window,
                 "hann_window(w) -> None\n\n"
                 "Fills the float32 array w (writable, C-contiguous) with the symmetric Hann\n"
                 "window 0.5 - 0.5 * cos(2*pi*k/(N-1)); the ends are exactly 0, N = 1 gives 1.\n\n"
                 "    >>> w = numpy.zeros(8, numpy.float32); spectral.hann_window(w)\n"
                 "    >>> w.round(4)  # 0.0 0.1883 0.6113 0.9505 0.9505 0.6113 0.1883 0.0"),
    OV_KW_METHOD("blackman_harris_window", f_blackman_harris_window,
                 "blackman_harris_window(w) -> None\n\n"
                 "Fills the float32 array w (writable, C-contiguous) with the symmetric minimum\n"
                 "4-term Blackman-Harris window, theta = 2*pi*k/(N-1):\n"
                 "  0.35875 - 0.48829 cos(theta) + 0.14128 cos(2 theta) - 0.01168 cos(3 theta)\n"
                 "N = 1 gives 1.\n\n"
                 "    >>> w = numpy.zeros(8, numpy.float32); spectral.blackman_harris_window(w)\n"
                 "    >>> w.round(4)  # 0.0001 0.0334 0.3328 0.8894 0.8894 0.3328 0.0334 0.0001"),
    OV_KW_METHOD("magnitude_db_cf32", f_magnitude_db_cf32,
                 "magnitude_db_cf32(x, lin_floor, offset_db) -> ndarray\n\n"
                 "New float32 array of 20*log10(max(|x|, lin_floor)) + offset_db, x read as\n"
                 "complex64, all in single precision. A nan magnitude stays nan.\n\n"
                 "    >>> spectral.magnitude_db_cf32([1, 0.1, 0], 1e-12, 0.0)\n"
                 "    array([   0.,  -20., -240.], dtype=float32)"),
    OV_KW_METHOD("magnitude_db_cf64", f_magnitude_db_cf64,
                 "magnitude_db_cf64(x, lin_floor, offset_db) -> ndarray\n\n"
                 "New float32 array of 20*log10(max(|x|, lin_floor)) + offset_db, x read as\n"
                 "complex128; magnitude and logarithm in double, the offset added in float.\n\n"
                 "    >>> spectral.magnitude_db_cf64([1, 10], 1e-12, 0.0)\n"
                 "    array([ 0., 20.], dtype=float32)"),
    OV_KW_METHOD("find_peaks_f32", f_find_peaks_f32,
                 "find_peaks_f32(db, n_peaks, min_db) -> list\n\n"
                 "Up to n_peaks peaks of a DC-centred dB spectrum (float32, DC at bin N//2),\n"
                 "strongest first (equal levels in bin order, NaN levels last), as\n"
                 "(freq_norm, level) tuples. Bin k is a peak when\n"
                 "db[k] > min_db, db[k] > db[k-1] and db[k] >= db[k+1]; a parabola through the\n"
                 "three bins refines it: d = 0.5*(y- - y+)/(y- - 2*y0 + y+) clamped to +-0.5,\n"
                 "freq_norm = (k - N//2 + d)/N cycles per sample, level = y0 - 0.25*(y- - y+)*d.\n"
                 "Fewer than 3 bins or n_peaks = 0 give [].\n\n"
                 "    >>> db = numpy.full(32, -60, numpy.float32); db[7:10] = [-15, -10, -15]\n"
                 "    >>> spectral.find_peaks_f32(db, 4, -30.0)\n"
                 "    [(-0.25, -10.0)]"),
    OV_KW_METHOD("obw_from_power", f_obw_from_power,
                 "obw_from_power(pwr, fs, frac) -> float\n\n"
                 "Occupied bandwidth holding the central fraction frac of the power in pwr\n"
                 "(float64 bins), in the unit of fs: (end - start + 1) * fs / N, start being the\n"
                 "first bin where the running sum reaches (1 - frac)/2 of the total and end the\n"
                 "first where it reaches (1 + frac)/2 (the last bin when never). When the start\n"
                 "level is never reached first (frac nan or outside (0, 1)) start is bin 0.\n"
                 "An empty array or a total power <= 0 gives 0.0. fs must be positive and finite\n"
                 "(ValueError otherwise).\n\n"
                 "    >>> spectral.obw_from_power([0, 1, 1, 0], 4.0, 0.5)\n"
                 "    2.0"),
    OV_KW_METHOD("noise_floor_db", f_noise_floor_db,
                 "noise_floor_db(db) -> float\n\n"
                 "Median of db (read as float32): the middle value for odd N, the mean of the\n"
                 "two middle values for even N, 0.0 for an empty array. nan sorts after every\n"
                 "number.\n\n"
                 "    >>> spectral.noise_floor_db([3, 1, 2, 4])\n"
                 "    2.5"),
    {nullptr, nullptr, 0, nullptr},
};
