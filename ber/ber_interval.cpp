#include "ber/ber_interval.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "detection/det_stats.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double LN_SQRT_2PI = 0.91893853320467274178;

// The common preset: r, N and the level in, no estimate, the widest limits.
double preset(ber_interval_t* out, uint64_t r, uint64_t N, double conf) {
    const double c = (conf > 0.0 && conf < 1.0) ? conf : BER_CONF;
    out->conf = c;
    out->errors = r;
    out->symbols = N;
    out->p_hat = NaN;
    out->lo = 0.0;
    out->hi = INF;
    out->rel = INF;
    return c;
}

// ---- regularised incomplete beta function ------------------------------------------
// Both tails of the Beta(a, b) distribution at x for real a, b >= 1 up to the
// largest 64-bit counts, each to about 1e-13 relative where it is the smaller
// one: a continued fraction times a prefix x^a (1-x)^b / B(a, b) formed
// without the cancellation of lgamma differences at large arguments.

// ln(1 + d) - d without cancellation: -d²/(2 + d) plus the odd tail of
// 2 atanh(u), u = d/(2 + d).
double log1pmx(double d) {
    if (std::fabs(d) > 0.5) return std::log1p(d) - d;
    const double u = d / (2.0 + d), u2 = u * u;
    double term = u * u2, sum = 0.0;
    for (int k = 3; k < 80; k += 2) {
        const double t = term / k;
        sum += t;
        if (std::fabs(t) <= 1e-17 * std::fabs(sum)) break;
        term *= u2;
    }
    return -d * d / (2.0 + d) + 2.0 * sum;
}

// Stirling's remainder: ln Γ(z) - ((z - 1/2) ln z - z + ln sqrt(2π)), z >= 10.
double stirling_delta(double z) {
    const double r = 1.0 / z, r2 = r * r;
    return r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 -
                r2 * (1.0 / 1188 - r2 * (691.0 / 360360 - r2 * (1.0 / 156)))))));
}

// ln(x^a (1-x)^b / B(a, b)), y = 1 - x given separately so that either end
// keeps its precision.
double log_beta_prefix(double a, double b, double x, double y) {
    const double lx = x < 0.5 ? std::log(x) : std::log1p(-y);
    const double ly = y < 0.5 ? std::log(y) : std::log1p(-x);
    if (a < 10.0 && b < 10.0)
        return a * lx + b * ly - (std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b));
    const double s = a + b;
    if (a >= 10.0 && b >= 10.0) {
        // Around the mode x0 = a/s the first-order terms a·d1 + b·d2 cancel
        // exactly, leaving the second-order ones (log1pmx).
        const double x0 = a / s, y0 = b / s;
        const double d1 = (x - x0) / x0, d2 = (x0 - x) / y0;
        return a * log1pmx(d1) + b * log1pmx(d2) + 0.5 * std::log(a / s * b) - LN_SQRT_2PI -
               (stirling_delta(a) + stirling_delta(b) - stirling_delta(s));
    }
    // One small shape: ln Γ(big) - ln Γ(small + big) by Stirling's difference.
    const bool small_a = a < 10.0;
    const double sm = small_a ? a : b, bg = small_a ? b : a;
    const double lsm = small_a ? lx : ly, lbg = small_a ? ly : lx;
    return sm * (lsm + std::log(s)) + bg * lbg + (bg - 0.5) * std::log1p(sm / bg) - sm - std::lgamma(sm) -
           stirling_delta(bg) + stirling_delta(s);
}

// Lentz's evaluation of the continued fraction of I_x(a, b), for
// x < (a + 1)/(a + b + 2) where it converges fast (a few dozen terms in the
// tails, a few times the fourth root of the counts near the median).
double beta_cf(double a, double b, double x) {
    const double tiny = 1e-300;
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0, d = 1.0 - qab * x / qap;
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m < 10000000; m++) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) <= 1e-16) break;
    }
    return h;
}

