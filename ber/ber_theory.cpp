#include "ber/ber_theory.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/ov_core.h"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double TWO_PI = 6.283185307179586;

bool theory_m(int m) { return m == 2 || m == 4 || m == 8; }

// z^d by squaring: O(log d) however large the order.
std::complex<double> cpow(std::complex<double> z, unsigned d) {
    std::complex<double> r(1.0, 0.0);
    while (d) {
        if (d & 1u) r *= z;
        d >>= 1;
        if (d) z *= z;
    }
    return r;
}

}  // namespace

double ber_qfunc(double x) { return std::erfc(x * 0.7071067811865475) * 0.5; }

double ber_theory_ser(int m, double esn0) {
    if (!theory_m(m) || std::isnan(esn0)) return NaN;
    // The nearest-neighbour forms pass the 1 - 1/m of guessing at low Es/N0
    // (QPSK's 2Q(sqrt(esn0)) nears 1): the curve is held at that ceiling.
    const double guess = 1.0 - 1.0 / m;
    if (esn0 <= 0) return guess;
    const double b = std::sqrt(2.0 * esn0);
    if (m == 2) return ber_qfunc(b);
    const double p = m == 4 ? 2.0 * ber_qfunc(std::sqrt(esn0)) : 2.0 * ber_qfunc(b * 0.3826834323650898);
    return std::min(p, guess);
}

double ber_theory_ber(int m, double esn0) {
    if (!theory_m(m) || std::isnan(esn0)) return NaN;
    const double e = esn0 > 0 ? esn0 : 0.0;  // sqrt of a negative Es/N0 would be NaN
    if (m == 2) return ber_qfunc(std::sqrt(2.0 * e));
    if (m == 4) return ber_qfunc(std::sqrt(e));
    return ber_theory_ser(8, e) / 3.0;
}

double ber_esn0_db_for_ser(int m, double ser) {
    if (!theory_m(m) || std::isnan(ser)) return NaN;
    if (!(ser > 0) || ser >= ber_theory_ser(m, 0.1)) return -10.0;
    if (ser <= ber_theory_ser(m, 10000.0)) return 40.0;
    double lo = -10.0, hi = 40.0;
    for (int k = 0; k < 200; ++k) {
        const double mid = (hi + lo) * 0.5;
        if (ser < ber_theory_ser(m, std::pow(10.0, (hi + lo) * 0.05)))
            lo = mid;
        else
            hi = mid;
    }
    return (hi + lo) * 0.5;
}

double ber_evm_scatter_floor_db(int m) {
    const double th = m < 3 ? 1.5707963267948966 : 3.141592653589793 / m;
    return 10.0 * std::log10(2.0 - 2.0 * std::sin(th) / th);
}

uint64_t ber_settle_syms(double bn_timing, double bn_carrier) {
    double c = bn_timing > 0 ? 5.0 / bn_timing : 0.0;
    if (bn_carrier > 0) c += 5.0 / bn_carrier;
    return ov_f2u64(c * 2.0);
}

int64_t ber_lock_symbol(const uint8_t* flags, size_t len, uint64_t sustain, double min_frac) {
    if (flags == nullptr || len == 0) return -1;
    size_t ones = 0;  // set flags in flags[k ..]
    for (size_t i = 0; i < len; ++i) ones += flags[i] != 0;
    if (ones == 0) return -1;
    const uint64_t S = sustain ? sustain : 200;
    const double F = min_frac > 0 ? min_frac : 0.9;
    size_t run_end = 0;  // first clear flag at or after k
    for (size_t k = 0; k < len; ++k) {
        if (len - k < S) return -1;
        if (run_end < k) run_end = k;
        while (run_end < len && flags[run_end]) ++run_end;
        if (run_end - k >= S && F <= (double)ones / (double)(len - k)) return (int64_t)k;
        ones -= flags[k] != 0;
    }
    return -1;
}

double ber_evm_db(const std::complex<float>* rx, size_t n, uint64_t lo, uint64_t hi, int m) {
    const uint64_t end = std::min<uint64_t>(hi, n);
    if (rx == nullptr || lo >= end) return 0.0;
    const unsigned d = m >= 3 ? (unsigned)m : 2u;
    const uint64_t W = end - lo;
    if (W < 20) return 0.0;
    double P = 0.0;
    for (uint64_t i = lo; i < end; ++i) P += std::norm(std::complex<double>(rx[i]));
    if (!std::isfinite(P)) return NaN;
    const double rms = std::sqrt(P / (double)W);
    if (rms < 1e-20) return 0.0;
    // The d-th power wipes the modulation; taken on the unit-rms samples so
    // that a high order cannot overflow (the angle is the same).
    const double inv = 1.0 / rms;
    std::complex<double> A(0.0, 0.0);
    for (uint64_t i = lo; i < end; ++i) A += cpow(std::complex<double>(rx[i]) * inv, d);
    if (!std::isfinite(A.real()) || !std::isfinite(A.imag())) return NaN;
    const double th = std::atan2(A.imag(), A.real()) / d;
    const std::complex<double> derot = std::polar(inv, -th);
    const double step = TWO_PI / d, per_rad = d / TWO_PI;
    double err = 0.0;
    for (uint64_t i = lo; i < end; ++i) {
        const std::complex<double> w = std::complex<double>(rx[i]) * derot;
        const double t = (double)std::lround(std::atan2(w.imag(), w.real()) * per_rad);
        err += std::norm(w - std::polar(1.0, t * step));
    }
    // -120 dB is the floor: below it the error is the arithmetic's own, so a
    // noiseless stream reads -120 whether or not its rounding cancels.
    const double E = err / (double)W;
    if (E > 1e-12) return 20.0 * std::log10(std::sqrt(E));
    return E >= 0 ? -120.0 : NaN;
}

uint64_t ber_settle_from(uint64_t budget, int64_t timing_lock, int64_t carrier_lock) {
    uint64_t r = budget;
    if (timing_lock > 0 && (uint64_t)timing_lock > r) r = (uint64_t)timing_lock;
    if (carrier_lock > 0 && (uint64_t)carrier_lock > r) r = (uint64_t)carrier_lock;
    return r;
}
