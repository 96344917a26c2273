// ns per input of the CIC decimator and the block FIR.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "resample/cic.h"
#include "resample/fir.h"

// Gaussian noise with standard deviation 0.5 on each rail, from a fixed seed so each run is the
// same.
static std::vector<cf32> noise(size_t n) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.5f);
    std::vector<cf32> x(n);
    for (auto& v : x) v = cf32(g(rng), g(rng));
    return x;
}

// Arg 0: decimation R; block of 8192 inputs.
static void BM_cic_execute(benchmark::State& st) {
    const uint32_t R = (uint32_t)st.range(0);
    const size_t n = 8192;
    auto x = noise(n);
    cic* c = cic_create(R);
    // The output holds one slot beyond cic_max_out for the block; the CIC is not recreated between
    // iterations, so each call carries on from the state the previous call left.
    std::vector<cf32> y(cic_max_out(c, n) + 1);
    for (auto _ : st) {
        uint64_t m = cic_execute(c, x.data(), n, y.data(), y.size());
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(y.data());
    }
    st.SetItemsProcessed((int64_t)(st.iterations() * n));
    // kIsRate divides the input count by the elapsed seconds and kInvert turns that into seconds
    // per input, which the report prints with an SI prefix such as n.
    st.counters["ns_per_input"] =
        benchmark::Counter((double)(st.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    cic_destroy(c);
}
BENCHMARK(BM_cic_execute)->Arg(2)->Arg(8)->Arg(64)->Arg(2048);

// One input per call with room for one output, as a cascade pushes it.
static void BM_cic_execute_single(benchmark::State& st) {
    const uint32_t R = (uint32_t)st.range(0);
    const size_t n = 8192;
    auto x = noise(n);
    cic* c = cic_create(R);
    cf32 y;
    for (auto _ : st) {
        uint64_t m = 0;
        // m sums the outputs produced across the single-input calls, so the loop's work stays
        // observable.
        for (size_t i = 0; i < n; ++i) m += cic_execute(c, &x[i], 1, &y, 1);
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(y);
    }
    st.counters["ns_per_input"] =
        benchmark::Counter((double)(st.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    cic_destroy(c);
}
BENCHMARK(BM_cic_execute_single)->Arg(8)->Arg(2048);

// Args: taps, block length.
static void BM_fir_execute(benchmark::State& st) {
    const uint64_t ntaps = (uint64_t)st.range(0);
    const size_t n = (size_t)st.range(1);
    std::vector<float> taps(ntaps);
    // The taps are 1/(k+1): 1, 0.5, 0.333 for the first three.
    for (uint64_t k = 0; k < ntaps; ++k) taps[k] = 1.0f / (float)(k + 1);
    auto x = noise(n);
    std::vector<cf32> y(n);
    fir* f = fir_create(taps.data(), ntaps);
    for (auto _ : st) {
        fir_execute(f, x.data(), n, y.data());
        benchmark::DoNotOptimize(y.data());
    }
    st.SetItemsProcessed((int64_t)(st.iterations() * n));
    st.counters["ns_per_input"] =
        benchmark::Counter((double)(st.iterations() * n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    fir_destroy(f);
}
// Args {7, 1} time a one-input block, which exposes the cost per call; the others vary the block
// length at 7 taps and the tap count at 4096 inputs.
BENCHMARK(BM_fir_execute)->Args({7, 1})->Args({7, 4096})->Args({7, 65536})->Args({32, 4096})->Args({128, 4096});

BENCHMARK_MAIN();
