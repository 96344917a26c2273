// Polyphase resampler: converts a cf32 stream by a real ratio (outputs per
// input) with a bank of `num_phases` arms of `taps` taps each; the arm is
// chosen by the top bits of a 32-bit phase accumulator. A block form
// (interpolating for ratio >= 1, transposed decimating below 1) and a
// rate-controlled per-sample form, each with its own accumulator.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "runtime/ov_core.h"

using cf32 = std::complex<float>;

struct resamp {
    double ratio;         // nominal outputs per input
    uint64_t num_phases;  // arms in the bank, a power of two
    uint64_t taps;        // taps per arm
    uint32_t phase_bits;  // log2(num_phases)
    uint8_t up;           // 1: block form interpolates; 0: it decimates
    float* bank;          // arm p at p*taps; entry k weights the sample k places back
    uint32_t phase_acc;   // block-form phase
    uint32_t phase_step;  // block-form increment
    cf32* hist;           // mirrored history, 2*hist_size entries, newest at hist_idx
    uint64_t hist_size;   // least power of two >= taps
    uint64_t hist_mask;
    uint64_t hist_idx;
    cf32* acc;            // decimating form: partial sums of the current period
    cf32* acc2;           // decimating form: transposed delay line, max(taps-1, 1)
    uint32_t ctrl_acc;    // controlled form: fractional position (2^32 = one input)
    uint32_t countdown;   // controlled form: inputs still to take before the next output
    uint32_t pending;     // controlled form: inputs pushed ahead of their turn
    // Step of the last rate control seen (derived data, never saved): the
    // control changes rarely, so the division is skipped on repeats.
    uint64_t ctrl_key;    // bit pattern of that control
    uint32_t ctrl_whole;  // whole inputs per output
    uint32_t ctrl_frac;   // fractional step, 2^32 = one input
    double ctrl_step;     // the two as one number (exact): inputs per output
    uint8_t ctrl_valid;   // 0 until a control has been seen
};

constexpr uint64_t RESAMP_DEFAULT_PHASES = 4096;
constexpr uint64_t RESAMP_DEFAULT_TAPS = 19;
constexpr uint64_t RESAMP_MIN_PHASES = 2;
constexpr uint64_t RESAMP_MAX_PHASES = 1u << 16;
// Caps on a caller's bank: taps per arm and total entries.
constexpr uint64_t RESAMP_MAX_TAPS = 1u << 20;
constexpr uint64_t RESAMP_MAX_BANK = 1u << 26;

// Default Kaiser-windowed sinc bank, 4096 arms of 19 taps; NULL when the
// ratio is not positive or memory runs out.
resamp* resamp_create(double ratio);
// For a ratio below 1, the per-sample (controlled) form only picks samples of
// the interpolated input, which aliases whatever lies above the new Nyquist
// rate; this design band-limits to the output rate instead: the default
// Kaiser sinc with its cutoff scaled by the ratio, ceil(19/ratio) taps per
// arm and 4096 arms divided by the largest power of two <= 1/ratio.  Below
// RESAMP_MIN_CUTOFF the cutoff stays at that floor (bounded bank and history),
// so only the band between the output Nyquist rate and the floor can alias.
// From 1 up it is resamp_create.  NULL as for resamp_create.
constexpr double RESAMP_MIN_CUTOFF = 1.0 / 256.0;
resamp* resamp_create_bandlimited(double ratio);
// Takes ownership of `bank` (malloc'd) in every case: on any refusal or
// allocation failure it is freed with everything built and NULL returned.
// Refused: num_phases not a power of two in [2, 2^16], taps 0 or above the
// caps, a missing bank, a ratio not above 0.
resamp* resamp_create_owned(uint64_t num_phases, uint64_t taps, float* bank, double ratio);
// Copies num_phases*taps values of the caller's bank; same refusals.
resamp* resamp_create_bank(uint64_t num_phases, uint64_t taps, const float* bank, double ratio);
void resamp_destroy(resamp* r);
void resamp_reset(resamp* r);

double resamp_get_ratio(const resamp* r);
uint64_t resamp_get_taps(const resamp* r);
// Fractional phase of the controlled form, in [0, 1).
double resamp_get_ctrl_acc(const resamp* r);

// Block form; returns the outputs written (at most cap). Stops at cap with
// the remaining inputs unconsumed.
uint64_t resamp_execute(resamp* r, const cf32* in, uint64_t n_in, cf32* out, uint64_t cap);
// Controlled form: takes one input at ratio + ctrl outputs per input and
// writes the outputs due (at most cap); returns their number.
uint64_t resamp_push_ctrl(resamp* r, cf32 x, double ctrl, cf32* out, uint64_t cap);

// State blob "RSMP" version 2.
size_t resamp_state_bytes(const resamp* r);
// Writes the blob (the buffer holds at least the state size); returns its size.
size_t resamp_get_state(const resamp* r, uint8_t* out);
// OV_OK when the blob would be accepted; never changes the record.
int resamp_check_state(const resamp* r, const uint8_t* p, size_t len);
// Check, then restore; OV_EINVAL leaves the record untouched.
int resamp_set_state(resamp* r, const uint8_t* p, size_t len);
