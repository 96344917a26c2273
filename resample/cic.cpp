#include "resample/cic.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/ov_core.h"

static const char CIC_MAGIC[4] = {'C', 'I', 'C', '_'};
constexpr uint16_t CIC_VERSION = 2;
constexpr uint64_t CIC_QBLOCK = 256;  // inputs quantised per pass

cic* cic_create(uint32_t R) {
    if (R < 2 || R > 2048 || (R & (R - 1)) != 0) return nullptr;
    cic* c = (cic*)std::calloc(1, sizeof(cic));
    if (c == nullptr) return nullptr;
    c->R = R;
    c->shift = CIC_ORDER * (uint32_t)__builtin_ctz(R);
    return c;
}

void cic_destroy(cic* c) { std::free(c); }

void cic_reset(cic* c) {
    if (c == nullptr) return;
    std::memset(c->integ_i, 0, sizeof c->integ_i);
    std::memset(c->integ_q, 0, sizeof c->integ_q);
    std::memset(c->comb_i, 0, sizeof c->comb_i);
    std::memset(c->comb_q, 0, sizeof c->comb_q);
    c->count = 0;
    c->clipped = 0;
}

uint64_t cic_max_out(const cic* c, uint64_t n_in) {
    if (c == nullptr) return 0;
    // floor((count + n_in) / R), split so that the sum cannot overflow.
    return n_in / c->R + (n_in % c->R + c->count) / c->R;
}

// Scales parts to 16 bits and offsets them into 0..65535.  The full scale is
// [-2, 2); anything above, below or unordered (NaN goes to the negative limit)
// is clipped before the conversion, so the conversion is always defined.
// Branch-free so that it vectorises; returns whether any part was clipped.
static inline uint32_t cic_quantise1(float x, uint32_t& clip) {
    const float s = x * 16384.0f;
    clip |= (uint32_t)(s > 32767.0f) | (uint32_t)!(s >= -32768.0f);
    float t = s >= -32768.0f ? s : -32768.0f;
    t = t <= 32767.0f ? t : 32767.0f;
    return (uint32_t)((int32_t)t + 32768);
}

static bool cic_quantise(const float* x, uint32_t* v, uint64_t n) {
    uint32_t clip = 0;
    for (uint64_t k = 0; k < n; ++k) v[k] = cic_quantise1(x[k], clip);
    return clip != 0;
}

static inline void cic_integrate(uint64_t* a, uint32_t v) {
    a[0] += v;
    a[1] += a[0];
    a[2] += a[1];
    a[3] += a[2];
}

// Runs the four combs of one rail and returns the output part.  The comb
// output is the offset input averaged with weights summing to R^4, so the
// shifted value fits 16 bits.
static inline float cic_comb(uint64_t in, uint64_t* d, uint32_t shift) {
    const uint64_t c1 = in - d[0];
    d[0] = in;
    const uint64_t c2 = c1 - d[1];
    d[1] = c1;
    const uint64_t c3 = c2 - d[2];
    d[2] = c2;
    const uint64_t y = c3 - d[3];
    d[3] = c3;
    return (float)(uint16_t)(y >> shift) * (1.0f / 16384.0f) - 2.0f;
}

// The comb update every R inputs; the combs advance even without a slot.
static inline void cic_dump(cic* c, const uint64_t* I, const uint64_t* Q, cf32* out, uint64_t cap,
                            uint64_t& written) {
    const float yi = cic_comb(I[3], c->comb_i, c->shift);
    const float yq = cic_comb(Q[3], c->comb_q, c->shift);
    if (written < cap) out[written++] = cf32(yi, yq);
}

// One input: the per-sample path of a cascade, without the block set-up.
static uint64_t cic_execute1(cic* c, cf32 x, cf32* out, uint64_t cap) {
    uint32_t clip = 0;
    uint64_t written = 0;
    cic_integrate(c->integ_i, cic_quantise1(x.real(), clip));
    cic_integrate(c->integ_q, cic_quantise1(x.imag(), clip));
    if (++c->count == c->R) {
        c->count = 0;
        cic_dump(c, c->integ_i, c->integ_q, out, cap, written);
    }
    if (clip) c->clipped = 1;
    return written;
}

