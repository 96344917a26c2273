#include "resample/resamp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "resample/nco.h"
#include "resample/resamp_kernels.h"
#include "resample/resamp_push.h"

namespace {

using ov_resamp::arm_dot;
using ov_resamp::arm_ptr;
using ov_resamp::hist_push;

const char RSMP_MAGIC[4] = {'R', 'S', 'M', 'P'};
constexpr uint16_t RSMP_VERSION = 2;
constexpr size_t RSMP_FIXED = 40;  // header and scalar fields

constexpr double TWO32 = 4294967296.0;

inline uint64_t acc2_len(uint64_t taps) { return taps > 1 ? taps - 1 : 1; }

// Block-form increment: 2^32/ratio modulo 2^32 when interpolating (0 for
// ratio 1), ratio*2^32 when decimating; truncated, 0 when not positive.
uint32_t block_step(double ratio) {
    if (ratio >= 1.0) return ov_f2u32(std::fmod(TWO32 / ratio, TWO32));
    return ov_f2u32(ratio * TWO32);
}

// I0 by its power series, as the window design needs it: terms until one
// falls below 1e-20 of the running sum, 29 at most.
double bessel_i0(double x) {
    double q = x * 0.5, t = 1.0, sum = 1.0;
    for (int k = 1; k <= 29; ++k) {
        double f = q / k;
        t *= f * f;
        sum += t;
        if (t < 1e-20 * sum) break;
    }
    return sum;
}

// Kaiser-windowed sinc (beta 5.65326) over T*P + 1 points with cutoff c
// times the input Nyquist rate: zero crossings every P/c points, scaled by c
// for unit gain at zero frequency; arm p, tap j is point p + P*j.  The default
// bank is P = 4096, T = 19, c = 1 (the multiplications by 1 are exact).
float* kaiser_sinc_bank(uint64_t P, uint64_t T, double c) {
    float* bank = (float*)std::malloc(P * T * sizeof(float));
    if (!bank) return nullptr;
    const double beta = 5.65326, inv_i0_beta = 0.020388000239333882;
    const double last = (double)(P * T), centre = (double)(P * T / 2);
    const double pi = 3.14159265358979323846;
    for (uint64_t p = 0; p < P; ++p) {
        for (uint64_t j = 0; j < T; ++j) {
            double i = (double)(p + P * j);
            double a = i * (2.0 / last) - 1.0;
            double w = bessel_i0(beta * std::sqrt(std::fmax(0.0, 1.0 - a * a))) * inv_i0_beta;
            double u = (i - centre) * pi * c / (double)P;
            double s = (i == centre) ? 1.0 : std::sin(u) / u;
            bank[p * T + j] = (float)(w * s * c);
        }
    }
    return bank;
}

size_t blob_bytes(uint64_t hist_size, uint64_t taps) {
    return RSMP_FIXED + 16 * hist_size + 8 * taps + (taps >= 2 ? 8 * (taps - 1) : 0);
}

}  // namespace

// The arm is the top phase_bits of a 32-bit phase, so the arm count must be
// a power of two; the caps bound the bank and every blob size.
static bool params_ok(uint64_t num_phases, uint64_t taps, const float* bank, double ratio) {
    return bank != nullptr && num_phases >= RESAMP_MIN_PHASES && num_phases <= RESAMP_MAX_PHASES &&
           (num_phases & (num_phases - 1)) == 0 && taps >= 1 && taps <= RESAMP_MAX_TAPS &&
           num_phases * taps <= RESAMP_MAX_BANK && ratio > 0.0;  // also refuses NaN
}

resamp* resamp_create_owned(uint64_t num_phases, uint64_t taps, float* bank, double ratio) {
    bool ok = params_ok(num_phases, taps, bank, ratio);
    resamp* r = ok ? (resamp*)std::calloc(1, sizeof(resamp)) : nullptr;
    if (!r) {
        std::free(bank);
        return nullptr;
    }
    r->ratio = ratio;
    r->num_phases = num_phases;
    r->taps = taps;
    uint32_t b = 0;
    while (((uint64_t)1 << b) < num_phases) ++b;
    r->phase_bits = b;
    r->up = ratio >= 1.0 ? 1 : 0;
    r->bank = bank;
    r->phase_step = block_step(ratio);
    uint64_t hs = 1;
    while (hs < taps) hs <<= 1;
    r->hist_size = hs;
    r->hist_mask = hs - 1;
    r->hist = (cf32*)std::malloc(2 * hs * sizeof(cf32));
    r->acc = (cf32*)std::malloc(taps * sizeof(cf32));
    r->acc2 = (cf32*)std::malloc(acc2_len(taps) * sizeof(cf32));
    if (!r->hist || !r->acc || !r->acc2) {
        resamp_destroy(r);
        return nullptr;
    }
    resamp_reset(r);
    return r;
}

