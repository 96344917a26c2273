// The AGC's per-sample step as an inline body, so that per-sample front ends
// (the rate converter's matched stage) take it without a call; agc_step is
// this same code.
#pragma once
#include <cmath>

#include "agc/agc_core.h"

namespace ov_agc {

constexpr double P_MAX = 231584178474632390847141970017375815706539969331281128078915168015826259279872.0;  // 2^257

inline float clip1(float v, float c) { return v > c ? c : (v >= -c ? v : -c); }
inline double sat_power(double p) { return (p >= 0.0 && p <= P_MAX) ? p : P_MAX; }

// Samples above the cap after which the level is taken as risen: longer
// than any impulse smeared over the front filters' taps.
constexpr uint32_t GUARD_RUN = 64;

// The guarded detector's input: at most det_cap times the average (taken
// no lower than det_floor, so a detector that decayed to 0 over exact zeros
// can rise again), unless the samples above the cap have run for longer
// than an impulse can.
inline double guard_power(agc_state_t* a, double p) {
    const double avg = a->p_avg > a->det_floor ? a->p_avg : a->det_floor;
    const double cap = a->det_cap * avg;
    if (p <= cap) {
        a->det_run = 0;
        return p;
    }
    if (a->det_run < GUARD_RUN) {
        a->det_run += 1;
        return cap;
    }
    return p;
}

// The guarded gain update: an error beyond fast_db is taken at once and in
// full (the detector, which measures the output, moves with it), a smaller
// one by the loop, and the command stays within its bounds.  Out of line: it runs once
// per gain update.
double guarded_gain_update(agc_state_t* a, double k);

inline void set_clip(agc_state_t* a) {
    a->clip_lin = (float)agc_db_to_amp(a->clip_db);
    a->clip_lin_db = a->clip_db;
}

// Steps 1 to 6 of the per-sample loop on an already gained output power.
inline void loop_update(agc_state_t* a, double p, uint64_t P) {
    if (a->guarded) p = guard_power(a, p);
    a->p_avg = a->alpha >= 1.0 ? p : (p - a->p_avg) * a->alpha + a->p_avg;
    a->update_count += 1;
    if (a->update_count >= P) {
        const double k = ((double)P * 4.0) * a->loop_bw;
        double level_db;
        if (a->guarded) level_db = guarded_gain_update(a, k);
        else {
            level_db = agc_power_to_db(a->p_avg);
            a->gain_db = (a->ref_db - level_db) * k + a->gain_db;
        }
        // clip_db is settable: its amplitude follows at the next update.
        if (__builtin_expect(a->clip_lin_db != a->clip_db, 0)) set_clip(a);
        a->update_count = 0;
        ov_tlm_emit(a->tlm, a->probe_gain_db, a->gain_db);
        ov_tlm_emit(a->tlm, a->probe_level_db, level_db);
    }
}

inline float step_gain(agc_state_t* a) {
    if (a->update_count == 0) a->g_last = agc_db_to_amp(a->gain_db);
    return (float)a->g_last;
}

__attribute__((always_inline)) inline agc_cf32 step(agc_state_t* a, agc_cf32 x) {
    uint64_t P = a->gain_update_period ? a->gain_update_period : 1;
    float g = step_gain(a);
    float yr = x.real() * g, yi = x.imag() * g;
    double p = (double)yr * (double)yr + (double)yi * (double)yi;
    if (__builtin_expect(!(p <= P_MAX), 0)) {
        // A non-finite sample is no measurement of the level: the loop
        // neither sees nor counts it, so a run of them holds the gain.  A
        // finite one too large saturates the detector.
        if (!(std::isfinite(x.real()) && std::isfinite(x.imag())))
            return {clip1(yr, a->clip_lin), clip1(yi, a->clip_lin)};
        p = P_MAX;
    }
    loop_update(a, p, P);
    return {clip1(yr, a->clip_lin), clip1(yi, a->clip_lin)};
}

}  // namespace ov_agc
