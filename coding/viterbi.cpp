#include "coding/viterbi.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#define VITERBI_AVX2 1
#endif

// Start metric of every state but 0 (bit pattern 0xFE7FFFFF): low enough that
// the all-zero start state wins, far enough from -FLT_MAX not to overflow.
static constexpr float METRIC_START = -FLT_MAX / 4;

// Largest soft value magnitude taken (2^125): six of them sum to under
// FLT_MAX, so a candidate metric (a path metric, never above 0, plus a branch
// metric) is never +inf, and normalising never meets inf - inf.
static constexpr float SOFT_MAX = 0x1p125f;

// A soft value as the metrics take it: a value that is not finite is an
// erasure (0, no evidence either way), a finite one is limited to
// +-SOFT_MAX.  Branch-free; one select and a clamp per soft value.
static inline float soft_in(float x) {
    const float y = std::fabs(x) <= FLT_MAX ? x : 0.0f;
    return y > SOFT_MAX ? SOFT_MAX : (y < -SOFT_MAX ? -SOFT_MAX : y);
}

static size_t blob_bytes(uint32_t S, uint64_t depth) {
    size_t rows, total;
    if (!ov_add_ok((size_t)depth, 4, &rows) || !ov_mul_ok(rows, S, &total) || !ov_add_ok(total, 80, &total) ||
        total > OV_BLOB_MAX)
        return 0;
    return total;
}

void viterbi_destroy(viterbi* v) {
    if (v == nullptr) return;
    std::free(v->metric[0]);
    std::free(v->metric[1]);
    std::free(v->decisions);
    std::free(v->prev0);
    std::free(v->prev1);
    std::free(v->label0);
    std::free(v->label1);
    std::free(v->outbit);
    std::free(v->path);
    std::free(v);
}

viterbi* viterbi_create(const uint32_t* poly, size_t poly_len, int k, uint32_t invert, uint64_t depth) {
    conv_code_t code;
    if (!conv_code_make(&code, poly, poly_len, k, invert)) return nullptr;
    if (depth == 0 || depth > VITERBI_DEPTH_MAX) return nullptr;
    const uint32_t S = 1u << (k - 1);
    const uint32_t words = S > 64 ? S / 64 : 1;
    size_t ring;
    if (blob_bytes(S, depth) == 0 || !ov_mul_ok((size_t)depth, words, &ring)) return nullptr;

    viterbi* v = (viterbi*)std::calloc(1, sizeof(viterbi));
    if (v == nullptr) return nullptr;
    v->code = code;
    v->depth = depth;
    v->nstates = S;
    v->row_words = words;
    v->metric[0] = (float*)std::calloc(S, sizeof(float));
    v->metric[1] = (float*)std::calloc(S, sizeof(float));
    v->decisions = (uint64_t*)std::calloc(ring, sizeof(uint64_t));
    v->prev0 = (uint32_t*)std::calloc(S, sizeof(uint32_t));
    v->prev1 = (uint32_t*)std::calloc(S, sizeof(uint32_t));
    v->label0 = (uint32_t*)std::calloc(S, sizeof(uint32_t));
    v->label1 = (uint32_t*)std::calloc(S, sizeof(uint32_t));
    v->outbit = (uint32_t*)std::calloc(S, sizeof(uint32_t));
    v->path = (uint32_t*)std::calloc((size_t)depth, sizeof(uint32_t));
    if (!v->metric[0] || !v->metric[1] || !v->decisions || !v->prev0 || !v->prev1 || !v->label0 ||
        !v->label1 || !v->outbit || !v->path) {
        viterbi_destroy(v);
        return nullptr;
    }
    // From state s, input b leads to (b << (k-2)) | (s >> 1).
    for (uint32_t i = 0; i < S; i++) {
        v->outbit[i] = i >> (k - 2);
        v->prev0[i] = (2 * i) & (S - 1);
        v->prev1[i] = v->prev0[i] | 1;
        v->label0[i] = conv_code_label(&code, v->prev0[i], v->outbit[i]);
        v->label1[i] = conv_code_label(&code, v->prev1[i], v->outbit[i]);
    }
#ifdef VITERBI_AVX2
    v->simd = S >= 16 && __builtin_cpu_supports("avx2");
#endif
    viterbi_reset(v);
    return v;
}

