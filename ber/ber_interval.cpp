#include "ber/ber_interval.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "detection/det_stats.h"

ber_interval_t* ber_confidence(ber_interval_t* out, uint64_t r, uint64_t N, double conf) {
    const double c = (conf > 0.0 && conf < 1.0) ? conf : BER_CONF;
    const double inf = std::numeric_limits<double>::infinity();
    out->conf = c;
    out->errors = r;
    out->symbols = N;
    out->p_hat = std::numeric_limits<double>::quiet_NaN();
    out->lo = 0.0;
    out->hi = inf;
    out->rel = inf;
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
