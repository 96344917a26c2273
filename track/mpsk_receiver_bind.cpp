// The receiver types of orvane.track: MpskReceiver (complex input),
// BpskReceiver (the same receiver stated in Hz) and MpskReceiverR (real IF).
// They share every method and attribute but the constructor and the input
// dtype of steps and bits.
#include "track/mpsk_receiver.h"
#include "track/ratesync.h"
#include "track/track_bind.h"

namespace {

// Message handed to ov_made_or_value_error in rx_made when a create call returns null although
// every per-argument check passed. No single argument can be singled out at that point, so the
// message lists all the ranges.
const char RX_ERROR[] =
    "MpskReceiver: invalid parameter (need m in {2,4,8}, sps >= m_out -- sps > 2*m_out on the real-input "
    "MpskReceiverR, whose cascade runs behind a 2:1 halfband, m_out even in [2, 8], 0 <= rrc_beta <= 1, "
    "rrc_span >= 1, num_phases a power of two >= 2, bn >= 0, zeta > 0, 0 < bn_agc_ratio < 1)";
// Pulse names for ov_enum, ended by the null entry. The non-negative value p that ov_enum returns
// goes on unchanged as the pulse argument of the create calls and of ratesync_loop_bn_limit.
const char* const PULSES[] = {"iandd", "rrc", nullptr};

// Ranges a caller may configure, checked before anything is built so that
// a unit mistake (Hz where cycles per sample are asked, a bandwidth in Hz)
// is refused with the argument's name rather than run. bn_timing: the
// timing loop is RateSync's, and takes no wider bandwidth here than there
// (from 0.1 per symbol to 0.5, clean QPSK with 50 ppm ran its rate 4-48%
// off, through either pulse); within that, the loop's own limit once the
// receiver is built (rx_made).
constexpr double BN_TIMING_MAX = 0.1;

// Only the three orders that mpsk_label decides pass. Its mask m - 1 and its m == 2, m == 4 and
// else branches cover just these, so 3 or 16 are refused before anything is built.
int check_m(int m) {
    if (m == 2 || m == 4 || m == 8) return 0;
    return ov_arg_error("m must be in {2, 4, 8}, got %d", m);
}

// m_out 0 and num_phases 0 ask for the derived values.
int check_m_out(uint64_t m_out) {
    // 0 or an even value from 2 to 8 passes, and the low-bit test rejects odd counts: 4 and 6
    // pass, while 1, 5 and 10 are refused.
    if (m_out == 0 || (m_out >= 2 && m_out <= 8 && (m_out & 1u) == 0)) return 0;
    return ov_arg_error("m_out must be in {0 (derived), 2, 4, 6, 8}, got %llu", (unsigned long long)m_out);
}

int check_num_phases(uint64_t n) {
    // n & (n - 1) clears the lowest set bit and is zero only for a power of two: 8 & 7 = 0 passes,
    // 12 & 11 = 8 fails. The n >= 2 bound refuses 1, which the bit test alone would let through.
    if (n == 0 || (n >= 2 && n <= MPSK_RX_MAX_PHASES && (n & (n - 1)) == 0)) return 0;
    return ov_arg_error("num_phases must be in {0 (derived), 2, 4, ..., %llu} (a power of two), got %llu",
                        (unsigned long long)MPSK_RX_MAX_PHASES, (unsigned long long)n);
}

// sps against the matched filter's outputs per symbol (given or derived).
int check_sps(int32_t real, double sps, uint64_t m_out) {
    // Real input: sps must be finite and above 4. With an m_out given, it must also be strictly
    // above twice m_out, since the samples reach the matched stage at half the rate. So m_out 8
    // needs sps above 16, and 16 itself is refused. With m_out 0 only the first bound applies, and
    // 4 is twice the smallest m_out.
    if (real) {
        if (ov_darg_check("sps", sps, 4.0, INFINITY, OV_LO_OPEN | OV_HI_OPEN) < 0) return -1;
        if (m_out && !(sps > 2.0 * (double)m_out))
            return ov_arg_error("sps must be in (%llu, inf) for m_out %llu (the real input runs behind a 2:1 "
                                "halfband), got %.9g",
                                (unsigned long long)(2 * m_out), (unsigned long long)m_out, sps);
        return 0;
    }
    // Complex input: sps must be in [2, inf), and at least m_out when one is given. sps 8 with
    // m_out 8 passes, and 7.5 with it fails. The floor of 2 equals the smallest m_out.
    if (ov_darg_check("sps", sps, 2.0, INFINITY, OV_HI_OPEN) < 0) return -1;
    if (m_out && !(sps >= (double)m_out))
        return ov_arg_error("sps must be in [%llu, inf) for m_out %llu, got %.9g", (unsigned long long)m_out,
                            (unsigned long long)m_out, sps);
    return 0;
}

// The arguments every face shares.
int check_loops(double rrc_beta, int rrc_span, double bn_carrier, double bn_timing, int differential, int agc) {
    // Each bound is closed, so rrc_beta 0 and 1 both pass. The checks run in parameter order and
    // stop at the first failure, so only that argument is named.
    if (ov_darg_check("rrc_beta", rrc_beta, 0.0, 1.0, 0) < 0) return -1;
    // rrc_span is a parsed int, so a plain comparison against the shared one-sided span cap
    // suffices.
    if (rrc_span < 1 || rrc_span > MPSK_RX_MAX_SPAN)
        return ov_arg_error("rrc_span must be in [1, %d], got %d", (int)MPSK_RX_MAX_SPAN, rrc_span);
    // Both bandwidths may be 0. bn_carrier's cap is the widest carrier loop the receiver accepts.
    // bn_timing's real ceiling depends on the derived m_out and damping, so rx_made applies it
    // once the receiver exists.
    if (ov_darg_check("bn_carrier", bn_carrier, 0.0, MPSK_RX_MAX_BN_CARRIER, 0) < 0) return -1;
    if (ov_darg_check("bn_timing", bn_timing, 0.0, BN_TIMING_MAX, 0) < 0) return -1;
    // The flags come from the parser as ints, so any value other than exactly 0 or 1 is refused
    // rather than read as true.
    if (differential != 0 && differential != 1)
        return ov_arg_error("differential must be in [0, 1], got %d", differential);
    if (agc != 0 && agc != 1) return ov_arg_error("agc must be in [0, 1], got %d", agc);
    return 0;
}

// MpskReceiver and MpskReceiverR: the fifteen keywords, sps's default apart.
// bn_timing against the widest the built timing loop realises and tracks at
// (its m_out and damping are known only once derived); a refused receiver is
// freed.
int rx_made(mpsk_receiver* r, int32_t pulse, double beta, double bn_timing, void** out) {
    // A null receiver skips the timing check and goes straight to the final call with RX_ERROR.
    if (r) {
        const ratesync_loop& t = r->loop.timing;
        // The limit comes from the built timing loop's own m, zeta and ted, which may be derived
        // values, together with the pulse and roll-off the caller chose.
        const double lim = ratesync_loop_bn_limit(t.m, t.zeta, t.ted, pulse, beta);
        // The test is written as a negated <= so that a NaN limit refuses the receiver rather than
        // passing it.
        if (!(bn_timing <= lim)) {
            // m and zeta are copied out before the destroy call because t refers into the record
            // that destroy frees, and the message still needs both values.
            const uint64_t mo = t.m;
            const double z = t.zeta;
            // A refused receiver is freed here, so the caller is left owning nothing on this path.
            mpsk_receiver_destroy(r);
            return ov_arg_error("bn_timing must be at most %.4g for this pulse, rrc_beta, m_out %llu and zeta %.4g (the "
                                "widest the timing loop realises and tracks at), got %.9g",
                                lim, (unsigned long long)mo, z, bn_timing);
        }
    }
    // Both a built receiver and a null one are handed on here, with RX_ERROR for the null case.
    return ov_made_or_value_error(r, RX_ERROR, out);
}

// Constructor for MpskReceiver (real 0) and MpskReceiverR (real 1). It parses the fifteen
// keywords, checks each against its range, builds through the common create, then applies
// rx_made's timing limit. real only selects the sps default, the sps rule and the input kind
// passed to create.
int rx_make_common(PyObject* args, PyObject* kw, void** out, int32_t real) {
    static const char* kwlist[] = {"m", "sps", "m_out", "pulse", "rrc_beta", "rrc_span", "bn_carrier",
                                   "zeta", "bn_timing", "lock_thresh", "init_norm_freq", "differential",
                                   "num_phases", "agc", "bn_agc_ratio", nullptr};
    // A zero in m_out, zeta, lock_thresh, num_phases or bn_agc_ratio asks the create call for the
    // derived value. init_norm_freq 0 puts the carrier at 0 cycles per sample.
    int m = 4, rrc_span = 8, differential = 0, agc = 1;
    // sps defaults to 32 for real input, which is 16 per symbol behind the 2:1 halfband, and to 8
    // for complex input.
    double sps = real ? 32.0 : 8.0, rrc_beta = 0.35, bn_carrier = 0.01, zeta = 0.0, bn_timing = 0.01;
    double lock_thresh = 0.0, init_norm_freq = 0.0, bn_agc_ratio = 0.0;
    uint64_t m_out = 0, num_phases = 0;
    const char* pulse = "iandd";
    // The format letters pair one to one with kwlist, all optional after the bar. O& with
    // ov_u64_arg fills the two uint64_t counts, m_out and num_phases, which no plain format letter
    // fills. s leaves pulse pointing at the default name when the keyword is absent.
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|idO&sdidddddiO&id", (char**)kwlist, &m, &sps, ov_u64_arg,
                                     &m_out, &pulse, &rrc_beta, &rrc_span, &bn_carrier, &zeta, &bn_timing,
                                     &lock_thresh, &init_norm_freq, &differential, ov_u64_arg, &num_phases,
                                     &agc, &bn_agc_ratio))
        return -1;
    // pulse is resolved before any numeric check, so a bad name is reported first.
    int p = ov_enum(pulse, "pulse", PULSES);
    if (p < 0) return -1;
    // The checks short-circuit in a fixed order, so only the first failing argument is reported;
    // m_out comes before sps because the sps rule uses it. zeta is closed at both ends with 0
    // meaning derived. lock_thresh must be in [0, 1), init_norm_freq in [-0.5, 0.5] and
    // bn_agc_ratio in [0, 1).
    if (check_m(m) < 0 || check_m_out(m_out) < 0 || check_sps(real, sps, m_out) < 0 ||
        check_loops(rrc_beta, rrc_span, bn_carrier, bn_timing, differential, agc) < 0 ||
        ov_darg_check("zeta", zeta, 0.0, MPSK_RX_MAX_ZETA, 0) < 0 ||
        ov_darg_check("lock_thresh", lock_thresh, 0.0, 1.0, OV_HI_OPEN) < 0 ||
        ov_darg_check("init_norm_freq", init_norm_freq, -0.5, 0.5, 0) < 0 || check_num_phases(num_phases) < 0 ||
        ov_darg_check("bn_agc_ratio", bn_agc_ratio, 0.0, 1.0, OV_HI_OPEN) < 0)
        return -1;
    // rx_made receives the create result whatever it is, null included, and frees it on refusal.
    return rx_made(mpsk_receiver_create_common(real, m, sps, m_out, p, rrc_beta, rrc_span, bn_carrier, zeta,
                                               bn_timing, lock_thresh, init_norm_freq, differential, num_phases, agc,
                                               bn_agc_ratio),
                   p, rrc_beta, bn_timing, out);
}

