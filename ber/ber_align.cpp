#include "ber/ber_align.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "detection/det_stats.h"

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
constexpr uint64_t MIN_MARKER = 8;
constexpr size_t MIN_NOISE_LAGS = 8;
constexpr int NOISE_EXCLUDE = 3;  // lags either side of the peak kept out of the noise
constexpr double RUNNER_DB = 3.0;
constexpr double DEFAULT_PFA = 1e-6;

struct lag_acc {
    uint64_t count;  // valid occurrences
    double energy;   // sum of |C|^2, -1 when none was valid
    double re, im;   // strongest single occurrence
};

// The marker geometry of one search; occurrence q starts at truth index
// t0 + q·period. All index arithmetic is 64-bit and every bound is tested
// by subtraction, so no argument can wrap past it.
struct geometry {
    const std::complex<float>* rx;
    size_t rx_len;
    const uint8_t* truth;
    size_t truth_len;
    uint64_t t0, L, period, K;
    double cs[256], sn[256];  // e^{jφ(s)} per symbol index

    // The recovered index of occurrence q at this lag, or -1 when the
    // occurrence does not lie wholly inside both streams.
    int64_t start(uint64_t q, int64_t lag) const {
        const uint64_t ts = t0 + q * period;  // q < K keeps this within the streams
        if (ts > truth_len || truth_len - ts < L) return -1;
        const int64_t a = (int64_t)ts - lag;
        if (a < 0 || (uint64_t)a > rx_len || rx_len - (uint64_t)a < L) return -1;
        return a;
    }

    // C = Σ rx[a + k]·e^{-jφ(truth[ts + k])} in double precision.
    std::complex<double> corr(int64_t a, uint64_t q) const {
        const std::complex<float>* x = rx + a;
        const uint8_t* tr = truth + (t0 + q * period);
        double re = 0.0, im = 0.0;
        for (uint64_t k = 0; k < L; ++k) {
            const double c = cs[tr[k]], s = sn[tr[k]];
            const double xr = x[k].real(), xi = x[k].imag();
            re += xr * c + xi * s;
            im += xi * c - xr * s;
        }
        return {re, im};
    }
};

}  // namespace

ber_align_t* ber_align_detect(ber_align_t* out, const std::complex<float>* rx, size_t rx_len,
                              const uint8_t* truth, size_t truth_len, int m, uint64_t t0, uint64_t n_marker,
                              uint64_t period, int lag_span, double pfa) {
    const double inf = std::numeric_limits<double>::infinity();
    *out = ber_align_t{};
    out->threshold = inf;
    out->margin_db = -inf;
    if (rx == nullptr || truth == nullptr || m < 1) return out;
    const int S = lag_span >= 1 ? std::min(lag_span, BER_LAG_SPAN_MAX) : BER_LAG_SPAN;
    geometry g;
    g.rx = rx;
    g.rx_len = rx_len;
    g.truth = truth;
    g.truth_len = truth_len;
    g.t0 = t0;
    g.L = n_marker ? n_marker : BER_SYNC_SYMS;
    g.period = period;
    if (g.L < MIN_MARKER || g.L > truth_len || t0 > truth_len - g.L) return out;
    const double p = (pfa > 0 && pfa < 1) ? pfa : DEFAULT_PFA;

    // Occurrences that can lie in rx with room for the widest lag.
    g.K = 1;
    if (period >= g.L) {
        const uint64_t v = rx_len > (uint64_t)S ? rx_len - (uint64_t)S : 0;
        if (v > t0 + g.L) g.K = (v - t0 - g.L) / period + 1;
    }
    // QPSK sits at odd multiples of pi/4.
    const double phi0 = m == 4 ? PI / 4 : 0.0, w = TWO_PI * (1.0 / m);
    for (int s = 0; s < 256; ++s) {
        const double ph = s * w + phi0;
        g.cs[s] = std::cos(ph);
        g.sn[s] = std::sin(ph);
    }

    lag_acc acc[2 * BER_LAG_SPAN_MAX + 1];
    const int nlags = 2 * S + 1;
    for (int I = 0; I < nlags; ++I) {
        const int64_t lag = I - S;
        lag_acc& A = acc[I];
        A = lag_acc{0, 0.0, 0.0, 0.0};
        double best = 0.0;
        for (uint64_t q = 0; q < g.K; ++q) {
            const int64_t a = g.start(q, lag);
            if (a < 0) continue;
            const std::complex<double> C = g.corr(a, q);
            const double e = std::norm(C);
            A.energy += e;
            ++A.count;
            if (e > best) {
                best = e;
                A.re = C.real();
                A.im = C.imag();
            }
        }
        if (A.count == 0) A.energy = -1.0;
    }

    int J = -1;
    double peak = -1.0;
    for (int I = 0; I < nlags; ++I)
        if (acc[I].count > 0 && acc[I].energy > peak) {
            peak = acc[I].energy;
            J = I;
        }
    if (J < 0) return out;

    double noise = 0.0, runner = 0.0;
    size_t nq = 0;
    for (int j = 0; j < nlags; ++j) {
        if (std::abs(j - J) <= NOISE_EXCLUDE || acc[j].count == 0) continue;
        noise += acc[j].energy / (double)acc[j].count;
        runner = std::max(runner, acc[j].energy);
        ++nq;
    }
    if (nq < MIN_NOISE_LAGS) return out;
    noise /= (double)nq;
    if (!(noise > 0)) return out;

    // Each occurrence is one non-coherent look; the search's false-alarm
    // probability is split evenly over its lags.
    const uint64_t n = acc[J].count;
    out->stat = std::sqrt(2.0 * peak / noise);
    out->threshold = det_threshold_noncoherent(p / nlags, n > 2147483647u ? 2147483647 : (int)n);
    out->runner_db = runner > 0 ? 10.0 * std::log10(peak / runner) : inf;
    out->occurrences = n;
    out->lag = J - S;
    out->phase = std::atan2(acc[J].im, acc[J].re);
    out->margin_db = 20.0 * std::log10(out->stat / out->threshold);
    out->saturated = (J == 0 || J == 2 * S) ? 1 : 0;

    // Slips: every combined occurrence whose own phase is off the peak's by
    // more than half a decision sector.
    for (uint64_t q = 0; q < g.K; ++q) {
        const int64_t a = g.start(q, out->lag);
        if (a < 0) continue;
        const std::complex<double> C = g.corr(a, q);
        double d = std::atan2(C.imag(), C.real()) - out->phase;
        if (d > PI) d -= TWO_PI;
        if (d < -PI) d += TWO_PI;
        if (std::fabs(d) > PI / m) ++out->slips;
    }
    out->ok = (!out->saturated && out->stat >= out->threshold && out->runner_db >= RUNNER_DB) ? 1 : 0;
    return out;
}
