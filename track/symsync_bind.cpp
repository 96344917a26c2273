// The SymbolSync type of orvane.track.
#include "track/symsync.h"
#include "track/track_bind.h"

namespace {

// Each name's position matches the enum value it is passed on as (linear 0, parabolic 1, cubic 2),
// and the nullptr ends the list, so the order here must follow SYMSYNC_LINEAR, SYMSYNC_PARABOLIC
// and SYMSYNC_CUBIC.
const char* const ORDERS[] = {"linear", "parabolic", "cubic", nullptr};
// Same rule as ORDERS: gardner at 0 is SYMSYNC_GARDNER and dttl at 1 is SYMSYNC_DTTL.
const char* const TEDS[] = {"gardner", "dttl", nullptr};

// Ranges a caller may configure, those of the timing loops: the loop updates
// once per symbol, and above BN_MAX (per symbol) the gain rule no longer
// gives the loop it is asked for and the detector's half-symbol linear range
// is left at every noise peak; zeta beyond ZETA_MAX leaves no integral
// action worth the name.
constexpr double BN_MAX = 0.1;
constexpr double ZETA_MAX = 10.0;

// Returns -1 at the first argument out of range: bn is closed at both ends, so 0 is accepted,
// while zeta is open below, so zeta = 0 is refused but 10 is kept.
int check_bn_zeta(double bn, double zeta) {
    if (ov_darg_check("bn", bn, 0.0, BN_MAX, 0) < 0) return -1;
    return ov_darg_check("zeta", zeta, 0.0, ZETA_MAX, OV_LO_OPEN);
}

// Builds the record for the constructor. The bn and zeta converters carry the same ranges as
// check_bn_zeta, so a bad value fails during parsing. Names and sps are checked before
// symsync_create, which leaves an allocation failure as the only reason it can return null here.
int sync_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"sps", "bn", "zeta", "order", "ted", nullptr};
    uint64_t sps = 4;
    ov_darg bn{"bn", 0.0, BN_MAX, 0, 0.01};
    ov_darg zeta{"zeta", 0.0, ZETA_MAX, OV_LO_OPEN, 0.707};
    const char* order = "cubic";
    const char* ted = "gardner";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&O&ss", (char**)kwlist, ov_u64_arg, &sps, ov_darg_conv, &bn,
                                     ov_darg_conv, &zeta, &order, &ted))
        return -1;
    // A negative result means the name is not in ORDERS, and construction stops with -1.
    int o = ov_enum(order, "order", ORDERS);
    if (o < 0) return -1;
    int t = ov_enum(ted, "ted", TEDS);
    if (t < 0) return -1;
    // Below 2 samples per symbol (or above 2^32) the timing NCO cannot mark a
    // mid-symbol and an on-time instant, and nothing would ever come out.
    if (sps < 2 || symsync_nominal_inc(sps) == 0) {
        PyErr_Format(PyExc_ValueError, "sps must be in [2, 2**32], got %llu", (unsigned long long)sps);
        return -1;
    }
    return ov_made(symsync_create(sps, bn.v, zeta.v, o, t), "symsync_create", out);
}

// Adapts the generic block signature: the buffers are complex64, and cap is how many symbols out
// can take.
size_t sync_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return symsync_steps((symsync*)st, (const cf32*)in, n, (cf32*)out, cap);
}
const ov_block STEPS = track_block("steps", sync_run);
OV_BLOCK_FN(sync_py_steps, STEPS)

PyObject* sync_py_configure(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"bn", "zeta", nullptr};
    double bn, zeta;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd", (char**)kwlist, &bn, &zeta)) return nullptr;
    // Both values are checked before the state is fetched, so a bad bn or zeta leaves the gains as
    // they were.
    if (check_bn_zeta(bn, zeta) < 0) return nullptr;
    symsync* s = ov_state<symsync>(self);  // parsing may have run Python code
    if (!s) return nullptr;
    symsync_configure(s, bn, zeta);
    Py_RETURN_NONE;
}

