#include "track/ratesync_loop.h"
#include "track/ratesync.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "detection/det_stats.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif


namespace {

const char RSLP_MAGIC[4] = {'R', 'S', 'L', 'P'};
constexpr uint16_t RSLP_VERSION = 2;
constexpr size_t RSLP_LPFL_OFFSET = 152;

constexpr double PI = 3.14159265358979323846;

const char* const PROBES[RATESYNC_LOOP_PROBES] = {"e", "ctrl", "rate", "lock", "locked", "mu"};

// A unit ramp max(x, 0) smoothed by the triangular kernel of half-width a
// (the impulse response of linear interpolation over a grid of step a).
double smoothed_ramp(double x, double a) {
    if (x <= -a) return 0.0;
    if (x >= a) return x;
    if (x <= 0.0) return (x + a) * (x + a) * (x + a) / (6.0 * a * a);
    const double r = a - x;
    return a / 6.0 + x + (r * r * r - a * a * a) / (6.0 * a * a);
}

// End-to-end response of the pulse at x symbols: the triangle of two
// rectangles, or the raised cosine of two root-raised cosines.  The
// rectangle's bank interpolates linearly between whole-sample delays, so at
// sps_in samples per symbol its response is the triangle interpolated over a
// grid of 1/sps_in symbols; averaged over where that grid falls it is the
// triangle smoothed by a triangular kernel of half-width 1/sps_in (the
// triangle's three corners, each smoothed).  sps_in 0 (or not finite) is the
// continuous triangle.
double end_to_end(int32_t pulse, double beta, double sps_in, double x) {
    if (pulse == MPSK_RX_PULSE_IANDD) {
        if (!(sps_in > 0.0 && sps_in < INFINITY)) return std::fabs(x) < 1.0 ? 1.0 - std::fabs(x) : 0.0;
        const double a = 1.0 / sps_in;
        return smoothed_ramp(x + 1.0, a) - 2.0 * smoothed_ramp(x, a) + smoothed_ramp(x - 1.0, a);
    }
    if (std::fabs(x) < 1e-9) return 1.0;
    if (beta > 0.0 && std::fabs(std::fabs(x) - 1.0 / (2.0 * beta)) < 1e-9)
        return (beta / 2.0) * std::sin(PI / (2.0 * beta));
    const double q = 2.0 * beta * x;
    return std::cos(PI * x * beta) * std::sin(PI * x) / ((1.0 - q * q) * PI * x);
}

inline double sgn(float t) { return t >= 0.0f ? 1.0 : -1.0; }  // NaN gives -1

// The detector's normaliser: an average of the strobe power with weight
// POWER_W, whose input is held to POWER_CAP times the average (an outlier,
// even spread over the matched filter's span of strobes, moves it little; a
// real rise in level is followed at 3% a symbol), and never below the
// largest of the three samples' power over INST_DIV, which takes the scale
// meanwhile: an outlier, or a signal rising out of silence, cannot make the
// error large (Gardner's stays within 2 INST_DIV, the DTTL's within
// 2 sqrt(INST_DIV), before the slope's gain).
constexpr float POWER_W = 0.01f;
constexpr float POWER_CAP = 4.0f;
constexpr float START_CAP = 16.0f;   // the same over the first strobes (below)
constexpr uint64_t POWER_RUN = 100;  // 1 / POWER_W
constexpr double INST_DIV = 4.0;
constexpr double NORM_FLOOR = 1e-30;
// (|re| + |im|)^2 in double.
inline double l1sq(cf32 z) {
    const double a = std::fabs((double)z.real()) + std::fabs((double)z.imag());
    return a * a;
}

inline double clampd(double v, double lo, double hi) { return v > lo ? (v < hi ? v : hi) : lo; }  // NaN: lo

// The normaliser the next strobe's error is scaled by, from the average:
// its reciprocal (Gardner) or that of its root (DTTL); 0 while unseeded,
// which sends any strobe with power to the full computation.
void set_norm(ratesync_loop* L) {
    const double pw = L->power;
    if (!(pw > 0.0)) {
        L->norm = 0.0;
        L->inv_norm = 0.0;
        return;
    }
    L->norm = pw > NORM_FLOOR ? pw : NORM_FLOOR;
    L->inv_norm = L->ted == TED_DTTL ? 1.0 / std::sqrt(L->norm) : 1.0 / L->norm;
}

}  // namespace

void ratesync_loop_derive(ratesync_loop* L) {
    // The read-out averages over the loop's own time constant 1/(zeta wn).
    const double z = L->zeta > 0.0 ? L->zeta : 0.7071067811865476;
    const double wn = 2.0 * L->bn / (z + 1.0 / (4.0 * z));
    double w = z * wn;
    if (!(w >= 1e-4)) w = 1e-4;
    if (w > 1.0) w = 1.0;
    L->rate_w = w;
    const double leak = 2.0 * L->lf.ki;
    L->leak = leak > 0.0 ? (leak < 0.5 ? leak : 0.5) : 0.0;
    const double ratio = L->term_ratio;
    L->adv_step = ratio > 0.0 ? 1.0 / ratio : 0.0;
    L->adv_nominal = (double)L->m * L->adv_step;
    L->adv_scale = L->adv_nominal > 0.0 ? L->sps / L->adv_nominal : 0.0;
}

namespace {

// The detector's mean output at timing offset tau (symbols) for unit random
// symbols through the end-to-end response p, whose symbol instants beyond K
// contribute nothing.
template <class P> double s_curve_of(int32_t ted, const P& p, int64_t K, double tau) {
    if (ted == TED_DTTL) return p(tau - 0.5) - p(tau + 0.5);
    double s = 0.0;
    for (int64_t k = -K; k <= K; ++k) {
        const double kd = (double)k;
        s += (p(tau - kd) - p(tau - 1.0 - kd)) * p(tau - 0.5 - kd);
    }
    return s;
}

template <class P> double slope_of(int32_t ted, const P& p, int64_t K) {
    return std::fabs(s_curve_of(ted, p, K, 1e-4) - s_curve_of(ted, p, K, -1e-4)) * 5000.0;
}

template <class P> double strobe_scale_of(int32_t ted, const P& p, int64_t K) {
    const double p0 = p(0.0);
    if (ted == TED_DTTL) return p0;
    double e = p0 * p0;
    for (int64_t k = 1; k <= K; ++k) {
        const double a = p((double)k), b = p(-(double)k);
        e += a * a + b * b;
    }
    return e;
}

}  // namespace

double ted_s_curve_sps(int32_t ted, int32_t pulse, double beta, uint64_t span, double sps_in, double tau) {
    auto p = [&](double x) { return end_to_end(pulse, beta, sps_in, x); };
    return s_curve_of(ted, p, (int64_t)span + 2, tau);
}

double ted_slope_sps(int32_t ted, int32_t pulse, double beta, uint64_t span, double sps_in) {
    auto p = [&](double x) { return end_to_end(pulse, beta, sps_in, x); };
    return slope_of(ted, p, (int64_t)span + 2);
}

double ted_s_curve(int32_t ted, int32_t pulse, double beta, uint64_t span, double tau) {
    return ted_s_curve_sps(ted, pulse, beta, span, 0.0, tau);
}

double ted_strobe_scale(int32_t ted, int32_t pulse, double beta, uint64_t span, double sps_in) {
    auto p = [&](double x) { return end_to_end(pulse, beta, sps_in, x); };
    return strobe_scale_of(ted, p, (int64_t)span + 2);
}

double ted_slope(int32_t ted, int32_t pulse, double beta, uint64_t span) {
    return ted_slope_sps(ted, pulse, beta, span, 0.0);
}

