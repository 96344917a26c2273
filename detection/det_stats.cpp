#include "detection/det_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "runtime/ov_core.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
constexpr double INV_SQRT2 = 0.7071067811865476;

// Below this order the direct logarithms lose less than 1e-13 to cancellation;
// above it x^a and Γ(a) are taken together through Stirling's series.
constexpr double STIRLING_MIN = 10.0;

// ln(1 + t) - t without the cancellation near t = 0: with u = t/(2 + t),
// ln(1 + t) = 2·atanh(u), so ln(1 + t) - t = -t²/(2 + t) + 2·(u³/3 + u⁵/5 + ...).
double log1pmx(double t) {
    if (std::fabs(t) < 0.5) {
        const double u = t / (2.0 + t), u2 = u * u;
        const double lead = -t * t / (2.0 + t);
        double pw = u * u2, sum = 0.0;
        for (int k = 3; k < 80; k += 2) {  // |u| <= 1/3: about 17 terms at most
            const double term = pw / k;
            sum += term;
            if (std::fabs(term) <= 1e-18 * std::fabs(lead)) break;
            pw *= u2;
        }
        return lead + 2.0 * sum;
    }
    return std::log1p(t) - t;
}

// ln Γ(k) - ((k - 0.5)·ln k - k + 0.5·ln 2π), Stirling's series; k >= 10.
double stirling_corr(double k) {
    const double r = 1.0 / k, r2 = r * r;
    return r * (1.0 / 12 -
                r2 * (1.0 / 360 -
                      r2 * (1.0 / 1260 -
                            r2 * (1.0 / 1680 - r2 * (1.0 / 1188 - r2 * (691.0 / 360360 - r2 * (1.0 / 156)))))));
}

// k·ln(x/k) - (x - k) - stirling_corr(k): the part of ln(x^k e^-x / Γ(k)) that
// cancels to a small number when x is near k, computed without the cancellation.
double stirling_core(double k, double x) { return k * log1pmx((x - k) / k) - stirling_corr(k); }

// ln(x^k e^-x / k!): the Poisson weight at k of mean x.
double log_poisson(double k, double x) {
    if (k < STIRLING_MIN) return k * std::log(x) - (std::lgamma(k + 1.0) + x);
    return stirling_core(k, x) - 0.5 * std::log(TWO_PI * k);
}

// ln(x^a e^-x / Γ(a)): the common factor of P(a, x) and Q(a, x).
double log_gamma_prefix(double a, double x) {
    if (a < STIRLING_MIN) return std::log(x) * a - (std::lgamma(a) + x);
    return stirling_core(a, x) + 0.5 * std::log(a / TWO_PI);
}

// Both expansions need O(sqrt(a)) terms where x is near a (about 8·sqrt(a) for
// the series to reach 1e-15); a fixed cap would silently truncate for large a.
int64_t iter_cap(double a) { return 300 + ov_f2i64(std::ceil(40.0 * std::sqrt(std::max(a, 0.0)))); }

// Shapes from here on take Temme's uniform expansion: with its first four
// terms the neglected one is below 1e-16 of the tail, and the series and
// continued fraction below it need O(sqrt(a)) terms near x = a.
constexpr double TEMME_MIN = 2000.0;

