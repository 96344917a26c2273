// The BerMeter and FrameMeter types of orvane.ber.
#include <cmath>
#include <complex>

#include "ber/ber_bind.h"
#include "ber/ber_meter.h"
#include "ber/frame_meter.h"

namespace {
using cf32 = std::complex<float>;

// Concatenated onto the ser, ber, interval, fer and sync_miss docstrings so each names the same
// record, with its fields in the order of ber_interval_t.
#define INTERVAL_SIG " -> BerInterval record (p_hat, lo, hi, rel, conf, errors, symbols)"

// ---- BerMeter ------------------------------------------------------------------------

int meter_make(PyObject* args, PyObject* kw, void** out) {
    // Every argument is optional and keyword-capable; without any, the meter is QPSK (m = 4) at
    // BER_TARGET_ERRORS and BER_CONF. ber_meter_create returns null for an m other than 2, 4 or 8,
    // a conf outside (0, 1) other than 0 or NaN, or no memory; that null goes to ov_made along
    // with the core function's name.
    static const char* kwlist[] = {"m", "target_errors", "conf", nullptr};
    int m = 4;
    // An explicit target_errors 0 still reaches ber_meter_create, which reads it as 200, so 0 and
    // the default meter the same.
    ber_u64_arg target{"target_errors", 0, UINT64_MAX, BER_TARGET_ERRORS};
    double conf = BER_CONF;
    // Each of the three values passes through its own converter, so range checks on m,
    // target_errors and conf happen here, before the core is called.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&O&", (char**)kwlist, ber_m_conv, &m, ber_u64_conv, &target,
                                     ber_conf_conv, &conf))
        return -1;
    return ov_made(ber_meter_create(m, target.v, conf), "ber_meter_create", out);
}

// Installs the truth; a later align or score uses this copy, and the Python array can change
// afterwards without touching the meter.
PyObject* meter_py_set_truth(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"truth", nullptr};
    PyObject* obj;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", (char**)kwlist, &obj)) return nullptr;
    ov_in in;
    // Converts to a contiguous uint8 view of in.n elements, the only element type
    // ber_meter_set_truth reads.
    if (ov_in_convert(obj, NPY_UINT8, &in) < 0) return nullptr;
    ber_meter* mt = ov_state<ber_meter>(self);  // conversion may run Python code
    if (!mt) return nullptr;
    const int rc = ber_meter_set_truth(mt, (const uint8_t*)in.data, (size_t)in.n);
    if (rc != OV_OK) {
        // The core refuses an empty truth, an index >= m, or a copy it could
        // not allocate, all with one status: a valid truth means the last.
        const uint8_t* t = (const uint8_t*)in.data;
        // An empty array counts as invalid here, as it does in the core, so it raises ValueError
        // rather than MemoryError.
        bool valid = in.n > 0;
        // Example with m = 4: truth [0, 3, 1] passes this scan, so a refusal can only be the
        // copy's allocation and MemoryError follows; truth [0, 4] fails at index 1 and gives
        // ValueError.
        for (npy_intp i = 0; valid && i < in.n; ++i) valid = t[i] < (unsigned)mt->m;
        if (valid) return PyErr_NoMemory();
        // The message carries the core status, which for every refusal above is OV_EINVAL.
        PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", "set_truth failed", (long long)rc);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Binds ber_meter_align; the alignment, geometry and rotation are stored even when detection
// fails, so score() after a failed align uses whatever lag and phase the detector left.
PyObject* meter_py_align(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"rx", "t0", "n_marker", "period", "lag_span", "pfa", nullptr};
    PyObject* obj;
    // t0, n_marker and period are passed to the core unchanged; n_marker 0 is read as 256 both by
    // the detector and by the marker skipping in score(), and a period shorter than the marker
    // means a single occurrence.
    ber_u64_arg t0{"t0", 0, UINT64_MAX, 0}, n_marker{"n_marker", 0, UINT64_MAX, 0}, period{"period", 0, UINT64_MAX, 0};
    // lag_span is range-checked only against int32 here and cast to int for the core.
    ov_iarg lag_span{"lag_span", INT32_MIN, INT32_MAX, 0};
    double pfa = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&O&O&d", (char**)kwlist, &obj, ber_u64_conv, &t0, ber_u64_conv,
                                     &n_marker, ber_u64_conv, &period, ov_iarg_conv, &lag_span, &pfa))
        return nullptr;
    ov_in in;
    // complex64 matches the std::complex<float> the core reads, so the buffer is passed without a
    // further copy.
    if (ov_in_convert(obj, NPY_COMPLEX64, &in) < 0) return nullptr;
    ber_meter* mt = ov_state<ber_meter>(self);
    if (!mt) return nullptr;
    // Returns align.ok, 1 or 0, as a Python int.
    return PyLong_FromLong(ber_meter_align(mt, (const cf32*)in.data, (size_t)in.n, t0.v, n_marker.v, period.v,
                                           (int)lag_span.v, pfa));
}

