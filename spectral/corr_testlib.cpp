// Test-only C ABI over the correlator core (outputs shorter than a dump,
// which the Python face never offers).
#include <complex>
#include <cstddef>
#include <cstdint>

#include "spectral/corr.h"

using cf32 = std::complex<float>;

extern "C" {
void* ovt_corr_create(const void* ref, uint64_t n, uint64_t dwell, uint64_t n_out) {
    return corr_create((const cf32*)ref, n, dwell, 1, n_out);
}
size_t ovt_corr_execute(void* c, const void* x, void* out, size_t cap) {
    corr_state_t* s = (corr_state_t*)c;
    return corr_execute(s, (const cf32*)x, (size_t)s->n, (cf32*)out, cap);
}
void ovt_corr_destroy(void* c) { corr_destroy((corr_state_t*)c); }
}