namespace {

// splitmix64: the fixed draws of the lock-mean evaluation.
struct draws {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// The radical inverse of i in base b, shifted by half a point: a Halton
// coordinate in (0, 1).
double halton(uint32_t i, uint32_t b) {
    double f = 1.0, r = 0.0;
    for (uint32_t k = i; k > 0; k /= b) {
        f /= b;
        r += f * (double)(k % b);
    }
    return r + 0.5 * f;  // f is now below the smallest step used
}

// A circular complex Gaussian of variance 1 from two uniforms (Box-Muller).
void box_muller(double u1, double u2, double* re, double* im) {
    const double r = std::sqrt(-std::log(u1)), a = 2.0 * PI * u2;
    *re = r * std::cos(a);
    *im = r * std::sin(a);
}

constexpr int LOCK_MEAN_DRAWS = 2048;
constexpr int64_t LOCK_MEAN_SPAN = 6;

}  // namespace

namespace {

// The lock look's mean with the strobe tau symbols off the symbol instant
// (the gate half a symbol before it).
// (With sq, also the look's mean square.)
double lock_mean_at(int32_t pulse, double beta, uint64_t span, int32_t m, double esn0, double tau,
                    double* sq = nullptr) {
    if (sq) *sq = 0.0;
    if (!(esn0 > 0.0) || (m != 2 && m != 4 && m != 8)) return 0.0;
    const int64_t K = (pulse == MPSK_RX_PULSE_IANDD ? 1 : (int64_t)std::min<uint64_t>(span, LOCK_MEAN_SPAN)) + 2;
    const int64_t n = 2 * K + 1;
    // Symbol k sits at time k; the strobe at 0, the gate at -1/2.
    double w_on[2 * (LOCK_MEAN_SPAN + 2) + 1], w_mid[2 * (LOCK_MEAN_SPAN + 2) + 1];
    for (int64_t i = 0; i < n; ++i) {
        const double k = (double)(i - K);
        w_on[i] = end_to_end(pulse, beta, 0.0, tau - k);
        w_mid[i] = end_to_end(pulse, beta, 0.0, tau - 0.5 - k);
    }
    const double rho = end_to_end(pulse, beta, 0.0, 0.5);
    const double sd = std::sqrt(1.0 / esn0), sd_ind = sd * std::sqrt(std::max(0.0, 1.0 - rho * rho));
    const uint64_t M = (uint64_t)m;
    double pre[8], pim[8];
    for (uint64_t j = 0; j < M; ++j) {
        pre[j] = std::cos(2.0 * PI * (double)j / (double)M);
        pim[j] = std::sin(2.0 * PI * (double)j / (double)M);
    }
    draws g{0x6F7276616E65ull};
    double sum = 0.0, sum2 = 0.0;
    uint64_t bits = 0;
    int left = 0;  // three bits per drawn symbol
    for (int d = 0; d < LOCK_MEAN_DRAWS; ++d) {
        double ore = 0.0, oim = 0.0, mre = 0.0, mim = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            if (left < 3) {
                bits = g.next();
                left = 64;
            }
            // The look does not change when every symbol turns alike: the
            // strobe's symbol is held at 0 and the gate's other neighbour runs
            // through the constellation in turn (stratified); the rest are drawn.
            const uint64_t j = i == K ? 0 : i == K - 1 ? (uint64_t)d & (M - 1) : bits & (M - 1);
            bits >>= 3;
            left -= 3;
            const double c = pre[j], s = pim[j];
            ore += c * w_on[i];
            oim += s * w_on[i];
            mre += c * w_mid[i];
            mim += s * w_mid[i];
        }
        double n1r, n1i, n2r, n2i;
        // The noise from a Halton sequence (bases 2, 3, 5, 7): its quasi-random
        // points cover the noise far more evenly than random draws. Each
        // point meets every value of the gate's other neighbour in turn.
        const uint32_t q = (uint32_t)d / (uint32_t)M + 1;
        box_muller(halton(q, 2), halton(q, 3), &n1r, &n1i);
        box_muller(halton(q, 5), halton(q, 7), &n2r, &n2i);
        // Each noise draw with both signs of each of its two parts (antithetic).
        for (double s1 = -1.0; s1 <= 1.0; s1 += 2.0) {
            const double a1r = s1 * sd * n1r, a1i = s1 * sd * n1i;
            const double xr = ore + a1r, xi = oim + a1i;
            const double pc = xr * xr + xi * xi;
            for (double s2 = -1.0; s2 <= 1.0; s2 += 2.0) {
                const double yr = mre + rho * a1r + s2 * sd_ind * n2r, yi = mim + rho * a1i + s2 * sd_ind * n2i;
                const double pm = yr * yr + yi * yi;
                const double h = (pc - pm) / (pc + 1e-12 + pm);  // half the look, four times per draw
                sum += h;
                sum2 += h * h;
            }
        }
    }
    if (sq) *sq = sum2 / LOCK_MEAN_DRAWS;  // 4 (half look)^2, averaged over four
    return 0.5 * sum / LOCK_MEAN_DRAWS;
}

constexpr int ERR_DRAWS = 4096;
constexpr double ERR_DTAU = 0.01;

// The timing detector at the operating point, per unit of its normalised
// output e_t = num / scale x ted_gain: its slope k in tau (symbols) and its
// noise at low frequency s0 (the variance of one output plus twice the
// covariance of neighbours, which share a strobe), timing exact.  Symbols
// and noise drawn at five instants -1, -1/2, 0, 1/2, 1 (two neighbouring
// outputs), the noise correlated by the end-to-end response.
void ted_error_stats(int32_t ted, int32_t pulse, double beta, uint64_t span, int32_t m, double esn0,
                     double ted_gain, double* k, double* s0) {
    *k = 0.0;
    *s0 = 0.0;
    if (!(esn0 > 0.0) || (m != 2 && m != 4 && m != 8)) return;
    const int64_t K = (pulse == MPSK_RX_PULSE_IANDD ? 1 : (int64_t)std::min<uint64_t>(span, LOCK_MEAN_SPAN)) + 3;
    const int64_t n = 2 * K + 1;
    constexpr int T = 5;
    const double at[T] = {-1.0, -0.5, 0.0, 0.5, 1.0};
    constexpr int NW = 2 * (LOCK_MEAN_SPAN + 3) + 1;
    // Responses at tau = -d, 0, +d.
    double w[3][T][NW];
    for (int g = 0; g < 3; ++g)
        for (int t = 0; t < T; ++t)
            for (int64_t i = 0; i < n; ++i)
                w[g][t][i] = end_to_end(pulse, beta, 0.0, (double)(g - 1) * ERR_DTAU + at[t] - (double)(i - K));
    // Cholesky factor of the noise's correlation between the instants.
    double c[T][T] = {};
    for (int i = 0; i < T; ++i)
        for (int j = 0; j <= i; ++j) {
            double v = end_to_end(pulse, beta, 0.0, at[i] - at[j]);
            for (int q = 0; q < j; ++q) v -= c[i][q] * c[j][q];
            if (i == j) c[i][i] = std::sqrt(std::max(v, 0.0));
            else c[i][j] = c[j][j] > 1e-12 ? v / c[j][j] : 0.0;
        }
    const double sd = std::sqrt(1.0 / esn0);
    const uint64_t M = (uint64_t)m;
    double pre[8], pim[8];
    for (uint64_t j = 0; j < M; ++j) {
        pre[j] = std::cos(2.0 * PI * (double)j / (double)M);
        pim[j] = std::sin(2.0 * PI * (double)j / (double)M);
    }
    auto num = [&](const double* xr, const double* xi, int o) {
        // Previous strobe o - 2, gate o - 1, strobe o.
        if (ted == TED_DTTL) {
            auto sg = [](double v) { return v >= 0.0 ? 1.0 : -1.0; };
            return xr[o - 1] * (sg(xr[o]) - sg(xr[o - 2])) + xi[o - 1] * (sg(xi[o]) - sg(xi[o - 2]));
        }
        return (xr[o] - xr[o - 2]) * xr[o - 1] + (xi[o] - xi[o - 2]) * xi[o - 1];
    };
    draws g{0x74696D696E67ull};
    double s_lo = 0.0, s_hi = 0.0, s_a = 0.0, s_b = 0.0, s_aa = 0.0, s_bb = 0.0, s_ab = 0.0, s_q = 0.0;
    for (int d = 0; d < ERR_DRAWS; ++d) {
        double sr[3][T] = {}, si[3][T] = {};
        uint64_t bits = g.next();
        int left = 64;
        for (int64_t i = 0; i < n; ++i) {
            if (left < 3) {
                bits = g.next();
                left = 64;
            }
            const uint64_t j = bits & (M - 1);
            bits >>= 3;
            left -= 3;
            for (int h = 0; h < 3; ++h)
                for (int t = 0; t < T; ++t) {
                    sr[h][t] += pre[j] * w[h][t][i];
                    si[h][t] += pim[j] * w[h][t][i];
                }
        }
        double zr[T], zi[T];
        for (int t = 0; t + 1 < T; t += 2) {
            const double u1 = ((double)(g.next() >> 11) + 0.5) * 0x1.0p-53, u2 = ((double)(g.next() >> 11) + 0.5) * 0x1.0p-53;
            const double u3 = ((double)(g.next() >> 11) + 0.5) * 0x1.0p-53, u4 = ((double)(g.next() >> 11) + 0.5) * 0x1.0p-53;
            box_muller(u1, u2, &zr[t], &zi[t]);
            box_muller(u3, u4, &zr[t + 1], &zi[t + 1]);
        }
        {
            const double u1 = ((double)(g.next() >> 11) + 0.5) * 0x1.0p-53, u2 = ((double)(g.next() >> 11) + 0.5) * 0x1.0p-53;
            box_muller(u1, u2, &zr[T - 1], &zi[T - 1]);
        }
        double nr[T], ni[T];
        for (int i = 0; i < T; ++i) {
            nr[i] = 0.0;
            ni[i] = 0.0;
            for (int q = 0; q <= i; ++q) {
                nr[i] += c[i][q] * zr[q];
                ni[i] += c[i][q] * zi[q];
            }
            nr[i] *= sd;
            ni[i] *= sd;
        }
        for (int sgn_n = -1; sgn_n <= 1; sgn_n += 2) {  // antithetic noise
            double xr[3][T], xi[3][T];
            for (int h = 0; h < 3; ++h)
                for (int t = 0; t < T; ++t) {
                    xr[h][t] = sr[h][t] + sgn_n * nr[t];
                    xi[h][t] = si[h][t] + sgn_n * ni[t];
                }
            s_lo += num(xr[0], xi[0], 2);
            s_hi += num(xr[2], xi[2], 2);
            const double a = num(xr[1], xi[1], 2), b = num(xr[1], xi[1], 4);
            s_a += a;
            s_b += b;
            s_aa += a * a;
            s_bb += b * b;
            s_ab += a * b;
            const double q = ted == TED_DTTL ? (std::fabs(xr[1][2]) + std::fabs(xi[1][2])) : 0.0;
            s_q += ted == TED_DTTL ? q * q : xr[1][2] * xr[1][2] + xi[1][2] * xi[1][2];
        }
    }
    const double nd = 2.0 * ERR_DRAWS;
    const double ma = s_a / nd, mb = s_b / nd;
    const double var = 0.5 * (s_aa / nd - ma * ma + s_bb / nd - mb * mb), cov = s_ab / nd - ma * mb;
    // The loop's normaliser is the average strobe scale, noise included.
    const double scale = s_q / nd, norm = ted == TED_DTTL ? std::sqrt(scale) : scale;
    if (!(norm > 0.0)) return;
    const double f = ted_gain / norm;
    *k = std::fabs(s_hi - s_lo) / (nd * 2.0 * ERR_DTAU) * f;
    *s0 = std::max(var + 2.0 * cov, 0.1 * var) * f * f;
}

// Nodes and weights of 9-point Gauss-Hermite quadrature (the non-negative
// nodes; weight over sqrt(pi)).  The outermost pair (weight 4e-5) is left
// out of the look's moments, whose evaluation is the costly part.
constexpr double GH_X[5] = {0.0, 0.7235510187528376, 1.4685532892166679, 2.2665805845318431, 3.1909932017815276};
constexpr double GH_W[5] = {0.7202352156060510, 0.4326515590025558, 0.0884745273943766, 0.0049436242755369,
                            0.0000396069772633};

}  // namespace

