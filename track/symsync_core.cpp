// The symbol-timing synchroniser (symsync.h).
#include <cmath>
#include <cstdlib>

#include "detection/det_stats.h"
#include "track/ratesync_loop.h"
#include "track/symsync.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr double DEFAULT_LOCK_MEAN = 0.43995390523284744;  // rolloff 0.35, Es/N0 10 dB
constexpr double DEFAULT_PD = 0.9;
constexpr double DEFAULT_PFA = 1e-3;
constexpr double POWER_ALPHA = 0.01;
constexpr double RATE_ALPHA = 0.02;
constexpr double TED_GUARD = 1e-6;
constexpr double LOOK_GUARD = 1e-12;
constexpr double POWER_CAP = 16.0;
// The loop's rate factor (increment over nominal) is kept within
// [FACTOR_LO, factor_hi]: the read-out's [0.5, 1.5] x sps, and below the
// factor at which the increment would no longer fit 32 bits.
constexpr double FACTOR_LO = 1.0 / 1.5;
// The pulse the detector's slope is taken for: the raised cosine of the lock
// design's roll-off, over the span of a typical matched filter.
constexpr double DESIGN_ROLLOFF = 0.35;
constexpr uint64_t DESIGN_SPAN = 8;
constexpr uint64_t HALF_TURN = 0x80000000u;
constexpr uint64_t FULL_TURN = 0x100000000u;

const char MAGIC[4] = {'S', 'Y', 'N', 'C'};
constexpr uint16_t VERSION = 5;
const char* const PROBES[5] = {"e", "freq", "rate", "lock", "locked"};

// +1 for t >= 0, else -1 (NaN included), without a branch: the decisions
// on data are a coin toss, and a branch on them would miss every other time.
inline float sgn(float t) {
#ifdef __SSE2__
    const __m128 ge = _mm_cmpge_ss(_mm_set_ss(t), _mm_setzero_ps());
    return _mm_cvtss_f32(_mm_sub_ss(_mm_and_ps(ge, _mm_set_ss(2.0f)), _mm_set_ss(1.0f)));
#else
    return t >= 0.0f ? 1.0f : -1.0f;
#endif
}

// Farrow interpolants between w[1] (mu = 0) and w[2] (mu = 1) over the window
// w[0..3], in single precision on each component.
template <int ORDER>
inline cf32 interpolate_scalar(const cf32* w, float mu) {
    const cf32 a = w[0], b = w[1], c = w[2], d = w[3];
    if constexpr (ORDER == SYMSYNC_LINEAR) {
        return b + mu * (c - b);
    } else if constexpr (ORDER == SYMSYNC_PARABOLIC) {
        const cf32 A = ((a - (b + c)) + d) * 0.5f;
        return b + mu * ((c - (A + b)) + mu * A);
    } else {
        const cf32 f = ((3.0f * b - a) + d) + (-3.0f) * c;
        const cf32 D = ((a - (b + b)) + c) * 0.5f;
        const cf32 C = ((6.0f * c - 2.0f * a) - (3.0f * b + d)) * 0.16666667f;
        return b + mu * (C + mu * (D + (mu * 0.16666667f) * f));
    }
}

#ifdef __SSE2__
// The same operations on both components at once (one lane each, the upper
// two lanes zero): every lane sees the scalar expression's IEEE operations in
// the same order, so the result is the same to the bit, in half the
// instructions.
inline __m128 lanes_of(const cf32* z) { return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(z))); }

