// Delay-locked loop core: code NCO, half-chip replica, correlators, epoch and
// partial bookkeeping, discriminator and loop update, the CFAR code-lock
// detector, the symbol-period look-back mode and the "DLL " state blob.
#include "track/dll.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "detection/det_stats.h"
#include "resample/nco.h"

namespace {

constexpr char MAGIC[4] = {'D', 'L', 'L', ' '};
constexpr uint16_t VERSION = 13;
constexpr size_t FIXED_BYTES = 704;
constexpr double TWO32 = 4294967296.0;
constexpr double TWO_M32 = 1.0 / 4294967296.0;

// The noise average of the lock detector is robust to outliers: once
// settled (NOISE_SETTLED looks since it was cleared), a look above
// NOISE_CLIP times the average enters clipped there, so one impulse moves it
// by a few percent at most; NOISE_RESTART consecutive looks beyond
// NOISE_CLIP either way (a level step, not noise: an exponential power lies
// outside [1/20, 20] times its mean with probability 2e-9 above and 0.05
// below) restart the average from the looks that follow.
constexpr uint64_t NOISE_SETTLED = 64;
constexpr double NOISE_CLIP = 20.0;
constexpr int32_t NOISE_RESTART = 8;
// A window of the symbol-period search enters its hypothesis's energy at
// most HYP_CLIP times the leading energy, with the weight HYP_ALPHA.
constexpr double HYP_CLIP = 16.0;
constexpr double HYP_ALPHA = 0.03125;

// The frequency-to-increment rule: the fraction of v as a 32-bit word.
inline uint32_t phase_word(double v) { return nco_freq_to_inc(v); }

inline double chip(const dll_state_t* d, uint64_t i) { return (d->code[i] & 1) ? -1.0 : 1.0; }

// Replica on the half-chip grid at code position p. Positions already in
// [0, code_len) (every tap for ordinary spacings) skip the fmod: fmod of a
// value already inside its period is that value, so the result is the same.
inline float replica(const dll_state_t* d, double p) {
    const double two_l = 2.0 * (double)d->code_len;
    double u = 2.0 * p - 0.5;
    if (!(u >= 0.0 && u < two_l)) {
        u = std::fmod(u, two_l);
        if (u < 0.0) u += two_l;
    }
    // A non-finite position (a NaN or infinite spacing) yields a NaN replica
    // rather than an undefined conversion.
    if (!(u >= 0.0 && u < two_l)) return NAN;
    uint64_t h = (uint64_t)u;
    double c0 = chip(d, h >> 1);
    double c1 = (h + 1 >= 2 * d->code_len) ? chip(d, 0) : chip(d, (h + 1) >> 1);
    return (float)(c0 + (c1 - c0) * (u - (double)h));
}

inline void clear_acc(dll_state_t* d) { d->acc_e = d->acc_p = d->acc_l = d->acc_o = dll_cf32(0.0f, 0.0f); }

void clear_lock_stat(dll_state_t* d) {
    d->noise_est = d->pwr_sum = d->lock_stat = 0.0;
    d->noise_run = 0;
    d->look_count = d->noise_count = 0;
    lockdet_reset(&d->lock_det);
}

// The symbol search starts again (no winner, no partials, no window used)
// and the lock detector's looks are discarded.
void restart_search(dll_state_t* d) {
    d->best_hyp = d->ring_count = d->steer_mark = 0;
    clear_lock_stat(d);
}

// Symbol-period geometry (all 0 with the mode off, as the restore expects).
void set_symbol_fields(dll_state_t* d, double P, uint64_t L, uint64_t H, uint64_t ring) {
    d->partials_per_symbol = P;
    d->symbol_window = L;
    d->hyp_count = H;
    d->ring_size = ring;
    restart_search(d);
}

void set_coefficients(dll_state_t* d) {
    // The integrator and the proportional term are both in chips per epoch:
    // spread over the epoch's sps x code_len samples, a correction of c chips
    // is c x a / code_len periods per sample.  The combined window of several
    // segments is the same epoch-long correlation as one segment's dump, with
    // the same discriminator slope, so both shapes steer alike and realise the
    // same bandwidth and damping.  With several segments the rate read-out
    // includes the proportional term (the NCO's rate over the next epoch).
    const double a = d->nominal_inc;
    const double L = (double)d->code_len;
    d->c_int_inc = a / L;
    d->c_prop_inc = a / L;
    d->c_int_rate = 1.0 / L;
    d->c_prop_rate = d->segments >= 2 ? 1.0 / L : 0.0;
}

// ---- discriminator slope ---------------------------------------------------------
// The early-late discriminator's slope at the lock point is not 1: it depends
// on the spacing, on the chip as sampled at sps (and on where the samples sit
// against the chip boundaries), and on how often the code changes sign.  The
// loop divides it out, so bn and zeta are what a loop realises in every
// configuration.  The model: rectangular chips, each sample their average
// over its own interval (1/sps), chips correlated as this code's chips are.

// Replica of one chip at offset p from its start: 1 over its middle half,
// ramping across each boundary over half a chip.
inline double replica_basis(double p) {
    const double v = std::fmin(2.0 * p + 0.5, 2.5 - 2.0 * p);
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

// Share of a sample of width w centred at q that falls on the chip [0, 1).
inline double sample_share(double q, double w) {
    const double lo = std::fmax(q - 0.5 * w, 0.0), hi = std::fmin(q + 0.5 * w, 1.0);
    return hi > lo ? (hi - lo) / w : 0.0;
}

inline uint64_t slope_positions(const dll_state_t* d) {
    return d->sps < DLL_SLOPE_POSITIONS ? d->sps : DLL_SLOPE_POSITIONS;
}

// Expected correlation per sample of the replica tau chips ahead of the
// signal, for samples centred at (n + phi)/positions chips past a boundary.
double expected_corr(const dll_state_t* d, double tau, double phi) {
    const uint64_t n_pos = slope_positions(d);
    const double w = 1.0 / (double)d->sps;
    double sum = 0.0;
    for (uint64_t n = 0; n < n_pos; ++n) {
        const double q = ((double)n + phi) / (double)n_pos;
        for (int k = -1; k <= 1; ++k) {
            const double b = sample_share(q - (double)k, w);
            if (b == 0.0) continue;
            for (int j = -3; j <= 3; ++j) {
                const double a = replica_basis(q + tau - (double)j);
                if (a != 0.0) sum += d->code_acf[j > k ? j - k : k - j] * a * b;
            }
        }
    }
    return sum / (double)n_pos;
}

// The discriminator's slope in error per chip at the lock point (the mean of
// its one-sided slopes where the correlation has a corner there).
double slope_at(const dll_state_t* d, double phi) {
    const double h = 1e-3, s = d->spacing;
    double e[2];
    for (int i = 0; i < 2; ++i) {
        const double eps = i ? h : -h;
        const double E = expected_corr(d, s - eps, phi);
        const double L = expected_corr(d, -s - eps, phi);
        const double P = expected_corr(d, -eps, phi);
        e[i] = 0.5 * (E * E - L * L) / (P * P);
    }
    return (e[1] - e[0]) / (2.0 * h);
}

// The code's cyclic autocorrelation at lags 0..4, from (at most) its first
// 65536 chips.
void set_code_acf(dll_state_t* d) {
    const uint64_t L = d->code_len, n = L < 65536 ? L : 65536;
    for (uint64_t m = 0; m < 5; ++m) {
        double s = 0.0;
        for (uint64_t i = 0; i < n; ++i) s += chip(d, i) * chip(d, (i + m) % L);
        d->code_acf[m] = s / (double)n;
    }
}

// The slope table over one sample of alignment.  An alignment at which the
// discriminator is nearly blind is steered at no more than four times the
// mean gain; a code without a usable slope anywhere (one that never changes
// sign) is steered by the raw discriminator.
void set_slope_table(dll_state_t* d) {
    double mean = 0.0;
    for (int i = 0; i < DLL_SLOPE_TABLE; ++i) {
        double k = slope_at(d, (double)i / DLL_SLOPE_TABLE);
        if (!std::isfinite(k)) k = 0.0;
        d->slope_tab[i] = k;
        mean += k;
    }
    mean /= DLL_SLOPE_TABLE;
    for (int i = 0; i < DLL_SLOPE_TABLE; ++i)
        d->slope_tab[i] = mean > 1e-6 ? std::fmax(d->slope_tab[i], 0.25 * mean) : 1.0;
    d->slope_tab[DLL_SLOPE_TABLE] = d->slope_tab[0];
}

// Reciprocal slope at the alignment of the last sample's prompt.
inline double slope_norm(const dll_state_t* d) {
    const uint32_t mid = d->phase - d->phase_inc + (d->phase_inc >> 1);
    const double x = (double)mid * ((double)d->code_len * TWO_M32) * (double)slope_positions(d);
    const double t = (x - std::floor(x)) * DLL_SLOPE_TABLE;
    int i = (int)t;
    if (i > DLL_SLOPE_TABLE - 1) i = DLL_SLOPE_TABLE - 1;
    const double k = d->slope_tab[i] + (d->slope_tab[i + 1] - d->slope_tab[i]) * (t - (double)i);
    return 1.0 / k;
}

// Geometry derived from code_len, sps and segments (create and restore).
void set_geometry(dll_state_t* d) {
    d->nominal_inc = 1.0 / ((double)d->sps * (double)d->code_len);
    d->seg_chips = (1.0 / (double)d->segments) * (double)d->code_len;
    d->seg_samples = (1.0 / (double)d->segments) * ((double)d->sps * (double)d->code_len);
    set_coefficients(d);
}

void default_lock(dll_state_t* d) {
    d->n_looks = 20;
    d->alpha = det_ema_alpha(0.0, 33.11117842662506);
    double thr = det_threshold_noncoherent(0.001, 20);
    lockdet_configure(&d->lock_det, thr, thr, (uint32_t)det_verify_count(0.001, 1e-6), 2);
    clear_lock_stat(d);
}

void free_segment_arrays(dll_state_t* d) {
    dll_cf32** arrs[] = {&d->part_p, &d->part_e, &d->part_l, &d->part_csum, &d->prev_tail, &d->prev_e, &d->prev_l};
    for (auto a : arrs) {
        std::free(*a);
        *a = nullptr;
    }
}

void free_symbol_buffers(dll_state_t* d) {
    std::free(d->ring_p);
    std::free(d->ring_o);
    std::free(d->ring_e);
    std::free(d->ring_l);
    std::free(d->hyp_energy);
    d->ring_p = d->ring_o = d->ring_e = d->ring_l = nullptr;
    d->hyp_energy = nullptr;
}

void restart(dll_state_t* d) {
    d->phase = phase_word(d->init_chip / (double)d->code_len);
    d->phase_inc = phase_word(d->nominal_inc);
    d->code_phase = d->init_chip;
    d->code_rate = 1.0;
    clear_acc(d);
    d->last_error = 0.0;
    d->seg_index = 0;
    d->close_pending = 0;
    d->skip_to_wrap = 0;
    d->have_prev = 0;
    d->rng = (uint32_t)d->code_len ^ 0x2545F491u;
    dll_draw_noise_tap(d);
    restart_search(d);
    if (d->partials_per_symbol > 0.0) {
        for (uint64_t i = 0; i < d->ring_size; ++i)
            d->ring_p[i] = d->ring_o[i] = d->ring_e[i] = d->ring_l[i] = dll_cf32(0.0f, 0.0f);
        std::memset(d->hyp_energy, 0, (size_t)d->hyp_count * sizeof(double));
    }
}

// Discriminator: normalised early-minus-late power, clamped to [-1, 1];
// NaN when a correlation is not finite (a non-finite sample in its span).
inline double discriminator(dll_cf32 E, dll_cf32 L, double p_mag) {
    double e_mag = (double)hypotf(E.real(), E.imag());
    double l_mag = (double)hypotf(L.real(), L.imag());
    if (!(e_mag < INFINITY && l_mag < INFINITY && p_mag < INFINITY)) return NAN;
    double e = 0.5 * (e_mag * e_mag - l_mag * l_mag) / (p_mag * p_mag + 1e-12);
    if (e > 1.0) e = 1.0;
    else if (e < -1.0) e = -1.0;
    return e;
}

// The integrator commands a fractional rate deviation of integ x scale /
// code_len: one of a whole nominal rate or more (an NCO stopped or running
// backwards) is no code the loop tracks, so an update that would take it
// there is not taken, and a blob holding one is refused.
inline bool integ_in_range(const dll_state_t* d, double integ, double scale) {
    return std::fabs(integ * scale) < (double)d->code_len;
}

// A non-finite error (an epoch that held a non-finite sample) updates
// nothing: the loop coasts at its rate.  Nor is an update taken whose
// integrator, rate or increment would not be finite (non-finite gains or
// aid): a stalled NCO could never close another epoch.
void loop_update(dll_state_t* d, double e) {
    if (std::isnan(e)) return;
    d->last_error = e;
    d->steer_sum += e;
    d->steer_count += 1;
    if (d->coast) return;
    // Without code lock the integrator first leaks back to the nominal rate
    // (at twice its gain, as the timing loops'): noise alone would otherwise
    // walk it off to a rate the loop cannot pull in from when the code is
    // handed over.
    double integ0 = d->loop.integ;
    if (!d->lock_det.locked) {
        const double leak = 2.0 * d->loop.ki;
        if (leak > 0.0 && leak < 0.5) integ0 -= integ0 * leak;
    }
    const double es = e * slope_norm(d);
    const double integ = d->loop.ki * es + integ0;
    const double prop = es * d->loop.kp;
    const double rate = (prop * d->c_prop_rate + integ * d->c_int_rate) * d->steer_scale + 1.0;
    const double inc = (d->rate_aid + 1.0) * d->nominal_inc + (integ * d->c_int_inc + prop * d->c_prop_inc) * d->steer_scale;
    if (!(std::isfinite(rate) && std::isfinite(inc) && integ_in_range(d, integ, d->steer_scale))) return;
    const uint32_t w = phase_word(inc);
    if (w == 0) return;
    d->loop.integ = integ;
    d->code_rate = rate;
    d->phase_inc = w;
}

inline double mag_f(dll_cf32 z) { return (double)hypotf(z.real(), z.imag()); }

void emit_telemetry(dll_state_t* d) {
    ov_tlm_emit(d->tlm, d->id_e, d->last_error);
    ov_tlm_emit(d->tlm, d->id_rate, d->code_rate);
    ov_tlm_emit(d->tlm, d->id_lock, d->lock_stat);
    ov_tlm_emit(d->tlm, d->id_locked, d->lock_det.locked ? 1.0 : 0.0);
}

inline void put(dll_cf32* out, uint64_t cap, uint64_t* k, dll_cf32 v) {
    if (*k < cap) out[*k] = v;
    *k += 1;
}

template <bool TLM>
void close_single(dll_state_t* d, dll_cf32* out, uint64_t cap, uint64_t* k) {
    double e = discriminator(d->acc_e, d->acc_l, mag_f(d->acc_p));
    loop_update(d, e);
    float inv = 1.0f / (float)((double)d->sps * (double)d->code_len);
    dll_cf32 P = d->acc_p * inv;
    dll_cf32 O = d->acc_o * inv;
    dll_lock_look(d, P, O);
    put(out, cap, k, P);
    clear_acc(d);
    dll_draw_noise_tap(d);
    if (TLM) emit_telemetry(d);
}

template <bool TLM>
void close_epoch(dll_state_t* d, dll_cf32* out, uint64_t cap, uint64_t* k) {
    const uint64_t S = d->segments;
    const double N = (double)d->sps * (double)d->code_len;
    dll_cf32 c(0.0f, 0.0f);
    for (uint64_t i = 0; i < S; ++i) {
        c += d->part_p[i];
        d->part_csum[i] = c;
    }
    dll_cf32 W = d->part_csum[S - 1];
    double best = mag_f(W) / N;
    uint64_t best_s = 0;
    if (d->have_prev) {
        for (uint64_t s = S - 1; s >= 1; --s) {
            dll_cf32 Ws = d->prev_tail[s - 1] + d->part_csum[S - 1 - s];
            double m = mag_f(Ws) / N;
            if (m > best) {
                best = m;
                best_s = s;
            }
        }
    }
    if (d->partials_per_symbol <= 0.0) {
        dll_cf32 Ew(0.0f, 0.0f), Lw(0.0f, 0.0f);
        for (uint64_t i = S - best_s; i < S; ++i) {
            Ew += d->prev_e[i];
            Lw += d->prev_l[i];
        }
        for (uint64_t i = 0; i + best_s < S; ++i) {
            Ew += d->part_e[i];
            Lw += d->part_l[i];
        }
        double e = discriminator(Ew, Lw, best * N);
        loop_update(d, e);
    }
    float scale = (float)(best > 0.0 ? d->seg_samples * best : d->seg_samples);
    for (uint64_t i = 0; i < S; ++i) put(out, cap, k, d->part_p[i] / scale);
    dll_cf32 t(0.0f, 0.0f);
    for (uint64_t i = 0; i < S; ++i) {
        t += d->part_p[S - 1 - i];
        d->prev_tail[i] = t;
    }
    std::memcpy(d->prev_e, d->part_e, (size_t)S * sizeof(dll_cf32));
    std::memcpy(d->prev_l, d->part_l, (size_t)S * sizeof(dll_cf32));
    d->have_prev = 1;
    d->seg_index = 0;
    d->close_pending = 0;
    dll_draw_noise_tap(d);
    if (TLM) emit_telemetry(d);
}

// Bookkeeping after a sample that may close something (a wrap, a pending
// close, a pending skip, or a partial boundary). Returns with the record's
// fields current.
template <bool MULTI, bool TLM>
void bookkeep(dll_state_t* d, bool wrapped, dll_cf32* out, uint64_t cap, uint64_t* k) {
    // A skipped stretch ends at the wrap, where the epoch starts afresh (with
    // one segment seg_index is always 0).
    if (d->skip_to_wrap) {
        if (wrapped) {
            d->skip_to_wrap = 0;
            d->seg_index = 0;
            clear_acc(d);
        }
        return;
    }
    if (!MULTI) {
        if (d->close_pending || wrapped) {
            d->close_pending = 0;
            close_single<TLM>(d, out, cap, k);
        }
        return;
    }
    const uint64_t S = d->segments;
    while (d->seg_index < S) {
        const uint64_t kk = d->seg_index;
        bool close;
        if (d->close_pending) close = true;
        // A wrap ends the epoch: a partial whose boundary the NCO stepped
        // over (a rate far above nominal) closes on it rather than waiting
        // for a code phase the next epoch would reach only at its own end.
        else if (kk + 1 < S) close = wrapped || d->code_phase >= (double)(kk + 1) * d->seg_chips;
        else {
            // One wrap closes one epoch: a loop driven to an increment near a
            // whole period must not close epochs on one sample forever.
            close = wrapped;
            wrapped = false;
        }
        if (!close) break;
        const float inv = 1.0f / (float)d->seg_samples;
        dll_cf32 P = d->acc_p * inv, O = d->acc_o * inv, E = d->acc_e * inv, Lt = d->acc_l * inv;
        if (d->partials_per_symbol > 0.0) dll_lookback_step(d, P, O, E, Lt);
        else dll_lock_look(d, P, O);
        d->part_p[kk] = d->acc_p;
        d->part_e[kk] = d->acc_e;
        d->part_l[kk] = d->acc_l;
        clear_acc(d);
        d->seg_index = kk + 1;
        if (d->seg_index == S) close_epoch<TLM>(d, out, cap, k);
    }
}

// The per-sample loop keeps the NCO and the accumulators in locals and
// touches the record only when something may close.
template <bool MULTI, bool TLM>
uint64_t run(dll_state_t* d, const dll_cf32* x, uint64_t n, dll_cf32* out, uint64_t cap) {
    uint64_t k = 0;
    const double L = (double)d->code_len;
    const double chips_per_word = L * TWO_M32;
    const double spacing = d->spacing;
    uint32_t phase = d->phase, inc = d->phase_inc;
    dll_cf32 ao = d->acc_o, ap = d->acc_p, ae = d->acc_e, al = d->acc_l;
    double noff = d->noise_off;
    // Code phase at which the partial in progress closes (never, for the last
    // partial of an epoch and for one segment: those close on a wrap).
    auto next_boundary = [&]() {
        return (MULTI && d->seg_index + 1 < d->segments) ? (double)(d->seg_index + 1) * d->seg_chips : INFINITY;
    };
    // Hand the NCO and the accumulators back to the record.
    auto store = [&]() {
        d->phase = phase;
        d->code_phase = chips_per_word * (double)phase;
        d->acc_o = ao;
        d->acc_p = ap;
        d->acc_e = ae;
        d->acc_l = al;
    };
    double boundary = next_boundary();
    bool pending = d->close_pending || d->skip_to_wrap;
    for (uint64_t i = 0; i < n; ++i) {
        const dll_cf32 s = x[i];
        const uint32_t mid = phase + (inc >> 1);
        const double q = (double)mid * chips_per_word;
        double pn = q + noff;
        if (pn >= L) pn -= L;
        double pe = q + spacing;
        if (pe >= L) pe -= L;
        double pl = q - spacing;
        if (pl < 0.0) pl += L;
        ao += replica(d, pn) * s;
        ap += replica(d, q) * s;
        ae += replica(d, pe) * s;
        al += replica(d, pl) * s;
        const uint32_t old = phase;
        phase = old + inc;
        const bool wrapped = phase < old;
        if (!wrapped && !pending && !(MULTI && chips_per_word * (double)phase >= boundary)) continue;
        store();
        bookkeep<MULTI, TLM>(d, wrapped, out, cap, &k);
        inc = d->phase_inc;
        ao = d->acc_o;
        ap = d->acc_p;
        ae = d->acc_e;
        al = d->acc_l;
        noff = d->noise_off;
        boundary = next_boundary();
        pending = d->close_pending || d->skip_to_wrap;
    }
    store();
    return k < cap ? k : cap;
}

}  // namespace

dll_state_t* dll_create(const uint8_t* code, uint64_t code_len, uint64_t sps, double init_chip, double bn,
                        double zeta, double spacing, uint64_t segments) {
    if (code == nullptr || code_len == 0 || segments == 0 || segments > DLL_MAX_SEGMENTS) return nullptr;
    if (sps == 0) sps = 1;
    uint64_t epoch;
    if (__builtin_mul_overflow(sps, code_len, &epoch) || epoch > DLL_MAX_EPOCH_SAMPLES || segments > epoch)
        return nullptr;
    dll_state_t* d = (dll_state_t*)std::calloc(1, sizeof(dll_state_t));
    if (!d) return nullptr;
    d->code = (uint8_t*)std::malloc((size_t)code_len);
    if (!d->code) {
        std::free(d);
        return nullptr;
    }
    std::memcpy(d->code, code, (size_t)code_len);
    d->owns_code = 1;
    d->code_len = code_len;
    d->sps = sps;
    d->spacing = spacing;
    d->init_chip = init_chip;
    d->bn = bn;
    d->zeta = zeta;
    d->noise_guard = spacing + 2.0;
    loop_filter_configure(&d->loop, bn, zeta, 1.0);
    d->steer_scale = 1.0;
    d->segments = segments;
    set_geometry(d);
    set_code_acf(d);
    set_slope_table(d);
    default_lock(d);
    if (segments >= 2) {
        dll_cf32** arrs[] = {&d->part_p, &d->part_e, &d->part_l, &d->part_csum, &d->prev_tail, &d->prev_e, &d->prev_l};
        for (auto a : arrs) {
            *a = (dll_cf32*)std::calloc((size_t)segments, sizeof(dll_cf32));
            if (!*a) {
                dll_destroy(d);
                return nullptr;
            }
        }
    }
    restart(d);
    return d;
}

void dll_destroy(dll_state_t* d) {
    if (!d) return;
    if (d->owns_code) std::free(d->code);
    free_segment_arrays(d);
    free_symbol_buffers(d);
    std::free(d);
}

void dll_reset(dll_state_t* d) {
    loop_filter_reset(&d->loop);
    restart(d);
}

uint64_t dll_max_out(const dll_state_t* d, uint64_t n) {
    if (d->segments < 2 || n == 0) return n;
    uint64_t r;
    if (n == UINT64_MAX || __builtin_mul_overflow(n + 1, d->segments, &r)) return UINT64_MAX;
    return r;
}

uint64_t dll_steps(dll_state_t* d, const dll_cf32* x, uint64_t n, dll_cf32* out, uint64_t cap) {
    if (n == 0) return 0;
    if (d->segments >= 2) return d->tlm ? run<true, true>(d, x, n, out, cap) : run<true, false>(d, x, n, out, cap);
    return d->tlm ? run<false, true>(d, x, n, out, cap) : run<false, false>(d, x, n, out, cap);
}

void dll_configure(dll_state_t* d, double bn, double zeta) {
    d->bn = bn;
    d->zeta = zeta;
    loop_filter_configure(&d->loop, bn, zeta, d->loop.t);
}

void dll_set_bn(dll_state_t* d, double bn) { dll_configure(d, bn, d->zeta); }

void dll_set_rate_aid(dll_state_t* d, double rate_aid) {
    d->rate_aid = rate_aid;
    if (d->coast) {
        double g = d->held_valid ? d->held.integ : d->loop.integ;
        const uint32_t w = phase_word((rate_aid + 1.0) * d->nominal_inc + d->c_int_inc * d->steer_scale * g);
        if (w != 0) d->phase_inc = w;  // a stopped NCO would close no epoch again
    }
}

double dll_take_error(dll_state_t* d) {
    double r = d->steer_count ? d->steer_sum / (double)d->steer_count : NAN;
    d->steer_sum = 0.0;
    d->steer_count = 0;
    return r;
}

void dll_set_code_phase(dll_state_t* d, double chips) {
    const double L = (double)d->code_len;
    double x = std::fmod(chips, L);
    if (x < 0.0) x += L;
    double c = std::fmod(L / 2.0 - d->code_phase + x, L);
    if (c < 0.0) c += L;
    c = c - L / 2.0 + d->code_phase;
    if (c >= L) {
        if (d->skip_to_wrap) d->skip_to_wrap = 0;
        else d->close_pending = 1;
    } else if (c < 0.0) {
        if (d->close_pending) d->close_pending = 0;
        else d->skip_to_wrap = 1;
    }
    d->phase = phase_word(x / L);
    d->code_phase = x;
}

int dll_set_telemetry(dll_state_t* d, ov_tlm* ctx, const char* prefix, uint32_t decim) {
    static const char* const PROBES[] = {"e", "rate", "lock", "locked"};
    int32_t ids[4] = {d->id_e, d->id_rate, d->id_lock, d->id_locked};
    int rc = ov_tlm_attach(&d->tlm, ids, ctx, prefix, "code", PROBES, 4, decim);
    d->id_e = ids[0];
    d->id_rate = ids[1];
    d->id_lock = ids[2];
    d->id_locked = ids[3];
    return rc;
}

// ---- code-lock detector -------------------------------------------------------
void dll_draw_noise_tap(dll_state_t* d) {
    double g = d->noise_guard + 0.999;
    uint64_t m = ov_f2u64(g);
    if (m >= d->code_len || d->code_len <= 2 * m) {
        d->noise_off = 0.0;
        return;
    }
    uint32_t x = d->rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    d->rng = x;
    uint64_t r64 = d->code_len - 2 * m;
    uint32_t r = (uint32_t)r64;  // code_len is capped below 2^32
    uint32_t k = x < r ? x : x % r;
    d->noise_off = (double)(m + k);
}

namespace {
// One noise power into the average (see NOISE_CLIP).  The weight is at
// most 1, so the average stays a finite non-negative number whatever
// alpha a caller configured.
void noise_look(dll_state_t* d, double o2) {
    if (d->noise_count >= NOISE_SETTLED) {
        const double est = d->noise_est;
        if (o2 > NOISE_CLIP * est) d->noise_run = d->noise_run > 0 ? d->noise_run + 1 : 1;
        else if (o2 * NOISE_CLIP < est) d->noise_run = d->noise_run < 0 ? d->noise_run - 1 : -1;
        else d->noise_run = 0;
        if (d->noise_run >= NOISE_RESTART || d->noise_run <= -NOISE_RESTART) {
            d->noise_run = 0;
            d->noise_count = 0;
        } else if (o2 > NOISE_CLIP * est) {
            o2 = NOISE_CLIP * est;
        }
    }
    d->noise_count += 1;
    double w = 1.0 / (double)d->noise_count;
    if (d->alpha > w) w = d->alpha;
    if (w > 1.0) w = 1.0;
    d->noise_est = d->noise_est + (o2 - d->noise_est) * w;
}
}  // namespace

// A look whose noise tap is not finite leaves the noise average alone; one
// whose prompt is not finite counts with no power, so a stream of such
// looks lets the lock drop rather than hold it.
void dll_lock_look(dll_state_t* d, dll_cf32 P, dll_cf32 O) {
    const double o2 = (double)O.real() * (double)O.real() + (double)O.imag() * (double)O.imag();
    if (o2 < INFINITY) noise_look(d, o2);
    double p2 = (double)P.real() * (double)P.real() + (double)P.imag() * (double)P.imag();
    if (!(p2 < INFINITY)) p2 = 0.0;
    d->pwr_sum += p2;
    d->look_count += 1;
    if (d->look_count < d->n_looks) return;
    double ne = std::fmax(d->noise_est, 1e-12);
    double ratio = 2.0 * d->pwr_sum / ne;
    d->lock_stat = std::sqrt(ratio);
    double R = (ratio >= 0.0) ? d->lock_stat : -INFINITY;
    lockdet_step(&d->lock_det, R);
    d->pwr_sum = 0.0;
    d->look_count = 0;
}

int dll_configure_lock(dll_state_t* d, double pfa, uint64_t n_looks, double ref_snr_db) {
    if (!(pfa > 0.0 && pfa < 1.0)) return OV_EINVAL;
    uint64_t n = n_looks ? n_looks : 1;
    // The threshold takes the count as a 32-bit integer.
    if (n > DLL_MAX_LOOKS) return OV_EINVAL;
    if (!(ref_snr_db > 0.0)) {
        double big = 64.0 * (double)n;
        if (big < 2048.0) big = 2048.0;
        ref_snr_db = 10.0 * std::log10(big - 1.0);
    }
    d->alpha = det_ema_alpha(0.0, ref_snr_db);
    double thr = det_threshold_noncoherent(pfa, (int)n);
    uint32_t n_up = (uint32_t)det_verify_count(pfa, 0.001 * pfa);
    lockdet_configure(&d->lock_det, thr, thr, n_up, 2);
    d->n_looks = n;
    clear_lock_stat(d);
    return OV_OK;
}

int dll_configure_lock_raw(dll_state_t* d, double up_thresh, double down_thresh, uint64_t n_looks, double alpha,
                           uint32_t n_up, uint32_t n_down) {
    // The restore refuses counts beyond the cap: so must this.
    if (n_looks > DLL_MAX_LOOKS) return OV_EINVAL;
    lockdet_configure(&d->lock_det, up_thresh, down_thresh, n_up, n_down);
    d->n_looks = n_looks ? n_looks : 1;
    d->alpha = alpha;
    clear_lock_stat(d);
    return OV_OK;
}

int dll_set_lock_verify(dll_state_t* d, uint32_t n_up, uint32_t n_down) {
    if (n_up == 0 || n_down == 0) return OV_EINVAL;
    lockdet_configure(&d->lock_det, d->lock_det.up_thresh, d->lock_det.down_thresh, n_up, n_down);
    lockdet_reset(&d->lock_det);
    return OV_OK;
}

// ---- symbol-period mode ---------------------------------------------------------
namespace {
void symbol_mode_off(dll_state_t* d) {
    free_symbol_buffers(d);
    set_symbol_fields(d, 0.0, 0, 0, 0);
    d->loop.integ = d->loop.integ / d->loop.t;
    loop_filter_configure(&d->loop, d->bn, d->zeta, 1.0);
    d->steer_scale = 1.0;
}

// Window length, hypothesis count and ring size for a period P >= 2, or false
// when P is not finite or needs more hypotheses than the cap.
bool symbol_geometry(uint64_t segments, double P, uint64_t* L, uint64_t* H, uint64_t* ring) {
    if (!(P >= 2.0) || !(P <= (double)DLL_MAX_HYPOTHESES)) return false;
    uint64_t fl = (uint64_t)std::floor(P);
    uint64_t l = fl - 1;
    if (l > 4 * segments) l = 4 * segments;
    uint64_t h = (uint64_t)std::ceil(P);
    uint64_t need = 2 * (l + h) + 2;
    uint64_t r = 1;
    while (r < need) r <<= 1;
    *L = l;
    *H = h;
    *ring = r;
    return true;
}
}  // namespace

int dll_set_symbol_period(dll_state_t* d, double P) {
    if (!(P > 0.0)) {
        // P <= 0 turns the mode off; a NaN period is refused like any other
        // unusable one.
        if (std::isnan(P)) return OV_EINVAL;
        symbol_mode_off(d);
        return OV_OK;
    }
    uint64_t L, H, rs;
    if (d->segments < 2 || !symbol_geometry(d->segments, P, &L, &H, &rs)) return OV_EINVAL;
    if (!(d->bn <= dll_bn_max(d->segments, P))) return OV_EINVAL;
    free_symbol_buffers(d);
    d->ring_p = (dll_cf32*)std::calloc((size_t)rs, sizeof(dll_cf32));
    d->ring_o = (dll_cf32*)std::calloc((size_t)rs, sizeof(dll_cf32));
    d->ring_e = (dll_cf32*)std::calloc((size_t)rs, sizeof(dll_cf32));
    d->ring_l = (dll_cf32*)std::calloc((size_t)rs, sizeof(dll_cf32));
    d->hyp_energy = (double*)std::calloc((size_t)H, sizeof(double));
    if (!d->ring_p || !d->ring_o || !d->ring_e || !d->ring_l || !d->hyp_energy) {
        symbol_mode_off(d);
        return OV_EINVAL;
    }
    set_symbol_fields(d, P, L, H, rs);
    d->hyp_alpha = HYP_ALPHA;
    double x = P / (double)d->segments;
    d->loop.integ = d->loop.integ * x / d->loop.t;
    loop_filter_configure(&d->loop, d->bn, d->zeta, x);
    d->steer_scale = 1.0 / x;
    return OV_OK;
}

uint64_t dll_symbol_window(const dll_state_t* d) { return d->partials_per_symbol > 0.0 ? d->symbol_window : 0; }

namespace {
// True when the window starting at partial `start` begins exactly at a symbol
// boundary under hypothesis h.
inline bool at_boundary(double start, double h, double P) {
    double m = std::floor((start - h) / P + 0.5);
    return m >= 0.0 && start == std::floor(h + 0.5 + m * P);
}
}  // namespace

void dll_lookback_step(dll_state_t* d, dll_cf32 P, dll_cf32 O, dll_cf32 E, dll_cf32 L) {
    const uint64_t mask = d->ring_size - 1;
    const uint64_t j = d->ring_count;
    d->ring_p[j & mask] = P;
    d->ring_o[j & mask] = O;
    d->ring_e[j & mask] = E;
    d->ring_l[j & mask] = L;
    d->ring_count = j + 1;
    const uint64_t Lw = d->symbol_window;
    if (j + 1 < Lw) return;
    const uint64_t start = j + 1 - Lw;
    const double Pp = d->partials_per_symbol;
    const double st = (double)start;
    for (uint64_t h = 0; h < d->hyp_count; ++h) {
        if (!at_boundary(st, (double)h, Pp)) continue;
        dll_cf32 W(0.0f, 0.0f);
        for (uint64_t i = start; i <= j; ++i) W += d->ring_p[i & mask];
        double w2 = (double)W.real() * (double)W.real() + (double)W.imag() * (double)W.imag();
        // A window over a non-finite partial is skipped; an outsized one is
        // clipped, so one impulse cannot hand the search to its hypothesis.
        if (!(w2 < INFINITY)) continue;
        const double lead = d->hyp_energy[d->best_hyp];
        if (lead > 0.0 && w2 > HYP_CLIP * lead) w2 = HYP_CLIP * lead;
        d->hyp_energy[h] += (w2 - d->hyp_energy[h]) * d->hyp_alpha;
        if (d->hyp_energy[h] > d->hyp_energy[d->best_hyp]) d->best_hyp = h;
    }
    if (!at_boundary(st, (double)d->best_hyp, Pp)) return;
    if (d->steer_mark != 0 && start < d->steer_mark) return;
    d->steer_mark = j + 1;
    dll_cf32 Pw(0.0f, 0.0f), Ow(0.0f, 0.0f), Ew(0.0f, 0.0f), Lsum(0.0f, 0.0f);
    for (uint64_t i = start; i <= j; ++i) {
        Pw += d->ring_p[i & mask];
        Ow += d->ring_o[i & mask];
        Ew += d->ring_e[i & mask];
        Lsum += d->ring_l[i & mask];
    }
    dll_lock_look(d, Pw, Ow);
    double e = discriminator(Ew, Lsum, mag_f(Pw));
    loop_update(d, e);
}

// ---- state blob ------------------------------------------------------------------
namespace {
// One field list serves the writer and the reader.  `info` marks a value the
// blob carries for its reader's information only (derived again on restore),
// `pad` bytes written as zero and skipped on reading.
struct blob_out {
    ov_wr w;
    void f64(const double& v) { w.f64(v); }
    void u64(const uint64_t& v) { w.u64(v); }
    void u32(const uint32_t& v) { w.u32(v); }
    void i32(const int32_t& v) { w.i32(v); }
    void c(const dll_cf32& z) { w.f32(z.real()), w.f32(z.imag()); }
    void info(double v) { w.f64(v); }
    void pad(size_t n) { w.zeros(n); }
    void lf(const loop_filter& l) { loop_filter_write_fields(w, l); }
    bool ld(const lockdet& l) { return lockdet_write_fields(w, l), true; }
};
struct blob_in {
    ov_rd r;
    void f64(double& v) { v = r.f64(); }
    void u64(uint64_t& v) { v = r.u64(); }
    void u32(uint32_t& v) { v = r.u32(); }
    void i32(int32_t& v) { v = r.i32(); }
    void c(dll_cf32& z) {
        const float re = r.f32();
        z = dll_cf32(re, r.f32());
    }
    void info(double) { r.skip(8); }
    void pad(size_t n) { r.skip(n); }
    void lf(loop_filter& l) { loop_filter_read_fields(r, &l); }
    bool ld(lockdet& l) { return lockdet_read_fields(r, &l); }
};

// The fixed part, offsets 16-703.  False when the lock detector's fields are
// not a record it can hold (reading).
template <class IO, class S>
bool blob_fixed(IO& io, S& s) {
    const double a = 1.0 / ((double)s.sps * (double)s.code_len);
    io.lf(s.loop);
    io.u32(s.phase), io.u32(s.phase_inc), io.info(a), io.pad(16);
    io.u64(s.code_len), io.u64(s.sps);
    io.info(1.0 / (double)s.sps), io.info(s.nominal_inc), io.info(s.nominal_inc * s.nominal_inc);
    io.info(s.nominal_inc / (double)s.code_len), io.info(s.steer_scale);
    io.f64(s.spacing), io.f64(s.code_phase), io.f64(s.code_rate), io.f64(s.rate_aid);
    io.u32(s.coast), io.u32(s.held_valid), io.lf(s.held);
    io.info(s.c_int_inc), io.info(s.c_prop_inc), io.info(s.c_int_rate), io.info(s.c_prop_rate);
    io.f64(s.steer_sum), io.u64(s.steer_count), io.f64(s.init_chip), io.f64(s.bn), io.f64(s.zeta);
    io.c(s.acc_e), io.c(s.acc_p), io.c(s.acc_l), io.f64(s.last_error);
    io.u64(s.segments), io.info(s.seg_chips), io.info(s.seg_samples), io.u64(s.seg_index);
    io.u32(s.close_pending), io.u32(s.skip_to_wrap), io.pad(56);
    io.u32(s.have_prev), io.c(s.acc_o), io.pad(4);
    io.f64(s.noise_off), io.info(s.noise_guard), io.u32(s.rng), io.i32(s.noise_run);
    io.f64(s.noise_est), io.f64(s.alpha), io.f64(s.pwr_sum), io.u64(s.look_count), io.u64(s.n_looks);
    io.f64(s.lock_stat), io.u64(s.noise_count);
    if (!io.ld(s.lock_det)) return false;
    io.f64(s.partials_per_symbol), io.u64(s.symbol_window), io.u64(s.hyp_count), io.u64(s.ring_size);
    io.u64(s.best_hyp), io.u64(s.ring_count), io.u64(s.steer_mark), io.f64(s.hyp_alpha);
    io.pad(44 + 4 + 24);
    return true;
}

// The per-segment arrays (several segments) and the symbol-period buffers
// (while the mode is on), after the fixed part.
template <class IO, class S>
void blob_arrays(IO& io, S& s) {
    if (s.segments >= 2) {
        for (auto a : {s.part_p, s.part_e, s.part_l, s.prev_tail, s.prev_e, s.prev_l})
            for (uint64_t i = 0; i < s.segments; ++i) io.c(a[i]);
    }
    if (s.partials_per_symbol > 0.0) {
        for (auto a : {s.ring_p, s.ring_o, s.ring_e, s.ring_l})
            for (uint64_t i = 0; i < s.ring_size; ++i) io.c(a[i]);
        for (uint64_t i = 0; i < s.hyp_count; ++i) io.f64(s.hyp_energy[i]);
    }
}

size_t bytes_for(uint64_t segments, double P, uint64_t ring_size, uint64_t hyp_count) {
    size_t n = FIXED_BYTES;
    if (segments >= 2) n += 48 * (size_t)segments;
    if (P > 0.0) n += 32 * (size_t)ring_size + 8 * (size_t)hyp_count;
    return n;
}
}  // namespace

size_t dll_state_bytes(const dll_state_t* d) {
    return bytes_for(d->segments, d->partials_per_symbol, d->ring_size, d->hyp_count);
}

void dll_get_state(const dll_state_t* d, uint8_t* out) {
    ov_blob_write_hdr(out, MAGIC, VERSION, dll_state_bytes(d));
    blob_out io{ov_wr{out}};
    blob_fixed(io, *d);
    blob_arrays(io, *d);
}

int dll_set_state(dll_state_t* d, const uint8_t* blob, size_t len) {
    const size_t expect = dll_state_bytes(d);
    if (!ov_blob_check_hdr(blob, len, MAGIC, VERSION, expect)) return OV_EINVAL;
    // Stage the fixed part and check it against the live loop before anything
    // changes: the blob must describe this very code geometry, and every
    // index, count and enum must be one the loop can produce.
    dll_state_t v = *d;
    blob_in io{ov_rd{blob}};
    if (!blob_fixed(io, v)) return OV_EINVAL;
    const uint64_t symbol_window = v.symbol_window, hyp_count = v.hyp_count, ring_size = v.ring_size;

    if (v.code_len != d->code_len || v.sps != d->sps || v.segments != d->segments) return OV_EINVAL;
    // Configuration the loop steers by: in the ranges a caller can set, an
    // NCO that moves, and phases inside the code.  The filter's gains and
    // period are derived below from bn, zeta and the symbol period.
    const double Lc = (double)d->code_len;
    if (!(v.bn >= 0.0 && v.bn <= DLL_BN_MAX) || !(v.zeta > 0.0 && v.zeta <= DLL_ZETA_MAX) ||
        !(v.spacing > 0.0 && v.spacing <= 1.0) || !(v.rate_aid > -1.0 && v.rate_aid < 1.0) || v.phase_inc == 0 ||
        !(v.init_chip >= 0.0 && v.init_chip < Lc) || !(v.code_phase >= 0.0 && v.code_phase <= Lc) ||
        (v.close_pending && v.skip_to_wrap) || v.look_count >= v.n_looks)
        return OV_EINVAL;
    if (v.seg_index >= d->segments) return OV_EINVAL;
    if (v.n_looks < 1 || v.n_looks > DLL_MAX_LOOKS) return OV_EINVAL;
    // Averages and offsets the detector divides by, indexes with or keeps
    // forever: finite and in range, as the loop itself leaves them.
    if (!(v.noise_est >= 0.0 && v.noise_est < INFINITY) || !(v.pwr_sum >= 0.0 && v.pwr_sum < INFINITY) ||
        !(v.noise_off >= 0.0 && v.noise_off < (double)d->code_len) ||
        v.noise_run >= NOISE_RESTART || v.noise_run <= -NOISE_RESTART)
        return OV_EINVAL;
    const bool mode = d->partials_per_symbol > 0.0;
    if ((v.partials_per_symbol > 0.0) != mode) return OV_EINVAL;
    if (mode) {
        uint64_t L, H, rs;
        if (!symbol_geometry(d->segments, v.partials_per_symbol, &L, &H, &rs)) return OV_EINVAL;
        if (hyp_count != d->hyp_count || ring_size != d->ring_size || symbol_window != d->symbol_window ||
            L != d->symbol_window || H != d->hyp_count || rs != d->ring_size)
            return OV_EINVAL;
        if (v.best_hyp >= d->hyp_count || v.steer_mark > v.ring_count) return OV_EINVAL;
        if (!(v.bn <= dll_bn_max(d->segments, v.partials_per_symbol))) return OV_EINVAL;
    } else {
        if (std::isnan(v.partials_per_symbol) || symbol_window != 0 || hyp_count != 0 || ring_size != 0 ||
            v.best_hyp != 0)
            return OV_EINVAL;
        v.partials_per_symbol = 0.0;
    }

    if (mode) {
        // The hypothesis energies are averages of window powers.
        ov_rd h{blob};
        h.skip(FIXED_BYTES - 16 + (d->segments >= 2 ? 48 * (size_t)d->segments : 0) + 32 * (size_t)d->ring_size);
        for (uint64_t i = 0; i < d->hyp_count; ++i) {
            const double e = h.f64();
            if (!(e >= 0.0 && e < INFINITY)) return OV_EINVAL;
        }
    }

    // Apply: the fixed part, the derived geometry, then the arrays.  The
    // search's weight is a constant of the mode (another would let the
    // energies diverge or turn NaN).
    if (mode) v.hyp_alpha = HYP_ALPHA;
    v.noise_guard = v.spacing + 2.0;
    v.steer_scale = mode ? (double)d->segments / v.partials_per_symbol : 1.0;
    if (!integ_in_range(d, v.loop.integ, v.steer_scale) || !integ_in_range(d, v.held.integ, v.steer_scale))
        return OV_EINVAL;
    loop_filter_configure(&v.loop, v.bn, v.zeta, mode ? v.partials_per_symbol / (double)d->segments : 1.0);
    const bool same_spacing = v.spacing == d->spacing;
    *d = v;
    set_geometry(d);
    if (!same_spacing) set_slope_table(d);
    blob_arrays(io, *d);
    return OV_OK;
}
