// Input Msamples/s of the M-PSK receivers: the default complex receiver
// (QPSK, 8 samples per symbol, rectangle, m_out 8, AGC), the same with the
// RRC of span 8, and the default real-IF receiver (32 samples per symbol).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "track/mpsk_receiver.h"

namespace {

// Each timed call feeds one block of 65536 samples; the item and Msps counts are derived from this
// size.
constexpr size_t BLOCK = 1 << 16;

// A QPSK stream at sps samples per symbol with a small carrier offset and noise.
std::vector<cf32> qpsk(size_t n, double sps) {
    // A fixed seed gives every case the same noise and the same symbol sequence.
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.02f);
    std::uniform_int_distribution<int> sym(0, 3);
    std::vector<cf32> x(n);
    cf32 s;
    for (size_t i = 0; i < n; ++i) {
        // The symbol changes every (size_t)sps samples, starting at i = 0, so s is set before its
        // first use. Points sit at odd multiples of pi/4 with amplitude 0.2; at sps 8 the symbol
        // changes at i = 0, 8, 16 and so on.
        if (i % (size_t)sps == 0) s = std::polar(0.2f, (float)(M_PI / 4 + M_PI / 2 * sym(rng)));
        // The carrier turns 0.001 cycles per sample (one full turn every 1000 samples). Each noise
        // component has a standard deviation of 0.02.
        x[i] = s * std::polar(1.0f, (float)(2 * M_PI * 0.001 * (double)i)) + cf32(g(rng), g(rng));
    }
    return x;
}

std::vector<float> real_if(size_t n) {
    auto z = qpsk(n, 32.0);
    std::vector<float> x(n);
    // The factor e^{j·pi/2·(i mod 4)} steps through 1, j, -1, -j, which shifts the stream up by a
    // quarter of the sample rate. Keeping only the real part yields a real IF signal.
    for (size_t i = 0; i < n; ++i) x[i] = (z[i] * std::polar(1.0f, (float)(M_PI / 2 * (double)(i % 4)))).real();
    return x;
}

// The receiver belongs to run: it is destroyed after timing. A null create is reported as a
// skipped benchmark rather than dereferenced.
template <class T, class Run> void run(benchmark::State& st, mpsk_receiver* r, const std::vector<T>& x, Run f) {
    if (!r) {
        st.SkipWithError("create failed");
        return;
    }
    std::vector<cf32> out(x.size());
    f(r, x.data(), x.size(), out.data());  // past acquisition
    for (auto _ : st) {
        // DoNotOptimize keeps the returned count live so the call is not elided. Each iteration
        // replays the same block on the state left by the one before.
        uint64_t k = f(r, x.data(), x.size(), out.data());
        benchmark::DoNotOptimize(k);
    }
    // Items are input samples: iterations × block length.
    st.SetItemsProcessed((int64_t)(st.iterations() * x.size()));
    // kIsRate divides by elapsed time, so Msps reads as millions of input samples per second.
    st.counters["Msps"] =
        benchmark::Counter((double)(st.iterations() * x.size()) * 1e-6, benchmark::Counter::kIsRate);
    mpsk_receiver_destroy(r);
}

void BM_mpsk_receiver_steps(benchmark::State& st) {
    const int32_t pulse = (int32_t)st.range(0);
    st.SetLabel(pulse == MPSK_RX_PULSE_RRC ? "default, rrc span 8" : "default (iandd)");
    auto x = qpsk(BLOCK, 8.0);
    // Output capacity equals the input count, matching the size of run's out buffer.
    run(st, mpsk_receiver_create(4, 8.0, 0, pulse, 0.35, 8, 0.01, 0.0, 0.01, 0.0, 0.0, 0, 0, 1, 0.0), x,
        [](mpsk_receiver* r, const cf32* p, size_t n, cf32* o) { return mpsk_receiver_steps(r, p, n, o, n); });
}
BENCHMARK(BM_mpsk_receiver_steps)->Arg(MPSK_RX_PULSE_IANDD)->Arg(MPSK_RX_PULSE_RRC);

void BM_mpsk_receiver_bits(benchmark::State& st) {
    st.SetLabel("default (iandd)");
    auto x = qpsk(BLOCK, 8.0);
    run(st, mpsk_receiver_create(4, 8.0, 0, 0, 0.35, 8, 0.01, 0.0, 0.01, 0.0, 0.0, 0, 0, 1, 0.0), x,
        [](mpsk_receiver* r, const cf32* p, size_t n, cf32* o) {
            // This reuses run's cf32 buffer as a byte buffer and passes a capacity of 2·n bytes.
            return mpsk_receiver_bits(r, p, n, (uint8_t*)o, 2 * n);
        });
}
BENCHMARK(BM_mpsk_receiver_bits);

void BM_mpsk_receiver_real(benchmark::State& st) {
    const int32_t pulse = (int32_t)st.range(0);
    st.SetLabel(pulse == MPSK_RX_PULSE_RRC ? "real IF, sps 32, rrc span 8" : "real IF, sps 32 (iandd)");
    // The real stream is built at 32 samples per symbol, matching the 32.0 passed to create_real.
    auto x = real_if(BLOCK);
    run(st, mpsk_receiver_create_real(4, 32.0, 0, pulse, 0.35, 8, 0.01, 0.0, 0.01, 0.0, 0.25, 0, 0, 1, 0.0), x,
        [](mpsk_receiver* r, const float* p, size_t n, cf32* o) { return mpsk_receiver_steps_real(r, p, n, o, n); });
}
BENCHMARK(BM_mpsk_receiver_real)->Arg(MPSK_RX_PULSE_IANDD)->Arg(MPSK_RX_PULSE_RRC);

}  // namespace
BENCHMARK_MAIN();
