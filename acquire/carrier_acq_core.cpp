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
    // Behind a floor the statistic saturates, so the linear form would read a
    // strong signal as weak: the bracket's top is taken on the saturating grid.
    if (first && acq_model_snr_of_upper(m, stat + a->acc_z * sd) < a->design_snr) return true;
    const double lo = std::max(acq_model_snr_of(m, stat - a->acc_z * sd), a->design_snr);
    return k >= acq_model_blocks_for_accuracy(m, lo, a->acc_z, a->acc_lags);
}

// Largest ratio of a bin to its floor: keeps the correlation's sums finite.
constexpr float FLOOR_RATIO_MAX = 1e20f;
// Grid points of the floor per window length.
constexpr uint64_t FLOOR_STEP = 16;
// Share of the highest floor below which the mean power over 2 s + 1 bins (s
// the grid step, at most FLOOR_STEP) puts a bin out of band (a filter's
// stopband); a white floor's noise about never gets there.
constexpr double FLOOR_OUT = 0.1;
// Mean ratio to the in-band floor below which a bin beside the stopband is
// on the knee: 0.5 left 2.9-8.8 x pfa after 111 blocks at edges of 0.6-0.8
// Nyquist, 0.7 slowed detection just inside the edge by a sixth.
constexpr double FLOOR_KNEE = 0.6;

// The window's ranks as one flag per rank and a count per FLOOR_BLOCK ranks:
// adding or removing a rank is two increments, the k-th smallest a walk over
// the block counts and then one block.
constexpr uint64_t FLOOR_BLOCK = 64;

inline void win_add(uint32_t* flag, uint32_t* block, uint64_t rank, uint32_t d) {
    flag[rank] += d;
    block[rank / FLOOR_BLOCK] += d;
}

// Zero-based rank of the k-th smallest (k >= 1) of the window.
uint64_t win_kth(const uint32_t* flag, const uint32_t* block, uint64_t k) {
    uint64_t b = 0;
    while (block[b] < k) k -= block[b++];
    uint64_t r = b * FLOOR_BLOCK;
    for (;; ++r) {
        if (flag[r] && --k == 0) return r;
    }
}

// Medians of v over the 2h + 1 bins (circular) centred on the grid points
// 0, step, 2 step, ... below nfft: ranks from one radix sort of the float
// bits, the window's ranks counted as flags and block counts as it slides.
// v holds finite non-negative values.
// Bins flagged in out (when not null) are left out of every window; a window
// with no bin left keeps the value already in the grid.
// ranked: the order and ranks of v are already those of the last call.
void grid_medians(carrier_acq* a, const float* v, const uint8_t* out, uint64_t step, float* grid, bool ranked) {
    const uint64_t n = a->nfft, h = a->floor_half;
    uint32_t* ord = a->floor_ord;
    uint32_t* rank = a->floor_rank;
    uint32_t* flag = a->floor_tree;                    // n flags
    uint32_t* block = a->floor_tree + n;               // n / FLOOR_BLOCK + 1 counts
    if (!ranked) {
        // Non-negative floats order as their bit patterns: four byte passes
        // (keys read through the order, the rank array as the other buffer).
        // One pass counts all four digits; a digit every key shares is skipped.
        uint32_t cnt[4][257];
        std::memset(cnt, 0, sizeof cnt);
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t u;
            std::memcpy(&u, v + i, sizeof u);
            ++cnt[0][(u & 0xFFu) + 1];
            ++cnt[1][((u >> 8) & 0xFFu) + 1];
            ++cnt[2][((u >> 16) & 0xFFu) + 1];
            ++cnt[3][(u >> 24) + 1];
        }
        for (uint64_t i = 0; i < n; ++i) ord[i] = (uint32_t)i;
        uint32_t* src = ord;
        uint32_t* dst = rank;
        for (int d = 0; d < 4; ++d) {
            uint32_t* c = cnt[d];
            bool shared = false;
            for (int b = 1; b <= 256; ++b) shared |= (uint64_t)c[b] == n;
            if (shared) continue;
            for (int b = 0; b < 256; ++b) c[b + 1] += c[b];
            const int shift = 8 * d;
            for (uint64_t i = 0; i < n; ++i) {
                uint32_t u;
                std::memcpy(&u, v + src[i], sizeof u);
                dst[c[(u >> shift) & 0xFFu]++] = src[i];
            }
            std::swap(src, dst);
        }
        if (src != ord) std::memcpy(ord, src, (size_t)n * sizeof(uint32_t));
        for (uint64_t r = 0; r < n; ++r) rank[ord[r]] = (uint32_t)r;
    }
    std::memset(flag, 0, (size_t)(n + n / FLOOR_BLOCK + 1) * sizeof(uint32_t));
    const uint64_t mask = n - 1;  // nfft is a power of two
    if (!out) {
        for (uint64_t j = n - h; j < n + h + 1; ++j) win_add(flag, block, rank[j & mask], 1);
        grid[0] = v[ord[win_kth(flag, block, h + 1)]];
        uint64_t g = 1;
        for (uint64_t i = 0, i1 = step; i1 < n; i1 += step, ++g) {
            for (; i < i1; ++i) {
                win_add(flag, block, rank[(i + n - h) & mask], (uint32_t)-1);
                win_add(flag, block, rank[(i + h + 1) & mask], 1);
            }
            grid[g] = v[ord[win_kth(flag, block, h + 1)]];
        }
        return;
    }
    uint64_t in = 0;
    for (uint64_t j = n - h; j < n + h + 1; ++j) {
        if (out[j & mask]) continue;
        win_add(flag, block, rank[j & mask], 1);
        ++in;
    }
    if (in) grid[0] = v[ord[win_kth(flag, block, (in + 1) / 2)]];
    uint64_t g = 1;
    for (uint64_t i = 0, i1 = step; i1 < n; i1 += step, ++g) {
        for (; i < i1; ++i) {
            const uint64_t lo = (i + n - h) & mask, hi = (i + h + 1) & mask;
            if (!out[lo]) {
                win_add(flag, block, rank[lo], (uint32_t)-1);
                --in;
            }
            if (!out[hi]) {
                win_add(flag, block, rank[hi], 1);
                ++in;
            }
        }
        if (in) grid[g] = v[ord[win_kth(flag, block, (in + 1) / 2)]];
    }
}

