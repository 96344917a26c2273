// Log-domain feedback AGC for complex single-precision samples.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "ov_tlm/ov_tlm_core.h"

constexpr uint64_t AGC_DECIM_DEFAULT = 8;
constexpr size_t AGC_STATE_BYTES = 120;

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
    ov_tlm* tlm;
    int32_t probe_gain_db;
    int32_t probe_level_db;
};

typedef std::complex<float> agc_cf32;

agc_state_t* agc_create(double ref_db, double loop_bw, double alpha);
void agc_destroy(agc_state_t* agc);
void agc_reset(agc_state_t* agc);
agc_cf32 agc_step(agc_state_t* agc, agc_cf32 x);
void agc_steps(agc_state_t* agc, const agc_cf32* x, agc_cf32* y, size_t n);
double agc_applied_gain_db(const agc_state_t* agc);
int agc_set_telemetry(agc_state_t* agc, ov_tlm* ctx, const char* prefix, uint32_t decim);
size_t agc_state_bytes(const agc_state_t* agc);
void agc_get_state(const agc_state_t* agc, uint8_t* out);
// Validates a blob without changing anything (OV_OK or OV_EINVAL).
int agc_check_state(const agc_state_t* agc, const uint8_t* blob, size_t len);
int agc_set_state(agc_state_t* agc, const uint8_t* blob, size_t len);

// Samples the loop needs until the gain error stays within tol_db; 0 for
// invalid arguments or no settling within min(floor(16/loop_bw), 2^26) + 1
// samples (the work cap).
uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db);

// The fast conversions that define the loop's arithmetic.
double agc_db_to_amp(double d);
double agc_power_to_db(double p);