template <int ORDER>
inline cf32 interpolate(const cf32* w, float mu) {
    const __m128 a = lanes_of(w), b = lanes_of(w + 1), c = lanes_of(w + 2), d = lanes_of(w + 3);
    const __m128 m = _mm_set1_ps(mu);
    __m128 y;
    if constexpr (ORDER == SYMSYNC_LINEAR) {
        y = _mm_add_ps(b, _mm_mul_ps(m, _mm_sub_ps(c, b)));
    } else if constexpr (ORDER == SYMSYNC_PARABOLIC) {
        const __m128 A = _mm_mul_ps(_mm_add_ps(_mm_sub_ps(a, _mm_add_ps(b, c)), d), _mm_set1_ps(0.5f));
        y = _mm_add_ps(b, _mm_mul_ps(m, _mm_add_ps(_mm_sub_ps(c, _mm_add_ps(A, b)), _mm_mul_ps(m, A))));
    } else {
        const __m128 b3 = _mm_mul_ps(_mm_set1_ps(3.0f), b);
        const __m128 f = _mm_add_ps(_mm_add_ps(_mm_sub_ps(b3, a), d), _mm_mul_ps(_mm_set1_ps(-3.0f), c));
        const __m128 D = _mm_mul_ps(_mm_add_ps(_mm_sub_ps(a, _mm_add_ps(b, b)), c), _mm_set1_ps(0.5f));
        const __m128 C = _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(_mm_mul_ps(_mm_set1_ps(6.0f), c),
                                                          _mm_mul_ps(_mm_set1_ps(2.0f), a)),
                                               _mm_add_ps(b3, d)),
                                    _mm_set1_ps(0.16666667f));
        const __m128 m6 = _mm_set1_ps(mu * 0.16666667f);
        y = _mm_add_ps(b, _mm_mul_ps(m, _mm_add_ps(C, _mm_mul_ps(m, _mm_add_ps(D, _mm_mul_ps(m6, f))))));
    }
    alignas(16) float r[4];
    _mm_store_ps(r, y);
    return cf32(r[0], r[1]);
}
#else
template <int ORDER>
inline cf32 interpolate(const cf32* w, float mu) {
    return interpolate_scalar<ORDER>(w, mu);
}
#endif

// nominal_inc * factor truncated to a signed 64-bit integer, low 32 bits; a
// product that is not finite or does not fit gives 0.
inline uint32_t inc_of(double prod) {
    if (!(prod >= -9223372036854775808.0 && prod < 9223372036854775808.0)) return 0;
    return (uint32_t)(uint64_t)(int64_t)prod;
}
inline uint32_t scaled_inc(uint32_t nominal, double factor) { return inc_of((double)nominal * factor); }

// The loop's limits as branches that are practically never taken, forced
// (asm) so that the compiler does not turn them into selects: a predicted
// branch costs the loop's critical path nothing, a select a cycle or two
// per limit.  v < hi ? v : hi and v >= lo ? v : lo, exactly.
inline double below(double v, double hi) {
    if (__builtin_expect(!(v < hi), 0)) {
        asm volatile("");
        v = hi;
    }
    return v;
}
inline double at_least(double v, double lo) {
    if (__builtin_expect(v < lo, 0)) {
        asm volatile("");
        v = lo;
    }
    return v;
}
// The rare path of a loop value: one that is not finite becomes `held`,
// then v > lo ? (v < hi ? v : hi) : lo.
__attribute__((noinline, cold)) double settle(double v, double held, double lo, double hi) {
    if (!std::isfinite(v)) v = held;
    return v > lo ? (v < hi ? v : hi) : lo;
}

// a > b ? a : b, as one maximum instruction: left to itself the compiler
// may branch, and on data the branch misses about one time in ten.
inline double max_of(double a, double b) {
#ifdef __SSE2__
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(a), _mm_set_sd(b)));
#else
    return a > b ? a : b;
#endif
}

inline double l1sq(cf32 z) {
    const double a = std::fabs((double)z.real()) + std::fabs((double)z.imag());
    return a * a;
}

// 1 / the detector's S-curve slope for the design point's raised cosine.
double ted_gain_of(int32_t ted) {
    const double sl = ted_slope(ted == SYMSYNC_DTTL ? TED_DTTL : TED_GARDNER, MPSK_RX_PULSE_RRC, DESIGN_ROLLOFF,
                                DESIGN_SPAN);
    return sl > 0.0 ? 1.0 / sl : 1.0;
}

// What the per-symbol update reads but never changes, formed once per block.
struct loop_consts {
    double kp, ki;
    double leak;          // the unlocked integrator's leak, where one applies (leaks)
    bool leaks;
    double f_hi;          // the rate factor's bounds, and the integrator's
    double integ_lo, integ_hi;
    double ted_gain;
    double nominal;       // nominal_inc
    double rate_lo, rate_hi;  // the read-out's bounds, 0.5 and 1.5 x sps
};

