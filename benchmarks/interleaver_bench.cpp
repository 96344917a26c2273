// Throughput of the block interleaver in elements per second, for bit
// (unit 1) and octet (unit 8) interleaving and soft de-interleaving.
#include <benchmark/benchmark.h>

#include <vector>

#include "coding/interleaver.h"

namespace {

constexpr size_t TARGET = 1 << 20;  // elements per call, rounded to whole blocks

template <class T>
void il_bench(benchmark::State& st, bool inverse) {
    interleaver* il = interleaver_create((uint64_t)st.range(0), (uint64_t)st.range(1), (uint64_t)st.range(2));
    const size_t block = (size_t)interleaver_block_bits(il);
    const size_t n = (TARGET / block + 1) * block;
    std::vector<T> in(n), out(n);
    for (size_t i = 0; i < n; i++) in[i] = (T)(i & 1);
    for (auto _ : st) {
        size_t k;
        if constexpr (sizeof(T) == 4) k = interleaver_deinterleave_soft(il, in.data(), n, out.data(), n);
        else if (inverse) k = interleaver_deinterleave(il, in.data(), n, out.data(), n);
        else k = interleaver_interleave(il, in.data(), n, out.data(), n);
        benchmark::DoNotOptimize(k);
        benchmark::ClobberMemory();
    }
    st.counters["Melem/s"] = benchmark::Counter((double)n * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    interleaver_destroy(il);
}

void BM_Interleave(benchmark::State& st) { il_bench<uint8_t>(st, false); }
void BM_Deinterleave(benchmark::State& st) { il_bench<uint8_t>(st, true); }
void BM_DeinterleaveSoft(benchmark::State& st) { il_bench<float>(st, true); }

// (rows, cols, unit_bits): RS(255,223) octets at depth 4 and 16, bits of a
// 32 x 255 block, and a small 8 x 8 bit block.
#define GEOMETRIES ->Args({4, 255, 8})->Args({16, 255, 8})->Args({32, 255, 1})->Args({8, 8, 1})
BENCHMARK(BM_Interleave) GEOMETRIES;
BENCHMARK(BM_Deinterleave) GEOMETRIES;
BENCHMARK(BM_DeinterleaveSoft) GEOMETRIES;

}  // namespace

BENCHMARK_MAIN();
