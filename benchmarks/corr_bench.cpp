// Correlator frames and dumps, the 2-D correlator's three paths, and the
// detectors per frame (ring write, in-place correlation, measurement).
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "spectral/corr.h"
#include "spectral/corr2d.h"
#include "spectral/detector.h"

namespace {
using cf32 = std::complex<float>;

std::vector<cf32> noise(size_t n, unsigned seed) {
    std::vector<cf32> x(n);
    uint32_t s = seed * 2654435761u + 1;
    auto u = [&] { s = s * 1664525u + 1013904223u; return (float)(s >> 8) / 16777216.0f - 0.5f; };
    for (auto& v : x) v = {u(), u()};
    return x;
}

// Corr at dwell 1: one forward FFT, the multiply-accumulate and one inverse
// FFT per call.
void BM_corr(benchmark::State& s) {
    const size_t n = (size_t)s.range(0), n_out = n * (size_t)s.range(1);
    auto ref = noise(n, 1), x = noise(n, 2);
    std::vector<cf32> out(n_out);
    corr_state_t* c = corr_create(ref.data(), n, 1, 1, n_out);
    for (auto _ : s) {
        benchmark::DoNotOptimize(corr_execute(c, x.data(), n, out.data(), n_out));
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed((int64_t)(s.iterations() * n));
    corr_destroy(c);
}

// ny x nx frames; mode 0 general, 1 single-row fast path, 2 lag mode.
void BM_corr2d(benchmark::State& s) {
    const size_t ny = (size_t)s.range(0), nx = (size_t)s.range(1), n = ny * nx;
    const int mode = (int)s.range(2);
    auto ref = noise(n, 3), x = noise(n, 4);
    if (mode > 0)
        for (size_t k = nx; k < n; ++k) ref[k] = 0.0f;
    corr2d_state_t* c = corr2d_create(ref.data(), ny, nx, 1, 1, 0, 0, mode == 2 ? 1 : -1);
    std::vector<cf32> out(n);
    for (auto _ : s) {
        benchmark::DoNotOptimize(corr2d_execute(c, x.data(), n, out.data(), n));
        benchmark::ClobberMemory();
    }
    s.SetLabel(mode == 0 ? "general" : mode == 1 ? "single-row" : "lag");
    s.SetItemsProcessed((int64_t)(s.iterations() * n));
    corr2d_destroy(c);
}

// Per frame: push one frame of n samples through a dwell-1 detector.
void BM_detector(benchmark::State& s) {
    const size_t n = (size_t)s.range(0);
    const uint32_t mode = (uint32_t)s.range(1);
    auto ref = noise(n, 5), x = noise(n, 6);
    detector_state_t* d = detector_create(ref.data(), n, 1, 0, UINT64_MAX, mode, 0.0f, 1);
    det_result_t rec[4];
    for (auto _ : s) benchmark::DoNotOptimize(detector_push(d, x.data(), n, rec, 4));
    static const char* names[] = {"mean", "median", "min", "max"};
    s.SetLabel(names[mode]);
    s.SetItemsProcessed((int64_t)(s.iterations() * n));
    detector_destroy(d);
}
}  // namespace

BENCHMARK(BM_corr)->Args({1024, 1})->Args({4096, 1})->Args({4096, 4})->Args({65536, 1})->Args({1000, 1});
BENCHMARK(BM_corr2d)->Args({64, 64, 0})->Args({64, 64, 1})->Args({64, 64, 2});
BENCHMARK(BM_detector)->Args({4096, 0})->Args({4096, 1})->Args({1000, 1});
BENCHMARK_MAIN();
