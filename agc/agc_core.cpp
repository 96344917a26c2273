#include "agc/agc_core.h"
#include "agc/agc_step.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
using ov_agc::clip1;
using ov_agc::loop_update;
using ov_agc::P_MAX;
using ov_agc::sat_power;
using ov_agc::step_gain;
constexpr char MAGIC[4] = {'A', 'G', 'C', ' '};
constexpr uint16_t VERSION = 3;
// Work bound of the settling design: 2^26 samples (loop_bw down to about 2.4e-7).
constexpr double SETTLE_MAX_SAMPLES = 67108864.0;
const char* const PROBES[2] = {"gain_db", "level_db"};

void init_running(agc_state_t* a) {
    a->det_run = 0;
    a->gain_db = 0.0;
    a->g_last = 1.0;
    a->update_count = 0;
    ov_agc::set_clip(a);
    a->p_avg = std::pow(10.0, a->ref_db / 10.0);
}

// Chunk coefficients of the block path: 1 - (1 - v)^L, clamped.
inline double chunk_coef(double v, size_t L, bool nan_is_zero) {
    if (v <= 0.0 || (nan_is_zero && std::isnan(v))) return 0.0;
    if (v >= 1.0) return 1.0;
    return -std::expm1((double)L * std::log1p(-v));
}
}  // namespace

double agc_db_to_amp(double d) {
    double y = d * 0.16609640474436813;
    if (!(std::fabs(y) <= 1023.0)) y = y > 1023.0 ? 1023.0 : -1023.0;  // NaN goes low
    double b = std::floor(y);
    double f = y - b;
    double c = 0.6931471805599453 * f;
    double p = (((f * 0.028881132523331052 + 0.16666666666666666) * c + 0.5) * c + 1.0) * c + 1.0;
    uint64_t bits = (uint64_t)((int64_t)b + 1023) << 52;
    double two_b;
    std::memcpy(&two_b, &bits, 8);
    return two_b * p;
}

double agc_power_to_db(double p) {
    double q = p + 1e-30;
    if (!(q >= 1e-30 && q <= P_MAX)) q = q < 1e-30 ? 1e-30 : P_MAX;
    uint64_t bits;
    std::memcpy(&bits, &q, 8);
    int e = (int)((bits >> 52) & 0x7FF) - 1023;
    bits = (bits & 0x800FFFFFFFFFFFFFull) | (0x3FFull << 52);
    double m;
    std::memcpy(&m, &bits, 8);
    double u = (m - 1.0) / (m + 1.0);
    return ((double)e + (u * u * 0.3333333333333333 + 1.0) * (2.885390081777927 * u)) * 3.010299956639812;
}

agc_state_t* agc_create(double ref_db, double loop_bw, double alpha) {
    agc_state_t* a = new (std::nothrow) agc_state_t();
    if (!a) return nullptr;
    a->ref_db = ref_db;
    a->loop_bw = loop_bw;
    a->alpha = alpha;
    a->decim = AGC_DECIM_DEFAULT;
    a->clip_db = 120.0;
    a->gain_update_period = 1;
    init_running(a);
    a->tlm = nullptr;
    a->probe_gain_db = 0;
    a->probe_level_db = 0;
    return a;
}

void agc_destroy(agc_state_t* agc) { delete agc; }

void agc_reset(agc_state_t* agc) { init_running(agc); }

void agc_guard(agc_state_t* a, double lo_db, double hi_db, double det_cap, double fast_db) {
    a->guarded = 1;
    a->gain_lo_db = lo_db;
    a->gain_hi_db = hi_db;
    a->det_cap = det_cap;
    a->det_floor = std::pow(10.0, (a->ref_db - 100.0) / 10.0);
    a->fast_db = fast_db;
}

double ov_agc::guarded_gain_update(agc_state_t* a, double k) {
    // A restored detector that is not a power starts again at the reference.
    if (!(a->p_avg >= 0.0 && a->p_avg <= P_MAX)) a->p_avg = std::pow(10.0, a->ref_db / 10.0);
    double level_db = agc_power_to_db(a->p_avg);
    double err = a->ref_db - level_db;
    double g = a->gain_db;
    if (!(std::fabs(err) <= a->fast_db)) {
        double jump = err;
        double to = g + jump;
        to = to > a->gain_lo_db ? (to < a->gain_hi_db ? to : a->gain_hi_db) : a->gain_lo_db;
        jump = to - g;
        if (std::isfinite(jump)) {
            g = to;
            a->p_avg *= std::pow(10.0, jump / 10.0);
            level_db = agc_power_to_db(a->p_avg);
            err = a->ref_db - level_db;
        }
    }
    g = err * k + g;
    // Bounded, and a NaN (restored) command goes to the lower bound.
    a->gain_db = g > a->gain_lo_db ? (g < a->gain_hi_db ? g : a->gain_hi_db) : a->gain_lo_db;
    return level_db;
}