// Taylor coefficients in η of Temme's C0 .. C3, where λ = x/a and
// η²/2 = λ - 1 - ln λ with the sign of λ - 1: C0(η) = 1/(λ - 1) - 1/η,
// C1(η) = 1/η³ - 1/(λ - 1)³ - 1/(λ - 1)² - 1/(12(λ - 1)), and
// C_k = (1/η)·dC_(k-1)/dη + (-1)^k γ_k/(λ - 1) with Stirling's γ_k (1/288,
// -139/51840). Derived in exact rational arithmetic; for |η| <= 1 the 25
// terms leave less than 1e-16. Beyond that the tail at a >= TEMME_MIN is
// below e^-1000 anyway.
constexpr double TEMME_C0[] = {
    -0.33333333333333331, 0.083333333333333329, -0.014814814814814815,
    0.0011574074074074073, 0.00035273368606701942, -0.0001787551440329218,
    3.9192631785224377e-05, -2.185448510679992e-06, -1.85406221071516e-06,
    8.2967113409530865e-07, -1.7665952736826078e-07, 6.7078535434014984e-09,
    1.0261809784240309e-08, -4.3820360184533529e-09, 9.1476995822367902e-10,
    -2.5514193994946248e-11, -5.8307721325504256e-11, 2.4361948020667415e-11,
    -5.0276692801141755e-12, 1.1004392031956135e-13, 3.3717632624009851e-13,
    -1.3923887224181621e-13, 2.8534893807047445e-14, -5.1391118342425723e-16,
    -1.9752288294349442e-15,
};
constexpr double TEMME_C1[] = {
    -0.0018518518518518519, -0.003472222222222222, 0.0026455026455026454,
    -0.00099022633744855963, 0.00020576131687242798, -4.018775720164609e-07,
    -1.8098550334489977e-05, 7.6491609160811098e-06, -1.6120900894563446e-06,
    4.647127802807434e-09, 1.3786334469157209e-07, -5.7525456035177047e-08,
    1.1951628599778148e-08, -1.7543241719747647e-11, -1.0091543710600413e-09,
    4.1627929918425828e-10, -8.5639070264929801e-11, 6.0672151016047582e-14,
    7.1624989648114856e-12, -2.9331866437714371e-12, 5.9966963656836885e-13,
    -2.1671786527323313e-16, -4.9783399723692617e-14, 2.0291628823713425e-14,
    -4.1312557138106099e-15,
};
constexpr double TEMME_C2[] = {
    0.0041335978835978834, -0.0026813271604938273, 0.0007716049382716049,
    2.0093878600823047e-06, -0.0001073665322636516, 5.2923448829120125e-05,
    -1.2760635188618728e-05, 3.4235787340961378e-08, 1.3721957309062934e-06,
    -6.2989921383800548e-07, 1.4280614206064242e-07, -2.0477098421990866e-10,
    -1.409252991086752e-08, 6.2289740849220218e-09, -1.3670488396617114e-09,
    9.428356159014678e-13, 1.2872252400089318e-10, -5.5645956134363323e-11,
    1.1975935546366981e-11, -4.1689782251838634e-15, -1.0940640427884595e-12,
    4.6622399463901356e-13, -9.9051057639069066e-14, 1.8931876768373515e-17,
    8.8592218725911265e-15,
};
constexpr double TEMME_C3[] = {
    0.00064943415637860077, 0.00022947209362139917, -0.0004691894943952557,
    0.00026772063206283885, -7.5618016718839766e-05, -2.3965051138672968e-07,
    1.1082654115347302e-05, -5.6749528269915965e-06, 1.4230900732435883e-06,
    -2.7861080291528143e-11, -1.6958404091930278e-07, 8.0994649053880827e-08,
    -1.9111168485973655e-08, 2.3928620439808118e-12, 2.0620131815488797e-09,
    -9.460496661855133e-10, 2.1541049775774907e-10, -1.388823336813903e-14,
    -2.1894761681963938e-11, 9.7909989511716844e-12, -2.1782191880180961e-12,
    6.2088195734079008e-17, 2.1269783632797371e-13, -9.344688791517433e-14,
    2.0453671226782849e-14,
};

double horner(const double* c, int n, double x) {
    double s = c[n - 1];
    for (int i = n - 2; i >= 0; --i) s = s * x + c[i];
    return s;
}

