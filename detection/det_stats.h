// Detection statistics: pure functions that size detectors from
// probabilities. They keep no state, allocate nothing and never fail; invalid
// arguments give the sentinel each function documents. Meant for
// configuration time, not for the sample path.
#pragma once

// Regularised upper incomplete gamma function Q(a, x) = Γ(a, x)/Γ(a) for an
// integer shape a >= 1. 1 for x <= 0, 0 for x = +inf, NaN for a < 1 (with
// x > 0) or x NaN. Better than 1e-12 relative: a series or continued
// fraction iterated to convergence below a shape of 2000, Temme's uniform
// expansion above.
double gamma_q(int a, double x);

// The x at which the regularised upper incomplete gamma function Q(a, x)
// (upper non-zero) or the lower one P(a, x) (upper 0) equals prob: a quantile
// of the Gamma(a, 1) distribution, for any real shape a >= 1 up to the
// largest 64-bit count, to about 1e-14 relative, in microseconds. prob 0
// gives 0 or +inf as the tail says, prob 1 the other end; NaN for a < 1,
// a infinite or prob outside [0, 1].
double gamma_quantile(double a, double prob, int upper);

// Generalised Marcum Q function Q_M(a, b) for M >= 1 and a >= 0: the Poisson
// (mean a²/2) weighted sum of Q(M + k, b²/2). 1 for b <= 0; 0 when b²/2
// overflows; NaN for M < 1, a or b NaN. A non-centrality so large that the
// Poisson mode passes 2^31 is answered by a Gaussian approximation of the
// envelope that matches its mean and variance.
double marcum_q(int M, double a, double b);

// sqrt(-2 ln pfa): the single-look (Rayleigh) threshold.
double det_threshold_rayleigh(double pfa);

// The threshold η with marcum_q(n, 0, η) = pfa, i.e. η²/2 is the upper-pfa
// quantile of a Gamma(n, 1) variable. Meant for pfa in (0, 1) (0 or below
// gives +inf, 1 or above and NaN give 0); n <= 1 gives the Rayleigh
// threshold.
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

// ---- lock on an average of cos(M·phase) looks ------------------------------
// A carrier loop's lock look is cos(M·theta) of each symbol's (or sample's)
// phase theta after the loop's de-rotation. On noise theta is uniform and
// the look has the arcsine law: mean 0, variance 1/2, |look| <= 1, whatever
// the noise level, so its false-lock rate depends on the averaging alone.

// Mean of cos(k·psi) for the phase error psi of a point received at SNR snr
// (its power over the complex noise variance) in circular Gaussian noise:
// (sqrt(pi snr)/2) e^(-snr/2) (I_((k-1)/2)(snr/2) + I_((k+1)/2)(snr/2)).
// 0 at snr 0; NaN for k < 1, a negative or NaN snr.
double det_phase_cos_mean(int k, double snr);

// The noise standard deviation of the exponential average
// avg += alpha (look - avg) of independent arcsine looks:
// sqrt(alpha / (2 (2 - alpha))).
double det_cos_ema_sd(double alpha);

// Rate per look at which that average, stationary on noise, crosses a level
// upwards: the average's Gaussian density just below the level times the
// chance that the next look lifts it past, alpha/(1 - alpha) · integral over
// looks y above the level of phi((level - alpha (y - level)/(1 - alpha))/s)/s
// · acos(y)/pi, s = det_cos_ema_sd(alpha). 0 at levels of 1 and above. For
// alpha in (0, 1).
double det_cos_ema_cross_rate(double alpha, double level);

// The level whose upward crossing rate is `rate` per look (the rate falls
// with the level; bisection). For alpha in (0, 1) and rate > 0.
double det_cos_ema_level(double alpha, double rate);

// A lock detector on that average, sized so that
//   - noise alone crosses the declare threshold at most `rate` times per look
//     (a verify count then asks the average to stay above it for an eighth
//     of its time constant, which removes most of those crossings);
//   - a signal whose looks have mean `mean` (the lowest operating point with
//     the loop's own jitter) sits z = q_inv(1 - pd) noise deviations above the
//     declare threshold, and the drop threshold z deviations above zero: the
//     design point falls below it as rarely as noise rises above the declare
//     threshold.
// alpha is kept within [1/65536, 1/20]; the thresholds always follow from
// the alpha in use. Invalid arguments (mean <= 0, rate outside (0, 1), pd
// outside (0.5, 1), NaN) give alpha 0.
struct det_cos_lock {
    double alpha;  // coefficient of the exponential average
    double up;     // declare threshold
    double down;   // drop threshold
    unsigned n_up;    // consecutive looks above `up` to declare: ceil(1/(8 alpha))
    unsigned n_down;  // consecutive looks below `down` to drop: ceil(1/(4 alpha))
};
det_cos_lock det_cos_lock_design(double mean, double rate, double pd);