void viterbi_use_scalar(viterbi* v) { v->simd = false; }

void viterbi_reset(viterbi* v) {
    for (uint32_t i = 0; i < v->nstates; i++) v->metric[0][i] = METRIC_START;
    v->metric[0][0] = 0.0f;
    std::memset(v->decisions, 0, (size_t)v->depth * v->row_words * sizeof(uint64_t));
    v->write_pos = 0;
    v->fill = 0;
    v->path_ok = false;
}

size_t viterbi_decode_max_out(const viterbi* v, size_t n_in) {
    const size_t groups = n_in / (size_t)v->code.n;
    const uint64_t wait = v->fill < v->depth ? v->depth - 1 - v->fill : 0;
    return groups > wait ? groups - (size_t)wait : 0;
}

// a + b whose result, when both are NaN, is a's NaN.  Which NaN an addition
// returns is the first source operand's on x86, and the compiler may swap the
// operands of a commutative addition as it likes; pinning the order makes
// every path (portable and vectorised, in every build) carry the same NaN
// metrics, and so write the same blob bytes.
static inline float add_nan_first(float a, float b) {
#if defined(__x86_64__)
    __asm__("addss %[b], %[a]" : [a] "+x"(a) : [b] "x"(b));
    return a;
#else
    return a + b;
#endif
}
#if defined(__x86_64__)
// The same in VEX encoding, for code that also runs AVX: a legacy SSE
// instruction between AVX ones costs a state transition on some CPUs.
__attribute__((target("avx"))) static inline float add_nan_first_vex(float a, float b) {
    float r;
    __asm__("vaddss %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b));
    return r;
}
#endif

// bm[w] for every output word w: the sum, in polynomial order from 0.0, of
// +L_j where bit j of w is 0 and -L_j where it is 1.
template <bool Vex = false>
static inline void branch_metrics(const float* L, int n, float* bm) {
    const uint32_t words = 1u << n;
    float Ls[CONV_N_MAX];
    for (int j = 0; j < n; j++) Ls[j] = soft_in(L[j]);
    for (uint32_t w = 0; w < words; w++) {
        float acc = 0.0f;
        for (int j = 0; j < n; j++) {
            const float term = ((w >> j) & 1u) ? -Ls[j] : Ls[j];
#if defined(__x86_64__)
            if (Vex) {
                acc = add_nan_first_vex(acc, term);
                continue;
            }
#endif
            acc = add_nan_first(acc, term);
        }
        bm[w] = acc;
    }
}

static inline void normalise(float* m, uint32_t S, float best) {
    for (uint32_t i = 0; i < S; i++) m[i] = m[i] - best;
}

// The ring a traceback reads and records, in locals so that a decoder's
// inner loop keeps them in registers.
struct tb_ring {
    const uint64_t* dec;     // decision rows
    uint32_t* path;          // recorded survivor path, by row position
    const uint32_t* outbit;  // input bit leading into each state
    uint64_t depth;
    uint32_t mask, words;    // nstates - 1, 64-bit words per row
};

// Walks depth-1 rows back from the newest (the row before wp) and returns the
// input bit of the state reached, recording the path.  When the previous
// step's path is on record (Merge), the walk stops at the first row where it
// meets that path: from there back both walks read the same rows from the
// same state, so the state at the oldest row (position wp) is the one already
// recorded.
template <bool Merge>
static inline uint8_t traceback_rows(const tb_ring& t, uint64_t wp, uint32_t s) {
    uint64_t pos = wp == 0 ? t.depth - 1 : wp - 1;
    t.path[pos] = s;
    for (uint64_t left = t.depth - 1; left > 0; left--) {
        const uint64_t* row = t.dec + pos * t.words;
        s = ((s << 1) & t.mask) | (uint32_t)((row[t.words == 1 ? 0 : s >> 6] >> (s & 63)) & 1u);
        pos = pos == 0 ? t.depth - 1 : pos - 1;
        if (Merge && t.path[pos] == s) return (uint8_t)t.outbit[t.path[wp]];
        t.path[pos] = s;
    }
    return (uint8_t)t.outbit[s];
}

static inline tb_ring ring_of(const viterbi* v) {
    return tb_ring{v->decisions, v->path, v->outbit, v->depth, v->nstates - 1, v->row_words};
}

static inline uint8_t traceback(viterbi* v, uint32_t s) {
    const bool merge = v->path_ok;
    v->path_ok = true;
    const tb_ring t = ring_of(v);
    return merge ? traceback_rows<true>(t, v->write_pos, s) : traceback_rows<false>(t, v->write_pos, s);
}

// One add-compare-select over all states into metric[1] and `row`; returns
// the best state (the lowest among equals; NaN never wins) after
// normalising its metric to 0.
static uint32_t acs_scalar(viterbi* v, const float* bm, uint64_t* row) {
    const uint32_t S = v->nstates;
    const float* m = v->metric[0];
    float* nm = v->metric[1];
    for (uint32_t w = 0; w < v->row_words; w++) row[w] = 0;
    float run = -FLT_MAX;
    uint32_t best = 0;
    for (uint32_t i = 0; i < S; i++) {
        const float c0 = add_nan_first(m[v->prev0[i]], bm[v->label0[i]]);
        const float c1 = add_nan_first(m[v->prev1[i]], bm[v->label1[i]]);
        const bool d = c1 > c0;
        const float x = d ? c1 : c0;
        nm[i] = x;
        row[i >> 6] |= (uint64_t)d << (i & 63);
        if (x > run) {
            run = x;
            best = i;
        }
    }
    normalise(nm, S, run);
    return best;
}

#ifdef VITERBI_AVX2
// The eight-lane add_nan_first.
__attribute__((target("avx2"))) static inline __m256 add_nan_first(__m256 a, __m256 b) {
    __m256 r;
    __asm__("vaddps %[b], %[a], %[r]" : [r] "=x"(r) : [a] "x"(a), [b] "x"(b));
    return r;
}

// The same operations eight states at a time.  States i and i + S/2 share
// their predecessors 2i and 2i+1, so one even/odd split of the old metrics
// serves both halves.  With at most 8 branch words (n <= 3) the branch
// metrics are gathered by a register permute.
template <bool Permute>
__attribute__((target("avx2"))) static inline uint32_t acs_avx2(viterbi* v, const float* bm, uint64_t* row) {
    const uint32_t S = v->nstates, H = S / 2;
    const float* m = v->metric[0];
    float* nm = v->metric[1];
    const __m256 bmv = _mm256_loadu_ps(bm);
    __m256 vmax = _mm256_set1_ps(-FLT_MAX);
    uint64_t bits[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < H; i += 8) {
        const __m256 a = _mm256_loadu_ps(m + 2 * i), b = _mm256_loadu_ps(m + 2 * i + 8);
        const __m256 ev = _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
        const __m256 od = _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
        for (uint32_t p = i; p < S; p += H) {
            const __m256i l0 = _mm256_loadu_si256((const __m256i*)(v->label0 + p));
            const __m256i l1 = _mm256_loadu_si256((const __m256i*)(v->label1 + p));
            __m256 b0, b1;
            if (Permute) {
                b0 = _mm256_permutevar8x32_ps(bmv, l0);
                b1 = _mm256_permutevar8x32_ps(bmv, l1);
            } else {
                b0 = _mm256_i32gather_ps(bm, l0, 4);
                b1 = _mm256_i32gather_ps(bm, l1, 4);
            }
            const __m256 c0 = add_nan_first(ev, b0), c1 = add_nan_first(od, b1);
            const __m256 d = _mm256_cmp_ps(c1, c0, _CMP_GT_OQ);
            const __m256 x = _mm256_blendv_ps(c0, c1, d);
            _mm256_storeu_ps(nm + p, x);
            vmax = _mm256_blendv_ps(vmax, x, _mm256_cmp_ps(x, vmax, _CMP_GT_OQ));
            bits[p >> 6] |= (uint64_t)(uint32_t)_mm256_movemask_ps(d) << (p & 63);
        }
    }
    for (uint32_t w = 0; w < v->row_words; w++) row[w] = bits[w];
    // The lanes hold no NaN, so a plain maximum finds the running maximum's
    // value; the first state equal to it is the one a sequential scan with a
    // strict comparison would pick.  Found without a data-dependent branch.
    __m256 t = _mm256_max_ps(vmax, _mm256_permute2f128_ps(vmax, vmax, 1));
    t = _mm256_max_ps(t, _mm256_shuffle_ps(t, t, 0x4E));
    t = _mm256_max_ps(t, _mm256_shuffle_ps(t, t, 0xB1));
    float run = -FLT_MAX;
    uint32_t best = 0;
    if (_mm256_cvtss_f32(t) > -FLT_MAX) {
        uint64_t eq[4] = {0, 0, 0, 0};
        for (uint32_t p = 0; p < S; p += 8)
            eq[p >> 6] |= (uint64_t)(uint32_t)_mm256_movemask_ps(
                              _mm256_cmp_ps(_mm256_loadu_ps(nm + p), t, _CMP_EQ_OQ))
                          << (p & 63);
        uint32_t w = 0;
        while (eq[w] == 0) w++;
        best = 64 * w + (uint32_t)__builtin_ctzll(eq[w]);
        run = nm[best];
    }
    const __m256 r = _mm256_set1_ps(run);
    for (uint32_t p = 0; p < S; p += 8) _mm256_storeu_ps(nm + p, _mm256_sub_ps(_mm256_loadu_ps(nm + p), r));
    return best;
}
#endif

#ifdef VITERBI_AVX2

// 64 states with at most 8 branch words (K = 7, rate 1/2 or 1/3): the whole
// add-compare-select of a step in eight registers, the metrics kept in
// registers from step to step.  Same operations as acs_scalar, so the same
// metrics, decisions and best states.
__attribute__((target("avx2"))) static size_t run_steps_s64(viterbi* v, const float* llr, size_t n_in,
                                                            uint8_t* out) {
    const int n = v->code.n;
    __m256 m[8];
    __m256i l0[8], l1[8];
    for (int j = 0; j < 8; j++) {
        m[j] = _mm256_loadu_ps(v->metric[0] + 8 * j);
        l0[j] = _mm256_loadu_si256((const __m256i*)(v->label0 + 8 * j));
        l1[j] = _mm256_loadu_si256((const __m256i*)(v->label1 + 8 * j));
    }
    const __m256 floor_v = _mm256_set1_ps(-FLT_MAX);
    const __m256 neg0 = _mm256_set1_ps(-0.0f), flt_max = _mm256_set1_ps(FLT_MAX);
    const __m256 soft_lo = _mm256_set1_ps(-SOFT_MAX), soft_hi = _mm256_set1_ps(SOFT_MAX);
    // Lane w of sign[j] flips L_j where bit j of the word w is set, so the
    // branch metrics form in registers by the additions branch_metrics makes,
    // in its order (NaN signs included), without a store and reload per step.
    __m256 sign[3];
    for (int j = 0; j < 3; j++) {
        alignas(32) uint32_t sm[8];
        for (uint32_t w = 0; w < 8; w++) sm[w] = ((w >> j) & 1u) ? 0x80000000u : 0u;
        sign[j] = _mm256_castsi256_ps(_mm256_load_si256((const __m256i*)sm));
    }
    // The ring's geometry and position live in locals: stores to out may alias
    // anything, so fields read through v would be reloaded every step.
    const tb_ring ring = ring_of(v);
    uint64_t wp = v->write_pos, fill = v->fill;
    bool path_ok = v->path_ok;
    size_t written = 0;
    // The soft values pass soft_in eight at a time into a stack block, a whole
    // number of groups long (240 = lcm of 1, 2, 3 times 40), before the steps
    // read them.
    constexpr size_t CHUNK = 240;
    alignas(32) float soft[CHUNK];
    for (size_t c = 0; c < n_in; c += CHUNK) {
        const size_t len = n_in - c < CHUNK ? n_in - c : CHUNK;
        size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            const __m256 x = _mm256_loadu_ps(llr + c + i);
            const __m256 fin = _mm256_cmp_ps(_mm256_andnot_ps(neg0, x), flt_max, _CMP_LE_OQ);
            _mm256_store_ps(soft + i, _mm256_min_ps(_mm256_max_ps(_mm256_and_ps(x, fin), soft_lo), soft_hi));
        }
        for (; i < len; i++) soft[i] = soft_in(llr[c + i]);
        for (size_t g = 0; g < len; g += (size_t)n) {
            __m256 bmv = _mm256_setzero_ps();
            for (int j = 0; j < n; j++) bmv = add_nan_first(bmv, _mm256_xor_ps(_mm256_broadcast_ss(soft + g + j), sign[j]));
            // States i and i + 32 share the predecessors 2i and 2i + 1.
            __m256 ev[4], od[4];
            for (int q = 0; q < 4; q++) {
                const __m256 a = m[2 * q], b = m[2 * q + 1];
                ev[q] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
                od[q] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
            }
            uint64_t bits = 0;
            __m256 lv[8];
            for (int j = 0; j < 8; j++) {
                const __m256 c0 = add_nan_first(ev[j & 3], _mm256_permutevar8x32_ps(bmv, l0[j]));
                const __m256 c1 = add_nan_first(od[j & 3], _mm256_permutevar8x32_ps(bmv, l1[j]));
                const __m256 d = _mm256_cmp_ps(c1, c0, _CMP_GT_OQ);
                m[j] = _mm256_blendv_ps(c0, c1, d);
                bits |= (uint64_t)(uint32_t)_mm256_movemask_ps(d) << (8 * j);
                // Values that cannot win a strict comparison against -FLT_MAX
                // (NaN, -inf, -FLT_MAX itself) count as -FLT_MAX: maxps returns
                // its second operand when the first is NaN.
                lv[j] = _mm256_max_ps(m[j], floor_v);
            }
            __m256 t = _mm256_max_ps(_mm256_max_ps(_mm256_max_ps(lv[0], lv[1]), _mm256_max_ps(lv[2], lv[3])),
                                     _mm256_max_ps(_mm256_max_ps(lv[4], lv[5]), _mm256_max_ps(lv[6], lv[7])));
            t = _mm256_max_ps(t, _mm256_permute2f128_ps(t, t, 1));
            t = _mm256_max_ps(t, _mm256_shuffle_ps(t, t, 0x4E));
            t = _mm256_max_ps(t, _mm256_shuffle_ps(t, t, 0xB1));
            uint32_t best = 0;
            __m256 run = floor_v;
            if (_mm256_cvtss_f32(t) > -FLT_MAX) {
                uint64_t eq = 0;
                for (int j = 0; j < 8; j++)
                    eq |= (uint64_t)(uint32_t)_mm256_movemask_ps(_mm256_cmp_ps(m[j], t, _CMP_EQ_OQ)) << (8 * j);
                best = (uint32_t)__builtin_ctzll(eq);
                run = t;
            }
            for (int j = 0; j < 8; j++) m[j] = _mm256_sub_ps(m[j], run);
            uint64_t* row = const_cast<uint64_t*>(ring.dec) + wp;
            *row = bits;
            wp = wp + 1 == ring.depth ? 0 : wp + 1;
            if (fill < ring.depth) fill++;
            if (fill == ring.depth) {
                out[written++] = path_ok ? traceback_rows<true>(ring, wp, best) : traceback_rows<false>(ring, wp, best);
                path_ok = true;
            }
        }
    }
    for (int j = 0; j < 8; j++) _mm256_storeu_ps(v->metric[0] + 8 * j, m[j]);
    v->write_pos = wp;
    v->fill = fill;
    v->path_ok = path_ok;
    return written;
}
#endif


