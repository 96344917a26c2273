#include "spectral/psd.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pffft.h"
#include "runtime/ov_core.h"
#include "spectral/window.h"

namespace {
using cf32 = std::complex<float>;

constexpr char MAGIC[4] = {'P', 'S', 'D', ' '};
constexpr uint16_t VERSION = 1;
constexpr double FLOOR_LIN = 1e-20;  // -200 dB

// 64-byte aligned block of `bytes` (rounded up); PFFFT then runs on the
// record's buffers directly.
void* aligned_block(size_t bytes) {
    const size_t rounded = (bytes + 63) & ~size_t(63);
    return std::aligned_alloc(64, rounded ? rounded : 64);
}

uint64_t next_pow_two(uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

// Copies the averaged trace into `power`: nfft, or 0 before the first frame.
uint64_t stage(psd_state_t* st) { return avg_trace_read(st->trace, st->power, st->nfft); }

// out[i] = 10 log10(max(p[i] / g2, 1e-20)) - offset, in double, stored as
// float: the dB form of every read-out and measurement.
void power_db(const float* p, size_t m, double g2, double offset, float* out) {
    for (size_t i = 0; i < m; ++i) {
        double v = (double)p[i] / g2;
        if (v < FLOOR_LIN) v = FLOOR_LIN;  // a NaN bin stays NaN
        out[i] = (float)(10.0 * std::log10(v) - offset);
    }
}

// The dB trace D of the measurements, built in `scratch` from the staged P.
void build_db(psd_state_t* st) {
    const double g = st->sum_w * st->full_scale;
    power_db(st->power, (size_t)st->nfft, g * g, 0.0, st->scratch);
}

// Bins [a, b] of the band between two edges, clamped to the spectrum; false
// when the band lies wholly outside it or an edge is NaN.  An edge becomes
// lround(f * nfft / fs + nfft/2), limited in double to [-1, nfft] before the
// conversion so that an edge far beyond the spectrum stays beyond it.
bool band_bins(const psd_state_t* st, double e0, double e1, size_t* a, size_t* b) {
    if (std::isnan(e0) || std::isnan(e1)) return false;
    const double nf = (double)st->nfft;
    auto bin = [&](double f) -> int64_t {
        double x = f * nf * (1.0 / st->fs) + (double)(st->nfft / 2);
        if (!(x >= -1.0)) x = -1.0;  // also -inf and the NaN of inf - inf
        if (x > nf) x = nf;
        return (int64_t)std::llround(x);
    };
    const int64_t lo = bin(e0 < e1 ? e0 : e1);
    const int64_t hi = bin(e0 < e1 ? e1 : e0);
    if (hi < 0 || lo >= (int64_t)st->nfft) return false;
    *a = lo < 0 ? 0 : (size_t)lo;
    *b = hi > (int64_t)st->nfft - 1 ? (size_t)st->nfft - 1 : (size_t)hi;
    return true;
}

// Linear power of one band relative to a full-scale tone, from the staged P.
double band_lin(const psd_state_t* st, double e0, double e1) {
    size_t a, b;
    if (!band_bins(st, e0, e1, &a, &b)) return 0.0;
    const double s = 1.0 / (st->full_scale * st->full_scale * (double)st->nfft * st->sum_w2);
    double sum = 0.0;
    for (size_t j = a; j <= b; ++j) sum += (double)st->power[j] * s;
    return sum;
}

double to_db(double lin) { return 10.0 * std::log10(lin < FLOOR_LIN ? FLOOR_LIN : lin); }

// frame[j] = w[j] * x[j] for j < n, both parts scaled: over the interleaved
// floats with the window's doubled copy, one plain product per float.
OV_AVX2_CLONES void window_cf32(const psd_state_t* st, const float* x, float* f) {
    const float* w2 = st->window_iq;
    for (size_t j = 0; j < 2 * (size_t)st->n; ++j) f[j] = w2[j] * x[j];
}

// frame[j] = (w[j] * x[j], 0) for j < n.
OV_AVX2_CLONES void window_f32(const psd_state_t* st, const float* x, float* f) {
    const float* w = st->window;
    for (size_t j = 0; j < (size_t)st->n; ++j) {
        f[2 * j] = w[j] * x[j];
        f[2 * j + 1] = 0.0f;
    }
}

// p[(k + nfft/2) mod nfft] = |s[k]|^2 in single precision.  True when every
// power is finite: the test rides along in the same pass (a NaN fails the
// comparison as an infinity does).
OV_AVX2_CLONES bool power_centred(const float* __restrict s, float* __restrict p, size_t nfft) {
    const size_t half = nfft / 2;
    uint32_t ok = 1;
    for (size_t k = 0; k < half; ++k) {
        const float v = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
        p[k + half] = v;
        ok &= (uint32_t)(v <= FLT_MAX);
    }
    for (size_t k = half; k < nfft; ++k) {
        const float v = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
        p[k - half] = v;
        ok &= (uint32_t)(v <= FLT_MAX);
    }
    return ok != 0;
}

// The same from PFFFT's own output order, which spares the transform its
// final reorder: float block k (8 floats) holds the real parts, then the
// imaginary parts, of bins 4kk ... 4kk+3 with kk = k/4 + (k%4) nfft/16.  Each
// block's four powers are stored straight at their DC-centred place (nfft/2
// is a multiple of 4, so a block never straddles the wrap).  The values are
// those of the ordered path: the reorder only moves data.
//
// The finiteness test keeps one running v - v per lane, 0 while every power
// is finite and NaN from the first that is not: one vector subtraction and
// addition per block, where a compare per value would leave the vector.
bool power_centred_pffft(const float* __restrict s, float* __restrict p, size_t nfft) {
    typedef float v4f __attribute__((vector_size(16)));
    const size_t blocks = nfft / 4, quarter = nfft / 16, half = nfft / 2, mask = nfft - 1;
    v4f z = {0.0f, 0.0f, 0.0f, 0.0f};
    for (size_t k = 0; k < blocks; ++k) {
        v4f re, im;
        std::memcpy(&re, s + 8 * k, sizeof re);
        std::memcpy(&im, s + 8 * k + 4, sizeof im);
        const v4f v = re * re + im * im;  // per lane as re[l]*re[l] + im[l]*im[l]
        std::memcpy(p + ((4 * (k / 4 + (k % 4) * quarter) + half) & mask), &v, sizeof v);
        z += v - v;
    }
    return (z[0] + z[1]) + (z[2] + z[3]) == 0.0f;
}

// Windowed frame -> transform -> DC-centred power -> averager.  The frame's
// zero padding beyond n is written once at creation and never touched.  A
// frame with a non-finite power bin is counted and not folded (false).
bool fold_frame(psd_state_t* st) {
    const size_t nfft = (size_t)st->nfft;
    fft_plan_t* plan = st->fft->plan_cf32;
    float* bins = reinterpret_cast<float*>(st->transformed);
    bool finite;
    if (plan->pffft) {
        // The frame and transform buffers are 64-byte aligned, as PFFFT needs.
        pffft_transform(plan->pffft, reinterpret_cast<const float*>(st->frame), bins, plan->pffft_work,
                        PFFFT_FORWARD);
        finite = power_centred_pffft(bins, st->power, nfft);
    } else {
        fft_execute_cf32(st->fft, st->frame, nfft, st->transformed, nfft);
        finite = power_centred(bins, st->power, nfft);
    }
    if (!finite) {
        ++st->skipped;
        return false;
    }
    avg_trace_update(st->trace, st->power, st->nfft);
    return true;
}
}  // namespace

psd_state_t* psd_create(uint64_t n, double fs, uint32_t window, float beta, uint64_t pad, double full_scale,
                        uint64_t bits, uint32_t mode, double alpha) {
    return psd_create_checked(n, fs, window, beta, pad, full_scale, bits, mode, alpha, nullptr);
}

psd_state_t* psd_create_checked(uint64_t n, double fs, uint32_t window, float beta, uint64_t pad,
                                double full_scale, uint64_t bits, uint32_t mode, double alpha, uint32_t* fault) {
    if (fault) *fault = PSD_FAULT_ARGS;
    if (bits > 0) {
        if (bits > PSD_MAX_BITS) return nullptr;
        full_scale = std::ldexp(1.0, (int)(bits - 1));
    }
    if (mode > AVG_MINHOLD || n < 2 || !(fs > 0.0) || !std::isfinite(fs) || window > PSD_WIN_BLACKMAN_HARRIS ||
        !(full_scale > 0.0) || !std::isfinite(full_scale))
        return nullptr;
    // The frame must fit the transform: a product that wraps or exceeds the
    // cap is refused rather than sized modulo 2^64.
    size_t span;
    if (!ov_mul_ok((size_t)(pad ? pad : 1), (size_t)n, &span) || span > PSD_MAX_NFFT) return nullptr;
    const uint64_t nfft = next_pow_two(span);
    if (fault) *fault = PSD_FAULT_MEMORY;

    auto* st = static_cast<psd_state_t*>(std::calloc(1, sizeof(psd_state_t)));
    if (!st) return nullptr;
    st->n = n;
    st->nfft = nfft;
    st->fs = fs;
    st->full_scale = full_scale;
    st->bits = bits;
    // Every size below is bounded by PSD_MAX_NFFT, far from overflow.
    st->window = static_cast<float*>(std::malloc((size_t)n * sizeof(float)));
    st->window_iq = static_cast<float*>(aligned_block((size_t)n * 2 * sizeof(float)));
    st->frame = static_cast<cf32*>(aligned_block((size_t)nfft * sizeof(cf32)));
    st->transformed = static_cast<cf32*>(aligned_block((size_t)nfft * sizeof(cf32)));
    st->power = static_cast<float*>(aligned_block((size_t)nfft * sizeof(float)));
    st->scratch = static_cast<float*>(aligned_block((size_t)nfft * sizeof(float)));
    st->leak_db = static_cast<float*>(std::malloc(((size_t)nfft / 2 + 1) * sizeof(float)));
    if (!st->window || !st->window_iq || !st->frame || !st->transformed || !st->power || !st->scratch ||
        !st->leak_db) {
        psd_destroy(st);
        return nullptr;
    }
    std::memset(static_cast<void*>(st->frame), 0, (size_t)nfft * sizeof(cf32));
    switch (window) {
        case PSD_WIN_HANN:
            // The symmetric Hann of two points is both its zero ends: that of
            // four points without them (0.75, 0.75) keeps the frame's energy.
            if (n == 2)
                st->window[0] = st->window[1] = 0.75f;
            else
                hann_window(st->window, (size_t)n);
            break;
        case PSD_WIN_KAISER: kaiser_window(st->window, (size_t)n, beta); break;
        default: blackman_harris_window(st->window, (size_t)n); break;
    }
    double s1 = 0.0, s2 = 0.0;
    for (size_t j = 0; j < (size_t)n; ++j) {
        const double w = (double)st->window[j];
        s1 += w;
        s2 += w * w;
        st->window_iq[2 * j] = st->window_iq[2 * j + 1] = st->window[j];
    }
    if (!(s2 > 0.0) || !(s1 > 0.0) || !std::isfinite(s2)) {
        // No energy (a Kaiser beta under which every sample underflows, or
        // the infinite beta's single centre sample at an even n): every
        // read-out would divide by zero.
        if (fault) *fault = PSD_FAULT_WINDOW;
        psd_destroy(st);
        return nullptr;
    }
    st->sum_w = s1;
    st->sum_w2 = s2;
    st->enbw = (double)n * s2 / (s1 * s1);
    st->fft = fft_create(nfft, -1, 1);
    st->trace = avg_trace_create(nfft, mode, alpha);
    if (!st->fft || !st->trace) {
        psd_destroy(st);
        return nullptr;
    }
    st->real_only = 1;
    if (fault) *fault = PSD_FAULT_NONE;
    return st;
}

void psd_destroy(psd_state_t* st) {
    if (!st) return;
    fft_destroy(st->fft);
    avg_trace_destroy(st->trace);
    std::free(st->window);
    std::free(st->window_iq);
    std::free(st->frame);
    std::free(st->transformed);
    std::free(st->power);
    std::free(st->scratch);
    std::free(st->leak_db);
    std::free(st);
}

void psd_reset(psd_state_t* st) {
    avg_trace_reset(st->trace);
    st->skipped = 0;
    st->real_only = 1;
}

size_t psd_state_bytes(const psd_state_t* st) { return avg_trace_state_bytes(st->trace) + OV_BLOB_HDR_SIZE; }

void psd_get_state(const psd_state_t* st, uint8_t* out) {
    ov_blob_write_hdr(out, MAGIC, VERSION, psd_state_bytes(st));
    avg_trace_get_state(st->trace, out + OV_BLOB_HDR_SIZE);
}

int psd_check_state(const psd_state_t* st, const uint8_t* blob, size_t len) {
    if (!ov_blob_check_hdr(blob, len, MAGIC, VERSION, psd_state_bytes(st))) return OV_EINVAL;
    return avg_trace_check_state(st->trace, blob + OV_BLOB_HDR_SIZE, len - OV_BLOB_HDR_SIZE);
}

int psd_set_state(psd_state_t* st, const uint8_t* blob, size_t len) {
    if (psd_check_state(st, blob, len) != OV_OK) return OV_EINVAL;
    const int rc = avg_trace_set_state(st->trace, blob + OV_BLOB_HDR_SIZE, len - OV_BLOB_HDR_SIZE);
    // The blob does not say whether its frames were real: only an empty
    // trace is known to be.
    if (rc == OV_OK) st->real_only = st->trace->count == 0;
    return rc;
}

namespace {
// Folds the whole frames of x through `window` (window_cf32 or window_f32).
template <class T, class Window>
uint64_t accumulate(psd_state_t* st, const T* x, uint64_t count, Window window) {
    const size_t n = (size_t)st->n;
    const uint64_t frames = count / st->n;
    bool folded = false;
    for (uint64_t k = 0; k < frames; ++k) {
        window(st, reinterpret_cast<const float*>(x + k * n), reinterpret_cast<float*>(st->frame));
        folded |= fold_frame(st);
    }
    return folded ? st->nfft : 0;
}
}  // namespace

uint64_t psd_accumulate(psd_state_t* st, const cf32* x, uint64_t count) {
    const uint64_t r = accumulate(st, x, count, window_cf32);
    if (r) st->real_only = 0;
    return r;
}

uint64_t psd_accumulate_real(psd_state_t* st, const float* x, uint64_t count) {
    return accumulate(st, x, count, window_f32);
}

uint64_t psd_db_max_out(const psd_state_t* st) { return st->nfft; }
uint64_t psd_power_onesided_max_out(const psd_state_t* st) { return st->nfft / 2 + 1; }
double psd_rbw(const psd_state_t* st) { return st->fs * st->enbw / (double)st->n; }

uint64_t psd_power_twosided(psd_state_t* st, float* out, uint64_t cap) {
    if (!stage(st)) return 0;
    const uint64_t m = cap < st->nfft ? cap : st->nfft;
    const double g2 = st->sum_w * st->sum_w;
    for (size_t i = 0; i < (size_t)m; ++i) out[i] = (float)((double)st->power[i] / g2);
    return m;
}

uint64_t psd_power_onesided(psd_state_t* st, float* out, uint64_t cap) {
    if (!stage(st)) return 0;
    const size_t c = (size_t)st->nfft / 2;
    const uint64_t m = cap < c + 1 ? cap : c + 1;
    if (m == 0) return 0;
    const double g2 = st->sum_w * st->sum_w;
    const float* p = st->power;
    out[0] = (float)((double)p[c] / g2);
    const size_t folded = (size_t)m < c ? (size_t)m : c;
    for (size_t k = 1; k < folded; ++k) out[k] = (float)(((double)p[c - k] + (double)p[c + k]) / g2);
    if (m > c) out[c] = (float)((double)p[0] / g2);
    return m;
}

uint64_t psd_db(psd_state_t* st, float* out, uint64_t cap) {
    if (!stage(st)) return 0;
    const uint64_t m = cap < st->nfft ? cap : st->nfft;
    const double g = st->sum_w * st->full_scale;
    power_db(st->power, (size_t)m, g * g, 0.0, out);
    return m;
}

uint64_t psd_dbhz(psd_state_t* st, float* out, uint64_t cap) {
    if (!stage(st)) return 0;
    const uint64_t m = cap < st->nfft ? cap : st->nfft;
    const double g = st->sum_w * st->full_scale;
    const double rbw_db = 10.0 * std::log10(st->fs * st->sum_w2 / (st->sum_w * st->sum_w));
    power_db(st->power, (size_t)m, g * g, rbw_db, out);
    return m;
}

// ---- measurements ----------------------------------------------------------
uint64_t psd_band_power_max_out(const psd_state_t*) { return 0; }

uint64_t psd_band_power(psd_state_t* st, const double* edges, uint64_t n_edges, float* out, uint64_t cap) {
    if (!stage(st)) return 0;
    const uint64_t bands = n_edges / 2;
    const uint64_t k = bands < cap ? bands : cap;
    for (size_t i = 0; i < (size_t)k; ++i) out[i] = (float)to_db(band_lin(st, edges[2 * i], edges[2 * i + 1]));
    return k;
}

double psd_total_band_power(psd_state_t* st, const double* edges, uint64_t n_edges) {
    if (!stage(st)) return -200.0;
    double sum = 0.0;
    for (size_t i = 0; i < (size_t)(n_edges / 2); ++i) sum += band_lin(st, edges[2 * i], edges[2 * i + 1]);
    return to_db(sum);
}

double psd_occupied_bw(psd_state_t* st, double fraction) {
    if (!stage(st)) return 0.0;
    // `transformed` (nfft cf32) holds nfft doubles; no transform runs until the next
    // accumulate overwrites it.
    double* lin = reinterpret_cast<double*>(static_cast<void*>(st->transformed));
    const double g2 = st->sum_w * st->sum_w;
    for (size_t i = 0; i < (size_t)st->nfft; ++i) lin[i] = (double)st->power[i] / g2;
    return obw_from_power(lin, (size_t)st->nfft, st->fs, fraction);
}

namespace {
// Median of the Gamma(k, 1) distribution (half of a chi-square with 2k
// degrees of freedom): the root of P(k, x) = 1/2.  For k <= 64 by Newton's
// method on the Poisson form Q(k, x) = e^-x sum_{j<k} x^j / j!, from Choi's
// expansion; beyond, the expansion itself, k - 1/3 + 8/(405k) + 184/(25515k^2)
// + 2248/(3444525k^3), whose next term is below 1e-9 of the median there.
double gamma_median(uint64_t k) {
    const double K = (double)k;
    double x = K - 1.0 / 3.0 + 8.0 / (405.0 * K) + 184.0 / (25515.0 * K * K) + 2248.0 / (3444525.0 * K * K * K);
    if (k > 64) return x;
    for (int it = 0; it < 8; ++it) {
        double term = 1.0, sum = 1.0;  // x^j / j!, j = 0 ... k - 1
        for (uint64_t j = 1; j < k; ++j) {
            term *= x / (double)j;
            sum += term;
        }
        const double q = sum * std::exp(-x);                 // Q(k, x) = 1 - P(k, x)
        const double dens = term * std::exp(-x);             // x^(k-1) e^-x / (k-1)!
        const double step = (0.5 - q) / dens;                // P - 1/2 = 1/2 - Q
        x -= step;
        if (std::fabs(step) < 1e-15 * x) break;
    }
    return x;
}
}  // namespace

double psd_median_bias_db(uint64_t frames) {
    if (frames == 0) return 0.0;
    return 10.0 * std::log10((double)frames / gamma_median(frames));
}

namespace {
// The noise floor from the dB trace D in `scratch`: its median, raised by the
// median's bias for a running mean of `count` frames (see psd.h).  A median
// at the -200 dB floor (silence) stays there.
double floor_of(psd_state_t* st) {
    // The staged P is not needed once D is built: it becomes the median's copy.
    double m = noise_floor_db_into(st->scratch, (size_t)st->nfft, st->power);
    if (st->trace->mode == AVG_MEAN && m > -200.0) m += psd_median_bias_db(st->trace->count);
    return m;
}
}  // namespace

double psd_noise_floor(psd_state_t* st) {
    if (!stage(st)) return 0.0;
    build_db(st);
    return floor_of(st);
}

double psd_snr(psd_state_t* st, double lo_hz, double hi_hz) {
    if (!stage(st)) return 0.0;
    build_db(st);
    const double floor = floor_of(st);
    size_t a, b;
    if (!band_bins(st, lo_hz, hi_hz, &a, &b)) return 0.0;
    float mx = st->scratch[a];
    for (size_t j = a + 1; j <= b; ++j)
        if (st->scratch[j] > mx) mx = st->scratch[j];
    return (double)mx - floor;
}

namespace {
// Slack of the leakage bound over the window's sampled transform, dB: lobe
// maxima between the half-bin samples, and float32 rounding of the trace.
constexpr double LEAK_SLACK_DB = 1.0;
// A real input's image whose leakage onto the carrier's bins stays below
// this moves them by under 0.09 dB, a tenth of the slack.
constexpr double IMAGE_NEAR_DB = -40.0;

// |W|^2 of the window's transform at bins k + shift (k = 0 ... nfft - 1, DC
// at 0), left in `transformed` as single-precision (re, im): the window,
// modulated by the shift, transformed from `frame`.  Only frame[0, n) is
// written, so its zero padding stays; both buffers are staging between
// frames.
// With `rotate` the modulation is a phasor turned by one step per sample (set
// afresh every 64 samples, a few ulp from the cosines and sines) instead of
// a cosine and a sine per sample, which dominated each sfdr's cost.
void window_transform(psd_state_t* st, double shift, bool rotate = false) {
    const size_t n = (size_t)st->n, nfft = (size_t)st->nfft;
    if (rotate) {
        const double step = -2.0 * M_PI * shift / (double)nfft;
        const std::complex<double> turn = std::polar(1.0, step);
        std::complex<double> ph = 1.0;
        for (size_t j = 0; j < n; ++j) {
            if ((j & 63) == 0) ph = std::polar(1.0, step * (double)j);
            const double w = (double)st->window[j];
            st->frame[j] = cf32((float)(w * ph.real()), (float)(w * ph.imag()));
            ph *= turn;
        }
    } else {
        for (size_t j = 0; j < n; ++j) {
            const double a = -2.0 * M_PI * shift * (double)j / (double)nfft;
            const double w = (double)st->window[j];
            st->frame[j] = cf32((float)(w * std::cos(a)), (float)(w * std::sin(a)));
        }
    }
    fft_execute_cf32(st->fft, st->frame, nfft, st->transformed, nfft);
}

double bin_power(const psd_state_t* st, size_t k) { return std::norm(std::complex<double>(st->transformed[k])); }

// leak_db[d], for each circular bin offset d = 0 ... nfft/2: how far above
// the carrier's bin level the window's own leakage can lift a bin d bins
// away, dB.  A tone lies within half a bin of its bin, so a bin d away shows
// the window's transform somewhere in [d - 1/2, d + 1/2] bins from the tone,
// and the carrier's bin reads at most the half-bin scalloping loss below the
// tone.  The bound is the strongest |W|^2 at offsets of d - 1 bins or more,
// sampled at half bins (whole bins, then the window shifted by half a bin),
// relative to |W(0)|^2, plus that loss and LEAK_SLACK_DB.  Taking every
// offset beyond makes it fall monotonically, which also covers lobe maxima
// between the samples.  Two transforms of the window; the trace is untouched.
void leakage_bound(psd_state_t* st) {
    const size_t nfft = (size_t)st->nfft, half = nfft / 2;
    float* g = st->leak_db;  // linear |W|^2 by offset, then the bound in dB
    window_transform(st, 0.0);
    const double w0 = bin_power(st, 0);
    for (size_t d = 0; d <= half; ++d) g[d] = (float)std::max(bin_power(st, d), bin_power(st, (nfft - d) % nfft));
    window_transform(st, 0.5);
    // Offset d + 1/2 is bin d of the shifted transform, and -(d + 1/2) its bin
    // nfft - 1 - d; each sample serves the whole offsets on both sides.
    const double scallop = w0 / std::max(bin_power(st, 0), bin_power(st, nfft - 1));
    for (size_t d = 0; d < half; ++d) {
        const float v = (float)std::max(bin_power(st, d), bin_power(st, nfft - 1 - d));
        g[d] = std::max(g[d], v);
        g[d + 1] = std::max(g[d + 1], v);
    }
    for (size_t d = half; d-- > 0;) g[d] = std::max(g[d], g[d + 1]);  // strongest at d or beyond
    for (size_t d = half; d >= 1; --d) g[d] = g[d - 1];               // ... at d - 1 or beyond
    const double lift = 10.0 * std::log10(scallop) + LEAK_SLACK_DB;
    for (size_t d = 0; d <= half; ++d) {
        const double r = (double)g[d] / w0;
        g[d] = (float)(10.0 * std::log10(r > 1e-30 ? r : 1e-30) + lift);
    }
    st->leak_ready = 1;
}

// |W(nu)|^2 of the window, nu in bins of the nfft grid, summed directly in
// double (the phasor recomputed every 256 terms so its error stays small),
// at two offsets in one pass.
void window_power_at(const psd_state_t* st, double nu0, double nu1, double* l0, double* l1) {
    const size_t n = (size_t)st->n;
    const double a0 = -2.0 * M_PI * nu0 / (double)st->nfft, a1 = -2.0 * M_PI * nu1 / (double)st->nfft;
    const std::complex<double> r0 = std::polar(1.0, a0), r1 = std::polar(1.0, a1);
    std::complex<double> p0 = 1.0, p1 = 1.0, s0 = 0.0, s1 = 0.0;
    for (size_t j = 0; j < n; ++j) {
        if ((j & 255) == 0) {
            p0 = std::polar(1.0, a0 * (double)j);
            p1 = std::polar(1.0, a1 * (double)j);
        }
        const double w = (double)st->window[j];
        s0 += w * p0;
        s1 += w * p1;
        p0 *= r0;
        p1 *= r1;
    }
    *l0 = std::norm(s0);
    *l1 = std::norm(s1);
}

// The carrier's distance x in [0, 1/2] bin from its bin towards its stronger
// neighbour, from that neighbour's level relative to the carrier bin's,
// rel_db: the root of 10 log10(|W(1 - x)|^2 / |W(x)|^2) = rel_db, which rises
// with x through the main lobe.  Regula falsi (Illinois) in the bracket,
// bisecting while an end is not finite (|W(1)| = 0 for the rectangular
// window without padding).
double carrier_offset(const psd_state_t* st, double rel_db) {
    if (!(rel_db < 0.0)) return rel_db >= 0.0 ? 0.5 : 0.0;
    auto h = [&](double x) {
        double lx, l1x;
        window_power_at(st, x, 1.0 - x, &lx, &l1x);
        return 10.0 * std::log10(l1x / lx) - rel_db;  // -inf where W(1 - x) = 0
    };
    double lo = 0.0, hi = 0.5, hlo = h(lo), hhi = 0.0 - rel_db;
    if (!(hlo < 0.0)) return 0.0;
    int side = 0;
    for (int it = 0; it < 60 && hi - lo > 1e-9; ++it) {
        double x = 0.5 * (lo + hi);
        if (std::isfinite(hlo)) x = hi - hhi * (hi - lo) / (hhi - hlo);
        if (!(x > lo && x < hi)) x = 0.5 * (lo + hi);
        const double hx = h(x);
        if (std::fabs(hx) < 1e-6) return x;  // a millionth of a dB: x to well under 1e-6 bin
        if (hx < 0.0) {
            lo = x, hlo = hx;
            if (side < 0) hhi *= 0.5;
            side = -1;
        } else {
            hi = x, hhi = hx;
            if (side > 0) hlo *= 0.5;
            side = 1;
        }
    }
    return 0.5 * (lo + hi);
}

// Bin k of the dB trace is a peak above min_db (the test of find_peaks_f32),
// its neighbours taken around the circle: bin 0 (-fs/2) follows nfft - 1.
inline bool is_peak(const float* db, size_t k, size_t mask, float min_db) {
    return db[k] > min_db && db[k] > db[(k - 1) & mask] && db[k] >= db[(k + 1) & mask];
}

// The refined level find_peak_at gives at bin k (the same float arithmetic),
// with the neighbours taken around the circle.
inline float peak_level(const float* db, size_t k, size_t mask) {
    const float ym = db[(k - 1) & mask], y0 = db[k], yp = db[(k + 1) & mask];
    const float den = (ym - 2.0f * y0) + yp;
    float d = den != 0.0f ? 0.5f * (ym - yp) / den : 0.0f;
    if (std::isnan(d)) d = 0.0f;
    if (d < -0.5f) d = -0.5f;
    if (d > 0.5f) d = 0.5f;
    return y0 + (-0.25f * (ym - yp)) * d;
}

// Whether the peak at bin kc (DC or fs/2) of a real input's trace is a
// single component on its bin: its neighbours half a frame bin and a frame
// bin away (nfft / 2n and nfft / n transform bins, at least 1 and 2) stand
// where the window's transform puts them for a tone on the bin, within
// 0.5 dB.  A tone off the bin by a fraction of a frame bin merges with its
// mirror image into a wider or narrower lump.  A neighbour the model puts
// more than 40 dB down (a null, or where noise may rule) is not checked.
bool dc_alone(const psd_state_t* st, const float* db, size_t kc, size_t mask) {
    const double ratio = (double)st->nfft / (double)st->n;
    const size_t d1 = std::max<size_t>(1, (size_t)std::lround(0.5 * ratio));
    const size_t d2 = std::max<size_t>(d1 + 1, (size_t)std::lround(ratio));
    double l0, l1, l2, unused;
    window_power_at(st, 0.0, (double)d1, &l0, &l1);
    window_power_at(st, (double)d2, (double)d2, &l2, &unused);
    auto fits = [&](double lk, size_t d) {
        const double model = 10.0 * std::log10(lk / l0 > 1e-30 ? lk / l0 : 1e-30);
        const double rel = (double)db[(kc + d) & mask] - (double)db[kc];
        return model < -40.0 || std::fabs(rel - model) <= 0.5;
    };
    return fits(l1, d1) && fits(l2, d2);
}

// Level ratio, dB, of two leakages with their amplitudes added: the most
// their sum can reach whatever their phases.
inline double added_db(double a_db, double b_db) {
    return 20.0 * std::log10(std::pow(10.0, a_db / 20.0) + std::pow(10.0, b_db / 20.0));
}
}  // namespace

double psd_sfdr(psd_state_t* st, float min_db) {
    if (!stage(st)) return 0.0;
    if (!st->leak_ready) leakage_bound(st);
    build_db(st);
    const float* db = st->scratch;
    const size_t nfft = (size_t)st->nfft, mask = nfft - 1, half = nfft / 2;
    if (nfft < 3) return 0.0;
    // A real input's two halves mirror each other: the search keeps to the
    // non-negative frequencies, index 0 (fs/2) then DC ... nfft - 1.
    const bool real = st->real_only != 0;
    auto next = [&](size_t k) { return real && k == 0 ? half : k + 1; };
    // The carrier: the strongest refined peak, the lowest bin among equals
    // (find_peaks_f32's order).  The peaks' bins are kept for the second
    // walk in `power`, free once D is built (at most nfft/2 of them, each
    // below 2^26).
    uint32_t* bins = reinterpret_cast<uint32_t*>(st->power);
    size_t m = 0, kc = 0;
    bool have = false;
    float carrier = 0.0f;
    for (size_t k = 0; k < nfft; k = next(k)) {
        if (!is_peak(db, k, mask, min_db)) continue;
        bins[m++] = (uint32_t)k;
        const float v = peak_level(db, k, mask);
        if (!std::isnan(v) && (!have || v > carrier)) {
            carrier = v;
            kc = k;
            have = true;
        }
    }
    if (!have) return 0.0;
    // For real input the carrier's image (unless the carrier is its own, at
    // DC or fs/2) leaks onto the searched half as well: a peak's leakage is
    // the carrier's at its offset and the image's, which is the carrier's at
    // the peak's mirror bin.
    const bool image = real && kc != 0 && kc != half;
    auto mirror = [&](size_t k) { return (nfft - k) & mask; };
    // The strongest other peak that rises above the carrier's leakage.  The
    // bound by offset alone holds for the worst offset of the carrier from its
    // bin, and would hide a spur that a carrier on its bin (coherent sampling)
    // does not leak onto at all: a peak within it is leakage only when it is
    // also within the carrier's own leakage at its offset, read off its
    // stronger neighbour (the window's transform shifted by that offset, in
    // `transformed`, bin j: the level j bins from the carrier's bin relative
    // to the tone).  That transform is made only for a peak that would
    // otherwise be the strongest spur so far.
    const float* leak = st->leak_db;
    double base = (double)db[kc];
    auto offset = [&](size_t k) {
        const size_t d = (k - kc) & mask;
        return d > nfft - d ? nfft - d : d;
    };
    // A carrier on DC or fs/2 is its own image only when it is one
    // component on its bin; a tone within a bin of it merges there with its
    // image, and their sum, which may nearly cancel on the carrier's bin,
    // bounds no leakage (see dc_alone).
    // An image close enough to reach the carrier's bin and neighbours (its
    // leakage there, amplitude a relative to the carrier's bin, above
    // IMAGE_NEAR_DB) can pull the carrier's bin below the tone by up to
    // -20 log10(1 - a) more, and bends the neighbour the carrier's offset is
    // read from: the bound is then raised by that much, and the offset-exact
    // test (a single tone's model) is not made.  With the image inside the
    // carrier's main lobe (a >= 1) nothing is known to rise above leakage.
    bool near = false;
    if (real && !image && !dc_alone(st, db, kc, mask)) return 0.0;
    if (image) {
        const size_t d = offset(mirror(kc));
        const double a = std::pow(10.0, (double)leak[d > 0 ? d - 1 : 0] / 20.0);
        if (a >= 1.0) return 0.0;
        if (20.0 * std::log10(a) > IMAGE_NEAR_DB) {
            near = true;
            base -= 20.0 * std::log10(1.0 - a);
        }
    }
    auto clear = [&](size_t k) {
        const double own = (double)leak[offset(k)];
        if (!image) return (double)db[k] > base + own;
        // The added amplitudes lie between the stronger leakage and 6.02 dB
        // above it: the logarithms only for a level in between.
        const double other = (double)leak[offset(mirror(k))], hi = std::max(own, other);
        if (!((double)db[k] > base + hi)) return false;
        if ((double)db[k] > base + hi + 6.03) return true;
        return (double)db[k] > base + added_db(own, other);
    };
    bool found = false;
    float spur = 0.0f;
    for (size_t i = 0; i < m; ++i) {
        const size_t k = bins[i];
        if (k == kc || !clear(k)) continue;
        const float v = peak_level(db, k, mask);
        if (!std::isnan(v) && (!found || v > spur)) {
            spur = v;
            found = true;
        }
    }
    bool shifted = false;
    double at_carrier = 0.0;
    for (size_t i = 0; i < m; ++i) {
        const size_t k = bins[i];
        if (near || k == kc || clear(k)) continue;
        const float v = peak_level(db, k, mask);
        if (std::isnan(v) || (found && !(v > spur))) continue;
        if (!shifted) {
            const int side = db[(kc + 1) & mask] >= db[(kc - 1) & mask] ? 1 : -1;
            const double x = carrier_offset(st, (double)db[(kc + (size_t)side) & mask] - base);
            window_transform(st, -(double)side * x, true);
            at_carrier = bin_power(st, 0);
            shifted = true;
        }
        double r = bin_power(st, (k - kc) & mask) / at_carrier;
        if (image) {
            const double r2 = bin_power(st, (mirror(k) - kc) & mask) / at_carrier;
            r = (std::sqrt(r) + std::sqrt(r2)) * (std::sqrt(r) + std::sqrt(r2));
        }
        if (!((double)db[k] > base + 10.0 * std::log10(r > 1e-30 ? r : 1e-30) + LEAK_SLACK_DB)) continue;
        spur = v;
        found = true;
    }
    return found ? (double)(carrier - spur) : 0.0;
}
