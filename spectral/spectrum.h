// Spectrum measurement helpers: dB magnitudes, peak finding with parabolic
// refinement on a DC-centred dB spectrum, occupied bandwidth, median noise
// floor, and the sort comparators they share with the detectors.
//
// A DC-centred spectrum of n bins has DC at bin n/2 (rounded down); bin k
// stands for (k - n/2) / n cycles per sample.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

struct ov_peak_t {
    float freq_norm;  // cycles per sample relative to the centre bin
    float db;         // interpolated peak level, in the spectrum's unit
};

// out[k] = 20 log10(max(|x[k]|, lin_floor)) + offset_db; a NaN magnitude
// stays NaN.  The cf32 form works in single precision; the cf64 form takes
// the magnitude and logarithm in double and adds the offset in float.
void magnitude_db_cf32(const std::complex<float>* x, size_t n, float* out, float lin_floor,
                       float offset_db) noexcept;
void magnitude_db_cf64(const std::complex<double>* x, size_t n, float* out, double lin_floor,
                       float offset_db) noexcept;

// Local maxima above min_db (strictly above the left neighbour, at least the
// right one), refined by a parabola through the three bins, strongest first
// (equal levels in bin order, NaN levels last).
// Writes at most n_peaks peaks to out and returns how many; 0 when n < 3,
// n_peaks = 0 or the candidate block cannot be allocated.  Never writes more
// than n / 2 + 1 peaks.
size_t find_peaks_f32(const float* db, size_t n, uint64_t n_peaks, float min_db,
                      ov_peak_t* out) noexcept;
// The same over a caller's candidate block of find_peaks_max(n) entries: never
// allocates, so 0 always means "no peak".
size_t find_peaks_f32_into(const float* db, size_t n, uint64_t n_peaks, float min_db, ov_peak_t* out,
                           ov_peak_t* cand) noexcept;
// The most peaks find_peaks_f32 can return for n bins.
size_t find_peaks_max(size_t n) noexcept;
// The peak find_peaks_f32 forms at bin k (1 <= k <= n - 2) of n bins: the
// parabola through bins k - 1, k, k + 1.
ov_peak_t find_peak_at(const float* db, size_t n, size_t k) noexcept;

// Width of the band holding the central `frac` of the total power:
// (end - start + 1) * fs / n, start being the first bin where the running sum
// reaches (1 - frac) / 2 of the total and end the first where it reaches
// (1 + frac) / 2 (n - 1 when never).  When the start level is never reached
// before the walk ends (NaN or out-of-range frac, NaN power) start is bin 0.
// 0 when n = 0 or the total is not positive.
double obw_from_power(const double* pwr, size_t n, double fs, double frac) noexcept;

// Median of db[0..n) (mean of the two middle values for even n); NaN values
// sort after every number.  0 for n = 0 or when the copy cannot be allocated.
double noise_floor_db(const float* db, size_t n) noexcept;
// The same over a caller's scratch of n floats; never allocates.
double noise_floor_db_into(const float* db, size_t n, float* scratch) noexcept;

// qsort-style comparators over const float* / const ov_peak_t*.  Both are
// total orders: NaN sorts after every number and equal to NaN.
// float_cmp_asc: ascending.  peak_cmp_desc: higher db first.
int float_cmp_asc(const void* a, const void* b) noexcept;
int peak_cmp_desc(const void* a, const void* b) noexcept;
