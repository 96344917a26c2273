// The ConvEncoder and Viterbi types of orvane.coding.
#include <cmath>
#include <cstdio>

#include "coding/coding_bind.h"
#include "coding/conv_code.h"
#include "coding/viterbi.h"

namespace {

// The polynomial argument, 1 to 6 whole numbers each in [1, 2**k - 1],
// checked before it is narrowed to 32 bits.  An ndarray converts to uint32
// under the safe-casting rule (so its values cannot wrap); anything else (a
// list, a scalar) is read at its own width first, so 2**32 + 0o171 is
// refused rather than wrapped to 0o171.  Returns 0 with the count in *n, or
// -1 with the exception set.
int read_polys(PyObject* obj, int k, uint32_t* out, size_t* n) {
    // Both branches leave t as a float64 copy of the polynomials, so the range and whole-number
    // checks below run on doubles alone.
    PyArrayObject* t = nullptr;
    if (PyArray_Check(obj)) {
        ov_in p;
        // An ndarray goes through uint32 first, so a value that uint32 cannot hold fails in
        // ov_in_convert rather than reaching the double copy.
        if (ov_in_convert(obj, NPY_UINT32, &p) < 0) return -1;
        t = (PyArrayObject*)PyArray_FromAny((PyObject*)p.arr, PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                            NPY_ARRAY_DEFAULT | NPY_ARRAY_FORCECAST, nullptr);
    } else {
        // With no dtype given, NumPy picks one from the values. For example, [0o171, 0o133] gives
        // an integer kind, while an integer too wide for any NumPy integer gives kind 'O'.
        PyArrayObject* a = (PyArrayObject*)PyArray_FromAny(obj, nullptr, 0, 0, NPY_ARRAY_DEFAULT, nullptr);
        if (!a) return -1;
        const char kind = PyArray_DESCR(a)->kind;
        if (kind == 'O') {
            // Integers too wide for any NumPy type: each one is out of range.
            PyObject* flat = PyArray_Ravel(a, NPY_CORDER);
            Py_DECREF(a);
            if (!flat) return -1;
            const npy_intp count = PyArray_SIZE((PyArrayObject*)flat);
            int rc = -1;
            // The loop ends at the first refused item: rc becomes -2 for an out-of-range value,
            // and a break leaves rc at -1 with the exception already set.
            for (npy_intp j = 0; j < count && rc < 0; j++) {
                PyObject* item = PyArray_GETITEM((PyArrayObject*)flat, (const char*)PyArray_GETPTR1((PyArrayObject*)flat, j));
                // PyNumber_Index refuses floats and other non-integers with a TypeError, which the
                // break then keeps.
                PyObject* i = item ? PyNumber_Index(item) : nullptr;
                Py_XDECREF(item);
                if (!i) break;
                int overflow = 0;
                const long long x = PyLong_AsLongLongAndOverflow(i, &overflow);
                // The overflow flag catches integers beyond long long. For k = 7 the accepted
                // range is [1, 127].
                if (overflow || x < 1 || x > (1ll << k) - 1) {
                    PyErr_Format(PyExc_ValueError, "poly[%zd] must be in [1, %lld] for k = %d, got %S",
                                 (Py_ssize_t)j, (1ll << k) - 1, k, i);
                    rc = -2;
                }
                Py_DECREF(i);
            }
            Py_DECREF(flat);
            // An object array is always refused. If every item was in range, no error is set yet,
            // so the generic TypeError is raised here.
            if (rc == -1 && !PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "poly must be an array-like of whole numbers");
            return -1;
        }
        // Bool, signed, unsigned and float kinds go on to the double check. Strings, complex
        // numbers and the like stop here.
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
            Py_DECREF(a);
            PyErr_SetString(PyExc_TypeError, "poly must be an array-like of whole numbers");
            return -1;
        }
        // Every integer below 2**10 is exact in a double, and any wider one
        // stays out of range there too.
        t = (PyArrayObject*)PyArray_FromAny((PyObject*)a, PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                            NPY_ARRAY_DEFAULT | NPY_ARRAY_FORCECAST, nullptr);
        Py_DECREF(a);
    }
    if (!t) return -1;
    const npy_intp count = PyArray_SIZE(t);
    const double* v = (const double*)PyArray_DATA(t);
    int rc = 0;
    // An empty list or more than CONV_N_MAX entries sets rc, and the loop below then does not run.
    if (count < 1 || count > CONV_N_MAX)
        rc = ov_arg_error("len(poly) must be in [1, %d], got %zd", CONV_N_MAX, (Py_ssize_t)count);
    // For k = 7, top is 127. k is already bounded by its ov_iarg range, so the shift stays within
    // 32 bits.
    const double top = (double)((1u << k) - 1);
    for (npy_intp j = 0; rc == 0 && j < count; j++) {
        // NaN fails both comparisons, and 2.5 fails the floor test, so only whole numbers in [1,
        // top] are narrowed.
        if (v[j] >= 1.0 && v[j] <= top && v[j] == std::floor(v[j])) {
            out[j] = (uint32_t)v[j];
            continue;
        }
        char buf[40];
        // %.17g prints enough digits for the message to show the exact double that was refused.
        std::snprintf(buf, sizeof buf, "%.17g", v[j]);
        rc = ov_arg_error("poly[%zd] must be in [1, %u] for k = %d, got %s", (Py_ssize_t)j, (1u << k) - 1, k, buf);
    }
    // The count is stored in *n even when rc reports an error, and callers look at the return
    // value first.
    Py_DECREF(t);
    *n = (size_t)count;
    return rc;
}

