// The ReedSolomon type of orvane.coding.
#include "coding/coding_bind.h"
#include "coding/rs_codec.h"

namespace {

// Euclid's algorithm. gcd_u32(11, 255) steps through (255, 11), (11, 2), (2, 1), (1, 0) and gives
// 1, while gcd_u32(0, 255) gives 255.
uint32_t gcd_u32(uint32_t a, uint32_t b) {
    while (b) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The parser range-checks each value on its own. The checks below add the rules that depend on
// symbol_bits, so rs_codec_create receives only arguments it accepts.
int rs_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"nroots", "symbol_bits", "field_poly", "first_root", "root_stride", nullptr};
    // Every argument is checked at its full width (2**32 + 29 is not 29) and
    // refused with its name and range; a null record then means no memory.
    ov_iarg nroots{"nroots", 2, RS_NROOTS_MAX, 0};
    ov_iarg bits{"symbol_bits", 2, 8, 8};
    coding_u64_arg poly{"field_poly", 1, 255, 29};
    coding_u64_arg j0{"first_root", 0, UINT32_MAX, 1};
    coding_u64_arg stride{"root_stride", 1, UINT32_MAX, 1};
    // "O&|O&O&O&O&" makes nroots the only required argument. The other four keep the defaults set
    // above when absent: symbol_bits 8, field_poly 29, first_root 1, root_stride 1.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&|O&O&O&O&", (char**)kwlist, ov_iarg_conv, &nroots, ov_iarg_conv,
                                     &bits, coding_u64_conv, &poly, coding_u64_conv, &j0, coding_u64_conv, &stride))
        return -1;
    const int J = (int)bits.v;
    // n is both the codeword length and the largest symbol value: symbol_bits 8 gives n = 255, and
    // symbol_bits 2 gives n = 3.
    const uint32_t n = (1u << J) - 1;
    // nroots must be even and leave k = n - nroots at least 1. With symbol_bits 3, n = 7, so
    // nroots may be 2, 4 or 6.
    if ((nroots.v & 1) || (uint32_t)nroots.v >= n)
        return ov_arg_error("nroots must be in {2, 4, ..., %d} and below 2**symbol_bits - 1 = %u, got %lld",
                            RS_NROOTS_MAX, n, nroots.v);
    // field_poly omits the x**J term, so it fits below 2**J. An even value lacks the constant
    // term, has x as a factor, and cannot be primitive.
    if (poly.v > n || (poly.v & 1) == 0)
        return ov_arg_error("field_poly must be in [1, %u] and odd (the polynomial without its x**%d term), "
                            "got %llu", n, J, (unsigned long long)poly.v);
    // Accepted only when the powers of x first return to 1 after exactly n steps.
    if (!rs_field_primitive(J, (uint32_t)poly.v))
        return ov_arg_error("field_poly must be a PRIMITIVE polynomial of degree symbol_bits = %d (given without "
                            "its x**%d term), got %llu", J, J, (unsigned long long)poly.v);
    // Only the residue mod n matters, because alpha**n = 1. root_stride 255 with n = 255 reduces
    // to 0 and is refused; root_stride 11 gives gcd 1 and passes.
    if (gcd_u32((uint32_t)(stride.v % n), n) != 1)
        return ov_arg_error("root_stride must be in [1, %u] and coprime with 2**symbol_bits - 1 = %u, got %llu",
                            UINT32_MAX, n, (unsigned long long)stride.v);
    // first_root keeps its 32-bit pattern through the int cast. rs_codec_create casts it back to
    // uint32_t, and root_log reduces it mod n.
    return ov_made(rs_codec_create((int)nroots.v, J, (int)poly.v, (int)(uint32_t)j0.v, (int)(uint32_t)stride.v),
                   "rs_codec_create", out);
}