double ted_lock_mean(int32_t pulse, double beta, uint64_t span, int32_t m, double esn0) {
    return lock_mean_at(pulse, beta, span, m, esn0, 0.0);
}

ratesync_jitter ratesync_loop_jitter(const ratesync_loop* L, int32_t pulse, double beta, uint64_t span, int32_t m,
                                     double esn0) {
    ratesync_jitter j{};
    double k, s0;
    ted_error_stats(L->ted, pulse, beta, span, m, esn0, L->ted_gain, &k, &s0);
    j.slope = k;
    j.noise = s0;
    // The linear loop: e = k tau + w, tau' = tau - (kp e + I), I = I + ki e;
    // state (tau, I before the update), driven by w of variance s0.  Its
    // stationary covariance by doubling (P = sum A^i Q A^i^T).
    const double kp = L->lf.kp, ki = L->lf.ki;
    bool stable = k > 0.0 && (kp > 0.0 || ki > 0.0) && std::isfinite(kp) && std::isfinite(ki);
    double A0[2][2] = {}, P[2][2] = {};
    auto settle = [&](double kk) {
        double A[2][2] = {{1.0 - (kp + ki) * kk, -1.0}, {ki * kk, 1.0}};
        std::memcpy(A0, A, sizeof A);
        const double b0 = -(kp + ki), b1 = ki;
        P[0][0] = b0 * b0 * s0;
        P[0][1] = P[1][0] = b0 * b1 * s0;
        P[1][1] = b1 * b1 * s0;
        for (int it = 0; it < 60; ++it) {
            double AP[2][2], APA[2][2], AA[2][2];
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c) {
                    AP[r][c] = A[r][0] * P[0][c] + A[r][1] * P[1][c];
                    AA[r][c] = A[r][0] * A[0][c] + A[r][1] * A[1][c];
                }
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c) APA[r][c] = AP[r][0] * A[c][0] + AP[r][1] * A[c][1];
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 2; ++c) {
                    P[r][c] += APA[r][c];
                    A[r][c] = AA[r][c];
                }
            if (!(std::fabs(P[0][0]) < 1e6)) return false;
        }
        return P[0][0] >= 0.0;
    };
    // The detector's S-curve bends away from its slope as tau grows, so the
    // jitter meets a smaller gain than the slope: the gain that fits the
    // S-curve best over the linear loop's jitter, E[tau S(tau)] / (var S'(0)),
    // and the jitter of the loop with that gain.  (One step: taken on to its
    // fixed point the Gaussian picture overstates the jitter, the more so the
    // wider the loop; one step follows the measured look means.)
    const double s_slope = ted_slope(L->ted, pulse, beta, span);
    double kk = k;
    stable = stable && s_slope > 0.0 && settle(kk);
    if (stable) {
        const double var = P[0][0], sg = std::sqrt(2.0 * var);
        double ts = 0.0;
        for (int q = 1; q < 5; ++q) {
            const double t = sg * GH_X[q];
            ts += 2.0 * GH_W[q] / 1.7724538509055160 * t * ted_s_curve(L->ted, pulse, beta, span, t);
        }
        const double fit = var > 0.0 ? ts / (var * s_slope) : 1.0;
        // A loop that keeps less than a tenth of its gain has no lock to size.
        kk = k * fit;
        stable = fit > 0.1 && settle(kk);
    }
    j.slope = kk;
    // An open loop (bn 0) has no jitter of its own to take in; one that would
    // not settle has no look mean left (the design then sizes on noise).
    if (!stable) {
        if (!(k > 0.0 && (kp > 0.0 || ki > 0.0) && std::isfinite(kp) && std::isfinite(ki))) {
            double l2;
            j.mean = lock_mean_at(pulse, beta, span, m, esn0, 0.0, &l2);
            j.look_noise = std::max(l2 - j.mean * j.mean, 0.0);
            return j;
        }
        j.var = INFINITY;
        return j;
    }
    j.var = P[0][0];
    // The look's block average: the jitter's part of the look is even in tau,
    // so its covariance at lag i is Var(L) rho_i^2 (rho the jitter's
    // correlation); summed over a block of N looks that is
    // Var(L) (N (1 + 2 s1) - 2 s2) / N^2 with s1 = sum rho_i^2, s2 = sum i rho_i^2.
    double X[2][2] = {{P[0][0], P[0][1]}, {P[1][0], P[1][1]}};  // A^i P
    double s1 = 0.0, s2 = 0.0;
    for (int i = 1; i < (1 << 22); ++i) {
        double Y[2][2];
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) Y[r][c] = A0[r][0] * X[0][c] + A0[r][1] * X[1][c];
        std::memcpy(X, Y, sizeof X);
        const double rho = X[0][0] / j.var, r2 = rho * rho;
        s1 += r2;
        s2 += (double)i * r2;
        if (r2 < 1e-10 && i > 16) break;
    }
    j.s1 = s1;
    j.s2 = s2;
    // The look's mean and variance over the jitter (tau Gaussian).
    const double sg = std::sqrt(2.0 * j.var);
    double m1 = 0.0, m2 = 0.0, v = 0.0;
    for (int q = 0; q < 4; ++q) {
        double l2;
        const double l = lock_mean_at(pulse, beta, span, m, esn0, sg * GH_X[q], &l2);
        const double wq = GH_W[q] * (q ? 2.0 : 1.0) / 1.7724538509055160;
        m1 += wq * l;
        m2 += wq * l * l;
        v += wq * std::max(l2 - l * l, 0.0);
    }
    j.mean = m1;
    j.look_var = std::max(m2 - m1 * m1, 0.0);
    j.look_noise = v;
    return j;
}

