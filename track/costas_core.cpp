// The Costas loop and the decision-directed M-PSK carrier loop (costas.h).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "track/costas.h"
#include "track/mpsk_label.h"

namespace {

constexpr double INV_2PI = 0.15915494309189535;
constexpr double TWO_PI = 6.283185307179586;
constexpr float GUARD = 1e-12f;  // keeps the prompt normalisation finite at P = 0

const char COSTAS_MAGIC[4] = {'C', 'S', 'T', 'S'};
constexpr uint16_t COSTAS_VERSION = 3;
const char MPSK_MAGIC[4] = {'C', 'M', 'P', 'K'};
constexpr uint16_t MPSK_VERSION = 1;

const char* const COSTAS_PROBES[4] = {"lock", "e", "freq", "locked"};

// +1 for t >= 0, else -1 (NaN included).
inline float sgn(float t) { return t >= 0.0f ? 1.0f : -1.0f; }
// The same from the comparison's flag, without a branch: the sign of a
// prompt is the data, and a branch on it is mispredicted half the time.
inline float sgn_nobranch(float t) {
    const uint32_t bits = 0x3F800000u | ((uint32_t)!(t >= 0.0f) << 31);
    float r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}

// hypotf(re, im): for finite operands the double-precision square root of
// the exact sum of squares, rounded once, which is what the C library's
// hypotf returns; spelled out because the call sits on the loop's critical
// path once per symbol. Non-finite operands go to the library.
inline float prompt_abs(float re, float im) {
    if (!(std::isfinite(re) && std::isfinite(im))) return std::hypot(re, im);
    return (float)std::sqrt((double)re * (double)re + (double)im * (double)im);
}

// A prompt whose magnitude is not a finite float (a non-finite sample in its
// symbol, or a sum beyond the float range) carries no usable phase: the loop
// coasts over its symbol.
inline bool prompt_usable(double norm) { return norm < INFINITY; }

// The FLL cross product of two finite prompts, in single precision as the
// loop defines it; only where that overflows (prompts near the float range)
// it is formed in double precision, where it cannot.
inline double fll_cross(float ar, float ai, float br, float bi) {
    const float x = ar * br - ai * bi;
    if (__builtin_expect(std::isfinite(x), 1)) return (double)x;
    return (double)ar * (double)br - (double)ai * (double)bi;
}

// Decision points of M-PSK, evaluated once in double precision and rounded:
// [points_row(m)][label], rows 0, 1, 2 for m = 2, 4, 8.
struct mpsk_points {
    float c[3][8];
    float s[3][8];
};
mpsk_points make_points() {
    mpsk_points p{};
    const uint32_t ms[3] = {2, 4, 8};
    for (int r = 0; r < 3; ++r) {
        uint32_t m = ms[r];
        double off = m == 4 ? 0.7853981633974483 : 0.0;
        for (uint32_t k = 0; k < m; ++k) {
            double a = (double)k * TWO_PI / (double)m + off;
            p.c[r][k] = (float)std::cos(a);
            p.s[r][k] = (float)std::sin(a);
        }
    }
    return p;
}
const mpsk_points POINTS = make_points();
inline int points_row(uint32_t m) { return m == 2 ? 0 : m == 4 ? 1 : 2; }

// The unmodulated look of prompt P after prompt Q (norms NP, NQ, guards
// included): 0 without a usable pair.
inline double tone_look(float pr, float pi, float NP, cf32 Q, float NQ) {
    const double d = (double)NP * (double)NQ;
    const double u = ((double)pr * Q.real() + (double)pi * Q.imag()) / d;
    return std::fabs(u) <= 1.0 ? u : 0.0;
}
// The statistic the lock detector sees: none while the loop tracks an
// unmodulated component.
inline double lock_look(double lock_metric, double tone) {
    return tone > COSTAS_TONE_MAX ? -INFINITY : lock_metric;
}

bool mpsk_order_ok(uint32_t m) { return m == 2 || m == 4 || m == 8; }

// Loop-filter update shared by both loops once the error (and any FLL term)
// is known: the integrator sets the NCO frequency, the proportional part
// jumps the phase held in *phase.
//
// The frequency is persistent state: an update that would make it non-finite
// (non-finite gains) is not taken, so the loop holds its last frequency.
inline void carrier_update(carrier_tuning* c, double e, uint32_t* phase, double integ0) {
    const double t = c->lf.ki * e + c->lf.integ;
    if (!std::isfinite(t)) {
        c->lf.integ = integ0;
        return;
    }
    c->lf.integ = t;
    nco_set_freq(&c->nco, c->lf.integ * INV_2PI / (double)c->tsamps);
    double d = e * INV_2PI * c->lf.kp;
    *phase += nco_freq_to_inc(d);
}

// Wipe-off and accumulation of up to `want` samples; returns how many were
// taken. The per-sample work: one table lookup pair, one complex multiply, one add.
inline size_t wipe_accumulate(const cf32* x, size_t want, uint32_t* phase, uint32_t inc, cf32* acc) {
    uint32_t ph = *phase;
    float ar = acc->real(), ai = acc->imag();
    for (size_t i = 0; i < want; ++i) {
        float s, c;
        nco_lookup(ph, &s, &c);
        ph += inc;
        cf32 y = nco_rotate_down(x[i], s, c);
        ar += y.real();
        ai += y.imag();
    }
    *phase = ph;
    *acc = cf32(ar, ai);
    return want;
}

// The block loop both carrier loops share: wipe-off and accumulation of each
// symbol (a partial one carries over in acc and acc_count), then per dumped
// prompt P the loop's own update dump(P, &phase), the prompt's mean written
// while capacity lasts, and an empty accumulator.
template <class Rec, class Dump>
size_t carrier_run(Rec* s, const cf32* x, size_t n, cf32* out, size_t cap, Dump dump) {
    carrier_tuning* c = &s->c;
    const uint64_t tsamps = c->tsamps;
    const float scale = 1.0f / (float)tsamps;
    uint32_t phase = c->nco.phase;
    size_t written = 0;
    size_t i = 0;
    while (i < n) {
        const uint64_t left = tsamps - s->acc_count;
        const size_t take = (uint64_t)(n - i) < left ? n - i : (size_t)left;
        i += wipe_accumulate(x + i, take, &phase, c->nco.phase_inc, &s->acc);
        s->acc_count += take;
        if (s->acc_count < tsamps) break;
        const cf32 P = s->acc;
        dump(P, &phase);
        if (written < cap) out[written++] = P * scale;
        s->acc = cf32(0.0f, 0.0f);
        s->acc_count = 0;
    }
    c->nco.phase = phase;
    return written;
}

void tuning_reset(carrier_tuning* c) {
    c->lf.integ = 0.0;
    nco_init(&c->nco, c->init_norm_freq);
    c->lf.integ = (double)c->tsamps * (c->init_norm_freq * TWO_PI);
}

void tuning_init(carrier_tuning* c, double bn, double zeta, double init_norm_freq, uint64_t tsamps,
                 double bn_fll) {
    c->tsamps = tsamps ? tsamps : 1;
    c->init_norm_freq = init_norm_freq;
    carrier_tuning_configure(c, bn, zeta);
    carrier_tuning_set_bn_fll(c, bn_fll);
}

// Blob bytes 16-127 of both loops: NCO, loop filter, tsamps and the tuning.
void tuning_write(ov_wr& w, const carrier_tuning& c) {
    w.u32(c.nco.phase);
    w.u32(c.nco.phase_inc);
    w.f64(c.nco.freq);
    loop_filter_write_fields(w, c.lf);
    w.u64(c.tsamps);
    w.f64(c.init_norm_freq);
    w.f64(c.bn);
    w.f64(c.zeta);
    w.f64(c.bn_fll);
    w.f64(c.fll_gain);
}
// Reads them into *c; the caller checks tsamps against its accumulator count.
// A restored tuning must be one the loop can be given: bn, zeta, bn_fll, tsamps
// and the seed within the constructor's ranges, the frequency (NCO and
// integrator) within a cycle per sample. The gains are derived from them,
// as the loop derives them (a blob's ki of 3.3 or integrator of 1e300 ran
// norm_freq to 1e298).
bool tuning_restore(carrier_tuning* c) {
    if (!(c->bn >= 0.0 && c->bn <= CARRIER_BN_MAX) || !(c->zeta > 0.0 && c->zeta <= CARRIER_ZETA_MAX) ||
        !(c->bn_fll >= 0.0 && c->bn_fll <= CARRIER_BN_FLL_MAX) || c->tsamps > CARRIER_TSAMPS_MAX ||
        !(std::fabs(c->init_norm_freq) <= 0.5) || !(std::fabs(c->nco.freq) <= 1.0) || c->tsamps == 0 ||
        !(std::fabs(c->lf.integ * INV_2PI / (double)c->tsamps) <= 1.0))
        return false;
    carrier_tuning_configure(c, c->bn, c->zeta);
    carrier_tuning_set_bn_fll(c, c->bn_fll);
    return true;
}

void tuning_read(ov_rd& r, carrier_tuning* c) {
    c->nco.phase = r.u32();
    c->nco.phase_inc = r.u32();
    c->nco.freq = r.f64();
    loop_filter_read_fields(r, &c->lf);
    c->tsamps = r.u64();
    c->init_norm_freq = r.f64();
    c->bn = r.f64();
    c->zeta = r.f64();
    c->bn_fll = r.f64();
    c->fll_gain = r.f64();
}

}  // namespace

