#include "track/mpsk_receiver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "agc/agc_core.h"
#include "detection/det_stats.h"
#include "resample/ddc_push.h"
#include "track/mpsk_label.h"
#include "track/nda.h"

namespace {

const char MRXL_MAGIC[4] = {'M', 'R', 'X', 'L'};
const char MPSK_MAGIC[4] = {'M', 'P', 'S', 'K'};
const char MPSR_MAGIC[4] = {'M', 'P', 'S', 'R'};
constexpr uint16_t MRXL_VERSION = 7;
constexpr uint16_t MPSK_VERSION = 6;
constexpr uint16_t MPSR_VERSION = 2;
constexpr size_t MRXL_FIELDS = 80;  // header and the nine running fields
constexpr size_t RX_FIXED = OV_BLOB_HDR_SIZE + MRXL_BYTES;

constexpr double INV_2PI = 0.15915494309189535;
constexpr double QUARTER_PI = 0.7853981633974483;
constexpr double TWO_PI = 6.283185307179586;
constexpr double PI = 3.141592653589793;
// Carrier lock design. The lowest operating point the lock must report, as
// symbol SNR Es/N0 (linear) by constellation order: BPSK 0 dB, QPSK 3 dB,
// 8-PSK 9 dB. Below the mean the model predicts there, the receiver's timing
// jitter, matched-filter ISI and AGC ripple cost up to about a tenth; the
// design takes 0.85 of it. Noise alone may cross the declare threshold once
// per 1e9 symbols (before the verify count, which removes most crossings),
// and the design point sits q_inv(0.01) noise deviations above it.
constexpr double LOCK_RATE = 1e-9;
constexpr double LOCK_PD = 0.99;
constexpr double LOCK_IMPL = 0.85;
constexpr double LOCK_ESN0_BPSK = 1.0, LOCK_ESN0_QPSK = 1.9952623149688795, LOCK_ESN0_8PSK = 7.943282347242815;
constexpr double AGC_ALPHA = 0.01;

const char* const PROBES[MPSK_RX_PROBES] = {"lock", "car.e", "car.freq", "car.nco", "car.locked",
                                            "sym.i", "sym.q"};

inline Ddc* ddc_of(const mpsk_receiver* r) { return (Ddc*)r->cascade; }
inline Ddcr* ddcr_of(const mpsk_receiver* r) { return (Ddcr*)r->cascade; }

// m_out from sps: the largest even count in 2..8 the rate allows (sps >=
// m_out for complex input, sps > 2 m_out behind the real halfband); 0 when
// none does.
uint64_t derive_m_out(int32_t real, double sps) {
    double w = real ? std::nextafter(sps / 2.0, 0.0) / 2.0 : sps / 2.0;
    double f = std::floor(w);
    if (f >= 4.0) return 8;
    if (f >= 1.0) return 2 * (uint64_t)f;
    return 0;  // also for a NaN sps
}

// A phase in radians as a turn of 2^32 (the NCO table's index), by the
// NCO's frequency-to-increment rule on the fraction of a turn; 0 for a
// value that is not a number. The loop's phase and frequency stay within a
// turn, where the rule needs no floor.
inline uint32_t rad_to_turn(double a) { return nco_freq_to_inc(a * INV_2PI); }

// The carrier update of one symbol strobe o (after the timing loop took it;
// prev is the strobe before it); returns the symbol.
//
// The loop corrects the phase after the matched filter: the strobe is
// derotated by the loop's phase, which advances once per symbol by the PI
// filter's output. A correction steering the LO ahead of the filter would
// reach the discriminator only through the filter's delay (about rrc_span
// symbols with the RRC), which narrows the damping and, from a bn_carrier of
// about 0.03 at span 8, makes the loop unstable; derotated here the loop is
// the plain second-order loop its gains are designed for. The discriminator
// (2/M) sin(M theta) has slope 2 at every M; halved, the loop realises
// bn_carrier and zeta.
inline cf32 carrier_update(mpsk_rx_loop* L, cf32 o, cf32 prev) {
    const float* T = nco_sin_table;
    const uint32_t pk = rad_to_turn(L->phase) >> 16;
    const float ps = T[pk], pc = T[(pk + NCO_QUARTER) & 0xFFFFu];
    const cf32 z(o.real() * pc + o.imag() * ps, o.imag() * pc - o.real() * ps);
    nda_out d = nda_discriminator(z, (uint32_t)L->m);
    // A strobe whose power overflows gives no measurement: the loop coasts
    // on its integrator and the lock average sees no signal.
    if (__builtin_expect(!(std::fabs(d.e) <= 2.0 && std::fabs(d.l) <= 2.0), 0)) d = {0.0, 0.0};
    const double e = 0.5 * d.e;
    L->lock += L->lock_alpha * (d.l - L->lock);
    // The unmodulated look: cos of the change of the strobe's phase from the
    // last symbol, less the loop's frequency. Data steps it by a uniform
    // multiple of 2 pi / M, so it averages 0 at any SNR; a component the loop
    // tracks without modulation (a tone, a DC offset) pushes it towards its
    // share of the power. cos(M theta) cannot tell the two apart.
    {
        const uint32_t fk = rad_to_turn(L->lf.integ) >> 16;
        const float fs = T[fk], fc = T[(fk + NCO_QUARTER) & 0xFFFFu];
        const float wr = o.real() * prev.real() + o.imag() * prev.imag();
        const float wi = o.imag() * prev.real() - o.real() * prev.imag();
        const float den = std::norm(o) + std::norm(prev);
        float u = den > 1e-12f ? 2.0f * (wr * fc + wi * fs) / den : 0.0f;
        if (!(std::fabs(u) <= 1.0f)) u = 0.0f;  // overflowed or not a number: no look
        L->tone += L->lock_alpha * ((double)u - L->tone);
    }
    lockdet_step(&L->lock_det, L->tone > MPSK_RX_TONE_MAX ? -INFINITY : L->lock);
    if (L->lock_det.locked && L->lock_time < 0) L->lock_time = (int64_t)L->n_sym;
    L->last_error = e;
    // Gains that are not numbers (a loop bandwidth without meaning) leave
    // the integrator and phase where they were rather than poisoning them.
    // Without a signal (no timing lock, and no carrier lock) the integrator
    // leaks back to the centre (at twice its gain, as the timing loop's), so
    // noise alone cannot walk it off to a frequency the loop must later pull
    // in from; with a signal present it acquires undisturbed. A component
    // without modulation is a signal too: an idle run of one repeated symbol
    // refuses the lock and stalls the timing loop, but the carrier loop still
    // tracks it, and a leak there would pull it off the carrier it holds.
    double integ = L->lf.integ;
    if (!L->lock_det.locked && !L->timing.lock_det.locked && !(L->tone > MPSK_RX_TONE_MAX)) {
        const double leak = 2.0 * L->lf.ki;
        if (leak > 0.0 && leak < 0.5) integ -= integ * leak;
    }
    integ = integ + L->lf.ki * e;
    const double adv = L->lf.kp * e + integ;
    double ph = L->phase + adv;
    // Back into [-pi, pi]: one turn either way for any advance a loop within
    // its range makes; the exact remainder for others (gains restored from
    // a blob), so the phase never leaves its range by rounding.
    if (ph >= PI) ph -= TWO_PI;
    else if (ph < -PI) ph += TWO_PI;
    if (!(std::fabs(ph) <= PI)) ph = std::remainder(ph, TWO_PI);
    if (__builtin_expect(std::isfinite(ph), 1)) {
        L->lf.integ = integ;
        L->phase = ph;
        L->nco_freq = L->ctrl_scale * adv;
    }
    L->n_sym += 1;
    const float rr = L->rot.real(), ri = L->rot.imag();
    return cf32(z.real() * rr - z.imag() * ri, z.imag() * rr + z.real() * ri);
}

// Gray label of a symbol, with the differential demapper's state.
inline uint32_t demap(mpsk_rx_loop* L, cf32 s) {
    const uint32_t M = (uint32_t)L->m;
    uint32_t l = mpsk_label(M, s.real(), s.imag());
    if (L->differential) {
        uint32_t p = L->prev_valid ? L->prev : 0u;
        uint32_t d = (l + M - p) & (M - 1);
        L->prev = l;
        L->prev_valid = 1;
        l = d;
    }
    return l ^ (l >> 1);
}

// The timing loop's blanker over real samples, a chunk at a time: the same
// tests as impulse_blank_blocks over complex ones (a group of up to
// RX_BLANK_GROUP blocks by its largest power against a bound on every
// threshold it sees, block by block against the float threshold where the
// bound falls short), with the power of a sample its square.  The block sums
// are formed in the per-sample path's pairwise order, so decisions, averages
// and thresholds are those of impulse_blank one by one, bit for bit.

// A passed block's sum (wide, from its samples, when the float sum overflowed).
inline double real_block_sum(float s, const float* f) {
    if (blank_sum_overflows(s)) {
        float p[BLANK_BLOCK];
        for (uint32_t j = 0; j < BLANK_BLOCK; ++j) p[j] = f[j] * f[j];
        return blank_wide_sum(p);
    }
    return s;
}

#if defined(__x86_64__)
bool rx_host_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}

