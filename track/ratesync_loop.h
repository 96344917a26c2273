// The timing loop: recovers symbol timing by steering the terminal polyphase
// stage of a matched RateConverter, whose bank is the matched filter and
// whose selected arm is the fractional delay.  It sees every terminal output,
// keeps a short delay line of them, takes every m-th output as the on-time
// strobe and the one m/2 earlier as the transition gate, measures the timing
// error (Gardner or DTTL, scaled by the inverse S-curve slope of the pulse),
// drives the converter's rate control through a PI loop filter, and forms a
// block-averaged eye-opening lock statistic with a verify-counted detector.
//
// Written once: RateSync embeds one, and the M-PSK receivers embed one first
// in their loop record, driving it with the same operations:
//   init, bind to the converter, then per input sample
//     k = RateConverter_push(rc, x, loop.ctrl, buf, 4)   (ctrl as it was before the sample)
//     for each of the k outputs: ratesync_step(&loop, buf[j]) says whether it is a symbol
// and, once per input sample that formed a symbol, ratesync_loop_emit_telemetry.
#pragma once
#include <cstring>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "detection/lockdet_core.h"
#include "ov_tlm/ov_tlm_core.h"
#include "resample/rate_converter.h"
#include "resample/resamp.h"
#include "track/loop_filter.h"

using cf32 = std::complex<float>;

enum : int32_t {
    TED_GARDNER = 0,  // any value but TED_DTTL selects Gardner
    TED_DTTL = 1,
};

constexpr size_t RATESYNC_LOOP_LINE = 5;             // delay line: m/2 + 1 entries at most
constexpr size_t RATESYNC_LOOP_STATE_BYTES = 216;    // "RSLP" v2, with the nested "LPFL"
constexpr uint64_t RATESYNC_LOCK_AVGS = 133;         // looks per lock decision
constexpr double RATESYNC_LOCK_UP = 0.311;
constexpr double RATESYNC_LOCK_DOWN = 0.311;
constexpr uint32_t RATESYNC_LOCK_N_UP = 1;
constexpr uint32_t RATESYNC_LOCK_N_DOWN = 8;
constexpr int RATESYNC_LOOP_PROBES = 6;              // e, ctrl, rate, lock, locked, mu

// Impulse blanker of the input path: a sample whose power stands far above
// the running average of the input's power is replaced by zero before the
// matched filter, where it would otherwise be smeared over a span of strobes
// and hand the timing detector an error that carries no timing, only the
// impulse's own shape.  The threshold sits 17 dB above the average: Gaussian
// noise (with or without a signal) passes it once in 1e21 samples (complex)
// or 1e12 (real), so on such input the blanker never acts.  A sample that
// is not a number is blanked too.  A run of BLANK_RUN finite samples beyond
// the threshold is a step in level, not an impulse: the average restarts
// from the run's mean.  The first BLANK_LEARN samples after reset (or after
// exact zeros) only learn the level, as their mean without the largest.
//
// The average moves once per BLANK_BLOCK passed samples, by their sum (the
// per-sample weight BLANK_W compounded over the block), and the threshold is
// held in between: a sample's test waits on nothing but the threshold, with
// no chain from sample to sample.  Powers are formed in single precision
// (a sample whose power overflows it is blanked like one that is not a
// number: the loop's own powers could not hold it either) and the block is
// summed in one fixed pairwise order, so blocks taken whole
// (impulse_blank_run: groups of them at once, eight samples at a time on
// AVX2 hosts, four otherwise) and one taken sample by sample decide and move
// the average alike, bit for bit.
constexpr uint32_t BLANK_BLOCK = 16;
struct impulse_blanker {
    double level;   // running average of the input power; 0 while learning
    double limit;   // BLANK_RATIO x level; -1 while learning
    double acc;     // learning: powers so far; in a run: the run's powers
    double big;     // learning: the largest power so far
    uint32_t count; // learning: samples so far; otherwise the run's length
    uint32_t fill;  // passed samples held in `pw`
    float pw[BLANK_BLOCK];  // their powers
};
constexpr double BLANK_RATIO = 50.0;
constexpr double BLANK_W = 1.0 / 256.0;  // the average's weight per sample
constexpr uint32_t BLANK_RUN = 8;
constexpr uint32_t BLANK_LEARN = 16;
// The block's weight: 1 - (1 - BLANK_W)^BLANK_BLOCK, and its share per sample.
constexpr double blank_keep() {
    double k = 1.0;
    for (uint32_t i = 0; i < BLANK_BLOCK; ++i) k *= 1.0 - BLANK_W;
    return k;
}
constexpr double BLANK_KEEP = blank_keep();
constexpr double BLANK_W_BLOCK = (1.0 - BLANK_KEEP) / (double)BLANK_BLOCK;

