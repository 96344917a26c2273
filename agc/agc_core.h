// Log-domain feedback AGC for complex single-precision samples.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "ov_tlm/ov_tlm_core.h"

constexpr uint64_t AGC_DECIM_DEFAULT = 8;
constexpr size_t AGC_STATE_BYTES = 120;

// The configuration an AGC accepts, from its constructor, its setters or a
// blob.  The detector reads -300 dB at its floor, so a reference or clip
// level beyond +-300 dB is one the loop cannot work to; a noise bandwidth
// beyond Nyquist (0.5 cycles per sample) or below 0 and a detector
// coefficient outside (0, 1] make the loop or the detector run away; a chunk
// or hold beyond 2^32 samples is beyond any block.
constexpr double AGC_DB_MAX = 300.0;
constexpr double AGC_LOOP_BW_MAX = 0.5;
constexpr uint64_t AGC_COUNT_MAX = 1ull << 32;

struct agc_state_t {
    double ref_db;
    double loop_bw;
    double alpha;
    uint64_t decim;
    double clip_db;
    uint64_t gain_update_period;
    double gain_db;
    double p_avg;
    double g_last;
    uint64_t update_count;
    float clip_lin;
    double clip_lin_db;  // the clip_db clip_lin was derived from (derived, never saved)
    ov_tlm* tlm;
    int32_t probe_gain_db;
    int32_t probe_level_db;
    // Guards of an AGC in front of a tracking loop (agc_guard; off as
    // created).  Configuration, not state: never saved, kept by restores.
    uint8_t guarded;
    double gain_lo_db, gain_hi_db;  // bounds of gain_db
    double det_cap;                 // the detector takes at most det_cap times its average
    double det_floor;               // ... an average no lower than this (100 dB below the reference)
    uint32_t det_run;               // consecutive samples the cap held (state: the blob's padding)
    double fast_db;                 // a level error beyond this is corrected at once, in full
};

typedef std::complex<float> agc_cf32;

agc_state_t* agc_create(double ref_db, double loop_bw, double alpha);
void agc_destroy(agc_state_t* agc);
void agc_reset(agc_state_t* agc);
// Guards the loop for use in front of a tracking loop, where one burst,
// silence or exact zeros must not leave it where it cannot come back from:
// gain_db bounded to [lo_db, hi_db] (which also clears a non-finite
// restored gain), a detector that takes one sample's power only up to
// det_cap times its average (an impulse moves it a little, a real level
// step within a few samples: a run of samples above the cap longer than an
// impulse smeared by the front filters is taken as a new level and enters
// in full), and a level error beyond fast_db dB corrected
// at once, the detector moved with the gain.  Inside +-fast_db and below
// the cap it is the plain loop.
void agc_guard(agc_state_t* agc, double lo_db, double hi_db, double det_cap, double fast_db);
agc_cf32 agc_step(agc_state_t* agc, agc_cf32 x);
void agc_steps(agc_state_t* agc, const agc_cf32* x, agc_cf32* y, size_t n);
double agc_applied_gain_db(const agc_state_t* agc);
int agc_set_telemetry(agc_state_t* agc, ov_tlm* ctx, const char* prefix, uint32_t decim);
size_t agc_state_bytes(const agc_state_t* agc);
void agc_get_state(const agc_state_t* agc, uint8_t* out);
// Validates a blob without changing anything (OV_OK or OV_EINVAL): the
// header, the configuration within the ranges above, and the running state
// within what the loop can reach from it (a finite gain, a detector and a
// linear gain that are powers and gains, a hold count within the longest
// hold, a clip amplitude of a clip level in range).  An AGC whose
// configuration nothing can change after create (one guarded, or one nested
// in another object: the _nested forms) takes only its own configuration,
// its own clip amplitude, a gain within its bounds and a hold count below
// its period.
int agc_check_state(const agc_state_t* agc, const uint8_t* blob, size_t len);
int agc_set_state(agc_state_t* agc, const uint8_t* blob, size_t len);
int agc_check_state_nested(const agc_state_t* agc, const uint8_t* blob, size_t len);
int agc_set_state_nested(agc_state_t* agc, const uint8_t* blob, size_t len);

// Samples the loop needs until the gain error stays within tol_db; 0 for
// invalid arguments or no settling within min(floor(16/loop_bw), 2^26) + 1
// samples (the work cap).
uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db);

// The fast conversions that define the loop's arithmetic.
double agc_db_to_amp(double d);
double agc_power_to_db(double p);