// P and Q by Temme's expansion, a >= TEMME_MIN, 0 < x < inf:
// Q = erfc(η·sqrt(a/2))/2 + R, P = erfc(-η·sqrt(a/2))/2 - R,
// R = e^(-aη²/2)/sqrt(2πa)·(C0(η) + C1(η)/a + C2(η)/a² + C3(η)/a³). Each tail is formed directly,
// never as 1 minus the other.
void gamma_pq_temme(double a, double x, double* p, double* q) {
    const double mu = (x - a) / a;  // λ - 1; exact for x within a factor 2 of a
    const double eta = std::copysign(std::sqrt(-2.0 * log1pmx(mu)), mu);
    double sum;
    if (std::fabs(eta) <= 1.0) {
        constexpr int T = (int)(sizeof TEMME_C0 / sizeof TEMME_C0[0]);
        const double ia = 1.0 / a;
        sum = horner(TEMME_C0, T, eta) +
              ia * (horner(TEMME_C1, T, eta) + ia * (horner(TEMME_C2, T, eta) + ia * horner(TEMME_C3, T, eta)));
    } else {
        // The closed forms of C0 and C1, free of cancellation this far out.
        const double im = 1.0 / mu, ie = 1.0 / eta;
        sum = (im - ie) + (ie * ie * ie - im * im * im - im * im - im / 12.0) / a;
    }
    const double r = std::exp(-0.5 * a * eta * eta) / std::sqrt(TWO_PI * a) * sum;
    const double u = eta * std::sqrt(0.5 * a);
    *q = 0.5 * std::erfc(u) + r;
    *p = 0.5 * std::erfc(-u) - r;
}

// P(a, x) and Q(a, x), the regularised lower and upper incomplete gamma
// functions, for a real shape a >= 1 and x >= 0; the tail that is small is
// computed directly (relative accuracy about 1e-14), never as 1 minus the
// other. NaN for a < 1 or x NaN.
void gamma_pq(double a, double x, double* p, double* q) {
    if (!(a >= 1.0) || std::isnan(x)) {
        *p = *q = NaN;
        return;
    }
    if (x <= 0) {
        *p = 0.0;
        *q = 1.0;
        return;
    }
    if (std::isinf(x)) {
        *p = 1.0;
        *q = 0.0;
        return;
    }
    if (a >= TEMME_MIN && std::isfinite(a)) {
        gamma_pq_temme(a, x, p, q);
        return;
    }
    const double L = log_gamma_prefix(a, x);
    const int64_t cap = iter_cap(a);
    if (x < a + 1.0) {
        // Series for the lower function P(a, x).
        double d = 1.0 / a, s = d;
        for (int64_t i = 1; i <= cap; ++i) {
            d = d * x / ((double)i + a);
            s = s + d;
            if (std::fabs(s) * 1e-16 > std::fabs(d)) break;
        }
        *p = s * std::exp(L);
        *q = 1.0 - *p;
        return;
    }
    // Continued fraction for Q, modified Lentz.
    double beta = 1.0 - a + x;
    double D = 1.0 / beta, C = 9.999999999999999e299, h = D;
    for (int64_t i = 1; i <= cap; ++i) {
        const double fi = (double)i;
        const double an = -fi * (fi - a);
        beta = beta + 2.0;
        D = beta + an * D;
        if (std::fabs(D) < 1e-300) D = 1e-300;
        C = beta + an / C;
        if (std::fabs(C) < 1e-300) C = 1e-300;
        D = 1.0 / D;
        const double delta = D * C;
        h = h * delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    *q = h * std::exp(L);
    *p = 1.0 - *q;
}

// Q(a, x) for an integer-valued shape a held in a double, so that the Marcum
// sum can ask for orders past the int range.
double gamma_q_d(double a, double x) {
    double p, q;
    gamma_pq(a, x, &p, &q);
    return q;
}

// Validity test shared by the Gaussian look count and threshold.
bool gauss_design_ok(double mean, double pd, double pfa) {
    return mean > 0 && pfa > 0 && pfa < 1 && pd > 0 && pd < 1 && pd > pfa;
}

// A count of at least 1 from a double that may be NaN, infinite or negative:
// clamped in double before converting; NaN gives nan_value.
int count_from(double k, int nan_value) {
    const int32_t c = ov_f2i32(k, nan_value);
    return c < 1 ? 1 : c;
}

// Q⁻¹(p) for 0 < p <= 0.5 by Winitzki's seed and Newton steps on erfc.
double q_inv_upper(double p) {
    const double y = 1.0 - 2.0 * p;
    // ln(1 - y²) written as ln(4p(1 - p)): 1 - y² cancels to 0 below p ~ 1e-16.
    const double l = std::log(4.0 * p * (1.0 - p));
    const double c = 0.5 * l + 4.330746750799873;
    double v = l * (-6.802721088435375) + c * c;
    v = std::sqrt(std::max(v, 0.0)) - c;
    double e = std::sqrt(std::max(v, 0.0));
    if (y < 0) e = -e;
    // Newton on erfc(e) = 2p: four steps from the seed suffice for moderate p,
    // but far in the tail erfc is so steep that a step from the left of the
    // root moves at most about 1/(2e), so keep stepping until converged.
    for (int k = 0; k < 100; ++k) {
        const double slope = std::exp(-e * e) * 1.1283791670955126;
        if (!(slope > 0)) break;  // only for p near the smallest subnormal
        const double step = (std::erfc(e) - 2.0 * p) / slope;
        e = step + e;
        if (k >= 3 && !(std::fabs(step) > 1e-15 * std::fabs(e))) break;
    }
    return e * 1.4142135623730951;
}

}  // namespace