// The bound on a group's thresholds: the first is the threshold itself, each
// later one at least the average before the group decayed block by block
// (the sums are never negative) times BLANK_RATIO, less 1e-9 for rounding.
// Above a level of 4e35 the exact test decides: under the bound no float
// sum of the group comes near overflow.
constexpr uint64_t RX_BLANK_GROUP = 16;
constexpr double rx_blank_group_bound(uint64_t nb) {
    double k = BLANK_RATIO * (1.0 - 1e-9);
    for (uint64_t j = 1; j < nb; ++j) k *= BLANK_KEEP;
    return k;
}
constexpr double RX_BLANK_BOUND[RX_BLANK_GROUP + 1] = {
    0.0, rx_blank_group_bound(1), rx_blank_group_bound(2), rx_blank_group_bound(3), rx_blank_group_bound(4),
    rx_blank_group_bound(5), rx_blank_group_bound(6), rx_blank_group_bound(7), rx_blank_group_bound(8),
    rx_blank_group_bound(9), rx_blank_group_bound(10), rx_blank_group_bound(11), rx_blank_group_bound(12),
    rx_blank_group_bound(13), rx_blank_group_bound(14), rx_blank_group_bound(15), rx_blank_group_bound(16)};
constexpr double RX_BLANK_LEVEL_CAP = 4e35;

inline double real_group_limit(const impulse_blanker* b, uint64_t nb) {
    const double lv = b->level;
    return lv <= RX_BLANK_LEVEL_CAP ? std::min(b->limit, lv * RX_BLANK_BOUND[nb]) : -1.0;
}

// Keeps the average after the group's blocks when the group passes (its
// largest power within the bound, the average a number: a sample that is not
// a number leaves it not a number).
inline bool real_group_commit(impulse_blanker* b, double level, float big, double bound) {
    if (!((double)big <= bound && level <= 1.7976931348623157e308)) return false;
    b->level = level;
    b->limit = level * BLANK_RATIO;
    b->count = 0;
    return true;
}