inline void impulse_blanker_reset(impulse_blanker* b) {
    b->level = 0.0;
    b->limit = -1.0;
    b->acc = 0.0;
    b->big = 0.0;
    b->count = 0;
    b->fill = 0;
}

// The rare path: learning, a sample beyond the threshold, or not a number.
// True when the sample is to be blanked.
bool impulse_blanker_slow(impulse_blanker* b, double p);

// A block's sum moves the average and the threshold.  A float sum near the
// top of its range (or beyond) is taken again wide from the powers p.
inline bool blank_sum_overflows(float s) { return __builtin_expect(!((double)s <= 3.4e38), 0); }
inline double blank_wide_sum(const float* p) {
    double sum = 0.0;
    for (int j = 0; j < (int)BLANK_BLOCK; ++j) sum += (double)p[j];
    return sum;
}
inline double blank_level(double level, double sum) { return level * BLANK_KEEP + sum * BLANK_W_BLOCK; }
inline void impulse_blanker_advance(impulse_blanker* b, float s, const float* p) {
    const double lv = blank_level(b->level, blank_sum_overflows(s) ? blank_wide_sum(p) : (double)s);
    b->level = lv;
    b->limit = lv * BLANK_RATIO;
    b->fill = 0;
}

// A full block of passed powers moves the average and the threshold.  (Read
// one by one: the per-sample path has just written them so, and a wider
// load of them would wait for those stores to retire.)
inline void impulse_blanker_block(impulse_blanker* b, const float* p) {
    float s8[8], s4[4];
    for (int j = 0; j < 8; ++j) s8[j] = p[j] + p[j + 8];
    for (int j = 0; j < 4; ++j) s4[j] = s8[j] + s8[j + 4];
    impulse_blanker_advance(b, (s4[0] + s4[2]) + (s4[1] + s4[3]), p);
}

// True when the sample of power p is to be replaced by zero.
inline bool impulse_blank_power(impulse_blanker* b, float p) {
    if (__builtin_expect((double)p <= b->limit, 1)) {
        b->count = 0;
        const uint32_t f = b->fill;
        b->pw[f] = p;
        b->fill = f + 1;
        if (f + 1 == BLANK_BLOCK) impulse_blanker_block(b, b->pw);
        return false;
    }
    return impulse_blanker_slow(b, (double)p);
}

inline cf32 impulse_blank(impulse_blanker* b, cf32 x) {
    const float re = x.real(), im = x.imag();
    return impulse_blank_power(b, re * re + im * im) ? cf32(0.0f, 0.0f) : x;
}

inline float impulse_blank(impulse_blanker* b, float x) {
    return impulse_blank_power(b, x * x) ? 0.0f : x;
}

// The float test equal to the wide one (p <= limit for every float p >= 0):
// the largest float not above the threshold, rounded down bit-wise without
// a branch.  Not a number (no power passes) where there is none.
inline float blank_limit_f(double lw) {
    const float l = !(lw >= 3.4028234663852886e38) ? (float)lw : 3.4028234663852886e38f;
    uint32_t u;
    std::memcpy(&u, &l, sizeof u);
    u -= (uint32_t)((double)l > lw);
    float r;
    std::memcpy(&r, &u, sizeof r);
    return r;
}

// From the start of a block (fill 0): whole blocks of x[0, n) that pass,
// tested and summed at once (eight samples at a time on AVX2 hosts, four
// otherwise; the same decisions and sums).  Returns the samples they hold: a
// multiple of BLANK_BLOCK, stopping at the first block holding a sample that
// does not pass.  A group of blocks is tested by its largest power against a
// bound on every threshold it sees, and goes block by block, each sample
// against its threshold, only where that bound falls short.
uint64_t impulse_blank_blocks(impulse_blanker* b, const cf32* x, uint64_t n);
// The two paths themselves (whichever the host runs, the other for tests).
uint64_t impulse_blank_blocks_base(impulse_blanker* b, const cf32* x, uint64_t n);
uint64_t impulse_blank_blocks_avx2(impulse_blanker* b, const cf32* x, uint64_t n);

