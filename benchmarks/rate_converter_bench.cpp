// Input Msamples/s of the rate converter's per-sample push and of the
// down-converters, for typical receiver front-end plans.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "resample/ddc.h"
#include "resample/rate_converter.h"

namespace {

std::vector<cf32> noise(size_t n) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<cf32> x(n);
    for (auto& v : x) v = cf32(g(rng), g(rng));
    return x;
}

std::vector<float> real_noise(size_t n) {
    std::mt19937 rng(2);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<float> x(n);
    for (auto& v : x) v = g(rng);
    return x;
}

struct Plan {
    const char* name;
    double sps;   // input samples per symbol
    double m_out; // terminal outputs per symbol
    int32_t pulse;
    uint64_t num_phases;
    bool agc;
};

// The receivers' and RateSync's usual shapes: resampler only, halfband(s)
// in front, a CIC in front.
const Plan PLANS[] = {
    {"rx_default_iandd_sps8", 8.0, 8.0, MPSK_RX_PULSE_IANDD, 64, true},
    {"rx_rrc_sps8", 8.0, 8.0, MPSK_RX_PULSE_RRC, 64, true},
    {"ratesync_default_rrc_sps4_m2", 4.0, 2.0, MPSK_RX_PULSE_RRC, 1024, false},
    {"halfbands_rrc_sps16_m4", 16.0, 4.0, MPSK_RX_PULSE_RRC, 64, true},
    {"cic8_rrc_sps64_m8", 64.0, 8.0, MPSK_RX_PULSE_RRC, 64, true},
    {"cic16_frac_iandd_sps100_m4", 100.0, 4.0, MPSK_RX_PULSE_IANDD, 64, true},
};

constexpr size_t BLOCK = 1 << 14;

// Times push(i, out) over one block of inputs and reports input Msamples/s.
template <class Push> void run_blocks(benchmark::State& st, Push push) {
    cf32 out[4];
    for (auto _ : st) {
        uint64_t w = 0;
        for (size_t i = 0; i < BLOCK; ++i) w += push(i, out);
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(out);
    }
    st.SetItemsProcessed((int64_t)(st.iterations() * BLOCK));
    st.counters["Msps"] = benchmark::Counter((double)(st.iterations() * BLOCK) * 1e-6, benchmark::Counter::kIsRate);
}

void BM_rateconv_push(benchmark::State& st) {
    const Plan& p = PLANS[st.range(0)];
    st.SetLabel(p.name);
    RateConverter* rc = RateConverter_create_matched(p.m_out / p.sps, 1, p.pulse, 0.35, 8, p.m_out, p.num_phases);
    if (!rc || (p.agc && RateConverter_enable_agc(rc, 0.0005, 0.01) != OV_OK)) {
        st.SkipWithError("create failed");
        return;
    }
    auto x = noise(BLOCK);
    run_blocks(st, [&](size_t i, cf32* out) { return RateConverter_push(rc, x[i], 1e-4, out, 4); });
    RateConverter_destroy(rc);
}
BENCHMARK(BM_rateconv_push)->DenseRange(0, sizeof(PLANS) / sizeof(PLANS[0]) - 1);

// Plain converters: a decimating terminal resampler (band-limited bank), a
// CIC in front of one, and a CIC capped at 2048 in front of one.
// rate_converter_plain_compare.py times scipy.signal.resample_poly on them.
const double PLAIN[] = {1.0 / 3.0, 0.6, 0.7, 0.1, 1.0 / 5000.0};

void BM_rateconv_plain_push(benchmark::State& st) {
    const double ratio = PLAIN[st.range(0)];
    st.SetLabel("plain_" + std::to_string(ratio));
    RateConverter* rc = RateConverter_create(ratio, 1);
    if (!rc) {
        st.SkipWithError("create failed");
        return;
    }
    auto x = noise(BLOCK);
    run_blocks(st, [&](size_t i, cf32* out) { return RateConverter_push(rc, x[i], 0.0, out, 4); });
    RateConverter_destroy(rc);
}
BENCHMARK(BM_rateconv_plain_push)->DenseRange(0, sizeof(PLAIN) / sizeof(PLAIN[0]) - 1);

// The complex front end as the receivers drive it: LO mix with a frequency
// control, rate control, mixed and tapped samples read back.
void BM_ddc_push(benchmark::State& st) {
    const Plan& p = PLANS[st.range(0)];
    st.SetLabel(p.name);
    Ddc* d = Ddc_create(-0.01, p.m_out / p.sps, p.pulse, 0.35, 8, p.m_out, p.num_phases);
    if (!d || (p.agc && RateConverter_enable_agc(d->rc, 0.0005, 0.01) != OV_OK)) {
        st.SkipWithError("create failed");
        return;
    }
    auto x = noise(BLOCK);
    cf32 mix, tap;
    int32_t mv, tv;
    run_blocks(st, [&](size_t i, cf32* out) {
        return Ddc_push(d, x[i], 1e-4, 2e-5, out, 4, &mix, &mv, &tap, &tv);
    });
    Ddc_destroy(d);
}
BENCHMARK(BM_ddc_push)->Arg(0)->Arg(1)->Arg(4);

// Real IF: the default real receiver at 8 samples per symbol (2 outputs per
// symbol at half rate: halfband-r2c, then halfband and matched stage).
void BM_ddcr_push(benchmark::State& st) {
    const int32_t pulse = (int32_t)st.range(0);
    st.SetLabel(pulse == MPSK_RX_PULSE_RRC ? "rrc_sps8_m2" : "iandd_sps8_m2");
    Ddcr* d = Ddcr_create_matched(-0.5, 0.25, pulse, 0.35, 8, 2.0, 64);
    if (!d || RateConverter_enable_agc(d->rc, 0.0005, 0.01) != OV_OK) {
        st.SkipWithError("create failed");
        return;
    }
    auto x = real_noise(BLOCK);
    run_blocks(st, [&](size_t i, cf32* out) {
        return Ddcr_push(d, x[i], 1e-4, 0.0, out, 4, nullptr, nullptr, nullptr, nullptr);
    });
    Ddcr_destroy(d);
}
BENCHMARK(BM_ddcr_push)->Arg(MPSK_RX_PULSE_IANDD)->Arg(MPSK_RX_PULSE_RRC);

}  // namespace
BENCHMARK_MAIN();