inline float real_hmax(__m128 m) {
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1))));
}

// Two blocks' sums from their s4 (s4[j] = (p[j] + p[j + 8]) + (p[j + 4] +
// p[j + 12])): (s4[0] + s4[2]) + (s4[1] + s4[3]) of each, wide.
inline __m128d real_pair_sums(__m128 sa, __m128 sc) {
    const __m128 t = _mm_add_ps(_mm_shuffle_ps(sa, sc, _MM_SHUFFLE(1, 0, 1, 0)), _mm_shuffle_ps(sa, sc, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m128 s = _mm_add_ps(_mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_cvtps_pd(s);
}

inline __m128 real_powers4(const float* f) {
    const __m128 u = _mm_loadu_ps(f);
    return _mm_mul_ps(u, u);
}
#endif

// Block by block, each sample against the float threshold.
uint64_t real_blocks_exact(impulse_blanker* b, const float* x, uint64_t n) {
    double level = b->level, limit = b->limit;
    uint64_t i = 0;
    for (; n - i >= BLANK_BLOCK; i += BLANK_BLOCK) {
        const float* f = x + i;
        const float lim = blank_limit_f(limit);
#if defined(__x86_64__)
        const __m128 vl = _mm_set1_ps(lim);
        const __m128 q0 = real_powers4(f), q1 = real_powers4(f + 4), q2 = real_powers4(f + 8),
                     q3 = real_powers4(f + 12);
        const __m128 ok = _mm_and_ps(_mm_and_ps(_mm_cmple_ps(q0, vl), _mm_cmple_ps(q1, vl)),
                                     _mm_and_ps(_mm_cmple_ps(q2, vl), _mm_cmple_ps(q3, vl)));
        if (_mm_movemask_ps(ok) != 0xF) break;
        // p[j] + p[j + 8], those four apart, then (0 + 2) + (1 + 3).
        const __m128 s4 = _mm_add_ps(_mm_add_ps(q0, q2), _mm_add_ps(q1, q3));
        const __m128 t = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
        const float s = _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1))));
#else
        float p[BLANK_BLOCK];
        bool pass = true;
        for (uint32_t j = 0; j < BLANK_BLOCK; ++j) {
            p[j] = f[j] * f[j];
            pass &= p[j] <= lim;
        }
        if (!pass) break;
        float s8[8], s4[4];
        for (int j = 0; j < 8; ++j) s8[j] = p[j] + p[j + 8];
        for (int j = 0; j < 4; ++j) s4[j] = s8[j] + s8[j + 4];
        const float s = (s4[0] + s4[2]) + (s4[1] + s4[3]);
#endif
        level = blank_level(level, real_block_sum(s, f));
        limit = level * BLANK_RATIO;
    }
    if (i) {
        b->level = level;
        b->limit = limit;
        b->count = 0;
    }
    return i;
}

#if defined(__x86_64__)
uint64_t real_blocks_base(impulse_blanker* b, const float* x, uint64_t n) {
    const __m128d w = _mm_set1_pd(BLANK_W_BLOCK);
    uint64_t i = 0;
    while (n - i >= 2 * BLANK_BLOCK) {
        const uint64_t nb = std::min((n - i) / BLANK_BLOCK, RX_BLANK_GROUP) & ~(uint64_t)1;
        const double bound = real_group_limit(b, nb);
        double level = b->level;
        __m128 mx = _mm_setzero_ps();
        const float* f = x + i;
        for (uint64_t k = 0; k < nb; k += 2, f += 2 * BLANK_BLOCK) {
            __m128 a[4], c[4];
            for (int j = 0; j < 4; ++j) {
                a[j] = real_powers4(f + 4 * j);
                c[j] = real_powers4(f + BLANK_BLOCK + 4 * j);
            }
            mx = _mm_max_ps(mx, _mm_max_ps(_mm_max_ps(_mm_max_ps(a[0], a[1]), _mm_max_ps(a[2], a[3])),
                                           _mm_max_ps(_mm_max_ps(c[0], c[1]), _mm_max_ps(c[2], c[3]))));
            const __m128 sa = _mm_add_ps(_mm_add_ps(a[0], a[2]), _mm_add_ps(a[1], a[3]));
            const __m128 sc = _mm_add_ps(_mm_add_ps(c[0], c[2]), _mm_add_ps(c[1], c[3]));
            const __m128d sw = _mm_mul_pd(real_pair_sums(sa, sc), w);
            level = level * BLANK_KEEP + _mm_cvtsd_f64(sw);
            level = level * BLANK_KEEP + _mm_cvtsd_f64(_mm_unpackhi_pd(sw, sw));
        }
        if (real_group_commit(b, level, real_hmax(mx), bound)) {
            i += nb * BLANK_BLOCK;
            continue;
        }
        const uint64_t k = real_blocks_exact(b, x + i, nb * BLANK_BLOCK);
        i += k;
        if (k < nb * BLANK_BLOCK) return i;
    }
    return i + real_blocks_exact(b, x + i, n - i);
}

