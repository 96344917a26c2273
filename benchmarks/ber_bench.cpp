// Throughput of the error meters: scoring recovered symbols, the marker
// search, and the exact interval at large error counts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "ber/ber_align.h"
#include "ber/ber_interval.h"
#include "ber/ber_meter.h"

namespace {

// Random symbol indices and their noisy M-PSK points (rx[i] carries truth[i]).
struct stream {
    std::vector<uint8_t> truth;
    std::vector<std::complex<float>> rx;
    stream(size_t n, int m) : truth(n), rx(n) {
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 0.2f);
        const double phi0 = m == 4 ? M_PI / 4 : 0.0;
        for (size_t i = 0; i < n; ++i) {
            truth[i] = (uint8_t)(rng() % (unsigned)m);
            const double ph = 2 * M_PI * truth[i] / m + phi0;
            rx[i] = {(float)std::cos(ph) + noise(rng), (float)std::sin(ph) + noise(rng)};
        }
    }
};

// Scoring under a detected alignment; period 0 is one marker, else a marker
// of 64 every `period` symbols.
void BM_MeterScore(benchmark::State& st) {
    const int m = (int)st.range(0);
    const uint64_t period = (uint64_t)st.range(1);
    const size_t n = 1 << 16;
    stream s(n, m);
    ber_meter* mt = ber_meter_create(m, 0, 0.0);
    ber_meter_set_truth(mt, s.truth.data(), n);
    ber_meter_align(mt, s.rx.data(), n, 0, 64, period, 0, 0.0);
    for (auto _ : st) benchmark::DoNotOptimize(ber_meter_score(mt, s.rx.data(), n, 0, n));
    st.counters["Msym/s"] = benchmark::Counter((double)n * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    ber_meter_destroy(mt);
}
BENCHMARK(BM_MeterScore)->Args({2, 0})->Args({4, 0})->Args({8, 0})->Args({4, 1000});

// One capture: marker of L symbols, span S, K occurrences every 2L.
void BM_AlignDetect(benchmark::State& st) {
    const uint64_t L = (uint64_t)st.range(0);
    const int S = (int)st.range(1);
    const uint64_t K = (uint64_t)st.range(2);
    const size_t n = (size_t)(K * 2 * L + 2 * S + L);
    stream s(n, 4);
    ber_align_t a;
    for (auto _ : st) {
        ber_align_detect(&a, s.rx.data(), n, s.truth.data(), n, 4, (uint64_t)S, L, K > 1 ? 2 * L : 0, S, 0.0);
        benchmark::DoNotOptimize(a.ok);
    }
    st.counters["Mrot/s"] = benchmark::Counter((double)((2 * S + 1) * K * L) * 1e-6,
                                               benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AlignDetect)->Args({256, 200, 1})->Args({64, 200, 8})->Args({256, 1023, 1});

void BM_Confidence(benchmark::State& st) {
    const uint64_t r = (uint64_t)st.range(0);
    ber_interval_t b;
    for (auto _ : st) benchmark::DoNotOptimize(ber_confidence(&b, r, r * 1000, 0.99)->hi);
}
BENCHMARK(BM_Confidence)->Arg(8)->Arg(200)->Arg(1000000);

}  // namespace
BENCHMARK_MAIN();