// The steps of one decode call over whole symbol groups; `acs` is one of the
// add-compare-select variants, inlined into each instantiation.
template <bool Vex, class Acs>
static inline size_t run_steps(viterbi* v, const float* llr, size_t n_in, uint8_t* out, Acs acs) {
    const int n = v->code.n;
    alignas(32) float bm[1u << CONV_N_MAX] = {};
    size_t written = 0;
    for (size_t g = 0; g < n_in; g += (size_t)n) {
        branch_metrics<Vex>(llr + g, n, bm);
        const uint32_t best = acs(v, bm, v->decisions + v->write_pos * v->row_words);
        float* t = v->metric[0];
        v->metric[0] = v->metric[1];
        v->metric[1] = t;
        v->write_pos = v->write_pos + 1 == v->depth ? 0 : v->write_pos + 1;
        if (v->fill < v->depth) v->fill++;
        if (v->fill == v->depth) out[written++] = traceback(v, best);
    }
    return written;
}

#ifdef VITERBI_AVX2
template <bool Permute>
__attribute__((target("avx2"))) static size_t run_steps_avx2(viterbi* v, const float* llr, size_t n_in,
                                                             uint8_t* out) {
    return run_steps<true>(v, llr, n_in, out, acs_avx2<Permute>);
}
#endif