__attribute__((target("avx2"))) uint64_t real_blocks_avx2(impulse_blanker* b, const float* x, uint64_t n) {
    const __m128d w = _mm_set1_pd(BLANK_W_BLOCK);
    uint64_t i = 0;
    while (n - i >= 2 * BLANK_BLOCK) {
        const uint64_t nb = std::min((n - i) / BLANK_BLOCK, RX_BLANK_GROUP) & ~(uint64_t)1;
        const double bound = real_group_limit(b, nb);
        double level = b->level;
        __m256 mx = _mm256_setzero_ps();
        const float* f = x + i;
        for (uint64_t k = 0; k < nb; k += 2, f += 2 * BLANK_BLOCK) {
            // Eight samples at a time: p[0..7] and p[8..15] of the first
            // block in a0 and a1, of the second in c0 and c1.
            const __m256 u0 = _mm256_loadu_ps(f), u1 = _mm256_loadu_ps(f + 8);
            const __m256 v0 = _mm256_loadu_ps(f + 16), v1 = _mm256_loadu_ps(f + 24);
            const __m256 a0 = _mm256_mul_ps(u0, u0), a1 = _mm256_mul_ps(u1, u1);
            const __m256 c0 = _mm256_mul_ps(v0, v0), c1 = _mm256_mul_ps(v1, v1);
            mx = _mm256_max_ps(mx, _mm256_max_ps(_mm256_max_ps(a0, a1), _mm256_max_ps(c0, c1)));
            // p[j] + p[j + 8] (s8), then those four apart (s4).
            const __m256 s8a = _mm256_add_ps(a0, a1), s8c = _mm256_add_ps(c0, c1);
            const __m128 sa = _mm_add_ps(_mm256_castps256_ps128(s8a), _mm256_extractf128_ps(s8a, 1));
            const __m128 sc = _mm_add_ps(_mm256_castps256_ps128(s8c), _mm256_extractf128_ps(s8c, 1));
            const __m128d sw = _mm_mul_pd(real_pair_sums(sa, sc), w);
            level = level * BLANK_KEEP + _mm_cvtsd_f64(sw);
            level = level * BLANK_KEEP + _mm_cvtsd_f64(_mm_unpackhi_pd(sw, sw));
        }
        const __m128 m = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
        if (real_group_commit(b, level, real_hmax(m), bound)) {
            i += nb * BLANK_BLOCK;
            continue;
        }
        const uint64_t k = real_blocks_exact(b, x + i, nb * BLANK_BLOCK);
        i += k;
        if (k < nb * BLANK_BLOCK) return i;
    }
    return i + real_blocks_exact(b, x + i, n - i);
}

inline uint64_t real_blocks(impulse_blanker* b, const float* x, uint64_t n) {
    return rx_host_avx2() ? real_blocks_avx2(b, x, n) : real_blocks_base(b, x, n);
}
#else
inline uint64_t real_blocks(impulse_blanker* b, const float* x, uint64_t n) { return real_blocks_exact(b, x, n); }
#endif

// n real samples through the blanker, as impulse_blank_run for complex ones:
// x itself when nothing was blanked, else `scratch` with the blanked ones zeroed.
const float* impulse_blank_run(impulse_blanker* b, const float* x, float* scratch, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        if (b->fill == 0 && n - i >= BLANK_BLOCK) {
            i += real_blocks(b, x + i, n - i);
            if (i == n) break;
        }
        if (!impulse_blank_power(b, x[i] * x[i])) {
            ++i;
            continue;
        }
        for (uint64_t j = 0; j < i; ++j) scratch[j] = x[j];
        scratch[i] = 0.0f;
        for (uint64_t j = i + 1; j < n; ++j) scratch[j] = impulse_blank(b, x[j]);
        return scratch;
    }
    return x;
}

constexpr uint64_t RX_CHUNK = 256;

template <bool REAL>
__attribute__((always_inline)) inline uint64_t push(mpsk_receiver* r, const void* x, uint64_t i, cf32* buf) {
    mpsk_rx_loop* L = &r->loop;
    if constexpr (REAL)
        return ov_ddc::push_r(ddcr_of(r), ((const float*)x)[i], L->timing.ctrl, L->freq_ctrl, buf, 4, nullptr,
                              nullptr, nullptr, nullptr);
    else
        return ov_ddc::push(ddc_of(r), ((const cf32*)x)[i], L->timing.ctrl, L->freq_ctrl, buf, 4, nullptr,
                            nullptr, nullptr, nullptr);
}

// The per-sample loop of steps (BITS false) and bits (BITS true).  Every
// sample is consumed, so each chunk is blanked at once ahead of it (the
// blanker's decisions hang on nothing but the input): outliers are replaced
// by zero before the front end, whole blocks that pass tested together.
template <bool REAL, bool BITS>
uint64_t run(mpsk_receiver* r, const void* x, uint64_t n, void* out, uint64_t cap) {
    using sample = std::conditional_t<REAL, float, cf32>;
    mpsk_rx_loop* L = &r->loop;
    const uint32_t nb = mpsk_receiver_bits_per_symbol(r);
    blank_scratch<sample, RX_CHUNK> scratch;  // written in full before it is read, when used
    uint64_t w = 0;
    for (uint64_t c = 0; c < n; c += RX_CHUNK) {
        const uint64_t len = n - c < RX_CHUNK ? n - c : RX_CHUNK;
        const sample* t = impulse_blank_run(&L->timing.blank, (const sample*)x + c, scratch.v, len);
        for (uint64_t i = 0; i < len; ++i) {
            cf32 buf[4];
            uint64_t q = push<REAL>(r, t, i, buf);
            if (q == 0) continue;
            bool formed = false;
            cf32 s;
            for (uint64_t j = 0; j < q; ++j) {
                const cf32 prev = L->timing.prev;
                if (!ratesync_step(&L->timing, buf[j])) continue;
                s = carrier_update(L, buf[j], prev);
                formed = true;
            }
            if (!formed) continue;
            if constexpr (BITS) {
                if (L->tlm) mpsk_rx_loop_emit_telemetry(L, s);
                uint32_t g = demap(L, s);
                uint8_t* o = (uint8_t*)out;
                for (uint32_t k = 0; k < nb && w < cap; ++k) o[w++] = (uint8_t)((g >> k) & 1u);
            } else {
                if (w < cap) ((cf32*)out)[w++] = s;
                if (L->tlm) mpsk_rx_loop_emit_telemetry(L, s);
            }
        }
    }
    return w;
}

