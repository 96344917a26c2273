// Carrier acquisition core: construction and dwell sizing, block feeding with
// a carry, the ratio test and parabolic refinement, reset and the blob.
#include "acquire/carrier_acq.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "detection/det_stats.h"
#include "runtime/ov_core.h"

using cf32 = std::complex<float>;

namespace {

constexpr char MAGIC[4] = {'C', 'A', 'Q', 'R'};
constexpr uint16_t VERSION = 1;
constexpr size_t OWN_BYTES = 72;  // header and the fields before the nested blobs
constexpr int DWELL_MAX = 100000;
// Rounding allowance of the correlation, in units of FLT_EPSILON per radix-2 stage.
constexpr float ROUNDING_ULPS = 4.0f;
// Share of a resolution bin the predicted spread may use; the rest absorbs
// the parabolic refinement's own bias and the tail beyond the Gaussian model.
constexpr double ACC_SHARE = 0.75;

// Fixed dwell: the least block count whose modelled detection probability at
// the design SNR reaches pd, raised to the count that makes the estimate
// accurate there; DWELL_MAX when neither fits.
uint64_t size_dwell(const carrier_acq* a, double pd) {
    if (!(a->design_snr > 0.0) || a->model.degenerate) return DWELL_MAX;
    auto pd_at = [&](uint64_t k) {
        return acq_model_pd(&a->model, a->design_snr, k, acq_model_threshold(&a->model, a->pfa, k));
    };
    uint64_t det = DWELL_MAX;
    if (pd_at(DWELL_MAX) >= pd) {
        uint64_t lo = 1, hi = DWELL_MAX;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (pd_at(mid) >= pd) hi = mid; else lo = mid + 1;
        }
        det = lo;
    }
    const double acc = std::ceil(acq_model_blocks_for_accuracy(&a->model, a->design_snr, a->acc_z, a->acc_lags));
    const uint64_t acc_k = !(acc < (double)DWELL_MAX) ? DWELL_MAX : acc < 1.0 ? 1 : (uint64_t)acc;
    return det > acc_k ? det : acc_k;
}

uint64_t limit_of(const carrier_acq* a) { return a->sequential ? a->max_n_blocks : a->dwell_target; }

// Whether a detection with statistic stat may be declared now.  At the
// crossing itself (first) the SNR the statistic implies is bracketed by the
// statistic's own scatter, and a signal surely below the design SNR is
// declared at once (no accuracy is promised there).  Otherwise, and at every
// later block (looking again would let the scatter pass a design-SNR signal
// off as weaker), the offset's predicted spread, at the lower end of the
// bracket but never below the design SNR, must fit the resolution bin.
bool accurate_enough(const carrier_acq* a, double stat, bool first) {
    const acq_model* m = &a->model;
    const double k = (double)a->n_blocks;
    const double sd = acq_model_stat_sd(m, acq_model_snr_of(m, stat), a->n_blocks);
    if (first && acq_model_snr_of(m, stat + a->acc_z * sd) < a->design_snr) return true;
    const double lo = std::max(acq_model_snr_of(m, stat - a->acc_z * sd), a->design_snr);
    return k >= acq_model_blocks_for_accuracy(m, lo, a->acc_z, a->acc_lags);
}

void process_block(carrier_acq* a, const cf32* block) {
    const uint64_t nfft = a->nfft;
    psd_accumulate(a->psd, block, carrier_acq_n_fft(a));
    a->n_blocks += 1;
    if (!a->sequential && a->n_blocks != a->dwell_target) return;
    if (psd_power_twosided(a->psd, a->psd_avg, nfft) == 0) return;
    for (uint64_t i = 0; i < nfft; ++i) a->work[i] = cf32(a->psd_avg[i], 0.0f);
    // Once crossed, every later block is measured (threshold 0) while the
    // estimate matures.
    const double thr = a->detected ? 0.0 : acq_model_threshold(&a->model, a->pfa, a->n_blocks);
    detector_set_threshold(a->det, (float)thr);
    det_result_t rec;
    if (detector_push(a->det, a->work, nfft, &rec, 1) == 0) return;
    const bool first = !a->detected;
    a->detected = 1;
    // The fixed dwell is sized for accuracy at the design SNR; the sequential
    // search waits, from the design SNR up, until the offset's predicted
    // spread meets it, and settles for the detection at its cap.
    if (a->sequential && a->n_blocks < a->max_n_blocks && !accurate_enough(a, (double)rec.test_stat, first)) return;
    const cf32* corr = a->det->corr_out;
    const uint64_t c = rec.lag;
    const float ym = corr[(c + nfft - 1) % nfft].real();
    const float y0 = corr[c].real();
    const float yp = corr[(c + 1) % nfft].real();
    const float d = ym - 2.0f * y0 + yp;
    const float diff = ym - yp;
    const double delta = d != 0.0f ? 0.5 * (double)diff / (double)d : 0.0;
    double bin = (double)c + delta;
    // A refined peak within the transforms' rounding of the +-fs/2 edge is on
    // it (a carrier exactly at fs/2 has a symmetric peak whose refinement
    // tips either way by rounding alone), and the edge reads +fs/2.
    const double half = (double)(nfft / 2);
    const double tol = d != 0.0f ? std::min(0.5 * ROUNDING_ULPS * std::log2((double)nfft) * FLT_EPSILON *
                                                std::fabs((double)y0) / std::fabs((double)d),
                                            0.5)
                                 : 0.0;
    if (std::fabs(bin - half) <= tol) bin = half;
    else if (bin > half) bin -= (double)nfft;
    a->residual_hz = bin * a->fs / (double)nfft;
    a->ready = 1;
}

}  // namespace

