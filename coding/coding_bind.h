// The types of the coding module, one setup function per type; each fills
// its static type object and returns it.  coding_module.cpp lists them in
// start-up order.
#pragma once
#include "runtime/ov_bind.h"

ov_type* coding_conv_encoder_type();
ov_type* coding_viterbi_type();
ov_type* coding_reed_solomon_type();
ov_type* coding_interleaver_type();
ov_type* coding_deinterleaver_type();

// "O&" converter for a named unsigned 64-bit argument with its inclusive
// range, compared at full width: a negative value or one beyond 2^64 - 1
// raises the same ValueError "<name> must be in [lo, hi], got <value>" as one
// outside the range, rather than NumPy's or CPython's nameless errors.
struct coding_u64_arg {
    const char* name;
    uint64_t lo, hi;
    uint64_t v;
};
int coding_u64_conv(PyObject* obj, void* dst);

// The make step's end once every argument has been checked: a null record
// can only mean that memory ran out (MemoryError); otherwise *out is set.
inline int coding_made(void* rec, void** out) {
    *out = rec;
    if (rec) return 0;
    PyErr_NoMemory();
    return -2;
}
