// PSD estimator: accumulate (window, transform, power, fold) per averaging
// mode and frame length, and the once-per-trace read-outs and measurements.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "spectral/psd.h"

namespace {
// A linear congruential generator with a fixed seed. The top 24 bits of the state divided by 2^24
// give [0, 1); subtracting 0.5 centres the values in [-0.5, 0.5).
std::vector<std::complex<float>> noise(size_t n) {
    std::vector<std::complex<float>> x(n);
    uint32_t s = 12345;
    auto u = [&s]() { s = s * 1664525u + 1013904223u; return (float)(s >> 8) / 16777216.0f - 0.5f; };
    for (auto& v : x) v = {u(), u()};
    return x;
}

// range(0): frame length n; range(1): mode.  64 frames per call.
void BM_accumulate(benchmark::State& s) {
    const size_t n = (size_t)s.range(0);
    // Only the frame length and the mode (range(1)) vary between cases; every other parameter is
    // fixed.
    psd_state_t* p = psd_create(n, 1.0, PSD_WIN_HANN, 0.0f, 1, 1.0, 0, (uint32_t)s.range(1), 0.1);
    // Each call is given 64 whole frames of n samples.
    auto x = noise(n * 64);
    for (auto _ : s) {
        psd_accumulate(p, x.data(), x.size());
        // ClobberMemory forces the accumulator's writes to be treated as observable.
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed((int64_t)(s.iterations() * x.size()));
    psd_destroy(p);
}

void BM_accumulate_real(benchmark::State& s) {
    const size_t n = (size_t)s.range(0);
    psd_state_t* p = psd_create(n, 1.0, PSD_WIN_HANN, 0.0f, 1, 1.0, 0, 0, 0.1);
    std::vector<float> x(n * 64);
    // A real sine advancing 0.37 rad per sample is used instead of noise.
    for (size_t i = 0; i < x.size(); ++i) x[i] = (float)std::sin(0.37 * (double)i);
    for (auto _ : s) {
        psd_accumulate_real(p, x.data(), x.size());
        benchmark::ClobberMemory();
    }
    s.SetItemsProcessed((int64_t)(s.iterations() * x.size()));
    psd_destroy(p);
}

// range(0): n; range(1): 0 psd_db, 1 power_twosided, 2 noise_floor, 3 sfdr, 4 occupied_bw.
void BM_readout(benchmark::State& s) {
    const size_t n = (size_t)s.range(0);
    psd_state_t* p = psd_create(n, 1.0, PSD_WIN_HANN, 0.0f, 1, 1.0, 0, 0, 0.1);
    auto x = noise(n * 4);
    // Four frames are accumulated before timing, so each read-out works on a trace that already
    // holds data.
    psd_accumulate(p, x.data(), x.size());
    std::vector<float> out(n);
    for (auto _ : s) {
        // Cases 0 and 1 fill out; the measurement cases return r. Both are kept live below.
        double r = 0.0;
        switch (s.range(1)) {
            case 0: psd_db(p, out.data(), n); break;
            case 1: psd_power_twosided(p, out.data(), n); break;
            case 2: r = psd_noise_floor(p); break;
            case 3: r = psd_sfdr(p, -300.0f); break;
            // Mode 4, and any value above it, times the occupied bandwidth at 0.99.
            default: r = psd_occupied_bw(p, 0.99); break;
        }
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    // Items are n bins per iteration, even for the read-outs that return a single value.
    s.SetItemsProcessed((int64_t)(s.iterations() * n));
    psd_destroy(p);
}
}  // namespace

BENCHMARK(BM_accumulate)->ArgsProduct({{256, 1024, 4096}, {0, 1, 2}});
BENCHMARK(BM_accumulate_real)->Arg(1024);
// This grid gives 2 lengths × 5 read-outs = 10 cases; the accumulate grid above gives 3 × 3 = 9.
BENCHMARK(BM_readout)->ArgsProduct({{1024, 65536}, {0, 1, 2, 3, 4}});
BENCHMARK_MAIN();