// The nine running fields of "MRXL", in blob order. The first two words
// hold the carrier loop's phase and the unmodulated look's average: the loop
// no longer steers the LO, and its last error is only ever emitted.
struct mrxl_fields {
    double phase, tone, lock;
    uint64_t n_sym, prev_valid, prev;
    int64_t lock_time;
    uint32_t run, locked;
};

mrxl_fields read_fields(const uint8_t* p) {
    ov_rd rd{p};
    mrxl_fields f;
    f.phase = rd.f64();
    f.tone = rd.f64();
    f.lock = rd.f64();
    f.n_sym = rd.u64();
    f.prev_valid = rd.u64();
    f.prev = rd.u64();
    f.lock_time = rd.i64();
    f.run = rd.u32();
    f.locked = rd.u32();
    return f;
}

}  // namespace

double mpsk_rx_lowest_esn0(int32_t m) { return m == 2 ? LOCK_ESN0_BPSK : m == 4 ? LOCK_ESN0_QPSK : LOCK_ESN0_8PSK; }

det_cos_lock mpsk_rx_lock_design(int32_t m, double bn_carrier) {
    const double g = mpsk_rx_lowest_esn0(m);
    const double c = det_phase_cos_mean(m, g), c2 = det_phase_cos_mean(2 * m, g);
    // The loop's own phase jitter: its discriminator (2/M) sin(M theta) has
    // slope 2c and noise (4/M^2) E[sin^2 M psi] = (2/M^2)(1 - c2) per symbol,
    // so the linear loop's phase variance is 2 bn (1 - c2) / (2 M^2 c^2) and
    // E[cos M eps] = exp(-M^2 var / 2) = exp(-bn (1 - c2) / (2 c^2)).
    const double jitter = std::exp(-bn_carrier * (1.0 - c2) / (2.0 * c * c));
    // A loop so wide that no mean survives its jitter still gets a lock sized
    // on noise: the longest average the design allows.
    return det_cos_lock_design(std::max(LOCK_IMPL * c * jitter, 1e-9), LOCK_RATE, LOCK_PD);
}

void mpsk_rx_guard_agc(RateConverter* rc) {
    agc_state_t* a = rc->agc;
    if (!a) return;
    // Levels from 1e-4 to 1e3 in amplitude (-80 to +60 dB) are brought to the
    // reference with margin; exact zeros leave the gain at its upper bound,
    // from which any burst is taken down at once.  One sample moves the
    // detector by 1% at most (an impulse, even smeared over a front filter's
    // taps, by about a dB), a real step in level is followed at 0.04 dB a
    // sample; a level error beyond 2 dB (a step, a burst; the detector's own
    // fluctuation is about 0.3 dB rms) is taken at once.
    agc_guard(a, a->ref_db - 90.0, a->ref_db + 100.0, 2.0, 2.0);
}

void mpsk_rx_loop_reset(mpsk_rx_loop* L) {
    ratesync_loop_reset(&L->timing);
    loop_filter_reset(&L->lf);
    L->freq_ctrl = 0.0;
    L->phase = 0.0;
    L->nco_freq = 0.0;
    L->n_sym = 0;
    L->last_error = 0.0;
    L->lock = 0.0;
    L->tone = 0.0;
    L->lock_time = -1;
    L->prev_valid = 0;
    L->prev = 0;
    lockdet_reset(&L->lock_det);
}

void mpsk_rx_loop_init(mpsk_rx_loop* L, int32_t m, double sps, double sps_lo, uint64_t m_out,
                       double bn_carrier, double zeta, double bn_timing, double bn_agc_ratio, int32_t ted,
                       double lock_thresh, int32_t differential) {
    L->m = m;
    L->sps = sps;
    L->sps_lo = sps_lo;
    L->m_out = m_out;
    L->bn_carrier = bn_carrier;
    L->bn_agc_ratio = bn_agc_ratio;
    L->zeta = zeta;
    L->differential = differential != 0;
    double a = m == 4 ? QUARTER_PI : 0.0;
    L->rot = cf32((float)std::cos(a), (float)std::sin(a));
    L->tlm = nullptr;
    for (int i = 0; i < MPSK_RX_PROBES; ++i) L->probe_id[i] = 0;
    ratesync_loop_init(&L->timing, sps, m_out, bn_timing, zeta, ted);
    const det_cos_lock d = mpsk_rx_lock_design(m, bn_carrier);
    L->lock_alpha = d.alpha;
    if (lock_thresh == 0.0)
        lockdet_configure(&L->lock_det, d.up, d.down, d.n_up, d.n_down);
    else
        lockdet_configure(&L->lock_det, lock_thresh, 0.8 * lock_thresh, d.n_up, d.n_down);
    loop_filter_configure(&L->lf, bn_carrier, zeta, 1.0);
    L->ctrl_scale = INV_2PI / sps_lo;
    mpsk_rx_loop_reset(L);
}