double ratesync_jitter_block_var(const ratesync_jitter& j, uint64_t n) {
    if (n == 0) return 0.0;
    const double N = (double)n;
    const double r = std::min(N, std::max(1.0, (1.0 + 2.0 * j.s1) - 2.0 * j.s2 / N));
    return j.look_var * r / N;
}

void ratesync_loop_lock_design_at(ratesync_loop* L, int32_t pulse, double beta, uint64_t span, int32_t m,
                                  double esn0, double impl, double rate) {
    constexpr double LOOK_VAR = 4.0 / 3.0, PFA = 1e-3, PD = 0.99;
    constexpr uint64_t MAX_AVGS = 1 << 20;
    const ratesync_jitter j = ratesync_loop_jitter(L, pulse, beta, span, m, esn0);
    const double mean = impl * j.mean;
    const double A = q_inv(PFA), B = q_inv(1.0 - PD);  // 3.09, 2.33
    // Blocks of N looks: the drop threshold B s (s the noise deviation
    // sqrt(LOOK_VAR / N)) lies A signal deviations below the mean, the
    // signal's block variance being the looks' own plus the jitter's.
    auto ok = [&](uint64_t n) {
        const double N = (double)n, s = std::sqrt(LOOK_VAR / N);
        return mean - B * s >= A * std::sqrt(j.look_noise / N + ratesync_jitter_block_var(j, n));
    };
    uint64_t n = 0;
    if (mean > 0.0) {
        uint64_t lo = 0, hi = 1;
        while (hi <= MAX_AVGS && !ok(hi)) {
            lo = hi;
            hi *= 2;
        }
        if (hi <= MAX_AVGS) {
            while (hi - lo > 1) {
                const uint64_t mid = lo + (hi - lo) / 2;
                (ok(mid) ? hi : lo) = mid;
            }
            n = hi;
        }
    }
    if (n < 1 || n > MAX_AVGS) n = MAX_AVGS;
    const double s = std::sqrt(LOOK_VAR / (double)n);
    const int count = det_verify_count(PFA, rate * (double)n);
    L->avgs = n;
    lockdet_configure(&L->lock_det, A * s, B * s, (uint32_t)count, (uint32_t)count);
    L->lock_stat = 0.0;
    L->look_sum = 0.0;
    L->look_count = 0;
    lockdet_reset(&L->lock_det);
}

void ratesync_loop_lock_design(ratesync_loop* L, double mean, double rate) {
    constexpr double LOOK_VAR = 4.0 / 3.0, PFA = 1e-3, PD = 0.99;
    constexpr int MAX_AVGS = 1 << 20;
    int n = det_n_gauss(mean, LOOK_VAR, PD, PFA);
    if (n < 1 || n > MAX_AVGS) n = MAX_AVGS;
    const double s = std::sqrt(LOOK_VAR / (double)n);
    const double up = q_inv(PFA) * s, down = q_inv(1.0 - PD) * s;
    const int count = det_verify_count(PFA, rate * (double)n);
    L->avgs = (uint64_t)n;
    lockdet_configure(&L->lock_det, up, down, (uint32_t)count, (uint32_t)count);
    L->lock_stat = 0.0;
    L->look_sum = 0.0;
    L->look_count = 0;
    lockdet_reset(&L->lock_det);
}

bool impulse_blanker_slow(impulse_blanker* b, double p) {
    if (!(p <= 1.0e308)) return true;  // not a number, or infinite
    if (b->limit < 0.0 || b->level == 0.0) {
        // Learning (the average decayed to nothing over exact zeros learns
        // again): the mean of the first samples without their largest, so an
        // impulse among them does not set the level.
        if (b->limit >= 0.0) impulse_blanker_reset(b);
        b->acc += p;
        if (p > b->big) b->big = p;
        if (++b->count >= BLANK_LEARN) {
            const double lv = (b->acc - b->big) / (double)(BLANK_LEARN - 1);
            impulse_blanker_reset(b);
            if (lv > 0.0) {
                b->level = lv;
                b->limit = lv * BLANK_RATIO;
            }
        }
        return false;
    }
    b->acc = b->count ? b->acc + p : p;
    if (++b->count >= BLANK_RUN) {
        // A step in level: the average restarts from the run.
        const double lv = b->acc / (double)BLANK_RUN;
        b->level = lv;
        b->limit = lv * BLANK_RATIO;
        b->count = 0;
        b->acc = 0.0;
        b->fill = 0;
    }
    return true;
}

void ratesync_loop_init(ratesync_loop* L, double sps, uint64_t m, double bn, double zeta, int32_t ted) {
    L->sps = sps;
    L->m = m;
    L->bn = bn;
    L->zeta = zeta;
    L->ted = ted;
    L->term_ratio = 0.0;
    L->term_taps = 0;
    L->term = nullptr;
    L->ted_gain = 1.0;
    loop_filter_configure(&L->lf, bn, zeta, 1.0);
    ratesync_loop_derive(L);
    L->avgs = RATESYNC_LOCK_AVGS;
    lockdet_configure(&L->lock_det, RATESYNC_LOCK_UP, RATESYNC_LOCK_DOWN, RATESYNC_LOCK_N_UP, RATESYNC_LOCK_N_DOWN);
    L->tlm = nullptr;
    for (int i = 0; i < RATESYNC_LOOP_PROBES; ++i) L->probe_ids[i] = -1;
    ratesync_loop_reset(L);
}

void ratesync_loop_reset(ratesync_loop* L) {
    loop_filter_reset(&L->lf);
    L->ctrl = 0.0;
    L->timing_error = 0.0;
    L->rate = L->sps;
    L->have_prev = 0;
    L->lock_stat = 0.0;
    L->out_count = 0;
    L->out_phase = 0;
    for (cf32& v : L->line) v = cf32(0.0f, 0.0f);
    L->line_fill = 0;
    L->prev = cf32(0.0f, 0.0f);
    L->look_sum = 0.0;
    L->look_count = 0;
    lockdet_reset(&L->lock_det);
    L->prime = L->term_taps + 1;
    L->power = 0.0f;
    set_norm(L);
    L->adv = 0.0f;
    L->adv_valid = 0;
    impulse_blanker_reset(&L->blank);
}

