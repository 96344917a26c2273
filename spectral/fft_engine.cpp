/*
 * Builds the engines on top of fft_plan: each engine holds a double-precision and a
 * single-precision plan made by the same factory, and every execute goes through one of two
 * templates. The templates decide whether to transform straight into the caller's output or
 * through a scratch buffer that is allocated on first need. natural() gives the transform size N
 * for either engine kind, and small lambdas pick the plan and execute function that match the
 * sample type, so 1-D and 2-D engines share all the logic.
 */
#include "spectral/fft_engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
using cf32 = std::complex<float>;
using cf64 = std::complex<double>;

// N for each engine kind (n, or ny * nx), so the templates below serve both.
uint64_t natural(const fft_state_t* st) { return st->n; }
uint64_t natural(const fft2d_state_t* st) { return st->ny * st->nx; }

// The scratch, allocated zero-filled on first need and kept; room for N cf64
// (or N cf32) samples.
template <class T, class E>
T* scratch(E* st) {
    // Sized for N cf64 values so one buffer serves both precisions; calloc zero-fills it, and a
    // failed allocation leaves scratch null so a later call tries again.
    if (!st->scratch) st->scratch = std::calloc((size_t)natural(st), sizeof(cf64));
    return static_cast<T*>(st->scratch);
}

// Skips the copy when there is nothing to copy or when source and destination coincide, which is
// the case when a caller passes in equal to out.
void copy_n(void* dst, const void* src, size_t count, size_t elem) {
    if (count && dst != src) std::memcpy(dst, src, count * elem);
}

// Out-of-place: transforms exactly N samples of `in`.
template <class T, class E, class Run>
size_t exec_out_of_place(E* st, const T* in, size_t in_len, T* out, size_t out_cap, Run run) {
    const uint64_t N = natural(st);
    // Refuses, writing nothing, when fewer than N samples are offered or there is no output room.
    if (in_len < N || out_cap == 0) return 0;
    if (out_cap >= N) {
        run(st->plan_cf64, st->plan_cf32, in, out);
        return (size_t)N;
    }
    // Short output: the full transform goes into scratch and only its first out_cap samples are
    // copied, e.g. N = 1024 and out_cap = 100 return 100.
    T* s = scratch<T>(st);
    if (!s) return 0;
    run(st->plan_cf64, st->plan_cf32, in, s);
    copy_n(out, s, out_cap, sizeof(T));
    return out_cap;
}

// Copy-then-transform: min(in_len, N) samples of `in` over whatever the
// destination held.
template <class T, class E, class Run>
size_t exec_copy_then(E* st, const T* in, size_t in_len, T* out, size_t out_cap, Run run) {
    const uint64_t N = natural(st);
    // m caps the read at N. With in_len 5 and N 8, input samples 5..7 are whatever out, or the
    // scratch, already held, which is zero only on the scratch's first use.
    const size_t m = (size_t)std::min<uint64_t>(in_len, N);
    if (out_cap == 0) return 0;
    if (out_cap >= N) {
        copy_n(out, in, m, sizeof(T));
        run(st->plan_cf64, st->plan_cf32, out, out);
        return (size_t)N;
    }
    T* s = scratch<T>(st);
    if (!s) return 0;
    copy_n(s, in, m, sizeof(T));
    run(st->plan_cf64, st->plan_cf32, s, s);
    copy_n(out, s, out_cap, sizeof(T));
    return out_cap;
}

// Each runner uses only the plan of its own precision and ignores the other.
constexpr auto run1_cf64 = [](fft_plan_t* p64, fft_plan_t*, const cf64* in, cf64* out) {
    fft_plan_execute_cf64(p64, in, out);
};
constexpr auto run1_cf32 = [](fft_plan_t*, fft_plan_t* p32, const cf32* in, cf32* out) {
    fft_plan_execute_cf32(p32, in, out);
};
constexpr auto run2_cf64 = [](fft_plan_t* p64, fft_plan_t*, const cf64* in, cf64* out) {
    fft_plan2d_execute_cf64(p64, in, out);
};
constexpr auto run2_cf32 = [](fft_plan_t*, fft_plan_t* p32, const cf32* in, cf32* out) {
    fft_plan2d_execute_cf32(p32, in, out);
};