mpsk_receiver* mpsk_receiver_create_common(int32_t real, int32_t m, double sps, uint64_t m_out,
                                           int32_t pulse, double rrc_beta, int32_t rrc_span,
                                           double bn_carrier, double zeta, double bn_timing,
                                           double lock_thresh, double init_norm_freq,
                                           int32_t differential, uint64_t num_phases, int32_t agc,
                                           double bn_agc_ratio) {
    if (m != 2 && m != 4 && m != 8) return nullptr;
    if (pulse != MPSK_RX_PULSE_IANDD && pulse != MPSK_RX_PULSE_RRC) return nullptr;
    if (m_out == 0) m_out = derive_m_out(real, sps);
    if (num_phases == 0) num_phases = 64;
    if (num_phases < 2 || num_phases > MPSK_RX_MAX_PHASES || (num_phases & (num_phases - 1)) != 0)
        return nullptr;
    if (m_out < 2 || m_out > 8 || (m_out & 1u) != 0) return nullptr;
    const double mo = (double)m_out;
    if (real ? !(sps > 2.0 * mo) : !(sps >= mo)) return nullptr;
    if (zeta == 0.0) zeta = 0.7071067811865476;
    if (!(zeta > 0.0)) return nullptr;
    if (!(bn_timing >= 0.0) || !(bn_carrier >= 0.0)) return nullptr;
    if (rrc_span <= 0 || rrc_span > MPSK_RX_MAX_SPAN || !(rrc_beta >= 0.0 && rrc_beta <= 1.0)) return nullptr;
    if (bn_agc_ratio == 0.0) bn_agc_ratio = 0.05;
    if (!(bn_agc_ratio > 0.0 && bn_agc_ratio < 1.0)) return nullptr;

    mpsk_receiver* r = (mpsk_receiver*)std::calloc(1, sizeof(mpsk_receiver));
    if (!r) return nullptr;
    r->is_real = real ? 1 : 0;
    const double ratio = mo / sps;
    if (real)
        r->cascade = Ddcr_create_matched(-0.5 - 2.0 * init_norm_freq, ratio, pulse, rrc_beta,
                                         (uint64_t)rrc_span, mo, num_phases);
    else
        r->cascade = Ddc_create(-init_norm_freq, ratio, pulse, rrc_beta, (uint64_t)rrc_span, mo, num_phases);
    if (!r->cascade) {
        std::free(r);
        return nullptr;
    }
    r->centre = init_norm_freq;
    const double sps_lo = real ? 0.5 * sps : sps;
    mpsk_rx_loop_init(&r->loop, m, sps, sps_lo, m_out, bn_carrier, zeta, bn_timing, bn_agc_ratio, 0,
                      lock_thresh, differential);
    RateConverter* rc = mpsk_receiver_rc(r);
    ratesync_loop_bind(&r->loop.timing, rc);
    // The timing lock, sized like the carrier's for the order's lowest
    // operating point, through this pulse.
    ratesync_loop_lock_design_at(&r->loop.timing, pulse, rrc_beta, (uint64_t)rrc_span, m, mpsk_rx_lowest_esn0(m),
                                 LOCK_IMPL, LOCK_RATE);
    if (agc) {
        // Without a usable bandwidth the receiver runs without AGC.
        double bn = bn_carrier < bn_timing ? bn_carrier : bn_timing;
        if (RateConverter_enable_agc(rc, bn_agc_ratio * bn, AGC_ALPHA) == OV_OK) mpsk_rx_guard_agc(rc);
    }
    return r;
}

mpsk_receiver* mpsk_receiver_create(int32_t m, double sps, uint64_t m_out, int32_t pulse, double rrc_beta,
                                    int32_t rrc_span, double bn_carrier, double zeta, double bn_timing,
                                    double lock_thresh, double init_norm_freq, int32_t differential,
                                    uint64_t num_phases, int32_t agc, double bn_agc_ratio) {
    return mpsk_receiver_create_common(0, m, sps, m_out, pulse, rrc_beta, rrc_span, bn_carrier, zeta,
                                       bn_timing, lock_thresh, init_norm_freq, differential, num_phases, agc,
                                       bn_agc_ratio);
}

mpsk_receiver* mpsk_receiver_create_real(int32_t m, double sps, uint64_t m_out, int32_t pulse,
                                         double rrc_beta, int32_t rrc_span, double bn_carrier, double zeta,
                                         double bn_timing, double lock_thresh, double init_norm_freq,
                                         int32_t differential, uint64_t num_phases, int32_t agc,
                                         double bn_agc_ratio) {
    return mpsk_receiver_create_common(1, m, sps, m_out, pulse, rrc_beta, rrc_span, bn_carrier, zeta,
                                       bn_timing, lock_thresh, init_norm_freq, differential, num_phases, agc,
                                       bn_agc_ratio);
}

mpsk_receiver* bpsk_receiver_create_hz(double sample_rate_hz, double symbol_rate_hz, double carrier_freq_hz,
                                       int32_t pulse, double rrc_beta, int32_t rrc_span, double bn_carrier,
                                       double bn_timing, int32_t differential, int32_t agc) {
    if (!(sample_rate_hz > 0.0) || !(symbol_rate_hz > 0.0) ||
        !(std::fabs(carrier_freq_hz) < sample_rate_hz / 2.0))
        return nullptr;
    return mpsk_receiver_create_common(0, 2, sample_rate_hz / symbol_rate_hz, 0, pulse, rrc_beta, rrc_span,
                                       bn_carrier, 0.0, bn_timing, 0.0, carrier_freq_hz / sample_rate_hz,
                                       differential, 0, agc, 0.0);
}

void mpsk_receiver_destroy(mpsk_receiver* r) {
    if (!r) return;
    if (r->is_real)
        Ddcr_destroy(ddcr_of(r));
    else
        Ddc_destroy(ddc_of(r));
    std::free(r);
}

