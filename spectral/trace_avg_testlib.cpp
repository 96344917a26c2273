// Test-only C ABI over the trace averager, which has no Python type of its
// own.
#include <cstddef>
#include <cstdint>

#include "spectral/trace_avg.h"

extern "C" {
// The averager is handed out as an untyped pointer; every other entry point casts it back and
// needs a live, non-null one.
void* ovt_avg_create(uint64_t n, uint32_t mode, double alpha) { return avg_trace_create(n, mode, alpha); }
void ovt_avg_destroy(void* tr) { avg_trace_destroy(static_cast<avg_trace_state_t*>(tr)); }
void ovt_avg_reset(void* tr) { avg_trace_reset(static_cast<avg_trace_state_t*>(tr)); }
uint64_t ovt_avg_update(void* tr, const float* x, uint64_t len) {
    return avg_trace_update(static_cast<avg_trace_state_t*>(tr), x, len);
}
uint64_t ovt_avg_read(void* tr, float* out, uint64_t cap) {
    return avg_trace_read(static_cast<avg_trace_state_t*>(tr), out, cap);
}
// count is read straight from the record; the header declares no accessor for it.
uint64_t ovt_avg_count(void* tr) { return static_cast<avg_trace_state_t*>(tr)->count; }
size_t ovt_avg_state_bytes(void* tr) { return avg_trace_state_bytes(static_cast<avg_trace_state_t*>(tr)); }
// out must hold avg_trace_state_bytes(tr) bytes.
void ovt_avg_get_state(void* tr, uint8_t* out) { avg_trace_get_state(static_cast<avg_trace_state_t*>(tr), out); }
int ovt_avg_set_state(void* tr, const uint8_t* blob, size_t len) {
    return avg_trace_set_state(static_cast<avg_trace_state_t*>(tr), blob, len);
}
}
