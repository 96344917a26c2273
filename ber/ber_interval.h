// The exact two-sided confidence intervals of an error rate, one for each way
// the count can be gathered, never a normal approximation, so both stay
// honest at small r:
// - inverse binomial sampling (count trials until the r-th error): the
//   Gamma/chi-square interval and the estimate (r-1)/(N-1);
// - a fixed window of N trials (r binomial): the Clopper-Pearson interval
//   and the estimate r/N.
// Each estimate is unbiased for its own rule; used across rules, the
// inverse one reads low by about 1/r and its interval covers less than
// stated at small counts.
#pragma once
#include <cstdint>

constexpr double BER_CONF = 0.99;              // default confidence level
constexpr uint64_t BER_TARGET_ERRORS = 200;    // default stop condition of the meters

struct ber_interval_t {
    double p_hat;      // r/N (fixed window); (r-1)/(N-1), or r/N when r = 1 or N = 1 (inverse)
    double lo;         // lower confidence limit
    double hi;         // upper confidence limit
    double rel;        // relative standard error 1/sqrt(r)
    double conf;       // level used
    uint64_t errors;   // r
    uint64_t symbols;  // N
};

// Fills *out from r errors in N trials at level conf (0 < conf < 1, else
// BER_CONF) and returns out. Two-sided for r > 0; for r = 0 the upper limit
// is one-sided, -ln(1 - conf)/N. The limits are exact Gamma quantiles at any
// count and never exceed 1. N = 0 leaves p_hat NaN, lo 0, hi and rel inf.
ber_interval_t* ber_confidence(ber_interval_t* out, uint64_t r, uint64_t N, double conf);

// The same for r errors counted in a fixed window of N trials: p_hat = r/N;
// lo and hi the Clopper-Pearson limits, the α = (1 - conf)/2 quantiles of
// Beta(r, N - r + 1) and Beta(r + 1, N - r), each binomial tail beyond them
// holding at most α whatever the true rate (two-sided at r = 0 too:
// hi = 1 - α^(1/N); lo = α^(1/N) at r = N). N = 0, or r > N, leaves p_hat
// NaN, lo 0, hi and rel inf.
ber_interval_t* ber_confidence_fixed(ber_interval_t* out, uint64_t r, uint64_t N, double conf);
