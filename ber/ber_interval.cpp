#include "ber/ber_interval.h"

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
    const double n = (double)N;
    if (r > 0) {
        // The non-coherent threshold η of k looks at false-alarm p has η²/2
        // equal to the upper-p quantile of Gamma(k, 1).
        const double alpha = (1.0 - c) * 0.5;
        const int k = r > 2147483647u ? 2147483647 : (int)r;
        const double t_lo = det_threshold_noncoherent(1.0 - alpha, k);
        const double t_hi = det_threshold_noncoherent(alpha, k);
        out->lo = (1.0 / n) * (t_lo * t_lo * 0.5);
        out->hi = (1.0 / n) * (t_hi * t_hi * 0.5);
        out->rel = 1.0 / std::sqrt((double)r);
        out->p_hat = (r == 1 || N == 1) ? (double)r / n : ((double)r - 1.0) / (n - 1.0);
    } else {
        const double t = det_threshold_rayleigh(1.0 - c);
        out->p_hat = 0.0;
        out->hi = (t * t * 0.5) / n;
    }
    return out;
}
