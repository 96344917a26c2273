// RateSync: a matched RateConverter (its terminal polyphase stage is the
// matched filter and the fractional delay) plus one timing loop over
// complex baseband samples; one symbol out per input sample at most.
#pragma once
#include <cstddef>
#include <cstdint>

#include "resample/rate_converter.h"
#include "track/ratesync_loop.h"

// Bounds of the matched bank RateSync asks for.
constexpr uint64_t RATESYNC_MAX_PHASES = 1u << 16;
constexpr uint64_t RATESYNC_MAX_SPAN = 64;
// Noise bandwidth (per symbol) the timing loop realises when configured with
// (bn, zeta) and m outputs per symbol, the strobe's correction reaching the
// next strobe by (m - 1)/m; INFINITY when it does not settle.
double ratesync_loop_realised_bn(double bn, double zeta, uint64_t m);
// The widest bn (at most 0.1) the loop both realises within 10% at (m, zeta)
// (to 1e-4 below) and tracks at through its detector (ted) on its pulse
// (roll-off beta for the raised cosine).
double ratesync_loop_bn_limit(uint64_t m, double zeta, int32_t ted, int32_t pulse, double beta);

struct ratesync {
    RateConverter* cascade;  // owned matched converter
    ratesync_loop loop;
    int32_t pulse;  // MPSK_RX_PULSE_IANDD or MPSK_RX_PULSE_RRC
    double beta;
    uint64_t span;
    uint64_t num_phases;
};

// m is the number of terminal outputs per symbol (not a constellation order).
// NULL unless 0 <= beta <= 1, 1 <= span <= 64, m even in [2, 8], num_phases
// a power of two in [2, 2^16], bn >= 0, zeta > 0, pulse and ted each 0 or 1
// and sps >= m (NaN fails), or when the converter cannot be built.
ratesync* ratesync_create(double sps, int32_t pulse, double beta, uint64_t span, uint64_t m, uint64_t num_phases,
                          double bn, double zeta, int32_t ted);
void ratesync_destroy(ratesync* r);
void ratesync_reset(ratesync* r);
// Symbols written (at most cap); input left when cap is reached is not consumed.
uint64_t ratesync_steps(ratesync* r, const cf32* x, uint64_t n, cf32* out, uint64_t cap);
// Both only when bn >= 0 and zeta > 0 (the stored zeta for set_bn);
// otherwise nothing changes.  The integrator, rate and lock are kept.
void ratesync_configure(ratesync* r, double bn, double zeta);
void ratesync_set_bn(ratesync* r, double bn);
// avgs = max(avgs, 1), new thresholds and counts; the lock is dropped.
void ratesync_configure_lock_raw(ratesync* r, uint64_t avgs, double up, double down, uint32_t n_up,
                                 uint32_t n_down);
int ratesync_clipped(const ratesync* r);
int ratesync_set_telemetry(ratesync* r, ov_tlm* tlm, const char* prefix, uint32_t decim);

// State blob "RATS" version 2: the converter's "RCVT" blob, then the loop's "RSLP".
size_t ratesync_state_bytes(const ratesync* r);
void ratesync_get_state(const ratesync* r, uint8_t* out);
// All or nothing: both members are checked before either is restored.
int ratesync_set_state(ratesync* r, const uint8_t* p, size_t len);
