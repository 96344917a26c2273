// Python faces of the correlation detectors: CorrDetector and CorrDetector2D.
#include <algorithm>
#include <complex>

#include "spectral/corr_bind.h"
#include "spectral/detector.h"
#include "spectral/spectral_args.h"

namespace {
using cf32 = std::complex<float>;

// The words noise_mode accepts, ended by a nullptr sentinel; det_parse matches the parsed string
// against them and a negative result means none matched.
const char* const NOISE_WORDS[] = {"mean", "median", "min", "max", nullptr};

// Longest frame: the state blob (the correlator's 8 n bytes and the ring's
// 8 ring_cap, ring_cap < 2 n) must fit its 32-bit size field.
constexpr uint64_t DET_MAX_N = uint64_t(1) << 27;

// Constructor arguments shared by both detector types; the member initialisers are the
// Python-level defaults, which an omitted argument keeps (dwell 1, a noise range covering every
// bin, mode "mean", threshold 0). ref is the object as passed, a borrowed reference from argument
// parsing.
struct det_args {
    PyObject* ref;
    sp_uarg dwell{"dwell", 1, UINT64_MAX, 1};
    sp_uarg noise_lo{"noise_lo", 0, UINT64_MAX, 0}, noise_hi{"noise_hi", 0, UINT64_MAX, UINT64_MAX};
    const char* noise_mode = "mean";
    float threshold = 0.0f;
    // nthreads is parsed and range-checked as a 32-bit integer even though the core ignores it.
    ov_iarg nthreads{"nthreads", SP_I32_LO, SP_I32_HI, 1};
    int mode = 0;
};

// Parses "O|KKKsfi" (every integer checked by name at full width) and the
// noise word, then converts ref.  Returns 0 or -1.
int det_parse(PyObject* args, PyObject* kw, det_args* a, ov_in* ref) {
    // Keyword order matches the positional order of the format string; the trailing nullptr ends
    // the list as PyArg_ParseTupleAndKeywords requires.
    static const char* kwlist[] = {"ref", "dwell", "noise_lo", "noise_hi", "noise_mode", "threshold", "nthreads",
                                   nullptr};
    // Each O& slot hands the raw object and its field to a converter; s takes noise_mode as a C
    // string and f takes threshold as a float.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&O&sfO&", (char**)kwlist, &a->ref, sp_uarg_conv, &a->dwell,
                                     sp_uarg_conv, &a->noise_lo, sp_uarg_conv, &a->noise_hi, &a->noise_mode,
                                     &a->threshold, ov_iarg_conv, &a->nthreads))
        return -1;
    // The noise word is checked before ref is converted, so an unknown word fails without touching
    // the array.
    if ((a->mode = ov_enum(a->noise_mode, "noise_mode", NOISE_WORDS)) < 0) return -1;
    // ref becomes a complex64 array whatever its input dtype; the make functions read its count
    // and shape afterwards.
    return ov_in_convert(a->ref, NPY_COMPLEX64, ref);
}

// Reports both dimensions as given, e.g. a (0, 5) ref, or a (16384, 16384) ref whose 2^28 cells
// exceed DET_MAX_N.
int det_size_error(uint64_t ny, uint64_t nx) {
    return ov_arg_error("ref size ny * nx must be in [1, %llu] with ny, nx >= 1, got (%llu, %llu)",
                        (unsigned long long)DET_MAX_N, (unsigned long long)ny, (unsigned long long)nx);
}

// CorrDetector's constructor: the frame length is the total element count of the converted ref, so
// a ref of any shape is taken flat.
int det1_make(PyObject* args, PyObject* kw, void** out) {
    det_args a;
    ov_in ref;
    if (det_parse(args, kw, &a, &ref) < 0) return -1;
    const uint64_t n = (uint64_t)ref.n;
    if (n < 1 || n > DET_MAX_N)
        return ov_arg_error("ref length must be in [1, %llu], got %llu", (unsigned long long)DET_MAX_N,
                            (unsigned long long)n);
    return ov_made(detector_create((const cf32*)ref.data, n, a.dwell.v, a.noise_lo.v, a.noise_hi.v, (uint32_t)a.mode,
                                   a.threshold, (int32_t)a.nthreads.v),
                   "detector_create", out);
}

