// The M-PSK receiver: a matched down-converter (complex input through `Ddc`,
// real IF through `Ddcr`) followed by a Gardner timing loop that steers the
// matched stage's rate control and an M-th-power carrier loop that steers the
// LO's frequency control, both updated once per symbol strobe.  Hard symbols
// and Gray-demapped bits (optionally differential) come out.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "detection/det_stats.h"
#include "detection/lockdet_core.h"
#include "ov_tlm/ov_tlm_core.h"
#include "resample/ddc.h"
#include "resample/pulse.h"
#include "track/loop_filter.h"
#include "track/ratesync_loop.h"

using cf32 = std::complex<float>;

constexpr int MPSK_RX_PROBES = 7;
// Caps shared with RateSync: matched-bank arms and the RRC's one-sided span.
constexpr uint64_t MPSK_RX_MAX_PHASES = 1u << 16;
constexpr int32_t MPSK_RX_MAX_SPAN = 64;

struct mpsk_rx_loop {
    ratesync_loop timing;  // Gardner timing loop; first, as RateSync embeds it
    loop_filter lf;        // carrier PI filter, one update per symbol
    double freq_ctrl;      // LO correction, cycles per LO sample: the carrier loop
                           // corrects after the matched filter, so this stays 0
    double ctrl_scale;     // radians per symbol -> cycles per LO sample
    double phase;          // carrier loop's phase, radians in [-pi, pi): every
                           // strobe is derotated by it after the matched filter
    double nco_freq;       // its last advance, cycles per LO sample (telemetry only)
    double last_error;     // last discriminator output (telemetry only, never saved)
    double lock;           // EMA of the carrier lock look cos(M phase error)
    double tone;           // EMA of the unmodulated look (see carrier_update)
    double lock_alpha;     // coefficient of both averages, derived at init (never saved)
    lockdet lock_det;
    int32_t m;
    double sps;     // nominal samples per symbol at the input
    double sps_lo;  // at the LO's rate (half for real input)
    uint64_t m_out;
    double bn_carrier;
    double bn_agc_ratio;
    double zeta;
    uint64_t n_sym;
    int64_t lock_time;  // n_sym at the first carrier lock since reset, -1 before
    uint32_t differential;
    uint32_t prev_valid;
    uint32_t prev;  // previous binary label of the differential demapper
    cf32 rot;       // pi/4 for QPSK, else 1
    ov_tlm* tlm;    // borrowed
    int32_t probe_id[MPSK_RX_PROBES];
};

struct mpsk_receiver {
    void* cascade;  // owned: Ddc* when is_real is 0, Ddcr* when 1
    mpsk_rx_loop loop;
    int32_t is_real;
    double centre;  // carrier centre as last set, cycles per input sample
};

constexpr size_t MRXL_BYTES = 360;
// Widest carrier loop the receivers accept, per symbol: the loop realises
// the gains bn_carrier and zeta design at every bandwidth; the discrete
// loop's noise bandwidth exceeds the continuous design as bn grows, by 9% at
// 0.1 with zeta 0.707 (10.5% with zeta 0.5, 2% with zeta 2).
constexpr double MPSK_RX_MAX_BN_CARRIER = 0.1;
// Largest damping the receivers accept.
constexpr double MPSK_RX_MAX_ZETA = 10.0;
// Above this average of the unmodulated look the carrier lock is refused:
// the loop is tracking a component that carries no data (a tone, a DC
// offset), whatever cos(M phase error) says.
constexpr double MPSK_RX_TONE_MAX = 0.3;

mpsk_receiver* mpsk_receiver_create_common(int32_t real, int32_t m, double sps, uint64_t m_out,
                                           int32_t pulse, double rrc_beta, int32_t rrc_span,
                                           double bn_carrier, double zeta, double bn_timing,
                                           double lock_thresh, double init_norm_freq,
                                           int32_t differential, uint64_t num_phases, int32_t agc,
                                           double bn_agc_ratio);
mpsk_receiver* mpsk_receiver_create(int32_t m, double sps, uint64_t m_out, int32_t pulse, double rrc_beta,
                                    int32_t rrc_span, double bn_carrier, double zeta, double bn_timing,
                                    double lock_thresh, double init_norm_freq, int32_t differential,
                                    uint64_t num_phases, int32_t agc, double bn_agc_ratio);
mpsk_receiver* mpsk_receiver_create_real(int32_t m, double sps, uint64_t m_out, int32_t pulse,
                                         double rrc_beta, int32_t rrc_span, double bn_carrier, double zeta,
                                         double bn_timing, double lock_thresh, double init_norm_freq,
                                         int32_t differential, uint64_t num_phases, int32_t agc,
                                         double bn_agc_ratio);