// Scores one window; counts accumulate across calls until reset or set_state replaces them.
PyObject* meter_py_score(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"rx", "lo", "hi", nullptr};
    PyObject* obj;
    // hi defaults to 0, so score(rx) with no bounds gives end = min(0, len(rx)) = 0, lo >= end,
    // and returns 0 without scoring; pass hi = len(rx) to score the whole capture.
    ber_u64_arg lo{"lo", 0, UINT64_MAX, 0}, hi{"hi", 0, UINT64_MAX, 0};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O&O&", (char**)kwlist, &obj, ber_u64_conv, &lo, ber_u64_conv, &hi))
        return nullptr;
    ov_in in;
    if (ov_in_convert(obj, NPY_COMPLEX64, &in) < 0) return nullptr;
    ber_meter* mt = ov_state<ber_meter>(self);
    if (!mt) return nullptr;
    // The return is this call's scored count only; skipped symbols and the running totals are read
    // through the attributes.
    return PyLong_FromUnsignedLongLong(ber_meter_score(mt, (const cf32*)in.data, (size_t)in.n, lo.v, hi.v));
}

// Which interval is returned depends on ber_meter_stopped: with target 200, errors of exactly 200
// give the inverse (r-1)/(N-1) estimate, while 199 or 201 give r/N with Clopper-Pearson limits.
PyObject* meter_py_ser(PyObject* self, PyObject*) {
    ber_meter* mt = ov_state<ber_meter>(self);
    return mt ? ber_interval_new(ber_meter_ser(mt)) : nullptr;
}

// The bit interval is chosen by the symbol error count, not by bit_errors, so bits are read as
// inverse sampling only when symbol errors sit exactly at the target.
PyObject* meter_py_ber(PyObject* self, PyObject*) {
    ber_meter* mt = ov_state<ber_meter>(self);
    return mt ? ber_interval_new(ber_meter_ber(mt)) : nullptr;
}

// Uses only the meter's conf; none of its counters are read or changed.
PyObject* meter_py_interval(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"errors", "symbols", "inverse", nullptr};
    ber_u64_arg e{"errors", 0, UINT64_MAX, 0}, n{"symbols", 0, UINT64_MAX, 0};
    // "p" accepts any object and takes its truth value, so inverse=1 or a non-empty list both
    // select the Gamma interval.
    int inverse = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&|p", (char**)kwlist, ber_u64_conv, &e, ber_u64_conv, &n,
                                     &inverse))
        return nullptr;
    const uint64_t errors = e.v, symbols = n.v;
    // Checked here for both rules: ber_confidence_fixed would return NaN and an infinite upper
    // limit for r > N rather than failing.
    if (errors > symbols) {
        PyErr_Format(PyExc_ValueError, "errors must not exceed symbols, got errors %llu and symbols %llu",
                     (unsigned long long)errors, (unsigned long long)symbols);
        return nullptr;
    }
    ber_meter* mt = ov_state<ber_meter>(self);
    return mt ? ber_interval_new(ber_meter_interval(mt, errors, symbols, inverse)) : nullptr;
}

// Unlike ber_meter_stopped this tests >=, so enough stays 1 after a window pushes errors past the
// target, while ser() then reads the counts as a fixed window.
PyObject* meter_get_enough(PyObject* self, void*) {
    ber_meter* mt = ov_state<ber_meter>(self);
    return mt ? PyLong_FromLong(ber_meter_enough(mt)) : nullptr;
}

