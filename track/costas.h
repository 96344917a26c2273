// Symbol-rate carrier loops over complex baseband: the BPSK Costas loop with
// an optional FLL assist and a verify-counted lock detector (`costas`), and its
// decision-directed M-PSK generalisation for M = 2, 4, 8 (`carrier_mpsk`).
// Both wipe the tracked carrier off every sample with the integer NCO
// (e^(-j*phase)), integrate and dump `tsamps` samples per symbol, and steer
// the NCO once per dumped symbol: the loop filter's integrator sets the NCO
// frequency (radians per symbol), its proportional part jumps the phase.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "detection/lockdet_core.h"
#include "ov_tlm/ov_tlm_core.h"
#include "resample/nco.h"
#include "runtime/ov_core.h"
#include "track/loop_filter.h"

// The leading fields both loops share, so that one set of tuning operations
// serves both records.
struct carrier_tuning {
    struct nco nco;         // the carrier being wiped off
    loop_filter lf;         // (bn, zeta, t = 1); integ is the frequency in rad/symbol
    uint64_t tsamps;        // samples per symbol, >= 1
    double init_norm_freq;  // seed frequency (cycles/sample) restored by a reset
    double bn;              // loop noise bandwidth, normalised to the symbol rate
    double zeta;            // damping factor
    double bn_fll;          // FLL-assist bandwidth; 0 is a pure PLL
    double fll_gain;        // 4 * bn_fll
};

struct costas {
    carrier_tuning c;
    cf32 acc;               // integrate-and-dump accumulator
    uint64_t acc_count;     // samples in acc, < tsamps between calls
    cf32 prev_prompt;       // previous dumped prompt (FLL)
    uint32_t have_prev;     // 1 once a prompt has been dumped
    double lock_metric;     // EMA of |Re P| / |P|
    struct lockdet lockdet;  // stepped once per dumped symbol on lock_metric
    double last_error;
    double tone;            // EMA of the unmodulated look Re(P conj Q) / (|P| |Q|)
    ov_tlm* tlm;            // borrowed, or null
    int32_t probe_ids[4];  // "lock", "e", "freq", "locked"
};

struct carrier_mpsk {
    carrier_tuning c;
    uint32_t m;           // 2, 4 or 8
    cf32 acc;
    uint64_t acc_count;
    cf32 prev_wiped;      // previous prompt with its decision wiped off, P * conj(a)
    double prev_norm;     // |P| + 1e-12 of the previous prompt
    uint32_t have_prev;
    double lock_metric;   // EMA of Re(P * conj(a)) / |P|
    double last_error;
};

// Ranges a caller may configure (both loops; the restores hold blobs to them
// too). Up to CARRIER_BN_MAX per symbol the gain rule gives the loop it is
// asked for, within 10% (the discriminator has unit slope and the loop
// updates once per symbol); zeta beyond CARRIER_ZETA_MAX leaves no integral
// action worth the name; the FLL assist's gain 4 * bn_fll beyond 1 overshoots
// the frequency error it measures.
constexpr double CARRIER_BN_MAX = 0.1;
constexpr double CARRIER_ZETA_MAX = 10.0;
constexpr double CARRIER_BN_FLL_MAX = 0.25;
constexpr uint64_t CARRIER_TSAMPS_MAX = 1ull << 32;

constexpr double COSTAS_LOCK_ALPHA = 0.1;
// The unmodulated look: cos of the angle between consecutive prompts. BPSK
// data flips it at random (mean 0); a component without modulation that the
// loop tracks (a tone, a DC offset at the seed) holds it near its share of
// the power, where |Re P| / |P| alone reads a perfect lock. Averaged over
// about 64 symbols (data alone: 0.09 rms), above COSTAS_TONE_MAX the lock
// is refused.
constexpr double COSTAS_TONE_ALPHA = 1.0 / 64.0;
constexpr double COSTAS_TONE_MAX = 0.5;
constexpr size_t COSTAS_STATE_BYTES = 232;
constexpr size_t CARRIER_MPSK_STATE_BYTES = 192;

// ---- shared tuning (either record, through its leading carrier_tuning) ----------
// Stores bn and zeta and re-derives the gains; NCO and integrator untouched.
void carrier_tuning_configure(carrier_tuning* c, double bn, double zeta);
// Stores bn and re-derives the gains at the stored zeta.
void carrier_tuning_set_bn(carrier_tuning* c, double bn);
// bn_fll = b, fll_gain = 4 * b.
void carrier_tuning_set_bn_fll(carrier_tuning* c, double b);

// ---- Costas ---------------------------------------------------------------------
// tsamps 0 becomes 1; NULL only when out of memory.
costas* costas_create(double bn, double zeta, double init_norm_freq, uint64_t tsamps, double bn_fll);
void costas_reset(costas* s);
// Runs the block; writes at most cap prompts (the symbols beyond are still
// tracked); returns the number written.
size_t costas_steps(costas* s, const cf32* x, size_t n, cf32* out, size_t cap);
inline void costas_configure(costas* s, double bn, double zeta) { carrier_tuning_configure(&s->c, bn, zeta); }
inline void costas_set_bn(costas* s, double bn) { carrier_tuning_set_bn(&s->c, bn); }
inline void costas_set_bn_fll(costas* s, double b) { carrier_tuning_set_bn_fll(&s->c, b); }
// init_norm_freq = f, then a reset.
void costas_set_norm_freq(costas* s, double f);
// lockdet_retune: a live lock survives, the verify run restarts.
void costas_configure_lock(costas* s, double up, double down, uint32_t n_up, uint32_t n_down);
int costas_set_telemetry(costas* s, ov_tlm* ctx, const char* prefix, uint32_t decim);
size_t costas_state_bytes(const costas* s);
void costas_get_state(const costas* s, uint8_t* out);
// "CSTS": installs the blob's running state and tuning (tsamps included) only
// when every field passes; OV_EINVAL leaves the record untouched.
int costas_set_state(costas* s, const uint8_t* p, size_t len);

// ---- M-PSK -----------------------------------------------------------------------
// NULL unless m is 2, 4 or 8, or when out of memory.
carrier_mpsk* carrier_mpsk_create(double bn, double zeta, double init_norm_freq, uint64_t tsamps, double bn_fll,
                                  uint32_t m);
void carrier_mpsk_reset(carrier_mpsk* s);
size_t carrier_mpsk_steps(carrier_mpsk* s, const cf32* x, size_t n, cf32* out, size_t cap);
inline void carrier_mpsk_configure(carrier_mpsk* s, double bn, double zeta) {
    carrier_tuning_configure(&s->c, bn, zeta);
}
void carrier_mpsk_set_norm_freq(carrier_mpsk* s, double f);
size_t carrier_mpsk_state_bytes(const carrier_mpsk* s);
void carrier_mpsk_get_state(const carrier_mpsk* s, uint8_t* out);
// "CMPK": as costas_set_state (m must be 2, 4 or 8).
int carrier_mpsk_set_state(carrier_mpsk* s, const uint8_t* p, size_t len);