resamp* resamp_create_bank(uint64_t num_phases, uint64_t taps, const float* bank, double ratio) {
    // Refused before the copy, so no more than a valid bank's entries is read.
    if (!params_ok(num_phases, taps, bank, ratio)) return nullptr;
    size_t n = num_phases * taps;  // bounded by the caps
    float* copy = (float*)std::malloc(n * sizeof(float));
    if (!copy) return nullptr;
    std::memcpy(copy, bank, n * sizeof(float));
    return resamp_create_owned(num_phases, taps, copy, ratio);
}

resamp* resamp_create(double ratio) {
    if (!(ratio > 0.0)) return nullptr;
    float* bank = kaiser_sinc_bank(RESAMP_DEFAULT_PHASES, RESAMP_DEFAULT_TAPS, 1.0);
    if (!bank) return nullptr;
    return resamp_create_owned(RESAMP_DEFAULT_PHASES, RESAMP_DEFAULT_TAPS, bank, ratio);
}

// The default design stretched by 1/c: the same zero crossings per tap span
// and the same fraction of an output sample per arm, so the transition band
// and the phase resolution keep their size relative to the output rate.
resamp* resamp_create_bandlimited(double ratio) {
    if (!(ratio > 0.0)) return nullptr;
    if (ratio >= 1.0) return resamp_create(ratio);
    const double c = ratio > RESAMP_MIN_CUTOFF ? ratio : RESAMP_MIN_CUTOFF;
    uint64_t P = RESAMP_DEFAULT_PHASES;
    for (double k = 1.0 / c; k >= 2.0; k *= 0.5) P >>= 1;
    // (A ratio a hair below 1, as plans near a power of two leave, keeps 19.)
    const uint64_t T = (uint64_t)std::ceil((double)RESAMP_DEFAULT_TAPS / c - 1e-6);
    float* bank = kaiser_sinc_bank(P, T, c);
    if (!bank) return nullptr;
    return resamp_create_owned(P, T, bank, ratio);
}

void resamp_destroy(resamp* r) {
    if (!r) return;
    std::free(r->acc2);
    std::free(r->acc);
    std::free(r->hist);
    std::free(r->bank);
    std::free(r);
}

void resamp_reset(resamp* r) {
    r->phase_acc = r->ctrl_acc = r->countdown = r->pending = 0;
    r->hist_idx = 0;
    std::memset((void*)r->hist, 0, 2 * r->hist_size * sizeof(cf32));
    std::memset((void*)r->acc, 0, r->taps * sizeof(cf32));
    std::memset((void*)r->acc2, 0, acc2_len(r->taps) * sizeof(cf32));
}

double resamp_get_ratio(const resamp* r) { return r->ratio; }
uint64_t resamp_get_taps(const resamp* r) { return r->taps; }
double resamp_get_ctrl_acc(const resamp* r) { return (double)r->ctrl_acc * (1.0 / TWO32); }

static uint64_t execute_up(resamp* r, const cf32* in, uint64_t n_in, cf32* out, uint64_t cap) {
    uint64_t i = 0, w = 0;
    while (w < cap && i < n_in) {
        out[w++] = arm_dot(r, r->phase_acc);
        uint32_t old = r->phase_acc;
        r->phase_acc = old + r->phase_step;
        if (r->phase_step == 0 || r->phase_acc < old) hist_push(r, in[i++]);
    }
    return w;
}

