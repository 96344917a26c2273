#include "resample/fir.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/ov_core.h"

static const char FIR_MAGIC[4] = {'F', 'I', 'R', '_'};
constexpr uint16_t FIR_VERSION = 1;
constexpr uint64_t FIR_CHUNK = 1024;  // inputs filtered per pass over the work buffer

fir* fir_create(const float* taps, uint64_t n) {
    if (taps == nullptr || n == 0 || n > FIR_MAX_TAPS) return nullptr;
    fir* f = (fir*)std::calloc(1, sizeof(fir));
    if (f == nullptr) return nullptr;
    f->n = n;
    f->work_cap = FIR_CHUNK;
    f->taps = (float*)std::malloc(n * sizeof(float));
    f->work = (cf32*)std::calloc(n - 1 + FIR_CHUNK, sizeof(cf32));
    if (f->taps == nullptr || f->work == nullptr) {
        fir_destroy(f);
        return nullptr;
    }
    std::memcpy(f->taps, taps, n * sizeof(float));
    f->hist = f->work;
    return f;
}

void fir_destroy(fir* f) {
    if (f == nullptr) return;
    std::free(f->ctaps);
    std::free(f->taps);
    std::free(f->work);  // holds the history too
    std::free(f);
}

void fir_reset(fir* f) {
    if (f == nullptr) return;
    std::fill_n(f->hist, f->n - 1, cf32(0.0f, 0.0f));
}

// Real taps weight both parts alike, so the complex filter is a real filter
// over the interleaved floats with the sample stride 2.  Each output sums its
// taps in tap order whatever the block split, so any split of a stream gives
// bit-identical outputs; sixteen floats (eight outputs) are accumulated at a
// time in four four-wide vectors.
typedef float fir_v4 __attribute__((vector_size(16)));

static inline fir_v4 fir_load(const float* p) {
    fir_v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static void fir_kernel(const float* taps, uint64_t n, const float* w, float* y, uint64_t nf) {
    const uint64_t span = 2 * (n - 1);
    uint64_t j = 0;
    for (; j + 16 <= nf; j += 16) {
        fir_v4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
        const float* base = w + j + span;
        for (uint64_t t = 0; t < n; ++t) {
            const float* src = base - 2 * t;
            const fir_v4 h = {taps[t], taps[t], taps[t], taps[t]};
            a0 += h * fir_load(src);
            a1 += h * fir_load(src + 4);
            a2 += h * fir_load(src + 8);
            a3 += h * fir_load(src + 12);
        }
        std::memcpy(y + j, &a0, sizeof a0);
        std::memcpy(y + j + 4, &a1, sizeof a1);
        std::memcpy(y + j + 8, &a2, sizeof a2);
        std::memcpy(y + j + 12, &a3, sizeof a3);
    }
    for (; j < nf; ++j) {
        float acc = 0.0f;
        for (uint64_t t = 0; t < n; ++t) acc += taps[t] * w[j + span - 2 * t];
        y[j] = acc;
    }
}

static uint64_t fir_run_chunks(fir* f, const cf32* in, uint64_t n_in, cf32* out);

uint64_t fir_execute(fir* f, const cf32* in, uint64_t n_in, cf32* out) {
    if (f == nullptr || in == nullptr || out == nullptr || n_in == 0) return 0;
    // Each chunk is copied before its outputs are written, so out == in and
    // an out that starts before in are safe.  An out that starts inside the
    // input would overwrite inputs of later chunks: filter a private copy.
    // (The input spans n_in * 8 bytes of memory, so that product cannot wrap.)
    const uintptr_t a = (uintptr_t)in, b = (uintptr_t)out;
    if (b > a && b - a < n_in * sizeof(cf32)) {
        cf32* copy = (cf32*)std::malloc(n_in * sizeof(cf32));
        if (copy == nullptr) return 0;
        std::memcpy(copy, in, n_in * sizeof(cf32));
        fir_run_chunks(f, copy, n_in, out);
        std::free(copy);
        return n_in;
    }
    return fir_run_chunks(f, in, n_in, out);
}

static uint64_t fir_run_chunks(fir* f, const cf32* in, uint64_t n_in, cf32* out) {
    const uint64_t keep = f->n - 1;
    for (uint64_t pos = 0; pos < n_in;) {
        uint64_t len = n_in - pos;
        if (len > f->work_cap) len = f->work_cap;
        // Copying the chunk first is what makes in-place filtering safe.
        std::memcpy(f->work + keep, in + pos, len * sizeof(cf32));
        fir_kernel(f->taps, f->n, reinterpret_cast<const float*>(f->work),
                   reinterpret_cast<float*>(out + pos), 2 * len);
        if (keep) std::memmove(f->work, f->work + len, keep * sizeof(cf32));
        pos += len;
    }
    return n_in;
}

size_t fir_state_bytes(const fir* f) {
    return f ? OV_BLOB_HDR_SIZE + (size_t)(f->n - 1) * sizeof(cf32) : 0;
}

void fir_get_state(const fir* f, uint8_t* buf) {
    if (f == nullptr || buf == nullptr) return;
    ov_blob_write_hdr(buf, FIR_MAGIC, FIR_VERSION, fir_state_bytes(f));
    ov_wr w{buf};
    w.bytes(f->hist, (f->n - 1) * sizeof(cf32));
}

int fir_check_state(const fir* f, const uint8_t* p, size_t len) {
    if (f == nullptr || !ov_blob_check_hdr(p, len, FIR_MAGIC, FIR_VERSION, fir_state_bytes(f)))
        return OV_EINVAL;
    return OV_OK;
}

int fir_set_state(fir* f, const uint8_t* p, size_t len) {
    if (fir_check_state(f, p, len) != OV_OK) return OV_EINVAL;
    ov_rd r{p};
    r.bytes(f->hist, (f->n - 1) * sizeof(cf32));
    return OV_OK;
}