// ---- shared tuning ---------------------------------------------------------------
void carrier_tuning_configure(carrier_tuning* c, double bn, double zeta) {
    c->bn = bn;
    c->zeta = zeta;
    loop_filter_configure(&c->lf, bn, zeta, 1.0);
}

void carrier_tuning_set_bn(carrier_tuning* c, double bn) {
    c->bn = bn;
    loop_filter_configure(&c->lf, bn, c->zeta, 1.0);
}

void carrier_tuning_set_bn_fll(carrier_tuning* c, double b) {
    c->bn_fll = b;
    c->fll_gain = 4.0 * b;
}

// ---- Costas ---------------------------------------------------------------------
costas* costas_create(double bn, double zeta, double init_norm_freq, uint64_t tsamps, double bn_fll) {
    costas* s = (costas*)std::calloc(1, sizeof(costas));
    if (!s) return nullptr;
    tuning_init(&s->c, bn, zeta, init_norm_freq, tsamps, bn_fll);
    lockdet_configure(&s->lockdet, 0.85, 0.78, 8, 32);
    costas_reset(s);
    return s;
}

void costas_reset(costas* s) {
    tuning_reset(&s->c);
    s->lock_metric = 0.0;
    s->last_error = 0.0;
    s->acc = cf32(0.0f, 0.0f);
    s->acc_count = 0;
    s->prev_prompt = cf32(0.0f, 0.0f);
    s->have_prev = 0;
    s->tone = 0.0;
    lockdet_reset(&s->lockdet);
}