void mpsk_receiver_reset(mpsk_receiver* r) {
    if (r->is_real)
        Ddcr_reset(ddcr_of(r));
    else
        Ddc_reset(ddc_of(r));
    mpsk_rx_loop_reset(&r->loop);
}

RateConverter* mpsk_receiver_rc(const mpsk_receiver* r) {
    return r->is_real ? ddcr_of(r)->rc : ddc_of(r)->rc;
}

double mpsk_receiver_norm_freq(const mpsk_receiver* r) {
    double s = r->is_real ? 0.5 : 1.0;
    return r->centre + r->loop.ctrl_scale * r->loop.lf.integ * s;
}

void mpsk_receiver_set_norm_freq(mpsk_receiver* r, double x) {
    r->centre = x;
    if (r->is_real)
        Ddcr_set_lo_freq(ddcr_of(r), -0.5 - 2.0 * x);
    else
        Ddc_set_lo_freq(ddc_of(r), -x);
    r->loop.lf.integ = 0.0;
    r->loop.freq_ctrl = -0.0;
}

double mpsk_receiver_agc_gain_db(const mpsk_receiver* r) { return RateConverter_agc_gain_db(mpsk_receiver_rc(r)); }

int mpsk_receiver_clipped(const mpsk_receiver* r) {
    return r->is_real ? Ddcr_clipped(ddcr_of(r)) : Ddc_clipped(ddc_of(r));
}

uint32_t mpsk_receiver_bits_per_symbol(const mpsk_receiver* r) {
    return r->loop.m == 8 ? 3u : r->loop.m == 4 ? 2u : 1u;
}

uint64_t mpsk_receiver_steps(mpsk_receiver* r, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    return run<false, false>(r, x, n, out, cap);
}
uint64_t mpsk_receiver_steps_real(mpsk_receiver* r, const float* x, uint64_t n, cf32* out, uint64_t cap) {
    return run<true, false>(r, x, n, out, cap);
}
uint64_t mpsk_receiver_bits(mpsk_receiver* r, const cf32* x, uint64_t n, uint8_t* out, uint64_t cap) {
    return run<false, true>(r, x, n, out, cap);
}
uint64_t mpsk_receiver_bits_real(mpsk_receiver* r, const float* x, uint64_t n, uint8_t* out, uint64_t cap) {
    return run<true, true>(r, x, n, out, cap);
}

// ---- telemetry -------------------------------------------------------------------------
int mpsk_rx_loop_set_telemetry(mpsk_rx_loop* L, ov_tlm* tlm, const char* prefix, uint32_t decim) {
    if (!tlm) {
        L->tlm = nullptr;
        ratesync_loop_set_telemetry(&L->timing, nullptr, nullptr, decim);
        return OV_OK;
    }
    if (!prefix) prefix = "rx";
    ov_tlm* slot = nullptr;
    int32_t ids[MPSK_RX_PROBES];
    if (ov_tlm_attach(&slot, ids, tlm, prefix, "rx", PROBES, MPSK_RX_PROBES, decim) != OV_OK) return OV_EINVAL;
    char sync[OV_TLM_NAME_LEN];
    std::snprintf(sync, sizeof sync, "%s.sync", prefix);
    int rc = ratesync_loop_set_telemetry(&L->timing, tlm, sync, decim);
    if (rc != OV_OK) return rc;
    std::memcpy(L->probe_id, ids, sizeof ids);
    L->tlm = tlm;
    return OV_OK;
}

void mpsk_rx_loop_emit_telemetry(mpsk_rx_loop* L, cf32 s) {
    ov_tlm* t = L->tlm;
    ov_tlm_emit(t, L->probe_id[0], L->lock);
    ov_tlm_emit(t, L->probe_id[1], L->last_error);
    ov_tlm_emit(t, L->probe_id[2], L->ctrl_scale * L->lf.integ);
    ov_tlm_emit(t, L->probe_id[3], (double)(float)L->nco_freq);
    ov_tlm_emit(t, L->probe_id[4], L->lock_det.locked ? 1.0 : 0.0);
    ov_tlm_emit(t, L->probe_id[5], s.real());
    ov_tlm_emit(t, L->probe_id[6], s.imag());
    ratesync_loop_emit_telemetry(&L->timing);
}

int mpsk_receiver_set_telemetry(mpsk_receiver* r, ov_tlm* tlm, const char* prefix, uint32_t decim) {
    int rc = mpsk_rx_loop_set_telemetry(&r->loop, tlm, prefix, decim);
    if (rc != OV_OK) return rc;
    char agc[OV_TLM_NAME_LEN];
    std::snprintf(agc, sizeof agc, "%s.agc", prefix ? prefix : "rx");
    rc = r->is_real ? Ddcr_set_telemetry(ddcr_of(r), tlm, agc, decim) : Ddc_set_telemetry(ddc_of(r), tlm, agc, decim);
    if (rc != OV_OK) mpsk_rx_loop_set_telemetry(&r->loop, nullptr, nullptr, decim);
    return rc;
}

// ---- state -------------------------------------------------------------------------------
size_t mpsk_rx_loop_get_state(const mpsk_rx_loop* L, uint8_t* out) {
    ov_blob_write_hdr(out, MRXL_MAGIC, MRXL_VERSION, MRXL_BYTES);
    ov_wr w{out};
    w.f64(L->phase);
    w.f64(L->tone);
    w.f64(L->lock);
    w.u64(L->n_sym);
    w.u64(L->prev_valid);
    w.u64(L->prev);
    w.i64(L->lock_time);
    w.u32(L->lock_det.run);
    w.u32(L->lock_det.locked);
    ratesync_loop_get_state(&L->timing, out + MRXL_FIELDS);
    loop_filter_get_state(&L->lf, out + MRXL_FIELDS + RATESYNC_LOOP_STATE_BYTES);
    return MRXL_BYTES;
}