inline loop_consts consts_of(const symsync* s) {
    loop_consts k;
    k.kp = s->lf.kp;
    k.ki = s->lf.ki;
    const double leak = 2.0 * s->lf.ki;
    k.leak = leak;
    k.leaks = leak > 0.0 && leak < 0.5;
    k.f_hi = s->factor_hi;
    k.integ_lo = FACTOR_LO - 1.0;
    k.integ_hi = s->factor_hi - 1.0;
    k.ted_gain = s->ted_gain;
    k.nominal = (double)s->nominal_inc;
    const double sps = (double)s->sps;
    k.rate_lo = 0.5 * sps;
    k.rate_hi = 1.5 * sps;
    return k;
}

inline void rate_update(symsync* s, const loop_consts& k, double r) {
    if (r < k.rate_lo) r = k.rate_lo;
    else if (r > k.rate_hi) r = k.rate_hi;
    s->rate = (r - s->rate) * RATE_ALPHA + s->rate;
}

// The previous strobe's power and detector scale, carried from the update
// that made it the previous one (the same expressions as on the record's).
// The DTTL's decisions on it (its parts' signs) come along.
struct prev_scale {
    double pw, q;
    float sr, si;
};

template <bool DTTL>
inline prev_scale scale_of(cf32 z) {
    const double pw = (double)(z.real() * z.real() + z.imag() * z.imag());
    if constexpr (DTTL) return {pw, l1sq(z), sgn(z.real()), sgn(z.imag())};
    return {pw, pw, 0.0f, 0.0f};
}

// A strobe, gate or previous strobe that is not finite (or whose power
// overflows) measures nothing: the loop coasts, the look counts as 0 and the
// strobe does not become the next one's predecessor.
template <bool DTTL>
inline void coast(symsync* s, cf32 y, double pw, prev_scale* ps) {
    lockdet_count_look(&s->lockdet, &s->look_sum, &s->look_count, s->avgs, &s->lock_stat);
    if (pw <= 3.4e38) {
        s->prev = y;
        *ps = scale_of<DTTL>(y);
    }
}

// The increment the on-time update leaves, and a reciprocal of it for the
// next instants' fractions.
struct next_inc {
    uint64_t inc;
    double rinc;
};

