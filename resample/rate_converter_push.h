// The rate converter's per-sample push as an inline body, so that the
// down-converters take it, with the AGC step and the matched stage's push,
// without a call per stage; RateConverter_push_tap is this code.
#pragma once
#include "agc/agc_step.h"
#include "resample/halfband_push.h"
#include "resample/rate_converter.h"
#include "resample/resamp_push.h"

namespace ov_rateconv {

__attribute__((always_inline)) inline uint64_t push_tap(RateConverter* rc, cf32 x, double rate_ctrl, cf32* out, uint64_t cap, cf32* tap_out,
                         int32_t* tap_valid) {
    if (tap_valid) *tap_valid = 0;
    if (cap == 0 || rc->n_stages <= 0) return 0;
    const int32_t last = rc->n_stages - 1;
    for (int32_t i = 0; i < last; ++i) {
        cf32 y;
        const uint64_t got = rc->kind[i] == RATECONV_STAGE_HALFBAND
                                 ? ov_hb::push1((halfband*)rc->stage[i], x, &y)
                                 : RateConverter_run_stage(rc->kind[i], rc->stage[i], &x, 1, &y, 1);
        if (got == 0) return 0;
        x = y;
    }
    if (rc->kind[last] != RATECONV_STAGE_RESAMP) {
        if (tap_out) *tap_out = x;
        if (tap_valid) *tap_valid = 1;
        return RateConverter_run_stage(rc->kind[last], rc->stage[last], &x, 1, out, cap);
    }
    if (rc->agc) x = ov_agc::step(rc->agc, x);
    if (tap_out) *tap_out = x;
    if (tap_valid) *tap_valid = 1;
    return ov_resamp::push_ctrl((resamp*)rc->stage[last], x, rate_ctrl, out, cap);
}

}  // namespace ov_rateconv
