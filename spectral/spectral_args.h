// Named checks of the spectral module's constructor and function arguments.
#pragma once
#include <cstdint>

#include "runtime/ov_bind.h"

// "O&" converter for a named u64 argument with its inclusive range: any
// integer object (__index__), compared at its full width, so that -1 and
// 2**64 + 7 are refused by name rather than wrapped or reported as an
// unsigned conversion.  Out of range raises ValueError "<name> must be in
// [lo, hi], got <value>".  Keep the default in v; the converter only runs
// when the argument is given.
struct sp_uarg {
    const char* name;
    uint64_t lo, hi;
    uint64_t v;
};

inline int sp_uarg_conv(PyObject* obj, void* dst) {
    sp_uarg* a = static_cast<sp_uarg*>(dst);
    PyObject* i = PyNumber_Index(obj);
    if (!i) return 0;
    unsigned long long v = PyLong_AsUnsignedLongLong(i);
    bool fits = true;
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            Py_DECREF(i);
            return 0;
        }
        PyErr_Clear();  // negative, or beyond 64 bits
        fits = false;
    }
    if (!fits || v < a->lo || v > a->hi) {
        PyErr_Format(PyExc_ValueError, "%s must be in [%llu, %llu], got %S", a->name, (unsigned long long)a->lo,
                     (unsigned long long)a->hi, i);
        Py_DECREF(i);
        return 0;
    }
    Py_DECREF(i);
    a->v = (uint64_t)v;
    return 1;
}

// The int32 range of the sign, nthreads and col_out arguments.
constexpr long long SP_I32_LO = -2147483648LL, SP_I32_HI = 2147483647LL;