// n samples through the blanker (as impulse_blank one by one, bit for bit):
// whole blocks that pass are tested and summed at once.  Returns x itself
// when nothing was blanked, else `scratch` (n entries) holding the samples
// with the blanked ones zeroed.
inline const cf32* impulse_blank_run(impulse_blanker* b, const cf32* x, cf32* scratch, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        if (b->fill == 0 && n - i >= BLANK_BLOCK) {
            i += impulse_blank_blocks(b, x + i, n - i);
            if (i == n) break;
        }
        // A block that does not pass, or the tail: sample by sample.
        const float re = x[i].real(), im = x[i].imag();
        if (!impulse_blank_power(b, re * re + im * im)) {
            ++i;
            continue;
        }
        // The first blanked sample: the rest goes through the copy.
        for (uint64_t j = 0; j < i; ++j) scratch[j] = x[j];
        scratch[i] = cf32(0.0f, 0.0f);
        for (uint64_t j = i + 1; j < n; ++j) scratch[j] = impulse_blank(b, x[j]);
        return scratch;
    }
    return x;
}

// n samples of scratch left as they are: an array of cf32 would be zeroed by
// its constructor on every call, and every user writes an entry before it
// reads it.
template <class T, size_t N>
union blank_scratch {
    T v[N];
    blank_scratch() {}
};

struct ratesync_loop {
    loop_filter lf;        // configured with (bn, zeta, t = 1)
    double sps;            // nominal samples per symbol at the input
    uint64_t m;            // terminal outputs per symbol: even, 2 to 8 (callers validate)
    double term_ratio;     // outputs per input of the bound terminal stage; scales the control
    uint64_t term_taps;    // taps per arm of the bound terminal stage
    resamp* term;          // the bound terminal stage (borrowed), or null
    double bn;             // loop noise bandwidth, per symbol
    double zeta;
    int32_t ted;           // TED_DTTL, or Gardner
    double ted_gain;       // 1 / S-curve slope; 1.0 until a bind sets it
    double ctrl;           // the converter's rate control for the next input sample
    double timing_error;   // last detector output times ted_gain
    double rate;           // tracked samples per symbol
    uint32_t have_prev;    // 1 once the first strobe was taken
    uint64_t prime;        // terminal outputs still to skip as filter warm-up
    uint64_t out_count;    // terminal outputs since warm-up ended
    cf32 line[RATESYNC_LOOP_LINE];  // terminal outputs, newest first
    uint64_t line_fill;    // entries held, at most m/2 + 1
    cf32 prev;             // the previous strobe
    double look_sum;       // lock looks of the current block
    uint64_t look_count;
    uint64_t avgs;         // looks per lock decision
    double lock_stat;      // last block-averaged lock statistic
    lockdet lock_det;      // the timing-lock decision
    ov_tlm* tlm;           // borrowed telemetry context, or null
    int32_t probe_ids[RATESYNC_LOOP_PROBES];
    uint64_t out_phase;    // out_count modulo m (derived, never saved)
    float power;           // the detector's normaliser: average strobe power (Gardner) or
                           // (|re| + |im|)^2 (DTTL); 0 until seeded
    double norm;           // the scale the next error takes from `power`, and its reciprocal
    double inv_norm;       // (of its root for the DTTL); both 0 until seeded (derived)
    float adv;             // terminal inputs the resampler advanced since the last on-time
                           // output, less the nominal step per output
    uint32_t adv_valid;    // 1 while adv measures a whole stretch since an on-time output
    double adv_nominal;    // nominal terminal inputs per symbol, m / term_ratio (derived)
    double adv_step;       // nominal terminal inputs per output (derived)
    double adv_scale;      // terminal inputs per symbol -> input samples per symbol (derived)
    double rate_w;         // weight of one symbol's measured rate in `rate` (derived)
    double leak;           // integrator leak per strobe while unlocked (derived)
    impulse_blanker blank; // the input path's blanker (RateSync's and the receivers'); not
                           // saved: a restored loop learns the level again
};

// Bounds of the loop's relative rate correction (kp e + integ, and the
// integrator alone): the rate read-out's own [0.5, 1.5] x sps.
constexpr double RATESYNC_U_LO = 1.0 / 1.5 - 1.0;
constexpr double RATESYNC_U_HI = 1.0 / 0.5 - 1.0;

