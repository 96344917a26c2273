#include "spectral/spectrum.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/ov_core.h"
#include "spectral/checked_series.h"

namespace {

using ov_series::bits_double;
using ov_series::checked_blocks;
using ov_series::double_bits;
using ov_series::rounds_alike;

// Three-way ascending order with NaN after every number and equal to NaN;
// a strict weak order, so sorts stay well defined with NaN present.
inline int cmp_nan_last(float a, float b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return (int)na - (int)nb;
    return (a > b) - (a < b);
}

// Signed integer keys that sort as float_cmp_asc orders levels: -0 and +0
// alike, every NaN after +inf and alike.
inline int32_t level_asc_key(float f) {
    if (std::isnan(f)) return INT32_MAX;
    f += 0.0f;  // -0 to +0
    int32_t s;
    std::memcpy(&s, &f, sizeof s);
    return s ^ (int32_t)((uint32_t)(s >> 31) >> 1);  // negatives: magnitude bits reversed
}

// The level of a key (a NaN key gives a quiet NaN).
inline float key_level(int32_t k) {
    if (k == INT32_MAX) return std::numeric_limits<float>::quiet_NaN();
    const int32_t s = k ^ (int32_t)((uint32_t)(k >> 31) >> 1);
    float f;
    std::memcpy(&f, &s, sizeof f);
    return f;
}

// Unsigned keys in the order of peak_cmp_desc: higher levels first, NaN last.
inline uint32_t level_desc_key(float f) {
    if (std::isnan(f)) return UINT32_MAX;
    return (uint32_t)INT32_MAX - (uint32_t)level_asc_key(f);
}

// The parabola through bins k - 1, k, k + 1 (all in float).
inline ov_peak_t peak_at(const float* db, size_t k, int64_t centre, float inv_n) {
    const float ym = db[k - 1], y0 = db[k], yp = db[k + 1];
    const float den = (ym - 2.0f * y0) + yp;
    float d = den != 0.0f ? 0.5f * (ym - yp) / den : 0.0f;
    // Infinite levels can make the offset NaN; such a peak stays on its bin.
    if (std::isnan(d)) d = 0.0f;
    if (d < -0.5f) d = -0.5f;
    if (d > 0.5f) d = 0.5f;
    return {(d + (float)((int64_t)k - centre)) * inv_n, y0 + (-0.25f * (ym - yp)) * d};
}

// The key of rank *rank (0-based) among key[0..n), by digits of 11, 11 and
// 10 bits from the top; on return *rank is its place among the keys equal to
// it.  Four interleaved counts per digit keep repeated digits from waiting
// on each other's increments.
inline uint32_t select_rank(const uint32_t* key, size_t n, size_t* rank) {
    constexpr int SHIFT[3] = {21, 10, 0};
    constexpr uint32_t MASK[3] = {0x7FF, 0x7FF, 0x3FF};
    size_t r = *rank;
    uint32_t prefix = 0, prefix_mask = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const int sh = SHIFT[pass];
        const uint32_t mask = MASK[pass];
        uint32_t count[4][2048] = {};
        size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (int l = 0; l < 4; ++l) {
                const uint32_t k = key[i + l];
                count[l][(k >> sh) & mask] += (k & prefix_mask) == prefix;
            }
        for (; i < n; ++i) count[0][(key[i] >> sh) & mask] += (key[i] & prefix_mask) == prefix;
        uint32_t d = 0;
        for (;; ++d) {
            const size_t c = (size_t)count[0][d] + count[1][d] + count[2][d] + count[3][d];
            if (r < c) break;
            r -= c;
        }
        prefix |= d << sh;
        prefix_mask |= mask << sh;
    }
    *rank = r;
    return prefix;
}

// ---- dB conversions ----------------------------------------------------------
// A logarithm by series, checked per element against libm's (checked_series.h).

