// Symbol-timing synchroniser over an oversampled complex baseband stream at an
// integer number of samples per symbol. A 32-bit timing NCO advances once per
// input sample: its upward crossing of half a turn marks the mid-symbol
// instant, its wrap the on-time instant, and the phase left over gives the
// interpolation fraction. A Farrow interpolator (linear, parabolic, cubic)
// forms both samples from the four newest inputs; on each on-time instant a
// Gardner or DTTL detector feeds the PI loop that steers the NCO rate, an
// eye-opening statistic is block-averaged into a verify-counted lock
// detector, and one symbol is emitted.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "detection/lockdet_core.h"
#include "ov_tlm/ov_tlm_core.h"
#include "runtime/ov_core.h"
#include "track/loop_filter.h"

using cf32 = std::complex<float>;

enum : int32_t { SYMSYNC_LINEAR = 0, SYMSYNC_PARABOLIC = 1, SYMSYNC_CUBIC = 2 };
enum : int32_t { SYMSYNC_GARDNER = 0, SYMSYNC_DTTL = 1 };

struct symsync {
    uint32_t phase;        // timing NCO; a full turn is one symbol
    uint32_t phase_inc;    // current increment per input sample
    cf32 hist[4];          // the four newest inputs, oldest first
    int32_t order;         // 0 linear, 1 parabolic, else cubic
    loop_filter lf;        // (bn, zeta, t = 1)
    uint64_t sps;          // nominal samples per symbol, >= 2
    uint32_t nominal_inc;  // low 32 bits of trunc(2^32 / sps)
    int32_t ted;           // 1 DTTL, else Gardner
    uint32_t have_prev;    // 1 once the first on-time sample was taken
    cf32 prev;             // previous on-time sample
    cf32 mid;              // latest mid-symbol sample
    double bn;
    double zeta;
    double timing_error;   // last normalised detector output
    double rate;           // smoothed samples per symbol
    double power;          // EMA of |on-time|^2
    double look_sum;       // lock looks of the current block
    uint64_t look_count;
    uint64_t avgs;         // looks per lock decision, >= 1
    double lock_stat;      // last block-averaged lock statistic
    struct lockdet lockdet;
    ov_tlm* tlm;           // borrowed, or null
    int32_t probe_ids[5];  // "e", "freq", "rate", "lock", "locked"
    double factor_hi;      // largest rate factor the increment holds (derived from nominal_inc)
    double ted_gain;       // 1 / the detector's S-curve slope at the design pulse (derived from ted)
    // The rate read-out's measurement: the NCO time of the last on-time
    // instant, as the samples stepped since its sample and the fraction of a
    // sample it fell before that sample's end.
    uint64_t since;
    double q_last;
    uint32_t adv_valid;    // 1 once an instant was marked since reset
};

constexpr size_t SYMSYNC_STATE_BYTES = 304;
constexpr double SYMSYNC_LOCK_STAT_VARIANCE = 1.343;

// Per-look mean of the lock statistic at a roll-off and Es/N0.
double symsync_mean_lock_detect(double rolloff, double esno_db);
// The timing-NCO increment of a nominal rate: low 32 bits of trunc(2^32 / sps).
uint32_t symsync_nominal_inc(uint64_t sps);

// NULL when sps < 2 or its increment is 0 (sps > 2^32: the NCO would never
// move, and nothing would ever be emitted), or when out of memory.
symsync* symsync_create(uint64_t sps, double bn, double zeta, int32_t order, int32_t ted);
// Fills a zeroed record (sps as validated by symsync_create).
void symsync_init(symsync* s, uint64_t sps, double bn, double zeta, int32_t order, int32_t ted);
void symsync_reset(symsync* s);
// Writes at most cap symbols (later ones are still tracked); returns the count.
size_t symsync_steps(symsync* s, const cf32* x, size_t n, cf32* out, size_t cap);
void symsync_configure(symsync* s, double bn, double zeta);
void symsync_set_bn(symsync* s, double bn);
// OV_OK, or OV_EINVAL with nothing changed for probabilities out of range.
int symsync_configure_lock(symsync* s, double rolloff, double esno_min_db, double pfa, double pd);
void symsync_configure_lock_raw(symsync* s, uint64_t avgs, double up_thresh, double down_thresh, uint32_t n_up,
                                uint32_t n_down);
int symsync_set_telemetry(symsync* s, ov_tlm* ctx, const char* prefix, uint32_t decim);
void symsync_clear_history(symsync* s);
size_t symsync_state_bytes(const symsync* s);
void symsync_get_state(const symsync* s, uint8_t* out);
// "SYNC": installs the blob (its parameters included) only when every field
// passes; OV_EINVAL leaves the record untouched.
int symsync_set_state(symsync* s, const uint8_t* p, size_t len);