// Sets a loop up unbound (ted_gain 1.0, no terminal stage); validates nothing.
void ratesync_loop_init(ratesync_loop* L, double sps, uint64_t m, double bn, double zeta, int32_t ted);
// Running state back to the post-init state; configuration, binding and
// lock geometry kept.
void ratesync_loop_reset(ratesync_loop* L);
// Binds to the converter's terminal stage (when its last stage is a
// resampler) and takes the detector gain for the converter's pulse.
void ratesync_loop_bind(ratesync_loop* L, const RateConverter* rc);

// The detector's mean output at a timing offset of tau symbols for the
// pulse's end-to-end response (triangle for the rectangle, raised cosine
// otherwise), and its slope at 0 by a central difference.
double ted_s_curve(int32_t ted, int32_t pulse, double beta, uint64_t span, double tau);
double ted_slope(int32_t ted, int32_t pulse, double beta, uint64_t span);
// The same with the matched stage's samples per symbol: the rectangle's bank
// interpolates between whole-sample delays, which rounds the triangle's
// corners over 1/sps_in symbols (averaged over the sampling phase), and the
// Gardner slope becomes 1.5 - 1/sps_in; the DTTL slope stays 2 and the
// raised cosine does not depend on sps_in.  sps_in 0 is continuous time.
double ted_s_curve_sps(int32_t ted, int32_t pulse, double beta, uint64_t span, double sps_in, double tau);
double ted_slope_sps(int32_t ted, int32_t pulse, double beta, uint64_t span, double sps_in);
// The strobes' scale for unit symbols through that response, timing exact:
// the energy at the symbol instants (Gardner's normaliser, the power), or
// the peak (the DTTL's, the parts' magnitudes).  1 for the raised cosine.
double ted_strobe_scale(int32_t ted, int32_t pulse, double beta, uint64_t span, double sps_in);

// Mean of the timing lock look 2 (|o|^2 - |mid|^2) / (|o|^2 + |mid|^2) for
// M-PSK symbols (m 2, 4 or 8; 0 otherwise) through the pulse's end-to-end response at symbol SNR esn0
// (linear), timing exact: the strobe and the transition gate half a symbol
// earlier carry the response's samples of every symbol within min(span, 16)
// + 2, and the matched filter's noise is correlated between them by the
// response at half a symbol. Averaged over a fixed pseudo-random set of
// symbol and noise draws, so the result is deterministic (configuration time).
double ted_lock_mean(int32_t pulse, double beta, uint64_t span, int32_t m, double esn0);

// Sizes the block-averaged timing lock for a look mean `mean` at the lowest
// operating point: each look's noise variance is at most 4/3 (the normalised
// difference of two independent powers is uniform on [-2, 2]; correlation
// between strobe and gate only lowers it), so a block of N looks has noise
// deviation s = sqrt(4/(3N)) at most. A block exceeds the declare threshold
// q_inv(1e-3) s on noise with probability 1e-3 at most; N makes the design
// mean sit q_inv(0.01) s further up; the drop threshold is q_inv(0.01) s,
// so the design point falls below it no more often than noise rises above
// the declare threshold. The verify counts keep false declarations on noise
// below `rate` per look. Sets avgs, thresholds and counts (as
// ratesync_configure_lock_raw does: block and lock cleared).
void ratesync_loop_lock_design(ratesync_loop* L, double mean, double rate);

// The loop's own timing jitter at an operating point (pulse, M-PSK order m,
// symbol SNR esn0 linear), from its bandwidth and detector gain as
// configured and bound: the detector's slope and low-frequency noise per
// unit of its normalised output (the normaliser, the average strobe scale,
// includes the noise), the linear loop's stationary variance of tau
// (symbols^2), its correlation's sums s1 = sum rho_i^2 and s2 = sum i rho_i^2
// over lags i >= 1, and the lock look's mean and variance over that jitter.
// var 0 when the loop is open or would not settle.
struct ratesync_jitter {
    double slope, noise, var, s1, s2, mean, look_var;
    double look_noise;  // the look's own variance about its mean, over the jitter
};
ratesync_jitter ratesync_loop_jitter(const ratesync_loop* L, int32_t pulse, double beta, uint64_t span, int32_t m,
                                     double esn0);