// Adapters from the generic block signature to the codec calls. The core returns 0 for input it
// refuses; the accept hooks below turn such input into a named error first.
size_t run_encode(void* st, const void* in, size_t n, void* out, size_t cap) {
    return rs_codec_encode((const rs_codec*)st, (const uint8_t*)in, n, (uint8_t*)out, cap);
}
size_t run_syndromes(void* st, const void* in, size_t n, void* out, size_t cap) {
    return rs_codec_syndromes((const rs_codec*)st, (const uint8_t*)in, n, (uint8_t*)out, cap);
}
// The output size does not depend on the input length: encode always writes n symbols and
// syndromes always writes nroots, so both ignore their size argument.
size_t encode_max_out(const void* st, size_t) { return rs_codec_n((const rs_codec*)st); }
size_t syndromes_max_out(const void* st, size_t) { return (size_t)rs_codec_nroots((const rs_codec*)st); }

// encode and syndromes take exactly one word; any other length, or a byte
// that is not a field element, would leave the core nothing to do, so it is
// refused (after the input and `out` checks, in the block methods' order)
// rather than answered with an empty array.
bool word_ok(const rs_codec* r, const void* in, size_t n, const char* op, const char* what, size_t want) {
    // Length is checked before content, so a wrong-length word is reported as such even when it
    // also holds out-of-range bytes.
    if (n != want) {
        PyErr_Format(PyExc_ValueError, "%s: x holds %zd symbols, need exactly %s = %zu", op, (Py_ssize_t)n, what,
                     want);
        return false;
    }
    if (!rs_codec_symbols_ok(r, (const uint8_t*)in, n)) {
        // rs_codec_n(r) + 1 is 2**symbol_bits. With symbol_bits 8 no byte can fail this check,
        // because the symbol mask is then zero.
        PyErr_Format(PyExc_ValueError, "%s: every symbol must be below 2**symbol_bits = %u", op, rs_codec_n(r) + 1);
        return false;
    }
    return true;
}
// encode's hook: the message must be exactly k symbols, for example 223 for ReedSolomon(32).
bool accept_message(const void* st, const void* in, size_t n, const char* op) {
    const rs_codec* r = (const rs_codec*)st;
    return word_ok(r, in, n, op, "k", rs_codec_k(r));
}
// The hook for syndromes: the word must be exactly n symbols, for example 255 for symbol_bits 8.
bool accept_codeword(const void* st, const void* in, size_t n, const char* op) {
    const rs_codec* r = (const rs_codec*)st;
    return word_ok(r, in, n, op, "n", rs_codec_n(r));
}

// encode reads k symbols and writes n, while syndromes reads n and writes nroots. The last field
// names the hook run before the core call.
const ov_block ENCODE = {"encode", NPY_UINT8, NPY_UINT8, OV_FAM_BP, false, run_encode, nullptr, encode_max_out,
                         nullptr,  nullptr,   false,     accept_message};
const ov_block SYNDROMES = {"syndromes", NPY_UINT8, NPY_UINT8, OV_FAM_BP,      false, run_syndromes, nullptr,
                            syndromes_max_out, nullptr, nullptr, false, accept_codeword};
OV_BLOCK_FN(py_encode, ENCODE)
OV_BLOCK_FN(py_syndromes, SYNDROMES)
OV_MAX_OUT_N_FN(py_encode_max_out, ENCODE)
OV_MAX_OUT_N_FN(py_syndromes_max_out, SYNDROMES)

// Parses the one argument of decode, codeword_ok and generator.
bool one_arg(PyObject* args, PyObject* kw, const char* name, PyObject** obj) {
    // kwlist is built on each call from name, so one helper serves decode(codeword=...) and
    // generator(out=...). "O" makes that single argument required and yields a borrowed reference.
    const char* kwlist[] = {name, nullptr};
    return PyArg_ParseTupleAndKeywords(args, kw, "O", (char**)kwlist, obj) != 0;
}

