// orvane.ber: start-up of the error-rate module, the BerInterval record and
// the theory and policy functions. The meters live in ber_meter_bind.cpp.
#include <complex>

#include "ber/ber_bind.h"
#include "ber/ber_theory.h"

namespace {

// ---- BerInterval -----------------------------------------------------------------------

PyStructSequence_Field INTERVAL_FIELDS[] = {
    {"p_hat", "Unbiased point estimate: `r/N` for a fixed window of N trials, `(r-1)/(N-1)` for a run stopped at "
              "its r-th error."},
    {"lo", "Lower confidence limit."},
    {"hi", "Upper confidence limit."},
    {"rel", "Relative standard error `1/sqrt(r)`."},
    {"conf", "Confidence level used."},
    {"errors", "`r`."},
    {"symbols", "`N` (or bits, for a BER)."},
    {nullptr, nullptr},
};

// The 7 here must match the seven named entries of INTERVAL_FIELDS, not counting the null
// terminator. ber_interval_new fills exactly seven slots in this order, so adding a field means
// changing this count, that array and its loop bound together.
PyStructSequence_Desc INTERVAL_DESC = {
    "orvane.ber.BerInterval",
    "Error-rate point estimate with an exact confidence interval: Clopper-Pearson for a fixed window of N "
    "trials, Gamma/chi-square for a run stopped at its r-th error. Assert on `lo`, never `p_hat`.",
    INTERVAL_FIELDS, 7};

// One type object for the life of the process, made by the first import.
ov_type BER_INTERVAL_TYPE;

// Ready hook set by ber_interval_type. It returns 0 without re-initialising once the static type
// carries Py_TPFLAGS_READY, so a repeated init leaves the single process-wide type as it is.
// Otherwise PyStructSequence_InitType2 yields 0 on success or -1 with an exception set.
int interval_ready(PyTypeObject* tp) {
    if (tp->tp_flags & Py_TPFLAGS_READY) return 0;
    return PyStructSequence_InitType2(tp, &INTERVAL_DESC);
}

// ---- module functions ------------------------------------------------------------------

ov_iarg int_arg(const char* name, long long v) { return ov_iarg{name, INT32_MIN, INT32_MAX, v}; }

// m goes through ber_m_conv, so only 2, 4 or 8 ever reach ber_theory_ser. esn0 is linear (not dB)
// and any double is accepted, including NaN, for which the theory returns NaN.
PyObject* py_theory_ser(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"m", "esn0", nullptr};
    int m;
    double esn0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&d", (char**)kwlist, ber_m_conv, &m, &esn0)) return nullptr;
    return PyFloat_FromDouble(ber_theory_ser(m, esn0));
}

// Same parsing as py_theory_ser. Non-positive esn0 is accepted here and read as 0 by
// ber_theory_ber.
PyObject* py_theory_ber(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"m", "esn0", nullptr};
    int m;
    double esn0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&d", (char**)kwlist, ber_m_conv, &m, &esn0)) return nullptr;
    return PyFloat_FromDouble(ber_theory_ber(m, esn0));
}

// ser is a rate, not a count. The result is clamped to [-10, 40] dB by ber_esn0_db_for_ser.
PyObject* py_esn0_db_for_ser(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"m", "ser", nullptr};
    int m;
    double ser;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&d", (char**)kwlist, ber_m_conv, &m, &ser)) return nullptr;
    return PyFloat_FromDouble(ber_esn0_db_for_ser(m, ser));
}

// The format has no "|", so m is required and the 0 default is never used. m is range-checked only
// to int32, not to {2, 4, 8}: any value reaches ber_evm_scatter_floor_db, which reads m < 3 as
// BPSK.
PyObject* py_scatter_floor(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"m", nullptr};
    ov_iarg m = int_arg("m", 0);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&", (char**)kwlist, ov_iarg_conv, &m)) return nullptr;
    return PyFloat_FromDouble(ber_evm_scatter_floor_db((int)m.v));
}

// Any doubles are accepted. A bandwidth of zero or below adds nothing, and the unsigned result
// comes back as a Python int.
PyObject* py_settle_syms(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"bn_timing", "bn_carrier", nullptr};
    double bt, bc;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", (char**)kwlist, &bt, &bc)) return nullptr;
    return PyLong_FromUnsignedLongLong(ber_settle_syms(bt, bc));
}

PyObject* py_lock_symbol(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"flags", "sustain", "min_frac", nullptr};
    PyObject* obj;
    // A sustain of 0 can be passed; ber_lock_symbol turns it into 200, and a min_frac of 0 or
    // below into 0.9.
    ber_u64_arg sustain{"sustain", 0, UINT64_MAX, 200};
    double min_frac = 0.9;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&d", (char**)kwlist, &obj, ber_u64_conv, &sustain, &min_frac))
        return nullptr;
    ov_in in;
    // flags must convert to a uint8 array; any nonzero byte counts as set. On failure the
    // converter's exception propagates.
    if (ov_in_convert(obj, NPY_UINT8, &in) < 0) return nullptr;
    return PyLong_FromLongLong(ber_lock_symbol((const uint8_t*)in.data, (size_t)in.n, sustain.v, min_frac));
}