uint64_t cic_execute(cic* c, const cf32* in, uint64_t n_in, cf32* out, uint64_t cap) {
    if (c == nullptr || (in == nullptr && n_in != 0)) return 0;
    if (out == nullptr) cap = 0;
    if (n_in == 1) return cic_execute1(c, in[0], out, cap);
    uint64_t I[4], Q[4];  // integrators held locally over the call
    std::memcpy(I, c->integ_i, sizeof I);
    std::memcpy(Q, c->integ_q, sizeof Q);
    const uint32_t R = c->R;
    uint32_t count = c->count;
    uint32_t clip = 0;
    uint64_t written = 0;
    uint32_t v[2 * CIC_QBLOCK];
    for (uint64_t pos = 0; pos < n_in;) {
        uint64_t blk = n_in - pos;
        if (blk > CIC_QBLOCK) blk = CIC_QBLOCK;
        if (cic_quantise(reinterpret_cast<const float*>(in + pos), v, 2 * blk)) clip = 1;
        pos += blk;
        for (uint64_t k = 0; k < blk;) {
            // Integrate up to the next comb update without testing the phase.
            uint64_t end = k + (R - count);
            if (end > blk) end = blk;
            count += (uint32_t)(end - k);
            for (; k < end; ++k) {
                cic_integrate(I, v[2 * k]);
                cic_integrate(Q, v[2 * k + 1]);
            }
            if (count == R) {
                count = 0;
                cic_dump(c, I, Q, out, cap, written);
            }
        }
    }
    std::memcpy(c->integ_i, I, sizeof I);
    std::memcpy(c->integ_q, Q, sizeof Q);
    c->count = count;
    if (clip) c->clipped = 1;
    return written;
}

size_t cic_state_bytes(const cic*) { return CIC_STATE_BYTES; }

void cic_get_state(const cic* c, uint8_t* buf) {
    if (c == nullptr || buf == nullptr) return;
    ov_blob_write_hdr(buf, CIC_MAGIC, CIC_VERSION, CIC_STATE_BYTES);
    ov_wr w{buf};
    for (const uint64_t* words : {c->integ_i, c->integ_q, c->comb_i, c->comb_q})
        for (int k = 0; k < 4; ++k) w.u64(words[k]);
    w.u32(c->count);
    w.u8(c->clipped);
}

int cic_check_state(const cic* c, const uint8_t* p, size_t len) {
    if (c == nullptr || !ov_blob_check_hdr(p, len, CIC_MAGIC, CIC_VERSION, CIC_STATE_BYTES))
        return OV_EINVAL;
    ov_rd r{p};
    r.skip(16 * 8);
    // The phase must lie inside the live decimation, or the next comb update
    // would be missed until the 32-bit count wraps.
    if (r.u32() >= c->R) return OV_EINVAL;
    return OV_OK;
}

int cic_set_state(cic* c, const uint8_t* p, size_t len) {
    if (cic_check_state(c, p, len) != OV_OK) return OV_EINVAL;
    ov_rd r{p};
    for (uint64_t* words : {c->integ_i, c->integ_q, c->comb_i, c->comb_q})
        for (int k = 0; k < 4; ++k) words[k] = r.u64();
    c->count = r.u32();
    c->clipped = r.u8();
    return OV_OK;
}

// ---- compensator design ------------------------------------------------------

// The Bernoulli numbers B2, B4, ..., B18, then 0.
static const double CIC_BERNOULLI[10] = {
    1.0 / 6.0,   -1.0 / 30.0,    1.0 / 42.0,       -1.0 / 30.0,    5.0 / 66.0,
    -691.0 / 2730.0, 7.0 / 6.0, -3617.0 / 510.0, 43867.0 / 798.0, 0.0,
};