// v[k] over the grid's floor at bin k, linear between grid points (the last
// segment wraps to bin 0), capped at FLOOR_RATIO_MAX, handed to store.
template <class Store>
void divide_by_grid(const float* v, const float* grid, uint64_t n, uint64_t step, Store store) {
    for (uint64_t i0 = 0, g = 0; i0 < n; i0 += step, ++g) {
        const uint64_t i1 = std::min(i0 + step, n);
        const float f0 = grid[g], f1 = i1 < n ? grid[g + 1] : grid[0];
        const float span = (float)(i1 - i0);
        for (uint64_t k = i0; k < i1; ++k) {
            const float u = (float)(k - i0) / span;
            const float f = f0 + u * (f1 - f0);
            const float q = f > 0.0f ? v[k] / f : 0.0f;
            store(k, q < FLOOR_RATIO_MAX ? q : FLOOR_RATIO_MAX);
        }
    }
}

// work <- psd_avg divided by its local floor (a floor that slopes is divided
// out, so the template meets a flat floor).  The floor is a running median
// over 2h + 1 bins, taken every step-th bin and interpolated linearly between
// (the floor is smooth over the window).  A window reaching into a filter's
// stopband would have its median at a low quantile of the passband's noise,
// and a stopband narrower than half a window is not followed at all: so the
// stopband and the knee beside it are found, left out of the medians, and
// read as the in-band mean.  Without a stopband the floor is the plain
// running median.  False when the spectrum holds a non-finite value (then
// nothing is tested).
bool divide_by_floor(carrier_acq* a) {
    const uint64_t n = a->nfft, h = a->floor_half;
    const float* p = a->psd_avg;
    for (uint64_t i = 0; i < n; ++i)
        if (!std::isfinite(p[i])) return false;
    if (h == 0) {
        for (uint64_t i = 0; i < n; ++i) a->work[i] = cf32(p[i], 0.0f);
        return true;
    }
    const uint64_t step = std::max<uint64_t>(1, (2 * h + 1) / FLOOR_STEP);
    const uint64_t mask = n - 1;
    float* g0 = a->floor_grid;
    float* q = a->floor_val;
    uint8_t* out = a->floor_out;
    cf32* work = a->work;
    grid_medians(a, p, nullptr, step, g0, false);
    divide_by_grid(p, g0, n, step, [work](uint64_t k, float r) { work[k] = cf32(r, 0.0f); });
    // Out of band: bins whose mean power over s bins each side (a sixteenth
    // of the window, so a narrow stopband shows at a short transform) is
    // below FLOOR_OUT times the highest floor (a filter's stopband, however
    // narrow against the window).
    float top = 0.0f;
    for (uint64_t g = 0; g * step < n; ++g) top = std::max(top, g0[g]);
    const uint64_t s = std::min<uint64_t>(std::min(FLOOR_STEP, step), n / 2 - 1);
    double run = 0.0;
    for (uint64_t j = n - s; j < n + s + 1; ++j) run += (double)p[j & mask];
    const double low = FLOOR_OUT * (double)(2 * s + 1) * (double)top;
    uint64_t n_out = 0;
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = run < low;
        n_out += out[i];
        run += (double)p[(i + s + 1) & mask] - (double)p[(i + n - s) & mask];
    }
    if (n_out == 0 || n_out == n) return true;
    // A window reaching out of band has its median taken over the in-band
    // bins alone (otherwise it is a low quantile of them), and the bins out
    // of band read the in-band mean: they neither pass for a signal nor pull
    // the lags' median down.
    grid_medians(a, p, out, step, g0, true);
    divide_by_grid(p, g0, n, step, [work](uint64_t k, float r) { work[k] = cf32(r, 0.0f); });
    // The knee down to the stopband stays in band and pulls the medians
    // beside it low: bins whose mean ratio to that floor is below FLOOR_KNEE
    // go out as well, and the floor is taken once more without them.
    run = 0.0;
    for (uint64_t j = n - s; j < n + s + 1; ++j) run += (double)work[j & mask].real();
    const double knee = FLOOR_KNEE * (double)(2 * s + 1);
    uint64_t more = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const bool o = run < knee;
        run += (double)work[(i + s + 1) & mask].real() - (double)work[(i + n - s) & mask].real();
        if (o && !out[i]) q[i] = 1.0f, ++more;
        else q[i] = 0.0f;
    }
    if (more && n_out + more < n) {
        for (uint64_t i = 0; i < n; ++i) out[i] |= q[i] != 0.0f;
        n_out += more;
        grid_medians(a, p, out, step, g0, true);
        divide_by_grid(p, g0, n, step, [work](uint64_t k, float r) { work[k] = cf32(r, 0.0f); });
    }
    double sum = 0.0;
    for (uint64_t k = 0; k < n; ++k) sum += out[k] ? 0.0 : (double)work[k].real();
    const float fill = (float)(sum / (double)(n - n_out));
    for (uint64_t k = 0; k < n; ++k)
        if (out[k]) work[k] = cf32(fill, 0.0f);
    return true;
}