// Builds both plans (both are attempted); null unless both exist.
template <class E, class Make>
E* make_engine(Make make) {
    // calloc leaves both plans and the scratch null, so a half-built engine is torn down the same
    // way as a finished one.
    E* st = static_cast<E*>(std::calloc(1, sizeof(E)));
    if (!st) return nullptr;
    st->plan_cf64 = make();
    st->plan_cf32 = make();
    if (!st->plan_cf64 || !st->plan_cf32) {
        fft_plan_destroy(st->plan_cf64);
        fft_plan_destroy(st->plan_cf32);
        std::free(st);
        return nullptr;
    }
    return st;
}

template <class E>
void destroy_engine(E* st) {
    if (!st) return;
    fft_plan_destroy(st->plan_cf64);
    fft_plan_destroy(st->plan_cf32);
    std::free(st->scratch);
    std::free(st);
}
}  // namespace

fft_state_t* fft_create(uint64_t n, int32_t sign, int32_t nthreads) {
    if (n == 0 || n > FFT_MAX_LEN) return nullptr;
    // The lambda is called twice inside make_engine, once per plan, while n and sign are still in
    // scope.
    fft_state_t* st = make_engine<fft_state_t>([&] { return fft_plan_create(n, sign); });
    if (st) {
        st->n = n;
        st->sign = sign;
    }
    return st;
}

void fft_destroy(fft_state_t* st) { destroy_engine(st); }
void fft_reset(void*) {}
size_t fft_max_out(const fft_state_t* st) { return (size_t)st->n; }

size_t fft_execute_cf64(fft_state_t* st, const cf64* in, size_t in_len, cf64* out, size_t out_cap) {
    return exec_out_of_place(st, in, in_len, out, out_cap, run1_cf64);
}
size_t fft_execute_cf32(fft_state_t* st, const cf32* in, size_t in_len, cf32* out, size_t out_cap) {
    return exec_out_of_place(st, in, in_len, out, out_cap, run1_cf32);
}
size_t fft_execute_inplace_cf64(fft_state_t* st, const cf64* in, size_t in_len, cf64* out, size_t out_cap) {
    return exec_copy_then(st, in, in_len, out, out_cap, run1_cf64);
}
size_t fft_execute_inplace_cf32(fft_state_t* st, const cf32* in, size_t in_len, cf32* out, size_t out_cap) {
    return exec_copy_then(st, in, in_len, out, out_cap, run1_cf32);
}

// Refuses when iq holds fewer than n complex pairs, e.g. n = 4 with iq_len = 7 gives 7 / 2 = 3 and
// returns 0; otherwise all n outputs are written through the cf32 plan.
size_t fft_execute_ci16(fft_state_t* st, const int16_t* iq, size_t iq_len, cf32* out) {
    if (iq_len / 2 < st->n) return 0;
    fft_plan_execute_int(st->plan_cf32, iq, false, out);
    return (size_t)st->n;
}
size_t fft_execute_ci8(fft_state_t* st, const int8_t* iq, size_t iq_len, cf32* out) {
    if (iq_len / 2 < st->n) return 0;
    fft_plan_execute_int(st->plan_cf32, iq, true, out);
    return (size_t)st->n;
}

// Size checks are left to fft_plan2d_create, whose null result makes make_engine fail as a whole.
fft2d_state_t* fft2d_create(uint64_t ny, uint64_t nx, int32_t sign, int32_t nthreads) {
    fft2d_state_t* st = make_engine<fft2d_state_t>([&] { return fft_plan2d_create(ny, nx, sign); });
    if (st) {
        st->ny = ny;
        st->nx = nx;
        st->sign = sign;
    }
    return st;
}

void fft2d_destroy(fft2d_state_t* st) { destroy_engine(st); }
size_t fft2d_max_out(const fft2d_state_t* st) { return (size_t)(st->ny * st->nx); }

size_t fft2d_execute_cf64(fft2d_state_t* st, const cf64* in, size_t in_len, cf64* out, size_t out_cap) {
    return exec_out_of_place(st, in, in_len, out, out_cap, run2_cf64);
}
size_t fft2d_execute_cf32(fft2d_state_t* st, const cf32* in, size_t in_len, cf32* out, size_t out_cap) {
    return exec_out_of_place(st, in, in_len, out, out_cap, run2_cf32);
}
size_t fft2d_execute_inplace_cf64(fft2d_state_t* st, const cf64* in, size_t in_len, cf64* out, size_t out_cap) {
    return exec_copy_then(st, in, in_len, out, out_cap, run2_cf64);
}
size_t fft2d_execute_inplace_cf32(fft2d_state_t* st, const cf32* in, size_t in_len, cf32* out, size_t out_cap) {
    return exec_copy_then(st, in, in_len, out, out_cap, run2_cf32);
}