double gamma_q(int a, double x) { return gamma_q_d((double)a, x); }

double gamma_quantile(double a, double prob, int upper) {
    if (!(a >= 1.0) || std::isinf(a) || !(prob >= 0.0 && prob <= 1.0)) return NaN;
    const double inf = std::numeric_limits<double>::infinity();
    // Solve for the smaller tail: 1 - prob is exact for prob >= 0.5.
    if (prob > 0.5) {
        prob = 1.0 - prob;
        upper = !upper;
    }
    if (prob <= 0.0) return upper ? inf : 0.0;
    const double lt = std::log(prob);
    // Wilson-Hilferty start: the cube root of a Gamma(a) variable over a is
    // nearly normal with mean 1 - 1/(9a) and variance 1/(9a).
    const double z = q_inv_upper(prob) * (upper ? 1.0 : -1.0);
    const double c = 1.0 - 1.0 / (9.0 * a) + z / (3.0 * std::sqrt(a));
    double x = a * c * c * c;
    if (!(x > 0))  // only below the median: deep in the lower tail P ~ x^a/Γ(a + 1)
        x = std::exp((lt + std::lgamma(a + 1.0)) / a);
    // Newton on the logarithm of the tail, in ln x for the lower tail (where
    // ln P grows like a·ln x) and in x for the upper one, kept inside a
    // bracket that every evaluation narrows; a step leaving it bisects.
    double lo = 0.0, hi = inf;
    for (int it = 0; it < 100; ++it) {
        double p, q;
        gamma_pq(a, x, &p, &q);
        const double t = upper ? q : p;
        // The upper tail falls and the lower one rises with x.
        if (upper ? (t > prob) : (t < prob))
            lo = std::max(lo, x);
        else
            hi = std::min(hi, x);
        // x·density = x^a e^-x / Γ(a), in the form free of cancellation at large a.
        const double xf = std::exp(log_gamma_prefix(a, x));
        double xn = -1.0;
        if (t > 0 && xf > 0) {
            const double g = std::log(t) - lt;
            // d ln Q/dx = -density/Q; d ln P/d ln x = x·density/P.
            xn = upper ? x + g * t * x / xf : x * std::exp(-g * t / xf);
        }
        // A step within rounding of x has converged, even where rounding puts
        // it on a bracket end; Newton's next one would be smaller still.
        if (std::fabs(xn - x) <= 1e-15 * x) {
            x = xn;
            break;
        }
        if (!(xn > lo && xn < hi))  // also NaN
            xn = std::isinf(hi) ? 2.0 * x + 1.0 : (lo > 0 ? std::sqrt(lo * hi) : 0.5 * hi);
        x = xn;
    }
    return x;
}

