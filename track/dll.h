// Delay-locked loop: spreading-code phase and rate tracking with early,
// prompt, late and an off-peak noise correlator, a CFAR code-lock detector,
// the multi-segment streaming despreader and the symbol-period look-back mode.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "detection/lockdet_core.h"
#include "ov_tlm/ov_tlm_core.h"
#include "track/loop_filter.h"

typedef std::complex<float> dll_cf32;

// Caps on what a caller may ask for: they keep every size product and the
// 32-bit blob length in range.
constexpr uint64_t DLL_MAX_SEGMENTS = 1u << 20;
constexpr uint64_t DLL_MAX_EPOCH_SAMPLES = 1ull << 32;  // sps x code_len
constexpr uint64_t DLL_MAX_HYPOTHESES = 1u << 20;       // ceil(partials per symbol)
constexpr uint64_t DLL_MAX_LOOKS = 0x7FFFFFFF;
// Loop parameters the binding accepts (bn per epoch).
constexpr double DLL_BN_MAX = 0.1;
constexpr double DLL_ZETA_MAX = 10.0;
// The largest bn (per epoch) a loop can be given: one update per epoch, or
// per symbol of P partials in symbol-period mode, where the filter runs at
// t = P/segments epochs and bn x t, its bandwidth per update, must stay within
// DLL_BN_MAX (beyond it the gain rule overshoots the bandwidth by more than a
// quarter, and from 0.3 the damping collapses).
inline double dll_bn_max(uint64_t segments, double partials_per_symbol) {
    const double t = partials_per_symbol > 0.0 ? partials_per_symbol / (double)segments : 1.0;
    return t > 1.0 ? DLL_BN_MAX / t : DLL_BN_MAX;
}
// Sample-to-chip alignments at which the discriminator's slope is tabulated,
// and the sample positions per chip its correlations are evaluated at.
constexpr int DLL_SLOPE_TABLE = 64;
constexpr uint64_t DLL_SLOPE_POSITIONS = 64;

struct dll_state_t {
    loop_filter loop;
    uint32_t phase;
    uint32_t phase_inc;
    uint8_t* code;
    uint64_t code_len;
    uint64_t sps;
    double nominal_inc;
    double steer_scale;
    double spacing;
    double code_phase;
    double code_rate;
    double rate_aid;
    uint32_t coast;
    uint32_t held_valid;
    loop_filter held;
    double c_int_inc, c_prop_inc, c_int_rate, c_prop_rate;
    double steer_sum;
    uint64_t steer_count;
    double init_chip;
    double bn, zeta;
    dll_cf32 acc_e, acc_p, acc_l;
    double last_error;
    uint64_t segments;
    double seg_chips;
    double seg_samples;
    uint64_t seg_index;
    uint32_t close_pending;
    uint32_t skip_to_wrap;
    dll_cf32* part_p;
    dll_cf32* part_e;
    dll_cf32* part_l;
    dll_cf32* part_csum;
    dll_cf32* prev_tail;
    dll_cf32* prev_e;
    dll_cf32* prev_l;
    uint32_t have_prev;
    dll_cf32 acc_o;
    // code-lock detector
    double noise_off;
    double noise_guard;
    uint32_t rng;
    int32_t noise_run;  // consecutive looks far above (> 0) or below (< 0) noise_est
    double noise_est;
    double alpha;
    double pwr_sum;
    uint64_t look_count;
    uint64_t n_looks;
    double lock_stat;
    uint64_t noise_count;
    lockdet lock_det;
    // symbol-period mode
    double partials_per_symbol;
    uint64_t symbol_window;
    uint64_t hyp_count;
    uint64_t ring_size;
    uint64_t best_hyp;
    uint64_t ring_count;
    uint64_t steer_mark;
    double hyp_alpha;
    dll_cf32* ring_p;
    dll_cf32* ring_o;
    dll_cf32* ring_e;
    dll_cf32* ring_l;
    double* hyp_energy;
    uint32_t owns_code;
    ov_tlm* tlm;
    int32_t id_e, id_rate, id_lock, id_locked;
    // Derived, not in the blob: the code's cyclic autocorrelation at lags
    // 0..4 (from the code, at create) and the discriminator's slope at the
    // lock point per sample-to-chip alignment (from it, sps and spacing).
    double code_acf[5];
    double slope_tab[DLL_SLOPE_TABLE + 1];
};

// NULL for a null code, code_len 0, segments 0 or beyond sps x code_len
// (every partial must hold a sample), a size beyond the caps above, or no
// memory. sps 0 acts as 1.
dll_state_t* dll_create(const uint8_t* code, uint64_t code_len, uint64_t sps, double init_chip, double bn,
                        double zeta, double spacing, uint64_t segments);
void dll_destroy(dll_state_t* d);
void dll_reset(dll_state_t* d);
// Processes all n samples; returns the prompt values written (at most cap).
// A capacity of dll_max_out(d, n) never drops a value.
uint64_t dll_steps(dll_state_t* d, const dll_cf32* x, uint64_t n, dll_cf32* out, uint64_t cap);
// Values a call over n samples can emit: n with one segment (one value per
// epoch, at most one epoch per sample); with S segments an epoch emits S values
// at once and one call closes at most n + 1 epochs. Saturates at UINT64_MAX.
uint64_t dll_max_out(const dll_state_t* d, uint64_t n);
void dll_configure(dll_state_t* d, double bn, double zeta);
void dll_set_bn(dll_state_t* d, double bn);
void dll_set_rate_aid(dll_state_t* d, double rate_aid);
double dll_take_error(dll_state_t* d);
void dll_set_code_phase(dll_state_t* d, double chips);
int dll_set_telemetry(dll_state_t* d, ov_tlm* ctx, const char* prefix, uint32_t decim);

// Code-lock detector.
void dll_lock_look(dll_state_t* d, dll_cf32 P, dll_cf32 O);
void dll_draw_noise_tap(dll_state_t* d);
int dll_configure_lock(dll_state_t* d, double pfa, uint64_t n_looks, double ref_snr_db);
// Refuses (OV_EINVAL, nothing changed) n_looks beyond DLL_MAX_LOOKS.
int dll_configure_lock_raw(dll_state_t* d, double up_thresh, double down_thresh, uint64_t n_looks, double alpha,
                           uint32_t n_up, uint32_t n_down);
int dll_set_lock_verify(dll_state_t* d, uint32_t n_up, uint32_t n_down);

// Symbol-period mode.
int dll_set_symbol_period(dll_state_t* d, double partials_per_symbol);
uint64_t dll_symbol_window(const dll_state_t* d);
void dll_lookback_step(dll_state_t* d, dll_cf32 P, dll_cf32 O, dll_cf32 E, dll_cf32 L);

// State blob "DLL ".
size_t dll_state_bytes(const dll_state_t* d);
void dll_get_state(const dll_state_t* d, uint8_t* out);
int dll_set_state(dll_state_t* d, const uint8_t* blob, size_t len);