// The on-time update: detector, loop, rate, lock look; the caller writes the
// symbol and the probes.  The new increment and its reciprocal go straight
// to the next instants, not through the record.  Inlined in every case: the
// loop keeps its running values in registers only when it is.
template <bool DTTL>
__attribute__((always_inline)) inline next_inc on_time(symsync* s, const loop_consts& k, cf32 y, double rinc,
                                                       prev_scale* ps) {
    const float pwf = y.real() * y.real() + y.imag() * y.imag();
    const double pw = (double)pwf;
    const float pmf = s->mid.real() * s->mid.real() + s->mid.imag() * s->mid.imag();
    const double pm = (double)pmf;
    const double pp = ps->pw;
    if (__builtin_expect(!(pw + pm + pp <= 3.4e38), 0)) {
        coast<DTTL>(s, y, pw, ps);
        return {s->phase_inc, rinc};
    }
    // Gardner's output grows with the power; the DTTL's with the amplitude
    // of each part the decisions are taken on, so its scale is the squared
    // sum of the parts' magnitudes, (|re| + |im|)^2, whose root is its gain
    // per unit of S-curve for any constellation and rotation (BPSK or QPSK
    // alike).  `power` averages that scale.
    const double qy = DTTL ? l1sq(y) : pw, qm = DTTL ? l1sq(s->mid) : pm, qp = ps->q;
    // The average's input is held to POWER_CAP times itself: one outlier
    // moves it a little, a real rise in level is followed within symbols.
    const double cap = POWER_CAP * s->power;
    s->power = (below(qy, cap) - s->power) * POWER_ALPHA + s->power;
    // Normalised by the average, or by a quarter of the largest of the three
    // samples' scale when that is more: an outlier, or a signal rising out of
    // silence, cannot make the error large.
    const double big = max_of(max_of(qy, qm), qp);
    const double norm = at_least(s->power + TED_GUARD, big * 0.25);
    double e;
    float sr = 0.0f, si = 0.0f;  // the DTTL's decisions on y
    if constexpr (DTTL) {
        sr = sgn(y.real());
        si = sgn(y.imag());
        const double v = (double)s->mid.real() * (double)(sr - ps->sr) + (double)s->mid.imag() * (double)(si - ps->si);
        e = v / std::sqrt(norm);
    } else {
        const cf32 g = y - s->prev;
        const float vf = g.imag() * s->mid.imag() + g.real() * s->mid.real();
        e = (double)vf / norm;
    }
    // In symbols of timing offset: the S-curve's slope for the raised cosine
    // of the design point (roll-off 0.35) taken out.
    e *= k.ted_gain;
    s->timing_error = e;

    // The integrator and the whole correction stay within the rates the
    // read-out can report ([0.5, 1.5] x sps) and the increment can hold.
    // Without lock the integrator first leaks back to the nominal rate (at
    // twice its own gain, as the receivers' timing loop does): noise alone
    // would otherwise walk it off to a rate, or a bound, the loop can never
    // pull back from once a signal arrives.  A tracked offset costs only
    // twice its size in timing error until lock is declared.
    const double integ0 = s->lf.integ;
    double integ = integ0;
    if (k.leaks && !s->lockdet.locked) integ -= integ * k.leak;
    integ = integ + k.ki * e;
    // Gains that are not numbers (a bandwidth without meaning) move nothing:
    // the loop holds its rate rather than running to a bound.  One test
    // covers both: a value that is not a number is not within the bounds.
    if (__builtin_expect(!(integ > k.integ_lo && integ < k.integ_hi), 0))
        integ = settle(integ, integ0, k.integ_lo, k.integ_hi);
    s->lf.integ = integ;
    double factor = integ + (1.0 + k.kp * e);
    if (__builtin_expect(!(factor > FACTOR_LO && factor < k.f_hi), 0))
        factor = settle(factor, integ + 1.0, FACTOR_LO, k.f_hi);
    // The factor now lies within [FACTOR_LO, f_hi], so the product is below
    // 2^32 and converts without inc_of's range test.
    const uint32_t inc = (uint32_t)(uint64_t)(int64_t)(k.nominal * factor);
    s->phase_inc = inc;

    s->look_sum += 2.0 * (pw - pm) / (pw + LOOK_GUARD + pm);
    lockdet_count_look(&s->lockdet, &s->look_sum, &s->look_count, s->avgs, &s->lock_stat);
    s->prev = y;
    *ps = {pw, qy, sr, si};
    return {inc, inc ? 1.0 / (double)inc : 0.0};
}

// Samples until a phase that is `dist` short of a boundary reaches it at
// increment inc: ceil(dist / inc) for 1 <= dist < 2^33, 1 <= inc < 2^32.
// Up to 8 samples (every jump at up to 16 samples per symbol) are
// counted, which is quicker than a division; beyond, the double quotient is
// exact enough for the floor: the exact quotient lies at least 1/inc from
// any integer it is not equal to, and its rounding error is below that for
// a numerator under 2^53.
inline uint64_t samples_to(uint64_t dist, uint64_t inc) {
    if (dist <= 8 * inc) {
        uint64_t k = 1;
        for (uint64_t q = inc; q < dist; q += inc) ++k;
        return k;
    }
    return (uint64_t)((double)(dist - 1) / (double)inc) + 1;
}

// One timing instant at sample `at` of the block, the NCO at p1 after it.
// The fraction is 1 - (p1 AND mask) / inc; rinc (1 / inc, formed as soon as
// the increment is known, while the instant is still being located) gives
// it by a multiplication, which agrees with the quotient's but for a
// rounding case about once in 2^28; the quotient, formed beside it, replaces
// it then.  The interpolation thus waits on a multiply, not a division.
template <int ORDER>
inline cf32 instant(const cf32* x, const cf32* head, size_t at, uint32_t p1, uint32_t frac_mask, double dinc,
                    double rinc) {
    const cf32* w = at >= 3 ? x + (at - 3) : head + (at + 1);
    const double frac = (double)(p1 & frac_mask);
    float mu = (float)(1.0 - frac * rinc);
    const float exact = (float)(1.0 - frac / dinc);
    if (__builtin_expect(mu != exact, 0)) {
        asm volatile("");  // a branch: the interpolation must not wait for the quotient
        mu = exact;
    }
    return interpolate<ORDER>(w, mu);
}

