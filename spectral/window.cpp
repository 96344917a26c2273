#include "spectral/window.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/ov_core.h"
#include "spectral/checked_series.h"

namespace {

using ov_series::bits_double;
using ov_series::checked_blocks;
using ov_series::double_bits;
using ov_series::rounds_alike;

// Hard stop for the I0 series.  A finite I0(2t) needs t below ~357, and there
// the terms fall under an ulp of the sum well before k = 600; beyond that the
// sum overflows to inf and stops by itself.  The cap only bounds NaN input.
constexpr int I0_MAX_TERMS = 1000;

// I0(2t) = sum_k ((t^k / k!)^2), summed until a term no longer changes the
// sum.  A fixed term count is inaccurate for large t (the terms peak near
// k = t), so the count follows the argument.
double i0_series(double t) {
    const double t2 = t * t;
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= I0_MAX_TERMS; ++k) {
        term *= t2 / ((double)k * (double)k);
        const double next = sum + term;
        if (next == sum || std::isnan(next)) {
            sum = next;
            break;
        }
        sum = next;
    }
    return sum;
}

// I0(z)·e^-z for z >= 0: the series while I0 itself stays far from overflow,
// then the large-argument expansion sum_k ((2k-1)!!)^2 / (k! (8z)^k), whose
// terms fall below 1e-17 within ten steps there.
double i0_scaled(double z) {
    if (z < 500.0) return i0_series(0.5 * z) * std::exp(-z);
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 30; ++k) {
        const double odd = 2.0 * k - 1.0;
        term *= odd * odd / (8.0 * k * z);
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum / std::sqrt(2.0 * M_PI * z);
}

// ---- cosine by series ------------------------------------------------------
// The cosine windows evaluate cos by reduction to [-pi/4, pi/4] and Taylor
// series, checked per element against libm's (checked_series.h), so the
// windows are libm's to the bit.

// cos t for 0 <= t < 2^20, within 3e-16: t = q pi/2 + r with pi/2 in two
// parts (q pi/2's first part exact, the subtraction exact by Sterbenz), then
// +-sin r or +-cos r by the quadrant.
inline double cos_series(double t) {
    constexpr double ROUND = 0x1.8p52;  // adding it rounds to a whole number
    const double a = t * 0.63661977236758134308 + ROUND;
    const double q = a - ROUND;
    const uint64_t quad = double_bits(a) & 3;
    const double r = (t - q * 1.57079632673412561417e+00) - q * 6.07710050650619224932e-11;
    const double z = r * r;
    double sp = 1.0 / 355687428096000.0;
    sp = sp * z - 1.0 / 1307674368000.0;
    sp = sp * z + 1.0 / 6227020800.0;
    sp = sp * z - 1.0 / 39916800.0;
    sp = sp * z + 1.0 / 362880.0;
    sp = sp * z - 1.0 / 5040.0;
    sp = sp * z + 1.0 / 120.0;
    sp = sp * z - 1.0 / 6.0;
    const double sn = r + r * (z * sp);
    double cp = -1.0 / 6402373705728000.0;
    cp = cp * z + 1.0 / 20922789888000.0;
    cp = cp * z - 1.0 / 87178291200.0;
    cp = cp * z + 1.0 / 479001600.0;
    cp = cp * z - 1.0 / 3628800.0;
    cp = cp * z + 1.0 / 40320.0;
    cp = cp * z - 1.0 / 720.0;
    cp = cp * z + 1.0 / 24.0;
    cp = cp * z - 0.5;
    const double cs = 1.0 + z * cp;
    // Quadrants 0..3: cos r, -sin r, -cos r, sin r.
    // Selected by masks rather than a branch, so the loop vectorises.
    const uint64_t odd = 0 - (quad & 1);
    const uint64_t v = (double_bits(sn) & odd) | (double_bits(cs) & ~odd);
    return bits_double(v ^ (((quad + 1) & 2) << 62));
}

inline double theta(int32_t k, double span) { return 2.0 * M_PI * (double)k / span; }

inline float hann_value(double th) {
    const float c = (float)std::cos(th);
    return 0.5f - 0.5f * c;
}