double marcum_q(int M, double a, double b) {
    if (b <= 0) return 1.0;
    if (M < 1 || std::isnan(a) || std::isnan(b)) return NaN;
    if (a > b && 0.5 * std::erfc((b - a) * INV_SQRT2) >= 0.99999999999999) return 1.0;
    const double x = 0.5 * b * b;
    if (std::isinf(x)) return 0.0;  // b beyond ~1.3e154: the limit, not inf - inf
    if (a < 1e-14) return gamma_q(M, x);

    const double d = 0.5 * a * a;  // Poisson mean
    const double Md = (double)M;
    // A Poisson mode past 2^31 would cost billions of terms: answer with the
    // Gaussian approximation of the envelope. Its variance v = (M + a²)/(2M + a²)
    // and mean sqrt(a² + 2M - v) match the envelope's first two moments; unit
    // variance would be off by up to a quarter once M approaches a².
    if (!(d < 2147483648.0)) {
        const double r = Md / (a * a);  // 0 when a² overflows
        const double v = (r + 1.0) / (2.0 * r + 1.0);
        const double mu = a * std::sqrt(1.0 + (2.0 * Md - v) / (a * a));
        return 0.5 * std::erfc((b - mu) * INV_SQRT2 / std::sqrt(v));
    }
    const double i0 = std::max(0.0, std::trunc(d + 0.5));
    const double w = std::trunc(12.0 * std::sqrt(d + 1.0));

    const double pi0 = std::exp(log_poisson(i0, d));
    const double q0 = gamma_q_d(Md + i0, x);
    double result = pi0 * q0;

    // Upwards from the mode: u steps from Q(M+j, x) to Q(M+j+1, x) by the
    // Poisson term of x at M+j.
    double t = pi0, u = q0, m = std::exp(log_poisson(Md + i0, x));
    for (double j = i0; j < i0 + w + 60.0; j += 1.0) {
        t = t * d / (j + 1.0);
        u = u + m;
        m = m * x / (j + Md + 1.0);
        result = result + t * u;
        if (t * u < result * 1e-14) break;
    }
    // Downwards from the mode.
    double g = pi0, r = q0;
    const double stop = std::max(0.0, i0 - w - 60.0);
    for (double i = i0; i > stop; i -= 1.0) {
        g = g * (2.0 / (a * a)) * i;
        const double s = Md + i - 1.0;
        r = std::max(0.0, r - std::exp(log_poisson(s, x)));
        result = result + r * g;
        if (r * g < result * 1e-14) break;
    }
    return result;
}

double det_threshold_rayleigh(double pfa) { return std::sqrt(std::log(pfa) * (-2.0)); }

double det_threshold_noncoherent(double pfa, int n) {
    if (n <= 1) return det_threshold_rayleigh(pfa);
    if (pfa <= 0) return std::numeric_limits<double>::infinity();
    if (!(pfa < 1)) return 0.0;  // also NaN
    return std::sqrt(2.0 * gamma_quantile((double)n, pfa, 1));
}

double q_inv(double p) {
    if (!(p > 0 && p < 1)) return 0.0;
    // Above 0.5 work on the exact 1 - p: erfc near 2 would swamp a tiny upper tail.
    if (p > 0.5) return -q_inv_upper(1.0 - p);
    return q_inv_upper(p);
}

int det_n_gauss(double mean, double variance, double pd, double pfa) {
    if (!gauss_design_ok(mean, pd, pfa) || !(variance > 0)) return -1;
    const double r = (q_inv(pfa) - q_inv(pd)) / mean;
    return count_from(std::ceil(variance * (r * r)), 1);
}

double det_threshold_gauss(double mean, double pd, double pfa) {
    if (!gauss_design_ok(mean, pd, pfa)) return 0.0;
    const double A = q_inv(pfa), B = q_inv(pd);
    return A - B > 0 ? A * mean / (A - B) : 0.0;
}

double det_ema_alpha(double sample_db, double target_db) {
    const double c = std::pow(10.0, sample_db * 0.1), t = std::pow(10.0, target_db * 0.1);
    if (c >= t) return 1.0;
    return 2.0 * c / (t + c);
}

int det_verify_count(double p, double budget) {
    if (p <= 0 || budget >= p) return 1;
    if (p >= 1) return 2147483647;
    // The 1e-9 keeps an exact ratio (0.1^3 = 1e-3) from rounding up a count.
    return count_from(std::ceil(std::log(budget) / std::log(p) - 1e-9), 2147483647);
}

