// Throughput of the NCO mix, the halfband decimators and the resampler's
// controlled form. Items are inputs for the NCO and halfbands, outputs for
// the resampler.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "resample/halfband.h"
#include "resample/nco.h"
#include "resample/resamp.h"

namespace {

// Each iteration processes 4096 samples, and items are counted in these units.
constexpr size_t BLOCK = 4096;

// These are unit-variance complex Gaussian samples from a fixed seed, so every case sees identical
// input.
std::vector<cf32> noise_cf(size_t n) {
    std::mt19937 g(1);
    std::normal_distribution<float> d;
    std::vector<cf32> v(n);
    for (auto& x : v) x = cf32(d(g), d(g));
    return v;
}

void BM_nco_mix(benchmark::State& st) {
    nco* o = nco_create(0.0123);
    auto x = noise_cf(BLOCK);
    std::vector<cf32> y(BLOCK);
    for (auto _ : st) {
        for (size_t i = 0; i < BLOCK; ++i) {
            float s, c;
            // The NCO step is written out by hand: look up sin/cos at the current phase, then
            // advance by phase_inc, then rotate. The first output therefore uses the phase the NCO
            // was created with.
            nco_lookup(o->phase, &s, &c);
            o->phase += o->phase_inc;
            y[i] = nco_rotate_up(x[i], s, c);
        }
        // Keeping y.data() live stops the mixing loop from being optimised away.
        benchmark::DoNotOptimize(y.data());
    }
    st.SetItemsProcessed(st.iterations() * BLOCK);
    std::free(o);
}
BENCHMARK(BM_nco_mix);

void BM_halfband(benchmark::State& st) {
    halfband* h = halfband_create(19, halfband_taps19);
    auto x = noise_cf(BLOCK);
    // Decimating by 2 yields at most BLOCK/2 outputs, and that is the capacity passed.
    std::vector<cf32> y(BLOCK / 2);
    for (auto _ : st) {
        benchmark::DoNotOptimize(halfband_execute(h, x.data(), BLOCK, y.data(), y.size()));
    }
    st.SetItemsProcessed(st.iterations() * BLOCK);
    halfband_destroy(h);
}
BENCHMARK(BM_halfband);

void BM_halfband_r2c(benchmark::State& st) {
    halfband_r2c* h = halfband_r2c_create(19, halfband_taps19);
    auto xc = noise_cf(BLOCK / 2);
    // The BLOCK/2 complex samples are read as BLOCK interleaved floats, giving 4096 real inputs.
    // Items count those real inputs.
    const float* x = (const float*)xc.data();
    std::vector<cf32> y(BLOCK / 2);
    for (auto _ : st) {
        benchmark::DoNotOptimize(halfband_r2c_execute(h, x, BLOCK, y.data(), y.size()));
    }
    st.SetItemsProcessed(st.iterations() * BLOCK);
    halfband_destroy(h);
}
BENCHMARK(BM_halfband_r2c);

// Arguments: taps per arm, ratio times 1000. A bank of 1024 arms.
void BM_resamp_push_ctrl(benchmark::State& st) {
    const uint64_t taps = (uint64_t)st.range(0), phases = 1024;
    // The second argument is the ratio × 1000: 500 gives 0.5 and 2000 gives 2.0.
    const double ratio = (double)st.range(1) / 1000.0;
    std::vector<float> bank(phases * taps);
    // The bank is a slow sine ramp over all phases × taps entries. It is deterministic filler, not
    // a designed filter.
    for (size_t i = 0; i < bank.size(); ++i) bank[i] = std::sin(0.001f * (float)i);
    resamp* r = resamp_create_bank(phases, taps, bank.data(), ratio);
    auto x = noise_cf(BLOCK);
    // Each push may return up to 8 outputs, the capacity passed to resamp_push_ctrl.
    cf32 y[8];
    uint64_t outs = 0;
    for (auto _ : st) {
        for (size_t i = 0; i < BLOCK; ++i) {
            uint64_t k = resamp_push_ctrl(r, x[i], 0.0, y, 8);
            outs += k;
            benchmark::DoNotOptimize(y[0]);
        }
    }
    // Items are outputs summed over all iterations, so the rate is in outputs per second.
    st.SetItemsProcessed((int64_t)outs);
    resamp_destroy(r);
}
// The argument product gives 3 tap counts × 2 ratios = 6 cases.
BENCHMARK(BM_resamp_push_ctrl)->ArgsProduct({{19, 34, 130}, {500, 2000}});

void BM_resamp_execute(benchmark::State& st) {
    const double ratio = (double)st.range(0) / 1000.0;
    resamp* r = resamp_create(ratio);
    auto x = noise_cf(BLOCK);
    // Capacity is BLOCK × ratio (when upsampling) plus 4 spare. For ratio 2 that is 8196; for 0.5
    // it is 4100.
    std::vector<cf32> y((size_t)(BLOCK * (ratio > 1 ? ratio : 1)) + 4);
    uint64_t outs = 0;
    // The resampler keeps its state across calls, so each block continues the last.
    for (auto _ : st) outs += resamp_execute(r, x.data(), BLOCK, y.data(), y.size());
    st.SetItemsProcessed((int64_t)outs);
    resamp_destroy(r);
}
BENCHMARK(BM_resamp_execute)->Arg(500)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