void costas_set_norm_freq(costas* s, double f) {
    s->c.init_norm_freq = f;
    costas_reset(s);
}

void costas_configure_lock(costas* s, double up, double down, uint32_t n_up, uint32_t n_down) {
    lockdet_retune(&s->lockdet, up, down, n_up, n_down);
}

namespace {

// The block loop by its definition: any gains.
size_t costas_steps_generic(costas* s, const cf32* x, size_t n, cf32* out, size_t cap) {
    carrier_tuning* c = &s->c;
    return carrier_run(s, x, n, out, cap, [s, c](cf32 P, uint32_t* phase) {
        const float pr = P.real(), pi = P.imag();
        const float N = prompt_abs(pr, pi) + GUARD;
        double u = 0.0;
        if (prompt_usable(N)) {
            const float sp = sgn(pr);
            const double e = (double)(sp * pi / N);
            s->last_error = e;
            if (s->have_prev == 1) {
                const cf32 Q = s->prev_prompt;
                u = tone_look(pr, pi, N, Q, prompt_abs(Q.real(), Q.imag()) + GUARD);
            }
            const double integ0 = c->lf.integ;
            if (c->fll_gain > 0.0 && s->have_prev == 1) {
                const cf32 Q = s->prev_prompt;
                const float sq = sp * sgn(Q.real());
                const double X = fll_cross(sq * pi, sq * pr, Q.real(), Q.imag());
                const float NQ = prompt_abs(Q.real(), Q.imag()) + GUARD;
                c->lf.integ += c->fll_gain * X / ((double)NQ * (double)N);
            }
            s->prev_prompt = P;
            s->have_prev = 1;
            carrier_update(c, e, phase, integ0);
        } else {
            // Coast: the NCO runs on at its frequency, the FLL restarts its pair.
            s->prev_prompt = cf32(0.0f, 0.0f);
            s->have_prev = 0;
        }
        // A coasted symbol is no evidence of lock: the metric decays.
        const double v = prompt_usable(N) ? (double)(std::fabs(pr) / N) : 0.0;
        s->lock_metric = (v - s->lock_metric) * COSTAS_LOCK_ALPHA + s->lock_metric;
        s->tone = (u - s->tone) * COSTAS_TONE_ALPHA + s->tone;
        lockdet_step(&s->lockdet, lock_look(s->lock_metric, s->tone));
        if (s->tlm) {
            ov_tlm_emit(s->tlm, s->probe_ids[0], s->lock_metric);
            ov_tlm_emit(s->tlm, s->probe_ids[1], s->last_error);
            ov_tlm_emit(s->tlm, s->probe_ids[2], c->nco.freq);
            ov_tlm_emit(s->tlm, s->probe_ids[3], s->lockdet.locked ? 1.0 : 0.0);
        }
    });
}

constexpr double TWO32 = 4294967296.0;

// The Costas block loop with every running value in registers (the record
// is read once and written once, so nothing on the symbol-to-symbol path
// goes through a store and a reload).  The proportional gain is held scaled
// by 2^32 so the phase jump needs no further multiply (the caller checks
// that the products stay normal, where power-of-two scaling is exact); with
// POW2 (tsamps a power of two) the frequency's division by tsamps is the
// multiplication by its exact reciprocal.  The FLL's normalisation of the
// previous prompt is the previous symbol's own, kept rather than recomputed.
// Results are those of costas_steps_generic.
template <bool POW2>
__attribute__((optimize("no-tree-vectorize"))) size_t costas_fast(costas* s, const cf32* x, size_t n, cf32* out, size_t cap) {
    carrier_tuning* c = &s->c;
    const uint64_t tsamps = c->tsamps;
    const float scale = 1.0f / (float)tsamps;
    const double t_div = (double)tsamps, t_inv = 1.0 / (double)tsamps, t_inv32 = t_inv * TWO32;
    const double kp_s = c->lf.kp * TWO32, ki = c->lf.ki, fll_gain = c->fll_gain;
    const bool fll = fll_gain > 0.0;
    uint32_t phase = c->nco.phase, inc = c->nco.phase_inc;
    double freq = c->nco.freq, integ = c->lf.integ;
    float ar = s->acc.real(), ai = s->acc.imag();
    uint64_t count = s->acc_count;
    cf32 prev = s->prev_prompt;
    uint32_t have_prev = s->have_prev;
    float prev_norm = have_prev == 1 ? prompt_abs(prev.real(), prev.imag()) + GUARD : 0.0f;
    double lock_metric = s->lock_metric, last_error = s->last_error, tone = s->tone;
    lockdet ld = s->lockdet;
    size_t written = 0;
    size_t i = 0;
    while (i < n) {
        const uint64_t left = tsamps - count;
        const size_t take = (uint64_t)(n - i) < left ? n - i : (size_t)left;
        for (size_t k = 0; k < take; ++k) {
            const uint32_t ks = phase >> 16;
            const float sn = nco_sin_table[ks], cs = nco_sin_table[(ks + NCO_QUARTER) & (NCO_TABLE_SIZE - 1)];
            phase += inc;
            const float xr = x[i + k].real(), xi = x[i + k].imag();
            ar += cs * xr + sn * xi;
            ai += cs * xi - sn * xr;
        }
        i += take;
        count += take;
        if (count < tsamps) break;
        // Dump: the prompt, its discriminator and the loop update.
        const float pr = ar, pi = ai;
        const float N = prompt_abs(pr, pi) + GUARD;
        if (__builtin_expect(!prompt_usable(N), 0)) {
            // Coast (see costas_steps_generic).
            prev = cf32(0.0f, 0.0f);
            prev_norm = 0.0f;
            have_prev = 0;
            lock_metric = (0.0 - lock_metric) * COSTAS_LOCK_ALPHA + lock_metric;
            tone = (0.0 - tone) * COSTAS_TONE_ALPHA + tone;
            lockdet_step(&ld, lock_look(lock_metric, tone));
        } else {
            const float sp = sgn_nobranch(pr);
            const double e = (double)(sp * pi / N);
            last_error = e;
            if (fll && have_prev == 1) {
                const float sq = sp * sgn_nobranch(prev.real());
                const double X = fll_cross(sq * pi, sq * pr, prev.real(), prev.imag());
                integ += fll_gain * X / ((double)prev_norm * (double)N);
            }
            const double u = have_prev == 1 ? tone_look(pr, pi, N, prev, prev_norm) : 0.0;
            prev = cf32(pr, pi);
            prev_norm = N;
            have_prev = 1;
            integ = ki * e + integ;
            const double a = integ * INV_2PI;
            freq = POW2 ? a * t_inv : a / t_div;
            // With POW2, a * (2^32 / tsamps) is freq * 2^32 in one step unless
            // a / tsamps falls below the normal range (where scaling rounds).
            if (POW2 && __builtin_expect(std::fabs(a) >= 0x1p-960, 1))
                inc = nco_scaled_to_inc(a * t_inv32);
            else
                inc = nco_scaled_to_inc(freq * TWO32);
            phase += nco_scaled_to_inc(e * INV_2PI * kp_s);
            const double v = (double)(std::fabs(pr) / N);
            lock_metric = (v - lock_metric) * COSTAS_LOCK_ALPHA + lock_metric;
            tone = (u - tone) * COSTAS_TONE_ALPHA + tone;
            lockdet_step(&ld, lock_look(lock_metric, tone));
        }
        if (written < cap) out[written++] = cf32(pr * scale, pi * scale);
        ar = 0.0f;
        ai = 0.0f;
        count = 0;
        if (s->tlm) {
            ov_tlm_emit(s->tlm, s->probe_ids[0], lock_metric);
            ov_tlm_emit(s->tlm, s->probe_ids[1], last_error);
            ov_tlm_emit(s->tlm, s->probe_ids[2], freq);
            ov_tlm_emit(s->tlm, s->probe_ids[3], ld.locked ? 1.0 : 0.0);
        }
    }
    c->nco.phase = phase;
    c->nco.phase_inc = inc;
    c->nco.freq = freq;
    c->lf.integ = integ;
    s->acc = cf32(ar, ai);
    s->acc_count = count;
    s->prev_prompt = prev;
    s->have_prev = have_prev;
    s->lock_metric = lock_metric;
    s->last_error = last_error;
    s->tone = tone;
    s->lockdet = ld;
    return written;
}

}  // namespace

