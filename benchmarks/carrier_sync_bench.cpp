// Throughput of the Costas and M-PSK carrier loops and the symbol
// synchroniser, in input samples per second, on noisy modulated streams
// that keep the loops tracking.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "track/costas.h"
#include "track/symsync.h"

#ifdef OV_HAVE_LIQUID
#include <complex.h>
#undef I
#include <liquid/liquid.h>
#endif

namespace {

// Samples per stream and per timed call; the throughput figures count these input samples.
constexpr size_t N = 1 << 16;

// A fixed-seed LCG, so every benchmark and every run sees the same stream; uniform takes the top
// 24 bits over 2^24, giving [0, 1).
struct lcg {
    uint32_t s = 12345;
    float uniform() {
        s = s * 1664525u + 1013904223u;
        return (float)(s >> 8) / 16777216.0f;
    }
    float gauss() {  // sum of four uniforms: enough for a benchmark's noise
        // Four uniforms have mean 2 and variance 4/12 = 1/3, so subtracting 2 and scaling by
        // sqrt(3) gives zero mean and unit variance.
        return (uniform() + uniform() + uniform() + uniform() - 2.0f) * 1.7320508f;
    }
};

// M-PSK at tsamps samples per symbol on a carrier of freq cycles per sample.
std::vector<cf32> psk_stream(uint32_t m, size_t tsamps, double freq) {
    lcg g;
    std::vector<cf32> x(N);
    const double off = m == 4 ? M_PI / 4 : 0.0;
    double sym = 0.0;
    for (size_t i = 0; i < N; ++i) {
        // A new symbol every tsamps samples: floor(u * m) picks an index from 0 to m-1, and for
        // QPSK the pi/4 offset puts the points on the diagonals.
        if (i % tsamps == 0) sym = off + 2 * M_PI * (double)(uint32_t)(g.uniform() * (float)m) / m;
        // The phase grows by 2*pi*freq each sample, a carrier offset of freq cycles per sample,
        // and each rail gets 0.1 of unit-variance noise.
        const double ph = sym + 2 * M_PI * freq * (double)i;
        x[i] = cf32((float)std::cos(ph) + 0.1f * g.gauss(), (float)std::sin(ph) + 0.1f * g.gauss());
    }
    return x;
}

// QPSK through a raised-cosine-like smooth pulse at sps samples per symbol.
std::vector<cf32> timing_stream(size_t sps) {
    lcg g;
    std::vector<cf32> x(N);
    cf32 prev(1, 1), cur(1, 1);
    for (size_t i = 0; i < N; ++i) {
        if (i % sps == 0) {
            prev = cur;
            cur = cf32(g.uniform() < 0.5f ? -1.0f : 1.0f, g.uniform() < 0.5f ? -1.0f : 1.0f);
        }
        const float t = (float)(i % sps) / (float)sps;
        // w rises from 0 at a symbol's start toward 1 as t nears 1, a half-cosine ramp from the
        // previous symbol to the current one; the first symbol ramps from (1, 1).
        const float w = 0.5f - 0.5f * std::cos((float)M_PI * t);
        x[i] = prev + w * (cur - prev) + cf32(0.05f * g.gauss(), 0.05f * g.gauss());
    }
    return x;
}

void BM_costas(benchmark::State& st) {
    const size_t tsamps = (size_t)st.range(0);
    auto x = psk_stream(2, tsamps, 0.001);
    std::vector<cf32> y(N);
    // The third argument equals the stream's 0.001 offset, and the fll_milli argument is scaled by
    // 0.001, so 10 passes 0.01.
    costas* c = costas_create(0.02, 0.707, 0.001, tsamps, (double)st.range(1) * 0.001);
    for (auto _ : st) {
        benchmark::DoNotOptimize(costas_steps(c, x.data(), N, y.data(), N));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)N);
    std::free(c);
}
BENCHMARK(BM_costas)->ArgNames({"tsamps", "fll_milli"})->Args({4, 0})->Args({8, 0})->Args({16, 0})
    ->Args({64, 0})->Args({16, 10});

void BM_carrier_mpsk(benchmark::State& st) {
    const size_t tsamps = (size_t)st.range(0);
    const uint32_t m = (uint32_t)st.range(1);
    auto x = psk_stream(m, tsamps, 0.0005);
    std::vector<cf32> y(N);
    // As with the Costas loop, the third argument matches the stream's 0.0005 offset.
    carrier_mpsk* c = carrier_mpsk_create(0.02, 0.707, 0.0005, tsamps, 0.0, m);
    for (auto _ : st) {
        benchmark::DoNotOptimize(carrier_mpsk_steps(c, x.data(), N, y.data(), N));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)N);
    std::free(c);
}
BENCHMARK(BM_carrier_mpsk)->ArgNames({"tsamps", "m"})->Args({4, 4})->Args({8, 4})->Args({16, 4})->Args({8, 8});

void BM_symsync(benchmark::State& st) {
    const size_t sps = (size_t)st.range(0);
    auto x = timing_stream(sps);
    std::vector<cf32> y(N);
    // Order and detector come in as range arguments taken from the SYMSYNC_ enums; the items
    // counted are input samples, not the symbols put out.
    symsync* s = symsync_create(sps, 0.01, 0.707, (int32_t)st.range(1), (int32_t)st.range(2));
    for (auto _ : st) {
        benchmark::DoNotOptimize(symsync_steps(s, x.data(), N, y.data(), N));
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)N);
    std::free(s);
}
BENCHMARK(BM_symsync)->ArgNames({"sps", "order", "ted"})->Args({2, SYMSYNC_CUBIC, SYMSYNC_GARDNER})
    ->Args({4, SYMSYNC_CUBIC, SYMSYNC_GARDNER})->Args({4, SYMSYNC_CUBIC, SYMSYNC_DTTL})
    ->Args({4, SYMSYNC_LINEAR, SYMSYNC_GARDNER})->Args({8, SYMSYNC_CUBIC, SYMSYNC_GARDNER});

#ifdef OV_HAVE_LIQUID
// The peer: liquid-dsp's polyphase symbol synchroniser with its Kaiser
// interpolating bank (meant, like SymbolSync, for an already matched-filtered
// stream), 32 phases, delay 3 symbols.
void BM_liquid_symsync(benchmark::State& st) {
    const unsigned sps = (unsigned)st.range(0);
    auto x = timing_stream(sps);
    std::vector<cf32> y(N);
    symsync_crcf q = symsync_crcf_create_kaiser(sps, 3, 0.35f, 32);
    symsync_crcf_set_lf_bw(q, 0.01f);
    for (auto _ : st) {
        unsigned ny = 0;
        // The casts rely on std::complex<float> being laid out as two floats, as liquid's complex
        // type is; ny receives the output count.
        symsync_crcf_execute(q, reinterpret_cast<liquid_float_complex*>(x.data()), N,
                             reinterpret_cast<liquid_float_complex*>(y.data()), &ny);
        benchmark::DoNotOptimize(ny);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)N);
    symsync_crcf_destroy(q);
}
BENCHMARK(BM_liquid_symsync)->ArgName("sps")->Arg(2)->Arg(4)->Arg(8);
#endif

}  // namespace

BENCHMARK_MAIN();