PyObject* sync_py_configure_lock(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"rolloff", "esno_min_db", "pfa", "pd", nullptr};
    double rolloff, esno, pfa, pd;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dddd", (char**)kwlist, &rolloff, &esno, &pfa, &pd)) return nullptr;
    if (ov_darg_check("rolloff", rolloff, 0.0, 1.0, 0) < 0) return nullptr;
    if (ov_darg_check("esno_min_db", esno, -100.0, 100.0, 0) < 0) return nullptr;
    if (ov_darg_check("pfa", pfa, 0.0, 1.0, OV_LO_OPEN | OV_HI_OPEN) < 0) return nullptr;
    // Using pfa as the open lower bound forces pd above pfa, so the error names pd when pd <= pfa.
    if (ov_darg_check("pd", pd, pfa, 1.0, OV_LO_OPEN | OV_HI_OPEN) < 0) return nullptr;  // above pfa
    symsync* s = ov_state<symsync>(self);
    if (!s) return nullptr;
    // The checks above can still pass while no design exists, when det_n_gauss gives no positive
    // look count. Then OV_EINVAL comes back with the detector untouched, and it is turned into an
    // exception.
    int rc = symsync_configure_lock(s, rolloff, esno, pfa, pd);
    if (rc != OV_OK) {
        ov_setter_failed("configure_lock", rc);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* sync_py_configure_lock_raw(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"avgs", "up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    uint64_t avgs;
    double up, down;
    uint32_t n_up, n_down;
    // No range check is made here. The core maps avgs 0 to 1 and restarts the block of looks being
    // averaged, and the thresholds are passed on exactly as parsed.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O&ddO&O&", (char**)kwlist, ov_u64_arg, &avgs, &up, &down,
                                     ov_u32_arg, &n_up, ov_u32_arg, &n_down))
        return nullptr;
    symsync* s = ov_state<symsync>(self);
    if (!s) return nullptr;
    symsync_configure_lock_raw(s, avgs, up, down, n_up, n_down);
    Py_RETURN_NONE;
}

// Only bn changes, and the gains are re-derived with the stored zeta. It returns 0 or -1, as the
// getset protocol expects.
int sync_set_bn(PyObject* self, PyObject* value, void*) {
    if (!ov_guard(self)) return -1;
    double bn;
    if (ov_parse_setter(value, "d", &bn) < 0) return -1;
    if (ov_darg_check("bn", bn, 0.0, BN_MAX, 0) < 0) return -1;
    symsync* s = ov_state<symsync>(self);  // __float__ may have run Python code
    if (!s) return -1;
    symsync_set_bn(s, bn);
    return 0;
}

// Reads the lock detector's flag straight from the record, so any nonzero value reports True.
PyObject* sync_get_locked(PyObject* self, void*) {
    symsync* s = ov_state<symsync>(self);
    return s ? PyBool_FromLong(s->lockdet.locked != 0) : nullptr;
}