// Natural logarithm of a positive normal double: x = 2^e f with f in
// [sqrt(1/2), sqrt(2)), log f = 2 atanh(s), s = (f - 1)/(f + 1), s^2 <= 0.0295,
// by its series to s^21 (within 4 ulp) or, SHORT, to s^17 (relative error
// below 4e-14).  Integer steps only, so it vectorises.
template <bool SHORT = false> inline double log_series(double x) {
    // Adding bits(1) - bits(sqrt(1/2)) carries into the exponent field
    // exactly when the mantissa reaches sqrt(2).
    const uint64_t u = double_bits(x);
    const uint64_t eb = (u + 0x00095f619980c433ull) >> 52;  // 1023 + e
    const double f = bits_double(u - (eb << 52) + (1023ull << 52));
    const double e = bits_double(eb | 0x4330000000000000ull) - 4503599627371519.0;  // 2^52 + 1023
    const double s = (f - 1.0) / (f + 1.0), z = s * s;
    double p = SHORT ? 2.0 / 17.0 : 2.0 / 21.0;
    if (!SHORT) {
        p = p * z + 2.0 / 19.0;
        p = p * z + 2.0 / 17.0;
    }
    p = p * z + 2.0 / 15.0;
    p = p * z + 2.0 / 13.0;
    p = p * z + 2.0 / 11.0;
    p = p * z + 2.0 / 9.0;
    p = p * z + 2.0 / 7.0;
    p = p * z + 2.0 / 5.0;
    p = p * z + 2.0 / 3.0;
    return e * 0.69314718055994530942 + (2.0 * s + s * (z * p));
}

// The float magnitude as libm's hypotf forms it for finite parts (the double
// sum of squares cannot overflow; one rounding), then the floor.
inline float mag32(float re, float im, float lin_floor) {
    const double dr = re, di = im;
    float m = (float)std::sqrt(dr * dr + di * di);
    return lin_floor > m ? lin_floor : m;
}

// 20 log10(m) + offset in float, log10 formed as libm's log10f forms it
// (m = 2^k x, log10 m = k log10(2) split in two parts plus log(x)/ln(10)),
// with log(x) for x in [0.5, 2) rounded from the series.
inline float db32_fast(float re, float im, float lin_floor, float offset_db, int* ok) {
    const float m = mag32(re, im, lin_floor);
    // m = 2^y x with y = k + (k < 0) for m's exponent k, in double lanes:
    // x in [1, 2) or, for k < 0, in [0.5, 1).
    const uint64_t u = double_bits((double)m);
    const uint64_t eb = u >> 52;                          // 1023 + k
    const uint64_t yb = eb + ((eb - 1023) >> 63);         // 1023 + y
    const double x = bits_double(u - (yb << 52) + (1023ull << 52));
    const float y = (float)(bits_double(yb | 0x4330000000000000ull) - 4503599627371519.0);
    const double lx = log_series<true>(x);
    // Normal, finite m (a NaN fails both tests), and log(x) clear of a
    // float rounding boundary by far more than the series' error.
    *ok = (m >= FLT_MIN) & (m <= FLT_MAX) & rounds_alike(lx, std::fabs(lx) * 1e-13);
    const float z = y * 7.9034151668e-07f + 4.3429449201e-01f * (float)lx;
    const float l10 = z + y * 3.0102920532e-01f;
    return 20.0f * l10 + offset_db;
}

inline float db32_exact(float re, float im, float lin_floor, float offset_db) {
    float m = std::hypot(re, im);
    if (lin_floor > m) m = lin_floor;
    return 20.0f * std::log10(m) + offset_db;
}

// 20 log10(m) in double, rounded to float, then the offset in float.  The
// series' log and the sum of squares' root each differ from libm's by a few
// ulp; elements where that could change the float, or the choice of the
// floor, take libm's path.
inline float db64_fast(double re, double im, double lin_floor, float offset_db, int* ok) {
    const double s2 = re * re + im * im;
    const double m = std::sqrt(s2);
    const double y = lin_floor > m ? lin_floor : m;
    const double v = 20.0 * 0.43429448190325182765 * log_series(y);
    // A floor between the two roots picks a value between them, so its choice
    // is covered by the rounding test as the root is.
    *ok = (s2 >= 0x1p-1020) & (y >= DBL_MIN) & (y <= DBL_MAX) &
          rounds_alike(v, 1e-13 + std::fabs(v) * 1e-13);
    return (float)v + offset_db;
}

