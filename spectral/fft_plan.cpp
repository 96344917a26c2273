/*
 * Builds and runs transform plans on two libraries: pocketfft, in double precision, for every
 * length, and a PFFFT setup for single-precision work when the length qualifies. A plan record
 * holds either 1-D state (one cfft plan and a double work buffer) or 2-D state (row and column
 * cfft plans, row and column buffers and, for power-of-two nx, a whole-grid transpose buffer).
 * Creation builds the pocketfft side and fails as a whole if any piece is missing.
 * fft_plan_attach_pffft then adds the PFFFT side only as an option, dropping all of it if any part
 * fails, and cf32 and integer executes fall back to widening into pocketfft. 2-D transforms run
 * every row first, then every column.
 */
#include "spectral/fft_plan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/ov_core.h"

extern "C" {
#include "pffft.h"
}

namespace {
using cf32 = std::complex<float>;
using cf64 = std::complex<double>;

// PFFFT is given the caller's buffers only when they pass this 16-byte alignment check; otherwise
// data is staged through the plan's own aligned buffers.
bool aligned16(const void* p) { return ((uintptr_t)p & 15u) == 0; }

// count cf64 values, or null when the byte size cannot be represented.
double* alloc_cf64(uint64_t count) {
    size_t bytes;
    // The multiplication is checked so a huge count yields null instead of a short block.
    if (!ov_mul_ok((size_t)count, sizeof(cf64), &bytes)) return nullptr;
    return static_cast<double*>(std::malloc(bytes));
}

// count complex floats in PFFFT's aligned blocks.
float* alloc_pffft(uint64_t count) {
    size_t bytes;
    // A size that overflows or passes SIZE_MAX / 2 is refused, giving null.
    if (!ov_mul_ok((size_t)count, sizeof(cf32), &bytes) || bytes > SIZE_MAX / 2) return nullptr;
    return static_cast<float*>(pffft_aligned_malloc(bytes));
}

// pocketfft fails only when its temporary allocation does; executes have no
// status to give, so the transform of `len` points is then filled with NaN
// rather than left as plausible-looking garbage.
void run_pocket(const fft_plan_t* p, cfft_plan pl, double* d, uint64_t len) {
    // A factor of 1.0 leaves the result unscaled; a negative sign selects the forward transform
    // and any other sign the backward one.
    const int rc = p->sign < 0 ? cfft_forward(pl, d, 1.0) : cfft_backward(pl, d, 1.0);
    // 2 * len doubles cover the len interleaved complex points.
    if (rc != 0) std::fill(d, d + 2 * len, std::numeric_limits<double>::quiet_NaN());
}

pffft_direction_t pffft_dir(const fft_plan_t* p) { return p->sign < 0 ? PFFFT_FORWARD : PFFFT_BACKWARD; }

// src (rows x cols) -> dst (cols x rows), in 16 x 16 tiles so both sides stay
// in cache.
template <class T>
void transpose_tiled(const T* src, T* dst, uint64_t rows, uint64_t cols) {
    // Example rows = 20, cols = 40: row tiles [0,16) and [16,20), column tiles [0,16), [16,32) and
    // [32,40); element (r, c) lands at c * rows + r.
    constexpr uint64_t B = 16;
    for (uint64_t r0 = 0; r0 < rows; r0 += B) {
        const uint64_t r1 = std::min(r0 + B, rows);
        for (uint64_t c0 = 0; c0 < cols; c0 += B) {
            const uint64_t c1 = std::min(c0 + B, cols);
            for (uint64_t r = r0; r < r1; ++r)
                for (uint64_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * cols + c];
        }
    }
}

// Spreads cf32 samples into the interleaved double layout pocketfft works on.
void widen(const cf32* src, double* dst, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        dst[2 * i] = src[i].real();
        dst[2 * i + 1] = src[i].imag();
    }
}

// Rounds each double pair back to a float sample.
void narrow(const double* src, cf32* dst, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) dst[i] = cf32((float)src[2 * i], (float)src[2 * i + 1]);
}

template <class T>
void int_to(const void* iq, bool is_int8, T* dst, uint64_t count) {
    if (is_int8) {
        const int8_t* s = static_cast<const int8_t*>(iq);
        for (uint64_t i = 0; i < count; ++i) dst[i] = (T)s[i] * (T)(1.0 / 128.0);
    } else {
        const int16_t* s = static_cast<const int16_t*>(iq);
        for (uint64_t i = 0; i < count; ++i) dst[i] = (T)s[i] * (T)(1.0 / 32768.0);
    }
}

