/*
 * Implements the 2-D correlator on top of the corr.cpp helpers. corr2d_create picks one of three
 * modes from the reference and the requested output: general 2-D FFTs, a per-row path when only
 * reference row 0 is non-zero, or lag mode, which sums one lag column directly. It allocates what
 * that mode uses and precomputes the reference in its form. corr2d_execute accumulates each frame
 * the same way and, on the dwell-th frame, inverts or copies the sum, scales it, copies it out and
 * resets. State uses the shared blob layout under CR2D.
 */
#include "spectral/corr2d.h"

#include <cstdlib>
#include <cstring>

#include "runtime/ov_core.h"
#include "spectral/corr.h"

namespace {
using cf32 = std::complex<float>;
constexpr char CR2D_MAGIC[4] = {'C', 'R', '2', 'D'};

// True when every component of rows 1 .. ny-1 equals zero (-0 counts, NaN
// does not).
bool rows_beyond_first_zero(const cf32* ref, size_t ny, size_t nx) {
    const float* f = reinterpret_cast<const float*>(ref);
    // The loop starts at float 2*nx, the real part of row 1. For ny = 1 it is empty and the test
    // passes, so a one-row reference on the native row count always takes the fast path.
    for (size_t k = 2 * nx; k < 2 * ny * nx; ++k)
        if (!(f[k] == 0.0f)) return false;
    return true;
}

bool grid_ok(uint64_t ny, uint64_t nx, size_t* cells) {
    // The product is checked for overflow before the comparison, so a huge ny*nx is refused rather
    // than wrapping below FFT_MAX_LEN.
    return ov_mul_ok((size_t)ny, (size_t)nx, cells) && *cells <= FFT_MAX_LEN;
}
}  // namespace

void corr2d_destroy(corr2d_state_t* c) {
    if (!c) return;
    fft2d_destroy(c->fwd);
    fft2d_destroy(c->inv);
    fft_destroy(c->row_fwd);
    fft_destroy(c->row_inv);
    for (cf32* p : {c->ref_spec, c->frame_spec, c->acc, c->pad_buf, c->rowbuf, c->colbuf, c->colbuf_out,
                    c->row_ref_spec, c->ref_row_conj, c->scratch})
        corr_free(p);
    std::free(c);
}