// The code's arguments: poly, k in [2, 9], invert a 32-bit mask.
struct code_args {
    // read_polys fills poly, and n holds how many entries of it are used.
    uint32_t poly[CONV_N_MAX];
    size_t n;
    ov_iarg k{"k", 2, CONV_K_MAX, 7};
    // invert is read as an unsigned 64-bit value capped at UINT32_MAX, so the later cast to
    // uint32_t keeps every bit.
    coding_u64_arg invert{"invert", 0, UINT32_MAX, 0};
};

// ---- ConvEncoder -------------------------------------------------------------------

int enc_make(PyObject* args, PyObject* kw, void** out) {
    // The order matches the format "O|O&O&": poly is required, and k and invert are optional
    // through their converters.
    static const char* kwlist[] = {"poly", "k", "invert", nullptr};
    PyObject* poly_obj;
    code_args c;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&", (char**)kwlist, &poly_obj, ov_iarg_conv, &c.k,
                                     coding_u64_conv, &c.invert))
        return -1;
    // k is parsed before the polynomials because its value sets their upper bound.
    if (read_polys(poly_obj, (int)c.k.v, c.poly, &c.n) < 0) return -1;
    // conv_enc_create can still return null when conv_code_make refuses the code or the allocation
    // fails.
    return ov_made(conv_enc_create(c.poly, c.n, (int)c.k.v, (uint32_t)c.invert.v), "conv_enc_create", out);
}

// Adapts the block layer's untyped pointers to the encoder, with uint8 bits in and uint8 symbols
// out as ENCODE declares.
size_t enc_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return conv_enc_encode((conv_enc*)st, (const uint8_t*)in, n, (uint8_t*)out, cap);
}
// Gives n_in * n, saturating at SIZE_MAX.
size_t enc_max_out(const void* st, size_t n) { return conv_enc_encode_max_out((const conv_enc*)st, n); }

// Describes the encode method to OV_BLOCK_FN: its name, its uint8 input and output types, the run
// function and the output sizing function.
const ov_block ENCODE = {"encode", NPY_UINT8, NPY_UINT8, OV_FAM_BP, false, enc_run, nullptr, enc_max_out};
OV_BLOCK_FN(enc_py_encode, ENCODE)
OV_MAX_OUT_N_FN(enc_py_encode_max_out, ENCODE)