// The two constructors differ only in real, which picks complex or real-IF input.
int mpsk_make(PyObject* args, PyObject* kw, void** out) { return rx_make_common(args, kw, out, 0); }
int mpsk_r_make(PyObject* args, PyObject* kw, void** out) { return rx_make_common(args, kw, out, 1); }

// BpskReceiver's constructor. Sample and symbol rates are required; everything this face does not
// expose is left for bpsk_receiver_create_hz to derive. The same timing-limit check follows
// afterwards.
int bpsk_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"sample_rate_hz", "symbol_rate_hz", "carrier_freq_hz", "pulse", "rrc_beta",
                                   "rrc_span", "bn_carrier", "bn_timing", "differential", "agc", nullptr};
    // fs and rs have no defaults because they stand before the bar in the format. fc 0 puts the
    // carrier at baseband.
    double fs, rs, fc = 0.0, rrc_beta = 0.35, bn_carrier = 0.01, bn_timing = 0.01;
    int rrc_span = 8, differential = 0, agc = 1;
    const char* pulse = "iandd";
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dd|dsdiddii", (char**)kwlist, &fs, &rs, &fc, &pulse, &rrc_beta,
                                     &rrc_span, &bn_carrier, &bn_timing, &differential, &agc))
        return -1;
    int p = ov_enum(pulse, "pulse", PULSES);
    if (p < 0) return -1;
    // fs is checked before rs and fc, whose bounds are fractions of it. Both ends open keep it
    // finite and positive.
    if (ov_darg_check("sample_rate_hz", fs, 0.0, INFINITY, OV_LO_OPEN | OV_HI_OPEN) < 0) return -1;
    // At least two samples per symbol.
    if (!(rs > 0.0 && rs <= fs / 2.0))
        return ov_arg_error("symbol_rate_hz must be in (0, %.9g] (half of sample_rate_hz), got %.9g", fs / 2.0, rs);
    // fc must lie strictly inside half the sample rate, and a NaN fails since the test is negated.
    // With fs 48000, fc must lie in (-24000, 24000).
    if (!(std::fabs(fc) < fs / 2.0))
        return ov_arg_error("carrier_freq_hz must be in (%.9g, %.9g) (within half of sample_rate_hz), got %.9g",
                            -fs / 2.0, fs / 2.0, fc);
    // Only the shared loop arguments are checked here; m, sps, zeta and the counts are not
    // parameters of this face.
    if (check_loops(rrc_beta, rrc_span, bn_carrier, bn_timing, differential, agc) < 0) return -1;
    // This is the same timing-limit check as for the other two constructors, run against the loop
    // that the Hz face built.
    return rx_made(bpsk_receiver_create_hz(fs, rs, fc, p, rrc_beta, rrc_span, bn_carrier, bn_timing, differential, agc),
                   p, rrc_beta, bn_timing, out);
}

