// C ABI over the CIC and FIR cores for the ctypes tests.
#include "resample/cic.h"
#include "resample/fir.h"

// OV_T gives each wrapper C linkage and default visibility, so ctypes can find it by its plain
// name in the shared library.
#define OV_T extern "C" __attribute__((visibility("default")))

// Handles cross the boundary as void*, and each wrapper casts them back; the caller must pass
// exactly the pointer that create returned, or NULL when cic_create rejected R.
OV_T void* t_cic_create(uint32_t R) { return cic_create(R); }
OV_T void t_cic_destroy(void* c) { cic_destroy((cic*)c); }
OV_T void t_cic_reset(void* c) { cic_reset((cic*)c); }
OV_T uint64_t t_cic_max_out(void* c, uint64_t n) { return cic_max_out((cic*)c, n); }
// in and out are buffers of interleaved float pairs read as cf32; n and cap count complex samples,
// not floats.
OV_T uint64_t t_cic_execute(void* c, const void* in, uint64_t n, void* out, uint64_t cap) {
    return cic_execute((cic*)c, (const cf32*)in, n, (cf32*)out, cap);
}
OV_T uint64_t t_cic_state_bytes(void* c) { return cic_state_bytes((cic*)c); }
OV_T void t_cic_get_state(void* c, uint8_t* buf) { cic_get_state((cic*)c, buf); }
// len arrives as uint64_t and is converted to size_t for the core call.
OV_T int t_cic_check_state(void* c, const uint8_t* p, uint64_t len) {
    return cic_check_state((cic*)c, p, len);
}
OV_T int t_cic_set_state(void* c, const uint8_t* p, uint64_t len) {
    return cic_set_state((cic*)c, p, len);
}
// These accessors read fields directly and do no NULL check. Tests use them to see R, shift
// (4*log2(R)), the input phase and the clip flag after execute, reset or restore.
OV_T uint32_t t_cic_R(void* c) { return ((cic*)c)->R; }
OV_T uint32_t t_cic_shift(void* c) { return ((cic*)c)->shift; }
OV_T uint32_t t_cic_count(void* c) { return ((cic*)c)->count; }
OV_T uint32_t t_cic_clipped(void* c) { return ((cic*)c)->clipped; }
OV_T void t_cic_design_comp(double* out, uint32_t order, uint32_t R, uint32_t ntaps) {
    cic_design_comp(out, order, R, ntaps);
}
OV_T uint32_t t_cic_comp_solve(double* A, double* b, uint32_t n) { return cic_comp_solve(A, b, n); }

OV_T void* t_fir_create(const float* taps, uint64_t n) { return fir_create(taps, n); }
OV_T void t_fir_destroy(void* f) { fir_destroy((fir*)f); }
OV_T void t_fir_reset(void* f) { fir_reset((fir*)f); }
OV_T uint64_t t_fir_execute(void* f, const void* in, uint64_t n, void* out) {
    return fir_execute((fir*)f, (const cf32*)in, n, (cf32*)out);
}
OV_T uint64_t t_fir_state_bytes(void* f) { return fir_state_bytes((fir*)f); }
OV_T void t_fir_get_state(void* f, uint8_t* buf) { fir_get_state((fir*)f, buf); }
OV_T int t_fir_check_state(void* f, const uint8_t* p, uint64_t len) {
    return fir_check_state((fir*)f, p, len);
}
OV_T int t_fir_set_state(void* f, const uint8_t* p, uint64_t len) {
    return fir_set_state((fir*)f, p, len);
}
// Exposing the chunk size lets tests pick block lengths that cross a chunk boundary.
OV_T uint64_t t_fir_work_cap(void* f) { return ((fir*)f)->work_cap; }
