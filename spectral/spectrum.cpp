#include "spectral/spectrum.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/ov_core.h"

namespace {

// Three-way ascending order with NaN after every number and equal to NaN;
// a strict weak order, so sorts stay well defined with NaN present.
inline int cmp_nan_last(float a, float b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return (int)na - (int)nb;
    return (a > b) - (a < b);
}

// Sorts n elements with a qsort-style comparator.
template <class T> void sort_with(T* v, size_t n, int (*cmp)(const void*, const void*)) {
    std::sort(v, v + n, [cmp](const T& a, const T& b) { return cmp(&a, &b) < 0; });
}

}  // namespace

int float_cmp_asc(const void* a, const void* b) noexcept {
    return cmp_nan_last(*(const float*)a, *(const float*)b);
}

int peak_cmp_desc(const void* a, const void* b) noexcept {
    const float da = ((const ov_peak_t*)a)->db, dbv = ((const ov_peak_t*)b)->db;
    if (std::isnan(da) || std::isnan(dbv)) return cmp_nan_last(da, dbv);
    return (da < dbv) - (dbv < da);
}

void magnitude_db_cf32(const std::complex<float>* x, size_t n, float* out, float lin_floor,
                       float offset_db) noexcept {
    for (size_t k = 0; k < n; ++k) {
        float m = std::hypot(x[k].real(), x[k].imag());
        if (lin_floor > m) m = lin_floor;
        out[k] = 20.0f * std::log10(m) + offset_db;
    }
}

void magnitude_db_cf64(const std::complex<double>* x, size_t n, float* out, double lin_floor,
                       float offset_db) noexcept {
    for (size_t k = 0; k < n; ++k) {
        double m = std::hypot(x[k].real(), x[k].imag());
        if (lin_floor > m) m = lin_floor;
        out[k] = (float)(20.0 * std::log10(m)) + offset_db;
    }
}

size_t find_peaks_max(size_t n) noexcept { return n / 2 + 1; }

size_t find_peaks_f32(const float* db, size_t n, uint64_t n_peaks, float min_db,
                      ov_peak_t* out) noexcept {
    if (n < 3 || n_peaks == 0) return 0;
    size_t bytes;
    if (!ov_mul_ok(find_peaks_max(n), sizeof(ov_peak_t), &bytes)) return 0;
    ov_peak_t* cand = (ov_peak_t*)std::malloc(bytes);
    if (cand == nullptr) return 0;
    const size_t m = find_peaks_f32_into(db, n, n_peaks, min_db, out, cand);
    std::free(cand);
    return m;
}

size_t find_peaks_f32_into(const float* db, size_t n, uint64_t n_peaks, float min_db, ov_peak_t* out,
                           ov_peak_t* cand) noexcept {
    if (n < 3 || n_peaks == 0) return 0;
    const size_t room = find_peaks_max(n);
    const int64_t centre = (int64_t)(n / 2);
    const float inv_n = 1.0f / (float)n;
    size_t count = 0;
    for (size_t k = 1; k + 1 < n && count < room; ++k) {
        const float ym = db[k - 1], y0 = db[k], yp = db[k + 1];
        // Written so that a NaN anywhere in the triple fails the test.
        if (!(y0 > min_db && y0 > ym && y0 >= yp)) continue;
        const float den = (ym - 2.0f * y0) + yp;
        float d = den != 0.0f ? 0.5f * (ym - yp) / den : 0.0f;
        // Infinite levels can make the offset NaN; such a peak stays on its bin.
        if (std::isnan(d)) d = 0.0f;
        if (d < -0.5f) d = -0.5f;
        if (d > 0.5f) d = 0.5f;
        cand[count].freq_norm = (d + (float)((int64_t)k - centre)) * inv_n;
        cand[count].db = y0 + (-0.25f * (ym - yp)) * d;
        ++count;
    }
    sort_with(cand, count, peak_cmp_desc);
    const size_t m = (uint64_t)count < n_peaks ? count : (size_t)n_peaks;
    if (m) std::memcpy(out, cand, m * sizeof(ov_peak_t));
    return m;
}

double obw_from_power(const double* pwr, size_t n, double fs, double frac) noexcept {
    double total = 0.0;
    for (size_t k = 0; k < n; ++k) total += pwr[k];
    if (n == 0 || total <= 0.0) return 0.0;
    const double lo = (0.5 - 0.5 * frac) * total;
    const double hi = (0.5 * frac + 0.5) * total;
    size_t start = 0, end = n - 1;
    bool started = false;
    double run = 0.0;
    for (size_t k = 0; k < n; ++k) {
        run += pwr[k];
        if (!started && run >= lo) {
            start = k;
            started = true;
        }
        if (run >= hi) {
            end = k;
            break;
        }
    }
    // start <= end: start is set no later than the step that ends the walk,
    // or stays 0.
    return (double)(end - start + 1) * fs / (double)n;
}

double noise_floor_db(const float* db, size_t n) noexcept {
    if (n == 0) return 0.0;
    size_t bytes;
    if (!ov_mul_ok(n, sizeof(float), &bytes)) return 0.0;
    float* v = (float*)std::malloc(bytes);
    if (v == nullptr) return 0.0;
    const double med = noise_floor_db_into(db, n, v);
    std::free(v);
    return med;
}

double noise_floor_db_into(const float* db, size_t n, float* v) noexcept {
    if (n == 0) return 0.0;
    std::memcpy(v, db, n * sizeof(float));
    sort_with(v, n, float_cmp_asc);
    return (n & 1) ? (double)v[n / 2] : ((double)v[n / 2 - 1] + (double)v[n / 2]) / 2.0;
}
