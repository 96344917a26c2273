// 2-D FFT correlator: frames are ny x nx row-major grids, correlated
// circularly in both dimensions against a fixed ny x nx reference,
// integrated coherently over `dwell` frames and dumped once per dwell:
//
//     R(i, j) = sum_f sum_{p,q} conj(ref[p][q]) x_f[(p + i) mod ny][(q + j) mod nx].
//
// Three ways of working, fixed at creation:
// - general: 2-D FFTs, optional zero-padded ny_out x nx_out output grid
//   (band-limited interpolation, native values kept), scaled by 1/(ny nx);
// - single-row fast path, when the output keeps ny rows and every reference
//   row but the first is zero: row-by-row 1-D correlation against reference
//   row 0 (optional nx_out grid along the rows), scaled by 1/nx;
// - lag mode (col_out >= 0, fast path on the native grid): only the lag
//   column col_out, by a direct time-domain sum per row (ny outputs).
//
// Every buffer a dump needs is made at creation: executes never allocate.
// One thread at a time per correlator.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "spectral/fft_engine.h"

struct corr2d_state_t {
    fft2d_state_t* fwd;               // ny x nx forward (general)
    fft2d_state_t* inv;               // ny_out x nx_out backward (general)
    std::complex<float>* ref_spec;    // n (general)
    std::complex<float>* frame_spec;  // n
    std::complex<float>* acc;         // n (lag mode uses the first ny)
    std::complex<float>* pad_buf;     // ny_out*nx_out (general, larger grid) or ny*nx_out (fast, nx_out != nx)
    std::complex<float>* rowbuf;      // ny*nx_out (general, larger grid)
    std::complex<float>* colbuf;      // ny (general, larger grid)
    std::complex<float>* colbuf_out;  // ny_out (general, larger grid)
    uint32_t fast;
    fft_state_t* row_fwd;             // nx forward (fast)
    fft_state_t* row_inv;             // nx_out backward (fast)
    std::complex<float>* row_ref_spec;  // conj(FFT(ref row 0)), nx (fast)
    uint64_t ny, nx, n;
    uint64_t ny_out, nx_out;
    uint64_t n_out;                   // ny_out*nx_out, or ny in lag mode
    uint64_t dwell;                   // >= 1
    uint64_t count;
    int32_t col_out;                  // lag column, or < 0 for the whole map
    std::complex<float>* ref_row_conj;  // conj(ref row 0), nx (lag mode)
    std::complex<float>* scratch;     // n_out, for short outputs
};

// Null for a zero dimension, ny*nx or ny_out*nx_out beyond FFT_MAX_LEN, an
// output grid smaller than the frame, dwell = 0, a col_out that is not
// allowed (non-native grid, a reference row beyond the first that is not
// zero, col_out >= nx) or exhausted memory.  ny_out, nx_out: 0 = native.
corr2d_state_t* corr2d_create(const std::complex<float>* ref, uint64_t ny, uint64_t nx, uint64_t dwell,
                              int32_t nthreads, uint64_t ny_out, uint64_t nx_out, int32_t col_out);
void corr2d_destroy(corr2d_state_t* c);
void corr2d_reset(corr2d_state_t* c);
// Folds in the first ny*nx samples of x; 0 between dumps, min(out_cap, n_out)
// on the dwell-th call.
size_t corr2d_execute(corr2d_state_t* c, const std::complex<float>* x, size_t in_len, std::complex<float>* out,
                      size_t out_cap);
size_t corr2d_execute_max_out(const corr2d_state_t* c);

// "CR2D" blob, version 1: header, u64 count, n cf32 accumulator samples.
size_t corr2d_state_bytes(const corr2d_state_t* c);
void corr2d_get_state(const corr2d_state_t* c, uint8_t* out);
bool corr2d_state_ok(const corr2d_state_t* c, const uint8_t* p, size_t len);
int corr2d_set_state(corr2d_state_t* c, const uint8_t* p, size_t len);
