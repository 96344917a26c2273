// Test-only C ABI over the trace averager, which has no Python type of its
// own, and over the PSD read-outs with capacities the Python face never
// offers (it always gives the natural length).
#include <cstddef>
#include <cstdint>

#include "spectral/psd.h"
#include "spectral/trace_avg.h"

extern "C" {
void* ovt_avg_create(uint64_t n, uint32_t mode, double alpha) { return avg_trace_create(n, mode, alpha); }
void ovt_avg_destroy(void* tr) { avg_trace_destroy(static_cast<avg_trace_state_t*>(tr)); }
void ovt_avg_reset(void* tr) { avg_trace_reset(static_cast<avg_trace_state_t*>(tr)); }
uint64_t ovt_avg_update(void* tr, const float* x, uint64_t len) {
    return avg_trace_update(static_cast<avg_trace_state_t*>(tr), x, len);
}
uint64_t ovt_avg_read(void* tr, float* out, uint64_t cap) {
    return avg_trace_read(static_cast<avg_trace_state_t*>(tr), out, cap);
}
uint64_t ovt_avg_count(void* tr) { return static_cast<avg_trace_state_t*>(tr)->count; }
size_t ovt_avg_state_bytes(void* tr) { return avg_trace_state_bytes(static_cast<avg_trace_state_t*>(tr)); }
void ovt_avg_get_state(void* tr, uint8_t* out) { avg_trace_get_state(static_cast<avg_trace_state_t*>(tr), out); }
int ovt_avg_set_state(void* tr, const uint8_t* blob, size_t len) {
    return avg_trace_set_state(static_cast<avg_trace_state_t*>(tr), blob, len);
}

// A Hann PSD of n points (pad 1) over `frames` frames of x; read-outs with any
// capacity: kind 0 two-sided, 1 one-sided, 2 dB, 3 dB/Hz.
void* ovt_psd_create(uint64_t n, uint64_t pad) { return psd_create(n, 1.0, PSD_WIN_HANN, 0.0f, pad, 1.0, 0, 0, 0.1); }
void ovt_psd_destroy(void* st) { psd_destroy(static_cast<psd_state_t*>(st)); }
uint64_t ovt_psd_accumulate(void* st, const float* iq, uint64_t count) {
    return psd_accumulate(static_cast<psd_state_t*>(st), reinterpret_cast<const std::complex<float>*>(iq), count);
}
uint64_t ovt_psd_read(void* st, int kind, float* out, uint64_t cap) {
    psd_state_t* p = static_cast<psd_state_t*>(st);
    switch (kind) {
        case 0: return psd_power_twosided(p, out, cap);
        case 1: return psd_power_onesided(p, out, cap);
        case 2: return psd_db(p, out, cap);
        default: return psd_dbhz(p, out, cap);
    }
}
}