corr2d_state_t* corr2d_create(const cf32* ref, uint64_t ny, uint64_t nx, uint64_t dwell, int32_t nthreads,
                              uint64_t ny_out, uint64_t nx_out, int32_t col_out) {
    if (ny_out == 0) ny_out = ny;
    if (nx_out == 0) nx_out = nx;
    size_t n, n_grid;
    if (ref == nullptr || ny == 0 || nx == 0 || dwell == 0 || ny_out < ny || nx_out < nx ||
        !grid_ok(ny, nx, &n) || !grid_ok(ny_out, nx_out, &n_grid))
        return nullptr;
    // With only row 0 non-zero, R(i, j) reduces to the 1-D correlation of frame row i with
    // reference row 0, so each row is handled alone. That path never pads along columns, hence
    // ny_out must equal ny.
    const bool fast = ny_out == ny && rows_beyond_first_zero(ref, (size_t)ny, (size_t)nx);
    const bool lag = col_out >= 0;
    // col_out is cast only after lag has shown it to be non-negative; lag mode also needs the fast
    // path on the native row length.
    if (lag && (nx_out != nx || !fast || (uint64_t)col_out >= nx)) return nullptr;
    const bool larger = ny_out != ny || nx_out != nx;

    corr2d_state_t* c = static_cast<corr2d_state_t*>(std::calloc(1, sizeof(corr2d_state_t)));
    if (!c) return nullptr;
    c->n_out = lag ? ny : (uint64_t)n_grid;
    c->frame_spec = corr_alloc(n, false);
    c->acc = corr_alloc(n, true);
    c->scratch = corr_alloc((size_t)c->n_out, true);
    bool ok = c->frame_spec && c->acc && c->scratch;
    if (fast) {
        c->row_fwd = fft_create(nx, -1, nthreads);
        c->row_inv = fft_create(nx_out, +1, nthreads);
        c->row_ref_spec = corr_alloc((size_t)nx, false);
        ok = ok && c->row_fwd && c->row_inv && c->row_ref_spec;
        // The assignment inside the condition is skipped once ok is false, leaving the pointer
        // null for corr2d_destroy.
        if (nx_out != nx) ok = ok && (c->pad_buf = corr_alloc(n_grid, true));
        if (lag) ok = ok && (c->ref_row_conj = corr_alloc((size_t)nx, false));
    } else {
        c->fwd = fft2d_create(ny, nx, -1, nthreads);
        c->inv = fft2d_create(ny_out, nx_out, +1, nthreads);
        c->ref_spec = corr_alloc(n, false);
        ok = ok && c->fwd && c->inv && c->ref_spec;
        if (larger) {
            c->pad_buf = corr_alloc(n_grid, true);
            c->rowbuf = corr_alloc((size_t)(ny * nx_out), true);  // <= n_grid
            c->colbuf = corr_alloc((size_t)ny, true);
            c->colbuf_out = corr_alloc((size_t)ny_out, true);
            ok = ok && c->pad_buf && c->rowbuf && c->colbuf && c->colbuf_out;
        }
    }
    if (!ok) {
        corr2d_destroy(c);
        return nullptr;
    }
    if (fast) {
        // Fast and lag modes keep only the first nx samples of ref, its row 0; lag mode also keeps
        // them conjugated in the time domain.
        fft_execute_cf32(c->row_fwd, ref, (size_t)nx, c->row_ref_spec, (size_t)nx);
        corr_conj(c->row_ref_spec, (size_t)nx);
        if (lag) {
            std::memcpy((void*)c->ref_row_conj, ref, (size_t)nx * sizeof(cf32));
            corr_conj(c->ref_row_conj, (size_t)nx);
        }
    } else {
        fft2d_execute_cf32(c->fwd, ref, n, c->ref_spec, n);
        corr_conj(c->ref_spec, n);
    }
    c->fast = fast ? 1 : 0;
    c->ny = ny;
    c->nx = nx;
    c->n = n;
    c->ny_out = ny_out;
    c->nx_out = nx_out;
    c->dwell = dwell;
    c->count = 0;
    c->col_out = col_out;
    return c;
}

void corr2d_reset(corr2d_state_t* c) {
    std::memset((void*)c->acc, 0, (size_t)c->n * sizeof(cf32));
    c->count = 0;
}

namespace {
// Pads the accumulator separably onto the larger output grid: rows first,
// then columns (an element on both Nyquist lines is halved twice).
const cf32* pad_general(corr2d_state_t* c) {
    const size_t ny = (size_t)c->ny, nx = (size_t)c->nx, ny_out = (size_t)c->ny_out, nx_out = (size_t)c->nx_out;
    // Zero-padding in 2-D is separable. Each of the ny rows is padded to nx_out into rowbuf, then
    // each of the nx_out columns is gathered, padded to ny_out and scattered into pad_buf. A
    // dimension that does not grow reduces its step to a copy.
    for (size_t r = 0; r < ny; ++r) corr_pad_spectrum(c->acc + r * nx, nx, c->rowbuf + r * nx_out, nx_out);
    for (size_t col = 0; col < nx_out; ++col) {
        for (size_t r = 0; r < ny; ++r) c->colbuf[r] = c->rowbuf[r * nx_out + col];
        corr_pad_spectrum(c->colbuf, ny, c->colbuf_out, ny_out);
        for (size_t r = 0; r < ny_out; ++r) c->pad_buf[r * nx_out + col] = c->colbuf_out[r];
    }
    return c->pad_buf;
}

// The lag-mode row sum: sum_p x[(p + col) mod nx] conj(ref[p]), in single
// precision from p = 0 upward.
cf32 lag_sum(const cf32* x, const cf32* ref_conj, size_t nx, size_t col) {
    float sr = 0.0f, si = 0.0f;
    for (size_t p = 0; p < nx; ++p) {
        size_t q = p + col;
        // p and col are both below nx, so one subtraction brings p + col back into range.
        if (q >= nx) q -= nx;
        const float xr = x[q].real(), xi = x[q].imag(), rr = ref_conj[p].real(), ri = ref_conj[p].imag();
        sr += xr * rr - xi * ri;
        si += xr * ri + xi * rr;
    }
    return {sr, si};
}
}  // namespace