agc_cf32 agc_step(agc_state_t* a, agc_cf32 x) { return ov_agc::step(a, x); }

void agc_steps(agc_state_t* a, const agc_cf32* xc, agc_cf32* yc, size_t n) {
    if (n == 0) return;
    const size_t D = a->decim > 1 ? (size_t)(a->decim < SIZE_MAX ? a->decim : SIZE_MAX) : 1;
    const float c = (float)agc_db_to_amp(a->clip_db);
    const float* x = reinterpret_cast<const float*>(xc);
    float* y = reinterpret_cast<float*>(yc);
    double g0 = a->g_last;
    double wD = 0, kD = 0;
    if (D == 1) {
        wD = a->alpha;
        kD = 4.0 * a->loop_bw;
    } else {
        wD = chunk_coef(a->alpha, D, true);
        kD = chunk_coef(4.0 * a->loop_bw, D, false);
    }
    for (size_t start = 0; start < n; start += D) {
        size_t L = n - start < D ? n - start : D;
        double w = wD, k = kD;
        if (L != D) {
            if (L == 1) {
                w = a->alpha;
                k = 4.0 * a->loop_bw;
            } else {
                w = chunk_coef(a->alpha, L, true);
                k = chunk_coef(4.0 * a->loop_bw, L, false);
            }
        }
        double g1 = agc_db_to_amp(a->gain_db);
        double s = (g1 - g0) * (1.0 / (double)L);
        const float* xs = x + 2 * start;
        float* ys = y + 2 * start;
        // Ramp and power in independent lanes so the loop vectorises.
        float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        size_t j = 0;
        for (; j + 4 <= L; j += 4) {
            for (size_t u = 0; u < 4; ++u) {
                float g = (float)((double)(j + u + 1) * s + g0);
                float re = xs[2 * (j + u)] * g, im = xs[2 * (j + u) + 1] * g;
                ys[2 * (j + u)] = re;
                ys[2 * (j + u) + 1] = im;
                acc[2 * u] += re * re;
                acc[2 * u + 1] += im * im;
            }
        }
        for (; j < L; ++j) {
            float g = (float)((double)(j + 1) * s + g0);
            float re = xs[2 * j] * g, im = xs[2 * j + 1] * g;
            ys[2 * j] = re;
            ys[2 * j + 1] = im;
            acc[0] += re * re;
            acc[1] += im * im;
        }
        float P = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
        double m = (1.0 / (double)L) * (double)P;
        bool measured = true;
        if (!(m >= 0.0 && m <= P_MAX)) {
            // Non-finite input samples are no measurement of the level: the
            // chunk's power is that of its finite samples (a finite sum too
            // large saturates), and a chunk of none leaves the loop as it is.
            double sum = 0.0;
            size_t cnt = 0;
            for (size_t i = 0; i < L; ++i) {
                const float xr = xs[2 * i], xi = xs[2 * i + 1];
                if (!(std::isfinite(xr) && std::isfinite(xi))) continue;
                sum += (double)ys[2 * i] * (double)ys[2 * i] + (double)ys[2 * i + 1] * (double)ys[2 * i + 1];
                ++cnt;
            }
            m = cnt ? sum / (double)cnt : 0.0;
            if (!(m <= P_MAX)) m = P_MAX;
            measured = cnt != 0;
        }
        for (size_t i = 0; i < 2 * L; ++i) ys[i] = clip1(ys[i], c);
        if (measured) {
            a->p_avg = w >= 1.0 ? m : (m - a->p_avg) * w + a->p_avg;
            double level_db = agc_power_to_db(a->p_avg);
            a->gain_db = (a->ref_db - level_db) * k + a->gain_db;
            ov_tlm_emit(a->tlm, a->probe_gain_db, a->gain_db);
            ov_tlm_emit(a->tlm, a->probe_level_db, level_db);
        }
        g0 = g1;
        if (n - start <= D) break;  // also keeps start + D from wrapping
    }
    a->g_last = g0;
}