// A receiver's input dtype is fixed by its type; the guards only keep a
// record of the other kind from being fed the wrong samples.
size_t rx_steps(void* st, const void* in, size_t n, void* out, size_t cap) {
    // Each run function checks is_real first. A record of the other input kind writes nothing and
    // reports 0 outputs, instead of reading the buffer as the wrong sample type. This one is the
    // complex symbol path.
    mpsk_receiver* r = (mpsk_receiver*)st;
    return r->is_real ? 0 : mpsk_receiver_steps(r, (const cf32*)in, n, (cf32*)out, cap);
}
// Real-IF symbol path: float32 samples go only to a receiver built with is_real set.
size_t rx_steps_real(void* st, const void* in, size_t n, void* out, size_t cap) {
    mpsk_receiver* r = (mpsk_receiver*)st;
    return r->is_real ? mpsk_receiver_steps_real(r, (const float*)in, n, (cf32*)out, cap) : 0;
}
// Complex bit path: out holds one uint8 per bit.
size_t rx_bits(void* st, const void* in, size_t n, void* out, size_t cap) {
    mpsk_receiver* r = (mpsk_receiver*)st;
    return r->is_real ? 0 : mpsk_receiver_bits(r, (const cf32*)in, n, (uint8_t*)out, cap);
}
// Real-IF bit path, guarded the same way.
size_t rx_bits_real(void* st, const void* in, size_t n, void* out, size_t cap) {
    mpsk_receiver* r = (mpsk_receiver*)st;
    return r->is_real ? mpsk_receiver_bits_real(r, (const float*)in, n, (uint8_t*)out, cap) : 0;
}

