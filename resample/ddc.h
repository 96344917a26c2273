// Matched down-converters, the receivers' front ends.  `Ddc` mixes complex
// samples with its local oscillator and pushes them through a matched rate
// converter; `Ddcr` first turns a real IF centred on a quarter of its rate
// into complex samples at half the rate, then does the same.  Both take a
// per-sample frequency control for the oscillator and a per-sample rate
// control for the matched stage.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "resample/halfband.h"
#include "resample/nco.h"
#include "resample/rate_converter.h"

using cf32 = std::complex<float>;

struct Ddc {
    nco* lo;            // owned, at the input rate
    RateConverter* rc;  // owned, matched with droop compensation
    uint8_t short_iandd;
};

struct Ddcr {
    halfband_r2c* hb;   // owned, 19-tap real-to-complex halfband
    nco* lo;            // owned, at half the input rate
    RateConverter* rc;  // owned, at ratio 2b
    double b;           // output rate / real input rate, 0 < b < 0.5
    uint8_t short_iandd;
};

// NULL for pulse MPSK_RX_PULSE_NONE, ratio <= 0 or when a part cannot be built.
Ddc* Ddc_create(double lo_freq, double ratio, int32_t pulse, double beta, uint64_t span, double m_out,
                uint64_t num_phases);
// NULL unless 0 < b < 0.5; MPSK_RX_PULSE_NONE builds a plain converter.
Ddcr* Ddcr_create(double lo_freq, double b, int32_t pulse, double beta, uint64_t span, double m_out,
                  uint64_t num_phases);
// As Ddcr_create, but refuses MPSK_RX_PULSE_NONE.
Ddcr* Ddcr_create_matched(double lo_freq, double b, int32_t pulse, double beta, uint64_t span,
                          double m_out, uint64_t num_phases);
void Ddc_destroy(Ddc* d);
void Ddcr_destroy(Ddcr* d);
void Ddc_reset(Ddc* d);
void Ddcr_reset(Ddcr* d);
// Phase-continuous retune, in cycles per sample at the oscillator's rate.
void Ddc_set_lo_freq(Ddc* d, double freq);
void Ddcr_set_lo_freq(Ddcr* d, double freq);

// One input sample; returns the terminal outputs written (at most cap).
// freq_ctrl adds to the oscillator's frequency for this sample only;
// mix_out/tap_out, when given, receive the mixed sample and the sample
// entering the matched stage, with their valid flags.
uint64_t Ddc_push(Ddc* d, cf32 x, double rate_ctrl, double freq_ctrl, cf32* out, uint64_t cap,
                  cf32* mix_out, int32_t* mix_valid, cf32* tap_out, int32_t* tap_valid);
uint64_t Ddcr_push(Ddcr* d, float x, double rate_ctrl, double freq_ctrl, cf32* out, uint64_t cap,
                   cf32* mix_out, int32_t* mix_valid, cf32* tap_out, int32_t* tap_valid);

int Ddc_clipped(const Ddc* d);
int Ddcr_clipped(const Ddcr* d);
int Ddc_set_telemetry(Ddc* d, ov_tlm* tlm, const char* prefix, uint32_t decim);
int Ddcr_set_telemetry(Ddcr* d, ov_tlm* tlm, const char* prefix, uint32_t decim);

// State blobs "DDC_" (ratio, "LO__", "RCVT") and "DDCR" (b, "HBR2", "LO__",
// "RCVT"), version 1.  Restores are all or nothing: every member is checked
// before any changes.
size_t Ddc_state_bytes(const Ddc* d);
size_t Ddc_get_state(const Ddc* d, uint8_t* out);
// OV_OK when every member would be accepted; never changes anything.
int Ddc_check_state(const Ddc* d, const uint8_t* p, size_t len);
int Ddc_set_state(Ddc* d, const uint8_t* p, size_t len);
size_t Ddcr_state_bytes(const Ddcr* d);
size_t Ddcr_get_state(const Ddcr* d, uint8_t* out);
int Ddcr_check_state(const Ddcr* d, const uint8_t* p, size_t len);
int Ddcr_set_state(Ddcr* d, const uint8_t* p, size_t len);