PyObject* py_evm_db(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"rx", "lo", "hi", "m", nullptr};
    PyObject* obj;
    // The hi default of 0 makes the window min(0, len(rx)) empty, so ber_evm_db returns 0.0;
    // callers must pass hi for a real measurement.
    ber_u64_arg lo{"lo", 0, UINT64_MAX, 0}, hi{"hi", 0, UINT64_MAX, 0};
    ov_iarg m = int_arg("m", 4);
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&O&", (char**)kwlist, &obj, ber_u64_conv, &lo, ber_u64_conv,
                                     &hi, ov_iarg_conv, &m))
        return nullptr;
    ov_in in;
    if (ov_in_convert(obj, NPY_COMPLEX64, &in) < 0) return nullptr;
    return PyFloat_FromDouble(
        ber_evm_db((const std::complex<float>*)in.data, (size_t)in.n, lo.v, hi.v, (int)m.v));
}

PyObject* py_settle_from(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"budget", "timing_lock", "carrier_lock", nullptr};
    ber_u64_arg budget{"budget", 0, UINT64_MAX, 0};
    // 64-bit, as ber_lock_symbol returns
    ov_iarg timing{"timing_lock", INT64_MIN, INT64_MAX, -1}, carrier{"carrier_lock", INT64_MIN, INT64_MAX, -1};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&|O&O&", (char**)kwlist, ber_u64_conv, &budget, ov_iarg_conv,
                                     &timing, ov_iarg_conv, &carrier))
        return nullptr;
    return PyLong_FromUnsignedLongLong(ber_settle_from(budget.v, timing.v, carrier.v));
}

// The docstrings here are the Python-visible help for each function. The table ends with the
// all-null sentinel entry.
PyMethodDef ber_functions[] = {
    OV_KW_METHOD("ber_theory_ser", py_theory_ser,
                 "ber_theory_ser(m, esn0) -> float\n\n"
                 "Coherent M-PSK symbol error rate at linear Es/N0 (m = 2, 4, 8): exact for\n"
                 "BPSK, the nearest-neighbour form otherwise, never above the 1 - 1/m of\n"
                 "guessing. m must be 2, 4 or 8 (ValueError otherwise); NaN for a NaN esn0."),
    OV_KW_METHOD("ber_theory_ber", py_theory_ber,
                 "ber_theory_ber(m, esn0) -> float\n\n"
                 "Coherent Gray-coded M-PSK bit error rate at linear Es/N0 (m = 2, 4, 8);\n"
                 "Es/N0 <= 0 reads as 0. m must be 2, 4 or 8 (ValueError otherwise); NaN for a\n"
                 "NaN esn0."),
    OV_KW_METHOD("ber_esn0_db_for_ser", py_esn0_db_for_ser,
                 "ber_esn0_db_for_ser(m, ser) -> float\n\n"
                 "Es/N0 in dB at which ber_theory_ser reaches ser, within [-10, 40] (the ends\n"
                 "for rates beyond them). m must be 2, 4 or 8 (ValueError otherwise); NaN for a\n"
                 "NaN ser."),
    OV_KW_METHOD("ber_evm_scatter_floor_db", py_scatter_floor,
                 "ber_evm_scatter_floor_db(m) -> float\n\n"
                 "EVM in dB of a unit constellation at a uniformly random rotation, sliced to\n"
                 "the nearest of m points: the floor of a receiver that has not locked."),
    OV_KW_METHOD("ber_settle_syms", py_settle_syms,
                 "ber_settle_syms(bn_timing, bn_carrier) -> int\n\n"
                 "Settling budget in symbols, 2*(5/bn_timing + 5/bn_carrier) with the loop\n"
                 "bandwidths in cycles per symbol; a loop not running is passed as 0."),
    OV_KW_METHOD("ber_lock_symbol", py_lock_symbol,
                 "ber_lock_symbol(flags, sustain=200, min_frac=0.9) -> int\n\n"
                 "First symbol k from which the lock flags (uint8) stay set for sustain\n"
                 "symbols and at least min_frac of flags[k:] are set; -1 when there is none."),
    OV_KW_METHOD("ber_evm_db", py_evm_db,
                 "ber_evm_db(rx, lo=0, hi=0, m=4) -> float\n\n"
                 "Self-referenced EVM in dB of rx[lo : min(hi, len(rx))] (complex64): scaled\n"
                 "to unit rms, derotated by the m-th power phase and sliced. 0.0 for a window\n"
                 "under 20 symbols or a silent one, -120 for no error, NaN when a sample in\n"
                 "the window is not finite."),
    OV_KW_METHOD("ber_settle_from", py_settle_from,
                 "ber_settle_from(budget, timing_lock=-1, carrier_lock=-1) -> int\n\n"
                 "First symbol of a steady-state window: the largest of budget and each\n"
                 "lock symbol that is positive (-1, never locked, is ignored)."),
    {nullptr, nullptr, 0, nullptr},
};