double agc_applied_gain_db(const agc_state_t* a) {
    double g = a->g_last;
    if (!(g >= DBL_MIN)) g = DBL_MIN;
    if (g > DBL_MAX) g = DBL_MAX;
    return 20.0 * std::log10(g);
}

int agc_set_telemetry(agc_state_t* a, ov_tlm* ctx, const char* prefix, uint32_t decim) {
    int32_t ids[2] = {a->probe_gain_db, a->probe_level_db};
    int rc = ov_tlm_attach(&a->tlm, ids, ctx, prefix, "agc", PROBES, 2, decim);
    a->probe_gain_db = ids[0];
    a->probe_level_db = ids[1];
    return rc;
}

size_t agc_state_bytes(const agc_state_t*) { return AGC_STATE_BYTES; }

void agc_get_state(const agc_state_t* a, uint8_t* out) {
    ov_blob_write_hdr(out, MAGIC, VERSION, AGC_STATE_BYTES);
    ov_wr w{out};
    w.f64(a->ref_db);
    w.f64(a->loop_bw);
    w.f64(a->alpha);
    w.u64(a->decim);
    w.f64(a->clip_db);
    w.u64(a->gain_update_period);
    w.f64(a->gain_db);
    w.f64(a->p_avg);
    w.f64(a->g_last);
    w.u64(a->update_count);
    w.f32(a->clip_lin);
    // Where the layout has padding: the guarded detector's run of capped
    // samples (0 for an AGC without guards).
    w.u32(a->det_run);
    w.zeros(16);  // the telemetry attachment's place
}

namespace {
struct agc_fields {
    double ref_db, loop_bw, alpha;
    uint64_t decim;
    double clip_db;
    uint64_t period;
    double gain_db, p_avg, g_last;
    uint64_t update_count;
    float clip_lin;
    uint32_t det_run;
};

agc_fields read_fields(const uint8_t* blob) {
    ov_rd r{blob};
    agc_fields f;
    f.ref_db = r.f64();
    f.loop_bw = r.f64();
    f.alpha = r.f64();
    f.decim = r.u64();
    f.clip_db = r.f64();
    f.period = r.u64();
    f.gain_db = r.f64();
    f.p_avg = r.f64();
    f.g_last = r.f64();
    f.update_count = r.u64();
    f.clip_lin = r.f32();
    f.det_run = r.u32();
    return f;
}

inline bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }  // NaN fails

int check_fields(const agc_state_t* a, const agc_fields& f, bool fixed) {
    // Configuration: what the constructor and the setters accept.
    if (!within(f.ref_db, -AGC_DB_MAX, AGC_DB_MAX) || !within(f.loop_bw, 0.0, AGC_LOOP_BW_MAX) ||
        !(f.alpha > 0.0 && f.alpha <= 1.0) || f.decim > AGC_COUNT_MAX || !within(f.clip_db, -AGC_DB_MAX, AGC_DB_MAX) ||
        f.period > AGC_COUNT_MAX)
        return OV_EINVAL;
    // Running state: the gain command is any finite value the integrator can
    // wind to; the detector averages powers within [0, 2^257]; the applied
    // gain is one the fast exponential gives (at most 2^1023); the clip
    // amplitude is that of a clip level in range (set at an update, so it may
    // trail clip_db); the hold count stays within the longest hold.
    const float clip_lo = (float)agc_db_to_amp(-AGC_DB_MAX), clip_hi = (float)agc_db_to_amp(AGC_DB_MAX);
    if (!std::isfinite(f.gain_db) || !within(f.p_avg, 0.0, P_MAX) || !within(f.g_last, 0.0, 0x1p1023) ||
        !(f.clip_lin >= clip_lo && f.clip_lin <= clip_hi) || f.update_count > AGC_COUNT_MAX)
        return OV_EINVAL;
    if (!fixed) return OV_OK;
    // Nothing changes this AGC's configuration after create: a blob brings
    // back the very same one, the clip amplitude it gives, and a hold count
    // below its period; a guarded gain lies within its bounds (or at 0 dB,
    // where create and reset put it).
    if (f.ref_db != a->ref_db || f.loop_bw != a->loop_bw || f.alpha != a->alpha || f.decim != a->decim ||
        f.clip_db != a->clip_db || f.period != a->gain_update_period)
        return OV_EINVAL;
    if (f.clip_lin != (float)agc_db_to_amp(a->clip_db)) return OV_EINVAL;
    if (f.update_count >= (a->gain_update_period ? a->gain_update_period : 1)) return OV_EINVAL;
    if (a->guarded) {
        const double lo = a->gain_lo_db < 0.0 ? a->gain_lo_db : 0.0;
        const double hi = a->gain_hi_db > 0.0 ? a->gain_hi_db : 0.0;
        if (!within(f.gain_db, lo, hi) || !within(f.g_last, std::fmin(agc_db_to_amp(lo), 1.0),
                                                  std::fmax(agc_db_to_amp(hi), 1.0)))
            return OV_EINVAL;
    }
    return OV_OK;
}