// The block routine, specialised per interpolator, detector and attachment.
// Between two timing instants nothing but the NCO moves, so the routine jumps
// from instant to instant: the samples to the next mid-symbol crossing and to
// the next wrap follow from the phase and the increment (both from the same
// phase, so the two run side by side), with the same 32-bit phases
// as stepping one sample at a time.
template <int ORDER, bool DTTL, bool TLM>
size_t steps_impl(symsync* s, const cf32* x, size_t n, cf32* out, size_t cap) {
    // The window of sample i is hist-then-x[i-3..i]; the first three samples
    // of the block take part of it from the history.
    cf32 head[7];
    for (int k = 0; k < 4; ++k) head[k] = s->hist[k];
    for (size_t k = 0; k < 3; ++k) head[4 + k] = k < n ? x[k] : cf32(0.0f, 0.0f);

    uint32_t phase = s->phase;
    size_t written = 0;
    size_t i = 0;  // samples consumed
    // Block index of the last on-time instant's sample (before the block:
    // negative).
    int64_t last = -(int64_t)s->since - 1;
    const loop_consts lc = consts_of(s);
    prev_scale ps = scale_of<DTTL>(s->prev);
    uint64_t inc = s->phase_inc;
    double rinc = inc ? 1.0 / (double)inc : 0.0;
    // The rate read-out's state: it measures from the second instant on
    // (adv_valid) once the first strobe has primed the detector (have_prev).
    double q_last = s->q_last;
    bool measuring = s->adv_valid && s->have_prev;
    while (i < n) {
        if (inc == 0) break;  // a stopped NCO marks no instant
        const uint64_t p = phase;
        const double dinc = (double)(uint32_t)inc;  // inc < 2^32
        uint64_t k_wrap;
        if (p < HALF_TURN) {
            // A mid-symbol crossing counts only when the same step does not
            // wrap; the wrap is then counted on from the crossing.
            const uint64_t k_mid = samples_to(HALF_TURN - p, inc);
            const uint64_t pm = p + k_mid * inc;
            if (pm < FULL_TURN) {
                k_wrap = k_mid + samples_to(FULL_TURN - pm, inc);
                if (k_mid > (uint64_t)(n - i)) break;
                const uint32_t p1 = (uint32_t)pm;
                s->mid = instant<ORDER>(x, head, i + (size_t)k_mid - 1, p1, 0x7FFFFFFFu, dinc, rinc);
                if (k_wrap > (uint64_t)(n - i)) {
                    i += (size_t)k_mid;
                    phase = p1;
                    break;
                }
            } else {
                k_wrap = k_mid;
            }
        } else {
            k_wrap = samples_to(FULL_TURN - p, inc);
        }
        if (k_wrap > (uint64_t)(n - i)) break;
        i += (size_t)k_wrap;
        phase = (uint32_t)(p + k_wrap * inc);
        const cf32 y = instant<ORDER>(x, head, i - 1, phase, 0xFFFFFFFFu, dinc, rinc);
        // The rate read-out: the samples the NCO actually took from the last
        // instant to this one (whole samples between their samples, and the
        // fractions each fell before its sample's end), averaged.
        const double q = (double)phase / dinc;
        const int64_t w = (int64_t)i - 1;
        if (measuring) rate_update(s, lc, (double)(w - last) + (q_last - q));
        measuring = true;  // every instant leaves the strobe primed and an instant marked
        q_last = q;
        last = w;
        if (!s->have_prev) {
            s->have_prev = 1;
            s->prev = y;
            ps = scale_of<DTTL>(y);
            continue;
        }
        const next_inc nx = on_time<DTTL>(s, lc, y, rinc, &ps);
        inc = nx.inc;
        rinc = nx.rinc;
        if (written < cap) out[written++] = y;
        if constexpr (TLM) {
            ov_tlm_emit(s->tlm, s->probe_ids[0], s->timing_error);
            ov_tlm_emit(s->tlm, s->probe_ids[1], (double)s->phase_inc / (double)s->nominal_inc - 1.0);
            ov_tlm_emit(s->tlm, s->probe_ids[2], s->rate);
            ov_tlm_emit(s->tlm, s->probe_ids[3], s->lock_stat);
            ov_tlm_emit(s->tlm, s->probe_ids[4], s->lockdet.locked ? 1.0 : 0.0);
        }
    }
    s->q_last = q_last;
    if (last >= 0) s->adv_valid = 1;  // an instant was marked in this block
    // The samples after the last instant only advance the NCO.
    s->since = (uint64_t)((int64_t)n - 1 - last);
    phase += (uint32_t)((uint64_t)(n - i) * (uint64_t)s->phase_inc);
    s->phase = phase;
    if (n >= 4) {
        for (int k = 0; k < 4; ++k) s->hist[k] = x[n - 4 + k];
    } else {
        for (size_t k = 0; k < 4; ++k) s->hist[k] = head[n + k];
    }
    return written;
}