size_t costas_steps(costas* s, const cf32* x, size_t n, cf32* out, size_t cap) {
    // The scaled gain reproduces the plain products only while they stay normal.
    // With finite ki and FLL gain a finite frequency stays finite, so the
    // specialised loop needs no check on it.
    const double akp = std::fabs(s->c.lf.kp);
    if (!(akp == 0.0 || (akp >= 0x1p-700 && akp <= 0x1p700)) || !std::isfinite(s->c.lf.ki) ||
        !std::isfinite(s->c.fll_gain) || !std::isfinite(s->c.lf.integ))
        return costas_steps_generic(s, x, n, out, cap);
    const uint64_t t = s->c.tsamps;
    return (t & (t - 1)) == 0 ? costas_fast<true>(s, x, n, out, cap) : costas_fast<false>(s, x, n, out, cap);
}

int costas_set_telemetry(costas* s, ov_tlm* ctx, const char* prefix, uint32_t decim) {
    return ov_tlm_attach(&s->tlm, s->probe_ids, ctx, prefix, "car", COSTAS_PROBES, 4, decim);
}

size_t costas_state_bytes(const costas*) { return COSTAS_STATE_BYTES; }

void costas_get_state(const costas* s, uint8_t* out) {
    ov_blob_write_hdr(out, COSTAS_MAGIC, COSTAS_VERSION, COSTAS_STATE_BYTES);
    ov_wr w{out};
    tuning_write(w, s->c);
    w.f32(s->acc.real());
    w.f32(s->acc.imag());
    w.u64(s->acc_count);
    w.f32(s->prev_prompt.real());
    w.f32(s->prev_prompt.imag());
    w.u32(s->have_prev);
    w.zeros(4);
    w.f64(s->lock_metric);
    lockdet_write_fields(w, s->lockdet);
    w.f64(s->last_error);
    w.f64(s->tone);  // in what was the blob's reserved tail: an older blob's 0 is a fresh average
    w.zeros(COSTAS_STATE_BYTES - w.off);
}