// CorrDetector2D's constructor: unlike det1_make it demands exactly two dimensions and takes ny
// and nx from the shape.
int det2_make(PyObject* args, PyObject* kw, void** out) {
    det_args a;
    ov_in ref;
    if (det_parse(args, kw, &a, &ref) < 0) return -1;
    if (PyArray_NDIM(ref.arr) != 2) {
        PyErr_SetString(PyExc_ValueError, "ref must be a 2-D array");
        return -1;
    }
    const npy_intp* dims = PyArray_DIMS(ref.arr);
    const uint64_t ny = (uint64_t)dims[0], nx = (uint64_t)dims[1];
    // Each dimension is bounded by 2^27 before the product is formed, so ny * nx is at most 2^54
    // and cannot wrap in 64 bits.
    if (ny < 1 || nx < 1 || ny > DET_MAX_N || nx > DET_MAX_N || ny * nx > DET_MAX_N) return det_size_error(ny, nx);
    return ov_made(detector2d_create((const cf32*)ref.data, ny, nx, a.dwell.v, a.noise_lo.v, a.noise_hi.v,
                                     (uint32_t)a.mode, a.threshold, (int32_t)a.nthreads.v),
                   "detector2d_create", out);
}

// The core and record of each type, for the shared methods below.
struct det1_face {
    using D = detector_state_t;
    using R = det_result_t;
    // Adapter passed as F to det_py_push and the getters: D is the core state, R one detection
    // record, and these four operations are all the shared code needs.
    static size_t push(D* d, const cf32* x, uint64_t n, R* r, uint64_t cap) { return detector_push(d, x, n, r, cap); }
    // K carries the lag as an unsigned 64-bit integer; the three float measurements are widened to
    // double for the d slots.
    static PyObject* tuple(const R& r) {
        return Py_BuildValue("(Kddd)", (unsigned long long)r.lag, (double)r.peak_mag, (double)r.noise_est,
                             (double)r.test_stat);
    }
    // dwell and count live in the correlator sub-state behind d->corr, which is why the getset
    // tables reach them through getters instead of field entries.
    static uint64_t dwell(const D* d) { return d->corr->dwell; }
    static uint64_t count(const D* d) { return d->corr->count; }
};
// Same interface for the 2-D core; its record locates the peak by row and column, giving
// five-element tuples.
struct det2_face {
    using D = detector2d_state_t;
    using R = det_result2d_t;
    static size_t push(D* d, const cf32* x, uint64_t n, R* r, uint64_t cap) {
        return detector2d_push(d, x, n, r, cap);
    }
    static PyObject* tuple(const R& r) {
        return Py_BuildValue("(KKddd)", (unsigned long long)r.row, (unsigned long long)r.col, (double)r.peak_mag,
                             (double)r.noise_est, (double)r.test_stat);
    }
    static uint64_t dwell(const D* d) { return d->corr->dwell; }
    static uint64_t count(const D* d) { return d->corr->count; }
};

// Frames per piece of x: x is fed in pieces so that the record buffer grows
// with the detections found, not with len(x).
constexpr uint64_t PIECE_FRAMES = 1024;

// Records kept in C memory until the core has taken all of x.
template <class R>
struct rec_buf {
    // p holds cap records of which the first len are filled; the destructor frees it on every exit
    // from det_py_push, early error returns included.
    R* p = nullptr;
    size_t len = 0, cap = 0;
    ~rec_buf() { PyMem_Free(p); }
    // Makes room for `more` records past len; false when memory runs out.
    bool reserve(size_t more) {
        size_t want;
        if (!ov_add_ok(len, more, &want)) return false;
        if (want <= cap) return true;
        // Doubles the capacity, saturating at SIZE_MAX, but never below want: cap 0 with want 1026
        // gives 1026, then len 10 plus 1026 more asks 1036 and grows to 2052.
        size_t grown = cap > SIZE_MAX / 2 ? SIZE_MAX : cap * 2;
        if (grown < want) grown = want;
        size_t bytes;
        if (!ov_mul_ok(grown, sizeof(R), &bytes) || bytes > (size_t)PY_SSIZE_T_MAX) return false;
        // A failed realloc leaves the old block in place, so p changes only on success and the
        // destructor still frees the original.
        R* q = static_cast<R*>(PyMem_Realloc(p, bytes));
        if (!q) return false;
        p = q;
        cap = grown;
        return true;
    }
};