// The BPSK face in Hz; every other parameter takes its derived default.
mpsk_receiver* bpsk_receiver_create_hz(double sample_rate_hz, double symbol_rate_hz, double carrier_freq_hz,
                                       int32_t pulse, double rrc_beta, int32_t rrc_span, double bn_carrier,
                                       double bn_timing, int32_t differential, int32_t agc);
// The carrier lock's average and thresholds for constellation order m and
// carrier loop bandwidth bn_carrier (per symbol): sized on noise for a
// false-lock rate and on the mean cos(M phase error) at the order's lowest
// operating point (BPSK 0 dB, QPSK 3 dB, 8-PSK 9 dB Es/N0) with the loop's
// own jitter. A lock_thresh of 0 takes these thresholds; any other value
// declares above it and drops below 0.8 of it, on the same average.
det_cos_lock mpsk_rx_lock_design(int32_t m, double bn_carrier);
// That lowest operating point's Es/N0 (linear) for order m. The timing loop's
// lock is sized for it too (ratesync_loop_lock_design with the pulse's look
// mean there, less the same implementation share).
double mpsk_rx_lowest_esn0(int32_t m);
void mpsk_rx_loop_init(mpsk_rx_loop* L, int32_t m, double sps, double sps_lo, uint64_t m_out,
                       double bn_carrier, double zeta, double bn_timing, double bn_agc_ratio, int32_t ted,
                       double lock_thresh, int32_t differential);
// Running state of both loops back to the post-init state; parameters,
// binding and telemetry kept.
void mpsk_rx_loop_reset(mpsk_rx_loop* L);
// Guards the converter's AGC for a receiver (bounds, detector cap, fast
// recovery, clip level; agc_guard).
void mpsk_rx_guard_agc(RateConverter* rc);
void mpsk_receiver_destroy(mpsk_receiver* r);
void mpsk_receiver_reset(mpsk_receiver* r);

RateConverter* mpsk_receiver_rc(const mpsk_receiver* r);
double mpsk_receiver_norm_freq(const mpsk_receiver* r);
void mpsk_receiver_set_norm_freq(mpsk_receiver* r, double x);
double mpsk_receiver_agc_gain_db(const mpsk_receiver* r);
int mpsk_receiver_clipped(const mpsk_receiver* r);
// Bits per symbol: 1, 2 or 3.
uint32_t mpsk_receiver_bits_per_symbol(const mpsk_receiver* r);

// Processing: every sample is consumed; at most cap symbols (or bits) are
// written and their count returned.  The complex forms need a receiver built
// with real = 0, the real forms one built with real = 1.
uint64_t mpsk_receiver_steps(mpsk_receiver* r, const cf32* x, uint64_t n, cf32* out, uint64_t cap);
uint64_t mpsk_receiver_steps_real(mpsk_receiver* r, const float* x, uint64_t n, cf32* out, uint64_t cap);
uint64_t mpsk_receiver_bits(mpsk_receiver* r, const cf32* x, uint64_t n, uint8_t* out, uint64_t cap);
uint64_t mpsk_receiver_bits_real(mpsk_receiver* r, const float* x, uint64_t n, uint8_t* out, uint64_t cap);

// Telemetry: ".lock", ".car.e", ".car.freq", ".car.nco", ".car.locked",
// ".sym.i", ".sym.q", the timing loop's under "<prefix>.sync" and the AGC's
// under "<prefix>.agc"; a null context detaches all three.
int mpsk_rx_loop_set_telemetry(mpsk_rx_loop* L, ov_tlm* tlm, const char* prefix, uint32_t decim);
void mpsk_rx_loop_emit_telemetry(mpsk_rx_loop* L, cf32 s);
int mpsk_receiver_set_telemetry(mpsk_receiver* r, ov_tlm* tlm, const char* prefix, uint32_t decim);

// State blobs: "MRXL" v7 (the loop record, MRXL_BYTES) and "MPSK" v6 /
// "MPSR" v2 (header, the front end's "DDC_"/"DDCR", then "MRXL").  Restores
// are all or nothing: every member is checked before anything changes.
size_t mpsk_rx_loop_get_state(const mpsk_rx_loop* L, uint8_t* out);
int mpsk_rx_loop_check_state(const mpsk_rx_loop* L, const uint8_t* p, size_t len);
int mpsk_rx_loop_set_state(mpsk_rx_loop* L, const uint8_t* p, size_t len);
size_t mpsk_receiver_state_bytes(const mpsk_receiver* r);
size_t mpsk_receiver_get_state(const mpsk_receiver* r, uint8_t* out);
int mpsk_receiver_set_state(mpsk_receiver* r, const uint8_t* p, size_t len);