// The reset entry ends in ber_meter_reset, which zeroes only the six counters; truth, alignment,
// rotation and marker geometry survive it.
PyMethodDef meter_methods[] = {
    OV_METHOD_RESET("Clear every counter; configuration, truth and alignment are kept."),
    OV_KW_METHOD("set_truth", meter_py_set_truth,
                 "set_truth(truth) -> None\n\n"
                 "Install a copy of the transmitted symbol indices (uint8, each below m),\n"
                 "replacing any earlier truth. An empty truth or an index >= m raises\n"
                 "ValueError and keeps the installed one."),
    OV_KW_METHOD("align", meter_py_align,
                 "align(rx, t0, n_marker, period, lag_span, pfa) -> int\n\n"
                 "Detect where the recovered symbols rx (complex64) sit against the truth:\n"
                 "the marker truth[t0 : t0 + n_marker] (n_marker 0 means 256), repeated every\n"
                 "period symbols (0, or less than n_marker: once), is correlated over lags\n"
                 "-lag_span .. lag_span (0 means 200, at most 1023) and gated at the\n"
                 "whole-search false-alarm probability pfa (0 means 1e-6). Returns 1 when\n"
                 "the marker was detected unambiguously away from the search edges; the lag,\n"
                 "rotation and statistics are kept for score() and the align_* attributes.\n\n"
                 "The marker fixes the lag and which of the m rotations is right; the rotation\n"
                 "score() removes (phase) is then measured over every symbol of rx that\n"
                 "score() would count: the angle of sum(rx * conj(sent point)).\n\n"
                 "Scoring starts where t0 says: symbols whose truth index is before t0 are\n"
                 "never scored, nor marker symbols. A capture starts with the receiver's\n"
                 "loops pulling in, so put t0 at the first marker after lock. With s0 =\n"
                 "ber_settle_from(ber_settle_syms(bn_timing, bn_carrier), timing_lock,\n"
                 "carrier_lock) (lock symbols from ber_lock_symbol, -1 if none) and markers\n"
                 "every period symbols from truth index first: t0 is the first first +\n"
                 "k*period at or after s0 (in the truth's indices; rx[i] carries\n"
                 "truth[i + lag]). Passing t0 0 for a capture taken from its start scores\n"
                 "the pull-in too."),
    OV_KW_METHOD("score", meter_py_score,
                 "score(rx, lo, hi) -> int\n\n"
                 "Score rx[lo : min(hi, len(rx))] against the truth under the last alignment\n"
                 "(lag 0 and no rotation before any): rx[i] is compared with truth[i + lag].\n"
                 "Symbols whose truth index is before t0, marker symbols and symbols outside\n"
                 "the truth are skipped. hi 0 scores nothing. Returns the symbols scored by\n"
                 "this call."),
    {"ser", (PyCFunction)meter_py_ser, METH_VARARGS,
     "ser()" INTERVAL_SIG "\n\nSymbol error rate with its exact confidence interval, read by how the count\n"
     "was gathered. Scored windows (errors short of target_errors, or past it) are a\n"
     "fixed number of trials: p_hat = errors/symbols (unbiased) and the Clopper-Pearson\n"
     "interval. A meter standing exactly at target_errors is read as a run scored until\n"
     "its target-th error (inverse sampling): p_hat = (r-1)/(N-1) (unbiased for that\n"
     "rule) and the Gamma/chi-square interval. Either way the interval holds the true\n"
     "rate with at least the stated confidence."},
    {"ber", (PyCFunction)meter_py_ber, METH_VARARGS,
     "ber()" INTERVAL_SIG "\n\nGray-coded bit error rate with its exact confidence interval, read as ser()\n"
     "reads the meter: a fixed window (bit_errors/bits, Clopper-Pearson) unless the\n"
     "meter stands exactly at target_errors (inverse sampling, Gamma/chi-square)."},
    OV_KW_METHOD("interval", meter_py_interval,
                 "interval(errors, symbols)" INTERVAL_SIG "\n\n"
                 "The exact interval, at this meter's level, of counts gathered elsewhere:\n"
                 "errors counted in a fixed window of symbols trials (p_hat = errors/symbols,\n"
                 "Clopper-Pearson limits). With inverse=True the counts come from a run that\n"
                 "stopped at its errors-th error (inverse sampling: p_hat = (r-1)/(N-1),\n"
                 "Gamma/chi-square limits). errors above symbols raise ValueError."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("BerMeter"),
    {nullptr, nullptr, 0, nullptr},
};

// Exposes a member of the embedded ber_align_t read-only through the meter; every such value is
// zero before the first align().
#define ALIGN_FIELD(name, member, kind, doc) OV_FIELD_RO(name, ber_meter, align.member, kind, doc)
// Read-only attributes; the counters change only through score, reset and set_state.
PyGetSetDef meter_getset[] = {
    OV_FIELD_RO("errors", ber_meter, errors, OV_U64, "Symbol errors counted."),
    OV_FIELD_RO("symbols", ber_meter, symbols, OV_U64, "Symbols scored."),
    OV_FIELD_RO("bit_errors", ber_meter, bit_errors, OV_U64, "Gray-coded bit errors counted."),
    OV_FIELD_RO("bits", ber_meter, bits, OV_U64, "Bits scored."),
    OV_FIELD_RO("skipped", ber_meter, skipped, OV_U64,
                "Symbols skipped: those whose truth index is before t0, marker symbols and symbols outside\n"
                "the truth."),
    OV_FIELD_RO("target_errors", ber_meter, target_errors, OV_U64, "Symbol errors at which enough becomes 1."),
    OV_FIELD_RO("m", ber_meter, m, OV_I32, "Constellation order."),
    OV_FIELD_RO("conf", ber_meter, conf, OV_F64, "Confidence level of every interval."),
    {"enough", meter_get_enough, nullptr, "1 once errors >= target_errors.", nullptr},
    ALIGN_FIELD("lag", lag, OV_I32, "Alignment of the last align(): rx[i] carries truth[i + lag]."),
    OV_FIELD_RO("phase", ber_meter, rotation, OV_F64,
                "Constellation rotation in radians that score() removes: the data-aided estimate of the last\n"
                "align() over the symbols it would score (the marker's own phase when there are none)."),
    ALIGN_FIELD("align_stat", stat, OV_F64, "Detection statistic at the peak lag."),
    ALIGN_FIELD("align_margin_db", margin_db, OV_F64, "Peak statistic over the false-alarm gate in dB (-inf: refused)."),
    ALIGN_FIELD("align_runner_db", runner_db, OV_F64, "Peak energy over the best lag at least 4 away, in dB."),
    ALIGN_FIELD("align_occurrences", occurrences, OV_U64, "Marker occurrences combined at the peak."),
    ALIGN_FIELD("align_slips", slips, OV_U64, "Occurrences whose phase is off the peak's by more than pi/m."),
    ALIGN_FIELD("align_saturated", saturated, OV_I32, "1 when the peak lies on an edge of the lag search."),
    ALIGN_FIELD("align_ok", ok, OV_I32, "1 when the last align() detected the marker unambiguously."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filled in by ber_meter_type through ov_type_setup.
ov_type BER_METER_TYPE;

// ---- FrameMeter ----------------------------------------------------------------------

int frame_make(PyObject* args, PyObject* kw, void** out) {
    // The same pattern as meter_make without m; target_errors 0 again reaches the core and is read
    // there.
    static const char* kwlist[] = {"target_errors", "conf", nullptr};
    ber_u64_arg target{"target_errors", 0, UINT64_MAX, BER_TARGET_ERRORS};
    double conf = BER_CONF;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&", (char**)kwlist, ber_u64_conv, &target, ber_conf_conv, &conf))
        return -1;
    return ov_made(frame_meter_create(target.v, conf), "frame_meter_create", out);
}

// Both arguments are required and each must fit in int32; their meaning is applied by
// frame_meter_add as the docstring gives it.
PyObject* frame_py_add(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"sync_ok", "crc", nullptr};
    ov_iarg sync_ok{"sync_ok", INT32_MIN, INT32_MAX, 0}, crc{"crc", INT32_MIN, INT32_MAX, 0};
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&O&", (char**)kwlist, ov_iarg_conv, &sync_ok, ov_iarg_conv, &crc))
        return nullptr;
    frame_meter* fm = ov_state<frame_meter>(self);  // __index__ may have run Python code
    if (!fm) return nullptr;
    // Called only after the state is fetched again, since converting the arguments may have run
    // Python code.
    frame_meter_add(fm, (int)sync_ok.v, (int)crc.v);
    Py_RETURN_NONE;
}

// Frame error interval, inverse or fixed chosen by the frame meter's own rule.
PyObject* frame_py_fer(PyObject* self, PyObject*) {
    frame_meter* fm = ov_state<frame_meter>(self);
    return fm ? ber_interval_new(frame_meter_fer(fm)) : nullptr;
}

// Sync-miss interval, read by the same rule as fer().
PyObject* frame_py_sync_miss(PyObject* self, PyObject*) {
    frame_meter* fm = ov_state<frame_meter>(self);
    return fm ? ber_interval_new(frame_meter_sync_miss(fm)) : nullptr;
}

// 1 once frame errors reach target_errors.
PyObject* frame_get_enough(PyObject* self, void*) {
    frame_meter* fm = ov_state<frame_meter>(self);
    return fm ? PyLong_FromLong(frame_meter_enough(fm)) : nullptr;
}

// Reset, state and lifecycle entries come from the shared macros, with the name FrameMeter in the
// lifecycle ones.
PyMethodDef frame_methods[] = {
    OV_METHOD_RESET("Clear every counter; the configuration is untouched."),
    OV_KW_METHOD("add", frame_py_add,
                 "add(sync_ok, crc) -> None\n\n"
                 "Record one frame. sync_ok 0: the frame was not delivered (an error, whatever\n"
                 "crc says). With sync: crc > 0 passed, crc = 0 failed (an error), crc < 0 the\n"
                 "frame carries no CRC and counts as delivered."),
    {"fer", (PyCFunction)frame_py_fer, METH_VARARGS,
     "fer()" INTERVAL_SIG "\n\nFrame error rate (frames not delivered) with its exact confidence interval:\n"
     "a fixed window of frames (errors/frames, Clopper-Pearson) unless the meter stands\n"
     "exactly at target_errors, a run stopped at its target-th error (inverse\n"
     "sampling: (r-1)/(N-1), Gamma/chi-square)."},
    {"sync_miss", (PyCFunction)frame_py_sync_miss, METH_VARARGS,
     "sync_miss()" INTERVAL_SIG "\n\nSync-miss rate with its exact confidence interval, read as fer() reads the\n"
     "meter."},
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("FrameMeter"),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only counters; a frame whose CRC fails is counted in errors even though its sync was
// detected.
PyGetSetDef frame_getset[] = {
    OV_FIELD_RO("frames", frame_meter, frames, OV_U64, "Frames attempted."),
    OV_FIELD_RO("sync_detected", frame_meter, sync_detected, OV_U64, "Frames whose sync word was detected."),
    OV_FIELD_RO("crc_passed", frame_meter, crc_passed, OV_U64, "Frames whose CRC checked."),
    OV_FIELD_RO("errors", frame_meter, errors, OV_U64, "Frames not delivered."),
    {"enough", frame_get_enough, nullptr, "1 once errors >= target_errors.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filled in by frame_meter_type.
ov_type FRAME_METER_TYPE;

}  // namespace

// Registers ber.BerMeter; ov_ops takes the core functions cast to void-pointer forms, so each cast
// must match the real signature of the function it wraps. The state entries use the "BERM" blob of
// six counters, which set_state refuses when errors exceed symbols or bit errors exceed bits.
ov_type* ber_meter_type() {
    ov_type_setup(&BER_METER_TYPE, "ber.BerMeter",
                  "BerMeter(m=4, target_errors=200, conf=0.99)\n\n"
                  "Symbol and Gray-coded bit error meter for M-PSK. m: 2, 4 or 8 (points at\n"
                  "2*pi*s/m, QPSK at odd multiples of pi/4). target_errors: the symbol error\n"
                  "count at which enough becomes 1 (0 means 200). conf: two-sided confidence\n"
                  "level of every interval, in (0, 1) (0 means 0.99). Install the truth with\n"
                  "set_truth, align each capture with align, then score windows of it.",
                  meter_methods, meter_getset,
                  ov_ops{(void (*)(void*))ber_meter_destroy, meter_make, (void (*)(void*))ber_meter_reset,
                         (size_t(*)(const void*))ber_meter_state_bytes,
                         (void (*)(const void*, uint8_t*))ber_meter_get_state,
                         (int (*)(void*, const uint8_t*, size_t))ber_meter_set_state});
    // Returns the address of the file-scope type, which stays valid for the module's lifetime.
    return &BER_METER_TYPE;
}

// Registers ber.FrameMeter with the frame meter's create, destroy, reset and state functions in
// the same ov_ops order as the BerMeter.
ov_type* frame_meter_type() {
    ov_type_setup(&FRAME_METER_TYPE, "ber.FrameMeter",
                  "FrameMeter(target_errors=200, conf=0.99)\n\n"
                  "Frame error and sync-miss meter. target_errors: the frame error count at\n"
                  "which enough becomes 1 (0 means 200). conf: two-sided confidence level in\n"
                  "(0, 1) (0 means 0.99).",
                  frame_methods, frame_getset,
                  ov_ops{(void (*)(void*))frame_meter_destroy, frame_make, (void (*)(void*))frame_meter_reset,
                         (size_t(*)(const void*))frame_meter_state_bytes,
                         (void (*)(const void*, uint8_t*))frame_meter_get_state,
                         (int (*)(void*, const uint8_t*, size_t))frame_meter_set_state});
    return &FRAME_METER_TYPE;
}
