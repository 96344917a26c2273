// The halfbands' pair step and a one-sample push as inline bodies, so that
// per-sample front ends (the down-converters, the rate converter's stages)
// take them without a call; the block forms run this same pair step.
#pragma once
#include "resample/halfband.h"
#include "resample/resamp_kernels.h"

namespace ov_hb {

template <class S> inline void ring_push(S* ring, uint64_t* idx, uint64_t size, uint64_t mask, S v) {
    uint64_t i = (*idx - 1) & mask;
    ring[i] = v;
    ring[i + size] = v;
    *idx = i;
}

__attribute__((always_inline)) inline cf32 pair_out(halfband* h, cf32 a, cf32 b) {
    ring_push(h->ring_a, &h->idx_a, h->size, h->mask, a);
    ring_push(h->ring_b, &h->idx_b, h->size, h->mask, b);
    const cf32* A = h->ring_a + h->idx_a;
    const float* B = (const float*)(h->ring_b + h->idx_b);
    cf32 s = ov_rk::sym_cf(h->taps, B, h->centre, h->n - 1);
    cf32 c = A[h->centre];
    return cf32(0.5f * c.real() + s.real(), 0.5f * c.imag() + s.imag());
}

__attribute__((always_inline)) inline cf32 pair_out(halfband_r2c* h, float a, float b) {
    ring_push(h->ring_a, &h->idx_a, h->size, h->mask, a);
    ring_push(h->ring_b, &h->idx_b, h->size, h->mask, b);
    const float* A = h->ring_a + h->idx_a;
    const float* B = h->ring_b + h->idx_b;
    float re = h->centre_sign * 0.5f * A[h->centre];
    float im = ov_rk::asym_f(h->taps, B, h->centre, h->n - 1);
    float g = h->parity ? -2.0f : 2.0f;
    h->parity ^= 1u;
    return cf32(g * re, g * im);
}

// One input, as execute(h, &x, 1, y, 1): the first of a pair is carried,
// the second completes it and writes *y.  Returns the outputs written.
template <class R, class S> __attribute__((always_inline)) inline uint64_t push1(R* h, S x, cf32* y) {
    if (!h->have_odd) {
        h->odd = x;
        h->have_odd = 1;
        return 0;
    }
    *y = pair_out(h, h->odd, x);
    h->have_odd = 0;
    return 1;
}

}  // namespace ov_hb
