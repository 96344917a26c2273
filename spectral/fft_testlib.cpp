// Test-only C ABI over the FFT plan layer and engines: the PFFFT length rule,
// the parts a plan is built with, and the engine executes with any output
// capacity (the Python face always offers the full length).
#include <cstddef>
#include <cstdint>

#include "spectral/fft_engine.h"

extern "C" {
int ovt_pffft_qualifies(uint64_t len) { return fft_pffft_qualifies(len) ? 1 : 0; }

// Bit 0: the plan carries PFFFT; bit 1: it has the tiled-transpose buffer.
// -1 when the plan cannot be made.  ny = 0 asks for a 1-D plan of nx.
int ovt_plan_parts(uint64_t ny, uint64_t nx) {
    fft_plan_t* p = ny == 0 ? fft_plan_create(nx, -1) : fft_plan2d_create(ny, nx, -1);
    if (!p) return -1;
    const int parts = (fft_plan_has_pffft(p) ? 1 : 0) | (p->transpose_buf ? 2 : 0);
    fft_plan_destroy(p);
    return parts;
}

void* ovt_fft_create(uint64_t n, int32_t sign) { return fft_create(n, sign, 1); }
void ovt_fft_destroy(void* st) { fft_destroy(static_cast<fft_state_t*>(st)); }

// kind: 0 cf64, 1 cf32, 2 inplace_cf64, 3 inplace_cf32.
size_t ovt_fft_execute(void* st, int kind, const void* in, size_t in_len, void* out, size_t out_cap) {
    fft_state_t* s = static_cast<fft_state_t*>(st);
    using c64 = std::complex<double>;
    using c32 = std::complex<float>;
    switch (kind) {
        case 0: return fft_execute_cf64(s, (const c64*)in, in_len, (c64*)out, out_cap);
        case 1: return fft_execute_cf32(s, (const c32*)in, in_len, (c32*)out, out_cap);
        case 2: return fft_execute_inplace_cf64(s, (const c64*)in, in_len, (c64*)out, out_cap);
        case 3: return fft_execute_inplace_cf32(s, (const c32*)in, in_len, (c32*)out, out_cap);
        default: return 0;
    }
}
}