int costas_set_state(costas* s, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, COSTAS_MAGIC, COSTAS_VERSION, COSTAS_STATE_BYTES)) return OV_EINVAL;
    costas v = *s;  // staging copy: the live record changes only when all passes
    ov_rd r{p};
    tuning_read(r, &v.c);
    float ar = r.f32(), ai = r.f32();
    v.acc = cf32(ar, ai);
    v.acc_count = r.u64();
    float qr = r.f32(), qi = r.f32();
    v.prev_prompt = cf32(qr, qi);
    v.have_prev = r.u32();
    r.skip(4);
    v.lock_metric = r.f64();
    bool ok = lockdet_read_fields(r, &v.lockdet);
    v.last_error = r.f64();
    v.tone = r.f64();
    // A partial symbol holds fewer than tsamps samples (so tsamps, which
    // sizes the dump and divides, is at least 1); the flag is 0 or 1.
    // The running values the loop keeps finite whatever its input (the
    // frequency may follow a non-finite seed, so it is not among them).
    // The lock metric averages values in [0, 1] and stays there.
    if (!ok || v.acc_count >= v.c.tsamps || v.have_prev > 1 || !(std::fabs(v.lock_metric) <= 2.0) ||
        !(std::fabs(v.tone) <= 2.0) ||
        !std::isfinite(v.last_error) || !std::isfinite(v.prev_prompt.real()) || !std::isfinite(v.prev_prompt.imag()) ||
        !tuning_restore(&v.c))
        return OV_EINVAL;
    *s = v;  // keeps the live telemetry attachment (copied from *s)
    return OV_OK;
}