// Zero-filled, so every pointer starts null and fft_plan_destroy can tear down a record left half
// built.
fft_plan_t* new_record() { return static_cast<fft_plan_t*>(std::calloc(1, sizeof(fft_plan_t))); }
}  // namespace

namespace {
// Radix count of PFFFT's complex factorisation: len / simd split over the
// radices 5, 3, 4 and 2, taken in that order as the library does.
int pffft_factor_count(uint64_t len) {
    // Example, if pffft_simd_size() is 4: len 480 gives m = 120, then 5 leaves 24, 3 leaves 8, 4
    // leaves 2 and 2 leaves 1, four radices in all.
    uint64_t m = len / (uint64_t)pffft_simd_size();
    int count = 0;
    for (uint64_t r : {5u, 3u, 4u, 2u})
        while (m != 1 && m % r == 0) {
            m /= r;
            ++count;
        }
    return count;
}
}  // namespace

bool fft_pffft_qualifies(uint64_t len) {
    // len 480 passes (16 * 30, and only 2, 3 and 5 divide it); len 112 = 16 * 7 leaves m = 7 and
    // stays on pocketfft.
    if (len < 16 || len % 16 != 0 || len > FFT_PFFFT_MAX_LEN) return false;
    uint64_t m = len;
    while (m % 2 == 0) m /= 2;
    while (m % 3 == 0) m /= 3;
    while (m % 5 == 0) m /= 5;
    // PFFFT writes its radices into a table of FFT_PFFFT_MAX_FACTORS entries
    // without a bound check; a longer factorisation (16 * 2 * 3^13 has 15)
    // would overrun the setup, so such lengths stay on pocketfft.
    return m == 1 && pffft_factor_count(len) <= FFT_PFFFT_MAX_FACTORS;
}

fft_plan_t* fft_plan_create(uint64_t n, int32_t sign) {
    if (n == 0 || n > FFT_MAX_LEN) return nullptr;
    fft_plan_t* p = new_record();
    if (!p) return nullptr;
    p->n = n;
    p->sign = sign;
    // work holds n complex doubles and is used by the cf32 and integer fallbacks.
    p->plan = make_cfft_plan((size_t)n);
    p->work = alloc_cf64(n);
    if (!p->plan || !p->work) {
        fft_plan_destroy(p);
        return nullptr;
    }
    // The PFFFT side is optional: if it cannot be attached the plan is still returned and runs on
    // pocketfft.
    fft_plan_attach_pffft(p);
    return p;
}

fft_plan_t* fft_plan2d_create(uint64_t ny, uint64_t nx, int32_t sign) {
    size_t cells;
    // The product is formed with an overflow check before it is compared with FFT_MAX_LEN.
    if (ny == 0 || nx == 0 || !ov_mul_ok((size_t)ny, (size_t)nx, &cells) || cells > FFT_MAX_LEN) return nullptr;
    fft_plan_t* p = new_record();
    if (!p) return nullptr;
    p->ny = ny;
    p->nx = nx;
    p->sign = sign;
    p->is2d = 1;
    // Safe because nx = 0 was rejected above; e.g. nx = 64 gives 64 & 63 = 0, so it is a power of
    // two, while 48 & 47 = 32 is not.
    p->nx_pow2 = (nx & (nx - 1)) == 0;
    p->plan = make_cfft_plan((size_t)nx);
    p->plan_y = make_cfft_plan((size_t)ny);
    p->row_buf = alloc_cf64(nx);
    p->col_buf = alloc_cf64(ny);
    // Only power-of-two nx takes the transpose path, so only then is a whole grid of complex
    // doubles allocated.
    if (p->nx_pow2) p->transpose_buf = alloc_cf64(cells);
    if (!p->plan || !p->plan_y || !p->row_buf || !p->col_buf || (p->nx_pow2 && !p->transpose_buf)) {
        fft_plan_destroy(p);
        return nullptr;
    }
    fft_plan_attach_pffft(p);
    return p;
}

// Releases both library sides and every buffer, whichever of them were ever set.
void fft_plan_destroy(fft_plan_t* p) {
    if (!p) return;
    destroy_cfft_plan(p->plan);
    destroy_cfft_plan(p->plan_y);
    std::free(p->work);
    std::free(p->row_buf);
    std::free(p->col_buf);
    std::free(p->transpose_buf);
    fft_plan_drop_pffft(p);
    std::free(p);
}