// The core takes all of x before any Python object of the result is made:
// building the tuples can start a collection whose finalizers destroy or
// re-initialise the detector, which is then no longer used.
template <class F>
PyObject* det_py_push(PyObject* self, PyObject* x) {
    if (!ov_guard(self)) return nullptr;
    ov_in in;
    // x is read flat, so any shape feeds its samples in memory order.
    if (ov_in_convert(x, NPY_COMPLEX64, &in) < 0) return nullptr;
    rec_buf<typename F::R> recs;
    {
        ov_hold h(self);  // conversion may have run Python code: fetched after it
        if (!h) return nullptr;
        typename F::D* d = h.state<typename F::D>();
        // When the ring copy made at a fork failed, the state is not fed and push raises
        // MemoryError.
        if (mirror_ring_lost(d->ring)) {
            PyErr_SetString(PyExc_MemoryError, "the sample ring could not be copied when the process forked");
            return nullptr;
        }
        // A total of 0 skips the loop and yields an empty list.
        const uint64_t n = d->n, total = (uint64_t)in.n;
        // With n at most 2^27, a 1024-frame piece stays below 2^37 samples, so the product cannot
        // overflow.
        const uint64_t piece = PIECE_FRAMES * n;
        // A piece completes at most (held + piece) / n frames, held <= ring_cap.
        const uint64_t room = (d->ring_cap + piece) / n + 1;
        const cf32* p = static_cast<const cf32*>(in.data);
        for (uint64_t done = 0; done < total;) {
            // Reserving before every piece, not once for all of x, keeps the buffer in step with
            // the detections found; room can pass SIZE_MAX only where size_t is narrower than 64
            // bits.
            if (room > SIZE_MAX || !recs.reserve((size_t)room)) return PyErr_NoMemory();
            const uint64_t len = std::min(piece, total - done);
            // The core writes at most room records just past len and returns how many it wrote, so
            // records keep the order in which frames completed.
            recs.len += F::push(d, p + done, len, recs.p + recs.len, room);
            done += len;
        }
    }
    in.release();
    // If PyList_New fails the loop never runs and null is returned.
    PyObject* list = PyList_New((Py_ssize_t)recs.len);
    for (size_t i = 0; list && i < recs.len; ++i) {
        PyObject* t = F::tuple(recs.p[i]);
        // A failed tuple drops the whole list, releasing the slots already filled.
        if (!t) {
            Py_CLEAR(list);
            break;
        }
        // PyList_SET_ITEM takes over t's reference, so t is not released here.
        PyList_SET_ITEM(list, (Py_ssize_t)i, t);
    }
    return list;
}

// PyCapsule_GetPointer in the destructor must be given this same name.
constexpr char CORR_OUT_CAPSULE[] = "orvane.spectral.corr_out";

// Runs when the capsule behind a last_corr array dies and returns the reference that the getter
// took.
void corr_out_capsule_free(PyObject* cap) {
    detector_corr_release(static_cast<cf32*>(PyCapsule_GetPointer(cap, CORR_OUT_CAPSULE)));
}

// A view of the latest dump whose base holds a reference to the buffer, so
// it stays readable after the detector is destroyed.
template <class F>
PyObject* det_get_last_corr(PyObject* self, void*) {
    typename F::D* d = ov_state<typename F::D>(self);
    if (!d) return nullptr;
    // have_corr is false until the first dump, so last_corr reads None until then.
    if (!d->have_corr) Py_RETURN_NONE;
    // Everything needed of the record is taken before the first allocation,
    // which may run a finalizer that destroys the detector.
    cf32* buf = d->corr_out;
    npy_intp len = (npy_intp)d->n;
    // The retain gives the capsule its own reference, which keeps the buffer alive after the
    // detector is destroyed.
    detector_corr_retain(buf);
    PyObject* cap = PyCapsule_New(buf, CORR_OUT_CAPSULE, corr_out_capsule_free);
    // Without a capsule no destructor will run, so the retain is undone here by hand.
    if (!cap) {
        detector_corr_release(buf);
        return nullptr;
    }
    // The array wraps buf without copying: n complex64 values, which for the 2-D type is ny * nx
    // in row-major order.
    PyObject* arr = PyArray_SimpleNewFromData(1, &len, NPY_COMPLEX64, buf);
    if (!arr || PyArray_SetBaseObject((PyArrayObject*)arr, cap) < 0) {
        Py_XDECREF(arr);
        Py_DECREF(cap);
        return nullptr;
    }
    return arr;
}

