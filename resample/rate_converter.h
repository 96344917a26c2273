// Multi-stage decimating rate converter: up to three stages planned from a
// rate ratio (2:1 halfbands, a CIC with droop compensation, a polyphase
// resampler for the fractional rest).  A matched converter always ends in a
// polyphase stage whose bank is the pulse-matched filter, steered per input
// sample through a rate control, and may carry an AGC just in front of it.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "agc/agc_core.h"
#include "ov_tlm/ov_tlm_core.h"
#include "resample/cic.h"
#include "resample/fir.h"
#include "resample/halfband.h"
#include "resample/pulse.h"
#include "resample/resamp.h"

using cf32 = std::complex<float>;

enum : int32_t {
    RATECONV_STAGE_HALFBAND = 0,
    RATECONV_STAGE_CIC = 1,
    RATECONV_STAGE_RESAMP = 2,
};

constexpr uint32_t RATECONV_MAX_STAGES = 3;
// Bounds of a matched bank: taps per arm and total entries.
constexpr uint64_t RATECONV_MAX_ARM_TAPS = 1u << 16;
constexpr uint64_t RATECONV_MAX_BANK = 1u << 26;
constexpr uint32_t RATECONV_COMP_TAPS = 7;

struct cic_stage {
    struct cic* cic;  // owned
    fir* comp_fir;  // owned seven-tap droop compensator, or NULL
    uint32_t R;
    uint32_t comp;  // 1 when planned with compensation
};

struct rateconv_plan_entry {
    int32_t kind;
    int32_t R;      // CIC decimation
    double ratio;   // resampler ratio
    int32_t comp;   // CIC compensation flag
};

struct RateConverter {
    double ratio;  // overall output rate / input rate
    int32_t comp;
    int32_t n_stages;
    int32_t kind[RATECONV_MAX_STAGES];
    void* stage[RATECONV_MAX_STAGES];  // owned, by kind
    cf32* scratch_a;  // never allocated here; released with the stages
    cf32* scratch_b;
    uint64_t scratch_cap;
    int32_t pulse;  // MPSK_RX_PULSE_NONE for a plain converter
    double beta;
    uint64_t span;
    double m_out;
    uint64_t num_phases;
    uint8_t short_iandd;
    agc_state_t* agc;  // owned, NULL until enabled
    double sps_in;        // input samples per symbol at the terminal stage
    double pulse_energy;
    double agc_ref_db;    // power of a unit-amplitude symbol stream at the terminal input
    double agc_bn;
    double agc_alpha;
    ov_tlm* tlm;  // borrowed
    char prefix[32];
    uint32_t decim;
};

// Plain converter; NULL for a ratio not above 0 or when building fails.
RateConverter* RateConverter_create(double ratio, int32_t comp);
// Matched converter ending in the pulse-matched polyphase bank; NULL unless
// pulse is 0 or 1, num_phases a power of two >= 2, m_out > 0, span != 0,
// 0 <= beta <= 1, ratio > 0, and the bank fits the caps above.
RateConverter* RateConverter_create_matched(double ratio, int32_t comp, int32_t pulse, double beta,
                                            uint64_t span, double m_out, uint64_t num_phases);
// Writes at most three entries; returns their number (0 for a ratio not above 0).
// m_out, when above 0, is a matched plan's terminal outputs per symbol: its
// CIC then never leaves the matched stage under 2 input samples per symbol.
int RateConverter_plan(double ratio, int32_t comp, int32_t matched, rateconv_plan_entry out[3],
                       double m_out = 0.0);
// 1 on success; 0 with every stage built so far destroyed.
int RateConverter_build(RateConverter* rc, const rateconv_plan_entry* entries, uint32_t count);
void RateConverter_free_stages(RateConverter* rc);
void RateConverter_destroy(RateConverter* rc);

// One stage over a block, by kind; returns the outputs written.
uint64_t RateConverter_run_stage(int32_t kind, void* stage, const cf32* in, uint64_t n_in, cf32* out,
                                 uint64_t cap);
// One input sample through the cascade; returns the terminal outputs written
// (at most cap).  tap_out receives the sample entering the terminal stage
// (after the AGC); *tap_valid says whether one did.
uint64_t RateConverter_push_tap(RateConverter* rc, cf32 x, double rate_ctrl, cf32* out, uint64_t cap,
                                cf32* tap_out, int32_t* tap_valid);
uint64_t RateConverter_push(RateConverter* rc, cf32 x, double rate_ctrl, cf32* out, uint64_t cap);

// Creates or replaces the AGC in front of the matched stage (bn per symbol).
// OV_EINVAL, nothing changed, for a plain converter, bn not above 0, alpha
// outside (0, 1], no memory, or a failed attachment to the stored telemetry.
int RateConverter_enable_agc(RateConverter* rc, double bn, double alpha);
double RateConverter_agc_gain_db(const RateConverter* rc);
// Attaches (tlm given) or detaches (NULL) the AGC's probes and keeps the
// attachment for AGCs enabled later.  OV_EINVAL, nothing stored, for a
// decimation of 0 or a failed registration.
int RateConverter_set_telemetry(RateConverter* rc, ov_tlm* tlm, const char* prefix, uint32_t decim);
int RateConverter_clipped(const RateConverter* rc);
void RateConverter_reset(RateConverter* rc);

// State blob "RCVT" version 2: the stages' blobs in order, then the AGC's.
size_t RateConverter_state_bytes(const RateConverter* rc);
size_t RateConverter_get_state(const RateConverter* rc, uint8_t* out);
// OV_OK when every member blob would be accepted; never changes anything.
int RateConverter_check_state(const RateConverter* rc, const uint8_t* p, size_t len);
// All or nothing: checks every member first, then restores them.
int RateConverter_set_state(RateConverter* rc, const uint8_t* p, size_t len);