// P = I_x(a, b) and Q = 1 - P, y = 1 - x; the one computed directly is the
// smaller.  *pref receives the prefix x^a (1-x)^b / B(a, b) = x·(1 - x)·density,
// for Newton.
void beta_pq(double a, double b, double x, double y, double* p, double* q, double* pref) {
    if (!(x > 0.0)) {
        *p = 0.0, *q = 1.0, *pref = 0.0;
        return;
    }
    if (!(y > 0.0)) {
        *p = 1.0, *q = 0.0, *pref = 0.0;
        return;
    }
    const double lp = log_beta_prefix(a, b, x, y);
    *pref = std::exp(lp);
    if (x < (a + 1.0) / (a + b + 2.0)) {
        *p = std::exp(lp + std::log(beta_cf(a, b, x) / a));
        *q = 1.0 - *p;
    } else {
        *q = std::exp(lp + std::log(beta_cf(b, a, y) / b));
        *p = 1.0 - *q;
    }
}

// ---- binomial tails ----------------------------------------------------------------
// The error count of a window of N trials at rate p: its probabilities by
// Loader's saddle-point form (Stirling remainders and deviances, each free
// of cancellation), its tails summed outward from the term at r.

// ln n! - ln(sqrt(2πn) (n/e)^n).
double stirlerr(double n) {
    if (n >= 10.0) return stirling_delta(n);
    return std::lgamma(n + 1.0) - (n + 0.5) * std::log(n) + n - LN_SQRT_2PI;
}

// k ln(k/mu) + mu - k.
double bd0(double k, double mu) { return -k * log1pmx((mu - k) / k); }

// ln P(X = k) for X ~ Bin(N, p), q = 1 - p given separately.
double binom_log_pmf(double k, double N, double p, double q) {
    if (k == 0.0) return N * std::log1p(-p);
    if (k == N) return N * std::log(p);
    return stirlerr(N) - stirlerr(k) - stirlerr(N - k) - bd0(k, N * p) - bd0(N - k, N * q) +
           0.5 * std::log(N / (6.283185307179586 * k * (N - k)));
}

// P(X <= r) (upper 0) or P(X >= r) (upper 1), and *pmf = P(X = r).  Summed
// from r outward, each term from the last by the ratio of neighbours, until
// the terms no longer count; about (8 + z) sqrt(r) terms at z standard
// deviations from the mean.
double binom_tail(double r, double N, double p, int ge, double* pmf) {
    const double q = 1.0 - p;
    const double t0 = std::exp(binom_log_pmf(r, N, p, q));
    *pmf = t0;
    if (!(t0 > 0.0)) return 0.0;
    double sum = t0, t = t0;
    if (ge) {
        const double pq = p / q;
        for (double k = r; k < N; k += 1.0) {
            t *= (N - k) / (k + 1.0) * pq;
            sum += t;
            if (t <= 1e-17 * sum) break;
        }
    } else {
        const double qp = q / p;
        for (double k = r; k > 0.0; k -= 1.0) {
            t *= k / (N - k + 1.0) * qp;
            sum += t;
            if (t <= 1e-17 * sum) break;
        }
    }
    return std::min(sum, 1.0);
}

// Newton on the logarithm of a tail T(x) = prob, in ln x for a tail that
// rises with x and in x for one that falls (as for the Gamma quantiles),
// inside a bracket every evaluation narrows; a step leaving it bisects.
// tail(x, &t, &xf) gives T(x) and x·|T'(x)|.
template <class Tail>
double tail_quantile(Tail tail, double prob, bool rising, double x) {
    const double lt = std::log(prob);
    if (!(x > 0.0 && x < 1.0)) x = 0.5;
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < 300; ++it) {
        double t, xf;
        tail(x, &t, &xf);
        if (rising ? (t < prob) : (t > prob))
            lo = std::max(lo, x);
        else
            hi = std::min(hi, x);
        double xn = -1.0;
        if (t > 0.0 && xf > 0.0) {
            const double g = std::log(t) - lt;
            xn = rising ? x * std::exp(-g * t / xf) : x + g * t * x / xf;
        }
        if (std::fabs(xn - x) <= 1e-15 * x) return std::min(std::max(xn, lo), hi);
        if (!(xn > lo && xn < hi)) xn = lo > 0.0 ? std::sqrt(lo * hi) : 0.5 * hi;
        if (!(xn > lo && xn < hi)) break;  // the bracket has closed to adjacent doubles
        x = xn;
    }
    return x;
}

// Error counts up to this are summed term by term (at most some 10^5 terms
// an evaluation, a millisecond for a limit); above it the incomplete beta
// function's continued fraction takes over, whose error in a tail (about
// 1e-16 N/sqrt(r) relative) moves a limit by a negligible fraction of a
// standard deviation.
constexpr double SUM_MAX = 1e8;