// bits writes up to log2(m) bits per input sample (at most one symbol each).
size_t rx_bits_need(const void* st, size_t n) {
    // need is n times the bits per symbol, so 1000 QPSK input samples need 2000 bytes. When the
    // product overflows size_t, SIZE_MAX is returned, a size no out array can reach.
    size_t need;
    return ov_mul_ok(n, mpsk_receiver_bits_per_symbol((const mpsk_receiver*)st), &need) ? need : SIZE_MAX;
}

// The complex steps descriptor names no dtype, while the real one passes NPY_FLOAT32. Both run
// through rx_steps or rx_steps_real with at most one symbol per input sample.
const ov_block STEPS = track_block("steps", rx_steps);
const ov_block STEPS_R = track_block("steps", rx_steps_real, NPY_FLOAT32);
// The bits descriptors take complex64 or float32 in and give uint8 out. Both size out with
// rx_bits_need, since one input sample can complete a symbol of log2(m) bits.
const ov_block BITS = {"bits", NPY_COMPLEX64, NPY_UINT8, OV_FAM_BP, true, rx_bits, nullptr, rx_bits_need};
const ov_block BITS_R = {"bits", NPY_FLOAT32, NPY_UINT8, OV_FAM_BP, true, rx_bits_real, nullptr, rx_bits_need};
// These four wrappers are the entries that RX_METHODS places for steps and bits in each type's
// table.
OV_BLOCK_FN(rx_py_steps, STEPS)
OV_BLOCK_FN(rx_py_steps_r, STEPS_R)
OV_BLOCK_FN(rx_py_bits, BITS)
OV_BLOCK_FN(rx_py_bits_r, BITS_R)

PyObject* rx_py_bits_max_out(PyObject* self, PyObject* args) {
    // The guard runs before parsing, as in the other methods that touch the record.
    if (!ov_guard(self)) return nullptr;
    // n defaults to 1, so a bare call returns the bits one input sample can yield, which is
    // log2(m).
    Py_ssize_t n = 1;
    if (!PyArg_ParseTuple(args, "|n", &n)) return nullptr;
    const mpsk_receiver* r = ov_state<mpsk_receiver>(self);  // __index__ may have run Python code
    if (!r) return nullptr;
    // A negative n counts as 0 and yields 0. An n of 100 on an 8-PSK receiver yields 300.
    return PyLong_FromSize_t(rx_bits_need(r, n < 0 ? 0 : (size_t)n));
}

// Getters only check that ov_state returns a record; without one they return null and build no
// value.
PyObject* rx_get_agc_gain_db(PyObject* self, void*) {
    const mpsk_receiver* r = ov_state<mpsk_receiver>(self);
    return r ? PyFloat_FromDouble(mpsk_receiver_agc_gain_db(r)) : nullptr;
}

// Reads the tracked carrier, in cycles per input sample, through the receiver's accessor.
PyObject* rx_get_norm_freq(PyObject* self, void*) {
    const mpsk_receiver* r = ov_state<mpsk_receiver>(self);
    return r ? PyFloat_FromDouble(mpsk_receiver_norm_freq(r)) : nullptr;
}

// The range [-0.5, 0.5] is checked before ov_state is called, so a refused value never reaches the
// receiver.
int rx_set_norm_freq(PyObject* self, PyObject* value, void*) {
    if (!ov_guard(self)) return -1;
    double x;
    if (ov_parse_setter(value, "d", &x) < 0) return -1;
    if (ov_darg_check("norm_freq", x, -0.5, 0.5, 0) < 0) return -1;
    mpsk_receiver* r = ov_state<mpsk_receiver>(self);  // __float__ may have run Python code
    if (!r) return -1;
    // The whole retune is left to mpsk_receiver_set_norm_freq; the binding only passes the checked
    // value on.
    mpsk_receiver_set_norm_freq(r, x);
    return 0;
}

// The count is read from the receiver's rate converter, which holds the count in use, including
// the derived one when 0 was given.
PyObject* rx_get_num_phases(PyObject* self, void*) {
    const mpsk_receiver* r = ov_state<mpsk_receiver>(self);
    return r ? PyLong_FromUnsignedLongLong(mpsk_receiver_rc(r)->num_phases) : nullptr;
}

