// Throughput of RateSync, SymbolSync and CarrierNda in input samples per
// second, on a QPSK stream with a little noise (items are input samples).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "track/carrier_nda.h"
#include "track/ratesync.h"
#include "track/symsync.h"

namespace {

constexpr size_t BLOCK = 1 << 16;

// QPSK at sps samples per symbol (rectangular pulses), a carrier offset and
// noise at about 20 dB SNR.
std::vector<cf32> qpsk_stream(size_t n, double sps, double freq) {
    std::mt19937 g(7);
    std::normal_distribution<float> d(0.0f, 0.07f);
    std::bernoulli_distribution bit;
    std::vector<cf32> v(n);
    cf32 sym;
    double next = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if ((double)i >= next) {
            sym = cf32(bit(g) ? 0.7071f : -0.7071f, bit(g) ? 0.7071f : -0.7071f);
            next += sps;
        }
        const double ph = 2.0 * M_PI * freq * (double)i;
        v[i] = sym * cf32((float)std::cos(ph), (float)std::sin(ph)) + cf32(d(g), d(g));
    }
    return v;
}

// args: sps, m
void BM_ratesync(benchmark::State& st) {
    const double sps = (double)st.range(0);
    const uint64_t m = (uint64_t)st.range(1);
    ratesync* r = ratesync_create(sps, MPSK_RX_PULSE_RRC, 0.35, 8, m, 1024, 0.01, 0.707, TED_GARDNER);
    auto x = qpsk_stream(BLOCK, sps * 1.0001, 0.0);
    std::vector<cf32> y(BLOCK);
    for (auto _ : st) benchmark::DoNotOptimize(ratesync_steps(r, x.data(), BLOCK, y.data(), BLOCK));
    st.SetItemsProcessed(st.iterations() * BLOCK);
    ratesync_destroy(r);
}
BENCHMARK(BM_ratesync)->Args({4, 2})->Args({8, 2})->Args({8, 4})->Args({24, 2});

// args: sps, ted (0 Gardner, 1 DTTL); cubic interpolation, a clock 100 ppm off.
void BM_symsync(benchmark::State& st) {
    const uint64_t sps = (uint64_t)st.range(0);
    symsync* s = symsync_create(sps, 0.01, 0.707, SYMSYNC_CUBIC, (int32_t)st.range(1));
    auto x = qpsk_stream(BLOCK, (double)sps * 1.0001, 0.0);
    std::vector<cf32> y(BLOCK);
    for (auto _ : st) benchmark::DoNotOptimize(symsync_steps(s, x.data(), BLOCK, y.data(), BLOCK));
    st.SetItemsProcessed(st.iterations() * BLOCK);
    std::free(s);
}
BENCHMARK(BM_symsync)->Args({2, 0})->Args({2, 1})->Args({4, 0})->Args({4, 1})->Args({8, 0})->Args({8, 1});

// args: sps, n, m
void BM_carrier_nda(benchmark::State& st) {
    carrier_nda* c = carrier_nda_create(0.01, 0.707, 0.0, (uint64_t)st.range(0), (int32_t)st.range(1),
                                        (uint32_t)st.range(2));
    auto x = qpsk_stream(BLOCK, (double)st.range(0), 0.001);
    std::vector<cf32> y(BLOCK);
    for (auto _ : st) benchmark::DoNotOptimize(carrier_nda_steps(c, x.data(), BLOCK, y.data(), BLOCK));
    st.SetItemsProcessed(st.iterations() * BLOCK);
    carrier_nda_destroy(c);
}
BENCHMARK(BM_carrier_nda)->Args({8, 4, 4})->Args({8, 4, 2})->Args({8, 4, 8});

}  // namespace

BENCHMARK_MAIN();