double det_pd_noncoh(double snr, int n_fft, int n, double threshold) {
    return marcum_q(n, snr * std::sqrt(2.0 * (double)n * (double)n_fft), threshold);
}

int det_n_noncoh(double snr, int n_fft, double pd, double pfa, int n_max) {
    if (n_max < 1) return -1;
    auto pd_at = [&](int k) { return det_pd_noncoh(snr, n_fft, k, det_threshold_noncoherent(pfa, k)); };
    if (pd > pd_at(n_max)) return -1;
    int lo = 1, hi = n_max;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (pd_at(mid) >= pd)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

double det_phase_cos_mean(int k, double snr) {
    if (k < 1 || !(snr >= 0.0)) return NaN;
    if (snr == 0.0) return 0.0;
    const double h = 0.5 * snr;
    // Beyond h = 600 the Bessel functions near overflow; the phase error is
    // then Gaussian with variance 1/(2 snr).
    if (h > 600.0) return std::exp(-(double)k * k / (4.0 * snr));
    const double nu = 0.5 * (double)(k - 1);
    return std::sqrt(PI * snr) * 0.5 * std::exp(-h) * (std::cyl_bessel_i(nu, h) + std::cyl_bessel_i(nu + 1.0, h));
}

double det_cos_ema_sd(double alpha) { return std::sqrt(alpha / (2.0 * (2.0 - alpha))); }

double det_cos_ema_cross_rate(double alpha, double level) {
    if (level >= 1.0) return 0.0;
    const double s = det_cos_ema_sd(alpha);
    const double h = level < -1.0 ? -1.0 : level;
    // The average crosses when it stood at level - d and the new look y
    // lifts it past: (1 - alpha)(level - d) + alpha y > level. Over the looks
    // y above the level, d runs to alpha (y - level)/(1 - alpha) and the
    // arcsine law gives P(look > y) = acos(y)/pi; the average's density is
    // Gaussian. With y = 1 - t^2 the integrand loses acos's square-root edge
    // at y = 1, and composite Simpson over t in [0, sqrt(1 - level)] converges
    // quickly.
    constexpr int N = 32;
    const double w = alpha / (1.0 - alpha), top = std::sqrt(1.0 - h), step = top / N;
    double sum = 0.0;
    for (int i = 0; i <= N; ++i) {
        const double t = i == N ? top : step * i, y = 1.0 - t * t;
        const double u = (h - w * (y - h)) / s;
        const double f = std::exp(-0.5 * u * u) * std::acos(y) * 2.0 * t;
        sum += (i == 0 || i == N ? 1.0 : (i & 1) ? 4.0 : 2.0) * f;
    }
    return sum * step / 3.0 * w * 0.3989422804014327 / (s * PI);
}

double det_cos_ema_level(double alpha, double rate) {
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 56; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (det_cos_ema_cross_rate(alpha, mid) > rate)
            lo = mid;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

det_cos_lock det_cos_lock_design(double mean, double rate, double pd) {
    det_cos_lock d{0.0, 0.0, 0.0, 1, 1};
    if (!(mean > 0.0) || !(rate > 0.0 && rate < 1.0) || !(pd > 0.5 && pd < 1.0)) return d;
    constexpr double ALPHA_MIN = 1.0 / 65536.0, ALPHA_MAX = 0.05;
    const double z = q_inv(1.0 - pd);
    // The crossing level in deviations depends only weakly (logarithmically)
    // on alpha: a few rounds settle it.
    double alpha = 1.0 / 1024.0;
    for (int i = 0; i < 6; ++i) {
        const double u = det_cos_ema_level(alpha, rate) / det_cos_ema_sd(alpha);
        const double s = mean / (u + z);
        alpha = std::clamp(4.0 * s * s / (1.0 + 2.0 * s * s), ALPHA_MIN, ALPHA_MAX);
    }
    d.alpha = alpha;
    d.up = det_cos_ema_level(alpha, rate);
    d.down = z * det_cos_ema_sd(alpha);
    d.n_up = (unsigned)std::ceil(0.125 / alpha);
    d.n_down = (unsigned)std::ceil(0.25 / alpha);
    return d;
}
