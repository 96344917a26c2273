// Test-only C ABI over the spectrum helpers that have no Python face: the
// comparators, reached through the same sort the cores use.
#include <cstdlib>

#include "spectral/spectrum.h"

extern "C" {
int ovt_float_cmp_asc(float a, float b) { return float_cmp_asc(&a, &b); }
int ovt_peak_cmp_desc(float a, float b) {
    ov_peak_t pa{0.0f, a}, pb{0.0f, b};
    return peak_cmp_desc(&pa, &pb);
}
void ovt_qsort_f32(float* v, size_t n) { std::qsort(v, n, sizeof(float), float_cmp_asc); }
size_t ovt_find_peaks(const float* db, size_t n, uint64_t n_peaks, float min_db, ov_peak_t* out) {
    return find_peaks_f32(db, n, n_peaks, min_db, out);
}
}