uint32_t cic_comp_solve(double* A, double* b, uint32_t n) {
    if (A == nullptr || b == nullptr) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t piv = i;
        for (uint32_t r = i + 1; r < n; ++r)
            if (std::fabs(A[(size_t)r * n + i]) > std::fabs(A[(size_t)piv * n + i])) piv = r;
        if (piv != i) {
            for (uint32_t k = 0; k < n; ++k) {
                const double t = A[(size_t)i * n + k];
                A[(size_t)i * n + k] = A[(size_t)piv * n + k];
                A[(size_t)piv * n + k] = t;
            }
            const double t = b[i];
            b[i] = b[piv];
            b[piv] = t;
        }
        for (uint32_t j = i + 1; j < n; ++j) {
            const double u = A[(size_t)j * n + i] / A[(size_t)i * n + i];
            for (uint32_t k = i; k < n; ++k) A[(size_t)j * n + k] -= u * A[(size_t)i * n + k];
            b[j] -= u * b[i];
        }
    }
    for (uint32_t g = n; g-- > 0;) {
        double s = b[g];
        for (uint32_t k = g + 1; k < n; ++k) s -= A[(size_t)g * n + k] * b[k];
        b[g] = s / A[(size_t)g * n + g];
    }
    return n;
}

// The compensator C(w) = c0 + 2*sum c(i)*cos(d_i*w) is matched to the inverse
// CIC response term by term in w^2: row m equates (2m)! times the coefficient
// of w^(2m) with r(m), built from a(j) = |B(2j)|*order*(1 - R^-2j)/(2j).  An
// odd count has a centre tap and distances d_i = i; an even count has none,
// distances i - 1/2, and a row for m = 0 (unit gain at zero frequency) in
// place of the centre tap's closing rule.
void cic_design_comp(double* out, uint32_t order, uint32_t R, uint32_t ntaps) {
    if (out == nullptr) return;
    const bool odd = (ntaps & 1u) != 0;
    if (ntaps == 0 || ntaps - 1 >= 18u + (odd ? 1u : 0u) || R == 0) {
        for (uint32_t k = 0; k < ntaps; ++k) out[k] = 0.0;
        return;
    }
    if (ntaps == 1) {
        out[0] = 1.0;
        return;
    }
    const uint32_t M = ntaps / 2;  // unknowns: taps on one side of the centre
    double a[10] = {0};            // a[j], j = 1..9
    for (uint32_t j = 1; j <= 9; ++j)
        a[j] = std::fabs(CIC_BERNOULLI[j - 1]) * order * (1.0 - std::pow((double)R, -2.0 * j)) / (2.0 * j);
    double A[9 * 9];
    double rhs[9];
    const uint32_t m0 = odd ? 1 : 0;  // first row's power of w^2
    for (uint32_t row = 0; row < M; ++row) {
        const uint32_t m = m0 + row;
        double r = (m == 0) ? 1.0 : 0.0;
        for (uint32_t p = 1; p <= m; ++p) r += (2.0 * p - 1.0) * std::pow(a[m - p + 1], (double)p);
        rhs[row] = r;
        const double sign = (m & 1u) ? -2.0 : 2.0;
        for (uint32_t i = 1; i <= M; ++i) {
            const double d = odd ? (double)i : (double)i - 0.5;
            A[row * M + (i - 1)] = sign * std::pow(d, 2.0 * m);
        }
    }
    cic_comp_solve(A, rhs, M);
    if (odd) {
        double s = 0.0;
        for (uint32_t i = 1; i <= M; ++i) s += rhs[i - 1];
        out[M] = 1.0 - 2.0 * s;
        for (uint32_t i = 1; i <= M; ++i) out[M - i] = out[M + i] = rhs[i - 1];
    } else {
        for (uint32_t i = 1; i <= M; ++i) out[M - i] = out[M - 1 + i] = rhs[i - 1];
    }
}