namespace {

// Cap on the taps of the front chain's response at the input rate: beyond
// it the numeric response would cost more than construction may spend.
constexpr size_t CHAIN_MAX_TAPS = 4096;

// g (n taps) convolved with h (nh taps, spaced `step` apart); the result
// replaces g.  False when it would pass the cap or memory runs out.
bool conv_into(double** g, size_t* n, const double* h, size_t nh, size_t step) {
    const size_t len = *n + (nh - 1) * step;
    if (nh == 0 || len > CHAIN_MAX_TAPS) return false;
    double* out = (double*)std::calloc(len, sizeof(double));
    if (!out) return false;
    for (size_t i = 0; i < *n; ++i)
        for (size_t j = 0; j < nh; ++j) out[i + j * step] += (*g)[i] * h[j];
    std::free(*g);
    *g = out;
    *n = len;
    return true;
}

// The end-to-end response when decimating stages sit ahead of the terminal
// rectangle: a unit symbol, each input sample its integral over the sample
// period, through the stages' own taps and the rectangle's whole-sample arm,
// the arms' linear interpolation averaged over where the terminal grid falls
// (a triangular kernel one terminal input wide, as for the rectangle alone).
// The halfbands' band-limiting rounds the triangle's corners, which moves the
// detectors' slopes well away from the rectangle's own.
struct chain_pulse {
    double* g = nullptr;  // front stages and terminal arm at the input rate
    size_t n = 0;
    double sps0 = 0.0;    // input samples per symbol
    double a = 0.0;       // the interpolation kernel's half-width, input samples
    double centre = 0.0;  // the response's centre, input samples
    int64_t K = 0;        // symbols either side of the centre it reaches
    ~chain_pulse() { std::free(g); }
    // Response at x symbols from the centre.
    double operator()(double x) const {
        const double u = centre + x * sps0;
        double s = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const double v = u - (double)j;
            s += g[j] * (smoothed_ramp(v + 1.0, a) - smoothed_ramp(v, a) - smoothed_ramp(v - sps0 + 1.0, a) +
                         smoothed_ramp(v - sps0, a));
        }
        return s;
    }
    bool build(const RateConverter* rc, const resamp* term) {
        g = (double*)std::calloc(1, sizeof(double));
        if (!g) return false;
        g[0] = 1.0;
        n = 1;
        size_t D = 1;  // decimation so far
        double h[64];
        for (int32_t i = 0; i + 1 < rc->n_stages; ++i) {
            if (rc->kind[i] == RATECONV_STAGE_HALFBAND) {
                // The centre tap 0.5 and the mirrored odd taps either side.
                const halfband* hb = (const halfband*)rc->stage[i];
                const size_t c = (size_t)hb->centre;
                if (c < 1 || 4 * c - 1 > 64) return false;
                const size_t len = 4 * c - 1, mid = 2 * c - 1;
                for (size_t l = 0; l < len; ++l) h[l] = 0.0;
                h[mid] = 0.5;
                for (size_t t = 0; t < c; ++t) {
                    const size_t off = 2 * (c - 1 - t) + 1;
                    h[mid - off] = h[mid + off] = (double)hb->taps[t];
                }
                if (!conv_into(&g, &n, h, len, D)) return false;
                D *= 2;
            } else if (rc->kind[i] == RATECONV_STAGE_CIC) {
                const cic_stage* cs = (const cic_stage*)rc->stage[i];
                const size_t R = cs->R;
                if (R < 2 || R > CHAIN_MAX_TAPS) return false;
                double* box = (double*)std::malloc(R * sizeof(double));
                if (!box) return false;
                for (size_t l = 0; l < R; ++l) box[l] = 1.0 / (double)R;
                bool ok = true;
                for (uint32_t o = 0; o < CIC_ORDER && ok; ++o) ok = conv_into(&g, &n, box, R, D);
                std::free(box);
                if (!ok) return false;
                D *= R;
                if (cs->comp_fir) {
                    const fir* f = cs->comp_fir;
                    if (f->n > 64) return false;
                    for (size_t l = 0; l < f->n; ++l) h[l] = (double)f->taps[l];
                    if (!conv_into(&g, &n, h, (size_t)f->n, D)) return false;
                }
            } else {
                return false;
            }
        }
        // Arm 0 of the bank: whole-sample delays (the compensator, when one
        // is folded in, with them).
        const size_t T = (size_t)term->taps;
        if (T == 0 || T > CHAIN_MAX_TAPS) return false;
        double* arm = (double*)std::malloc(T * sizeof(double));
        if (!arm) return false;
        for (size_t l = 0; l < T; ++l) arm[l] = (double)term->bank[l];
        const bool ok = conv_into(&g, &n, arm, T, D);
        std::free(arm);
        if (!ok) return false;
        sps0 = rc->sps_in * (double)D;
        a = (double)D;
        // Every stage is symmetric: the centre is the centroid, the taps'
        // plus the sample-integrated rectangle's.
        double sw = 0.0, swj = 0.0;
        for (size_t j = 0; j < n; ++j) {
            sw += g[j];
            swj += g[j] * (double)j;
        }
        if (!(sw > 0.0) || !(sps0 >= 1.0)) return false;
        centre = swj / sw + (sps0 - 1.0) / 2.0;
        K = (int64_t)std::ceil(((double)n + sps0 + 2.0 * a) / sps0) + 2;
        return true;
    }
};

}  // namespace

void ratesync_loop_bind(ratesync_loop* L, const RateConverter* rc) {
    resamp* term = nullptr;
    if (rc->n_stages >= 1 && rc->kind[rc->n_stages - 1] == RATECONV_STAGE_RESAMP)
        term = (resamp*)rc->stage[rc->n_stages - 1];
    L->term_taps = term ? resamp_get_taps(term) : 0;
    L->term_ratio = term ? resamp_get_ratio(term) : 0.0;
    L->prime = L->term_taps + 1;
    if (rc->pulse != MPSK_RX_PULSE_NONE) {
        // The detector is normalised by the strobes' scale (power, or for the
        // DTTL the parts' magnitudes), which for unit symbols is the
        // response's energy at the symbol instants (its peak for the DTTL):
        // 1 for the raised cosine, below 1 where the rectangle's
        // interpolation rounds the triangle's peak.  Per unit of it the
        // slope is s / scale, and the gain its inverse.
        double s = ted_slope_sps(L->ted, rc->pulse, rc->beta, rc->span, rc->sps_in);
        double scale = ted_strobe_scale(L->ted, rc->pulse, rc->beta, rc->span, rc->sps_in);
        // Decimating stages ahead of the rectangle shape the response the
        // detector sees: the slope and scale are taken from the whole chain.
        // Under 4 samples per symbol at the rectangle the gain moves with
        // where the strobes fall on its grid far more than the chain moves
        // its average (by up to 1.7 times at 2), and the rectangle's own
        // smoothed triangle averages closer to what the loop meets there.
        chain_pulse cp;
        if (rc->pulse == MPSK_RX_PULSE_IANDD && term && rc->n_stages >= 2 && rc->sps_in >= 4.0 &&
            cp.build(rc, term)) {
            s = slope_of(L->ted, cp, cp.K);
            scale = strobe_scale_of(L->ted, cp, cp.K);
        }
        if (s > 0.0 && scale > 0.0) L->ted_gain = scale / s;
    }
    L->term = term;
    ratesync_loop_derive(L);
}

namespace {

// The strobe's update past its finiteness test, one body per detector so
// that neither pays for the other's normaliser.
template <bool DTTL>
inline void strobe_update(ratesync_loop* L, const cf32& o, const cf32& mid, cf32 p, double pc, double pm,
                          double pp) {
    // The DTTL output grows with the amplitude of each part the decisions
    // are taken on, not with the power: its normaliser is built from the
    // squared sum of the parts' magnitudes, (|re| + |im|)^2, whose root is the
    // detector's own scale for any constellation and rotation (the S-curve
    // of the pulse per unit of it).  Gardner's is the power.
    const double qc = DTTL ? l1sq(o) : pc, qm = DTTL ? l1sq(mid) : pm, qp = DTTL ? l1sq(p) : pp;
    // The error is scaled by the average as it stood before this strobe,
    // whose reciprocal is ready (the strobe's own power then only updates
    // it, off the loop's critical path), unless one of the three samples is
    // beyond INST_DIV times it: that sample's power over INST_DIV takes the
    // scale, and at the first strobe after reset the strobe's own does.
    const double big = qc > qm ? (qc > qp ? qc : qp) : (qm > qp ? qm : qp);
    double num;
    if constexpr (DTTL) {
        num = (double)mid.real() * (sgn(o.real()) - sgn(p.real())) +
              (double)mid.imag() * (sgn(o.imag()) - sgn(p.imag()));
    } else {
        const float vr = (o.real() - p.real()) * mid.real();
        const float vi = (o.imag() - p.imag()) * mid.imag();
        num = (double)(vi + vr);
    }
    float pw = L->power;
    double e;
    if (__builtin_expect(big * (1.0 / INST_DIV) <= L->norm, 1)) {
        e = num * L->inv_norm;
    } else {
        double norm = pw > 0.0f ? (double)pw : qc;
        if (norm < big * (1.0 / INST_DIV)) norm = big * (1.0 / INST_DIV);
        if (norm < NORM_FLOOR) norm = NORM_FLOOR;
        e = DTTL ? num / std::sqrt(norm) : num / norm;
    }
    // Over the first strobes after reset the average is their plain mean
    // (it would otherwise start from one strobe, perhaps of the filters'
    // warm-up), then the exponential average.  The mean takes each strobe
    // only up to START_CAP times itself (loose enough to climb out of a
    // warm-up in a few strobes) and starts again from this strobe when all
    // three samples sit START_CAP times below it (it was started or raised
    // by an outlier); the exponential average holds its input to POWER_CAP
    // times itself.
    const float v = (float)qc;
    if (__builtin_expect(pw > 0.0f && L->out_count > POWER_RUN * L->m, 1)) {
        const float cap = POWER_CAP * pw;
        pw = ((v < cap ? v : cap) - pw) * POWER_W + pw;
    } else if (pw > 0.0f) {
        const uint64_t k = (L->out_count - 1) / L->m;  // strobes since the priming one
        const float cap = START_CAP * pw;
        const bool stale = big * (double)START_CAP < (double)pw;
        pw = k >= 1 && !stale ? ((v < cap ? v : cap) - pw) / (float)k + pw : v;
    } else {
        pw = v;
    }
    L->power = pw;
    set_norm(L);
    const double et = e * L->ted_gain;
    L->timing_error = et;
    // The integrator stops at the bounds (no wind-up), and so does the
    // whole correction: the resampler is never asked for a rate the loop
    // cannot mean.
    // Without timing lock the integrator leaks back to the nominal rate
    // (at twice its own gain: a tracked offset costs only that offset's
    // worth of timing error), so noise alone cannot walk it away to a rate
    // the loop must later slip its way back from.
    double integ = L->lf.integ;
    if (!L->lock_det.locked) integ -= integ * L->leak;
    // (Gains that are not numbers, from a bandwidth without meaning, move
    // nothing.)
    const double ni = L->lf.ki * et + integ;
    L->lf.integ = clampd(ni == ni ? ni : integ, RATESYNC_U_LO, RATESYNC_U_HI);
    const double u = et * L->lf.kp + L->lf.integ;
    L->ctrl = clampd(u == u ? u : L->lf.integ, RATESYNC_U_LO, RATESYNC_U_HI) * L->term_ratio;

    L->look_sum += 2.0 * (pc - pm) / (pc + 1e-12 + pm);
    lockdet_count_look(&L->lock_det, &L->look_sum, &L->look_count, L->avgs, &L->lock_stat);
    L->prev = o;
}

}  // namespace

