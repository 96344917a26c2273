// FFT correlator: correlates successive frames of n complex samples against
// one fixed reference (kept only as its conjugated spectrum), integrates the
// cross-spectra coherently over `dwell` frames and, on every dwell-th frame,
// inverts the sum once and hands out the circular cross-correlation
//
//     r[m] = sum over the dwell's frames f of sum_p conj(ref[p]) x_f[(p + m) mod n],
//
// scaled by 1/n (single-precision FFTs).  With n_out > n the inverse runs on
// a zero-padded grid of n_out points: the band-limited interpolation of r,
// output m' standing for lag m' n / n_out, peaks keeping their height.
//
// Every buffer a dump needs (including the output scratch for callers that
// offer less room than n_out) is made at creation: executes never allocate
// and never drop a dump.  One thread at a time per correlator.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "spectral/fft_engine.h"

struct corr_state_t {
    fft_state_t* fwd;             // length n, forward
    fft_state_t* inv;             // length n_out, backward
    std::complex<float>* ref_spec;    // conj(FFT(ref)), n
    std::complex<float>* frame_spec;  // n
    std::complex<float>* acc;         // coherent accumulator, n
    std::complex<float>* pad_buf;     // n_out, only when n_out != n
    uint64_t n;
    uint64_t n_out;
    uint64_t dwell;                   // >= 1
    uint64_t count;                   // 0 .. dwell - 1 between calls
    std::complex<float>* scratch;     // n_out, for short outputs
};

// Null for n = 0, dwell = 0, n_out (0 meaning n) below n, a length the FFT
// engines refuse (above FFT_MAX_LEN) or exhausted memory.  nthreads is
// accepted and ignored.
corr_state_t* corr_create(const std::complex<float>* ref, uint64_t n, uint64_t dwell, int32_t nthreads,
                          uint64_t n_out);
void corr_destroy(corr_state_t* c);
// Zeroes the accumulator and count; the reference spectrum is kept.
void corr_reset(corr_state_t* c);
// Folds in the first n samples of x (in_len is not consulted: the caller
// supplies n).  Returns 0 between dumps; on the dwell-th call writes
// min(out_cap, n_out) samples of the correlation to out, clears the
// accumulator and returns that count.
size_t corr_execute(corr_state_t* c, const std::complex<float>* x, size_t in_len, std::complex<float>* out,
                    size_t out_cap);
size_t corr_execute_max_out(const corr_state_t* c);

// "CORR" blob, version 1: header, u64 count, n cf32 accumulator samples.
size_t corr_state_bytes(const corr_state_t* c);
void corr_get_state(const corr_state_t* c, uint8_t* out);
// True when corr_set_state would accept the blob (header, size, count below
// dwell); changes nothing.
bool corr_state_ok(const corr_state_t* c, const uint8_t* p, size_t len);
// OV_OK, or OV_EINVAL with the correlator untouched.
int corr_set_state(corr_state_t* c, const uint8_t* p, size_t len);

// The blob both correlators share ("CORR", "CR2D"; version 1): header, u64
// count, n cf32 accumulator samples; 24 + 8n bytes.  corr_blob_ok checks the
// header, the size and that count lies below dwell.
size_t corr_blob_bytes(uint64_t n);
void corr_blob_write(uint8_t* out, const char magic[4], uint64_t count, const std::complex<float>* acc, uint64_t n);
bool corr_blob_ok(const uint8_t* p, size_t len, const char magic[4], uint64_t n, uint64_t dwell);
void corr_blob_read(const uint8_t* p, uint64_t* count, std::complex<float>* acc, uint64_t n);

// Places the n-bin spectrum `src` on an n_out-bin grid (n_out >= n): bins
// 0 .. n/2 at the front, the others at the end keeping their distance from
// it, zeros between; for even n the Nyquist bin is halved and written at both
// n/2 and n_out - n/2.  Writes all n_out bins of dst.
void corr_pad_spectrum(const std::complex<float>* src, size_t n, std::complex<float>* dst, size_t n_out);

// acc[k] += a[k] * b[k] over k < n in single precision (no fused multiply-add).
void corr_mac(std::complex<float>* acc, const std::complex<float>* a, const std::complex<float>* b, size_t n);
// x[k] *= s over k < n.
void corr_scale(std::complex<float>* x, size_t n, float s);
// Conjugates n samples in place (sign bit of each imaginary part flipped).
void corr_conj(std::complex<float>* x, size_t n);
// An n-sample buffer; zero-filled when zero is set.  Null on failure.
std::complex<float>* corr_alloc(size_t n, bool zero);
void corr_free(std::complex<float>* p);