// Reads through the face so one template serves both types; a null state yields null.
template <class F>
PyObject* det_get_dwell(PyObject* self, void*) {
    typename F::D* d = ov_state<typename F::D>(self);
    return d ? PyLong_FromUnsignedLongLong(F::dwell(d)) : nullptr;
}
template <class F>
PyObject* det_get_count(PyObject* self, void*) {
    typename F::D* d = ov_state<typename F::D>(self);
    return d ? PyLong_FromUnsignedLongLong(F::count(d)) : nullptr;
}

// The record layout is spliced in by string-literal concatenation, so each type documents its own
// tuple.
#define PUSH_DOC(rec)                                                                                 \
    "push(x) -> list\n\n"                                                                             \
    "Stream x (read flat as complex64) through the ring: every complete frame of n\n"                 \
    "samples is correlated, every dwell-th frame dumps, and each dump whose test\n"                   \
    "statistic peak/noise exceeds threshold (every dump when threshold is 0) gives\n"                 \
    "a tuple " rec ". All of x is taken; samples short of a frame wait for\n"                         \
    "the next push. Returns the detections in order (an empty list when none)."

#define RESET_DOC "reset() -> None\n\nEmpty the ring and the correlator's accumulator; last_corr reads None again."

#define LAST_CORR_DOC(what)                                                                           \
    "The correlation of the latest dump (complex64, n samples" what "), or None before\n"            \
    "any dump. A view, not a copy: the next dump overwrites it; it stays readable after\n"            \
    "destroy()."

// push is METH_O, taking x as its single argument; the other entries come from shared macros.
PyMethodDef det1_methods[] = {
    {"push", (PyCFunction)det_py_push<det1_face>, METH_O, PUSH_DOC("(lag, peak_mag, noise_est, test_stat)")},
    OV_METHOD_RESET(RESET_DOC),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("CorrDetector"),
    {nullptr, nullptr, 0, nullptr},
};

// Expanded with the state type T, so each getset table reads these fields from its own struct.
#define DET_COMMON_FIELDS(T)                                                                                   \
    OV_FIELD_RO("ring_cap", T, ring_cap, OV_U64, "Logical capacity of the sample ring (samples)."),          \
    OV_FIELD_RO("noise_lo", T, noise_lo, OV_U64, "First noise bin (inclusive), clamped and ordered."),       \
    OV_FIELD_RO("noise_hi", T, noise_hi, OV_U64, "Last noise bin (inclusive), clamped and ordered."),        \
    OV_FIELD_RO("threshold", T, threshold, OV_F32, "Detection threshold on peak/noise (0: every dump).")

