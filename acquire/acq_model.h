// Statistics of the acquisition's test statistic, derived once from the
// window, the transform length and the template, then evaluated cheaply per
// block.
//
// The averaged two-sided periodogram of K blocks, divided by its running
// median (its local floor), is correlated circularly with the template:
// r[m] = sum_p t[p] P[p + m] / F[p + m].  To first order the division leaves
// the correlation of P with the template less its running mean, and an
// excess from the median's own scatter (see acq_model_build).  Under white noise every bin pair
// has covariance |V[k - l]|^2 / K (V: the transform of the squared window), so
// the correlation is a stationary field over the lags whose mean, covariance
// function and third cumulant follow exactly.  The peak-to-median ratio's
// upper tail is modelled as the Rice level-crossing rate of that field (made
// Gaussian by a skew-matched Pearson III / Wilson-Hilferty translation),
// with the median's own scatter and its pull by the peak folded in.  With a
// signal the same quadratic forms give the peak's mean and variance and the
// spread of the refined peak position.
#pragma once
#include <cstdint>

constexpr int ACQ_KAPPA_N = 9;  // pull of the median by the peak at x / sigma = 0, 1, ..., 8
// Behind a floor, the statistic's mean against SNR on a log grid (four per
// decade from 1e-3): the floor rises with a strong signal, so the statistic
// saturates where the linear form keeps growing.
constexpr int ACQ_SAT_N = 29;

struct acq_model {
    uint8_t degenerate;  // the field is flat (constant template): no test can fire
    double a;            // (mean / sd)^2 of one lag for one block
    double g1;           // skewness of one lag for one block
    double rice;         // expected up-crossings of the residual field over the lags, per unit level
    double v_level;      // variance share of the lag-mean (common level) of the field
    double v_resid;      // 1 - v_level
    double v_median;     // variance of the residual field's median, unit-variance field
    double kappa[ACQ_KAPPA_N];
    // Signal of unit per-sample SNR aligned with the template (noise power 1).
    double mu0;          // noise mean of r
    double r1_peak;      // signal mean of r at the aligned lag
    double r1_median;    // median over lags of the signal mean of r
    double r1_curv;      // |second difference| of the signal mean of r at the aligned lag
    double q[3];         // one-block variance of r at the aligned lag: q0 + 2 s q1 + s^2 q2
    double dq[3];        // one-block variance of the central difference there, same form
    uint8_t sat;         // the grid below is in use (a floor divides the spectrum)
    double sat_stat[ACQ_SAT_N];  // noiseless statistic at SNR 10^(-3 + i / 4)
};

// Builds the model for window w (n values), template t (nfft values, DC at
// nfft / 2), nfft a power of two, and a spectrum divided bin by bin by its
// running median over 2 half + 1 bins before the correlation (half 0: not
// divided; otherwise 2 half + 1 <= nfft).  False when memory runs out.  A
// template whose sum is not positive and finite, or one that leaves the
// correlation flat over the lags, makes the model degenerate: no threshold
// is ever passed.
bool acq_model_build(acq_model* m, const float* w, uint64_t n, const float* t, uint64_t nfft, uint64_t half);

// Peak-to-median threshold whose false-alarm probability after K averaged
// blocks is pfa; above 1; +inf when the model is degenerate.
double acq_model_threshold(const acq_model* m, double pfa, uint64_t K);

// Detection probability after K blocks at per-sample SNR snr against thr.
double acq_model_pd(const acq_model* m, double snr, uint64_t K, double thr);

// Per-sample SNR that makes the mean statistic equal stat (+inf when stat is
// at or beyond what any SNR reaches, 0 for stat <= 1).
double acq_model_snr_of(const acq_model* m, double stat);

// The SNR whose mean statistic is stat, allowing for saturation: without a
// floor acq_model_snr_of; behind one the larger of that and the SNR on the
// noiseless grid (+inf beyond the grid's reach), the grid being where a
// strong signal's own floor caps the statistic.
double acq_model_snr_of_upper(const acq_model* m, double stat);

// Standard deviation of the statistic after K blocks at per-sample SNR snr.
double acq_model_stat_sd(const acq_model* m, double snr, uint64_t K);

// Blocks needed so that the refined peak's standard deviation times z stays
// within bound_lags (in transform bins) at per-sample SNR snr; +inf for snr 0.
double acq_model_blocks_for_accuracy(const acq_model* m, double snr, double z, double bound_lags);
