// The polyphase resampler's rate-controlled per-sample push as an inline
// body, so that per-sample front ends (the rate converter, the
// down-converters) take it without a call; resamp_push_ctrl is this code.
#pragma once
#include <cstring>

#include "resample/resamp.h"
#include "resample/resamp_kernels.h"

// Out of line: the step of a new rate control.
void resamp_ctrl_step_compute(resamp* r, double ctrl, uint64_t key);

namespace ov_resamp {

inline uint32_t arm_of(const resamp* r, uint32_t v) { return v >> (32 - r->phase_bits); }
inline const float* arm_ptr(const resamp* r, uint32_t v) {
    return r->bank + (uint64_t)arm_of(r, v) * r->taps;
}

// The newest sample goes in with its older neighbour as one 16-byte store,
// the same width and address as the dot product's first load, so that load
// is forwarded from the store instead of stalling on two narrower ones.
__attribute__((always_inline)) inline void hist_push(resamp* r, cf32 x) {
    const uint64_t n = r->hist_size;
    uint64_t i = (r->hist_idx - 1) & r->hist_mask;
    float* h = (float*)r->hist;
    float pair[4] = {x.real(), x.imag(), h[2 * (i + 1)], h[2 * (i + 1) + 1]};
    std::memcpy(h + 2 * i, pair, sizeof pair);  // entry i + 1 < 2n rewritten with itself
    if (i + 1 < n) std::memcpy(h + 2 * (i + n), pair, sizeof pair);
    else std::memcpy(h + 2 * (i + n), pair, 2 * sizeof(float));
    r->hist_idx = i;
}

__attribute__((always_inline)) inline cf32 arm_dot(const resamp* r, uint32_t v) {
    return ov_rk::dot_cf(arm_ptr(r, v), (const float*)(r->hist + r->hist_idx), r->taps);
}

// Inputs per output for a rate of ratio + ctrl, split into whole inputs and
// a 32-bit fraction; recomputed only when the control's bits change.
inline void ctrl_step(resamp* r, double ctrl) {
    uint64_t key;
    std::memcpy(&key, &ctrl, sizeof key);
    if (__builtin_expect(!r->ctrl_valid || key != r->ctrl_key, 0)) resamp_ctrl_step_compute(r, ctrl, key);
}

__attribute__((always_inline)) inline uint64_t push_ctrl_loop(resamp* r, cf32 x, cf32* out, uint64_t cap) {
    const uint32_t frac = r->ctrl_frac, whole_n = r->ctrl_whole;
    uint64_t w = 0;
    while (w < cap) {
        if (r->countdown == 0) {
            out[w++] = arm_dot(r, r->ctrl_acc);
            uint32_t old = r->ctrl_acc;
            r->ctrl_acc = old + frac;
            // whole <= 1e6, so the carry cannot overflow the count
            r->countdown = whole_n + (r->ctrl_acc < old ? 1u : 0u);
            if (r->countdown == 0) continue;
        }
        if (r->pending == 0) {
            hist_push(r, x);
            r->countdown -= 1;
            return w;
        }
        // An input pushed ahead of its turn stands in for this one.
        r->pending -= 1;
        r->countdown -= 1;
    }
    hist_push(r, x);
    // The history holds hist_size inputs: any further ones ahead of their
    // turn are overwritten before use, so the count stops there (a rate
    // control far beyond the caller's capacity would otherwise grow it
    // without bound, past what a restore accepts).
    if (r->pending < r->hist_size) r->pending += 1;
    return w;
}

__attribute__((always_inline)) inline uint64_t push_ctrl(resamp* r, cf32 x, double ctrl, cf32* out, uint64_t cap) {
    // Most inputs of a decimating stage only enter the history. Only an
    // output uses the step, a function of the control alone, so it is
    // looked up after this test.
    if (r->countdown != 0 && r->pending == 0 && cap != 0) {
        hist_push(r, x);
        r->countdown -= 1;
        return 0;
    }
    ctrl_step(r, ctrl);
    return push_ctrl_loop(r, x, out, cap);
}

}  // namespace ov_resamp