void fft_plan_attach_pffft(fft_plan_t* p) {
    if (!p) return;
    if (!p->is2d) {
        if (!fft_pffft_qualifies(p->n)) return;
        // A null setup simply leaves the plan on pocketfft, with nothing else allocated.
        p->pffft = pffft_new_setup((int)p->n, PFFFT_COMPLEX);
        if (!p->pffft) return;
        p->pffft_in = alloc_pffft(p->n);
        p->pffft_out = alloc_pffft(p->n);
        p->pffft_work = alloc_pffft(p->n);
    } else {
        if (!fft_pffft_qualifies(p->nx) || !fft_pffft_qualifies(p->ny)) return;
        p->pffft_x = pffft_new_setup((int)p->nx, PFFFT_COMPLEX);
        // The column setup is only tried when the row setup exists; either missing drops both.
        p->pffft_y = p->pffft_x ? pffft_new_setup((int)p->ny, PFFFT_COMPLEX) : nullptr;
        if (!p->pffft_x || !p->pffft_y) {
            fft_plan_drop_pffft(p);
            return;
        }
        // ny*nx is bounded by the plan's size cap, checked at creation.
        p->pffft_in = alloc_pffft(p->ny * p->nx);
        p->pffft_out = alloc_pffft(p->ny * p->nx);
        // One work buffer serves every row and column transform, so it is sized for the longer
        // dimension.
        p->pffft_work = alloc_pffft(std::max(p->ny, p->nx));
    }
    // Any missing buffer drops the whole PFFFT side, so the execute paths see either all of it or
    // none.
    if (!p->pffft_in || !p->pffft_out || !p->pffft_work) fft_plan_drop_pffft(p);
}

void fft_plan_drop_pffft(fft_plan_t* p) {
    if (!p) return;
    if (p->pffft) pffft_destroy_setup(p->pffft);
    if (p->pffft_x) pffft_destroy_setup(p->pffft_x);
    if (p->pffft_y) pffft_destroy_setup(p->pffft_y);
    pffft_aligned_free(p->pffft_in);
    pffft_aligned_free(p->pffft_out);
    pffft_aligned_free(p->pffft_work);
    // Pointers are nulled after freeing so the has-check and the executes see no PFFFT side, and a
    // second drop frees nothing twice.
    p->pffft = p->pffft_x = p->pffft_y = nullptr;
    p->pffft_in = p->pffft_out = p->pffft_work = nullptr;
}

bool fft_plan_has_pffft(const fft_plan_t* p) {
    return p && (p->is2d ? (p->pffft_x != nullptr && p->pffft_y != nullptr) : p->pffft != nullptr);
}

void fft_plan_execute_cf64(fft_plan_t* p, const cf64* in, cf64* out) {
    // The input is copied into out and transformed there, so in equal to out also works.
    if (in != out) std::memcpy(out, in, p->n * sizeof(cf64));
    run_pocket(p, p->plan, reinterpret_cast<double*>(out), p->n);
}

void fft_plan_execute_cf32(fft_plan_t* p, const cf32* in, cf32* out) {
    const uint64_t n = p->n;
    if (p->pffft) {
        // Work on the caller's buffers wherever they are aligned; stage only
        // the side that is not.
        const float* src = reinterpret_cast<const float*>(in);
        if (!aligned16(in)) {
            std::memcpy(p->pffft_in, in, n * sizeof(cf32));
            src = p->pffft_in;
        }
        float* dst = aligned16(out) ? reinterpret_cast<float*>(out) : p->pffft_out;
        // The ordered transform gives its output in natural frequency order, the same layout as
        // the pocketfft path.
        pffft_transform_ordered(p->pffft, src, dst, p->pffft_work, pffft_dir(p));
        if (dst != reinterpret_cast<float*>(out)) std::memcpy(static_cast<void*>(out), dst, n * sizeof(cf32));
        return;
    }
    widen(in, p->work, n);
    run_pocket(p, p->plan, p->work, p->n);
    narrow(p->work, out, n);
}

void fft_plan_execute_int(fft_plan_t* p, const void* iq, bool is_int8, cf32* out) {
    const uint64_t n = p->n;
    if (p->pffft) {
        // The scaled values go straight into the aligned pffft_in, so only the output side needs
        // an alignment check.
        int_to(iq, is_int8, p->pffft_in, 2 * n);
        float* dst = aligned16(out) ? reinterpret_cast<float*>(out) : p->pffft_out;
        pffft_transform_ordered(p->pffft, p->pffft_in, dst, p->pffft_work, pffft_dir(p));
        if (dst != reinterpret_cast<float*>(out)) std::memcpy(static_cast<void*>(out), dst, n * sizeof(cf32));
        return;
    }
    int_to(iq, is_int8, p->work, 2 * n);
    run_pocket(p, p->plan, p->work, p->n);
    narrow(p->work, out, n);
}