void process_block(carrier_acq* a, const cf32* block) {
    const uint64_t nfft = a->nfft;
    // A block with a non-finite sample is left out of the average (the PSD
    // counts it): it costs its own samples, not the search.
    if (psd_accumulate(a->psd, block, carrier_acq_n_fft(a)) == 0) return;
    a->n_blocks += 1;
    if (!a->sequential && a->n_blocks != a->dwell_target) return;
    if (psd_power_twosided(a->psd, a->psd_avg, nfft) == 0) return;
    if (!divide_by_floor(a)) return;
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
    const double hz = bin * a->fs / (double)nfft;
    // Never ready with an offset that is not a number.
    if (!std::isfinite(hz)) return;
    a->residual_hz = hz;
    a->ready = 1;
}

}  // namespace

carrier_acq* carrier_acq_create(double fs, double rs, double resolution_hz, uint64_t zero_pad, uint32_t window,
                                float beta, const float* templ, uint64_t template_len, double pfa, double pd,
                                double design_snr, uint8_t sequential, uint64_t max_n_blocks) {
    if (!(design_snr >= 0.0) || !(pd < 1.0) || !(pd > 0.0) || !(pfa < 1.0) || !(pfa > 0.0) ||
        !(fs > 0.0) || !(rs > 0.0) || !(rs <= fs) || zero_pad == 0 || !std::isfinite(fs) ||
        !std::isfinite(rs) || !std::isfinite(design_snr) || std::isnan(resolution_hz))
        return nullptr;
    const double r = (resolution_hz > 0.0) ? resolution_hz : 0.1 * rs;
    // A bin must be narrower than the signal for its shape to show.
    if (!(r <= CARRIER_ACQ_MAX_RESOLUTION * rs)) return nullptr;
    const double ratio = fs / r;
    // Bounded before rounding: llround of a huge or non-finite ratio is undefined.
    if (!(ratio <= (double)CARRIER_ACQ_MAX_NFFT_IN)) return nullptr;
    uint64_t n_fft = (uint64_t)std::llround(ratio);
    if (n_fft < 3) n_fft = 2;
    // The model's cost grows with the transform: refused past the cap before
    // anything is made (n_fft x zero_pad checked without overflow).
    if (zero_pad > CARRIER_ACQ_MAX_NFFT / n_fft) return nullptr;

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
    a->floor_half = carrier_acq_floor_half(fs, rs, a->nfft);
    a->det = detector_create(tc, a->nfft, 1, 0, a->nfft - 1, DET_NOISE_MEDIAN, 0.0f, 1);
    if (a->det && !acq_model_build(&a->model, a->psd->window, n_fft, t, a->nfft, a->floor_half)) goto fail;
    std::free(t);
    std::free(tc);
    t = nullptr;
    tc = nullptr;
    if (!a->det) goto fail;
    a->psd_avg = (float*)std::malloc((size_t)a->nfft * sizeof(float));
    a->work = (cf32*)std::malloc((size_t)a->nfft * sizeof(cf32));
    a->carry = (cf32*)std::calloc((size_t)n_fft, sizeof(cf32));
    if (!a->psd_avg || !a->work || !a->carry) goto fail;
    if (a->floor_half) {
        a->floor_ord = (uint32_t*)std::malloc((size_t)a->nfft * sizeof(uint32_t));
        a->floor_rank = (uint32_t*)std::malloc((size_t)a->nfft * sizeof(uint32_t));
        a->floor_tree = (uint32_t*)std::malloc((size_t)(a->nfft + a->nfft / FLOOR_BLOCK + 1) * sizeof(uint32_t));
        const uint64_t step = std::max<uint64_t>(1, (2 * a->floor_half + 1) / FLOOR_STEP);
        a->floor_val = (float*)std::malloc((size_t)a->nfft * sizeof(float));
        a->floor_grid = (float*)std::malloc((size_t)(a->nfft / step + 1) * sizeof(float));
        a->floor_out = (uint8_t*)std::malloc((size_t)a->nfft);
        if (!a->floor_ord || !a->floor_rank || !a->floor_tree || !a->floor_val || !a->floor_grid || !a->floor_out)
            goto fail;
    }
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
    std::free(a->floor_ord);
    std::free(a->floor_rank);
    std::free(a->floor_tree);
    std::free(a->floor_val);
    std::free(a->floor_grid);
    std::free(a->floor_out);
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
    // A carry is processed the moment it fills; the block count is the
    // threshold's K and never passes the search's own limit; an offset is a
    // finite value in (-fs/2, fs/2] once ready and 0 before.
    if (nfft != a->nfft || dwell != a->dwell_target || maxn != a->max_n_blocks || carry_n >= carrier_acq_n_fft(a))
        return OV_EINVAL;
    if (n_blocks > limit_of(a)) return OV_EINVAL;
    if (ready ? !(detected && residual > -0.5 * a->fs && residual <= 0.5 * a->fs) : residual != 0.0)
        return OV_EINVAL;
    const size_t pb = psd_state_bytes(a->psd), db = detector_state_bytes(a->det);
    const uint8_t* psd_blob = blob + r.off;
    const uint8_t* det_blob = psd_blob + pb;
    // Both members are checked before either is restored.
    if (psd_check_state(a->psd, psd_blob, pb) != OV_OK || detector_check_state(a->det, det_blob, db) != OV_OK)
        return OV_EINVAL;
    // The PSD's averaged frame count (its "ATRC" blob's, inside the "PSD "
    // header) is the block count the threshold is taken at.
    uint64_t folded;
    std::memcpy(&folded, psd_blob + 2 * OV_BLOB_HDR_SIZE, sizeof folded);
    if (folded != n_blocks) return OV_EINVAL;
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
