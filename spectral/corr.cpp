/*
 * Implements the 1-D correlator and the buffer, spectrum and blob helpers that corr2d.cpp reuses.
 * corr_create transforms and conjugates the reference once. Each corr_execute transforms a frame,
 * multiplies it into the coherent accumulator and counts it. On the dwell-th call it pads the
 * summed spectrum when n_out exceeds n, inverts it, scales it, copies it out and resets. The state
 * blob holds only the count and the accumulator, and corr_blob_ok validates it before
 * corr_blob_read writes anything.
 */
#include "spectral/corr.h"

#include <cstdlib>
#include <cstring>

#include "runtime/ov_core.h"

namespace {
using cf32 = std::complex<float>;
constexpr char CORR_MAGIC[4] = {'C', 'O', 'R', 'R'};
constexpr uint16_t CORR_VERSION = 1;  // also the "CR2D" version
}  // namespace

// 64-byte aligned, so that PFFFT transforms straight between our buffers.
cf32* corr_alloc(size_t n, bool zero) {
    size_t bytes;
    // The byte count is rounded up to a multiple of 64, as aligned_alloc wants: n = 3 gives 24
    // bytes, 87 after adding 63 and 64 after masking.
    if (n == 0 || !ov_mul_ok(n, sizeof(cf32), &bytes) || !ov_add_ok(bytes, 63, &bytes)) return nullptr;
    bytes &= ~(size_t)63;
    void* p = std::aligned_alloc(64, bytes);
    if (p && zero) std::memset(p, 0, bytes);
    return static_cast<cf32*>(p);
}

void corr_free(cf32* p) { std::free(p); }

void corr_mac(cf32* acc, const cf32* a, const cf32* b, size_t n) {
    float* y = reinterpret_cast<float*>(acc);
    const float* u = reinterpret_cast<const float*>(a);
    const float* v = reinterpret_cast<const float*>(b);
    for (size_t k = 0; k < n; ++k) {
        const float ur = u[2 * k], ui = u[2 * k + 1], vr = v[2 * k], vi = v[2 * k + 1];
        y[2 * k] += ur * vr - ui * vi;
        y[2 * k + 1] += ur * vi + ui * vr;
    }
}

void corr_scale(cf32* x, size_t n, float s) {
    float* f = reinterpret_cast<float*>(x);
    for (size_t k = 0; k < 2 * n; ++k) f[k] *= s;
}

void corr_conj(cf32* x, size_t n) {
    uint32_t* w = reinterpret_cast<uint32_t*>(x);
    // Only the sign bit of each imaginary part is flipped, so a zero becomes -0 and no float
    // arithmetic takes place.
    for (size_t k = 0; k < n; ++k) w[2 * k + 1] ^= 0x80000000u;
}

void corr_pad_spectrum(const cf32* src, size_t n, cf32* dst, size_t n_out) {
    if (n_out == n) {
        if (dst != src) std::memcpy(dst, src, n * sizeof(cf32));
        return;
    }
    const size_t h = n / 2;
    // For n = 4, n_out = 8 (h = 2), src[0..2] go to 0..2, bins 3..6 are zeroed and src[3] lands at
    // 7. The even-n step then writes src[2]/2 at 2 and at 6, the last of the zeros.
    std::memcpy(dst, src, (h + 1) * sizeof(cf32));
    std::memset((void*)(dst + h + 1), 0, (n_out - n) * sizeof(cf32));
    if (n > h + 1) std::memcpy(dst + n_out - n + h + 1, src + h + 1, (n - h - 1) * sizeof(cf32));
    if (n % 2 == 0) {
        // The Nyquist bin stands for both band edges of the longer grid.
        const cf32 half = src[h] * 0.5f;
        dst[h] = half;
        dst[n_out - h] = half;
    }
}

void corr_destroy(corr_state_t* c) {
    if (!c) return;
    fft_destroy(c->fwd);
    fft_destroy(c->inv);
    corr_free(c->ref_spec);
    corr_free(c->frame_spec);
    corr_free(c->acc);
    corr_free(c->pad_buf);
    corr_free(c->scratch);
    std::free(c);
}

