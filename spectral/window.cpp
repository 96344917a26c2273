#include "spectral/window.h"

#include <cmath>

namespace {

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

// w[k] = f(theta_k) with theta_k = 2 pi k / (n - 1), the shared frame of the
// cosine-sum windows.
template <class F> void cosine_window(float* w, size_t n, F f) {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double span = (double)(n - 1);
    for (size_t k = 0; k < n; ++k) w[k] = f(2.0 * M_PI * (double)k / span);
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

void hann_window(float* w, size_t n) noexcept {
    cosine_window(w, n, [](double th) {
        const float c = (float)std::cos(th);
        return 0.5f - 0.5f * c;
    });
}

void blackman_harris_window(float* w, size_t n) noexcept {
    cosine_window(w, n, [](double th) {
        return (float)(0.35875 - 0.48829 * std::cos(th) + 0.14128 * std::cos(2.0 * th) -
                       0.01168 * std::cos(3.0 * th));
    });
}