// m_size is -1: the module has no per-module state, and its interval type lives in the global
// BER_INTERVAL_TYPE.
PyModuleDef ber_module = {
    PyModuleDef_HEAD_INIT, "ber",
    "Bit-error-rate measurement: a BerMeter that aligns a recovered bit stream to a reference and scores "
    "errors.\n\n"
    "The meters (BerMeter for symbols and Gray-coded bits of M-PSK, FrameMeter for frames and sync\n"
    "misses) report every rate as a BerInterval with an exact confidence interval (Clopper-Pearson\n"
    "for a fixed window, Gamma/chi-square for a run stopped at its target error count);\n"
    "the functions give the coherent M-PSK theory and the measurement-window policy.\n\n"
    "Example:\n"
    "    import numpy as np\n"
    "    from orvane import ber\n"
    "    s = np.random.default_rng(1).integers(0, 4, 4000).astype(np.uint8)\n"
    "    rx = np.exp(1j * (np.pi / 2 * s + np.pi / 4)).astype(np.complex64)\n"
    "    m = ber.BerMeter(m=4)\n"
    "    m.set_truth(s)\n"
    "    m.align(rx, n_marker=64)          # 1: marker found at lag 0\n"
    "    m.score(rx, hi=len(rx))           # 3936 symbols scored (the marker is not)\n"
    "    print(m.ser().hi)                 # upper 99 % limit with no error seen\n",
    -1, ber_functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// O& converter for m: returns 1 after storing an int, or 0 with an exception set. PyNumber_Index
// rejects floats such as 4.0 with TypeError. Any integer outside {2, 4, 8} gives ValueError; for
// example m=16, or 2**70, whose overflow flag is turned into the same ValueError rather than an
// OverflowError.
int ber_m_conv(PyObject* obj, void* dst) {
    PyObject* i = PyNumber_Index(obj);
    if (!i) return 0;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    // A result of -1 is ambiguous. Only an error that is actually pending, with no overflow, marks
    // a failed conversion.
    if (v == -1 && !overflow && PyErr_Occurred()) {
        Py_DECREF(i);
        return 0;
    }
    if (overflow || (v != 2 && v != 4 && v != 8)) {
        PyErr_Format(PyExc_ValueError, "m must be in {2, 4, 8}, got %S", i);
        Py_DECREF(i);
        return 0;
    }
    // The index object is released on every path before returning.
    Py_DECREF(i);
    *(int*)dst = (int)v;
    return 1;
}

// Converter for a confidence level. 0.0 and NaN are stored without the range check; every other
// value must lie strictly inside (0, 1). A TypeError or any error other than overflow is returned
// as raised.
int ber_conf_conv(PyObject* obj, void* dst) {
    // NaN passes the named check's flags only here: it means the default.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        // An OverflowError, for example from a huge int, is cleared and the conversion is re-run
        // through ov_darg_conv, so that the raised error names "conf".
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return 0;
        PyErr_Clear();
        ov_darg a{"conf", 0.0, 1.0, OV_LO_OPEN | OV_HI_OPEN, 0.0};
        return ov_darg_conv(obj, &a);  // the same overflow, refused by name
    }
    if (v != 0.0 && !std::isnan(v) && ov_darg_check("conf", v, 0.0, 1.0, OV_LO_OPEN | OV_HI_OPEN) < 0) return 0;
    *(double*)dst = v;
    return 1;
}

// Installs the ready hook on every call, then hands out the static type. PyInit_ber passes it to
// ov_module_init with the hook already set.
ov_type* ber_interval_type() {
    BER_INTERVAL_TYPE.ops.ready = interval_ready;
    return &BER_INTERVAL_TYPE;
}

// The type must have been readied, by importing the module, before this is called.
PyObject* ber_interval_new(const ber_interval_t& r) {
    PyObject* o = PyStructSequence_New(&BER_INTERVAL_TYPE.tp);
    if (!o) return nullptr;
    // All seven conversions are attempted before any check, so a failure leaves some entries null.
    PyObject* items[7] = {PyFloat_FromDouble(r.p_hat), PyFloat_FromDouble(r.lo),
                          PyFloat_FromDouble(r.hi),    PyFloat_FromDouble(r.rel),
                          PyFloat_FromDouble(r.conf),  PyLong_FromUnsignedLongLong(r.errors),
                          PyLong_FromUnsignedLongLong(r.symbols)};
    bool ok = true;
    // Every item is stored, even after a failure, so o owns each non-null one and a single
    // Py_DECREF frees them all. The exception from the failed conversion stays set for the caller.
    for (int i = 0; i < 7; ++i) {
        ok = ok && items[i] != nullptr;
        PyStructSequence_SET_ITEM(o, i, items[i]);  // a null item is released with o
    }
    if (!ok) {
        Py_DECREF(o);
        return nullptr;
    }
    return o;
}

PyMODINIT_FUNC PyInit_ber(void) {
    // The three types handed to ov_module_init: both meters and the interval record. The count is
    // taken with sizeof, so adding a type needs no other edit.
    ov_type* const types[] = {
        ber_meter_type(),
        ber_interval_type(),
        frame_meter_type(),
    };
    return ov_module_init(&ber_module, types, sizeof types / sizeof types[0]);
}
