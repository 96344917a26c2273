// Test-only C ABI over the correlator core (outputs shorter than a dump,
// which the Python face never offers).
#include <complex>
#include <cstddef>
#include <cstdint>

#include "spectral/corr.h"

using cf32 = std::complex<float>;

extern "C" {
// Tests have no thread count to pass, so nthreads is fixed at 1; n_out is forwarded as given.
void* ovt_corr_create(const void* ref, uint64_t n, uint64_t dwell, uint64_t n_out) {
    return corr_create((const cf32*)ref, n, dwell, 1, n_out);
}
size_t ovt_corr_execute(void* c, const void* x, void* out, size_t cap) {
    corr_state_t* s = (corr_state_t*)c;
    // The input is always exactly one frame of s->n samples, while cap comes from the caller, so
    // tests can offer an output shorter than a dump.
    return corr_execute(s, (const cf32*)x, (size_t)s->n, (cf32*)out, cap);
}
void ovt_corr_destroy(void* c) { corr_destroy((corr_state_t*)c); }
}

// The mirrored sample ring.
#include "spectral/mirror_ring.h"

extern "C" {
// These ring wrappers only cast the opaque pointer and forward each call unchanged.
void* ovt_ring_create(uint64_t n) { return mirror_ring_create(n); }
void ovt_ring_destroy(void* r) { mirror_ring_destroy((mirror_ring_t*)r); }
void ovt_ring_write(void* r, const void* x, uint64_t count) { mirror_ring_write((mirror_ring_t*)r, (const cf32*)x, count); }
void* ovt_ring_peek(void* r) { return mirror_ring_peek((mirror_ring_t*)r); }
void ovt_ring_consume(void* r, uint64_t count) { mirror_ring_consume((mirror_ring_t*)r, count); }
// base, mask, capacity, head, tail, overflow, fill.
void ovt_ring_info(void* rp, uint64_t* out) {
    const mirror_ring_t* r = (const mirror_ring_t*)rp;
    out[0] = (uint64_t)(uintptr_t)r->base;
    out[1] = r->mask;
    out[2] = r->capacity;
    out[3] = r->head;
    out[4] = r->tail;
    out[5] = r->overflow;
    // fill comes from mirror_ring_fill, not a stored field, so the test sees the value derived
    // from the current head and tail.
    out[6] = mirror_ring_fill(r);
}
}

// The detector's threshold setter (used by the acquisition search).
#include "spectral/detector.h"

extern "C" {
void* ovt_det_create(const void* ref, uint64_t n, float threshold) {
    // dwell is 1 and the noise window requests bins 0 to UINT64_MAX, which finish_create clamps to
    // the whole frame, 0 to n - 1. Noise is the mean and nthreads is 1.
    return detector_create((const cf32*)ref, n, 1, 0, UINT64_MAX, DET_NOISE_MEAN, threshold, 1);
}
size_t ovt_det_push(void* d, const void* x, uint64_t count, void* results, uint64_t max_results) {
    return detector_push((detector_state_t*)d, (const cf32*)x, count, (det_result_t*)results, max_results);
}
// A new threshold affects only dumps measured after this call.
void ovt_det_set_threshold(void* d, float threshold) { detector_set_threshold((detector_state_t*)d, threshold); }
void ovt_det_destroy(void* d) { detector_destroy((detector_state_t*)d); }
}