PyMethodDef enc_methods[] = {
    OV_METHOD_RESET("Return the register to all-zero, keeping the code."),
    OV_KW_METHOD("encode", enc_py_encode,
                 "encode(x, out) -> ndarray\n\n"
                 "Encode bits (uint8, bit 0 of each element) into n symbols per bit, the symbols\n"
                 "of one bit in polynomial order. The register carries across calls, so a\n"
                 "stream fed in pieces gives the symbols of one call; there is no tail.\n"
                 "out (uint8) needs at least encode_max_out(len(x)) elements."),
    {"encode_max_out", (PyCFunction)enc_py_encode_max_out, METH_VARARGS,
     "encode_max_out(n_in) -> int\n\nSymbols that encoding n_in bits writes: n_in * n."},
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("ConvEncoder"),
    {nullptr, nullptr, 0, nullptr},
};

// Filled by coding_conv_encoder_type, which returns its address.
ov_type CONV_ENCODER_TYPE;

// ---- Viterbi ---------------------------------------------------------------------

int vit_make(PyObject* args, PyObject* kw, void** out) {
    // Same as the encoder's list with depth added as a fourth optional keyword.
    static const char* kwlist[] = {"poly", "k", "invert", "depth", nullptr};
    PyObject* poly_obj;
    code_args c;
    // The depth sizes the decision ring: capped, never wrapped.
    ov_iarg depth{"depth", 1, (long long)VITERBI_DEPTH_MAX, 35};
    // The converters check k, invert and depth against their ranges during parsing, before
    // read_polys uses k.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&O&", (char**)kwlist, &poly_obj, ov_iarg_conv, &c.k,
                                     coding_u64_conv, &c.invert, ov_iarg_conv, &depth))
        return -1;
    if (read_polys(poly_obj, (int)c.k.v, c.poly, &c.n) < 0) return -1;
    // depth is at least 1 and at most VITERBI_DEPTH_MAX by its ov_iarg range, so widening it to
    // uint64_t keeps its value.
    return ov_made(viterbi_create(c.poly, c.n, (int)c.k.v, (uint32_t)c.invert.v, (uint64_t)depth.v), "viterbi_create", out);
}

// Adapts the block layer to the decoder, with float32 LLRs in and uint8 bits out.
size_t vit_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return viterbi_decode((viterbi*)st, (const float*)in, n, (uint8_t*)out, cap);
}
// How many bits the next decode of n soft values writes, which depends on the decoder's current
// traceback fill.
size_t vit_max_out(const void* st, size_t n) { return viterbi_decode_max_out((const viterbi*)st, n); }

// A length that is not a whole number of symbol groups would be dropped by
// the core without a word, so it is refused, after the input and `out`
// checks as any block method orders them.
bool vit_accept(const void* st, const void*, size_t n, const char*) {
    // n counts soft values. With n = 2 per group, for example, 1000 values pass and 999 are
    // refused.
    const viterbi* v = (const viterbi*)st;
    if (n % v->code.n == 0) return true;
    PyErr_Format(PyExc_ValueError, "decode: length %zd is not a whole number of symbol groups of n = %d",
                 (Py_ssize_t)n, (int)v->code.n);
    return false;
}

// The fields after vit_max_out are left null or false, except the last one, which hooks vit_accept
// into the length check.
const ov_block DECODE = {"decode",    NPY_FLOAT32, NPY_UINT8, OV_FAM_BP, false, vit_run, nullptr, vit_max_out,
                         nullptr,     nullptr,     false,     vit_accept};
// Expands to the Python decode method that drives DECODE.
OV_BLOCK_FN(vit_py_decode, DECODE)
OV_MAX_OUT_N_FN(vit_py_decode_max_out, DECODE)