using steps_fn = size_t (*)(symsync*, const cf32*, size_t, cf32*, size_t);

template <int ORDER>
steps_fn pick_detector(bool dttl, bool tlm) {
    if (dttl) return tlm ? steps_impl<ORDER, true, true> : steps_impl<ORDER, true, false>;
    return tlm ? steps_impl<ORDER, false, true> : steps_impl<ORDER, false, false>;
}

void default_lock(symsync* s) {
    const int n = det_n_gauss(DEFAULT_LOCK_MEAN, SYMSYNC_LOCK_STAT_VARIANCE, DEFAULT_PD, DEFAULT_PFA);
    if (n > 0) {
        const double thr = det_threshold_gauss(DEFAULT_LOCK_MEAN, DEFAULT_PD, DEFAULT_PFA);
        s->avgs = (uint64_t)n;
        s->look_sum = 0.0;
        s->look_count = 0;
        lockdet_retune(&s->lockdet, thr, thr, 1, 8);
    }
}

double factor_hi_of(uint32_t nominal_inc) {
    const double hi = nominal_inc ? 4294967295.0 / (double)nominal_inc : 2.0;
    return hi < 2.0 ? hi : 2.0;
}

}  // namespace

double symsync_mean_lock_detect(double rolloff, double esno_db) {
    return (1.0 - std::exp(-0.275 * std::pow(10.0, esno_db * 0.1))) * (rolloff * 0.6 + 0.26);
}

uint32_t symsync_nominal_inc(uint64_t sps) {
    const double q = std::trunc(4294967296.0 / (double)(sps ? sps : 1));
    return (uint32_t)(uint64_t)q;  // 2^32 / 1 keeps only its low 32 bits: 0
}

symsync* symsync_create(uint64_t sps, double bn, double zeta, int32_t order, int32_t ted) {
    if (sps < 2 || symsync_nominal_inc(sps) == 0) return nullptr;
    symsync* s = (symsync*)std::calloc(1, sizeof(symsync));
    if (!s) return nullptr;
    symsync_init(s, sps, bn, zeta, order, ted);
    return s;
}

void symsync_init(symsync* s, uint64_t sps, double bn, double zeta, int32_t order, int32_t ted) {
    s->sps = sps ? sps : 1;
    s->bn = bn;
    s->zeta = zeta;
    s->nominal_inc = symsync_nominal_inc(s->sps);
    s->factor_hi = factor_hi_of(s->nominal_inc);
    s->ted = ted;
    s->ted_gain = ted_gain_of(ted);
    s->order = order;
    symsync_clear_history(s);
    loop_filter_configure(&s->lf, bn, zeta, 1.0);
    default_lock(s);
    symsync_reset(s);
}