PyMethodDef sync_methods[] = {
    OV_KW_METHOD("steps", sync_py_steps,
                 "steps(x, out) -> ndarray\n\n"
                 "Recover symbol timing from complex64 samples at about sps samples per symbol;\n"
                 "returns one interpolated on-time sample per recovered symbol (the first\n"
                 "on-time instant after create or reset only primes the detector). State\n"
                 "carries across calls. out (complex64) needs at least len(x) elements."),
    TRACK_METHOD_MAX_OUT("steps_max_out"),
    OV_METHOD_TELEMETRY("set_telemetry(tlm, prefix, decim) -> None\n\n"
                        "Attach to a telemetry context (None detaches). Probes '<prefix>.e', '.freq',\n"
                        "'.rate', '.lock' and '.locked' (default prefix 'sync'), once per symbol."),
    OV_KW_METHOD("configure", sync_py_configure,
     "configure(bn, zeta) -> None\n\n"
     "Store bn and zeta and re-derive the loop gains; the NCO, integrator, rate and\n"
     "lock carry over. bn in [0, 0.1], zeta in (0, 10], else ValueError."),
    OV_KW_METHOD("configure_lock", sync_py_configure_lock,
     "configure_lock(rolloff, esno_min_db, pfa, pd) -> None\n\n"
     "Size the lock detector from detection statistics: looks per decision and the\n"
     "declare/drop threshold that reach pd at pfa for a signal of this roll-off at\n"
     "esno_min_db. ValueError naming the argument unless 0 <= rolloff <= 1,\n"
     "-100 <= esno_min_db <= 100 and 0 < pfa < pd < 1, or when no design reaches them\n"
     "(configure_lock failed). A current lock survives."),
    OV_KW_METHOD("configure_lock_raw", sync_py_configure_lock_raw,
     "configure_lock_raw(avgs, up_thresh, down_thresh, n_up, n_down) -> None\n\n"
     "Set the lock detector directly: avgs looks per decision (0 acts as 1), the\n"
     "thresholds and the verify counts (0 acts as 1). A current lock survives."),
    OV_METHOD_RESET("reset() -> None\n\n"
                    "Return to the post-create state; bn, zeta, interpolator, detector and lock\n"
                    "geometry are kept."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("SymbolSync"),
    {nullptr, nullptr, 0, nullptr},
};

// The getter reads bn from the record by offset as a float64. Writes go through sync_set_bn, so
// the loop gains always follow the stored bn.
PyGetSetDef sync_getset[] = {
    {"bn", ov_get_field, sync_set_bn,
     "Loop noise bandwidth normalised to the symbol rate, in [0, 0.1]; writing re-derives the gains.",
     const_cast<ov_field*>(&ov_field_v<offsetof(symsync, bn), OV_F64>)},
    OV_FIELD_RO("timing_error", symsync, timing_error, OV_F64, "The last normalised timing-detector output."),
    OV_FIELD_RO("rate", symsync, rate, OV_F64,
                "Samples per symbol the timing NCO actually took between instants, smoothed."),
    OV_FIELD_RO("lock_stat", symsync, lock_stat, OV_F64, "The last block-averaged lock statistic."),
    {"locked", sync_get_locked, nullptr, "The timing-lock decision.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filled in by track_symsync_type, and lives as long as the module.
ov_type SYMSYNC_TYPE;

}  // namespace

// Connects the Python type to the core: sync_make builds, symsync_reset resets, the three state
// functions save and restore the fixed-size blob, and symsync_set_telemetry attaches probes. Each
// is cast to the void* form the ops table takes.
ov_type* track_symsync_type() {
    ov_type_setup(&SYMSYNC_TYPE, "track.SymbolSync",
                  "SymbolSync type.\n\n"
                  "SymbolSync(sps=4, bn=0.01, zeta=0.707, order='cubic', ted='gardner')\n\n"
                  "Symbol-timing synchroniser: a 32-bit timing NCO, a Farrow interpolator\n"
                  "('linear', 'parabolic' or 'cubic') and a Gardner or DTTL ('dttl') timing\n"
                  "detector. sps: nominal samples per symbol (2 to 2**32); bn: loop noise\n"
                  "bandwidth normalised to the symbol rate (0 to 0.1); zeta: damping (above 0, at\n"
                  "most 10); a value outside its range raises ValueError. The Gardner error is\n"
                  "normalised by the average symbol power, the DTTL error by its square root,\n"
                  "so the loop gain does not depend on the input level. The lock detector is\n"
                  "sized for roll-off 0.35 at 10 dB Es/N0, pd 0.9, pfa 1e-3 (133 looks).\n"
                  "Without lock the rate integrator leaks back to nominal (at twice its gain),\n"
                  "so noise alone cannot walk it away from where a signal is acquired.",
                  sync_methods, sync_getset,
                  ov_ops{track_free_flat, sync_make, (void (*)(void*))symsync_reset,
                         (size_t(*)(const void*))symsync_state_bytes,
                         (void (*)(const void*, uint8_t*))symsync_get_state,
                         (int (*)(void*, const uint8_t*, size_t))symsync_set_state,
                         (int (*)(void*, ov_tlm*, const char*, uint32_t))symsync_set_telemetry});
    return &SYMSYNC_TYPE;
}