int check_blob(const agc_state_t* a, const uint8_t* blob, size_t len, bool fixed) {
    if (!ov_blob_check_hdr(blob, len, MAGIC, VERSION, AGC_STATE_BYTES)) return OV_EINVAL;
    return check_fields(a, read_fields(blob), fixed || a->guarded);
}

int restore(agc_state_t* a, const uint8_t* blob, size_t len, bool fixed) {
    if (check_blob(a, blob, len, fixed) != OV_OK) return OV_EINVAL;
    const agc_fields f = read_fields(blob);
    a->ref_db = f.ref_db;
    a->loop_bw = f.loop_bw;
    a->alpha = f.alpha;
    a->decim = f.decim;
    a->clip_db = f.clip_db;
    a->gain_update_period = f.period;
    a->gain_db = f.gain_db;
    a->p_avg = f.p_avg;
    a->g_last = f.g_last;
    a->update_count = f.update_count;
    // A clip_db change the snapshot had not yet applied applies at the
    // next update, as it would have.
    a->clip_lin = f.clip_lin;
    a->clip_lin_db = NAN;
    a->det_run = f.det_run < ov_agc::GUARD_RUN ? f.det_run : ov_agc::GUARD_RUN;
    return OV_OK;
}
}  // namespace

int agc_check_state(const agc_state_t* a, const uint8_t* blob, size_t len) { return check_blob(a, blob, len, false); }
int agc_set_state(agc_state_t* a, const uint8_t* blob, size_t len) { return restore(a, blob, len, false); }
int agc_check_state_nested(const agc_state_t* a, const uint8_t* blob, size_t len) {
    return check_blob(a, blob, len, true);
}
int agc_set_state_nested(agc_state_t* a, const uint8_t* blob, size_t len) { return restore(a, blob, len, true); }

uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db) {
    if (!(alpha <= 1.0) || !(loop_bw > 0.0) || !(alpha > 0.0) || !(tol_db > 0.0) || !std::isfinite(gain_err_db))
        return 0;
    if (tol_db >= std::fabs(gain_err_db)) return 1;
    agc_state_t a{};
    a.ref_db = 0.0;
    a.loop_bw = loop_bw;
    a.alpha = alpha;
    a.decim = AGC_DECIM_DEFAULT;
    a.clip_db = 120.0;
    a.gain_update_period = 1;
    a.gain_db = 0.0;
    a.p_avg = 1.0;
    a.g_last = 1.0;
    a.update_count = 0;
    ov_agc::set_clip(&a);
    const float amp = (float)std::pow(10.0, -gain_err_db / 20.0);
    double budget = std::floor(16.0 / loop_bw);
    if (budget > SETTLE_MAX_SAMPLES) budget = SETTLE_MAX_SAMPLES;
    const uint64_t N = (uint64_t)budget;
    // An underdamped loop overshoots and leaves the band again: the answer is
    // one past the last sample outside it, not the first one inside.
    uint64_t last_out = 0;
    for (uint64_t i = 1; i <= N + 1; ++i) {
        float g = step_gain(&a);
        float ga = g * amp;
        float yr = ga * 0.6f, yi = ga * 0.8f;
        loop_update(&a, sat_power((double)yr * (double)yr + (double)yi * (double)yi), 1);
        if (!(std::fabs(a.gain_db - gain_err_db) <= tol_db)) last_out = i;
    }
    if (last_out == N + 1) return 0;
    return last_out + 1;
}