PyObject* py_decode(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    PyObject* cw;
    if (!one_arg(args, kw, "codeword", &cw)) return nullptr;
    // decode corrects in place, so it takes the caller's array as it is rather than converting it.
    // A converted copy would receive the corrections and the caller's array would not.
    if (!PyArray_Check(cw) || PyArray_TYPE((PyArrayObject*)cw) != NPY_UINT8 ||
        !PyArray_IS_C_CONTIGUOUS((PyArrayObject*)cw) || !PyArray_ISWRITEABLE((PyArrayObject*)cw)) {
        PyErr_SetString(PyExc_TypeError, "codeword must be a writable, C-contiguous ndarray of the output dtype");
        return nullptr;
    }
    // The state is fetched only after the argument checks; a null state returns nullptr without
    // calling the codec.
    rs_codec* r = ov_state<rs_codec>(self);
    if (!r) return nullptr;
    PyArrayObject* a = (PyArrayObject*)cw;
    // The count is PyArray_SIZE, so any C-contiguous shape is decoded as its flat sequence. A
    // count other than n returns RS_BAD_LENGTH without touching the data.
    return PyLong_FromLong(rs_codec_decode(r, (uint8_t*)PyArray_DATA(a), (size_t)PyArray_SIZE(a)));
}

PyObject* py_codeword_ok(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    PyObject* cw;
    if (!one_arg(args, kw, "codeword", &cw)) return nullptr;
    ov_in in;
    // codeword_ok only reads the word, so unlike decode it accepts anything ov_in_convert can turn
    // into uint8 elements.
    if (ov_in_convert(cw, NPY_UINT8, &in) < 0) return nullptr;
    rs_codec* r = ov_state<rs_codec>(self);  // the conversion may have run Python code
    if (!r) return nullptr;
    // A wrong length or an out-of-range byte yields 0 from the codec, not a Python error.
    return PyLong_FromLong(rs_codec_codeword_ok(r, (const uint8_t*)in.data, (size_t)in.n));
}

PyObject* py_generator(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    PyObject* obj;
    if (!one_arg(args, kw, "out", &obj)) return nullptr;
    ov_out out;
    // The "O" format accepts None, so None is refused here with the same message as a missing
    // buffer, before ov_out_check.
    if (obj == Py_None) obj = nullptr;  // required here: None is no buffer
    if (!obj) {
        PyErr_SetString(PyExc_TypeError, "out must be a writable, C-contiguous ndarray of the output dtype");
        return nullptr;
    }
    // rs_codec_generator returns 0 without writing when out has fewer than nroots + 1 elements;
    // nroots 32 needs 33.
    if (ov_out_check(obj, NPY_UINT8, &out) < 0) return nullptr;
    rs_codec* r = ov_state<rs_codec>(self);
    if (!r) return nullptr;
    return PyLong_FromSize_t(rs_codec_generator(r, (uint8_t*)out.data, (size_t)out.n));
}

