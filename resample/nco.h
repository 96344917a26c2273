// Integer NCO: a 32-bit phase accumulator read through one shared table of
// 65536 single-precision sines (the cosine is the entry a quarter turn on).
// Users step the phase themselves, inline in their per-sample loops.
#pragma once
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "runtime/ov_core.h"

using cf32 = std::complex<float>;

struct nco {
    uint32_t phase;      // a full turn is 2^32
    uint32_t phase_inc;  // advance per sample, from freq by nco_freq_to_inc
    double freq;         // cycles per sample exactly as last set (not wrapped)
};

constexpr size_t NCO_TABLE_SIZE = 65536;
constexpr uint32_t NCO_QUARTER = 16384;
constexpr size_t NCO_STATE_BYTES = 20;

// Filled once by the first oscillator made, then only read.
extern float nco_sin_table[NCO_TABLE_SIZE];
extern uint8_t nco_sin_ready;

// Frequency in cycles per sample to a phase increment: the fraction of f,
// scaled to 2^32 and truncated. NaN and infinities give 0; a tiny negative f
// whose fraction rounds up to a whole turn gives 0xFFFFFFFF.
inline uint32_t nco_freq_to_inc(double f) {
    // Per-sample controls are small, so -1 <= f < 1 takes a short path with
    // the same result: floor(f) is 0 or -1 and (f - floor(f))*2^32 is
    // f*2^32 + 0 or + 2^32, rounded alike since scaling by 2^32 is exact.
    if (f >= -1.0 && f < 1.0) {
        const double d = f * 4294967296.0 + (f < 0.0 ? 4294967296.0 : 0.0);
        const int64_t t = (int64_t)d;  // 0 <= d <= 2^32
        return t > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)t;
    }
    double d = (f - std::floor(f)) * 4294967296.0;
    if (!(d > 0.0)) return 0;
    if (d >= 4294967296.0) return 0xFFFFFFFFu;
    return (uint32_t)d;
}

// The same rule for a frequency held scaled by 2^32 (t = f * 2^32 exactly,
// as loops that keep their gains in units of 2^-32 cycles do).  For |f| < 1
// both truncations are formed at once, trunc(t) for f >= 0 and the rounded
// fraction trunc(t + 2^32) for f < 0 (2^32 standing for 0xFFFFFFFF), and a
// conditional move picks one: the sign of a loop correction is noise, and a
// branch on it would be mispredicted half the time.  Beyond, the general rule.
uint32_t nco_scaled_to_inc_general(double t);
inline uint32_t nco_scaled_to_inc(double t) {
    constexpr double TWO32 = 4294967296.0;
    if (__builtin_expect(t >= -TWO32 && t < TWO32, 1)) {
        int64_t v = (int64_t)t;
        const int64_t wrap = (int64_t)(t + TWO32);
#if defined(__x86_64__)
        asm("comisd %[z], %[t]\n\tcmovb %[w], %[v]" : [v] "+r"(v) : [t] "x"(t), [z] "x"(0.0), [w] "r"(wrap) : "cc");
#else
        v = t < 0.0 ? wrap : v;
#endif
        return (uint32_t)v - (uint32_t)(v >> 32);
    }
    return nco_scaled_to_inc_general(t);
}

// Sine and cosine of a phase from its top 16 bits: no rounding, no interpolation.
inline void nco_lookup(uint32_t phase, float* s, float* c) {
    uint32_t k = phase >> 16;
    *s = nco_sin_table[k];
    *c = nco_sin_table[(k + NCO_QUARTER) & (NCO_TABLE_SIZE - 1)];
}

// x * e^(+j*angle): the down-converters' mix.
inline cf32 nco_rotate_up(cf32 x, float s, float c) {
    float re = x.real(), im = x.imag();
    return cf32(c * re - s * im, s * re + c * im);
}

// x * e^(-j*angle): the carrier loops' wipe-off.
inline cf32 nco_rotate_down(cf32 x, float s, float c) {
    float re = x.real(), im = x.imag();
    return cf32(c * re + s * im, c * im - s * re);
}

// Fills the table if needed, then phase 0 and the given frequency; returns
// the new phase increment.
uint32_t nco_init(nco* o, double freq);
// Heap record (freed with free()); NULL when out of memory.
nco* nco_create(double freq);
void nco_reset(nco* o);
// Phase-continuous retune; returns the new phase increment. Inline: the
// carrier loops retune once per symbol on their critical path.
inline uint32_t nco_set_freq(nco* o, double freq) {
    o->phase_inc = nco_freq_to_inc(freq);
    o->freq = freq;
    return o->phase_inc;
}

// State blob "LO__": the phase alone.
size_t nco_state_bytes(const nco* o);
// Writes NCO_STATE_BYTES bytes at out; returns that count.
size_t nco_get_state(const nco* o, uint8_t* out);
// OV_OK when the blob fits this record, else OV_EINVAL; changes nothing.
int nco_check_state(const nco* o, const uint8_t* p, size_t len);
// Checks, then restores the phase; OV_EINVAL leaves the record untouched.
int nco_set_state(nco* o, const uint8_t* p, size_t len);