void fft_plan_execute_ci16(fft_plan_t* p, const int16_t* iq, cf32* out) { fft_plan_execute_int(p, iq, false, out); }
void fft_plan_execute_ci8(fft_plan_t* p, const int8_t* iq, cf32* out) { fft_plan_execute_int(p, iq, true, out); }

void fft_plan2d_execute_cf64(fft_plan_t* p, const cf64* in, cf64* out) {
    const uint64_t ny = p->ny, nx = p->nx;
    if (in != out) std::memcpy(out, in, ny * nx * sizeof(cf64));
    // Every row is transformed in place first; the column pass then works on those results.
    for (uint64_t r = 0; r < ny; ++r) run_pocket(p, p->plan, reinterpret_cast<double*>(out + r * nx), nx);
    // With nx a power of two the grid is transposed so each column becomes a contiguous run,
    // transformed there, and transposed back; otherwise each column is gathered into col_buf and
    // scattered back.
    if (p->nx_pow2) {
        cf64* t = reinterpret_cast<cf64*>(p->transpose_buf);
        transpose_tiled(out, t, ny, nx);
        for (uint64_t c = 0; c < nx; ++c) run_pocket(p, p->plan_y, reinterpret_cast<double*>(t + c * ny), ny);
        transpose_tiled(t, out, nx, ny);
        return;
    }
    cf64* col = reinterpret_cast<cf64*>(p->col_buf);
    for (uint64_t c = 0; c < nx; ++c) {
        for (uint64_t r = 0; r < ny; ++r) col[r] = out[r * nx + c];
        run_pocket(p, p->plan_y, p->col_buf, ny);
        for (uint64_t r = 0; r < ny; ++r) out[r * nx + c] = col[r];
    }
}

void fft_plan2d_execute_cf32(fft_plan_t* p, const cf32* in, cf32* out) {
    const uint64_t ny = p->ny, nx = p->nx;
    // The two setups are attached or dropped together, so checking both tells whether the PFFFT
    // path is usable.
    if (p->pffft_x && p->pffft_y) {
        // Rows straight from the caller's array when it is aligned (every row
        // then is, nx being a multiple of 16); otherwise from a staged copy.
        cf32* a = reinterpret_cast<cf32*>(p->pffft_in);
        cf32* b = reinterpret_cast<cf32*>(p->pffft_out);
        const cf32* src = in;
        if (!aligned16(in)) {
            std::memcpy(a, in, ny * nx * sizeof(cf32));
            src = a;
        }
        const pffft_direction_t dir = pffft_dir(p);
        for (uint64_t r = 0; r < ny; ++r)
            pffft_transform_ordered(p->pffft_x, reinterpret_cast<const float*>(src + r * nx),
                                    reinterpret_cast<float*>(b + r * nx), p->pffft_work, dir);
        // Once the row results are in b, a is free to be overwritten even when it held the staged
        // input. Columns then run from a into b, and out is written only by the final transpose,
        // so in may equal out.
        transpose_tiled(b, a, ny, nx);
        for (uint64_t c = 0; c < nx; ++c)
            pffft_transform_ordered(p->pffft_y, reinterpret_cast<const float*>(a + c * ny),
                                    reinterpret_cast<float*>(b + c * ny), p->pffft_work, dir);
        transpose_tiled(b, out, nx, ny);
        return;
    }
    // Fallback: each row is widened into row_buf and narrowed back after its double-precision
    // transform; each column is then gathered, transformed and scattered the same way, all within
    // out.
    if (in != out) std::memcpy(out, in, ny * nx * sizeof(cf32));
    for (uint64_t r = 0; r < ny; ++r) {
        widen(out + r * nx, p->row_buf, nx);
        run_pocket(p, p->plan, p->row_buf, nx);
        narrow(p->row_buf, out + r * nx, nx);
    }
    for (uint64_t c = 0; c < nx; ++c) {
        for (uint64_t r = 0; r < ny; ++r) {
            p->col_buf[2 * r] = out[r * nx + c].real();
            p->col_buf[2 * r + 1] = out[r * nx + c].imag();
        }
        run_pocket(p, p->plan_y, p->col_buf, ny);
        for (uint64_t r = 0; r < ny; ++r) out[r * nx + c] = cf32((float)p->col_buf[2 * r], (float)p->col_buf[2 * r + 1]);
    }
}