// ---- M-PSK -----------------------------------------------------------------------
carrier_mpsk* carrier_mpsk_create(double bn, double zeta, double init_norm_freq, uint64_t tsamps, double bn_fll,
                                  uint32_t m) {
    if (!mpsk_order_ok(m)) return nullptr;
    carrier_mpsk* s = (carrier_mpsk*)std::calloc(1, sizeof(carrier_mpsk));
    if (!s) return nullptr;
    tuning_init(&s->c, bn, zeta, init_norm_freq, tsamps, bn_fll);
    s->m = m;
    carrier_mpsk_reset(s);
    return s;
}

void carrier_mpsk_reset(carrier_mpsk* s) {
    tuning_reset(&s->c);
    s->lock_metric = 0.0;
    s->last_error = 0.0;
    s->acc = cf32(0.0f, 0.0f);
    s->acc_count = 0;
    s->prev_wiped = cf32(0.0f, 0.0f);
    s->prev_norm = 0.0;
    s->have_prev = 0;
}

void carrier_mpsk_set_norm_freq(carrier_mpsk* s, double f) {
    s->c.init_norm_freq = f;
    carrier_mpsk_reset(s);
}

size_t carrier_mpsk_steps(carrier_mpsk* s, const cf32* x, size_t n, cf32* out, size_t cap) {
    carrier_tuning* c = &s->c;
    const uint32_t m = s->m;
    const int row = points_row(m);
    return carrier_run(s, x, n, out, cap, [s, c, m, row](cf32 P, uint32_t* phase) {
        const float pr = P.real(), pi = P.imag();
        const double N = (double)prompt_abs(pr, pi) + (double)GUARD;
        if (!prompt_usable(N)) {
            // Coast as Costas does: no decision, the FLL restarts its pair,
            // the lock metric decays.
            s->prev_wiped = cf32(0.0f, 0.0f);
            s->prev_norm = 0.0;
            s->have_prev = 0;
            s->lock_metric = (0.0 - s->lock_metric) * COSTAS_LOCK_ALPHA + s->lock_metric;
            return;
        }
        const uint32_t label = mpsk_label(m, pr, pi);  // the nearest constellation point
        const float ac = POINTS.c[row][label], as = POINTS.s[row][label];
        const float u = pi * as + ac * pr;  // Re(P * conj(a))
        const float w = ac * pi - as * pr;  // Im(P * conj(a))
        const double e = (double)w / N;
        s->last_error = e;
        const double integ0 = c->lf.integ;
        if (c->fll_gain > 0.0 && s->have_prev == 1) {
            const double X = fll_cross(s->prev_wiped.real(), s->prev_wiped.imag(), w, u);
            c->lf.integ += c->fll_gain * X / (s->prev_norm * N);
        }
        s->prev_wiped = cf32(u, w);
        s->prev_norm = N;
        s->have_prev = 1;
        carrier_update(c, e, phase, integ0);
        s->lock_metric = ((double)u / N - s->lock_metric) * COSTAS_LOCK_ALPHA + s->lock_metric;
    });
}

