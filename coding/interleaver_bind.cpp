// The Interleaver and Deinterleaver types of orvane.coding: two faces of one
// core object.
#include <initializer_list>

#include "coding/coding_bind.h"
#include "coding/interleaver.h"

namespace {

// Parses the three sizes, refuses a missing rows or cols, refuses a product that overflows 64
// bits, and only then calls interleaver_create. Each refusal returns before any core record
// exists.
int il_make(PyObject* args, PyObject* kw, void** out) {
    // Keyword names in positional order, so Interleaver(4, 8) sets rows=4 and cols=8 and leaves
    // unit_bits at its default of 1.
    static const char* kwlist[] = {"rows", "cols", "unit_bits", nullptr};
    // Sizes are checked at full width and bounded by the longest array, so a
    // block always fits one.
    ov_iarg rows{"rows", 1, INT64_MAX, 0}, cols{"cols", 1, INT64_MAX, 0}, unit{"unit_bits", 1, INT64_MAX, 1};
    // All three arguments are optional to the parser ("|"). A missing rows or cols therefore
    // arrives with its default 0, and the loop below catches it rather than the converter.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&O&", (char**)kwlist, ov_iarg_conv, &rows, ov_iarg_conv, &cols,
                                     ov_iarg_conv, &unit))
        return -1;
    for (const ov_iarg* a : {&rows, &cols})  // required in effect: their default 0 is refused
        if (a->v < 1) return ov_arg_error("%s must be in [1, %lld], got %lld", a->name, (long long)INT64_MAX, a->v);
    // units and bits are long long, so __builtin_mul_overflow reports any product past INT64_MAX.
    // For example, rows = cols = 2**32 overflows at the first product and is refused before
    // unit_bits is applied; bits serves only this check.
    long long units, bits;
    if (__builtin_mul_overflow(rows.v, cols.v, &units) || __builtin_mul_overflow(units, unit.v, &bits))
        return ov_arg_error("rows * cols * unit_bits must be in [1, %lld] (the longest array), got %lld * %lld * %lld",
                            (long long)INT64_MAX, rows.v, cols.v, unit.v);
    // After the checks above all three values are at least 1, so the uint64_t casts leave them
    // unchanged.
    return ov_made(interleaver_create((uint64_t)rows.v, (uint64_t)cols.v, (uint64_t)unit.v), "interleaver_create", out);
}

// Every run and size callback receives the opaque state as void*; rec turns it back into the
// interleaver record that il_make created.
const interleaver* rec(const void* st) { return (const interleaver*)st; }

// The three run adapters map the generic block signature (untyped pointers, element count, output
// capacity) onto the typed core calls. Each block's dtypes below fix the element type: uint8 for
// the hard paths and float32 for the soft one.
size_t run_interleave(void* st, const void* in, size_t n, void* out, size_t cap) {
    return interleaver_interleave(rec(st), (const uint8_t*)in, n, (uint8_t*)out, cap);
}
size_t run_deinterleave(void* st, const void* in, size_t n, void* out, size_t cap) {
    return interleaver_deinterleave(rec(st), (const uint8_t*)in, n, (uint8_t*)out, cap);
}
size_t run_deinterleave_soft(void* st, const void* in, size_t n, void* out, size_t cap) {
    return interleaver_deinterleave_soft(rec(st), (const float*)in, n, (float*)out, cap);
}
// A permutation writes as many elements as it reads. This function and block_bits are given to
// every descriptor below, so all three methods share one size rule and one block length.
size_t max_out(const void* st, size_t n) { return interleaver_interleave_max_out(rec(st), n); }
size_t block_bits(const void* st) { return (size_t)interleaver_block_bits(rec(st)); }

// Family B'': a length that is not a whole number of blocks raises.  The
// binding layer copies an input that overlaps `out`, since a permutation
// cannot run in place.
const ov_block INTERLEAVE = {"interleave", NPY_UINT8, NPY_UINT8, OV_FAM_BPP, false, run_interleave, nullptr,
                             max_out, block_bits};
// DEINTERLEAVE shares max_out and block_bits with INTERLEAVE, since both directions use the same
// block geometry and write one element per element read.
const ov_block DEINTERLEAVE = {"deinterleave", NPY_UINT8, NPY_UINT8, OV_FAM_BPP, false, run_deinterleave, nullptr,
                               max_out, block_bits};
// The soft path uses float32 on both sides with the same block length in elements, so one soft
// value travels where one bit element would.
const ov_block DEINTERLEAVE_SOFT = {"deinterleave_soft", NPY_FLOAT32, NPY_FLOAT32, OV_FAM_BPP, false,
                                    run_deinterleave_soft, nullptr, max_out, block_bits};
// Each OV_BLOCK_FN wraps one descriptor as a Python method taking (x, out). Each OV_MAX_OUT_N_FN
// exposes that same descriptor's max_out.
OV_BLOCK_FN(py_interleave, INTERLEAVE)
OV_BLOCK_FN(py_deinterleave, DEINTERLEAVE)
OV_BLOCK_FN(py_deinterleave_soft, DEINTERLEAVE_SOFT)
OV_MAX_OUT_N_FN(py_interleave_max_out, INTERLEAVE)
OV_MAX_OUT_N_FN(py_deinterleave_max_out, DEINTERLEAVE)
OV_MAX_OUT_N_FN(py_deinterleave_soft_max_out, DEINTERLEAVE_SOFT)

