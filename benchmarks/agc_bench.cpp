// AGC throughput: the block path at several chunk lengths and the per-sample path.
#include <benchmark/benchmark.h>

#include <vector>

#include "agc/agc_core.h"

// Fills n samples from a fixed-seed LCG, two steps per sample: the top 24 bits over 2^24 give a
// value in [0, 1), so each rail lies in [-0.5, 0.5) and every run sees the same input.
static std::vector<agc_cf32> make_input(size_t n) {
    std::vector<agc_cf32> x(n);
    uint32_t s = 12345;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        float a = (float)(s >> 8) / 16777216.0f - 0.5f;
        s = s * 1664525u + 1013904223u;
        float b = (float)(s >> 8) / 16777216.0f - 0.5f;
        v = agc_cf32(a, b);
    }
    return x;
}

static void BM_agc_steps(benchmark::State& st) {
    const size_t n = 65536;
    auto x = make_input(n);
    std::vector<agc_cf32> y(n);
    // The second argument shrinks as the range argument grows: Arg 8 gives 0.05 / 32 = 0.0015625.
    agc_state_t* a = agc_create(0.0, 0.05 / (4.0 * (double)st.range(0)), 0.05);
    a->decim = (uint64_t)st.range(0);
    for (auto _ : st) {
        agc_steps(a, x.data(), y.data(), n);
        benchmark::DoNotOptimize(y.data());
    }
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)n);
    agc_destroy(a);
}
BENCHMARK(BM_agc_steps)->Arg(1)->Arg(8)->Arg(32)->Arg(256);

static void BM_agc_steps_inplace(benchmark::State& st) {
    const size_t n = 65536;
    auto x = make_input(n);
    agc_state_t* a = agc_create(0.0, 0.0015, 0.05);
    for (auto _ : st) {
        // Input and output are the same buffer, so from the second iteration on the AGC runs on
        // its own previous output.
        agc_steps(a, x.data(), x.data(), n);
        benchmark::DoNotOptimize(x.data());
    }
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)n);
    agc_destroy(a);
}
BENCHMARK(BM_agc_steps_inplace);

static void BM_agc_step(benchmark::State& st) {
    const size_t n = 65536;
    auto x = make_input(n);
    std::vector<agc_cf32> y(n);
    agc_state_t* a = agc_create(0.0, 0.0025, 0.05);
    // In the inline step the period P sets how often the gain loop updates and the dB gain becomes
    // an amplitude: Arg 4 does both once per 4 samples, and a period of 0 is taken as 1.
    a->gain_update_period = (uint64_t)st.range(0);
    for (auto _ : st) {
        for (size_t i = 0; i < n; ++i) y[i] = agc_step(a, x[i]);
        benchmark::DoNotOptimize(y.data());
    }
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)n);
    agc_destroy(a);
}
BENCHMARK(BM_agc_step)->Arg(1)->Arg(4);

BENCHMARK_MAIN();
