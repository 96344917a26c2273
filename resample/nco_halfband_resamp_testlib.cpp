// C ABI over the NCO, halfband and resampler cores for the ctypes tests.
#include <cstdint>
#include <cstdlib>

#include "resample/halfband.h"
#include "resample/nco.h"
#include "resample/resamp.h"

extern "C" {

// ---- NCO ----
const float* t_nco_table() { return nco_sin_table; }
// Reads the fill flag: it is 0 until the first nco_init or nco_create in this process fills the
// table, and 1 after.
uint8_t t_nco_ready() { return nco_sin_ready; }
uint32_t t_nco_freq_to_inc(double f) { return nco_freq_to_inc(f); }
uint32_t t_nco_scaled_to_inc(double t) { return nco_scaled_to_inc(t); }
nco* t_nco_create(double f) { return nco_create(f); }
// Pairs with t_nco_create, whose record comes from malloc; a record set up by t_nco_init in caller
// memory is not freed here.
void t_nco_free(nco* o) { std::free(o); }
uint32_t t_nco_init(nco* o, double f) { return nco_init(o, f); }
void t_nco_reset(nco* o) { nco_reset(o); }
// Unlike t_nco_init, this keeps the phase, so a retune continues from where the oscillator stood.
uint32_t t_nco_set_freq(nco* o, double f) { return nco_set_freq(o, f); }
uint32_t t_nco_phase(const nco* o) { return o->phase; }
uint32_t t_nco_phase_inc(const nco* o) { return o->phase_inc; }
double t_nco_freq(const nco* o) { return o->freq; }
size_t t_nco_state_bytes(const nco* o) { return nco_state_bytes(o); }
size_t t_nco_get_state(const nco* o, uint8_t* p) { return nco_get_state(o, p); }
int t_nco_check_state(const nco* o, const uint8_t* p, size_t n) { return nco_check_state(o, p, n); }
int t_nco_set_state(nco* o, const uint8_t* p, size_t n) { return nco_set_state(o, p, n); }
// Only the top 16 bits index the table: phase 0x40000000 reads sine entry 16384 and cosine entry
// 32768.
void t_nco_lookup(uint32_t phase, float* s, float* c) { nco_lookup(phase, s, c); }

// The per-sample user loop: look up, advance by phase_inc plus the increment
// of ctrl[i] (when given), rotate with the phase before the advance;
// up != 0 mixes with e^(+j), else wipes off with e^(-j).
void t_nco_mix(nco* o, const cf32* in, uint64_t n, cf32* out, int up, const double* ctrl) {
    for (uint64_t i = 0; i < n; ++i) {
        float s, c;
        // The lookup comes before the advance, so output i uses the phase held on entry to step i;
        // a freshly initialised record mixes its first sample at phase 0.
        nco_lookup(o->phase, &s, &c);
        // The sum wraps modulo 2^32, a full turn: ctrl 0.25 adds 0x40000000, and ctrl -0.25 adds
        // 0xC0000000, which is the same as subtracting a quarter turn.
        o->phase += o->phase_inc + (ctrl ? nco_freq_to_inc(ctrl[i]) : 0u);
        out[i] = up ? nco_rotate_up(in[i], s, c) : nco_rotate_down(in[i], s, c);
    }
}

// ---- halfbands (kind 0: complex, 1: real to complex) ----
void* t_hb_create(int kind, uint64_t n, const float* table) {
    // A nonzero kind makes the real-to-complex filter; the handle is untyped, so every later t_hb_
    // call must pass the same kind it was made with.
    return kind ? (void*)halfband_r2c_create(n, table) : (void*)halfband_create(n, table);
}
void t_hb_destroy(int kind, void* h) {
    if (kind) halfband_destroy((halfband_r2c*)h);
    else halfband_destroy((halfband*)h);
}
void t_hb_reset(int kind, void* h) {
    if (kind) halfband_r2c_reset((halfband_r2c*)h);
    else halfband_reset((halfband*)h);
}
// Input is read as float for kind 1 and as cf32 for kind 0; n counts samples of that type, not
// bytes.
uint64_t t_hb_execute(int kind, void* h, const void* in, uint64_t n, cf32* out, uint64_t cap) {
    return kind ? halfband_r2c_execute((halfband_r2c*)h, (const float*)in, n, out, cap)
                : halfband_execute((halfband*)h, (const cf32*)in, n, out, cap);
}
uint64_t t_hb_max_out(int kind, void* h, uint64_t n) {
    return kind ? halfband_r2c_max_out((halfband_r2c*)h, n) : halfband_max_out((halfband*)h, n);
}
size_t t_hb_state_bytes(int kind, void* h) {
    return kind ? halfband_r2c_state_bytes((halfband_r2c*)h) : halfband_state_bytes((halfband*)h);
}
size_t t_hb_get_state(int kind, void* h, uint8_t* p) {
    return kind ? halfband_r2c_get_state((halfband_r2c*)h, p) : halfband_get_state((halfband*)h, p);
}
int t_hb_check_state(int kind, void* h, const uint8_t* p, size_t n) {
    return kind ? halfband_r2c_check_state((halfband_r2c*)h, p, n)
                : halfband_check_state((halfband*)h, p, n);
}
int t_hb_set_state(int kind, void* h, const uint8_t* p, size_t n) {
    return kind ? halfband_r2c_set_state((halfband_r2c*)h, p, n)
                : halfband_set_state((halfband*)h, p, n);
}
// This is 1 when one input waits for its partner: five inputs to a fresh filter with enough room
// write two outputs and leave it at 1.
uint32_t t_hb_have_odd(int kind, void* h) {
    return kind ? ((halfband_r2c*)h)->have_odd : ((halfband*)h)->have_odd;
}
// The 19-entry prototype that the converter's halfband stages are built from.
const float* t_hb_taps19() { return halfband_taps19; }

// ---- resampler ----
resamp* t_rs_create(double ratio) { return resamp_create(ratio); }
resamp* t_rs_create_bank(uint64_t np, uint64_t taps, const float* bank, double ratio) {
    return resamp_create_bank(np, taps, bank, ratio);
}
void t_rs_destroy(resamp* r) { resamp_destroy(r); }
void t_rs_reset(resamp* r) { resamp_reset(r); }
// Direct field reads, so tests can compare internals after execute, reset or a state restore.
const float* t_rs_bank(const resamp* r) { return r->bank; }
uint64_t t_rs_num_phases(const resamp* r) { return r->num_phases; }
uint32_t t_rs_phase_bits(const resamp* r) { return r->phase_bits; }
uint32_t t_rs_up(const resamp* r) { return r->up; }
uint32_t t_rs_phase_step(const resamp* r) { return r->phase_step; }
uint32_t t_rs_phase_acc(const resamp* r) { return r->phase_acc; }
uint32_t t_rs_countdown(const resamp* r) { return r->countdown; }
uint32_t t_rs_pending(const resamp* r) { return r->pending; }
uint64_t t_rs_hist_idx(const resamp* r) { return r->hist_idx; }
uint64_t t_rs_hist_size(const resamp* r) { return r->hist_size; }
// These three go through the resampler's getters rather than its fields.
double t_rs_ratio(const resamp* r) { return resamp_get_ratio(r); }
uint64_t t_rs_taps(const resamp* r) { return resamp_get_taps(r); }
double t_rs_ctrl_acc(const resamp* r) { return resamp_get_ctrl_acc(r); }
uint64_t t_rs_execute(resamp* r, const cf32* in, uint64_t n, cf32* out, uint64_t cap) {
    return resamp_execute(r, in, n, out, cap);
}
uint64_t t_rs_push_ctrl(resamp* r, float re, float im, double ctrl, cf32* out, uint64_t cap) {
    // The sample arrives as two floats and is joined into a cf32 here.
    return resamp_push_ctrl(r, cf32(re, im), ctrl, out, cap);
}
// Pushes n inputs one by one (ctrl[i], or 0 when ctrl is NULL) with `cap`
// room per push; counts[i] receives each push's output count when given.
// Returns the total written (out holds at least n*cap).
uint64_t t_rs_push_ctrl_run(resamp* r, const cf32* in, uint64_t n, const double* ctrl,
                            cf32* out, uint64_t cap, uint32_t* counts) {
    uint64_t w = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // A NULL ctrl gives every push a control of 0.0; each push writes at out + w, so outputs
        // pack back to back with no gaps.
        uint64_t k = resamp_push_ctrl(r, in[i], ctrl ? ctrl[i] : 0.0, out + w, cap);
        if (counts) counts[i] = (uint32_t)k;
        // Example: cap 2 and counts 0, 1, 2 give w = 3, with outputs at out[0..2].
        w += k;
    }
    return w;
}
size_t t_rs_state_bytes(const resamp* r) { return resamp_state_bytes(r); }
size_t t_rs_get_state(const resamp* r, uint8_t* p) { return resamp_get_state(r, p); }
int t_rs_check_state(const resamp* r, const uint8_t* p, size_t n) {
    return resamp_check_state(r, p, n);
}
int t_rs_set_state(resamp* r, const uint8_t* p, size_t n) { return resamp_set_state(r, p, n); }

}  // extern "C"