PyMethodDef vit_methods[] = {
    OV_METHOD_RESET("Return to the all-zero start state, discarding the traceback."),
    OV_KW_METHOD("decode", vit_py_decode,
                 "decode(x, out) -> ndarray\n\n"
                 "Decode soft values (float32 LLRs, positive meaning 0, n per information bit in\n"
                 "polynomial order) into bits, one per uint8 element. Each group of n values\n"
                 "emits the bit of depth - 1 groups earlier once the traceback has filled, so\n"
                 "the last depth - 1 bits stay behind until more symbols arrive. The length\n"
                 "must be a whole number of groups (ValueError otherwise). out (uint8) needs\n"
                 "at least decode_max_out(len(x)) elements.\n\n"
                 "A soft value that is not finite (NaN, +-inf) is an erasure: it counts as 0,\n"
                 "no evidence either way, and the decoder goes on as if 0 had been sent.\n"
                 "Finite values beyond +-2**125 count as +-2**125, so no path metric\n"
                 "overflows."),
    {"decode_max_out", (PyCFunction)vit_py_decode_max_out, METH_VARARGS,
     "decode_max_out(n_in) -> int\n\nBits that the next decode of n_in soft values writes."},
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("Viterbi"),
    {nullptr, nullptr, 0, nullptr},
};

// Filled by coding_viterbi_type, which returns its address.
ov_type VITERBI_TYPE;

}  // namespace

// Fills the type with its docstring, its methods and an ov_ops table of destroy, make, reset,
// state size, get state and set state. The casts fit the typed core functions to the table's
// void-pointer signatures.
ov_type* coding_conv_encoder_type() {
    ov_type_setup(&CONV_ENCODER_TYPE, "coding.ConvEncoder",
                  "Build an encoder for the code the polynomials describe.\n\n"
                  "ConvEncoder(poly, k=7, invert=0)\n\n"
                  "poly: 1 to 6 generator polynomials (uint32 array-like) in output order, each a\n"
                  "non-zero k-bit number whose bit k-1 taps the current bit and bit 0 the bit\n"
                  "k-1 steps back, e.g. [0o171, 0o133]. k: constraint length, 2 to 9. invert:\n"
                  "bit j complements output j. The register starts all-zero.",
                  enc_methods, nullptr,
                  ov_ops{(void (*)(void*))conv_enc_destroy, enc_make, (void (*)(void*))conv_enc_reset,
                         (size_t(*)(const void*))conv_enc_state_bytes,
                         (void (*)(const void*, uint8_t*))conv_enc_get_state,
                         (int (*)(void*, const uint8_t*, size_t))conv_enc_set_state, nullptr});
    // The same static object is returned on each call.
    return &CONV_ENCODER_TYPE;
}

ov_type* coding_viterbi_type() {
    // The Viterbi type reuses the encoder's poly, k and invert parsing through code_args and
    // read_polys, so the two types accept the same codes.
    ov_type_setup(&VITERBI_TYPE, "coding.Viterbi",
                  "Build a decoder for the code the polynomials describe.\n\n"
                  "Viterbi(poly, k=7, invert=0, depth=35)\n\n"
                  "poly, k, invert: the code, as for ConvEncoder. depth: traceback depth, the\n"
                  "number of decision rows kept, 1 to 1048576; decoded bits come out depth - 1\n"
                  "symbol groups late. Soft-decision, correlation metrics: LLRs need no scaling.",
                  vit_methods, nullptr,
                  ov_ops{(void (*)(void*))viterbi_destroy, vit_make, (void (*)(void*))viterbi_reset,
                         (size_t(*)(const void*))viterbi_state_bytes,
                         (void (*)(const void*, uint8_t*))viterbi_get_state,
                         (int (*)(void*, const uint8_t*, size_t))viterbi_set_state, nullptr});
    // The same static object is returned on each call.
    return &VITERBI_TYPE;
}
