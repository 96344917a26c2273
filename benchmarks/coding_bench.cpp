// Throughput of the convolutional encoder and the Viterbi decoder.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "coding/conv_code.h"
#include "coding/viterbi.h"

#ifdef OV_HAVE_LIBFEC
extern "C" {
#include <fec.h>
}
#endif

// Random bytes of 0 or 1, one bit each, drawn from a fixed seed.
static std::vector<uint8_t> random_bits(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = (uint8_t)(rng() & 1u);
    return b;
}

static void BM_ConvEncode(benchmark::State& st) {
    // The octal generators 0171 and 0133 with constraint length 7 give the common K = 7 rate-1/2
    // code, with two output symbols per input bit, so out holds 2n.
    const uint32_t poly[2] = {0171, 0133};
    conv_enc* e = conv_enc_create(poly, 2, 7, 0);
    const size_t n = 1 << 16;
    const std::vector<uint8_t> bits = random_bits(n);
    std::vector<uint8_t> out(2 * n);
    for (auto _ : st) {
        benchmark::DoNotOptimize(conv_enc_encode(e, bits.data(), n, out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    // The counter takes n * 1e-6 per iteration and the library turns it into a rate, giving
    // millions of input bits per second.
    st.counters["Mbit/s"] = benchmark::Counter((double)n * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    conv_enc_destroy(e);
}
BENCHMARK(BM_ConvEncode);

// Noisy BPSK LLRs of a random K = 7, rate 1/2 codeword.
static void viterbi_bench(benchmark::State& st, const uint32_t* poly, size_t n, int k, bool scalar) {
    // The argument sets the decoder's depth; the registered values are 5 and 10 times K for K = 7
    // (35 and 70) and 5 times K for K = 9 (45).
    const uint64_t depth = (uint64_t)st.range(0);
    conv_enc* e = conv_enc_create(poly, n, k, 0);
    viterbi* v = viterbi_create(poly, n, k, 0, depth);
    // The _Scalar variant forces the scalar path through viterbi_use_scalar, for comparison with
    // the default path.
    if (scalar) viterbi_use_scalar(v);
    const size_t nbits = 1 << 15;
    const std::vector<uint8_t> bits = random_bits(nbits);
    // There are n symbols per input bit, so K = 7 at rate 1/3 holds 3 * 32768 = 98304 symbols.
    std::vector<uint8_t> sym(n * nbits);
    conv_enc_encode(e, bits.data(), nbits, sym.data(), sym.size());
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.7f);
    std::vector<float> llr(sym.size());
    // Symbol 0 maps to +1 and symbol 1 to -1 before Gaussian noise with standard deviation 0.7, so
    // a positive LLR favours 0.
    for (size_t i = 0; i < sym.size(); i++) llr[i] = (sym[i] ? -1.0f : 1.0f) + noise(rng);
    std::vector<uint8_t> out(nbits);
    for (auto _ : st) {
        benchmark::DoNotOptimize(viterbi_decode(v, llr.data(), llr.size(), out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    st.counters["Mbit/s"] =
        benchmark::Counter((double)nbits * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    viterbi_destroy(v);
    conv_enc_destroy(e);
}

static const uint32_t k7r2[2] = {0171, 0133};
static const uint32_t k7r3[3] = {0133, 0171, 0165};
static const uint32_t k9r3[3] = {0557, 0663, 0711};

static void BM_ViterbiDecode_K7R2(benchmark::State& st) { viterbi_bench(st, k7r2, 2, 7, false); }
static void BM_ViterbiDecode_K7R2_Scalar(benchmark::State& st) { viterbi_bench(st, k7r2, 2, 7, true); }
static void BM_ViterbiDecode_K7R3(benchmark::State& st) { viterbi_bench(st, k7r3, 3, 7, false); }
static void BM_ViterbiDecode_K9R3(benchmark::State& st) { viterbi_bench(st, k9r3, 3, 9, false); }
BENCHMARK(BM_ViterbiDecode_K7R2)->Arg(35)->Arg(70);
BENCHMARK(BM_ViterbiDecode_K7R2_Scalar)->Arg(35);
BENCHMARK(BM_ViterbiDecode_K7R3)->Arg(35);
BENCHMARK(BM_ViterbiDecode_K9R3)->Arg(45);

#ifdef OV_HAVE_LIBFEC
// libfec's K = 7 rate-1/2 decoder on the same noisy codeword, its soft symbols
// as offset bytes (128 +- 127), decoding the whole block then chaining back
// once: the block form libfec offers, a lighter job than a sliding traceback.
static void BM_LibfecViterbi27(benchmark::State& st) {
    const size_t nbits = 1 << 15;
    conv_enc* e = conv_enc_create(k7r2, 2, 7, 0);
    const std::vector<uint8_t> bits = random_bits(nbits);
    std::vector<uint8_t> sym(2 * nbits);
    conv_enc_encode(e, bits.data(), nbits, sym.data(), sym.size());
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.7f);
    // Two bytes per bit period for nbits plus 6 tail periods; the tail stays at 128, the midpoint,
    // so it favours neither bit.
    std::vector<unsigned char> soft(2 * (nbits + 6), 128);
    for (size_t i = 0; i < sym.size(); i++) {
        // Bit 1 maps up and bit 0 down: without noise a 1 gives 128 + 63.5 = 191.5 and a 0 gives
        // 64.5, and the next line clamps the value to 0..255.
        float v = 128.0f + 127.0f * ((sym[i] ? 1.0f : -1.0f) + noise(rng)) / 2.0f;
        soft[i] = (unsigned char)(v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v);
    }
    int polys[2] = {0171, 0133};
    set_viterbi27_polynomial(polys);
    void* vp = create_viterbi27((int)nbits);
    std::vector<unsigned char> out(nbits / 8 + 1);
    for (auto _ : st) {
        // Each iteration resets to start state 0, runs all nbits + 6 periods, then traces back
        // once from end state 0 into packed bytes, nbits / 8 + 1 of them.
        init_viterbi27(vp, 0);
        update_viterbi27_blk(vp, soft.data(), (int)nbits + 6);
        chainback_viterbi27(vp, out.data(), (unsigned)nbits, 0);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["Mbit/s"] =
        benchmark::Counter((double)nbits * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    delete_viterbi27(vp);
    conv_enc_destroy(e);
}
BENCHMARK(BM_LibfecViterbi27);
#endif

BENCHMARK_MAIN();