// Transposed form: each input is spread over the taps of its arm, reversed,
// into the current period's partial sums; an output closes the period.
static uint64_t execute_down(resamp* r, const cf32* in, uint64_t n_in, cf32* out, uint64_t cap) {
    const uint64_t T = r->taps;
    const float gain = (float)r->ratio;
    cf32* acc = r->acc;
    cf32* acc2 = r->acc2;
    uint64_t w = 0;
    for (uint64_t i = 0; i < n_in && w < cap; ++i) {
        float gr = in[i].real() * gain, gi = in[i].imag() * gain;
        const float* h = arm_ptr(r, r->phase_acc);
        float* a = (float*)acc;
        for (uint64_t k = 0; k < T; ++k) {
            float c = h[T - 1 - k];
            a[2 * k] += c * gr;
            a[2 * k + 1] += c * gi;
        }
        uint32_t old = r->phase_acc;
        r->phase_acc = old + r->phase_step;
        if (r->phase_step != 0 && r->phase_acc >= old) continue;
        cf32 y = acc[0];
        if (T >= 2) {
            y += acc2[0];
            for (uint64_t m = 1; m + 1 < T; ++m) acc2[m - 1] = acc2[m] + acc[m];
            acc2[T - 2] = acc[T - 1];
        }
        std::memset((void*)acc, 0, T * sizeof(cf32));
        out[w++] = y;
    }
    return w;
}

uint64_t resamp_execute(resamp* r, const cf32* in, uint64_t n_in, cf32* out, uint64_t cap) {
    if (n_in == 0 || cap == 0) return 0;
    return r->up ? execute_up(r, in, n_in, out, cap) : execute_down(r, in, n_in, out, cap);
}

// A live countdown never exceeds the largest step (1e6 inputs per output)
// plus its carry.
constexpr uint32_t RESAMP_MAX_COUNTDOWN = 1000001;

// The step of a new rate control, clamped to a rate of 1e-6 (NaN included);
// the per-sample push itself is inline in resamp_push.h.
void resamp_ctrl_step_compute(resamp* r, double ctrl, uint64_t key) {
    double rate = r->ratio + ctrl;
    double step = 1.0 / (rate > 1e-6 ? rate : 1e-6);
    double whole = std::floor(step);
    r->ctrl_frac = nco_freq_to_inc(step - whole);
    r->ctrl_whole = ov_f2u32(whole);  // at most 1e6
    r->ctrl_step = (double)r->ctrl_whole + (double)r->ctrl_frac * 0x1p-32;
    r->ctrl_key = key;
    r->ctrl_valid = 1;
}

uint64_t resamp_push_ctrl(resamp* r, cf32 x, double ctrl, cf32* out, uint64_t cap) {
    return ov_resamp::push_ctrl(r, x, ctrl, out, cap);
}

size_t resamp_state_bytes(const resamp* r) { return blob_bytes(r->hist_size, r->taps); }

size_t resamp_get_state(const resamp* r, uint8_t* p) {
    size_t len = resamp_state_bytes(r);
    ov_blob_write_hdr(p, RSMP_MAGIC, RSMP_VERSION, len);
    ov_wr w{p};
    w.u32(r->phase_acc);
    w.u64(r->hist_idx);
    w.u32(r->ctrl_acc);
    w.u32(r->countdown);
    w.u32(r->pending);
    w.bytes(r->hist, 2 * r->hist_size * sizeof(cf32));
    w.bytes(r->acc, r->taps * sizeof(cf32));
    if (r->taps >= 2) w.bytes(r->acc2, (r->taps - 1) * sizeof(cf32));
    return len;
}

int resamp_check_state(const resamp* r, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, RSMP_MAGIC, RSMP_VERSION, resamp_state_bytes(r)))
        return OV_EINVAL;
    ov_rd rd{p};
    rd.skip(4);
    if (rd.u64() > r->hist_mask) return OV_EINVAL;  // hist_idx indexes the history
    rd.skip(4);
    // A live countdown never exceeds the largest step (1e6 inputs per output)
    // plus its carry; a larger one would only make a push spin.
    if (rd.u32() > RESAMP_MAX_COUNTDOWN) return OV_EINVAL;
    // Inputs pushed ahead of their turn sit in the history, which holds
    // hist_size of them; more would replay stale history for a long time.
    if (rd.u32() > r->hist_size) return OV_EINVAL;
    return OV_OK;
}

int resamp_set_state(resamp* r, const uint8_t* p, size_t len) {
    if (resamp_check_state(r, p, len) != OV_OK) return OV_EINVAL;
    ov_rd rd{p};
    r->phase_acc = rd.u32();
    r->hist_idx = rd.u64();
    r->ctrl_acc = rd.u32();
    r->countdown = rd.u32();
    r->pending = rd.u32();
    rd.bytes(r->hist, 2 * r->hist_size * sizeof(cf32));
    rd.bytes(r->acc, r->taps * sizeof(cf32));
    if (r->taps >= 2) rd.bytes(r->acc2, (r->taps - 1) * sizeof(cf32));
    return OV_OK;
}
