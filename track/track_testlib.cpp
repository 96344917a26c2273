// Test-only C ABI over the shared pieces of the tracking cores that have no
// Python face of their own: the detector S-curve and slope, the timing
// loop's binding, and the M-th-power discriminator.
#include <cstdint>

#include "resample/rate_converter.h"
#include "track/nda.h"
#include "track/ratesync.h"
#include "track/ratesync_loop.h"

#define OV_T extern "C" __attribute__((visibility("default")))

OV_T double t_ted_s_curve(int32_t ted, int32_t pulse, double beta, uint64_t span, double tau) {
    return ted_s_curve(ted, pulse, beta, span, tau);
}
OV_T double t_ted_slope(int32_t ted, int32_t pulse, double beta, uint64_t span) {
    return ted_slope(ted, pulse, beta, span);
}
OV_T double t_ted_s_curve_sps(int32_t ted, int32_t pulse, double beta, uint64_t span, double sps_in, double tau) {
    return ted_s_curve_sps(ted, pulse, beta, span, sps_in, tau);
}
OV_T double t_ted_slope_sps(int32_t ted, int32_t pulse, double beta, uint64_t span, double sps_in) {
    return ted_slope_sps(ted, pulse, beta, span, sps_in);
}

// A loop initialised and then bound to a matched converter of the given
// pulse: writes ted_gain before and after the bind, and the bound terminal
// stage's taps and ratio and the warm-up count; 0, or -1 when the converter
// cannot be built.
OV_T int t_rsloop_bind(double sps, uint64_t m, int32_t ted, int32_t pulse, double beta, uint64_t span,
                       double* gain_fresh, double* gain_bound, uint64_t* taps, double* ratio, uint64_t* prime) {
    RateConverter* rc = RateConverter_create_matched((double)m / sps, 1, pulse, beta, span, (double)m, 64);
    if (!rc) return -1;
    ratesync_loop L;
    ratesync_loop_init(&L, sps, m, 0.01, 0.707, ted);
    *gain_fresh = L.ted_gain;
    ratesync_loop_bind(&L, rc);
    *gain_bound = L.ted_gain;
    *taps = L.term_taps;
    *ratio = L.term_ratio;
    *prime = L.prime;
    RateConverter_destroy(rc);
    return 0;
}

OV_T void t_nda(float re, float im, uint32_t m, double* e, double* l) {
    nda_out o = nda_discriminator(std::complex<float>(re, im), m);
    *e = o.e;
    *l = o.l;
}

// A fresh RateSync (Gardner, bn 0.01) over x with the given capacity;
// returns the symbols written.  A capacity below n runs the sample-by-sample
// path, one of n or more the path that runs the front stages block-wise.
OV_T uint64_t t_ratesync_run(double sps, uint64_t m, int32_t pulse, const cf32* x, uint64_t n, cf32* out,
                             uint64_t cap) {
    ratesync* r = ratesync_create(sps, pulse, 0.35, 8, m, 256, 0.01, 0.707, TED_GARDNER);
    if (!r) return 0;
    uint64_t k = ratesync_steps(r, x, n, out, cap);
    ratesync_destroy(r);
    return k;
}
