// The down-converters' per-sample push as an inline body, so that the
// receivers' sample loops take the oscillator, the converter's stages, the
// AGC and the matched stage without a call per sample; Ddc_push and
// Ddcr_push are this code.
#pragma once
#include "resample/ddc.h"
#include "resample/rate_converter_push.h"

namespace ov_ddc {

// The common path once a complex sample exists: mix with the oscillator's
// current phase, advance it by its increment plus this sample's control,
// then push through the converter.
__attribute__((always_inline)) inline uint64_t mix_and_push(nco* lo, RateConverter* rc, cf32 x, double rate_ctrl,
                                                           double freq_ctrl, cf32* out, uint64_t cap,
                                                           cf32* mix_out, int32_t* mix_valid, cf32* tap_out,
                                                           int32_t* tap_valid) {
    float s, c;
    nco_lookup(lo->phase, &s, &c);
    uint32_t inc = lo->phase_inc;
    if (freq_ctrl != 0.0) inc += nco_freq_to_inc(freq_ctrl);
    lo->phase += inc;
    cf32 y = nco_rotate_up(x, s, c);
    if (mix_out) *mix_out = y;
    if (mix_valid) *mix_valid = 1;
    return ov_rateconv::push_tap(rc, y, rate_ctrl, out, cap, tap_out, tap_valid);
}

__attribute__((always_inline)) inline uint64_t push(Ddc* d, cf32 x, double rate_ctrl, double freq_ctrl, cf32* out,
                                                   uint64_t cap, cf32* mix_out, int32_t* mix_valid,
                                                   cf32* tap_out, int32_t* tap_valid) {
    return mix_and_push(d->lo, d->rc, x, rate_ctrl, freq_ctrl, out, cap, mix_out, mix_valid, tap_out,
                        tap_valid);
}

__attribute__((always_inline)) inline uint64_t push_r(Ddcr* d, float x, double rate_ctrl, double freq_ctrl,
                                                     cf32* out, uint64_t cap, cf32* mix_out,
                                                     int32_t* mix_valid, cf32* tap_out, int32_t* tap_valid) {
    cf32 z;
    if (ov_hb::push1(d->hb, x, &z) == 0) {
        if (mix_valid) *mix_valid = 0;
        if (tap_valid) *tap_valid = 0;
        return 0;
    }
    return mix_and_push(d->lo, d->rc, z, rate_ctrl, freq_ctrl, out, cap, mix_out, mix_valid, tap_out,
                        tap_valid);
}

}  // namespace ov_ddc
