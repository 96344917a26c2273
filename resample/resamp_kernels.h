// Inner products of the halfband and polyphase filters: real taps against
// contiguous (mirrored-ring) history. Eight taps per step into four-wide
// single-precision accumulators; the summation order is fixed, so results do
// not depend on how a stream is split across calls.
#pragma once
#include <complex>
#include <cstddef>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace ov_rk {

typedef float v4 __attribute__((vector_size(16)));

inline v4 ld(const float* p) { v4 v; std::memcpy(&v, p, sizeof v); return v; }
inline float hsum(v4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }
// [h0 h0 h1 h1] and [h2 h2 h3 h3]: real taps spread over interleaved re/im.
inline v4 lo2(v4 h) { return __builtin_shufflevector(h, h, 0, 0, 1, 1); }
inline v4 hi2(v4 h) { return __builtin_shufflevector(h, h, 2, 2, 3, 3); }
// Swaps the two complex samples of a vector.
inline v4 swapc(v4 v) { return __builtin_shufflevector(v, v, 2, 3, 0, 1); }
inline v4 rev(v4 v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }

// Two complex samples loaded one by one. A history push stores the newest
// sample with its neighbour at the new index, so the freshest entries were
// written by stores one sample apart: a 16-byte load would straddle two of
// them and could not be forwarded from the store buffer, while each 8-byte
// half lies inside one.
inline v4 ld_split(const float* p) {
#ifdef __SSE2__
    __m128 v = _mm_castpd_ps(_mm_load_sd((const double*)p));
    return (v4)_mm_loadh_pi(v, (const __m64*)(p + 2));
#else
    return ld(p);
#endif
}

// sum over k < n of h[k] * x[k]; x is cf32 as interleaved floats.
// The first 8 samples of x are read with split loads (see ld_split).
inline std::complex<float> dot_cf(const float* h, const float* x, size_t n) {
    v4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    size_t k = 0;
    if (n >= 8) {
        v4 h0 = ld(h), h1 = ld(h + 4);
        a0 += lo2(h0) * ld(x);
        a1 += hi2(h0) * ld_split(x + 4);
        a2 += lo2(h1) * ld_split(x + 8);
        a3 += hi2(h1) * ld_split(x + 12);
        k = 8;
    }
    for (; k + 8 <= n; k += 8) {
        v4 h0 = ld(h + k), h1 = ld(h + k + 4);
        a0 += lo2(h0) * ld(x + 2 * k);
        a1 += hi2(h0) * ld(x + 2 * k + 4);
        a2 += lo2(h1) * ld(x + 2 * k + 8);
        a3 += hi2(h1) * ld(x + 2 * k + 12);
    }
    for (; k + 2 <= n; k += 2) {
        v4 hk = {h[k], h[k], h[k + 1], h[k + 1]};
        a0 += hk * (k < 8 ? ld_split(x + 2 * k) : ld(x + 2 * k));
    }
    if (k < n) {
        v4 hk = {h[k], h[k], 0.0f, 0.0f};
        v4 xk = {x[2 * k], x[2 * k + 1], 0.0f, 0.0f};
        a1 += hk * xk;
    }
    v4 a = (a0 + a1) + (a2 + a3);
    return {a[0] + a[2], a[1] + a[3]};
}

// sum over t < m of h[t] * (x[t + 1] + x[last - t]): the symmetric pairs of a
// halfband's non-zero branch; x is cf32 as interleaved floats.
inline std::complex<float> sym_cf(const float* h, const float* x, size_t m, size_t last) {
    v4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    size_t t = 0;
    for (; t + 8 <= m; t += 8) {
        v4 h0 = ld(h + t), h1 = ld(h + t + 4);
        // complex samples t+1.. ascending, last-t.. descending (loaded ascending, then swapped)
        a0 += lo2(h0) * (ld(x + 2 * (t + 1)) + swapc(ld(x + 2 * (last - t - 1))));
        a1 += hi2(h0) * (ld(x + 2 * (t + 3)) + swapc(ld(x + 2 * (last - t - 3))));
        a2 += lo2(h1) * (ld(x + 2 * (t + 5)) + swapc(ld(x + 2 * (last - t - 5))));
        a3 += hi2(h1) * (ld(x + 2 * (t + 7)) + swapc(ld(x + 2 * (last - t - 7))));
    }
    v4 a = (a0 + a1) + (a2 + a3);
    float re = a[0] + a[2], im = a[1] + a[3];
    for (; t < m; ++t) {
        re += h[t] * (x[2 * (t + 1)] + x[2 * (last - t)]);
        im += h[t] * (x[2 * (t + 1) + 1] + x[2 * (last - t) + 1]);
    }
    return {re, im};
}

// sum over t < m of h[t] * (x[t + 1] - x[last - t]) over real samples.
inline float asym_f(const float* h, const float* x, size_t m, size_t last) {
    v4 a0 = {0, 0, 0, 0}, a1 = a0;
    size_t t = 0;
    for (; t + 8 <= m; t += 8) {
        a0 += ld(h + t) * (ld(x + t + 1) - rev(ld(x + last - t - 3)));
        a1 += ld(h + t + 4) * (ld(x + t + 5) - rev(ld(x + last - t - 7)));
    }
    float s = hsum(a0 + a1);
    for (; t < m; ++t) s += h[t] * (x[t + 1] - x[last - t]);
    return s;
}

}  // namespace ov_rk