carrier_acq* carrier_acq_create(double fs, double rs, double resolution_hz, uint64_t zero_pad, uint32_t window,
                                float beta, const float* templ, uint64_t template_len, double pfa, double pd,
                                double design_snr, uint8_t sequential, uint64_t max_n_blocks) {
    if (!(design_snr >= 0.0) || !(pd < 1.0) || !(pd > 0.0) || !(pfa < 1.0) || !(pfa > 0.0) ||
        !(fs > 0.0) || !(rs > 0.0) || zero_pad == 0 || !std::isfinite(fs) || !std::isfinite(rs) ||
        !std::isfinite(design_snr))
        return nullptr;
    const double r = (resolution_hz > 0.0) ? resolution_hz : 0.1 * rs;
    const double ratio = fs / r;
    // Bounded before rounding: llround of a huge or non-finite ratio is undefined.
    if (!(ratio <= (double)CARRIER_ACQ_MAX_NFFT_IN)) return nullptr;
    uint64_t n_fft = (uint64_t)std::llround(ratio);
    if (n_fft < 3) n_fft = 2;

    carrier_acq* a = (carrier_acq*)std::calloc(1, sizeof(carrier_acq));
    if (!a) return nullptr;
    float* t = nullptr;
    cf32* tc = nullptr;
    a->psd = psd_create(n_fft, fs, window, beta, zero_pad, 1.0, 0, 0, 0.1);
    if (!a->psd) goto fail;
    a->nfft = a->psd->nfft;
    if (template_len != 0 && template_len != a->nfft) goto fail;
    t = (float*)std::malloc((size_t)a->nfft * sizeof(float));
    tc = (cf32*)std::malloc((size_t)a->nfft * sizeof(cf32));
    if (!t || !tc) goto fail;
    if (templ != nullptr && template_len == a->nfft) {
        std::memcpy(t, templ, (size_t)a->nfft * sizeof(float));
    } else {
        const double scale = fs / (rs * (double)a->nfft);
        for (uint64_t j = 0; j < a->nfft; ++j) {
            const double x = scale * ((double)j - (double)(a->nfft / 2));
            double s = 1.0;
            if (x != 0.0) {
                const double px = M_PI * x;
                s = std::sin(px) / px;
            }
            t[j] = (float)(s * s);
        }
    }
    for (uint64_t j = 0; j < a->nfft; ++j) tc[j] = cf32(t[j], 0.0f);
    a->det = detector_create(tc, a->nfft, 1, 0, a->nfft - 1, DET_NOISE_MEDIAN, 0.0f, 1);
    if (a->det && !acq_model_build(&a->model, a->psd->window, n_fft, t, a->nfft)) goto fail;
    std::free(t);
    std::free(tc);
    t = nullptr;
    tc = nullptr;
    if (!a->det) goto fail;
    a->psd_avg = (float*)std::malloc((size_t)a->nfft * sizeof(float));
    a->work = (cf32*)std::malloc((size_t)a->nfft * sizeof(cf32));
    a->carry = (cf32*)std::calloc((size_t)n_fft, sizeof(cf32));
    if (!a->psd_avg || !a->work || !a->carry) goto fail;
    a->fs = fs;
    a->pfa = pfa;
    a->design_snr = design_snr;
    a->acc_z = q_inv(0.5 * (1.0 - pd));
    a->acc_lags = ACC_SHARE * (double)a->nfft / (double)n_fft;
    a->dwell_target = size_dwell(a, pd);
    a->max_n_blocks = max_n_blocks ? max_n_blocks : 1;
    a->sequential = sequential ? 1 : 0;
    return a;
fail:
    std::free(t);
    std::free(tc);
    carrier_acq_destroy(a);
    return nullptr;
}