corr_state_t* corr_create(const cf32* ref, uint64_t n, uint64_t dwell, int32_t nthreads, uint64_t n_out) {
    if (n_out == 0) n_out = n;
    // A correlator that can never dump is refused, as the 2-D one refuses it.
    if (ref == nullptr || n == 0 || dwell == 0 || n_out < n || n_out > FFT_MAX_LEN) return nullptr;
    // calloc leaves every pointer null, so corr_destroy can undo a creation that fails part-way.
    corr_state_t* c = static_cast<corr_state_t*>(std::calloc(1, sizeof(corr_state_t)));
    if (!c) return nullptr;
    c->fwd = fft_create(n, -1, nthreads);
    c->inv = fft_create(n_out, +1, nthreads);
    c->ref_spec = corr_alloc(n, false);
    c->frame_spec = corr_alloc(n, false);
    // Only the accumulator must start at zero; ref_spec and frame_spec are written whole by a
    // transform before they are read.
    c->acc = corr_alloc(n, true);
    c->scratch = corr_alloc(n_out, true);
    if (n_out != n) c->pad_buf = corr_alloc(n_out, true);
    if (!c->fwd || !c->inv || !c->ref_spec || !c->frame_spec || !c->acc || !c->scratch ||
        (n_out != n && !c->pad_buf)) {
        corr_destroy(c);
        return nullptr;
    }
    fft_execute_cf32(c->fwd, ref, n, c->ref_spec, n);
    corr_conj(c->ref_spec, n);
    c->n = n;
    c->n_out = n_out;
    c->dwell = dwell;
    c->count = 0;
    return c;
}

void corr_reset(corr_state_t* c) {
    std::memset((void*)c->acc, 0, c->n * sizeof(cf32));
    c->count = 0;
}

size_t corr_execute(corr_state_t* c, const cf32* x, size_t, cf32* out, size_t out_cap) {
    const size_t n = (size_t)c->n, n_out = (size_t)c->n_out;
    // Only the first n samples of x are read. Multiplying their spectrum by the conjugated
    // reference spectrum and inverting the sum gives the circular cross-correlation.
    fft_execute_cf32(c->fwd, x, n, c->frame_spec, n);
    corr_mac(c->acc, c->frame_spec, c->ref_spec, n);
    // With dwell = 3, the first two calls return 0 and the third dumps and sets count back to 0.
    if (++c->count != c->dwell) return 0;
    const cf32* spectrum = c->acc;
    if (n_out != n) {
        corr_pad_spectrum(c->acc, n, c->pad_buf, n_out);
        spectrum = c->pad_buf;
    }
    // A short output goes through scratch, and only its first k samples are scaled and copied out.
    // With out_cap = 0 the dump returns 0 yet still clears the accumulator.
    const bool direct = out_cap >= n_out;
    const size_t k = direct ? n_out : out_cap;
    cf32* dst = direct ? out : c->scratch;
    fft_execute_cf32(c->inv, spectrum, n_out, dst, n_out);
    // 1/n whatever the output grid: interpolation keeps the peak heights.
    corr_scale(dst, k, 1.0f / (float)n);
    if (!direct && k) std::memcpy(out, dst, k * sizeof(cf32));
    corr_reset(c);
    return k;
}

size_t corr_execute_max_out(const corr_state_t* c) { return (size_t)c->n_out; }

// The blob is 16 header bytes, 8 for the count and 8 per cf32 sample: n = 4 gives 56.
size_t corr_blob_bytes(uint64_t n) { return 24 + 8 * (size_t)n; }

void corr_blob_write(uint8_t* out, const char magic[4], uint64_t count, const cf32* acc, uint64_t n) {
    ov_blob_write_hdr(out, magic, CORR_VERSION, corr_blob_bytes(n));
    ov_wr w{out};
    w.u64(count);
    w.bytes(acc, (size_t)n * sizeof(cf32));
}

bool corr_blob_ok(const uint8_t* p, size_t len, const char magic[4], uint64_t n, uint64_t dwell) {
    if (!ov_blob_check_hdr(p, len, magic, CORR_VERSION, corr_blob_bytes(n))) return false;
    ov_rd r{p};
    // A count at or past dwell would never meet it again: no dump ever.
    return r.u64() < dwell;
}

void corr_blob_read(const uint8_t* p, uint64_t* count, cf32* acc, uint64_t n) {
    ov_rd r{p};
    *count = r.u64();
    r.bytes(acc, (size_t)n * sizeof(cf32));
}

size_t corr_state_bytes(const corr_state_t* c) { return corr_blob_bytes(c->n); }

void corr_get_state(const corr_state_t* c, uint8_t* out) { corr_blob_write(out, CORR_MAGIC, c->count, c->acc, c->n); }

bool corr_state_ok(const corr_state_t* c, const uint8_t* p, size_t len) {
    return corr_blob_ok(p, len, CORR_MAGIC, c->n, c->dwell);
}

int corr_set_state(corr_state_t* c, const uint8_t* p, size_t len) {
    // Everything is checked before the first write, so a refused blob leaves the correlator as it
    // was; a CR2D blob fails on its magic.
    if (!corr_state_ok(c, p, len)) return OV_EINVAL;
    corr_blob_read(p, &c->count, c->acc, c->n);
    return OV_OK;
}