size_t carrier_mpsk_state_bytes(const carrier_mpsk*) { return CARRIER_MPSK_STATE_BYTES; }

void carrier_mpsk_get_state(const carrier_mpsk* s, uint8_t* out) {
    ov_blob_write_hdr(out, MPSK_MAGIC, MPSK_VERSION, CARRIER_MPSK_STATE_BYTES);
    ov_wr w{out};
    tuning_write(w, s->c);
    w.u32(s->m);
    w.f32(s->acc.real());
    w.f32(s->acc.imag());
    w.zeros(4);
    w.u64(s->acc_count);
    w.f32(s->prev_wiped.real());
    w.f32(s->prev_wiped.imag());
    w.f64(s->prev_norm);
    w.u32(s->have_prev);
    w.zeros(4);
    w.f64(s->lock_metric);
    w.f64(s->last_error);
}

int carrier_mpsk_set_state(carrier_mpsk* s, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, MPSK_MAGIC, MPSK_VERSION, CARRIER_MPSK_STATE_BYTES)) return OV_EINVAL;
    carrier_mpsk v = *s;
    ov_rd r{p};
    tuning_read(r, &v.c);
    v.m = r.u32();
    float ar = r.f32(), ai = r.f32();
    v.acc = cf32(ar, ai);
    r.skip(4);
    v.acc_count = r.u64();
    float qr = r.f32(), qi = r.f32();
    v.prev_wiped = cf32(qr, qi);
    v.prev_norm = r.f64();
    v.have_prev = r.u32();
    r.skip(4);
    v.lock_metric = r.f64();
    v.last_error = r.f64();
    // m selects the decision points and masks the label; the partial symbol
    // and the flag as for Costas.
    // The lock metric averages values in [-1, 1] and stays there; the FLL
    // divides its cross product with the previous wiped prompt by that
    // prompt's norm, which the loop never leaves below its magnitude (a
    // larger prompt would kick the frequency without bound).
    if (!mpsk_order_ok(v.m) || v.acc_count >= v.c.tsamps || v.have_prev > 1 || !(std::fabs(v.lock_metric) <= 2.0) ||
        !std::isfinite(v.last_error) || !std::isfinite(v.prev_wiped.real()) || !std::isfinite(v.prev_wiped.imag()) ||
        !std::isfinite(v.prev_norm) ||
        (v.have_prev == 1 && !((double)prompt_abs(qr, qi) <= v.prev_norm * (1.0 + 1e-5))) || !tuning_restore(&v.c))
        return OV_EINVAL;
    *s = v;
    return OV_OK;
}