// encode and syndromes go through the block machinery with accept hooks. decode, codeword_ok and
// generator parse their one argument by hand.
PyMethodDef rs_methods[] = {
    OV_KW_METHOD("encode", py_encode,
                 "encode(x, out) -> ndarray\n\n"
                 "Encode exactly k information symbols (uint8, each below 2**symbol_bits) into an\n"
                 "n-symbol systematic codeword: x first, then the nroots parity symbols. Any\n"
                 "other length raises ValueError. out (uint8) needs at least n elements."),
    {"encode_max_out", (PyCFunction)py_encode_max_out, METH_VARARGS,
     "encode_max_out(n_in) -> int\n\nElements encode writes: n, whatever n_in is."},
    OV_KW_METHOD("decode", py_decode,
                 "decode(codeword) -> int\n\n"
                 "Correct an n-symbol word in place (a writable, C-contiguous uint8 ndarray).\n"
                 "Returns the symbols corrected (0 for a codeword), -1 when the word cannot be\n"
                 "decoded (more than e errors detected, or a byte that is not a field element)\n"
                 "or -2 when its length is not n; in both failures the word is untouched.\n\n"
                 "Beyond e errors the decoder may land on another codeword and report a\n"
                 "correction; a frame check stays the caller's protection.\n\n"
                 "A shortened code (s information symbols never sent, so n - s symbols on\n"
                 "the channel) is decoded as the full word: put s zero symbols in front of\n"
                 "the received ones, decode, and accept the result only when those s fill\n"
                 "symbols are still all zero. A decoder that 'corrects' a fill symbol has\n"
                 "found a codeword outside the shortened code: treat the word as\n"
                 "uncorrectable (-1). For short codes this check catches most such\n"
                 "miscorrections. Encode by the same rule: s zeros, then the k - s\n"
                 "information symbols; send everything after the fill."),
    OV_KW_METHOD("syndromes", py_syndromes,
                 "syndromes(x, out) -> ndarray\n\n"
                 "The nroots syndromes of exactly n symbols, all zero for a codeword. Any other\n"
                 "length raises ValueError. out (uint8) needs at least nroots elements."),
    {"syndromes_max_out", (PyCFunction)py_syndromes_max_out, METH_VARARGS,
     "syndromes_max_out(n_in) -> int\n\nElements syndromes writes: nroots, whatever n_in is."},
    OV_KW_METHOD("codeword_ok", py_codeword_ok,
                 "codeword_ok(codeword) -> int\n\n"
                 "1 when the word holds n symbols whose syndromes are all zero, else 0."),
    OV_KW_METHOD("generator", py_generator,
                 "generator(out) -> int\n\n"
                 "Write the nroots + 1 generator coefficients, ascending powers, into out (a\n"
                 "writable, C-contiguous uint8 ndarray) and return their count; 0, with out\n"
                 "untouched, when out has nroots elements or fewer."),
    OV_METHODS_LIFECYCLE("ReedSolomon"),
    {nullptr, nullptr, 0, nullptr},
};

// Every field is read-only and fixed by rs_codec_create, with k and e derived from nroots; for
// example, nroots 32 with symbol_bits 8 gives k = 223 and e = 16.
PyGetSetDef rs_getset[] = {
    OV_FIELD_RO("n", rs_codec, n, OV_U32, "Symbols per codeword, `2^J - 1`."),
    OV_FIELD_RO("k", rs_codec, k, OV_U32, "Information symbols per codeword, `n - nroots`."),
    OV_FIELD_RO("e", rs_codec, e, OV_U32, "Correctable symbols per codeword, `nroots / 2`."),
    OV_FIELD_RO("nroots", rs_codec, nroots, OV_I32, "Parity symbols per codeword, `2E`."),
    OV_FIELD_RO("symbol_bits", rs_codec, symbol_bits, OV_I32, "Symbol width `J`, in bits."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The single type object, filled by coding_reed_solomon_type.
ov_type RS_TYPE;

}  // namespace

// The ops carry only destroy and make. The reset hook is null because the codec holds nothing
// between calls.
ov_type* coding_reed_solomon_type() {
    ov_type_setup(&RS_TYPE, "coding.ReedSolomon",
                  "Create a codec for the code named by the five arguments.\n\n"
                  "ReedSolomon(nroots, symbol_bits=8, field_poly=29, first_root=1, root_stride=1)\n\n"
                  "nroots: parity symbols (2E), even, 2 to 64, below n. symbol_bits: J, 2 to 8, so\n"
                  "n = 2**J - 1. field_poly: the primitive field polynomial without its x**J term\n"
                  "(29 is x^8 + x^4 + x^3 + x^2 + 1). The generator's roots are\n"
                  "alpha**(root_stride * (first_root + i)), i < nroots; root_stride must be coprime\n"
                  "with n. CCSDS: ReedSolomon(32, field_poly=0x87, first_root=112, root_stride=11).\n"
                  "Symbols travel one per uint8 element; the codec keeps no state.",
                  rs_methods, rs_getset,
                  ov_ops{(void (*)(void*))rs_codec_destroy, rs_make, nullptr, nullptr, nullptr, nullptr, nullptr});
    return &RS_TYPE;
}