// The jitter's share of the variance of a block average of n looks.
double ratesync_jitter_block_var(const ratesync_jitter& j, uint64_t n);
// ratesync_loop_lock_design sized with the loop's jitter: the look mean is
// impl times the mean over the jitter, and a block of N looks must put the
// drop threshold q_inv(0.01) s below that mean by q_inv(1e-3) deviations of
// the block under signal, whose variance is the looks' bound 4/(3N) plus the
// jitter's share.  Thresholds and counts from noise, as there.  At the
// receivers' lowest operating points and bn 0.01 (blocks of 2750 looks for
// BPSK rectangle at 0 dB, 6455 RRC; QPSK 3 dB 466 / 1459; 8-PSK 9 dB 90 /
// 315), 100,000 symbols a run, the lock held from its declaration on in 70
// of 72 runs; the two drops (BPSK rectangle) came with timing slips, in
// blocks of 25-45% symbol errors.  Sized without the jitter (733 and 2622
// looks) the BPSK rectangle dropped 10 times in 12 runs, the RRC twice in 6.
// A +10 dB tone or DC in the signal's place drops the lock after the block
// in progress and two more.
void ratesync_loop_lock_design_at(ratesync_loop* L, int32_t pulse, double beta, uint64_t span, int32_t m,
                                  double esn0, double impl, double rate);

// Tail of a strobe's update: detector, loop filter, rate and lock look.
// (By reference: the samples sit in memory as floats, and a packed copy
// made for the call would be read back wider than it was written.)
void ratesync_loop_strobe(ratesync_loop* L, const cf32& o, const cf32& mid);

// Re-derives what follows from bn and zeta (the read-out's averaging weight).
void ratesync_loop_derive(ratesync_loop* L);

// One terminal output through the loop; true when it formed a symbol (o).
inline bool ratesync_step(ratesync_loop* L, const cf32& o) {
    const uint64_t h = L->m >> 1;
    const uint64_t top = L->line_fill < h ? L->line_fill : h;
    for (uint64_t j = top; j-- > 0;) L->line[j + 1] = L->line[j];
    L->line[0] = o;
    if (L->line_fill <= h) L->line_fill += 1;
    if (L->prime > 0) {
        L->prime -= 1;
        return false;
    }
    const bool on_time = L->out_phase == 0;
    L->out_count += 1;
    L->out_phase = L->out_phase + 1 == L->m ? 0 : L->out_phase + 1;
    // The rate read-out measures what the resampler did: the inputs it
    // advances after each output (the step of the push that formed it),
    // summed from one on-time output to the next.
    // The sum is kept as its departure from the nominal steps, which float
    // holds to far below a ppm.
    float adv = L->adv;
    if (on_time) {
        if (L->adv_valid && L->have_prev) {
            const double r = ((double)adv + L->adv_nominal) * L->adv_scale;
            L->rate = (r - L->rate) * L->rate_w + L->rate;
        }
        adv = 0.0f;
        L->adv_valid = L->term != nullptr;
    }
    if (const resamp* t = L->term) adv += (float)(t->ctrl_step - L->adv_step);
    L->adv = adv;
    if (!on_time || L->line_fill <= h) return false;
    if (!L->have_prev) {
        L->have_prev = 1;
        L->prev = o;
        return false;
    }
    ratesync_loop_strobe(L, o, L->line[h]);
    return true;
}

// Default prefix "sync"; probes "e", "ctrl", "rate", "lock", "locked", "mu".
int ratesync_loop_set_telemetry(ratesync_loop* L, ov_tlm* tlm, const char* prefix, uint32_t decim);
// Emits the six probes once (nothing without a context).
void ratesync_loop_emit_telemetry(ratesync_loop* L);

// State blob "RSLP" version 2 (216 bytes): the running state and the nested
// "LPFL" blob of the filter; configuration and telemetry are not in it.
size_t ratesync_loop_state_bytes(const ratesync_loop* L);
void ratesync_loop_get_state(const ratesync_loop* L, uint8_t* out);
// OV_OK when the blob would be accepted; never changes anything.  Refused:
// any header fault in it or its nested filter blob, have_prev or the locked
// flag other than 0 or 1, line_fill beyond m/2 + 1, a warm-up count beyond
// the bound stage's taps plus one, and any value the loop cannot reach: a
// control, integrator or rate outside the correction's bounds, a measured
// advance beyond half the nominal one, a lock statistic beyond [-2, 2], a
// look count of a whole block or more, or a look sum beyond 2 per look.
int ratesync_loop_check_state(const ratesync_loop* L, const uint8_t* p, size_t len);
// All or nothing: checks, then restores.
int ratesync_loop_set_state(ratesync_loop* L, const uint8_t* p, size_t len);