inline double bh_sum(double c1, double c2, double c3) {
    return 0.35875 - 0.48829 * c1 + 0.14128 * c2 - 0.01168 * c3;
}

inline float bh_value(double th) {
    return (float)bh_sum(std::cos(th), std::cos(2.0 * th), std::cos(3.0 * th));
}

inline float hann_fast(double th, int* ok) {
    const double c = cos_series(th);
    *ok = rounds_alike(c, 1e-15);
    return 0.5f - 0.5f * (float)c;
}

// cos 2t and cos 3t from cos t by the double- and triple-angle forms; the
// sum then lies within about 1e-15 of libm's.
inline float bh_fast(double th, int* ok) {
    const double c1 = cos_series(th);
    const double c2 = 2.0 * (c1 * c1) - 1.0;
    const double c3 = c1 * (2.0 * c2 - 1.0);
    const double v = bh_sum(c1, c2, c3);
    *ok = rounds_alike(v, 5e-15);
    return (float)v;
}

// w[k] = fast(theta_k), checked against exact(theta_k).
template <class Fast, class Exact>
__attribute__((always_inline)) inline void cosine_blocks(float* w, size_t n, Fast fast, Exact exact) {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double span = (double)(n - 1);
    if (n > (size_t)INT32_MAX - 256) {  // beyond the int32 counter's blocks: element by element
        for (size_t k = 0; k < n; ++k) w[k] = exact(2.0 * M_PI * (double)k / span);
        return;
    }
    checked_blocks(
        w, (int32_t)n, [&](int32_t k, int* ok) { return fast(theta(k, span), ok); },
        [&](int32_t k) { return exact(theta(k, span)); });
}

}  // namespace

float kaiser_enbw(const float* w, size_t n) noexcept {
    double s = 0.0, s2 = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double v = w[k];
        s += v;
        s2 += v * v;
    }
    return (float)((double)n * s2 / (s * s));
}

void kaiser_window(float* w, size_t n, float beta) noexcept {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double h = (double)beta / 2.0;
    const double i0_beta = i0_series(h);
    const double g = 1.0 / i0_beta;
    const double half = 0.5 * (double)(n - 1);
    const double scale = 2.0 / (double)(n - 1);
    // I0(beta) overflows above beta ~713, and the plain quotient would be
    // inf/inf: there the window is formed from scaled values instead,
    // w = e^(z - |beta|) I0s(z) / I0s(|beta|) with I0s(z) = I0(z) e^-z.
    const bool scaled = std::isinf(i0_beta);
    const double b = std::fabs((double)beta);
    const double g_scaled = std::isinf(b) ? 0.0 : 1.0 / i0_scaled(b);
    for (size_t j = 0; j < n; ++j) {
        const double x = ((double)j - half) * scale;
        // Rounding can put |x| an ulp above 1 at the ends; keep the root real.
        double r = 1.0 - x * x;
        if (r < 0.0) r = 0.0;
        if (!scaled) {
            w[j] = (float)(i0_series(h * std::sqrt(r)) * g);
        } else if (std::isinf(b)) {
            w[j] = r >= 1.0 ? 1.0f : 0.0f;  // the limit: 1 at the centre only
        } else {
            const double z = b * std::sqrt(r);
            w[j] = (float)(std::exp(z - b) * i0_scaled(z) * g_scaled);
        }
    }
}

double kaiser_beta_for_sidelobe(double a) noexcept {
    if (a > 60.0) return 0.12438 * a + 0.783594;
    if (a > 13.26) return 0.76609 * std::pow(a - 13.26, 0.4) + 0.09834 * (a - 13.26);
    return 0.0;  // also NaN
}

OV_AVX2_CLONES void hann_window(float* w, size_t n) noexcept {
    cosine_blocks(w, n, [](double th, int* ok) { return hann_fast(th, ok); }, hann_value);
}

OV_AVX2_CLONES void blackman_harris_window(float* w, size_t n) noexcept {
    cosine_blocks(w, n, [](double th, int* ok) { return bh_fast(th, ok); }, bh_value);
}