void carrier_acq_destroy(carrier_acq* a) {
    if (!a) return;
    psd_destroy(a->psd);
    detector_destroy(a->det);
    std::free(a->psd_avg);
    std::free(a->work);
    std::free(a->carry);
    std::free(a);
}

void carrier_acq_reset(carrier_acq* a) {
    psd_reset(a->psd);
    detector_reset(a->det);
    a->carry_n = 0;
    a->ready = 0;
    a->detected = 0;
    a->residual_hz = 0.0;
    a->n_blocks = 0;
}

void carrier_acq_steps(carrier_acq* a, const cf32* x, uint64_t count) {
    const uint64_t n_fft = carrier_acq_n_fft(a);
    const uint64_t limit = limit_of(a);
    if (a->ready || a->n_blocks >= limit) return;
    uint64_t p = 0;
    if (a->carry_n > 0) {
        const uint64_t room = n_fft - a->carry_n;
        const uint64_t t = count < room ? count : room;
        std::memcpy(a->carry + a->carry_n, x, (size_t)t * sizeof(cf32));
        a->carry_n += t;
        p = t;
        // A carry that is still short waits for the next chunk: clearing it
        // here would lose every chunk smaller than a block.
        if (a->carry_n < n_fft) return;
        process_block(a, a->carry);
        a->carry_n = 0;
        if (a->ready) return;
    }
    while (a->n_blocks < limit) {
        const uint64_t left = count - p;
        if (left < n_fft) {
            if (left) std::memcpy(a->carry, x + p, (size_t)left * sizeof(cf32));
            a->carry_n = left;
            return;
        }
        process_block(a, x + p);
        p += n_fft;
        if (a->ready) return;
    }
}

size_t carrier_acq_state_bytes(const carrier_acq* a) {
    return OWN_BYTES + psd_state_bytes(a->psd) + detector_state_bytes(a->det) +
           (size_t)carrier_acq_n_fft(a) * sizeof(cf32);
}

void carrier_acq_get_state(const carrier_acq* a, uint8_t* out) {
    const size_t total = carrier_acq_state_bytes(a);
    ov_blob_write_hdr(out, MAGIC, VERSION, total);
    ov_wr w{out};
    w.u64(a->nfft);
    w.u64(a->dwell_target);
    w.u64(a->max_n_blocks);
    w.u64(a->n_blocks);
    w.u8(a->ready);
    w.u8(a->detected);
    w.zeros(6);
    w.f64(a->residual_hz);
    w.u64(a->carry_n);
    psd_get_state(a->psd, out + w.off);
    w.off += psd_state_bytes(a->psd);
    detector_get_state(a->det, out + w.off);
    w.off += detector_state_bytes(a->det);
    w.bytes(a->carry, (size_t)carrier_acq_n_fft(a) * sizeof(cf32));
}

int carrier_acq_set_state(carrier_acq* a, const uint8_t* blob, size_t len) {
    if (!ov_blob_check_hdr(blob, len, MAGIC, VERSION, carrier_acq_state_bytes(a))) return OV_EINVAL;
    ov_rd r{blob};
    const uint64_t nfft = r.u64(), dwell = r.u64(), maxn = r.u64();
    const uint64_t n_blocks = r.u64();
    const uint8_t ready = r.u8();
    const uint8_t detected = r.u8();
    r.skip(6);
    const double residual = r.f64();
    const uint64_t carry_n = r.u64();
    if (nfft != a->nfft || dwell != a->dwell_target || maxn != a->max_n_blocks || carry_n > carrier_acq_n_fft(a))
        return OV_EINVAL;
    const size_t pb = psd_state_bytes(a->psd), db = detector_state_bytes(a->det);
    const uint8_t* psd_blob = blob + r.off;
    const uint8_t* det_blob = psd_blob + pb;
    // Both members are checked before either is restored.
    if (psd_check_state(a->psd, psd_blob, pb) != OV_OK || detector_check_state(a->det, det_blob, db) != OV_OK)
        return OV_EINVAL;
    psd_set_state(a->psd, psd_blob, pb);
    detector_set_state(a->det, det_blob, db);
    std::memcpy(a->carry, det_blob + db, (size_t)carrier_acq_n_fft(a) * sizeof(cf32));
    a->n_blocks = n_blocks;
    a->ready = ready ? 1 : 0;
    a->detected = detected ? 1 : 0;
    a->residual_hz = residual;
    a->carry_n = carry_n;
    return OV_OK;
}
