// The ConvEncoder and Viterbi types of orvane.coding.
#include "coding/coding_bind.h"
#include "coding/conv_code.h"
#include "coding/viterbi.h"

namespace {

// The polynomial argument: any array-like, read as flat uint32.
const uint32_t* polys(const ov_in& p) { return (const uint32_t*)p.data; }

// ---- ConvEncoder -------------------------------------------------------------------

int enc_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"poly", "k", "invert", nullptr};
    PyObject* poly_obj;
    unsigned long k = 7, invert = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|kk", (char**)kwlist, &poly_obj, &k, &invert)) return -1;
    ov_in poly;
    if (ov_in_convert(poly_obj, NPY_UINT32, &poly) < 0) return -1;
    return ov_made_or_value_error(
        conv_enc_create(polys(poly), (size_t)poly.n, (int)(uint32_t)k, (uint32_t)invert),
        "ConvEncoder: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, and 2 <= k <= 9)", out);
}

size_t enc_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return conv_enc_encode((conv_enc*)st, (const uint8_t*)in, n, (uint8_t*)out, cap);
}
size_t enc_max_out(const void* st, size_t n) { return conv_enc_encode_max_out((const conv_enc*)st, n); }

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

ov_type CONV_ENCODER_TYPE;

// ---- Viterbi ---------------------------------------------------------------------

int vit_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"poly", "k", "invert", "depth", nullptr};
    PyObject* poly_obj;
    unsigned long k = 7, invert = 0;
    // The depth sizes the decision ring: beyond 64 bits it raises, never wraps.
    uint64_t depth = 35;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|kkO&", (char**)kwlist, &poly_obj, &k, &invert, ov_u64_arg, &depth))
        return -1;
    ov_in poly;
    if (ov_in_convert(poly_obj, NPY_UINT32, &poly) < 0) return -1;
    return ov_made_or_value_error(
        viterbi_create(polys(poly), (size_t)poly.n, (int)(uint32_t)k, (uint32_t)invert, (uint64_t)depth),
        "Viterbi: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, 2 <= k <= 9, "
        "and 1 <= depth <= 1048576)",
        out);
}

size_t vit_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return viterbi_decode((viterbi*)st, (const float*)in, n, (uint8_t*)out, cap);
}
size_t vit_max_out(const void* st, size_t n) { return viterbi_decode_max_out((const viterbi*)st, n); }

// A length that is not a whole number of symbol groups would be dropped by
// the core without a word, so it is refused, after the input and `out`
// checks as any block method orders them.
bool vit_accept(const void* st, const void*, size_t n, const char*) {
    const viterbi* v = (const viterbi*)st;
    if (n % v->code.n == 0) return true;
    PyErr_Format(PyExc_ValueError, "decode: length %zd is not a whole number of symbol groups of n = %d",
                 (Py_ssize_t)n, (int)v->code.n);
    return false;
}

const ov_block DECODE = {"decode",    NPY_FLOAT32, NPY_UINT8, OV_FAM_BP, false, vit_run, nullptr, vit_max_out,
                         nullptr,     nullptr,     false,     vit_accept};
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

ov_type VITERBI_TYPE;

}  // namespace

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
    return &CONV_ENCODER_TYPE;
}

ov_type* coding_viterbi_type() {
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
    return &VITERBI_TYPE;
}