// The front end's clip flag is returned as a Python int.
PyObject* rx_get_clipped(PyObject* self, void*) {
    const mpsk_receiver* r = ov_state<mpsk_receiver>(self);
    return r ? PyLong_FromLong(mpsk_receiver_clipped(r)) : nullptr;
}

// Expands to a whole brace-enclosed method-table initializer ending in the sentinel. IN is pasted
// into the steps and bits docstrings and TypeName into the lifecycle methods, so the three tables
// differ only in these four arguments.
#define RX_METHODS(STEPS_FN, BITS_FN, IN, TypeName)                                                      \
    {OV_KW_METHOD("steps", STEPS_FN,                                                                      \
                  "steps(x, out) -> ndarray\n\n"                                                         \
                  "Recover symbols from a block of " IN " samples (any shape, read flat).\n"              \
                  "Returns complex64 symbols, at most one per input sample; out (complex64)\n"          \
                  "needs at most len(x) elements and the result views its first k."),                 \
     TRACK_METHOD_MAX_OUT("steps_max_out"),                                                              \
     OV_KW_METHOD("bits", BITS_FN,                                                                        \
                  "bits(x, out) -> ndarray\n\n"                                                          \
                  "Recover hard bits from a block of " IN " samples: log2(m) uint8 bits (0/1)\n"         \
                  "per symbol, least significant first, Gray-mapped (differential when built\n"       \
                  "so). out (uint8) needs bits_max_out(len(x)) elements."),                            \
     {"bits_max_out", (PyCFunction)rx_py_bits_max_out, METH_VARARGS,                                     \
      "bits_max_out([n_in]) -> int\n\n"                                                                  \
      "Size of out that bits needs for n_in input samples: log2(m) * n_in (log2(m),\n"                   \
      "the bits one input sample can yield, without n_in)."},                                             \
     OV_METHOD_TELEMETRY("set_telemetry(tlm, prefix, decim) -> None\n\n"                                  \
                         "Attach to a telemetry context (None detaches). Probes, once per input\n"        \
                         "sample that formed a symbol: '<prefix>.lock', '.car.e', '.car.freq',\n"         \
                         "'.car.nco', '.car.locked', '.sym.i', '.sym.q' and the timing loop's\n"          \
                         "'<prefix>.sync.e', '.ctrl', '.rate', '.lock', '.locked', '.mu'; with an AGC,\n" \
                         "'<prefix>.agc.gain_db' and '.agc.level_db' once per gain update. Units:\n"    \
                         "'.car.e' the phase error in radians (small errors); '.car.freq' the carrier\n"  \
                         "loop's frequency estimate as an offset from the centre (init_norm_freq or\n"   \
                         "norm_freq as last set) in cycles per sample at the carrier loop's internal\n"  \
                         "rate: the input rate for complex input, half of it behind the real input's\n"  \
                         "halfband, where the offset in cycles per input sample is half the probe\n"    \
                         "(norm_freq = centre + probe, or centre + probe / 2 for MpskReceiverR);\n"     \
                         "'.car.nco' the loop's phase advance over the last symbol in the same unit\n"  \
                         "(the frequency estimate plus the proportional correction)."),                 \
     OV_METHOD_RESET("reset() -> None\n\n"                                                              \
                     "Back to the post-create state: filters, LO phase, AGC, both loops and the\n"     \
                     "lock detectors; parameters, carrier centre and telemetry are kept."),            \
     OV_METHODS_STATE,                                                                                   \
     OV_METHODS_LIFECYCLE(TypeName),                                                                     \
     {nullptr, nullptr, 0, nullptr}}

// BpskReceiver takes complex input, so it shares MpskReceiver's steps and bits; only the type name
// differs.
PyMethodDef mpsk_methods[] = RX_METHODS(rx_py_steps, rx_py_bits, "complex64", "MpskReceiver");
PyMethodDef bpsk_methods[] = RX_METHODS(rx_py_steps, rx_py_bits, "complex64", "BpskReceiver");
// The real-IF table points steps and bits at the float32 descriptors.
PyMethodDef mpsk_r_methods[] = RX_METHODS(rx_py_steps_r, rx_py_bits_r, "float32 real-IF", "MpskReceiverR");