void ratesync_loop_strobe(ratesync_loop* L, const cf32& o, const cf32& mid) {
    const cf32 p = L->prev;
    const double pc = (double)(o.real() * o.real() + o.imag() * o.imag());
    const double pm = (double)(mid.real() * mid.real() + mid.imag() * mid.imag());
    // A strobe, gate or previous strobe that is not finite (or whose power
    // overflows) measures nothing: the loop coasts on its integrator and the
    // strobe is not kept as the next one's predecessor.
    const double pp = (double)(p.real() * p.real() + p.imag() * p.imag());
    if (__builtin_expect(!(pc + pm + pp <= 3.4e38), 0)) {
        // A look of 0: lock is not held by what is not measured.
        lockdet_count_look(&L->lock_det, &L->look_sum, &L->look_count, L->avgs, &L->lock_stat);
        if (pc <= 3.4e38) L->prev = o;
        return;
    }
    if (L->ted == TED_DTTL) strobe_update<true>(L, o, mid, p, pc, pm, pp);
    else strobe_update<false>(L, o, mid, p, pc, pm, pp);
}

int ratesync_loop_set_telemetry(ratesync_loop* L, ov_tlm* tlm, const char* prefix, uint32_t decim) {
    return ov_tlm_attach(&L->tlm, L->probe_ids, tlm, prefix, "sync", PROBES, RATESYNC_LOOP_PROBES, decim);
}

void ratesync_loop_emit_telemetry(ratesync_loop* L) {
    ov_tlm* t = L->tlm;
    if (!t) return;
    ov_tlm_emit(t, L->probe_ids[0], L->timing_error);
    ov_tlm_emit(t, L->probe_ids[1], L->ctrl);
    ov_tlm_emit(t, L->probe_ids[2], L->rate);
    ov_tlm_emit(t, L->probe_ids[3], L->lock_stat);
    ov_tlm_emit(t, L->probe_ids[4], L->lock_det.locked ? 1.0 : 0.0);
    ov_tlm_emit(t, L->probe_ids[5], L->term ? resamp_get_ctrl_acc(L->term) : 0.0);
}

size_t ratesync_loop_state_bytes(const ratesync_loop*) { return RATESYNC_LOOP_STATE_BYTES; }

// Within the 64-bit words of have_prev, prime and line_fill, whose values
// fit 32 bits, the upper halves carry the detector's power average, whether
// a rate measurement is under way (0 or 1) and that measurement.
// A blob written before they existed has zeros there: the average seeds
// again at the next strobe and the measurement starts at the next on-time
// output.
void ratesync_loop_get_state(const ratesync_loop* L, uint8_t* out) {
    ov_blob_write_hdr(out, RSLP_MAGIC, RSLP_VERSION, RATESYNC_LOOP_STATE_BYTES);
    ov_wr w{out};
    w.f64(L->ctrl);
    w.f64(L->timing_error);
    w.f64(L->rate);
    w.f64(L->look_sum);
    w.f64(L->lock_stat);
    w.u32(L->have_prev);
    w.f32(L->power);
    w.u32((uint32_t)L->prime);
    w.u32(L->adv_valid);
    w.u64(L->out_count);
    w.u32((uint32_t)L->line_fill);
    w.f32(L->adv);
    w.u64(L->look_count);
    for (const cf32& v : L->line) {
        w.f32(v.real());
        w.f32(v.imag());
    }
    w.f32(L->prev.real());
    w.f32(L->prev.imag());
    w.u32(L->lock_det.run);
    w.u32(L->lock_det.locked);
    loop_filter_get_state(&L->lf, out + RSLP_LPFL_OFFSET);
}

int ratesync_loop_check_state(const ratesync_loop* L, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, RSLP_MAGIC, RSLP_VERSION, RATESYNC_LOOP_STATE_BYTES)) return OV_EINVAL;
    ov_rd r{p};
    const double ctrl = r.f64(), te = r.f64(), rate = r.f64(), look_sum = r.f64(), lock_stat = r.f64();
    const uint32_t have_prev = r.u32();
    const float power = r.f32();
    const uint32_t prime = r.u32(), adv_valid = r.u32();
    r.skip(8);
    const uint32_t line_fill = r.u32();
    const float adv = r.f32();
    const uint64_t look_count = r.u64();
    bool finite = std::isfinite(te) && std::isfinite(look_sum) && std::isfinite(lock_stat) &&
                  std::isfinite(adv) && power >= 0.0f && power <= 3.4e38f;
    // What the loop reaches: each look lies in [-2, 2], so does their block
    // mean, and the sum holds fewer than avgs of them; the resampler's step
    // per output lies within half the nominal step of it (the correction's
    // bounds), so the advance measured over the outputs since an on-time one
    // lies within half the nominal advance per symbol.  (A little is left for
    // rounding.)
    if (!(std::fabs(lock_stat) <= 2.0) || look_count >= L->avgs ||
        !(std::fabs(look_sum) <= 2.0 * (double)look_count * (1.0 + 1e-9) + 1e-9) ||
        !(std::fabs((double)adv) <= 0.5 * L->adv_nominal * (1.0 + 1e-6)))
        return OV_EINVAL;
    // (The samples held may be anything: the loop coasts over what is not
    // finite.)
    r.skip((RATESYNC_LOOP_LINE + 1) * 8 + 4);
    const uint32_t locked = r.u32();
    if (!finite || have_prev > 1 || adv_valid > 1 || locked > 1 || line_fill > (L->m >> 1) + 1 || prime > L->term_taps + 1)
        return OV_EINVAL;
    // The control and the rate stay within what the loop can ask and read.
    const double ratio = L->term_ratio;
    if (!(ctrl >= RATESYNC_U_LO * ratio - 1e-12 && ctrl <= RATESYNC_U_HI * ratio + 1e-12)) return OV_EINVAL;
    if (!(rate >= 0.5 * L->sps * (1.0 - 1e-6) && rate <= 1.5 * L->sps * (1.0 + 1e-6))) return OV_EINVAL;
    if (loop_filter_check_state(p + RSLP_LPFL_OFFSET, len - RSLP_LPFL_OFFSET) != OV_OK) return OV_EINVAL;
    // The integrator is a rate correction within the loop's bounds.
    ov_rd f{p + RSLP_LPFL_OFFSET};
    f.skip(16);
    const double integ = f.f64();
    if (!(integ >= RATESYNC_U_LO && integ <= RATESYNC_U_HI)) return OV_EINVAL;
    return OV_OK;
}

int ratesync_loop_set_state(ratesync_loop* L, const uint8_t* p, size_t len) {
    if (ratesync_loop_check_state(L, p, len) != OV_OK) return OV_EINVAL;
    ov_rd r{p};
    L->ctrl = r.f64();
    L->timing_error = r.f64();
    L->rate = r.f64();
    L->look_sum = r.f64();
    L->lock_stat = r.f64();
    L->have_prev = r.u32();
    L->power = r.f32();
    set_norm(L);
    L->prime = r.u32();
    L->adv_valid = r.u32();
    L->out_count = r.u64();
    L->line_fill = r.u32();
    L->adv = r.f32();
    L->look_count = r.u64();
    for (cf32& v : L->line) {
        const float re = r.f32(), im = r.f32();
        v = cf32(re, im);
    }
    const float pr = r.f32(), pi = r.f32();
    L->prev = cf32(pr, pi);
    L->lock_det.run = r.u32();
    L->lock_det.locked = r.u32();
    L->out_phase = L->m ? L->out_count % L->m : 0;
    impulse_blanker_reset(&L->blank);
    const int st = loop_filter_set_state(&L->lf, p + RSLP_LPFL_OFFSET, len - RSLP_LPFL_OFFSET);
    ratesync_loop_derive(L);
    return st;
}

