// Delay-locked loop throughput in input samples per second: a 1023-chip code at
// 2 samples per chip, tracking a noisy signal, for one and for four segments.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "track/dll.h"

static void BM_dll_steps(benchmark::State& st) {
    const uint64_t L = 1023, sps = 2, segments = (uint64_t)st.range(0);
    std::vector<uint8_t> code(L);
    uint32_t s = 1;
    for (auto& c : code) {
        s = s * 1664525u + 1013904223u;
        c = (uint8_t)(s >> 31);
    }
    const size_t n = 65536;
    std::vector<dll_cf32> x(n);
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        float w = ((float)(s >> 8) / 16777216.0f - 0.5f) * 0.5f;
        float c = (code[(i / sps) % L] & 1) ? -1.0f : 1.0f;
        x[i] = dll_cf32(c + w, w);
    }
    std::vector<dll_cf32> y(n * segments + segments);
    dll_state_t* d = dll_create(code.data(), L, sps, 0.0, 0.01, 0.707, 0.5, segments);
    for (auto _ : st) {
        uint64_t k = dll_steps(d, x.data(), n, y.data(), y.size());
        benchmark::DoNotOptimize(k);
    }
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)n);
    dll_destroy(d);
}
BENCHMARK(BM_dll_steps)->Arg(1)->Arg(4);

BENCHMARK_MAIN();