size_t corr2d_execute(corr2d_state_t* c, const cf32* x, size_t, cf32* out, size_t out_cap) {
    const size_t ny = (size_t)c->ny, nx = (size_t)c->nx, n = (size_t)c->n, nx_out = (size_t)c->nx_out,
                 n_out = (size_t)c->n_out;
    if (c->col_out >= 0) {
        // Only reference row 0 is non-zero, so R(r, col_out) is this single row sum, accumulated
        // in acc[r].
        for (size_t r = 0; r < ny; ++r) c->acc[r] += lag_sum(x + r * nx, c->ref_row_conj, nx, (size_t)c->col_out);
    } else if (c->fast) {
        for (size_t r = 0; r < ny; ++r) {
            fft_execute_cf32(c->row_fwd, x + r * nx, nx, c->frame_spec + r * nx, nx);
            corr_mac(c->acc + r * nx, c->frame_spec + r * nx, c->row_ref_spec, nx);
        }
    } else {
        fft2d_execute_cf32(c->fwd, x, n, c->frame_spec, n);
        corr_mac(c->acc, c->frame_spec, c->ref_spec, n);
    }
    if (++c->count != c->dwell) return 0;

    const bool direct = out_cap >= n_out;
    const size_t k = direct ? n_out : out_cap;
    cf32* dst = direct ? out : c->scratch;
    if (c->col_out >= 0) {
        // The direct sum carries no transform scale.
        std::memcpy((void*)dst, c->acc, ny * sizeof(cf32));
    } else if (c->fast) {
        for (size_t r = 0; r < ny; ++r) {
            const cf32* src = c->acc + r * nx;
            if (nx_out != nx) {
                corr_pad_spectrum(src, nx, c->pad_buf + r * nx_out, nx_out);
                src = c->pad_buf + r * nx_out;
            }
            fft_execute_cf32(c->row_inv, src, nx_out, dst + r * nx_out, nx_out);
        }
        // The row transforms have length nx, so the scale is 1/nx. For example, ny = 2, nx = 4,
        // nx_out = 8 gives 16 outputs, each scaled by 1/4.
        corr_scale(dst, k, 1.0f / (float)nx);
    } else {
        // In general mode pad_buf exists only when the output grid is larger, so its presence
        // selects padding.
        const cf32* spectrum = c->pad_buf ? pad_general(c) : c->acc;
        fft2d_execute_cf32(c->inv, spectrum, n_out, dst, n_out);
        // The scale is 1/(ny*nx) rather than 1/n_out: the padded inverse sums the same ny*nx bins,
        // so native lags keep their values.
        corr_scale(dst, k, 1.0f / (float)n);
    }
    if (!direct && k) std::memcpy((void*)out, dst, k * sizeof(cf32));
    corr2d_reset(c);
    return k;
}

size_t corr2d_execute_max_out(const corr2d_state_t* c) { return (size_t)c->n_out; }

// Lag mode still stores all n accumulator entries, so the blob size depends only on ny*nx.
size_t corr2d_state_bytes(const corr2d_state_t* c) { return corr_blob_bytes(c->n); }

void corr2d_get_state(const corr2d_state_t* c, uint8_t* out) {
    corr_blob_write(out, CR2D_MAGIC, c->count, c->acc, c->n);
}

bool corr2d_state_ok(const corr2d_state_t* c, const uint8_t* p, size_t len) {
    return corr_blob_ok(p, len, CR2D_MAGIC, c->n, c->dwell);
}

int corr2d_set_state(corr2d_state_t* c, const uint8_t* p, size_t len) {
    // The blob is validated before anything is written, so a refused blob leaves the correlator
    // untouched; a CORR blob fails on its magic.
    if (!corr2d_state_ok(c, p, len)) return OV_EINVAL;
    corr_blob_read(p, &c->count, c->acc, c->n);
    return OV_OK;
}