namespace {

// A passed block's sum (wide, from its samples f, interleaved re and im,
// when the float sum overflowed).
inline double blank_block_sum(float s, const float* f) {
    if (blank_sum_overflows(s)) {
        float p[BLANK_BLOCK];
        for (uint32_t j = 0; j < BLANK_BLOCK; ++j) p[j] = f[2 * j] * f[2 * j] + f[2 * j + 1] * f[2 * j + 1];
        return blank_wide_sum(p);
    }
    return s;
}

#if defined(__x86_64__)
bool host_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}
#endif

}  // namespace

namespace {

// Block by block, each sample against the threshold: the exact test, for a
// group the bound below does not clear.
uint64_t blank_blocks_exact(impulse_blanker* b, const cf32* x, uint64_t n) {
    double level = b->level, limit = b->limit;
    uint64_t i = 0;
    for (; n - i >= BLANK_BLOCK; i += BLANK_BLOCK) {
        const float* f = (const float*)(x + i);
        const float lim = blank_limit_f(limit);
#if defined(__x86_64__)
        // Four samples at a time: p[4j..4j+3] in q[j].
        const __m128 vl = _mm_set1_ps(lim);
        __m128 q[4];
        for (int j = 0; j < 4; ++j) {
            const __m128 u = _mm_loadu_ps(f + 8 * j), v = _mm_loadu_ps(f + 8 * j + 4);
            const __m128 re = _mm_shuffle_ps(u, v, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 im = _mm_shuffle_ps(u, v, _MM_SHUFFLE(3, 1, 3, 1));
            q[j] = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
        }
        const __m128 ok = _mm_and_ps(_mm_and_ps(_mm_cmple_ps(q[0], vl), _mm_cmple_ps(q[1], vl)),
                                     _mm_and_ps(_mm_cmple_ps(q[2], vl), _mm_cmple_ps(q[3], vl)));
        if (_mm_movemask_ps(ok) != 0xF) break;
        // p[j] + p[j + 8], those four apart, then (0 + 2) + (1 + 3).
        const __m128 s4 = _mm_add_ps(_mm_add_ps(q[0], q[2]), _mm_add_ps(q[1], q[3]));
        const __m128 t = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
        const float s = _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1))));
#else
        float p[BLANK_BLOCK];
        bool pass = true;
        for (uint32_t j = 0; j < BLANK_BLOCK; ++j) {
            p[j] = f[2 * j] * f[2 * j] + f[2 * j + 1] * f[2 * j + 1];
            pass &= p[j] <= lim;
        }
        if (!pass) break;
        float s8[8], s4[4];
        for (int j = 0; j < 8; ++j) s8[j] = p[j] + p[j + 8];
        for (int j = 0; j < 4; ++j) s4[j] = s8[j] + s8[j + 4];
        const float s = (s4[0] + s4[2]) + (s4[1] + s4[3]);
#endif
        level = blank_level(level, blank_block_sum(s, f));
        limit = level * BLANK_RATIO;
    }
    if (i) {
        b->level = level;
        b->limit = limit;
        b->count = 0;
    }
    return i;
}

#if defined(__x86_64__)
// A group of up to BLANK_GROUP blocks is tested at once, by its largest
// power against a bound on every threshold its blocks see: the first is the
// threshold itself, and each later one is at least the average before the
// group, decayed (the block sums are never negative), times BLANK_RATIO, less
// its rounding (1e-9 is many times the few ulps the update can lose).  A
// level above 4e35 is left to the exact test: under the bound no float sum
// of the group comes near overflow, so the sums taken here are the ones the
// exact test takes.  A sample that is not a number leaves the group's
// average not a number, and fails the group.  Where the bound falls short,
// the group goes block by block through the exact test.
constexpr uint64_t BLANK_GROUP = 16;
constexpr double blank_group_bound(uint64_t nb) {
    double k = BLANK_RATIO * (1.0 - 1e-9);
    for (uint64_t j = 1; j < nb; ++j) k *= BLANK_KEEP;
    return k;
}
constexpr double BLANK_BOUND[BLANK_GROUP + 1] = {
    0.0, blank_group_bound(1), blank_group_bound(2), blank_group_bound(3), blank_group_bound(4),
    blank_group_bound(5), blank_group_bound(6), blank_group_bound(7), blank_group_bound(8),
    blank_group_bound(9), blank_group_bound(10), blank_group_bound(11), blank_group_bound(12),
    blank_group_bound(13), blank_group_bound(14), blank_group_bound(15), blank_group_bound(16)};
constexpr double BLANK_LEVEL_CAP = 4e35;

inline double blank_group_limit(const impulse_blanker* b, uint64_t nb) {
    const double lv = b->level;
    return lv <= BLANK_LEVEL_CAP ? std::min(b->limit, lv * BLANK_BOUND[nb]) : -1.0;
}

// Two blocks' sums from their halves' pair sums t = [a0 + a2, a1 + a3, b0 +
// b2, b1 + b3] (s4 as in the exact test): ((0 + 2) + (1 + 3)) of each, wide.
inline __m128d blank_pair_sums(__m128 t) {
    const __m128 s = _mm_add_ps(_mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_cvtps_pd(s);
}

// Keeps the average after the group's blocks when the group passes (its
// largest power within the bound, the average a number).
inline bool blank_group_commit(impulse_blanker* b, double level, float big, double bound) {
    if (!((double)big <= bound && level <= 1.7976931348623157e308)) return false;
    b->level = level;
    b->limit = level * BLANK_RATIO;
    b->count = 0;
    return true;
}

inline __m128 blank_powers4(const float* f) {
    const __m128 u = _mm_loadu_ps(f), v = _mm_loadu_ps(f + 4);
    const __m128 re = _mm_shuffle_ps(u, v, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(u, v, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
}

inline float blank_hmax(__m128 m) {
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1))));
}

__attribute__((target("avx2"))) inline __m256 blank_powers8(const float* f) {
    const __m256 u = _mm256_loadu_ps(f), v = _mm256_loadu_ps(f + 8);
    const __m256 re = _mm256_shuffle_ps(u, v, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 im = _mm256_shuffle_ps(u, v, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));
}
#endif

}  // namespace

#if defined(__x86_64__)
uint64_t impulse_blank_blocks_base(impulse_blanker* b, const cf32* x, uint64_t n) {
    const __m128d w = _mm_set1_pd(BLANK_W_BLOCK);
    uint64_t i = 0;
    while (n - i >= 2 * BLANK_BLOCK) {
        const uint64_t nb = std::min((n - i) / BLANK_BLOCK, BLANK_GROUP) & ~(uint64_t)1;
        const double bound = blank_group_limit(b, nb);
        double level = b->level;
        __m128 mx = _mm_setzero_ps();
        const float* f = (const float*)(x + i);
        for (uint64_t k = 0; k < nb; k += 2, f += 4 * BLANK_BLOCK) {
            // Four samples at a time: p[4j..4j+3] of the first block in a[j], of the second in c[j].
            __m128 a[4], c[4];
            for (int j = 0; j < 4; ++j) {
                a[j] = blank_powers4(f + 8 * j);
                c[j] = blank_powers4(f + 2 * BLANK_BLOCK + 8 * j);
            }
            mx = _mm_max_ps(mx, _mm_max_ps(_mm_max_ps(_mm_max_ps(a[0], a[1]), _mm_max_ps(a[2], a[3])),
                                           _mm_max_ps(_mm_max_ps(c[0], c[1]), _mm_max_ps(c[2], c[3]))));
            // p[j] + p[j + 8], those four apart (s4), then the pairs (0 + 2) and (1 + 3).
            const __m128 sa = _mm_add_ps(_mm_add_ps(a[0], a[2]), _mm_add_ps(a[1], a[3]));
            const __m128 sc = _mm_add_ps(_mm_add_ps(c[0], c[2]), _mm_add_ps(c[1], c[3]));
            const __m128 t = _mm_add_ps(_mm_shuffle_ps(sa, sc, _MM_SHUFFLE(1, 0, 1, 0)),
                                        _mm_shuffle_ps(sa, sc, _MM_SHUFFLE(3, 2, 3, 2)));
            const __m128d sw = _mm_mul_pd(blank_pair_sums(t), w);
            level = level * BLANK_KEEP + _mm_cvtsd_f64(sw);
            level = level * BLANK_KEEP + _mm_cvtsd_f64(_mm_unpackhi_pd(sw, sw));
        }
        if (blank_group_commit(b, level, blank_hmax(mx), bound)) {
            i += nb * BLANK_BLOCK;
            continue;
        }
        const uint64_t k = blank_blocks_exact(b, x + i, nb * BLANK_BLOCK);
        i += k;
        if (k < nb * BLANK_BLOCK) return i;
    }
    return i + blank_blocks_exact(b, x + i, n - i);
}

