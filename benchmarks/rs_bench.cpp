// Throughput of the Reed-Solomon codec, RS(255,223), in MB/s of information
// symbols, beside Debian's libfec on the same words when it is installed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "coding/rs_codec.h"

#ifdef OV_HAVE_LIBFEC
extern "C" {
#include <fec.h>
}
#endif

namespace {

// Each pass encodes or decodes 64 codewords.
constexpr int WORDS = 64;
// N is the codeword length and K the number of information symbols, leaving N - K = 32 parity
// symbols.
constexpr size_t N = 255, K = 223;

// WORDS codewords of the default code with `errors` symbol errors each.
struct Words {
    std::vector<uint8_t> info, received;
    explicit Words(int errors) : info(WORDS * K), received(WORDS * N) {
        // A codec made only to build the test words; it is destroyed once they are encoded.
        rs_codec* r = rs_codec_create(32, 8, 29, 1, 1);
        std::mt19937 rng(5);
        // Each information byte is the low 8 bits of an rng output, drawn from seed 5.
        for (auto& b : info) b = (uint8_t)rng();
        for (int w = 0; w < WORDS; w++) {
            uint8_t* c = &received[w * N];
            rs_codec_encode(r, &info[w * K], K, c, N);
            std::vector<int> pos(N);
            for (size_t i = 0; i < N; i++) pos[i] = (int)i;
            // Shuffling the positions makes the first `errors` positions distinct, so no symbol is
            // hit twice and each word carries exactly that many errors.
            std::shuffle(pos.begin(), pos.end(), rng);
            // The XOR mask is 1 + (0..254), so it is never zero and every chosen symbol really
            // changes.
            for (int e = 0; e < errors; e++) c[pos[e]] ^= (uint8_t)(1 + rng() % 255);
        }
        rs_codec_destroy(r);
    }
};

void set_rate(benchmark::State& st) {
    // kIsIterationInvariantRate multiplies by the iteration count and divides by time. Per
    // iteration this is 64 × 223 = 14272 information bytes, 0.014272 MB.
    st.counters["MB/s"] = benchmark::Counter((double)(WORDS * K) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RsEncode(benchmark::State& st) {
    rs_codec* r = rs_codec_create(32, 8, 29, 1, 1);
    Words w(0);
    std::vector<uint8_t> out(WORDS * N);
    for (auto _ : st) {
        for (int i = 0; i < WORDS; i++) rs_codec_encode(r, &w.info[i * K], K, &out[i * N], N);
        benchmark::ClobberMemory();
    }
    set_rate(st);
    rs_codec_destroy(r);
}
BENCHMARK(BM_RsEncode);

// Each pass decodes fresh copies of the received words (the copy is timed
// too, for this decoder and libfec alike).
void rs_decode_bench(benchmark::State& st, bool scalar) {
    rs_codec* r = rs_codec_create(32, 8, 29, 1, 1);
    // The _Scalar variant switches this codec to its scalar path before timing.
    if (scalar) rs_codec_use_scalar(r);
    Words w((int)st.range(0));
    std::vector<uint8_t> buf(WORDS * N);
    for (auto _ : st) {
        // Copying again on every pass means each decode starts from the corrupted words, not from
        // words an earlier pass may have changed.
        std::memcpy(buf.data(), w.received.data(), buf.size());
        for (int i = 0; i < WORDS; i++) benchmark::DoNotOptimize(rs_codec_decode(r, &buf[i * N], N));
        benchmark::ClobberMemory();
    }
    set_rate(st);
    rs_codec_destroy(r);
}
void BM_RsDecode(benchmark::State& st) { rs_decode_bench(st, false); }
void BM_RsDecode_Scalar(benchmark::State& st) { rs_decode_bench(st, true); }
// The arguments are symbol errors per word. 16 is half the 32 parity symbols, the most this code
// can correct.
BENCHMARK(BM_RsDecode)->Arg(0)->Arg(1)->Arg(8)->Arg(16);
BENCHMARK(BM_RsDecode_Scalar)->Arg(0)->Arg(16);

#ifdef OV_HAVE_LIBFEC
void BM_LibfecEncode(benchmark::State& st) {
    // The handle is set up for 8-bit symbols and 32 roots with no padding, so words are 255
    // symbols long like the codec's.
    void* h = init_rs_char(8, 0x11d, 1, 1, 32, 0);
    Words w(0);
    std::vector<uint8_t> out(WORDS * N);
    for (auto _ : st) {
        for (int i = 0; i < WORDS; i++) {
            // This encoder works in place: information goes into the first K bytes, and parity is
            // written from offset K.
            std::memcpy(&out[i * N], &w.info[i * K], K);
            encode_rs_char(h, &out[i * N], &out[i * N + K]);
        }
        benchmark::ClobberMemory();
    }
    set_rate(st);
    free_rs_char(h);
}
BENCHMARK(BM_LibfecEncode);

void BM_LibfecDecode(benchmark::State& st) {
    void* h = init_rs_char(8, 0x11d, 1, 1, 32, 0);
    Words w((int)st.range(0));
    std::vector<uint8_t> buf(WORDS * N);
    for (auto _ : st) {
        std::memcpy(buf.data(), w.received.data(), buf.size());
        // No erasure positions are given (null list, count 0), so libfec decodes errors only, like
        // rs_codec_decode.
        for (int i = 0; i < WORDS; i++) benchmark::DoNotOptimize(decode_rs_char(h, &buf[i * N], nullptr, 0));
        benchmark::ClobberMemory();
    }
    set_rate(st);
    free_rs_char(h);
}
BENCHMARK(BM_LibfecDecode)->Arg(0)->Arg(1)->Arg(8)->Arg(16);
#endif

}  // namespace

// BENCHMARK_MAIN supplies main, which runs every benchmark registered in this file.
BENCHMARK_MAIN();
