// Detection statistics: pure functions that size detectors from
// probabilities. They keep no state, allocate nothing and never fail; invalid
// arguments give the sentinel each function documents. Meant for
// configuration time, not for the sample path.
#pragma once

// Regularised upper incomplete gamma function Q(a, x) = Γ(a, x)/Γ(a) for an
// integer shape a >= 1. 1 for x <= 0, 0 for x = +inf, NaN for a < 1 (with
// x > 0) or x NaN. Iterates to convergence: better than 1e-12 relative for a
// up to 1e6 (the shape the error-rate interval reaches with large counts).
double gamma_q(int a, double x);

// Generalised Marcum Q function Q_M(a, b) for M >= 1 and a >= 0: the Poisson
// (mean a²/2) weighted sum of Q(M + k, b²/2). 1 for b <= 0; 0 when b²/2
// overflows; NaN for M < 1, a or b NaN. A non-centrality so large that the
// Poisson mode passes 2^31 is answered by a Gaussian approximation of the
// envelope that matches its mean and variance.
double marcum_q(int M, double a, double b);

// sqrt(-2 ln pfa): the single-look (Rayleigh) threshold.
double det_threshold_rayleigh(double pfa);

// The threshold η with marcum_q(n, 0, η) = pfa, i.e. η²/2 is the upper-pfa
// quantile of a Gamma(n, 1) variable. Meant for pfa in (0, 1); n <= 1 gives
// the Rayleigh threshold.
double det_threshold_noncoherent(double pfa, int n);

// Inverse Gaussian tail Q⁻¹(p); 0 unless 0 < p < 1.
double q_inv(double p);

// Looks needed by a detector whose per-look statistic has the given mean and
// variance to reach pd at pfa: in [1, 2147483647], or -1 unless mean > 0,
// variance > 0, 0 < pfa < pd < 1.
int det_n_gauss(double mean, double variance, double pd, double pfa);

// Declare threshold of that detector, q_inv(pfa)·mean/(q_inv(pfa) - q_inv(pd)),
// or 0 for invalid arguments (same test as det_n_gauss).
double det_threshold_gauss(double mean, double pd, double pfa);

// Coefficient in (0, 1] of the exponential average that turns samples of
// estimator SNR sample_db into an estimate of SNR target_db.
double det_ema_alpha(double sample_db, double target_db);

// Least count k >= 1 of consecutive decisions, each false with probability p,
// with p^k <= budget; saturates at 2147483647 (p >= 1, budget 0, and any NaN or
// negative budget).
int det_verify_count(double p, double budget);

// Detection probability of the non-coherent integration of n looks, each the
// power of n_fft coherently summed samples at per-sample SNR snr, against
// threshold T: marcum_q(n, snr·sqrt(2·n·n_fft), T).
double det_pd_noncoh(double snr, int n_fft, int n, double threshold);

// Least look count in [1, n_max] whose detection probability at the
// threshold for pfa reaches pd; -1 when even n_max looks fall short (and for
// n_max < 1).
int det_n_noncoh(double snr, int n_fft, double pd, double pfa, int n_max);
