// Correlation detectors: streaming signal detection over the FFT correlators.
// Chunks of any length are pushed into a mirrored sample ring; every complete
// frame of n samples is correlated in place; on every dump (each dwell-th
// frame) the correlation magnitude's peak, a noise level over bins
// noise_lo .. noise_hi (mean, median, min or max) and their ratio, the test
// statistic, are measured, and a record is emitted when the statistic
// exceeds the threshold (every dump when the threshold is 0).
//
// The 2-D detector correlates flat row-major ny x nx frames against a 2-D
// reference and reports the peak's row and column.
//
// corr_out, the latest dump, is reference-counted (detector_corr_retain /
// detector_corr_release) so that views of it may outlive the detector.
// Nothing allocates after creation.  One thread at a time per detector.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "spectral/corr.h"
#include "spectral/corr2d.h"
#include "spectral/mirror_ring.h"

enum : uint32_t { DET_NOISE_MEAN = 0, DET_NOISE_MEDIAN = 1, DET_NOISE_MIN = 2, DET_NOISE_MAX = 3 };

struct det_result_t {
    uint64_t lag;       // peak bin, 0 .. n - 1
    float peak_mag;
    float noise_est;
    float test_stat;    // peak_mag / noise_est, 0 when noise_est <= 0
    uint32_t reserved;  // 0
};
static_assert(sizeof(det_result_t) == 24);

struct det_result2d_t {
    uint64_t row;       // peak flat index / nx
    uint64_t col;       // peak flat index mod nx
    float peak_mag;
    float noise_est;
    float test_stat;
    uint32_t reserved;
};
static_assert(sizeof(det_result2d_t) == 32);

struct detector_state_t {
    corr_state_t* corr;             // (ref, n, dwell, nthreads, native output)
    mirror_ring_t* ring;
    std::complex<float>* corr_out;  // n, latest dump (shared with views)
    float* mag;                     // n
    uint32_t* noise_buf;            // noise_hi - noise_lo + 1, median scratch (f32 bit patterns)
    uint64_t n;
    uint64_t ring_cap;
    uint64_t noise_lo, noise_hi;    // inclusive, clamped to n - 1 and ordered
    uint32_t noise_mode;            // DET_NOISE_*; any other value gives noise 0
    float threshold;
    uint64_t last_lag;
    float last_peak, last_noise, last_stat;
    uint32_t have_corr;             // a dump happened since creation or reset
};

struct detector2d_state_t {
    corr2d_state_t* corr;           // (ref, ny, nx, dwell, nthreads, native grid, whole map)
    mirror_ring_t* ring;
    std::complex<float>* corr_out;  // n = ny*nx, row-major
    float* mag;
    uint32_t* noise_buf;
    uint64_t ny, nx, n;
    uint64_t ring_cap;
    uint64_t noise_lo, noise_hi;
    uint32_t noise_mode;
    float threshold;
    uint64_t last_row, last_col;
    float last_peak, last_noise, last_stat;
    uint32_t have_corr;
};

// Null when the correlator refuses (empty reference, dwell 0), the ring
// cannot be built, the state blob would not fit its 32-bit size field, or
// memory runs out.  nthreads is accepted and ignored.
detector_state_t* detector_create(const std::complex<float>* ref, uint64_t n, uint64_t dwell, uint64_t noise_lo,
                                  uint64_t noise_hi, uint32_t noise_mode, float threshold, int32_t nthreads);
void detector_destroy(detector_state_t* d);
void detector_reset(detector_state_t* d);
// Streams count samples of x; returns the records written (<= max_results).
// Stops taking samples once max_results records are written: room for
// (ring_cap + count) / n + 1 records always takes the whole of x.
size_t detector_push(detector_state_t* d, const std::complex<float>* x, uint64_t count, det_result_t* results,
                     uint64_t max_results);
void detector_set_threshold(detector_state_t* d, float threshold);
// "DET1" blob, version 1: header, the "CORR" blob, u64 fill, ring_cap cf32
// (the held samples oldest first, then zeros), u64 last_lag, f32 last_peak,
// last_noise, last_stat, u32 have_corr.
size_t detector_state_bytes(const detector_state_t* d);
void detector_get_state(const detector_state_t* d, uint8_t* out);
// OV_OK, or OV_EINVAL with the detector untouched (every part is checked
// before anything is restored).
int detector_set_state(detector_state_t* d, const uint8_t* p, size_t len);
// The same checks without restoring anything (for owners that validate every
// member before applying any).
int detector_check_state(const detector_state_t* d, const uint8_t* p, size_t len);

detector2d_state_t* detector2d_create(const std::complex<float>* ref, uint64_t ny, uint64_t nx, uint64_t dwell,
                                      uint64_t noise_lo, uint64_t noise_hi, uint32_t noise_mode, float threshold,
                                      int32_t nthreads);
void detector2d_destroy(detector2d_state_t* d);
void detector2d_reset(detector2d_state_t* d);
size_t detector2d_push(detector2d_state_t* d, const std::complex<float>* x, uint64_t count,
                       det_result2d_t* results, uint64_t max_results);
void detector2d_set_threshold(detector2d_state_t* d, float threshold);
// "DET2" blob: as "DET1" with the "CR2D" blob and u64 last_row, last_col.
size_t detector2d_state_bytes(const detector2d_state_t* d);
void detector2d_get_state(const detector2d_state_t* d, uint8_t* out);
int detector2d_set_state(detector2d_state_t* d, const uint8_t* p, size_t len);

// Shared ownership of a corr_out buffer: the detector holds one reference
// and releases it when destroyed; the buffer is freed with the last one.
// Callers serialise these calls (the spectral module holds the interpreter
// lock).
void detector_corr_retain(std::complex<float>* corr_out);
void detector_corr_release(std::complex<float>* corr_out);