// The Clopper-Pearson limit for 0 < r < N, r <= N - r: lower (the rate at
// which P(X >= r) = α) or upper (P(X <= r) = α).
double cp_limit(double r, double N, double alpha, bool upper) {
    // Newton starts from the Poisson end (Gamma quantiles over N), its
    // distance from r/N narrowed by sqrt(1 - r/N) for the binomial spread.
    const double ph = r / N;
    const double x0 = ph + (gamma_quantile(upper ? r + 1.0 : r, alpha, upper ? 1 : 0) / N - ph) * std::sqrt(1.0 - ph);
    if (r <= SUM_MAX) {
        auto tail = [&](double x, double* t, double* xf) {
            double pmf;
            *t = binom_tail(r, N, x, upper ? 0 : 1, &pmf);
            // d/dp P(X >= r) = pmf·r/p; d/dp P(X <= r) = -pmf·(N - r)/(1 - p).
            *xf = upper ? pmf * (N - r) * x / (1.0 - x) : pmf * r;
        };
        return tail_quantile(tail, alpha, !upper, x0);
    }
    // Beta(r, N - r + 1) lower tail, or Beta(r + 1, N - r) upper tail.
    const double a = upper ? r + 1.0 : r, b = upper ? N - r : N - r + 1.0;
    auto tail = [&](double x, double* t, double* xf) {
        double p, q, pref;
        beta_pq(a, b, x, 1.0 - x, &p, &q, &pref);
        *t = upper ? q : p;
        *xf = pref / (1.0 - x);  // x·density
    };
    return tail_quantile(tail, alpha, !upper, x0);
}

}  // namespace

ber_interval_t* ber_confidence(ber_interval_t* out, uint64_t r, uint64_t N, double conf) {
    const double c = preset(out, r, N, conf);
    if (N == 0) return out;
    // Counts beyond 2^53 round to the nearest double; the limits' relative
    // accuracy (about 1e-14) is far finer than that rounding anyway.
    const double n = (double)N;
    if (r > 0) {
        // The limits are the α and 1 - α quantiles of Gamma(r, 1), over N,
        // from the true count at any size.
        const double alpha = (1.0 - c) * 0.5;
        const double k = (double)r;
        out->hi = std::min(1.0, gamma_quantile(k, alpha, 1) / n);
        // At a level near 0 both limits are the median, solved from either
        // tail: keep the last-place difference from inverting the order.
        out->lo = std::min(out->hi, gamma_quantile(k, alpha, 0) / n);
        out->rel = 1.0 / std::sqrt(k);
        out->p_hat = (r == 1 || N == 1) ? k / n : (k - 1.0) / (n - 1.0);
    } else {
        out->p_hat = 0.0;
        out->hi = std::min(1.0, -std::log1p(-c) / n);
    }
    return out;
}

ber_interval_t* ber_confidence_fixed(ber_interval_t* out, uint64_t r, uint64_t N, double conf) {
    const double c = preset(out, r, N, conf);
    if (N == 0 || r > N) return out;
    const double n = (double)N, k = (double)r;
    const double alpha = (1.0 - c) * 0.5;
    out->p_hat = k / n;
    if (r > 0) out->rel = 1.0 / std::sqrt(k);
    // Clopper-Pearson: lo is the p at which r or more errors have probability
    // α, hi the p at which r or fewer have probability α; with the binomial
    // tails as incomplete beta functions, lo = Beta(r, N - r + 1) lower
    // α-quantile and hi = Beta(r + 1, N - r) upper α-quantile.  At r = 0 and
    // r = N the tails are single terms: (1 - hi)^N = α, lo^N = α.
    if (r == 0) {
        out->hi = -std::expm1(std::log(alpha) / n);
    } else if (r == N) {
        out->lo = std::exp(std::log(alpha) / n);
        out->hi = 1.0;
    } else if (r <= N - r) {
        out->lo = cp_limit(k, n, alpha, false);
        out->hi = cp_limit(k, n, alpha, true);
    } else {
        // More errors than not: the limits of the N - r successes, mirrored,
        // so the tails are summed where the rate is below about 1/2.
        const double s = (double)(N - r);
        out->lo = 1.0 - cp_limit(s, n, alpha, true);
        out->hi = 1.0 - cp_limit(s, n, alpha, false);
    }
    out->lo = std::min(out->lo, out->hi);
    return out;
}