__attribute__((target("avx2"))) uint64_t impulse_blank_blocks_avx2(impulse_blanker* b, const cf32* x, uint64_t n) {
    const __m128d w = _mm_set1_pd(BLANK_W_BLOCK);
    uint64_t i = 0;
    while (n - i >= 2 * BLANK_BLOCK) {
        const uint64_t nb = std::min((n - i) / BLANK_BLOCK, BLANK_GROUP) & ~(uint64_t)1;
        const double bound = blank_group_limit(b, nb);
        double level = b->level;
        __m256 mx = _mm256_setzero_ps();
        const float* f = (const float*)(x + i);
        for (uint64_t k = 0; k < nb; k += 2, f += 4 * BLANK_BLOCK) {
            // Eight samples at a time, in the order the in-lane shuffle
            // leaves them: a0 holds p[0, 1, 4, 5 | 2, 3, 6, 7] of the first
            // block, a1 the same eight on; c0, c1 the second block's.
            const __m256 a0 = blank_powers8(f), a1 = blank_powers8(f + 16);
            const __m256 c0 = blank_powers8(f + 32), c1 = blank_powers8(f + 48);
            mx = _mm256_max_ps(mx, _mm256_max_ps(_mm256_max_ps(a0, a1), _mm256_max_ps(c0, c1)));
            // The same pairs as the four-wide sums: p[j] + p[j + 8] (s8[0,
            // 1, 4, 5 | 2, 3, 6, 7]), those four apart (s4[0, 1] of each
            // block in the low lane, s4[2, 3] in the high), then (0 + 2) and
            // (1 + 3).
            const __m256 sa = _mm256_add_ps(a0, a1), sc = _mm256_add_ps(c0, c1);
            const __m256 s4 = _mm256_add_ps(_mm256_shuffle_ps(sa, sc, _MM_SHUFFLE(1, 0, 1, 0)),
                                            _mm256_shuffle_ps(sa, sc, _MM_SHUFFLE(3, 2, 3, 2)));
            const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s4), _mm256_extractf128_ps(s4, 1));
            const __m128d sw = _mm_mul_pd(blank_pair_sums(t), w);
            level = level * BLANK_KEEP + _mm_cvtsd_f64(sw);
            level = level * BLANK_KEEP + _mm_cvtsd_f64(_mm_unpackhi_pd(sw, sw));
        }
        const __m128 m = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
        if (blank_group_commit(b, level, blank_hmax(m), bound)) {
            i += nb * BLANK_BLOCK;
            continue;
        }
        const uint64_t k = blank_blocks_exact(b, x + i, nb * BLANK_BLOCK);
        i += k;
        if (k < nb * BLANK_BLOCK) return i;
    }
    return i + blank_blocks_exact(b, x + i, n - i);
}

uint64_t impulse_blank_blocks(impulse_blanker* b, const cf32* x, uint64_t n) {
    return host_avx2() ? impulse_blank_blocks_avx2(b, x, n) : impulse_blank_blocks_base(b, x, n);
}
#else
uint64_t impulse_blank_blocks_base(impulse_blanker* b, const cf32* x, uint64_t n) {
    return blank_blocks_exact(b, x, n);
}

uint64_t impulse_blank_blocks_avx2(impulse_blanker* b, const cf32* x, uint64_t n) {
    return blank_blocks_exact(b, x, n);
}

uint64_t impulse_blank_blocks(impulse_blanker* b, const cf32* x, uint64_t n) {
    return blank_blocks_exact(b, x, n);
}
#endif

// The widest bandwidth the loop realises.  Its filter's gain rule is the
// continuous-time loop's, updated once per symbol; the strobe's correction
// reaches the next strobe only in part (the outputs after the strobe's own
// sample, (m - 1)/m of a symbol, run at the new rate), so the loop really
// moves the phase by a u_k + (1 - a) u_(k-1).  Its noise bandwidth grows
// past the one asked for as bn rises (m 2, zeta 0.707: 8% at 0.05, 18% at
// 0.1); the limit is where it is 10% over.
double ratesync_loop_realised_bn(double bn, double zeta, uint64_t m) {
    loop_filter lf{};
    loop_filter_configure(&lf, bn, zeta, 1.0);
    const double a = m ? (double)(m - 1) / (double)m : 1.0;
    double p = 0.0, integ = 0.0, u_prev = 0.0, s = 0.0;
    for (int k = 0; k < 200000; ++k) {
        const double e = (k == 0 ? 1.0 : 0.0) - p;
        integ += lf.ki * e;
        const double u = lf.kp * e + integ;
        s += p * p;
        p += a * u + (1.0 - a) * u_prev;
        u_prev = u;
        if (!(std::fabs(p) < 1e6)) return INFINITY;
        if (k > 64 && std::fabs(p) + std::fabs(integ) + std::fabs(u) < 1e-13) break;
    }
    return 0.5 * s;
}

namespace {

// The widest bandwidth at which the detector's own noise keeps the loop on
// its S-curve: the pattern noise of the raised cosine's mid-symbol samples
// (growing as the roll-off shrinks, the more so for Gardner), plus the
// noise at Es/N0 10 dB.  Measured on QPSK through spans 4-16, sps 2-16 and
// m 2-8: the widest bn of 0.005, 0.01, 0.02, ..., 0.08, 0.1 at which the
// tracked rate stayed within 5% of the true one over 3000 symbols after
// pull-in, clean and at 10 dB; one step narrower the rate ran 6-47% off
// (slips).  A roll-off between two rows takes the lower one's bandwidth.
struct bn_row {
    double beta, gardner, dttl;
};
constexpr bn_row RRC_BN_ROWS[] = {
    {0.10, 0.005, 0.05}, {0.15, 0.01, 0.05}, {0.20, 0.02, 0.06}, {0.25, 0.02, 0.07},
    {0.35, 0.04, 0.07},  {0.50, 0.05, 0.08}, {0.70, 0.06, 0.10}, {1.00, 0.08, 0.10},
};
constexpr double RECT_BN_GARDNER = 0.06, RECT_BN_DTTL = 0.08;

double detector_bn_limit(int32_t ted, int32_t pulse, double beta) {
    const bool dttl = ted == TED_DTTL;
    if (pulse == MPSK_RX_PULSE_IANDD) return dttl ? RECT_BN_DTTL : RECT_BN_GARDNER;
    const bn_row& first = RRC_BN_ROWS[0];
    // Below the narrowest roll-off measured, down in proportion to it.
    if (!(beta >= first.beta)) return (beta > 0.0 ? beta / first.beta : 0.0) * (dttl ? first.dttl : first.gardner);
    const bn_row* r = &first;
    for (const bn_row& q : RRC_BN_ROWS)
        if (beta >= q.beta) r = &q;
    return dttl ? r->dttl : r->gardner;
}

}  // namespace

// The widest bn the discrete loop realises within 10%, to 1e-4 below (the
// limit is named to callers and must itself be accepted).  Bisected once per
// (m, zeta) and thread; the last few are kept.
static double delay_bn_limit(uint64_t m, double zeta) {
    struct entry {
        uint64_t m;
        double zeta, lim;
    };
    constexpr int SLOTS = 4;
    thread_local entry cache[SLOTS] = {};
    thread_local int next = 0;
    for (const entry& c : cache)
        if (c.m == m && c.zeta == zeta) return c.lim;
    constexpr double TOL = 0.10, HI = 0.1, LO = 1e-3;
    auto ok = [&](double bn) { return ratesync_loop_realised_bn(bn, zeta, m) <= bn * (1.0 + TOL); };
    double lim = HI;
    if (!ok(HI)) {
        double lo = LO, hi = HI;
        for (int it = 0; it < 24; ++it) {
            const double mid = 0.5 * (lo + hi);
            (ok(mid) ? lo : hi) = mid;
        }
        lim = std::floor(lo * 1e4) / 1e4;
    }
    cache[next] = entry{m, zeta, lim};
    next = (next + 1) % SLOTS;
    return lim;
}

double ratesync_loop_bn_limit(uint64_t m, double zeta, int32_t ted, int32_t pulse, double beta) {
    const double lim = delay_bn_limit(m, zeta);
    const double det = detector_bn_limit(ted, pulse, beta);
    return det < lim ? det : lim;
}
