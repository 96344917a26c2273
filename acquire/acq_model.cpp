// Null and signal model of the acquisition statistic (see acq_model.h).
#include "acquire/acq_model.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>

#include "spectral/fft_plan.h"

using cd = std::complex<double>;

namespace {

constexpr double TWO_PI = 6.283185307179586476925286766559;
constexpr double INF = std::numeric_limits<double>::infinity();

// The median-pull grid is solved on at most this many lags (the field is
// smooth over many lags once the transform is long).
constexpr uint64_t KAPPA_LAGS = 1024;
// Work bound of the banded third-cumulant sum.
constexpr double SKEW_WORK = 4e7;
// Behind a floor the field's skew is taken as the undivided template's third
// cumulant over the divided field's variance, times this factor: the ratio
// P / F is more skewed than either part (its product terms and the median's
// higher-order scatter are not in the first-order field).  Calibrated once by
// simulation of white noise (Hann and Kaiser windows, zero_pad 1 and 4,
// sinc^2 and raised-cosine templates, K = 1 to 256, pfa 0.1 to 0.001).
constexpr double FLOOR_SKEW = 1.2;

double phi_upper(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

struct bufs {
    cd* v = nullptr;       // transform of the squared window: bin covariance kernel
    cd* that = nullptr;    // transform of the template
    cd* work = nullptr;
    double* ahat = nullptr;  // transform of |V|^2 (real: |V|^2 is symmetric)
    double* re = nullptr;    // real scratch (correlation, its copy for the median)
    double* sm = nullptr;    // response of the floor's window over the lag frequencies (0: no floor)
    double* ehat = nullptr;  // spectrum of the floor median's excess over the window mean
    fft_plan_t* fwd = nullptr;
    fft_plan_t* bwd = nullptr;
    ~bufs() {
        std::free(v);
        std::free(that);
        std::free(work);
        std::free(ahat);
        std::free(re);
        std::free(sm);
        std::free(ehat);
        fft_plan_destroy(fwd);
        fft_plan_destroy(bwd);
    }
};

// (1/N) sum_k ahat_k Re(U_k conj(W_k)) = sum_pq u_p w_q |V[p - q]|^2.
double qform(const double* ahat, const cd* u, const cd* w, uint64_t n) {
    double s = 0.0;
    for (uint64_t k = 0; k < n; ++k) s += ahat[k] * (u[k].real() * w[k].real() + u[k].imag() * w[k].imag());
    return s / (double)n;
}

// The template less its circular mean over 2 half + 1 lags (the template
// itself when half is 0): the weights the floor leaves on the spectrum.
void floor_weights(const float* t, uint64_t N, uint64_t half, double* out) {
    if (half == 0) {
        for (uint64_t i = 0; i < N; ++i) out[i] = (double)t[i];
        return;
    }
    const double len = (double)(2 * half + 1);
    double s = 0.0;
    for (uint64_t j = N - half; j < N + half + 1; ++j) s += (double)t[j % N];
    for (uint64_t i = 0; i < N; ++i) {
        out[i] = (double)t[i] - s / len;
        s += (double)t[(i + half + 1) % N] - (double)t[(i + N - half) % N];
    }
}

double sat_snr(int i) { return std::pow(10.0, -3.0 + (double)i / 4.0); }

// The noiseless statistic behind the floor at each SNR of the grid: the
// signal's mean periodogram l (b->work holds the transform of the window's
// power response on entry, kept) over noise level ew, divided by the running
// median of itself (taken at 16 grid points per window and interpolated, as
// the test does), correlated with the template, peak over median.  A strong
// signal raises that median far less than the window's mean.
bool saturation(acq_model* m, bufs* b, uint64_t N, uint64_t half, double t1, double ew) {
    const uint64_t w = 2 * half + 1;
    double* l = (double*)std::malloc(N * sizeof(double));
    double* f = (double*)std::malloc(N * sizeof(double));
    double* f2 = (double*)std::malloc(N * sizeof(double));
    double* win = (double*)std::malloc(w * sizeof(double));
    const uint64_t step = std::max<uint64_t>(1, w / 16);
    double* lmed = (double*)std::malloc((N / step + 1) * sizeof(double));
    cd* z = (cd*)std::malloc(N * sizeof(cd));
    bool ok = l && f && f2 && win && lmed && z;
    if (ok) {
        for (uint64_t k = 0; k < N; ++k) z[k] = b->work[k] * b->that[k] / t1;
        fft_plan_execute_cf64(b->bwd, z, z);
        for (uint64_t j = 0; j < N; ++j) l[j] = std::max(z[j].real() / (double)N, 0.0);
        // The floor's medians of l at the grid points, taken once: ew + s x
        // is non-decreasing in x (in rounding too), so the median of the
        // window at SNR s is ew + s times the median of l there.
        const uint64_t n_grid = (N + step - 1) / step;
        for (uint64_t g = 0; g < n_grid; ++g) {
            const uint64_t c = g * step;
            for (uint64_t j = 0; j < w; ++j) win[j] = l[(c + N - half + j) % N];
            std::nth_element(win, win + half, win + w);
            lmed[g] = win[half];
        }
        // The floor at SNR s, interpolated between the grid points as the test does.
        auto floor_at = [&](double s, double* out) {
            auto median_at = [&](uint64_t g) { return ew + s * lmed[g]; };
            double f0 = median_at(0);
            const double first = f0;
            for (uint64_t i0 = 0, g = 0; i0 < N; i0 += step, ++g) {
                const uint64_t i1 = std::min(i0 + step, N);
                const double f1 = i1 < N ? median_at(g + 1) : first;
                for (uint64_t k = i0; k < i1; ++k) out[k] = f0 + (double)(k - i0) / (double)(i1 - i0) * (f1 - f0);
                f0 = f1;
            }
        };
        // Peak over median of the correlation in r (overwritten).
        auto ratio = [&](double* r, double prev) {
            double mx = -INF;
            for (uint64_t j = 0; j < N; ++j) mx = std::max(mx, r[j]);
            std::nth_element(r, r + N / 2, r + N);
            const double st = r[N / 2] > 0.0 ? mx / r[N / 2] : prev;
            return std::max(prev, std::isfinite(st) ? st : prev);
        };
        // Two SNRs per transform: the spectra are real and so is the
        // template, so the correlation of a + i b is corr(a) + i corr(b).
        double prev = 1.0;
        for (int i = 0; i < ACQ_SAT_N; i += 2) {
            const bool pair = i + 1 < ACQ_SAT_N;
            const double sa = sat_snr(i), sb = pair ? sat_snr(i + 1) : 0.0;
            floor_at(sa, f);
            if (pair) floor_at(sb, f2);
            for (uint64_t j = 0; j < N; ++j)
                z[j] = cd((ew + sa * l[j]) / f[j], pair ? (ew + sb * l[j]) / f2[j] : 0.0);
            fft_plan_execute_cf64(b->fwd, z, z);
            for (uint64_t k = 0; k < N; ++k) z[k] *= std::conj(b->that[k]);
            fft_plan_execute_cf64(b->bwd, z, z);
            for (uint64_t j = 0; j < N; ++j) {
                f[j] = z[j].real();
                f2[j] = z[j].imag();
            }
            prev = ratio(f, prev);
            m->sat_stat[i] = prev;
            if (pair) {
                prev = ratio(f2, prev);
                m->sat_stat[i + 1] = prev;
            }
        }
        m->sat = 1;
    }
    std::free(l);
    std::free(f);
    std::free(f2);
    std::free(win);
    std::free(lmed);
    std::free(z);
    return ok;
}

}  // namespace

bool acq_model_build(acq_model* m, const float* w, uint64_t n, const float* t, uint64_t N, uint64_t half) {
    *m = acq_model{};
    bufs b;
    b.v = (cd*)std::malloc(N * sizeof(cd));
    b.that = (cd*)std::malloc(N * sizeof(cd));
    b.work = (cd*)std::malloc(N * sizeof(cd));
    b.ahat = (double*)std::malloc(N * sizeof(double));
    b.re = (double*)std::malloc(N * sizeof(double));
    b.sm = (double*)std::calloc(N, sizeof(double));
    b.ehat = (double*)std::calloc(N, sizeof(double));
    b.fwd = fft_plan_create(N, -1);
    b.bwd = fft_plan_create(N, +1);
    if (!b.v || !b.that || !b.work || !b.ahat || !b.re || !b.sm || !b.ehat || !b.fwd || !b.bwd) return false;

    double ew = 0.0, t1 = 0.0;
    for (uint64_t j = 0; j < N; ++j) b.work[j] = j < n ? cd((double)w[j] * (double)w[j], 0.0) : cd(0.0, 0.0);
    for (uint64_t j = 0; j < n; ++j) ew += (double)w[j] * (double)w[j];
    fft_plan_execute_cf64(b.fwd, b.work, b.v);
    for (uint64_t j = 0; j < N; ++j) b.work[j] = cd(std::norm(b.v[j]), 0.0);
    fft_plan_execute_cf64(b.fwd, b.work, b.work);
    for (uint64_t j = 0; j < N; ++j) b.ahat[j] = b.work[j].real();
    for (uint64_t j = 0; j < N; ++j) {
        b.work[j] = cd((double)t[j], 0.0);
        t1 += (double)t[j];
    }
    fft_plan_execute_cf64(b.fwd, b.work, b.that);

    // The floor: a running median over 2 half + 1 bins divides the spectrum.
    // To first order (Bahadur) that median is the window's mean plus an
    // excess uncorrelated with every bin, whose covariance over the bins is
    // (asin(rho) - rho) times a bin's variance, rho = |V[d]|^2 / |V[0]|^2
    // (sign-orthant probabilities of jointly Gaussian bins: exact as the
    // averaged bins become Gaussian).  So the field is the correlation with
    // the template less its window mean, t - S t, of the spectrum, less the
    // template-weighted excess: spectrum |T|^2 (|1 - S|^2 ahat + S^2 ehat).
    if (half > 0) {
        const double len = (double)(2 * half + 1);
        b.sm[0] = 1.0;
        for (uint64_t k = 1; k < N; ++k) {
            const double x = M_PI * (double)k / (double)N;
            b.sm[k] = std::sin(x * len) / (len * std::sin(x));
        }
        const double v0 = std::norm(b.v[0]);
        for (uint64_t d = 0; d < N; ++d) {
            const double rho = v0 > 0.0 ? std::clamp(std::norm(b.v[d]) / v0, 0.0, 1.0) : 0.0;
            b.work[d] = cd((std::asin(rho) - rho) * v0, 0.0);
        }
        fft_plan_execute_cf64(b.fwd, b.work, b.work);
        for (uint64_t k = 0; k < N; ++k) b.ehat[k] = std::max(b.work[k].real(), 0.0);
    }
    auto field = [&](uint64_t k) {
        const double g = 1.0 - b.sm[k];
        return std::norm(b.that[k]) * (g * g * b.ahat[k] + b.sm[k] * b.sm[k] * b.ehat[k]);
    };

    // Covariance function of the field over the lags (one block, unit noise):
    // C = IDFT(|T|^2 ahat), with the floor as above.
    for (uint64_t k = 0; k < N; ++k) b.work[k] = cd(field(k), 0.0);
    fft_plan_execute_cf64(b.bwd, b.work, b.work);
    const double c0 = b.work[0].real() / (double)N;
    m->mu0 = ew * t1;
    if (!(c0 > 0.0) || !(t1 > 0.0) || !std::isfinite(c0) || !std::isfinite(m->mu0)) {
        m->degenerate = 1;
        return true;
    }
    m->a = m->mu0 * m->mu0 / c0;
    double v_level = 0.0;
    for (uint64_t d = 0; d < N; ++d) {
        b.re[d] = b.work[d].real() / (double)N / c0;
        v_level += b.re[d];
    }
    v_level /= (double)N;
    const double v_resid = 1.0 - v_level;
    // Rice rate from the second spectral moment of the field without its lag-mean.
    double s0 = 0.0, s2 = 0.0;
    for (uint64_t k = 1; k < N; ++k) {
        const double f = std::max(field(k), 0.0);
        const double kk = k <= N / 2 ? (double)k : (double)k - (double)N;
        const double om = TWO_PI * kk / (double)N;
        s0 += f;
        s2 += om * om * f;
    }
    if (!(v_resid > 1e-9) || !(s0 > 0.0)) {
        m->degenerate = 1;
        return true;
    }
    m->v_level = v_level;
    m->v_resid = v_resid;
    m->rice = (double)N * std::sqrt(s2 / s0) / TWO_PI;
    // Residual correlation, and the scatter of its median from the variance of
    // the empirical distribution at zero (bivariate orthant probabilities).
    double as = 0.0;
    for (uint64_t d = 0; d < N; ++d) {
        b.re[d] = std::clamp((b.re[d] - v_level) / v_resid, -1.0, 1.0);
        as += std::asin(b.re[d]);
    }
    m->v_median = std::max(v_resid * as / (double)N, 0.0);
    // Pull of the median by a peak x at one lag: the field elsewhere has mean
    // x rho(d) and the median q solves mean_d Phi((q - x rho(d)) / sd(d)) = 1/2.
    {
        const uint64_t stride = N > KAPPA_LAGS ? N / KAPPA_LAGS : 1;
        const double sr = std::sqrt(v_resid);
        m->kappa[0] = 0.0;
        for (int i = 1; i < ACQ_KAPPA_N; ++i) {
            const double x = (double)i * sr;
            auto excess = [&](double q) {
                double acc = 0.0;
                uint64_t cnt = 0;
                for (uint64_t d = 0; d < N; d += stride, ++cnt) {
                    const double r = b.re[d];
                    const double sd = sr * std::sqrt(std::max(1.0 - r * r, 0.0));
                    const double u = q - x * r;
                    acc += sd > 0.0 ? 1.0 - phi_upper(u / sd) : (u >= 0.0 ? 1.0 : 0.0);
                }
                return acc / (double)cnt - 0.5;
            };
            // Illinois false position on a bracket: a few passes over the lags.
            double lo = -x - 10.0 * sr, hi = x + 10.0 * sr;
            double flo = excess(lo), fhi = excess(hi);
            int side = 0;
            for (int it = 0; it < 40 && hi - lo > 1e-9 * sr; ++it) {
                const double q = (flo != fhi) ? hi - fhi * (hi - lo) / (fhi - flo) : 0.5 * (lo + hi);
                const double fq = excess(q);
                if (fq == 0.0) {
                    lo = hi = q;
                    break;
                }
                if (fq < 0.0) {
                    lo = q;
                    flo = fq;
                    if (side == -1) fhi *= 0.5;
                    side = -1;
                } else {
                    hi = q;
                    fhi = fq;
                    if (side == 1) flo *= 0.5;
                    side = 1;
                }
            }
            m->kappa[i] = 0.5 * (lo + hi) / x;
        }
    }
    // Third cumulant of the field less its lag-mean (the ratio to the median
    // cancels the common level): the correlation with the template less its
    // mean, 2 sum_pqs t_p t_q t_s V[p-q] V[q-s] V[s-p] over those values, the
    // kernel V cut where its energy is spent.
    {
        double etot = 0.0;
        for (uint64_t d = 0; d < N; ++d) etot += std::norm(b.v[d]);
        int64_t B = 0;
        double e = std::norm(b.v[0]);
        // 4B + 1 kernel values must fit the N-long scratch.
        const int64_t half = (int64_t)((N - 1) / 4);
        while (B < half && e < (1.0 - 1e-5) * etot) {
            ++B;
            e += std::norm(b.v[B]) + std::norm(b.v[N - B]);
        }
        while (B > 0 && (double)N * (double)(2 * B + 1) * (double)(2 * B + 1) > SKEW_WORK) --B;
        // The kernel over offsets -2B .. 2B and the template, both gathered
        // once so the inner sums index plainly.
        const int64_t W = 2 * B;
        cd* vk = b.work;  // 4B + 1 values, centred at W
        for (int64_t d = -W; d <= W; ++d) vk[d + W] = b.v[(uint64_t)((d + (int64_t)N) % (int64_t)N)];
        // The template less its mean, gathered once, indexed modulo N by mask
        // (N is a power of two).
        const uint64_t mask = N - 1;
        double* tz = b.re;
        floor_weights(t, N, 0, tz);
        double tm = 0.0;
        for (uint64_t i = 0; i < N; ++i) tm += tz[i];
        tm /= (double)N;
        for (uint64_t i = 0; i < N; ++i) tz[i] -= tm;
        // V[-j] V[i + j] for every (i, j) of the band, formed once.
        const uint64_t wd = (uint64_t)(2 * B + 1);
        cd* z = (cd*)std::malloc(wd * wd * sizeof(cd));
        if (!z) return false;
        for (int64_t i = -B; i <= B; ++i)
            for (int64_t j = -B; j <= B; ++j) z[(uint64_t)(i + B) * wd + (uint64_t)(j + B)] = vk[W - j] * vk[W + i + j];
        double tr3 = 0.0;
        for (uint64_t p = 0; p < N; ++p) {
            const double tp = tz[p];
            cd sp(0.0, 0.0);
            for (int64_t i = -B; i <= B; ++i) {
                const uint64_t q = (p + (uint64_t)i) & mask;
                const double tq = tz[q];
                const cd* zi = z + (uint64_t)(i + B) * wd;
                const uint64_t s0 = (q - (uint64_t)B) & mask;
                double sr = 0.0, si = 0.0;
                if (s0 + wd <= N) {
                    const double* ts = tz + s0;
                    for (uint64_t j = 0; j < wd; ++j) {
                        sr += ts[j] * zi[j].real();
                        si += ts[j] * zi[j].imag();
                    }
                } else {
                    for (uint64_t j = 0; j < wd; ++j) {
                        const double ts = tz[(s0 + j) & mask];
                        sr += ts * zi[j].real();
                        si += ts * zi[j].imag();
                    }
                }
                sp += tq * vk[W - i] * cd(sr, si);
            }
            tr3 += tp * sp.real();
        }
        std::free(z);
        const double k2 = c0 * v_resid;
        m->g1 = std::max(2.0 * tr3 / (k2 * std::sqrt(k2)), 0.0);
        if (half > 0) m->g1 *= FLOOR_SKEW;
    }
    // Signal of unit SNR shaped as the template: its mean periodogram is the
    // template smeared by the window's power response, normalised to unit power.
    for (uint64_t j = 0; j < N; ++j) b.work[j] = j < n ? cd((double)w[j], 0.0) : cd(0.0, 0.0);
    fft_plan_execute_cf64(b.fwd, b.work, b.work);
    for (uint64_t j = 0; j < N; ++j) b.work[j] = cd(std::norm(b.work[j]), 0.0);
    fft_plan_execute_cf64(b.fwd, b.work, b.work);
    if (half > 0 && !saturation(m, &b, N, half, t1, ew)) return false;
    // The floor follows the signal too: to first order the median moves by
    // the window's mean of the signal's power.
    for (uint64_t k = 0; k < N; ++k) b.work[k] *= std::norm(b.that[k]) * (1.0 - b.sm[k]) / t1;
    fft_plan_execute_cf64(b.bwd, b.work, b.work);
    for (uint64_t d = 0; d < N; ++d) b.re[d] = b.work[d].real() / (double)N;
    m->r1_peak = b.re[0];
    m->r1_curv = std::fabs(b.re[1 % N] - 2.0 * b.re[0] + b.re[N - 1]);
    std::nth_element(b.re, b.re + N / 2, b.re + N);
    m->r1_median = b.re[N / 2];
    // Variances at the aligned lag: weights u = t (peak) or t' (central
    // difference), each bin's level 1 + s l_p with l_p = N t_p / T1.
    const double lscale = (double)N / t1;
    double* te = b.re;
    floor_weights(t, N, half, te);
    auto quad3 = [&](bool deriv, double* out) {
        // b.work <- transform of the weights, b.v reused for the level-weighted
        // ones; the floor's excess adds its share at zero signal.
        for (uint64_t p = 0; p < N; ++p) {
            const double u = deriv ? 0.5 * (te[(p + N - 1) % N] - te[(p + 1) % N]) : te[p];
            b.work[p] = cd(u, 0.0);
            b.v[p] = cd(u * lscale * (double)t[p], 0.0);
        }
        fft_plan_execute_cf64(b.fwd, b.work, b.work);
        fft_plan_execute_cf64(b.fwd, b.v, b.v);
        out[0] = qform(b.ahat, b.work, b.work, N);
        out[1] = qform(b.ahat, b.work, b.v, N);
        out[2] = qform(b.ahat, b.v, b.v, N);
        if (half > 0) {
            for (uint64_t p = 0; p < N; ++p)
                b.work[p] = cd(deriv ? 0.5 * ((double)t[(p + N - 1) % N] - (double)t[(p + 1) % N]) : (double)t[p], 0.0);
            fft_plan_execute_cf64(b.fwd, b.work, b.work);
            double e = 0.0;
            for (uint64_t k = 0; k < N; ++k) e += b.ehat[k] * std::norm(b.work[k]) * b.sm[k] * b.sm[k];
            out[0] += e / (double)N;
        }
    };
    quad3(false, m->q);
    quad3(true, m->dq);
    return true;
}

namespace {

double kappa_at(const acq_model* m, double xs) {
    if (!(xs > 0.0)) return m->kappa[0];
    if (xs >= (double)(ACQ_KAPPA_N - 1)) return m->kappa[ACQ_KAPPA_N - 1];
    const int i = (int)xs;
    const double f = xs - (double)i;
    return m->kappa[i] + f * (m->kappa[i + 1] - m->kappa[i]);
}

}  // namespace

double acq_model_threshold(const acq_model* m, double pfa, uint64_t K) {
    if (m->degenerate) return INF;
    const double k = (double)K;
    const double su = 1.0 / std::sqrt(m->a * k);
    // Skew-matched translation g -> 1 + su (Gamma(al) - al) / sqrt(al) of a
    // unit Gaussian g, with Wilson-Hilferty's cube for the Gamma quantile.
    const double gk = m->g1 / std::sqrt(k);
    const bool lin = gk < 1e-4;
    const double al = lin ? 0.0 : 4.0 / (gk * gk);
    const double bb = lin ? 0.0 : 1.0 / (9.0 * al);
    const double sb = std::sqrt(bb);
    const double f = lin ? 0.0 : su * std::sqrt(al);
    auto h = [&](double g) {
        if (lin) return 1.0 + su * g;
        const double c = 1.0 - bb + g * sb;
        return 1.0 + f * (c * c * c - 1.0);
    };
    auto hp = [&](double g) {
        if (lin) return su;
        const double c = 1.0 - bb + g * sb;
        return f * 3.0 * sb * c * c;
    };
    const double h0 = h(0.0);
    if (!(h0 > 0.0)) return INF;
    // Expected crossings whose Poisson zero term leaves pfa.
    const double e = -std::log1p(-pfa);
    const double sr = std::sqrt(m->v_resid);
    double c = 1.0, kap = kappa_at(m, 3.0), thr = INF;
    for (int it = 0; it < 8; ++it) {
        // Exceedance when the peak beats c times the median: the level part of
        // the median scatters by (1 - c), the residual median by c and is
        // pulled down by the peak through kappa.
        const double sw2 = (1.0 - c) * (1.0 - c) * m->v_level + c * c * m->v_median;
        const double g = 1.0 - c * kap;
        const double sy2 = m->v_resid * g * g;
        const double v = sy2 + sw2;
        const double arg = m->rice * std::sqrt(sy2 / v) / e;
        const double ms = arg > 1.0 ? std::sqrt(2.0 * v * std::log(arg)) : 0.0;
        thr = h(ms) / h0;
        c = thr * hp(0.0) / hp(ms);
        kap = kappa_at(m, ms / (1.0 - c * kap) / sr);
    }
    return std::max(thr, 1.0 + 1e-6);
}

double acq_model_pd(const acq_model* m, double snr, uint64_t K, double thr) {
    if (m->degenerate || !std::isfinite(thr)) return 0.0;
    const double k = (double)K;
    const double mp = m->mu0 + snr * m->r1_peak;
    const double mm = m->mu0 + snr * m->r1_median;
    const double vp = (m->q[0] + 2.0 * snr * m->q[1] + snr * snr * m->q[2]) / k;
    const double rel = mm / m->mu0;
    const double vm = m->v_median * m->q[0] / k * rel * rel;
    const double z = (mp - thr * mm) / std::sqrt(vp + thr * thr * vm);
    return phi_upper(-z);
}

double acq_model_stat_sd(const acq_model* m, double snr, uint64_t K) {
    if (m->degenerate) return 0.0;
    const double s = std::min(snr, 1e12);  // the signal's own scatter dominates long before
    const double k = (double)K;
    const double mm = m->mu0 + s * m->r1_median;
    const double st = (m->mu0 + s * m->r1_peak) / mm;
    const double vp = (m->q[0] + 2.0 * s * m->q[1] + s * s * m->q[2]) / k;
    const double rel = mm / m->mu0;
    const double vm = m->v_median * m->q[0] / k * rel * rel;
    return std::sqrt(vp + st * st * vm) / mm;
}

double acq_model_snr_of_upper(const acq_model* m, double stat) {
    if (!(stat > 1.0)) return 0.0;
    const double lin = acq_model_snr_of(m, stat);
    if (!m->sat || !(stat > m->sat_stat[0])) return lin;
    // Behind a floor the mean statistic follows the linear form while noise
    // sets the median's response and saturates on the noiseless grid once the
    // signal does: the lower of the two curves, so the larger of the two SNRs
    // (the grid's interpolated in log SNR, +inf beyond its reach).
    if (stat >= m->sat_stat[ACQ_SAT_N - 1]) return INF;
    int i = 1;
    while (m->sat_stat[i] < stat) ++i;
    const double a = m->sat_stat[i - 1], c = m->sat_stat[i];
    const double f = c > a ? (stat - a) / (c - a) : 1.0;
    return std::max(lin, std::pow(10.0, -3.0 + ((double)(i - 1) + f) / 4.0));
}

double acq_model_snr_of(const acq_model* m, double stat) {
    if (!(stat > 1.0)) return 0.0;
    const double den = m->r1_peak - stat * m->r1_median;
    if (!(den > 0.0)) return INF;
    return m->mu0 * (stat - 1.0) / den;
}

double acq_model_blocks_for_accuracy(const acq_model* m, double snr, double z, double bound_lags) {
    if (!(snr > 0.0) || !(m->r1_curv > 0.0)) return INF;
    // Per-block variance of the peak offset: difference variance over the
    // squared curvature, both scaled by snr (the snr^2 term is the signal's
    // own spectral scatter, which remains at any SNR).
    const double inv = std::isinf(snr) ? 0.0 : 1.0 / snr;
    const double var = (m->dq[0] * inv * inv + 2.0 * m->dq[1] * inv + m->dq[2]) / (m->r1_curv * m->r1_curv);
    const double k = z * z * var / (bound_lags * bound_lags);
    return k >= 0.0 ? k : INF;
}
