// Plan and engine executes of the FFT core: cf32 on PFFFT and on pocketfft,
// cf64, the int16 I/Q path and the 2-D grids.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "spectral/fft_engine.h"

namespace {
// A test signal whose real and imaginary parts turn at different rates, 0.01 and 0.013 radians per
// sample, so it is not a single complex tone.
template <class T>
std::vector<std::complex<T>> tone(size_t n) {
    std::vector<std::complex<T>> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = {(T)std::cos(0.01 * (double)i), (T)std::sin(0.013 * (double)i)};
    return x;
}

template <class T>
void BM_plan(benchmark::State& s) {
    const size_t n = (size_t)s.range(0);
    fft_plan_t* p = fft_plan_create(n, -1);
    auto x = tone<T>(n);
    std::vector<std::complex<T>> y(n);
    for (auto _ : s) {
        // if constexpr keeps the non-matching call out of the instantiation, since x and y hold
        // either float or double complex values.
        if constexpr (sizeof(T) == 4)
            fft_plan_execute_cf32(p, x.data(), y.data());
        else
            fft_plan_execute_cf64(p, x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    // Only the cf32 runs are labelled with the backend the plan chose.
    if (sizeof(T) == 4) s.SetLabel(fft_plan_has_pffft(p) ? "pffft" : "pocketfft");
    s.SetItemsProcessed((int64_t)(s.iterations() * n));
    fft_plan_destroy(p);
}

void BM_engine_ci16(benchmark::State& s) {
    const size_t n = (size_t)s.range(0);
    fft_state_t* st = fft_create(n, -1, 1);
    std::vector<int16_t> iq(2 * n);
    // Interleaved I/Q: 2n int16 values in -10000..9999, and iq.size() passes that count of values,
    // 2n, rather than the n samples.
    for (size_t i = 0; i < iq.size(); ++i) iq[i] = (int16_t)((i * 7919) % 20000 - 10000);
    std::vector<std::complex<float>> y(n);
    for (auto _ : s) {
        fft_execute_ci16(st, iq.data(), iq.size(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    s.SetItemsProcessed((int64_t)(s.iterations() * n));
    fft_destroy(st);
}

void BM_engine2d(benchmark::State& s, bool f32) {
    const size_t ny = (size_t)s.range(0), nx = (size_t)s.range(1), N = ny * nx;
    fft2d_state_t* st = fft2d_create(ny, nx, -1, 1);
    auto x32 = tone<float>(N);
    // The inputs for both precisions are built whatever f32 is, and only the chosen one is
    // transformed.
    auto x64 = tone<double>(N);
    std::vector<std::complex<float>> y32(N);
    std::vector<std::complex<double>> y64(N);
    for (auto _ : s) {
        if (f32)
            fft2d_execute_cf32(st, x32.data(), N, y32.data(), N);
        else
            fft2d_execute_cf64(st, x64.data(), N, y64.data(), N);
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed((int64_t)(s.iterations() * N));
    fft2d_destroy(st);
}
}  // namespace

// 1000 and 1009 (prime) run on pocketfft; the others qualify for PFFFT.
BENCHMARK(BM_plan<float>)->Arg(1000)->Arg(1009)->Arg(1024)->Arg(4096)->Arg(65536)->Arg(1 << 20);
// The double plans run the same sizes without the prime 1009.
BENCHMARK(BM_plan<double>)->Arg(1000)->Arg(1024)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_engine_ci16)->Arg(1024)->Arg(65536);
// 240 x 250 adds sides that are not powers of two, beside the 256 x 256 grid.
BENCHMARK_CAPTURE(BM_engine2d, cf32, true)->Args({256, 256})->Args({240, 250});
BENCHMARK_CAPTURE(BM_engine2d, cf64, false)->Args({256, 256})->Args({240, 250});
BENCHMARK_MAIN();