size_t viterbi_decode(viterbi* v, const float* llr, size_t n_in, uint8_t* out, size_t out_cap) {
    if (v == nullptr || llr == nullptr) return 0;
    const size_t n = (size_t)v->code.n;
    if (n_in < n || n_in % n != 0) return 0;
    const size_t need = viterbi_decode_max_out(v, n_in);
    if (out_cap < need || (need > 0 && out == nullptr)) return 0;
#ifdef VITERBI_AVX2
    if (v->simd) {
        if (v->nstates == 64 && n <= 3) return run_steps_s64(v, llr, n_in, out);
        return n <= 3 ? run_steps_avx2<true>(v, llr, n_in, out) : run_steps_avx2<false>(v, llr, n_in, out);
    }
#endif
    return run_steps<false>(v, llr, n_in, out, acs_scalar);
}

size_t viterbi_state_bytes(const viterbi* v) { return blob_bytes(v->nstates, v->depth); }

void viterbi_get_state(const viterbi* v, uint8_t* blob) {
    const uint32_t S = v->nstates, W = v->row_words;
    ov_blob_write_hdr(blob, "VTRB", 1, viterbi_state_bytes(v));
    ov_wr w{blob};
    w.u64(v->depth);
    w.u64(v->write_pos);
    w.u64(v->fill);
    conv_code_put(&v->code, &w);
    w.u32(0);
    w.bytes(v->metric[0], (size_t)S * sizeof(float));
    uint8_t* d = blob + w.off;
    for (uint64_t r = 0; r < v->depth; r++, d += S) {
        const uint64_t* row = v->decisions + r * W;
        for (uint32_t i = 0; i < S; i++) d[i] = (uint8_t)((row[i >> 6] >> (i & 63)) & 1u);
    }
}