void symsync_reset(symsync* s) {
    s->lf.integ = 0.0;
    s->phase = 0;
    s->phase_inc = s->nominal_inc;
    s->timing_error = 0.0;
    s->have_prev = 0;
    s->prev = cf32(0.0f, 0.0f);
    s->mid = cf32(0.0f, 0.0f);
    s->rate = (double)s->sps;
    s->since = 0;
    s->q_last = 0.0;
    s->adv_valid = 0;
    s->power = 1.0;
    s->lock_stat = 0.0;
    s->look_sum = 0.0;
    s->look_count = 0;
    lockdet_reset(&s->lockdet);
    symsync_clear_history(s);
}

void symsync_clear_history(symsync* s) {
    for (auto& h : s->hist) h = cf32(0.0f, 0.0f);
}

size_t symsync_steps(symsync* s, const cf32* x, size_t n, cf32* out, size_t cap) {
    const bool dttl = s->ted == SYMSYNC_DTTL;
    const bool tlm = s->tlm != nullptr;
    steps_fn fn = s->order == SYMSYNC_LINEAR      ? pick_detector<SYMSYNC_LINEAR>(dttl, tlm)
                  : s->order == SYMSYNC_PARABOLIC ? pick_detector<SYMSYNC_PARABOLIC>(dttl, tlm)
                                                  : pick_detector<SYMSYNC_CUBIC>(dttl, tlm);
    return fn(s, x, n, out, cap);
}

void symsync_configure(symsync* s, double bn, double zeta) {
    s->bn = bn;
    s->zeta = zeta;
    loop_filter_configure(&s->lf, bn, zeta, 1.0);
}

void symsync_set_bn(symsync* s, double bn) {
    s->bn = bn;
    loop_filter_configure(&s->lf, bn, s->zeta, 1.0);
}

int symsync_configure_lock(symsync* s, double rolloff, double esno_min_db, double pfa, double pd) {
    if (!(pfa > 0.0 && pfa < 1.0 && pd > pfa && pd > 0.0 && pd < 1.0)) return OV_EINVAL;
    const double mean = symsync_mean_lock_detect(rolloff, esno_min_db);
    const int n = det_n_gauss(mean, SYMSYNC_LOCK_STAT_VARIANCE, pd, pfa);
    if (n <= 0) return OV_EINVAL;
    const double thr = det_threshold_gauss(mean, pd, pfa);
    s->avgs = (uint64_t)n;
    s->look_sum = 0.0;
    s->look_count = 0;
    lockdet_retune(&s->lockdet, thr, thr, 1, 8);
    return OV_OK;
}

void symsync_configure_lock_raw(symsync* s, uint64_t avgs, double up_thresh, double down_thresh, uint32_t n_up,
                                uint32_t n_down) {
    s->avgs = avgs ? avgs : 1;
    s->look_sum = 0.0;
    s->look_count = 0;
    lockdet_retune(&s->lockdet, up_thresh, down_thresh, n_up, n_down);
}

int symsync_set_telemetry(symsync* s, ov_tlm* ctx, const char* prefix, uint32_t decim) {
    return ov_tlm_attach(&s->tlm, s->probe_ids, ctx, prefix, "sync", PROBES, 5, decim);
}

size_t symsync_state_bytes(const symsync*) { return SYMSYNC_STATE_BYTES; }

void symsync_get_state(const symsync* s, uint8_t* out) {
    ov_blob_write_hdr(out, MAGIC, VERSION, SYMSYNC_STATE_BYTES);
    ov_wr w{out};
    w.u32(s->phase);
    w.u32(s->phase_inc);
    // Reserved bytes: the rate measurement under way (zeros: none).
    w.f64(s->q_last);
    w.u32(s->since < 0xFFFFFFFFu ? (uint32_t)s->since : 0xFFFFFFFFu);
    w.u32(s->adv_valid);
    for (const cf32& h : s->hist) {
        w.f32(h.real());
        w.f32(h.imag());
    }
    w.i32(s->order);
    w.zeros(4);
    loop_filter_write_fields(w, s->lf);
    w.u64(s->sps);
    w.u32(s->nominal_inc);
    w.i32(s->ted);
    w.u32(s->have_prev);
    w.f32(s->prev.real());
    w.f32(s->prev.imag());
    w.f32(s->mid.real());
    w.f32(s->mid.imag());
    w.zeros(4);
    w.f64(s->bn);
    w.f64(s->zeta);
    w.f64(s->timing_error);
    w.f64(s->rate);
    w.f64(s->power);
    w.f64(s->look_sum);
    w.u64(s->look_count);
    w.u64(s->avgs);
    w.f64(s->lock_stat);
    lockdet_write_fields(w, s->lockdet);
    w.zeros(SYMSYNC_STATE_BYTES - w.off);
}