inline float db64_exact(double re, double im, double lin_floor, float offset_db) {
    double m = std::hypot(re, im);
    if (lin_floor > m) m = lin_floor;
    return (float)(20.0 * std::log10(m)) + offset_db;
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

OV_AVX2_CLONES void magnitude_db_cf32(const std::complex<float>* x, size_t n, float* out, float lin_floor,
                       float offset_db) noexcept {
    const float* c = reinterpret_cast<const float*>(x);
    checked_blocks(
        out, n, [&](size_t k, int* ok) { return db32_fast(c[2 * k], c[2 * k + 1], lin_floor, offset_db, ok); },
        [&](size_t k) { return db32_exact(c[2 * k], c[2 * k + 1], lin_floor, offset_db); });
}

OV_AVX2_CLONES void magnitude_db_cf64(const std::complex<double>* x, size_t n, float* out, double lin_floor,
                       float offset_db) noexcept {
    const double* c = reinterpret_cast<const double*>(x);
    checked_blocks(
        out, n, [&](size_t k, int* ok) { return db64_fast(c[2 * k], c[2 * k + 1], lin_floor, offset_db, ok); },
        [&](size_t k) { return db64_exact(c[2 * k], c[2 * k + 1], lin_floor, offset_db); });
}

// Candidate keys share the candidate block, one per entry.
static_assert(sizeof(ov_peak_t) == sizeof(uint64_t), "a candidate entry holds one order key");

size_t find_peaks_max(size_t n) noexcept { return n / 2 + 1; }

ov_peak_t find_peak_at(const float* db, size_t n, size_t k) noexcept {
    return peak_at(db, k, (int64_t)(n / 2), 1.0f / (float)n);
}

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
    // Each candidate's order key (level, then bin) goes in the candidate
    // block; only the peaks that make the cut are formed again for output.
    // Bins are 32 bits in a key, so a longer spectrum sorts the peaks whole.
    const bool keyed = n - 2 <= UINT32_MAX;
    uint64_t* keys = reinterpret_cast<uint64_t*>(cand);
    size_t count = 0;
    for (size_t k = 1; k + 1 < n && count < room; ++k) {
        // Written so that a NaN anywhere in the triple fails the test.
        if (!(db[k] > min_db && db[k] > db[k - 1] && db[k] >= db[k + 1])) continue;
        const ov_peak_t pk = peak_at(db, k, centre, inv_n);
        if (keyed)
            keys[count] = ((uint64_t)level_desc_key(pk.db) << 32) | (uint64_t)k;
        else
            cand[count] = pk;
        ++count;
    }
    const size_t m = (uint64_t)count < n_peaks ? count : (size_t)n_peaks;
    if (!keyed) {
        // Stable, so equal levels keep bin order as the keys do.
        std::stable_sort(cand, cand + count,
                         [](const ov_peak_t& a, const ov_peak_t& b) { return peak_cmp_desc(&a, &b) < 0; });
        if (m) std::memcpy(out, cand, m * sizeof(ov_peak_t));
        return m;
    }
    // Keys are distinct, so every selection and sort gives one order: the
    // plain sort's, with equal levels in bin order.
    if (m < count / 4)
        std::partial_sort(keys, keys + m, keys + count);
    else
        std::sort(keys, keys + count);
    for (size_t i = 0; i < m; ++i) out[i] = peak_at(db, (size_t)(keys[i] & 0xFFFFFFFFu), centre, inv_n);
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
    // The middle element(s) of a sort in the order of float_cmp_asc, by
    // selection over unsigned keys in that order: digit by digit from the
    // top, each pass counting the keys that share the digits found so far.
    uint32_t* key = reinterpret_cast<uint32_t*>(v);
    for (size_t i = 0; i < n; ++i) key[i] = (uint32_t)level_asc_key(db[i]) ^ 0x80000000u;
    const size_t mid = n / 2;
    size_t rank = mid;
    uint32_t hi;
    if (n >= 4096) {
        hi = select_rank(key, n, &rank);
    } else {
        // Short: a partition costs less than the digit passes' counts.
        std::nth_element(key, key + mid, key + n);
        hi = key[mid];
        rank = mid - (size_t)(std::count_if(key, key + mid, [hi](uint32_t k) { return k < hi; }));
    }
    if (n & 1) return (double)key_level((int32_t)(hi ^ 0x80000000u));
    // rank is now the middle's place among the keys equal to it: when it is
    // not the first of them, the element below is another copy.
    uint32_t lo = hi;
    if (rank == 0) {
        lo = 0;
        for (size_t i = 0; i < n; ++i) lo = key[i] < hi && key[i] > lo ? key[i] : lo;
    }
    return ((double)key_level((int32_t)(lo ^ 0x80000000u)) + (double)key_level((int32_t)(hi ^ 0x80000000u))) /
           2.0;
}
