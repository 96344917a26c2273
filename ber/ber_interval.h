// The exact two-sided confidence interval of an error rate measured by
// inverse binomial sampling (count trials until r errors): Gamma/chi-square
// quantiles, never a normal approximation, so it stays honest at small r.
#pragma once
#include <cstdint>

constexpr double BER_CONF = 0.99;              // default confidence level
constexpr uint64_t BER_TARGET_ERRORS = 200;    // default stop condition of the meters

struct ber_interval_t {
    double p_hat;      // (r-1)/(N-1), or r/N when r = 1 or N = 1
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
