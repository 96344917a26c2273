/*
 * Folds successive float frames into one double-precision trace by mean, exponential average,
 * maximum hold or minimum hold, and hands it out narrowed to float. Creation allocates the record
 * and a zeroed trace. Each update copies the first frame since creation or reset, then passes
 * later ones to fold with the count of frames already held. The state blob is the header, the u64
 * count, then the n trace values. Set runs the whole check before copying anything, so a rejected
 * blob leaves the averager unchanged.
 */
#include "spectral/trace_avg.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/ov_core.h"

namespace {
constexpr char MAGIC[4] = {'A', 'T', 'R', 'C'};
constexpr uint16_t VERSION = 1;
}  // namespace

avg_trace_state_t* avg_trace_create(uint64_t n, uint32_t mode, double alpha) {
    // mode is unsigned, so one upper bound rejects every value past AVG_MINHOLD; the n cap keeps 8
    // n + 24 inside the header's 32-bit size field.
    if (mode > AVG_MINHOLD || n == 0 || n > AVG_TRACE_MAX_N) return nullptr;
    auto* tr = static_cast<avg_trace_state_t*>(std::calloc(1, sizeof(avg_trace_state_t)));
    if (!tr) return nullptr;
    tr->trace = static_cast<double*>(std::calloc((size_t)n, sizeof(double)));
    if (!tr->trace) {
        std::free(tr);
        return nullptr;
    }
    tr->n = n;
    tr->mode = mode;
    tr->alpha = alpha;
    tr->count = 0;
    return tr;
}

void avg_trace_destroy(avg_trace_state_t* tr) {
    if (!tr) return;
    std::free(tr->trace);
    std::free(tr);
}

void avg_trace_reset(avg_trace_state_t* tr) {
    // Unlike destroy, this needs a non-null averager; zeroing plus count 0 makes the next update
    // copy its frame.
    std::memset(tr->trace, 0, (size_t)tr->n * sizeof(double));
    tr->count = 0;
}

size_t avg_trace_state_bytes(const avg_trace_state_t* tr) { return (size_t)tr->n * 8 + 24; }

void avg_trace_get_state(const avg_trace_state_t* tr, uint8_t* out) {
    ov_blob_write_hdr(out, MAGIC, VERSION, avg_trace_state_bytes(tr));
    ov_wr w{out};
    w.u64(tr->count);
    w.bytes(tr->trace, (size_t)tr->n * sizeof(double));
}

int avg_trace_check_state(const avg_trace_state_t* tr, const uint8_t* blob, size_t len) {
    if (!ov_blob_check_hdr(blob, len, MAGIC, VERSION, avg_trace_state_bytes(tr))) return OV_EINVAL;
    // Folding finite frames keeps every value finite; a NaN or infinite one
    // would stay in the mean and the exponential average for good.
    const uint8_t* v = blob + OV_BLOB_HDR_SIZE + 8;
    // The loop reads n doubles after the header and the count, the same bytes the size check has
    // already covered.
    for (size_t i = 0; i < (size_t)tr->n; ++i) {
        double t;
        std::memcpy(&t, v + 8 * i, sizeof t);
        if (!std::isfinite(t)) return OV_EINVAL;
    }
    return OV_OK;
}

int avg_trace_set_state(avg_trace_state_t* tr, const uint8_t* blob, size_t len) {
    if (avg_trace_check_state(tr, blob, len) != OV_OK) return OV_EINVAL;
    ov_rd r{blob};
    tr->count = r.u64();
    r.bytes(tr->trace, (size_t)tr->n * sizeof(double));
    return OV_OK;
}

namespace {
// One frame folded into a trace that already holds one (c >= 1 frames).
OV_AVX2_CLONES void fold(double* t, const float* x, size_t n, uint32_t mode, double alpha, uint64_t c) {
    switch (mode) {
        case AVG_MEAN: {
            // One reciprocal per frame; c is widened before the increment so
            // a restored count near 2^64 cannot wrap the divisor to 0.
            const double r = 1.0 / ((double)c + 1.0);
            // Running mean: with 3 frames held, r = 1/4, and t moves a quarter of the way toward
            // the new frame.
            for (size_t i = 0; i < n; ++i) t[i] += ((double)x[i] - t[i]) * r;
            break;
        }
        case AVG_EXP:
            for (size_t i = 0; i < n; ++i) t[i] += alpha * ((double)x[i] - t[i]);
            break;
        case AVG_MAXHOLD:
            for (size_t i = 0; i < n; ++i) {
                const double v = (double)x[i];
                // A NaN sample compares false, so the hold keeps the old value.
                t[i] = v > t[i] ? v : t[i];
            }
            break;
        default:
            // Only AVG_MINHOLD reaches here, since create rejects every other mode.
            for (size_t i = 0; i < n; ++i) {
                const double v = (double)x[i];
                t[i] = v < t[i] ? v : t[i];
            }
            break;
    }
}
}  // namespace

uint64_t avg_trace_update(avg_trace_state_t* tr, const float* x, uint64_t length) {
    const size_t n = (size_t)tr->n;
    // A short frame neither changes the trace nor advances count.
    if (length < tr->n) return tr->n;
    double* t = tr->trace;
    const uint64_t c = tr->count;
    // count moves before fold, which is passed the old count, the number of frames already in the
    // trace.
    tr->count = c + 1;
    // An alpha of 1 or more replaces the trace with the frame rather than extrapolating; for
    // example, alpha 1.5 does not overshoot.
    if (c == 0 || (tr->mode == AVG_EXP && tr->alpha >= 1.0)) {
        for (size_t i = 0; i < n; ++i) t[i] = (double)x[i];
        return tr->n;
    }
    fold(t, x, n, tr->mode, tr->alpha, c);
    return tr->n;
}

uint64_t avg_trace_read(const avg_trace_state_t* tr, float* out, uint64_t cap) {
    // Zero here also means that nothing in out was written.
    if (tr->count == 0) return 0;
    const uint64_t m = cap < tr->n ? cap : tr->n;
    const double* t = tr->trace;
    for (size_t i = 0; i < (size_t)m; ++i) out[i] = (float)t[i];
    return m;
}