int mpsk_rx_loop_check_state(const mpsk_rx_loop* L, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, MRXL_MAGIC, MRXL_VERSION, MRXL_BYTES)) return OV_EINVAL;
    mrxl_fields f = read_fields(p);
    // The differential demapper subtracts prev modulo M; the flags are 0 or 1.
    if (f.prev_valid > 1 || f.prev >= (uint64_t)L->m || f.locked > 1) return OV_EINVAL;
    // The carrier loop's phase is kept in [-pi, pi); its running averages
    // lie in [-1, 1] up to rounding.
    if (!(std::fabs(f.phase) <= 3.2) || !(std::fabs(f.tone) <= 2.0) || !(std::fabs(f.lock) <= 2.0))
        return OV_EINVAL;
    {
        // The carrier filter: an integrator within a cycle per LO sample of
        // the centre (a carrier the read-out can name), and a bandwidth and
        // damping a receiver can be built with, updated once per symbol; the
        // restore derives the gains from them (a blob's kp of 3.3 ran the
        // integrator and norm_freq to 1e184).
        ov_rd lf{p + MRXL_FIELDS + RATESYNC_LOOP_STATE_BYTES};
        lf.skip(16);
        const double integ = lf.f64(), bn = lf.f64(), zeta = lf.f64(), t = lf.f64();
        if (!(std::fabs(integ * L->ctrl_scale) <= 1.0) || !(bn >= 0.0 && bn <= MPSK_RX_MAX_BN_CARRIER) ||
            !(zeta > 0.0 && zeta <= MPSK_RX_MAX_ZETA) || t != 1.0)
            return OV_EINVAL;
    }
    if (ratesync_loop_check_state(&L->timing, p + MRXL_FIELDS, RATESYNC_LOOP_STATE_BYTES) != OV_OK) return OV_EINVAL;
    if (loop_filter_check_state(p + MRXL_FIELDS + RATESYNC_LOOP_STATE_BYTES, LOOP_FILTER_STATE_BYTES) != OV_OK) return OV_EINVAL;
    return OV_OK;
}

int mpsk_rx_loop_set_state(mpsk_rx_loop* L, const uint8_t* p, size_t len) {
    if (mpsk_rx_loop_check_state(L, p, len) != OV_OK) return OV_EINVAL;
    mrxl_fields f = read_fields(p);
    L->phase = f.phase;
    L->tone = f.tone;
    L->lock = f.lock;
    L->n_sym = f.n_sym;
    L->prev_valid = (uint32_t)f.prev_valid;
    L->prev = (uint32_t)f.prev;
    L->lock_time = f.lock_time;
    L->lock_det.run = f.run;
    L->lock_det.locked = f.locked;
    ratesync_loop_set_state(&L->timing, p + MRXL_FIELDS, RATESYNC_LOOP_STATE_BYTES);
    loop_filter_set_state(&L->lf, p + MRXL_FIELDS + RATESYNC_LOOP_STATE_BYTES, LOOP_FILTER_STATE_BYTES);
    loop_filter_configure(&L->lf, L->lf.bn, L->lf.zeta, 1.0);
    return OV_OK;
}

namespace {
size_t front_bytes(const mpsk_receiver* r) {
    return r->is_real ? Ddcr_state_bytes(ddcr_of(r)) : Ddc_state_bytes(ddc_of(r));
}
}  // namespace

size_t mpsk_receiver_state_bytes(const mpsk_receiver* r) { return front_bytes(r) + RX_FIXED; }

size_t mpsk_receiver_get_state(const mpsk_receiver* r, uint8_t* out) {
    const size_t len = mpsk_receiver_state_bytes(r);
    if (r->is_real)
        ov_blob_write_hdr(out, MPSR_MAGIC, MPSR_VERSION, len);
    else
        ov_blob_write_hdr(out, MPSK_MAGIC, MPSK_VERSION, len);
    uint8_t* p = out + OV_BLOB_HDR_SIZE;
    if (r->is_real)
        Ddcr_get_state(ddcr_of(r), p);
    else
        Ddc_get_state(ddc_of(r), p);
    mpsk_rx_loop_get_state(&r->loop, p + front_bytes(r));
    return len;
}

int mpsk_receiver_set_state(mpsk_receiver* r, const uint8_t* p, size_t len) {
    const size_t expect = mpsk_receiver_state_bytes(r);
    const bool ok = r->is_real ? ov_blob_check_hdr(p, len, MPSR_MAGIC, MPSR_VERSION, expect)
                               : ov_blob_check_hdr(p, len, MPSK_MAGIC, MPSK_VERSION, expect);
    if (!ok) return OV_EINVAL;
    const size_t fb = front_bytes(r);
    const uint8_t* fp = p + OV_BLOB_HDR_SIZE;
    const int front_ok = r->is_real ? Ddcr_check_state(ddcr_of(r), fp, fb) : Ddc_check_state(ddc_of(r), fp, fb);
    if (front_ok != OV_OK || mpsk_rx_loop_check_state(&r->loop, fp + fb, MRXL_BYTES) != OV_OK) return OV_EINVAL;
    if (r->is_real)
        Ddcr_set_state(ddcr_of(r), fp, fb);
    else
        Ddc_set_state(ddc_of(r), fp, fb);
    mpsk_rx_loop_set_state(&r->loop, fp + fb, MRXL_BYTES);
    return OV_OK;
}