// One attribute table serves all three types because they share one record. Loop fields are
// exposed directly through OV_FIELD_RO. agc_gain_db, norm_freq, num_phases and clipped go through
// getter functions, and norm_freq alone is writable.
PyGetSetDef rx_getset[] = {
    {"agc_gain_db", rx_get_agc_gain_db, nullptr, "Gain of the front end's AGC in dB (0.0 without one).",
     nullptr},
    {"norm_freq", rx_get_norm_freq, rx_set_norm_freq,
     "Tracked carrier in cycles per input sample. Setting it re-centres the receiver: the LO\n"
     "is retuned (phase kept) and the carrier loop's integrator cleared.",
     nullptr},
    OV_FIELD_RO("lock", mpsk_receiver, loop.lock, OV_F64,
                "Carrier lock average: exponential average of cos(M * phase error) over the symbols,\n"
                "mean E[cos M psi] with a signal (about 0.37 for BPSK at 0 dB Es/N0, 0.16 for QPSK at\n"
                "3 dB, 0.14 for 8-PSK at 9 dB, 1 when clean), 0 on noise. Its coefficient is sized\n"
                "for the order's lowest operating point: about 1/180 for BPSK, 1/1230 for QPSK and\n"
                "1/1840 for 8-PSK at bn_carrier 0.01, so it settles and decays over a few thousand\n"
                "symbols."),
    OV_FIELD_RO("zeta", mpsk_receiver, loop.zeta, OV_F64, "Damping of both loops in use."),
    {"num_phases", rx_get_num_phases, nullptr, "Arms of the matched filter bank in use.", nullptr},
    OV_FIELD_RO("lock_thresh", mpsk_receiver, loop.lock_det.up_thresh, OV_F64,
                "Carrier lock declare threshold. Derived by default: noise alone crosses it about\n"
                "once per 1e9 symbols (0.215 for BPSK, 0.080 for QPSK, 0.065 for 8-PSK at\n"
                "bn_carrier 0.01); the lock is declared after the average stays above it for an\n"
                "eighth of its time constant."),
    OV_FIELD_RO("lock_drop_thresh", mpsk_receiver, loop.lock_det.down_thresh, OV_F64,
                "Carrier lock drop threshold: by default as far above noise as the lowest operating\n"
                "point is above lock_thresh; 0.8 * lock_thresh when lock_thresh was given. The lock\n"
                "drops after the average stays below it for a quarter of its time constant."),
    OV_FIELD_RO("sync_lock_thresh", mpsk_receiver, loop.timing.lock_det.up_thresh, OV_F64,
                "Timing lock declare threshold on the block average of the eye look\n"
                "2 (|strobe|^2 - |gate|^2) / (|strobe|^2 + |gate|^2). The blocks are sized for the\n"
                "order's lowest operating point through this pulse (with the RRC about 2700\n"
                "symbols for BPSK at 0 dB, 1500 for QPSK at 3 dB, 400 for 8-PSK at 9 dB); a block\n"
                "of noise passes the threshold with probability 1e-3 at most, and lock is declared\n"
                "after the two or three passing blocks in a row that keep false declarations on\n"
                "noise below one per 1e9 symbols."),
    OV_FIELD_RO("sync_lock_drop_thresh", mpsk_receiver, loop.timing.lock_det.down_thresh, OV_F64,
                "Timing lock drop threshold: the lowest operating point falls below it as rarely\n"
                "as noise passes the declare threshold; the lock drops after as many blocks below."),
    OV_FIELD_RO("bn_agc_ratio", mpsk_receiver, loop.bn_agc_ratio, OV_F64,
                "AGC bandwidth as a fraction of the slower loop's."),
    OV_FIELD_RO("lock_time", mpsk_receiver, loop.lock_time, OV_I64,
                "Symbols from reset to the first carrier-lock declaration; -1 before it."),
    OV_FIELD_RO("timing_rate", mpsk_receiver, loop.timing.rate, OV_F64,
                "Samples per symbol at the input that the timing loop actually advanced, averaged over its time constant."),
    OV_FIELD_RO("m", mpsk_receiver, loop.m, OV_I32, "Constellation order."),
    OV_FIELD_RO("sps", mpsk_receiver, loop.sps, OV_F64, "Nominal samples per symbol at the input."),
    OV_FIELD_RO("m_out", mpsk_receiver, loop.m_out, OV_U64, "Matched-filter outputs per symbol in use."),
    {"clipped", rx_get_clipped, nullptr, "1 when the front end's CIC stage clipped since reset, else 0.",
     nullptr},
    OV_FIELD_RO("locked", mpsk_receiver, loop.lock_det.locked, OV_U32,
                "Carrier lock decision, 0 or 1: declared and held at the order's lowest operating\n"
                "point and above, never on noise, and refused while the carrier loop tracks a\n"
                "component without modulation (a tone, a DC offset) rather than the signal."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// make is left null here and filled in per type by rx_ops. The lambda adapts get_state, which
// returns a size, to the void-returning slot; the other entries are cast to the untyped
// signatures.
const ov_ops RX_OPS_BASE = {
    (void (*)(void*))mpsk_receiver_destroy,
    nullptr,
    (void (*)(void*))mpsk_receiver_reset,
    (size_t(*)(const void*))mpsk_receiver_state_bytes,
    [](const void* st, uint8_t* out) { mpsk_receiver_get_state((const mpsk_receiver*)st, out); },
    (int (*)(void*, const uint8_t*, size_t))mpsk_receiver_set_state,
    (int (*)(void*, ov_tlm*, const char*, uint32_t))mpsk_receiver_set_telemetry,
};

// Copies the shared table and sets the constructor, so each type gets its own ops value while
// every other entry is shared.
ov_ops rx_ops(int (*make)(PyObject*, PyObject*, void**)) {
    ov_ops o = RX_OPS_BASE;
    o.make = make;
    return o;
}

// Signature text pasted after the type name in the two constructors' docstrings. SPS is the text
// of the sps default and must be kept equal to rx_make_common's 8.0 or 32.0, since nothing ties
// them together.
#define RX_ARGS_DOC(SPS)                                                                                    \
    "(m=4, sps=" SPS ", m_out=0, pulse='iandd', rrc_beta=0.35, rrc_span=8, bn_carrier=0.01,\n"             \
    "    zeta=0.0, bn_timing=0.01, lock_thresh=0.0, init_norm_freq=0.0, differential=0,\n"                 \
    "    num_phases=0, agc=1, bn_agc_ratio=0.0)\n\n"
// Measured: the largest carrier offset from init_norm_freq from which the
// loop locks within 5000 symbols on the carrier (15 of 16 random phases and
// data or more, 8 samples per symbol, a 40 ppm clock).
#define RX_PULL_IN_DOC                                                                                      \
    "Carrier loop: an M-th-power loop whose phase correction is applied after the matched\n"         \
    "filter (each strobe is derotated by the loop's phase; the LO stays at the centre), so\n"        \
    "it does not see the filter's delay: it realises bn_carrier and zeta with either pulse\n"      \
    "and any rrc_span (noise bandwidth within 10% of bn_carrier up to the largest accepted,\n"     \
    "0.1 per symbol, for zeta from 0.6 up), and stays stable at every bandwidth it accepts.\n\n"   \
    "Carrier pull-in: the carrier loop has no frequency search of its own, so the carrier\n"          \
    "must start near init_norm_freq. At the default bn_carrier 0.01 it pulls in and\n"                   \
    "declares lock within 5000 symbols from offsets up to about (fractions of the symbol\n"             \
    "rate, measured at 8 samples per symbol; the same for rrc_span 8 to 64, and at span 2\n"       \
    "but for 8-PSK at 12 dB, 0.0005):\n"                                                              \
    "  QPSK, RRC (span 8):  0.006 clean, 0.0015 at 6 dB Es/N0\n"                                     \
    "  QPSK, rectangle:     0.007 clean, 0.002 at 6 dB\n"                                               \
    "  BPSK, RRC (span 8):  0.01 clean, 0.005 at 3 dB\n"                                               \
    "  BPSK, rectangle:     0.014 clean, 0.007 at 3 dB\n"                                               \
    "  8-PSK, RRC (span 8): 0.003 clean, 0.001 at 12 dB\n"                                             \
    "  8-PSK, rectangle:    0.004 clean, 0.0005 at 12 dB\n"                                            \
    "The time to pull in grows steeply with the offset and as the loop narrows. To widen\n"          \
    "the pull-in, acquire with a wider bn_carrier (the loop is stable at every accepted\n"         \
    "bandwidth), then build the receiver at the narrower one with init_norm_freq set to the\n"     \
    "norm_freq the wide one reads: at 0.03 the carrier settles within 5000 symbols from\n"        \
    "about 0.025 (QPSK), 0.02 (BPSK) and 0.015 (8-PSK) of the\n"                                  \
    "symbol rate clean with the RRC. Beyond the figures the loop may take far longer; a\n"          \
    "seed exactly rs/M off the carrier (rs the symbol rate) is invisible to an M-th-power\n"       \
    "loop, whose discriminator sees the same phase every symbol there: it declares lock at\n"   \
    "the seed (norm_freq reads the seed) with every symbol rotated by a further 2 pi/M, so\n"   \
    "an acquisition must resolve the carrier to better than rs/(2M). A residual from\n"         \
    "CarrierAcquisition (within one resolution bin once ready) hands off without a\n"              \
    "further search only when the bin is inside this pull-in: resolution_hz at most about\n"          \
    "the figure above times the symbol rate, or a wider bn_carrier while acquiring."

// Parameter, lock and pull-in text shared by MpskReceiver and MpskReceiverR. BpskReceiver states
// its own ranges and refers back to MpskReceiver instead.
#define RX_PARAMS_DOC                                                                                        \
    "m: 2, 4 or 8. sps: input samples per symbol. m_out: matched-filter outputs per symbol\n"             \
    "(even, 2..8). pulse: 'iandd' (rectangle) or 'rrc' with rrc_beta and rrc_span (symbols,\n"             \
    "one side, at most 64). bn_carrier (at most 0.1), bn_timing (at most 0.1, and at most\n"   \
    "the timing loop's limit for the pulse, rrc_beta and m_out: 0.06 on the rectangle, 0.04\n"       \
    "on the raised cosine of roll-off 0.35): loop noise bandwidths per symbol; zeta at most 10. init_norm_freq: carrier in cycles per input\n"          \
    "sample, in [-0.5, 0.5]. differential, agc: 0 or 1; lock_thresh in [0, 1).\n"                 \
    "differential: bits demapped differentially.\n"                                                 \
    "num_phases: matched-bank arms (a power of two, 2..65536). agc: AGC in front of the\n"                 \
    "matched filter, its bandwidth bn_agc_ratio times the slower loop's. A zero for m_out,\n"             \
    "zeta, lock_thresh, num_phases or bn_agc_ratio takes the derived default (the largest\n"             \
    "m_out the rate allows, 1/sqrt(2), the lock design below, 64, 0.05). An argument out of\n"      \
    "its range raises ValueError naming it and the range.\n\n"                                        \
    "Carrier lock (locked, an indicator that steers nothing): the looks cos(M * phase error)\n"           \
    "are averaged exponentially, long enough to tell the order's lowest operating point\n"               \
    "(BPSK 0 dB, QPSK 3 dB, 8-PSK 9 dB Es/N0, with the carrier loop's own jitter at\n"                  \
    "bn_carrier) from noise; the default thresholds let noise alone declare about once per\n"            \
    "1e9 symbols. A lock_thresh given declares above it and drops below 0.8 of it, on the\n"            \
    "same average. cos(M * phase error) also reads 1 when the loop tracks a component that\n"         \
    "carries no data (a tone or DC offset near the carrier, stronger than the signal): over\n"      \
    "the same average, the cosine of each symbol's phase step less the loop's frequency is\n"       \
    "taken too, 0 for M-PSK data at any SNR, its share of the power for such a component;\n"      \
    "above 0.3 the lock is refused (dropped after the drop count), whatever the first says.\n"    \
    "Data that does not change from symbol to symbol for long stretches reads the same.\n\n"   \
    RX_PULL_IN_DOC

// Static type objects, filled by the three functions below through ov_type_setup and handed out by
// address.
ov_type MPSK_TYPE, BPSK_TYPE, MPSK_R_TYPE;

}  // namespace

// Sets up MpskReceiver with the complex method table, the shared attributes and mpsk_make as
// constructor. The docstring joins the signature with the 8.0 default and the shared parameter
// text.
ov_type* track_mpsk_receiver_type() {
    ov_type_setup(&MPSK_TYPE, "track.MpskReceiver",
                  "Create an M-PSK receiver.\n\n"
                  "MpskReceiver" RX_ARGS_DOC("8.0")
                  "Complex baseband or complex IF in: LO mix, matched rate converter with AGC,\n"
                  "Gardner timing loop and M-th-power carrier loop; symbols or Gray bits out.\n" RX_PARAMS_DOC,
                  mpsk_methods, rx_getset, rx_ops(mpsk_make));
    // The address is that of the static object, so every call returns the same type.
    return &MPSK_TYPE;
}

// BpskReceiver gets the complex method behaviour and the shared attributes, with bpsk_make as
// constructor and its own docstring in Hz.
ov_type* track_bpsk_receiver_type() {
    ov_type_setup(&BPSK_TYPE, "track.BpskReceiver",
                  "A BPSK receiver stated in the units a caller actually holds: Hz.\n\n"
                  "BpskReceiver(sample_rate_hz, symbol_rate_hz, carrier_freq_hz=0.0, pulse='iandd',\n"
                  "    rrc_beta=0.35, rrc_span=8, bn_carrier=0.01, bn_timing=0.01, differential=0, agc=1)\n\n"
                  "The complex-input receiver with m = 2, sps = sample_rate_hz / symbol_rate_hz and the\n"
                  "carrier at carrier_freq_hz (|carrier_freq_hz| < sample_rate_hz / 2); every other\n"
                  "parameter takes its derived default. Carrier lock: the looks cos(2 * phase error)\n"
                  "are averaged over about 180 symbols (at bn_carrier 0.01) and the thresholds set so\n"
                  "that BPSK at 0 dB Es/N0 declares and holds while noise alone declares about once\n"
                  "per 1e9 symbols.\n\n"
                  "Carrier pull-in at the default bn_carrier 0.01 (lock declared within 5000 symbols):\n"
                  "offsets of carrier_freq_hz from the carrier up to about 0.014 of the symbol rate\n"
                  "clean and 0.007 at 3 dB Es/N0 with the rectangle, 0.01 and 0.005 with the RRC\n"
                  "(any span). A wider bn_carrier (at most 0.1) pulls in from further; see\n"
                  "MpskReceiver, whose ranges, telemetry units and lock apply here too.\n\n"
                  "Ranges: sample_rate_hz > 0, 0 < symbol_rate_hz <= sample_rate_hz / 2,\n"
                  "|carrier_freq_hz| < sample_rate_hz / 2, rrc_beta in [0, 1], rrc_span in [1, 64],\n"
                  "bn_carrier in [0, 0.1], bn_timing in [0, 0.1] and within the timing loop's limit; others raise ValueError naming the\n"
                  "argument.",
                  bpsk_methods, rx_getset, rx_ops(bpsk_make));
    return &BPSK_TYPE;
}

// MpskReceiverR gets the float32 method table, mpsk_r_make and the 32.0 sps default in its
// signature.
ov_type* track_mpsk_receiver_r_type() {
    ov_type_setup(&MPSK_R_TYPE, "track.MpskReceiverR",
                  "Create the M-PSK receiver behind an R2C halfband: a real IF in.\n\n"
                  "MpskReceiverR" RX_ARGS_DOC("32.0")
                  "float32 real IF in, the band centred on init_norm_freq (cycles per input sample,\n"
                  "near 0.25): a real-to-complex halfband halves the rate, then as MpskReceiver.\n"
                  "sps must exceed 2 * m_out.\n" RX_PARAMS_DOC,
                  mpsk_r_methods, rx_getset, rx_ops(mpsk_r_make));
    return &MPSK_R_TYPE;
}