PyGetSetDef det1_getset[] = {
    OV_FIELD_RO("n", detector_state_t, n, OV_U64, "Frame / reference length (samples)."),
    {"dwell", det_get_dwell<det1_face>, nullptr, "Frames per dump (the correlator's dwell).", nullptr},
    {"count", det_get_count<det1_face>, nullptr, "Frames accumulated toward the next dump (0 .. dwell - 1).",
     nullptr},
    DET_COMMON_FIELDS(detector_state_t),
    {"last_corr", det_get_last_corr<det1_face>, nullptr, LAST_CORR_DOC(""), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef det2_methods[] = {
    {"push", (PyCFunction)det_py_push<det2_face>, METH_O,
     PUSH_DOC("(row, col, peak_mag, noise_est, test_stat)")},
    OV_METHOD_RESET(RESET_DOC),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("CorrDetector2D"),
    {nullptr, nullptr, 0, nullptr},
};

// Adds ny and nx; n here is their product.
PyGetSetDef det2_getset[] = {
    OV_FIELD_RO("n", detector2d_state_t, n, OV_U64, "Frame size ny * nx (samples)."),
    OV_FIELD_RO("ny", detector2d_state_t, ny, OV_U64, "Reference / frame rows."),
    OV_FIELD_RO("nx", detector2d_state_t, nx, OV_U64, "Reference / frame columns."),
    {"dwell", det_get_dwell<det2_face>, nullptr, "Frames per dump (the correlator's dwell).", nullptr},
    {"count", det_get_count<det2_face>, nullptr, "Frames accumulated toward the next dump (0 .. dwell - 1).",
     nullptr},
    DET_COMMON_FIELDS(detector2d_state_t),
    {"last_corr", det_get_last_corr<det2_face>, nullptr, LAST_CORR_DOC(", flat row-major"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define DET_DOC_TAIL                                                                                  \
    "dwell >= 1 frames are integrated coherently per dump. The noise level is\n"                      \
    "measured over bins noise_lo .. noise_hi of the correlation magnitude (clamped\n"                 \
    "to the frame, swapped when reversed; the default covers every bin) as their\n"                   \
    "\"mean\", \"median\" (the upper middle value for an even count), \"min\" or\n"                   \
    "\"max\". threshold (float32) gates the records on peak/noise; 0 emits every\n"                   \
    "dump. nthreads is accepted for compatibility and ignored. ref holds 1 to 2^27\n"               \
    "samples (the state blob's size field); an argument out of range raises\n"                     \
    "ValueError naming it.\n\n"                                                                      \
    "The ring belongs to one process: a forked child (os.fork, multiprocessing's fork\n"             \
    "start) works on its own copy of the samples held at the fork, and neither process\n"           \
    "sees the other's pushes. The copy is made in the parent as it forks; should it\n"              \
    "fail for want of memory, push raises MemoryError in the child."

// Filled by the two setup functions below, each returning its own record.
ov_type DET1_TYPE, DET2_TYPE;
}  // namespace

// ov_ops ties the Python type to the core's destroy, the det1_make constructor, reset, and the
// state-blob size, save and restore functions, each cast to the void*-based signature ov_ops
// stores.
ov_type* spectral_detector_type() {
    ov_type_setup(&DET1_TYPE, "spectral.CorrDetector",
                  "CorrDetector(ref, dwell=1, noise_lo=0, noise_hi=2**64-1, noise_mode=\"mean\",\n"
                  "             threshold=0.0, nthreads=1)\n\n"
                  "Streaming correlation detector: chunks of any length are buffered in a mirrored\n"
                  "ring and every frame of n = len(ref) samples is correlated against ref (read\n"
                  "flat as complex64). " DET_DOC_TAIL,
                  det1_methods, det1_getset,
                  ov_ops{(void (*)(void*))detector_destroy, det1_make, (void (*)(void*))detector_reset,
                         (size_t(*)(const void*))detector_state_bytes,
                         (void (*)(const void*, uint8_t*))detector_get_state,
                         (int (*)(void*, const uint8_t*, size_t))detector_set_state, nullptr});
    return &DET1_TYPE;
}

// Same registration for CorrDetector2D, with det2_make and the detector2d_ functions.
ov_type* spectral_detector2d_type() {
    ov_type_setup(&DET2_TYPE, "spectral.CorrDetector2D",
                  "CorrDetector2D(ref, dwell=1, noise_lo=0, noise_hi=2**64-1, noise_mode=\"mean\",\n"
                  "               threshold=0.0, nthreads=1)\n\n"
                  "Streaming 2-D correlation detector: pushed samples form flat row-major frames\n"
                  "of ny x nx, the shape of ref (a 2-D array, converted to complex64), each\n"
                  "correlated circularly in both dimensions; records give the peak's row and\n"
                  "column. " DET_DOC_TAIL,
                  det2_methods, det2_getset,
                  ov_ops{(void (*)(void*))detector2d_destroy, det2_make, (void (*)(void*))detector2d_reset,
                         (size_t(*)(const void*))detector2d_state_bytes,
                         (void (*)(const void*, uint8_t*))detector2d_get_state,
                         (int (*)(void*, const uint8_t*, size_t))detector2d_set_state, nullptr});
    return &DET2_TYPE;
}
