#include "track/carrier_nda.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "detection/det_stats.h"
#include "track/nda.h"

namespace {

const char CNDA_MAGIC[4] = {'C', 'N', 'D', 'A'};
constexpr uint16_t CNDA_VERSION = 5;
constexpr double INV_2PI = 0.15915494309189535;

const char* const PROBES[CARRIER_NDA_PROBES] = {"lock", "e", "freq", "locked"};

void boxcar_init(boxcar* b, uint64_t len, double scale) {
    if (len == 0) len = 1;
    if (len > BOXCAR_MAX) len = BOXCAR_MAX;
    b->len = len;
    b->inv_len = 1.0 / (double)len;
    b->scale = scale;
    b->gain = (float)(b->inv_len * scale);
    b->idx = 0;
    b->sum = cf32(0.0f, 0.0f);
    for (cf32& v : b->hist) v = cf32(0.0f, 0.0f);
}

// The gain rule designs for a discriminator of unit slope in radians and an
// NCO in radians.  The M-th-power discriminator gives (2/M) sin(M theta),
// slope 2 at lock for every M, and the NCO here counts cycles: so both gains
// are divided by 2 and by 2 pi.  On M-PSK the arm's windows that straddle a
// symbol change (arm_len - 1 of every sps) hold a mix of two symbols whose
// M-th power points off the carrier: the slope is 2 E[cos(M phi)] over the
// arm outputs' data angles phi, which falls with the arm's share of a symbol
// and with M (QPSK 0.84 at 2 of 8 samples, 0.38 at 2 of 2; 8-PSK down to
// 0.15), and the loop's bandwidth and damping fell with it.  The gains are
// divided by that mean too, worked out for the geometry, so the loop
// realises the bandwidth and damping it is given on M-PSK at high SNR (a
// bare carrier, with no straddles, runs wider by 1/slope; noise and band-
// limited pulses lower the slope further, by the mean look they leave).
constexpr double GAIN_SCALE = 0.5 * INV_2PI;

void configure_gains(carrier_nda* c, double bn) {
    loop_filter_configure(&c->lf, bn, c->zeta, 1.0);
    c->lf.kp *= GAIN_SCALE / c->slope;
    c->lf.ki *= GAIN_SCALE / c->slope;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A running sum that a sample many orders above the rest of the window has
// passed through keeps that sample's rounding error after it leaves (a 1e30
// sample leaves nothing of the others).  The arm output's power, which the
// discriminator needs anyway, shows it: when it falls by more than 2^24 in
// one sample (the leaving sample was over 2^12 times what stays) or is not
// finite, the sum is formed afresh from the history.  Among comparable
// samples, as at every normal operating point, that practically never
// happens (the sum would have to cancel to 2^-12 of itself in one sample),
// and then the fresh sum only rounds differently.
constexpr float ARM_REBUILD_DROP = 0x1p24f;

// The rare path: a non-finite sample in the history (only the one just
// entered can be) becomes 0, an erasure, so the history holds finite
// numbers only and the arm averages what is left; then the sum is formed
// afresh.
__attribute__((noinline, cold)) void arm_rebuild(cf32* hist, uint64_t len, float* sr, float* si) {
    float r = 0.0f, i = 0.0f;
    for (uint64_t k = 0; k < len; ++k) {
        if (!(std::fabs(hist[k].real()) <= FLT_MAX && std::fabs(hist[k].imag()) <= FLT_MAX)) hist[k] = cf32(0.0f, 0.0f);
        r += hist[k].real();
        i += hist[k].imag();
    }
    *sr = r;
    *si = i;
}

// One sample through the arm: y enters, the oldest sample leaves; *p_last
// carries the power of the previous arm output.  Returns the arm output.
inline cf32 arm_push(cf32* hist, uint64_t len, uint64_t* idx, float* sr, float* si, float gain, float* p_last,
                     float yr, float yi) {
    const cf32 old = hist[*idx];
    *sr = *sr + (yr - old.real());
    *si = *si + (yi - old.imag());
    hist[*idx] = cf32(yr, yi);
    if (++*idx == len) *idx = 0;
    float zr = *sr * gain, zi = *si * gain;
    float p = zr * zr + zi * zi;
    if (__builtin_expect(!(*p_last <= p * ARM_REBUILD_DROP && p < INFINITY), 0)) {
        arm_rebuild(hist, len, sr, si);
        zr = *sr * gain;
        zi = *si * gain;
        p = zr * zr + zi * zi;
    }
    *p_last = p;
    return cf32(zr, zi);
}

inline float arm_power(cf32 sum, float gain) {
    const float zr = sum.real() * gain, zi = sum.imag() * gain;
    return zr * zr + zi * zi;
}

}  // namespace

// The points of 8-PSK exactly (those of QPSK and BPSK among them), so that
// the opposite-symbol mix at the middle of an even arm cancels to 0 as it
// does in the loop.
constexpr double R2 = 0.70710678118654752;
constexpr float PSK8[8][2] = {{1.0f, 0.0f},          {(float)R2, (float)R2},   {0.0f, 1.0f},  {(float)-R2, (float)R2},
                              {-1.0f, 0.0f},         {(float)-R2, (float)-R2}, {0.0f, -1.0f}, {(float)R2, (float)-R2}};

double carrier_nda_data_slope(uint64_t sps, uint64_t arm_len, uint32_t m) {
    if (arm_len == 0 || arm_len > sps) return 1.0;
    const uint32_t mm = (m == 2 || m == 4) ? m : 8;
    // sps windows end in each symbol; a window taking k of its arm_len
    // samples from the next symbol (k = 1 .. arm_len - 1) points along
    // (1 - a) + a w, a = k / arm_len, w = the symbol change, equally likely
    // any of the M points.  The other windows look straight at the carrier.
    double sum = (double)(sps - (arm_len - 1));
    for (uint64_t k = 1; k < arm_len; ++k) {
        const float a = (float)((double)k / (double)arm_len), b = (float)((double)(arm_len - k) / (double)arm_len);
        double looks = 0.0;
        for (uint32_t q = 0; q < mm; ++q) {
            const float* w = PSK8[q * (8 / mm)];
            looks += nda_discriminator(cf32(b + a * w[0], a * w[1]), mm).l;
        }
        sum += looks / mm;
    }
    return sum / (double)sps;
}

// The loop's correction reaches the wipe-off (arm_len + 1) / 2 samples after
// the sample it answers on average: the arm's centre lags its newest sample
// by (arm_len - 1) / 2, and the NCO takes a correction a sample later than
// the gain rule's loop.  The rule ignores that delay; its linear model
// (discrete loop, arm and latency included) keeps the realised noise
// bandwidth and damping within about 7% of the design while bn times the
// delay stays at or below 0.02 (for zeta 0.5 to 4; at zeta 0.707 the phase
// lag at the natural frequency is then under 0.04 rad).  Wider loops would
// realise neither.
constexpr double BN_DELAY_MAX = 0.02;

double carrier_nda_bn_max(uint64_t arm_len) { return BN_DELAY_MAX / (0.5 * ((double)arm_len + 1.0)); }

void carrier_nda_reset(carrier_nda* c) {
    loop_filter_reset(&c->lf);
    nco_init(&c->nco, c->init_norm_freq);
    c->phase_step = 0.0;
    boxcar_init(&c->arm, c->arm_len, 1.0);
    c->lock = 0.0;
    c->last_error = 0.0;
    lockdet_reset(&c->lock_det);
}

carrier_nda* carrier_nda_create(double bn, double zeta, double init_norm_freq, uint64_t sps, int32_t n, uint32_t m) {
    if ((m != 2 && m != 4 && m != 8) || sps == 0 || n <= 0 || sps % (uint64_t)n != 0 ||
        sps / (uint64_t)n > BOXCAR_MAX)
        return nullptr;
    carrier_nda* c = (carrier_nda*)std::calloc(1, sizeof(carrier_nda));
    if (!c) return nullptr;
    c->sps = sps;
    c->m = m;
    c->n = n;
    c->arm_len = sps / (uint64_t)n;
    c->init_norm_freq = init_norm_freq;
    c->bn = bn;
    c->zeta = zeta;
    c->slope = carrier_nda_data_slope(sps, c->arm_len, m);
    configure_gains(c, bn);
    // The design takes constants only, and a good part of a millisecond:
    // it is worked out once.
    static const det_cos_lock ld =
        det_cos_lock_design(CARRIER_NDA_LOCK_DESIGN_MEAN, CARRIER_NDA_LOCK_DESIGN_RATE, CARRIER_NDA_LOCK_DESIGN_PD);
    c->lock_alpha = ld.alpha;
    lockdet_configure(&c->lock_det, ld.up, ld.down, ld.n_up, ld.n_down);
    for (int32_t& id : c->probe_id) id = -1;
    carrier_nda_reset(c);
    return c;
}

void carrier_nda_destroy(carrier_nda* c) { std::free(c); }

namespace {

constexpr double TWO32 = 4294967296.0;
constexpr double INV_TWO32 = 1.0 / 4294967296.0;

// The reference loop: any state, any gains, telemetry.
uint64_t steps_plain(carrier_nda* c, const cf32* x, uint64_t n_in, cf32* out, uint64_t cap) {
    uint32_t phase = c->nco.phase;
    const uint32_t inc = c->nco.phase_inc;
    const uint32_t m = c->m;
    const double kp = c->lf.kp, ki = c->lf.ki;
    double integ = c->lf.integ, phase_step = c->phase_step, lock = c->lock, last_error = c->last_error;
    const double lock_alpha = c->lock_alpha;
    boxcar* arm = &c->arm;
    const uint64_t len = arm->len;
    uint64_t idx = arm->idx;
    cf32 sum = arm->sum;
    const float gain = arm->gain;
    float p_last = arm_power(sum, gain);
    uint64_t written = 0;
    for (uint64_t i = 0; i < n_in; ++i) {
        float s, co;
        nco_lookup(phase, &s, &co);
        phase += inc + nco_freq_to_inc(phase_step);  // the previous sample's correction
        const cf32 y = nco_rotate_down(x[i], s, co);
        float sr = sum.real(), si = sum.imag();
        const cf32 z = arm_push(arm->hist, len, &idx, &sr, &si, gain, &p_last, y.real(), y.imag());
        sum = cf32(sr, si);
        const nda_out d = nda_discriminator(z, m);
        if (idx == 0) {  // the arm has moved on by its length: one look
            lock = lock + lock_alpha * (d.l - lock);
            lockdet_step(&c->lock_det, lock);
        }
        last_error = d.e;
        // The error is bounded, so only non-finite gains could make the
        // loop's state non-finite: such an update is not taken.
        const double integ1 = integ + ki * d.e, step1 = kp * d.e + integ1;
        if (std::isfinite(integ1) && std::isfinite(step1)) {
            integ = integ1;
            phase_step = step1;
        } else {
            phase_step = std::isfinite(integ) ? integ : 0.0;
        }
        if (written < cap) out[written++] = y;
        if (c->tlm) {
            ov_tlm_emit(c->tlm, c->probe_id[0], lock);
            ov_tlm_emit(c->tlm, c->probe_id[1], last_error);
            ov_tlm_emit(c->tlm, c->probe_id[2], integ + c->nco.freq);
            ov_tlm_emit(c->tlm, c->probe_id[3], c->lock_det.locked ? 1.0 : 0.0);
        }
    }
    c->nco.phase = phase;
    c->lf.integ = integ;
    c->phase_step = phase_step;
    c->lock = lock;
    c->last_error = last_error;
    arm->idx = idx;
    arm->sum = sum;
    return written;
}

// Finite values that scale by 2^32 and back exactly.
inline bool scalable(double v) { return std::fabs(v) <= 0x1p960; }
// Gains whose products with any nonzero error stay normal both scaled and not.
inline bool gain_scalable(double k) {
    const double a = std::fabs(k);
    return a == 0.0 || (a >= 0x1p-700 && a <= 0x1p700);
}

// The per-sample loop at a fixed M, without telemetry, with the loop filter
// held in units of 2^-32 cycles: the gains and the integrator are scaled by
// 2^32 (exactly, as powers of two scale; the caller checks that every
// product stays normal), so the PI output is the phase correction's
// fixed-point value without a further multiply.  Results are those of
// steps_plain.
//
// The table lookup sits on the loop's critical path, and a carrier offset
// walks the phase through the whole 256 KiB table, out of the first-level
// cache.  With PREFETCH (a carrier that moves the phase by a quarter line of
// the table or more per sample), the next sample but one is predicted from
// the last step and its sine and cosine lines (with two lines either side,
// for the proportional kicks) are prefetched a sample ahead.
template <uint32_t M, bool PREFETCH>
__attribute__((optimize("no-tree-slp-vectorize"))) uint64_t steps_fast(carrier_nda* c, const cf32* x,
                                                                       uint64_t n_in, cf32* out, uint64_t cap) {
    uint32_t phase = c->nco.phase;
    const uint32_t inc = c->nco.phase_inc;
    const double kp = c->lf.kp * TWO32, ki = c->lf.ki * TWO32;
    double integ = c->lf.integ * TWO32, step = c->phase_step * TWO32;
    double lock = c->lock, last_error = c->last_error;
    const double lock_alpha = c->lock_alpha;
    lockdet ld = c->lock_det;  // a local copy stays in registers
    cf32* const hist = c->arm.hist;
    const uint64_t len = c->arm.len;
    uint64_t idx = c->arm.idx;
    float sr = c->arm.sum.real(), si = c->arm.sum.imag();
    const float gain = c->arm.gain;
    float p_last = arm_power(c->arm.sum, gain);
    const uint64_t n_out = n_in < cap ? n_in : cap;
    for (uint64_t i = 0; i < n_in; ++i) {
        // The sine at the top 16 phase bits, the cosine a quarter turn on.
        const float sn = nco_sin_table[phase >> 16], cs = nco_sin_table[(phase + 0x40000000u) >> 16];
        [[maybe_unused]] const uint32_t prev = phase;
        phase = (phase + inc) + nco_scaled_to_inc(step);  // the previous sample's correction
        if constexpr (PREFETCH) {
            const uint32_t pred = phase + (phase - prev);
            const uintptr_t ps = (uintptr_t)&nco_sin_table[pred >> 16];
            const uintptr_t pc = (uintptr_t)&nco_sin_table[(pred + 0x40000000u) >> 16];
            for (int j = -2; j <= 2; ++j) {
                __builtin_prefetch((const void*)(ps + 64 * j));
                __builtin_prefetch((const void*)(pc + 64 * j));
            }
        }
        const float xr = x[i].real(), xi = x[i].imag();
        const float yr = cs * xr + sn * xi, yi = cs * xi - sn * xr;
        const cf32 z = arm_push(hist, len, &idx, &sr, &si, gain, &p_last, yr, yi);
        const nda_out d = nda_discriminate<M>(z.real(), z.imag());
        if (idx == 0) {  // one look per arm length
            lock = lock + lock_alpha * (d.l - lock);
            lockdet_step(&ld, lock);
        }
        last_error = d.e;
        integ = integ + ki * d.e;
        step = kp * d.e + integ;
        if (i < n_out) out[i] = cf32(yr, yi);
    }
    c->nco.phase = phase;
    c->lf.integ = integ * INV_TWO32;
    c->phase_step = step * INV_TWO32;
    c->lock = lock;
    c->last_error = last_error;
    c->lock_det = ld;
    c->arm.idx = idx;
    c->arm.sum = cf32(sr, si);
    return n_out;
}

}  // namespace

uint64_t carrier_nda_steps(carrier_nda* c, const cf32* x, uint64_t n_in, cf32* out, uint64_t cap) {
    const bool fast = !c->tlm && gain_scalable(c->lf.kp) && gain_scalable(c->lf.ki) && scalable(c->lf.integ) &&
                      scalable(c->phase_step);
    if (!fast) return steps_plain(c, x, n_in, out, cap);
    // The phase advance per sample at the tracked frequency.
    const int32_t adv = (int32_t)(c->nco.phase_inc + nco_scaled_to_inc(c->lf.integ * TWO32));
    if (adv >= (1 << 18) || adv <= -(1 << 18)) {
        if (c->m == 2) return steps_fast<2, true>(c, x, n_in, out, cap);
        if (c->m == 4) return steps_fast<4, true>(c, x, n_in, out, cap);
        return steps_fast<8, true>(c, x, n_in, out, cap);
    }
    if (c->m == 2) return steps_fast<2, false>(c, x, n_in, out, cap);
    if (c->m == 4) return steps_fast<4, false>(c, x, n_in, out, cap);
    return steps_fast<8, false>(c, x, n_in, out, cap);
}

double carrier_nda_norm_freq(const carrier_nda* c) { return c->nco.freq + c->lf.integ; }

void carrier_nda_set_norm_freq(carrier_nda* c, double f) {
    c->init_norm_freq = f;
    carrier_nda_reset(c);
}

void carrier_nda_set_bn(carrier_nda* c, double bn) {
    c->bn = bn;
    configure_gains(c, bn);
}

void carrier_nda_configure_lock(carrier_nda* c, double up, double down, uint32_t n_up, uint32_t n_down) {
    lockdet_retune(&c->lock_det, up, down, n_up, n_down);
}

int carrier_nda_set_telemetry(carrier_nda* c, ov_tlm* tlm, const char* prefix, uint32_t decim) {
    return ov_tlm_attach(&c->tlm, c->probe_id, tlm, prefix, "car", PROBES, CARRIER_NDA_PROBES, decim);
}

size_t carrier_nda_state_bytes(const carrier_nda*) { return CARRIER_NDA_STATE_BYTES; }

void carrier_nda_get_state(const carrier_nda* c, uint8_t* out) {
    ov_blob_write_hdr(out, CNDA_MAGIC, CNDA_VERSION, CARRIER_NDA_STATE_BYTES);
    ov_wr w{out};
    w.u32(c->nco.phase);
    w.u32(c->nco.phase_inc);
    w.f64(c->nco.freq);
    w.f64(c->lf.kp);
    w.f64(c->lf.ki);
    w.f64(c->lf.integ);
    w.f64(c->lf.bn);
    w.f64(c->lf.zeta);
    w.f64(c->lf.t);
    w.u64(c->sps);
    w.u32(c->m);
    w.i32(c->n);
    w.u64(c->arm_len);
    w.f64(c->init_norm_freq);
    w.f64(c->bn);
    w.f64(c->zeta);
    w.u64(c->arm.len);
    w.u64(c->arm.idx);
    w.f64(c->arm.inv_len);
    w.f64(c->arm.scale);
    w.f32(c->arm.gain);
    w.bytes(&c->arm.sum, sizeof(cf32));
    w.bytes(c->arm.hist, sizeof c->arm.hist);
    w.zeros(4);
    w.f64(c->lock);
    w.f64(c->last_error);
    w.f64(c->phase_step);
    lockdet_write_fields(w, c->lock_det);
    w.zeros(8 + 4 * 4);  // telemetry pointer and probe ids: never saved
}

int carrier_nda_set_state(carrier_nda* c, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, CNDA_MAGIC, CNDA_VERSION, CARRIER_NDA_STATE_BYTES)) return OV_EINVAL;
    // Read into a staging copy, check, then apply at once.
    carrier_nda v = *c;
    ov_rd r{p};
    v.nco.phase = r.u32();
    v.nco.phase_inc = r.u32();
    v.nco.freq = r.f64();
    v.lf.kp = r.f64();
    v.lf.ki = r.f64();
    v.lf.integ = r.f64();
    v.lf.bn = r.f64();
    v.lf.zeta = r.f64();
    v.lf.t = r.f64();
    v.sps = r.u64();
    v.m = r.u32();
    v.n = r.i32();
    v.arm_len = r.u64();
    v.init_norm_freq = r.f64();
    v.bn = r.f64();
    v.zeta = r.f64();
    v.arm.len = r.u64();
    v.arm.idx = r.u64();
    v.arm.inv_len = r.f64();
    v.arm.scale = r.f64();
    v.arm.gain = r.f32();
    r.bytes(&v.arm.sum, sizeof(cf32));
    r.bytes(v.arm.hist, sizeof v.arm.hist);
    r.skip(4);
    v.lock = r.f64();
    v.last_error = r.f64();
    v.phase_step = r.f64();
    const bool lock_ok = lockdet_read_fields(r, &v.lock_det);
    // The running values a loop keeps finite (its error is bounded, its arm
    // takes no non-finite sample, its sum may overflow but is never NaN); the
    // lock average of looks in [-1, 1] stays there (give or take rounding).
    bool finite = std::isfinite(v.lf.integ) && std::isfinite(v.phase_step) && std::fabs(v.lock) <= 2.0 &&
                  std::isfinite(v.last_error) && !std::isnan(v.arm.sum.real()) && !std::isnan(v.arm.sum.imag());
    for (const cf32& h : v.arm.hist) finite = finite && std::isfinite(h.real()) && std::isfinite(h.imag());
    // The geometry must be this object's: the arm length and index bound
    // every history access, and m selects the discriminator.
    if (!lock_ok || !finite || v.sps != c->sps || v.m != c->m || v.n != c->n || v.arm_len != c->arm_len ||
        v.arm.len != c->arm_len || v.arm.idx >= v.arm.len || !same_bits(v.zeta, c->zeta))
        return OV_EINVAL;
    // The seed is a frequency the loop can be given (the NCO's increment and
    // frequency are derived from it, and a seed that is not a number left the
    // norm_freq read-out NaN for good); the integrator, the offset from it
    // in cycles per sample, lies within a cycle (one of 3.3 read out as such).
    if (!(std::fabs(v.init_norm_freq) <= 0.5) || !(std::fabs(v.lf.integ) <= 1.0)) return OV_EINVAL;
    // The gains follow from bn and zeta (a blob from a loop that scaled
    // them otherwise takes this loop's rule); the NCO's increment and
    // frequency from the seed, which they never leave; the arm's gain from
    // its length.
    configure_gains(&v, v.bn);
    v.nco.freq = v.init_norm_freq;
    v.nco.phase_inc = nco_freq_to_inc(v.init_norm_freq);
    v.arm.inv_len = 1.0 / (double)v.arm.len;
    v.arm.scale = 1.0;
    v.arm.gain = (float)(v.arm.inv_len * v.arm.scale);
    *c = v;  // tlm and probe ids are the live ones
    return OV_OK;
}