int viterbi_set_state(viterbi* v, const uint8_t* blob, size_t len) {
    const uint32_t S = v->nstates, W = v->row_words;
    if (!ov_blob_check_hdr(blob, len, "VTRB", 1, viterbi_state_bytes(v))) return OV_EINVAL;
    ov_rd r{blob};
    const uint64_t depth = r.u64(), write_pos = r.u64(), fill = r.u64();
    if (depth != v->depth || !conv_code_same(&v->code, &r) || write_pos >= depth || fill > depth)
        return OV_EINVAL;
    r.skip(4);
    // The metrics the decoder itself holds: normalised, so none above 0 and the
    // best exactly 0; never NaN or +inf (soft values are finite and bounded).
    // A state may sit at -inf (left behind by huge soft values); the paths
    // from the best state replace it within k - 1 steps.  Anything else (NaN,
    // +inf, a positive value, no state at 0, all -inf) could poison every
    // path metric for good.
    {
        ov_rd probe = r;
        bool top = false;
        for (uint32_t i = 0; i < S; i++) {
            float m;
            probe.bytes(&m, sizeof m);
            if (!(m <= 0.0f)) return OV_EINVAL;
            top = top || m == 0.0f;
        }
        if (!top) return OV_EINVAL;
    }
    r.bytes(v->metric[0], (size_t)S * sizeof(float));
    const uint8_t* d = blob + r.off;
    for (uint64_t row = 0; row < depth; row++, d += S) {
        uint64_t* out = v->decisions + row * W;
        for (uint32_t w = 0; w < W; w++) out[w] = 0;
        for (uint32_t i = 0; i < S; i++) out[i >> 6] |= (uint64_t)(d[i] != 0) << (i & 63);
    }
    v->write_pos = write_pos;
    v->fill = fill;
    v->path_ok = false;
    return OV_OK;
}
