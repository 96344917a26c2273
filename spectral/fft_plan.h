// FFT plans: one complex DFT of a fixed length (1-D) or a fixed row-major
// ny x nx grid (2-D), in a fixed direction, planned once and run many times.
// Every plan runs on pocketfft (double precision, any length); a plan whose
// length suits PFFFT (>= 16, a multiple of 16, only prime factors 2, 3 and 5,
// at most FFT_PFFFT_MAX_LEN and FFT_PFFFT_MAX_FACTORS radices) also carries
// PFFFT setups, and its single-precision executes then run on PFFFT in
// single precision.
//
// Transforms are unnormalised: X[k] = sum_j x[j] e^(-+2 pi i jk/N), minus for
// a forward plan (sign < 0), plus otherwise.  Every execute reads exactly the
// plan's length of input and writes exactly its length of output; callers
// guarantee the sizes.  `in` may be `out` where noted; partial overlap is not
// allowed.  Executes allocate nothing and return nothing.
//
// A plan holds working buffers: one execute at a time per plan.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "spectral/pocketfft_adapter.h"

struct PFFFT_Setup;

// Largest length (1-D) or grid size ny*nx (2-D) a plan accepts: keeps every
// buffer size of the plan and of pocketfft far from wrapping and bounds what
// a hostile length can make us allocate.
constexpr uint64_t FFT_MAX_LEN = uint64_t(1) << 28;
// Largest length handed to PFFFT.
constexpr uint64_t FFT_PFFFT_MAX_LEN = uint64_t(1) << 26;
// Most radices PFFFT's setup can record; lengths that need more are left to
// pocketfft.
constexpr int FFT_PFFFT_MAX_FACTORS = 13;

struct fft_plan_t {
    int32_t sign;        // < 0 forward, otherwise backward
    uint64_t n;          // 1-D length (0 in a 2-D plan)
    uint64_t ny;         // 2-D rows
    uint64_t nx;         // 2-D columns (row length)
    uint32_t is2d;
    cfft_plan plan;      // length n (1-D) or nx (2-D)
    cfft_plan plan_y;    // length ny (2-D)
    uint32_t nx_pow2;    // 2-D: nx is a power of two -> tiled column pass
    double* work;        // 1-D: n cf64
    double* row_buf;     // 2-D: nx cf64
    double* col_buf;     // 2-D: ny cf64
    double* transpose_buf;  // 2-D with nx_pow2: ny*nx cf64
    PFFFT_Setup* pffft;     // 1-D, length n
    PFFFT_Setup* pffft_x;   // 2-D, length nx
    PFFFT_Setup* pffft_y;   // 2-D, length ny
    float* pffft_in;        // n or ny*nx complex floats
    float* pffft_out;       // same size as pffft_in
    float* pffft_work;      // n or max(ny, nx) complex floats
};

// True when PFFFT can serve a complex transform of this length.
bool fft_pffft_qualifies(uint64_t len);

fft_plan_t* fft_plan_create(uint64_t n, int32_t sign);
fft_plan_t* fft_plan2d_create(uint64_t ny, uint64_t nx, int32_t sign);
void fft_plan_destroy(fft_plan_t* p);
// Adds the PFFFT part when the plan qualifies; any failure leaves the plan
// pocketfft-only.  Called by both creates.
void fft_plan_attach_pffft(fft_plan_t* p);
void fft_plan_drop_pffft(fft_plan_t* p);
// True when the plan's single-precision executes run on PFFFT.
bool fft_plan_has_pffft(const fft_plan_t* p);

void fft_plan_execute_cf64(fft_plan_t* p, const std::complex<double>* in, std::complex<double>* out);
void fft_plan_execute_cf32(fft_plan_t* p, const std::complex<float>* in, std::complex<float>* out);
// Interleaved integer I/Q (2n values) to cf32; v/32768 for int16, v/128 for
// int8, both exact.
void fft_plan_execute_int(fft_plan_t* p, const void* iq, bool is_int8, std::complex<float>* out);
void fft_plan_execute_ci16(fft_plan_t* p, const int16_t* iq, std::complex<float>* out);
void fft_plan_execute_ci8(fft_plan_t* p, const int8_t* iq, std::complex<float>* out);
void fft_plan2d_execute_cf64(fft_plan_t* p, const std::complex<double>* in, std::complex<double>* out);
void fft_plan2d_execute_cf32(fft_plan_t* p, const std::complex<float>* in, std::complex<float>* out);