int symsync_set_state(symsync* s, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, MAGIC, VERSION, SYMSYNC_STATE_BYTES)) return OV_EINVAL;
    symsync v = *s;  // staging copy: the live record changes only when all passes
    ov_rd r{p};
    v.phase = r.u32();
    v.phase_inc = r.u32();
    v.q_last = r.f64();
    v.since = r.u32();
    v.adv_valid = r.u32();
    for (cf32& h : v.hist) {
        float re = r.f32(), im = r.f32();
        h = cf32(re, im);
    }
    v.order = r.i32();
    r.skip(4);
    loop_filter_read_fields(r, &v.lf);
    v.sps = r.u64();
    v.nominal_inc = r.u32();
    v.ted = r.i32();
    v.have_prev = r.u32();
    float a = r.f32(), b = r.f32();
    v.prev = cf32(a, b);
    a = r.f32();
    b = r.f32();
    v.mid = cf32(a, b);
    r.skip(4);
    v.bn = r.f64();
    v.zeta = r.f64();
    v.timing_error = r.f64();
    v.rate = r.f64();
    v.power = r.f64();
    v.look_sum = r.f64();
    v.look_count = r.u64();
    v.avgs = r.u64();
    v.lock_stat = r.f64();
    bool ok = lockdet_read_fields(r, &v.lockdet);
    // The nominal increment must be the one sps implies and not 0, which
    // refuses every sps the synchroniser cannot be built with (below 2 or
    // above 2^32). A block of looks holds fewer than avgs (so avgs, which
    // divides, is at least 1); the flag is 0 or 1.
    ok = ok && v.nominal_inc == symsync_nominal_inc(v.sps) && v.nominal_inc != 0;
    ok = ok && v.look_count < v.avgs && v.have_prev <= 1;
    // The interpolator and detector travel with the blob: only known ones.
    ok = ok && v.order >= SYMSYNC_LINEAR && v.order <= SYMSYNC_CUBIC;
    ok = ok && (v.ted == SYMSYNC_GARDNER || v.ted == SYMSYNC_DTTL);
    // Running values that would poison the loop: not numbers, a power that
    // is not one, an integrator outside the rates the loop can mean.  (The
    // samples held may be anything: the loop coasts over what is not finite.)
    bool fin = std::isfinite(v.timing_error) && std::isfinite(v.look_sum) && std::isfinite(v.lock_stat) &&
               v.power >= 0.0 && v.power <= 1e300 && v.rate >= 0.5 * (double)v.sps && v.rate <= 1.5 * (double)v.sps;
    fin = fin && v.q_last >= 0.0 && v.q_last <= 1.0 && v.adv_valid <= 1;
    v.factor_hi = factor_hi_of(v.nominal_inc);
    v.ted_gain = ted_gain_of(v.ted);
    fin = fin && v.lf.integ >= FACTOR_LO - 1.0 && v.lf.integ <= v.factor_hi - 1.0;
    // So is the increment: outside them (0 above all) the NCO would mark an
    // instant rarely or never again, and the loop could not pull it back.
    if (ok) {
        const uint32_t lo = scaled_inc(v.nominal_inc, FACTOR_LO), hi = scaled_inc(v.nominal_inc, v.factor_hi);
        fin = fin && v.phase_inc >= (lo > 1 ? lo : 1) && v.phase_inc <= hi;
    }
    if (!ok || !fin) return OV_EINVAL;
    *s = v;  // keeps the live telemetry attachment (copied from *s)
    return OV_OK;
}
