// Non-data-aided carrier loop for M-PSK (M = 2, 4, 8) at the sample rate:
// every input sample is wiped off by an integer NCO, slides through a short
// moving-average arm (sps/n samples), and the arm output drives the M-th-
// power discriminator; a PI loop steers the NCO phase on every sample.  It
// needs neither timing nor decisions and settles on one of M phases.  A
// lock EMA and a verify-counted detector report lock; they steer nothing.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "detection/lockdet_core.h"
#include "ov_tlm/ov_tlm_core.h"
#include "resample/nco.h"
#include "track/loop_filter.h"

using cf32 = std::complex<float>;

constexpr uint64_t BOXCAR_MAX = 64;
constexpr size_t CARRIER_NDA_STATE_BYTES = 768;  // "CNDA" v5
// The lock average takes one look cos(M theta) per arm length (arm outputs
// over disjoint windows: on noise independent looks of the arcsine law,
// mean 0, variance 1/2) into an exponential average.  Its coefficient,
// thresholds and verify counts come from det_cos_lock_design for
//   - a look mean of 0.05 at the lowest operating point: the loop stops
//     tracking where the mean falls to about 0.1 (QPSK band-limited at Es/N0
//     10 dB with a two-sample arm reads 0.085 to 0.18, a rectangular pulse
//     about 0.2, and noise-free signals 0.46 to 1);
//   - noise crossing the declare threshold at most once per 1e9 looks;
//   - the design point falling below the drop threshold as rarely (pd 0.999).
// That is an average over about 7300 looks (alpha about 1.4e-4), declare
// near 0.032 after 914 looks above it, drop near 0.018 after 1828 below it.
constexpr double CARRIER_NDA_LOCK_DESIGN_MEAN = 0.05;
constexpr double CARRIER_NDA_LOCK_DESIGN_RATE = 1e-9;
constexpr double CARRIER_NDA_LOCK_DESIGN_PD = 0.999;
constexpr int CARRIER_NDA_PROBES = 4;  // lock, e, freq, locked

// Moving-average arm: running sum of the last len samples.
struct boxcar {
    uint64_t len;     // 1..64
    uint64_t idx;     // next history slot, < len
    double inv_len;
    double scale;
    float gain;       // inv_len * scale, rounded to float
    cf32 sum;         // float arithmetic
    cf32 hist[BOXCAR_MAX];
};

struct carrier_nda {
    ::nco nco;              // its freq stays at init_norm_freq; the loop steers the phase only
    loop_filter lf;         // t = 1; kp and ki scaled by 1/(2 pi), so integ is in cycles per sample
    uint64_t sps;
    uint32_t m;             // 2, 4 or 8
    int32_t n;              // arm dumps per symbol, > 0
    uint64_t arm_len;       // sps / n, 1..64
    double init_norm_freq;  // seed frequency, cycles per sample
    double bn;
    double zeta;            // as created
    boxcar arm;
    double lock;            // EMA of the looks cos(M theta), one per arm length
    double lock_alpha;      // its coefficient (derived at create, never saved)
    double slope;           // discriminator slope on M-PSK over a bare carrier's (derived, never saved)
    double last_error;
    double phase_step;      // PI output in cycles, applied at the next sample
    lockdet lock_det;
    ov_tlm* tlm;            // borrowed
    int32_t probe_id[CARRIER_NDA_PROBES];
};

// The widest loop noise bandwidth (per sample) the loop realises with an arm
// of arm_len samples: see carrier_nda_core.cpp.
double carrier_nda_bn_max(uint64_t arm_len);
// The mean look cos(M phi) of the arm output on noise-free M-PSK with
// rectangular pulses at sps samples per symbol, arm_len a divisor of sps:
// the discriminator's slope at lock over its slope on a bare carrier.
double carrier_nda_data_slope(uint64_t sps, uint64_t arm_len, uint32_t m);

// NULL unless m is 2, 4 or 8, sps > 0, n > 0, sps a multiple of n and
// sps / n <= 64, or without memory.  bn, zeta and the frequency are not
// checked here (the binding refuses what the loop cannot realise).
carrier_nda* carrier_nda_create(double bn, double zeta, double init_norm_freq, uint64_t sps, int32_t n, uint32_t m);
void carrier_nda_destroy(carrier_nda* c);
// Processes all n_in samples and writes the first min(n_in, cap) wiped
// samples; returns that count.
uint64_t carrier_nda_steps(carrier_nda* c, const cf32* x, uint64_t n_in, cf32* out, uint64_t cap);
// Back to the post-create state; gains, thresholds, geometry and telemetry kept.
void carrier_nda_reset(carrier_nda* c);
double carrier_nda_norm_freq(const carrier_nda* c);
// init_norm_freq = f, then as reset.
void carrier_nda_set_norm_freq(carrier_nda* c, double f);
// New gains at the stored zeta; the integrator is kept.
void carrier_nda_set_bn(carrier_nda* c, double bn);
// Retunes the detector: a 0 count becomes 1, the verify run restarts, a live lock survives.
void carrier_nda_configure_lock(carrier_nda* c, double up, double down, uint32_t n_up, uint32_t n_down);
// Default prefix "car"; probes "lock", "e", "freq", "locked".
int carrier_nda_set_telemetry(carrier_nda* c, ov_tlm* tlm, const char* prefix, uint32_t decim);

size_t carrier_nda_state_bytes(const carrier_nda* c);
void carrier_nda_get_state(const carrier_nda* c, uint8_t* out);
// All or nothing; refused (OV_EINVAL, record untouched): a header fault,
// sps, m, n, arm length or zeta other than the live object's, an arm index
// not below its length, or a lock detector with a zero count or a flag
// other than 0 or 1.  The telemetry attachment is kept.
int carrier_nda_set_state(carrier_nda* c, const uint8_t* p, size_t len);