#define IL_RESET OV_METHOD_RESET("No-op; an interleaver carries nothing between calls.")
#define IL_RECEIVE_METHODS                                                                              \
    OV_KW_METHOD("deinterleave", py_deinterleave,                                                       \
                 "deinterleave(x, out) -> ndarray\n\n"                                                  \
                 "Undo interleave on whole blocks of block_bits uint8 elements: each block is\n"        \
                 "written by columns and read by rows. A length that is not a whole, non-zero\n"         \
                 "number of blocks raises ValueError. out (uint8) needs len(x) elements."),             \
    {"deinterleave_max_out", (PyCFunction)py_deinterleave_max_out, METH_VARARGS,                        \
     "deinterleave_max_out(n_in) -> int\n\nElements deinterleave writes: n_in."},                       \
    OV_KW_METHOD("deinterleave_soft", py_deinterleave_soft,                                             \
                 "deinterleave_soft(x, out) -> ndarray\n\n"                                             \
                 "deinterleave on float32 soft values (LLRs), unit_bits values to a unit, so\n"         \
                 "soft decisions reach the outer decoder in code order. out (float32) needs\n"          \
                 "len(x) elements."),                                                                   \
    {"deinterleave_soft_max_out", (PyCFunction)py_deinterleave_soft_max_out, METH_VARARGS,              \
     "deinterleave_soft_max_out(n_in) -> int\n\nElements deinterleave_soft writes: n_in."}

PyMethodDef il_methods[] = {
    IL_RESET,
    OV_KW_METHOD("interleave", py_interleave,
                 "interleave(x, out) -> ndarray\n\n"
                 "Interleave whole blocks of block_bits uint8 elements: each block is written\n"
                 "into a rows x cols matrix of units by rows and read out by columns. A length\n"
                 "that is not a whole, non-zero number of blocks raises ValueError. out\n"
                 "(uint8) needs len(x) elements."),
    {"interleave_max_out", (PyCFunction)py_interleave_max_out, METH_VARARGS,
     "interleave_max_out(n_in) -> int\n\nElements interleave writes: n_in."},
    IL_RECEIVE_METHODS,
    OV_METHODS_LIFECYCLE("Interleaver"),
    {nullptr, nullptr, 0, nullptr},
};

// The Deinterleaver table leaves out interleave and interleave_max_out. The receive face cannot
// run the forward permutation, although its record and getset are the same.
PyMethodDef dil_methods[] = {
    IL_RESET,
    IL_RECEIVE_METHODS,
    OV_METHODS_LIFECYCLE("Interleaver"),
    {nullptr, nullptr, 0, nullptr},
};

// burst_len and separation read the same record fields as rows and cols. They are second names for
// those numbers, not extra state.
PyGetSetDef il_getset[] = {
    OV_FIELD_RO("rows", interleaver, rows, OV_U64, "Interleaving depth -- codewords interleaved."),
    OV_FIELD_RO("cols", interleaver, cols, OV_U64, "Units per codeword."),
    OV_FIELD_RO("unit_bits", interleaver, unit_bits, OV_U64, "Bits per interleaved unit; 1 interleaves bits, 8 octets."),
    OV_FIELD_RO("block_bits", interleaver, block_bits, OV_U64,
                "Bits in one block -- `rows * cols * unit_bits`. Every call takes a whole multiple of this."),
    OV_FIELD_RO("burst_len", interleaver, rows, OV_U64,
                "Longest burst of units on the wire that touches each codeword at most once (= rows)."),
    OV_FIELD_RO("separation", interleaver, cols, OV_U64,
                "Units apart, after de-interleaving, of two units adjacent on the wire (= cols)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Spliced into both constructors' docstrings, so the argument text is identical on both faces.
#define IL_ARGS \
    "rows: interleaving depth, the codewords interleaved; cols: units per codeword;\n"  \
    "unit_bits: elements per unit (one bit per uint8 element: 1 interleaves bits, 8\n"  \
    "octets). Every call takes a whole number of blocks of rows * cols * unit_bits\n"   \
    "elements. The same geometry on both sides: Deinterleaver(rows, cols, unit_bits)\n" \
    "undoes Interleaver(rows, cols, unit_bits)."

// Shared by both types: destroy frees the core record, il_make builds it, and reset calls
// interleaver_reset. The remaining hooks are null.
const ov_ops IL_OPS{(void (*)(void*))interleaver_destroy, il_make, (void (*)(void*))interleaver_reset,
                    nullptr, nullptr, nullptr, nullptr};

// Two distinct type objects over one set of operations, filled by the two functions below.
ov_type IL_TYPE, DIL_TYPE;

}  // namespace

// Fills IL_TYPE with the constructor text, the full method table, and the shared getset and ops,
// then returns its address.
ov_type* coding_interleaver_type() {
    ov_type_setup(&IL_TYPE, "coding.Interleaver",
                  "Build an interleaver over a rows x cols block of unit_bits units.\n\n"
                  "Interleaver(rows, cols, unit_bits=1)\n\n" IL_ARGS, il_methods,
                  il_getset, IL_OPS);
    return &IL_TYPE;
}

// Same setup with dil_methods: a Deinterleaver built from the same three sizes holds the same kind
// of core record but exposes only the receive methods.
ov_type* coding_deinterleaver_type() {
    ov_type_setup(&DIL_TYPE, "coding.Deinterleaver",
                  "The RECEIVE face of the same interleaver.\n\n"
                  "Deinterleaver(rows, cols, unit_bits=1): deinterleave and deinterleave_soft only.\n\n" IL_ARGS,
                  dil_methods, il_getset, IL_OPS);
    return &DIL_TYPE;
}
