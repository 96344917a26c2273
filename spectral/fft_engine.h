// FFT engines: a reusable transform of one fixed length (fft_state_t) or one
// fixed ny x nx row-major grid (fft2d_state_t) in one fixed direction.  Each
// engine owns two plans built alike, one serving the double-precision
// executes and one the single-precision and integer executes, and a scratch
// buffer used only when a caller offers less output room than the natural
// length N (n, or ny*nx).
//
// Executes return the number of output samples written: N when out_cap >= N,
// else out_cap (the first out_cap samples of the full transform), 0 when
// they refuse (input shorter than N, or the scratch could not be had), with
// `out` untouched.  Results are unnormalised.
//
// Out-of-place executes read exactly N samples from `in`; `in_len` must be at
// least N.  Copy-then-transform executes read min(in_len, N) samples; when
// fewer than N, the rest of the transform input is what `out` (or, with a
// short `out`, the scratch) already held.  `in` may equal `out` but must not
// partly overlap it.  One thread at a time per engine.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "spectral/fft_plan.h"

struct fft_state_t {
    fft_plan_t* plan_cf64;
    fft_plan_t* plan_cf32;
    uint64_t n;
    int32_t sign;     // < 0 forward, otherwise backward
    void* scratch;    // n*16 bytes, zero-filled on first need
};

struct fft2d_state_t {
    fft_plan_t* plan_cf64;
    fft_plan_t* plan_cf32;
    uint64_t ny;
    uint64_t nx;
    int32_t sign;
    void* scratch;    // ny*nx*16 bytes, zero-filled on first need
};

// nthreads is accepted and ignored: every transform runs on the calling
// thread.  Null for n = 0, n > FFT_MAX_LEN or exhausted memory.
fft_state_t* fft_create(uint64_t n, int32_t sign, int32_t nthreads);
void fft_destroy(fft_state_t* st);
// Plans are immutable: nothing to reset (serves both engines).
void fft_reset(void* st);
size_t fft_max_out(const fft_state_t* st);

size_t fft_execute_cf64(fft_state_t* st, const std::complex<double>* in, size_t in_len,
                        std::complex<double>* out, size_t out_cap);
size_t fft_execute_cf32(fft_state_t* st, const std::complex<float>* in, size_t in_len,
                        std::complex<float>* out, size_t out_cap);
size_t fft_execute_inplace_cf64(fft_state_t* st, const std::complex<double>* in, size_t in_len,
                                std::complex<double>* out, size_t out_cap);
size_t fft_execute_inplace_cf32(fft_state_t* st, const std::complex<float>* in, size_t in_len,
                                std::complex<float>* out, size_t out_cap);
// iq holds iq_len interleaved values, at least 2n; out has room for n.
size_t fft_execute_ci16(fft_state_t* st, const int16_t* iq, size_t iq_len, std::complex<float>* out);
size_t fft_execute_ci8(fft_state_t* st, const int8_t* iq, size_t iq_len, std::complex<float>* out);

// Null for ny or nx = 0, ny*nx > FFT_MAX_LEN or exhausted memory.
fft2d_state_t* fft2d_create(uint64_t ny, uint64_t nx, int32_t sign, int32_t nthreads);
void fft2d_destroy(fft2d_state_t* st);
size_t fft2d_max_out(const fft2d_state_t* st);

size_t fft2d_execute_cf64(fft2d_state_t* st, const std::complex<double>* in, size_t in_len,
                          std::complex<double>* out, size_t out_cap);
size_t fft2d_execute_cf32(fft2d_state_t* st, const std::complex<float>* in, size_t in_len,
                          std::complex<float>* out, size_t out_cap);
size_t fft2d_execute_inplace_cf64(fft2d_state_t* st, const std::complex<double>* in, size_t in_len,
                                  std::complex<double>* out, size_t out_cap);
size_t fft2d_execute_inplace_cf32(fft2d_state_t* st, const std::complex<float>* in, size_t in_len,
                                  std::complex<float>* out, size_t out_cap);
