/*
 * Implements a Reed-Solomon codec over GF(2**J), J from 2 to 8. rs_codec_create validates its
 * arguments and builds the log and antilog tables with build_field; only then does build_tables
 * derive the generator, nibble products, encoder rows, syndrome powers and Chien powers, all of
 * which read the field tables. After creation the record is only read, apart from the simd flag.
 * Encoding divides the message by the generator in a register packed into 64-bit words. Decoding
 * runs syndromes, Berlekamp-Massey, a Chien search and Forney's formula, and writes to the word
 * only at the end.
 */
#include "coding/rs_codec.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
// Only compiles the vector paths in; each codec picks its path at run time from r->simd.
#define RS_AVX2 1
#endif

// Local copy of Euclid's loop, used to recheck root_stride at creation.
static uint32_t gcd_u32(uint32_t a, uint32_t b) {
    while (b) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Product through the logarithm tables; 0 when either factor is 0 or not a
// field element.  Used to build the working tables.
static uint8_t mul_log(const rs_codec* r, uint8_t a, uint8_t b) {
    // build_field's memset leaves 255 in index_of for 0 and for every byte that is not a power of
    // alpha, so such inputs give 0. la + lb is at most 2n - 2, inside the doubled alpha_to: 254 +
    // 254 = 508 reads the copy of alpha_to[253].
    const unsigned la = r->index_of[a], lb = r->index_of[b];
    if (la == 255 || lb == 255) return 0;
    return r->alpha_to[la + lb];
}

// Product of two field elements through the nibble tables.
static inline uint8_t mul(const rs_codec* r, uint8_t a, uint8_t b) {
    // Multiplication distributes over XOR, so a * b = a * (b & 0x0f) ^ a * (b & 0xf0). Row a holds
    // both 16-entry halves, giving any b's product with two lookups and no logarithms.
    return r->nib[a][b & 15] ^ r->nib[a][16 + (b >> 4)];
}

// log of the generator's i-th root, (j0 + i) * s mod n in exact arithmetic.
static uint32_t root_log(const rs_codec* r, uint32_t i) {
    const uint64_t n = r->n;
    // Both factors are reduced mod n first, keeping the product small in 64 bits. For example,
    // with first_root 112, root_stride 11, n 255 and i 0: 112 * 11 mod 255 = 212.
    return (uint32_t)(((r->first_root % n + i) % n) * (r->root_stride % n) % n);
}

// Steps alpha = x through its powers, folding with the full polynomial when the top bit appears;
// fails on a repeat or when the n-th power is not 1. For J = 2 and field_poly 3: 1, 2, then 4
// folds to 4 ^ 7 = 3, and 6 folds back to 1.
static bool build_field(rs_codec* r) {
    const uint32_t n = r->n, top = 1u << r->symbol_bits;
    std::memset(r->index_of, 255, sizeof r->index_of);
    uint32_t x = 1;
    for (uint32_t i = 0; i < n; i++) {
        if (r->index_of[x] != 255) return false;  // the powers repeat: not primitive
        r->alpha_to[i] = (uint8_t)x;
        r->index_of[x] = (uint8_t)i;
        x <<= 1;
        if (x & top) x ^= r->field_poly | top;
    }
    if (x != 1) return false;
    // n - 1 duplicates let the sum of two logs index alpha_to without a modulo.
    for (uint32_t j = 0; j + 1 < n; j++) r->alpha_to[n + j] = r->alpha_to[j];
    return true;
}

static void build_tables(rs_codec* r) {
    const uint32_t n = r->n, R = (uint32_t)r->nroots;
    // Generator: the product of (x + root_i).
    r->genpoly[0] = 1;
    // After step i, genpoly holds the ascending product over the first i + 1 roots. Each step
    // shifts coefficients up one place and adds root times the old values, working top-down so
    // each g[j] is read before it is overwritten.
    for (uint32_t i = 0; i < R; i++) {
        const uint8_t root = r->alpha_to[root_log(r, i)];
        r->genpoly[i + 1] = r->genpoly[i];
        for (uint32_t j = i; j >= 1; j--) r->genpoly[j] = r->genpoly[j - 1] ^ mul_log(r, root, r->genpoly[j]);
        r->genpoly[0] = mul_log(r, root, r->genpoly[0]);
    }
    // Rows are filled for all 256 bytes, not only field elements, so mul can index any byte.
    for (uint32_t a = 0; a < 256; a++)
        for (uint32_t x = 0; x < 16; x++) {
            r->nib[a][x] = mul_log(r, (uint8_t)a, (uint8_t)x);
            r->nib[a][16 + x] = mul_log(r, (uint8_t)a, (uint8_t)(x << 4));
        }
    // The register spans ceil(nroots / 8) words, and pad lifts x^(nroots-1) into the top byte of
    // the top word. With 10 roots: 2 words, pad 6, so coefficient 9 sits at position 15, byte 7 of
    // word 1.
    r->enc_words = (R + 7) / 8;
    const uint32_t pad = 8 * r->enc_words - R;
    for (uint32_t f = 0; f < 256; f++)
        for (uint32_t j = 0; j < R; j++) {
            const uint32_t pos = pad + j;
            // enc_rows[f] is f times the generator without its leading 1, laid out like the
            // register. The OR relies on calloc's zeroing.
            r->enc_rows[f][pos / 8] |= (uint64_t)mul_log(r, r->genpoly[j], (uint8_t)f) << (8 * (pos % 8));
        }
    for (uint32_t i = 0; i < R; i++) {
        const uint64_t lg = root_log(r, i);
        // Symbol j carries x^(n-1-j), hence synd_pw. Because g(root) = 0, the remainder of c *
        // x^nroots evaluated at a root equals c(root) * root^nroots; rem_pw multiplies by root^(j
        // - nroots), written as j + n - nroots since root^n = 1.
        for (uint32_t j = 0; j < n; j++) r->synd_pw[j][i] = r->alpha_to[lg * (n - 1 - j) % n];
        for (uint32_t j = 0; j < R; j++) r->rem_pw[i][j] = r->alpha_to[lg * (j + n - R) % n];
    }
    const uint64_t s = r->root_stride % n;
    for (uint32_t i = 0; i <= r->e; i++) {
        // Row i is the i-th power of X^-1 for X = alpha^(s * m). Columns n and above pad the
        // vector path: 1 in row 0 and 0 elsewhere, so they evaluate to lambda[0] = 1 and never
        // look like roots.
        for (uint32_t m = 0; m < n; m++) r->chien_pw[i][m] = r->alpha_to[(n - s * m % n * i % n) % n];
        for (uint32_t m = n; m < 256; m++) r->chien_pw[i][m] = i == 0;
    }
}

rs_codec* rs_codec_create(int nroots, int symbol_bits, int field_poly, int first_root, int root_stride) {
    // Each argument is rechecked here as in the binding; any failure returns nullptr before
    // anything is allocated.
    const uint16_t fp = (uint16_t)(uint32_t)field_poly;
    if (symbol_bits < 2 || symbol_bits > 8) return nullptr;
    const uint32_t n = (1u << symbol_bits) - 1;
    if ((fp & 1u) == 0 || fp > n) return nullptr;
    if (nroots < 2 || nroots > RS_NROOTS_MAX || (nroots & 1) || (uint32_t)nroots >= n) return nullptr;
    const uint32_t s = (uint32_t)root_stride;
    if (s == 0 || gcd_u32(s % n, n) != 1) return nullptr;
    // calloc zeroes every table, which the OR into enc_rows and the unfilled lanes of the syndrome
    // rows rely on.
    rs_codec* r = (rs_codec*)std::calloc(1, sizeof(rs_codec));
    if (r == nullptr) return nullptr;
    r->symbol_bits = symbol_bits;
    r->field_poly = fp;
    r->nroots = nroots;
    r->first_root = (uint32_t)first_root;
    r->root_stride = s;
    r->n = n;
    r->k = n - (uint32_t)nroots;
    r->e = (uint32_t)nroots / 2;
    // Holds the bits above the top symbol bit: 0xf0 for J = 4, and 0 for J = 8, where every byte
    // is a symbol.
    r->sym_mask = (uint8_t)~n;
    // A non-primitive polynomial also ends here, so no derived table is built from a broken field.
    if (!build_field(r)) {
        std::free(r);
        return nullptr;
    }
    build_tables(r);
#ifdef RS_AVX2
    // Decided once per codec; rs_codec_use_scalar can clear it later.
    r->simd = __builtin_cpu_supports("avx2");
#endif
    return r;
}

// Same stepping as build_field without a record. For J = 2, field_poly 1 returns to 1 at step 2 <
// 3 and fails; field_poly 3 returns at step 3 and passes.
int rs_field_primitive(int symbol_bits, uint32_t field_poly) {
    if (symbol_bits < 2 || symbol_bits > 8) return 0;
    const uint32_t top = 1u << symbol_bits, n = top - 1;
    if ((field_poly & 1u) == 0 || field_poly > n) return 0;
    // α = x is primitive when its first return to 1 is at the n-th power.
    uint32_t x = 1;
    for (uint32_t i = 1; i <= n; i++) {
        x <<= 1;
        if (x & top) x ^= field_poly | top;
        if (x == 1) return i == n;
    }
    return 0;
}

void rs_codec_destroy(rs_codec* r) { std::free(r); }
// Forces the scalar syndrome and Chien paths on this codec.
void rs_codec_use_scalar(rs_codec* r) { r->simd = false; }
uint32_t rs_codec_n(const rs_codec* r) { return r->n; }
uint32_t rs_codec_k(const rs_codec* r) { return r->k; }
uint32_t rs_codec_e(const rs_codec* r) { return r->e; }
int rs_codec_nroots(const rs_codec* r) { return r->nroots; }
int rs_codec_symbol_bits(const rs_codec* r) { return r->symbol_bits; }

size_t rs_codec_generator(const rs_codec* r, uint8_t* out, size_t out_len) {
    const size_t len = (size_t)r->nroots + 1;
    // Nothing is written unless all nroots + 1 coefficients fit.
    if (out == nullptr || out_len < len) return 0;
    std::memcpy(out, r->genpoly, len);
    return len;
}

int rs_codec_symbols_ok(const rs_codec* r, const uint8_t* p, size_t len) {
    // Otherwise all bytes are OR-ed and tested once: for J = 4, any byte with a bit in 0xf0 fails
    // the whole word.
    if (r->sym_mask == 0) return 1;
    uint8_t any = 0;
    for (size_t i = 0; i < len; i++) any |= p[i];
    return (any & r->sym_mask) == 0;
}

// ---- encoder ----------------------------------------------------------------------
// Division by the generator with the register held in W 64-bit words: one
// row load and W shifts per symbol.  After `count` symbols (the highest
// power first) the register holds data(x) * x^nroots mod g(x).
template <int W>
static void divide_words(const rs_codec* r, const uint8_t* data, uint32_t count, uint64_t* out) {
    uint64_t g[W] = {};
    for (uint32_t t = 0; t < count; t++) {
        // The feedback is the incoming symbol plus the top coefficient, found in the top byte
        // thanks to pad. The register shifts one symbol up across words, and row f subtracts f
        // times the generator. The pad bytes start at zero and only ever receive zeros.
        const uint8_t f = data[t] ^ (uint8_t)(g[W - 1] >> 56);
        for (int w = W - 1; w > 0; w--) g[w] = (g[w] << 8) | (g[w - 1] >> 56);
        g[0] <<= 8;
        const uint64_t* row = r->enc_rows[f];
        for (int w = 0; w < W; w++) g[w] ^= row[w];
    }
    for (int w = 0; w < W; w++) out[w] = g[w];
}

// The register after `count` symbols, reg[j] the coefficient of x^j.
static void divide(const rs_codec* r, const uint8_t* data, uint32_t count, uint8_t* reg) {
    uint64_t g[RS_NROOTS_MAX / 8];
    // Each case fixes the word count at compile time for divide_words.
    switch (r->enc_words) {
        case 1: divide_words<1>(r, data, count, g); break;
        case 2: divide_words<2>(r, data, count, g); break;
        case 3: divide_words<3>(r, data, count, g); break;
        case 4: divide_words<4>(r, data, count, g); break;
        case 5: divide_words<5>(r, data, count, g); break;
        case 6: divide_words<6>(r, data, count, g); break;
        case 7: divide_words<7>(r, data, count, g); break;
        default: divide_words<8>(r, data, count, g); break;
    }
    const uint32_t pad = 8 * r->enc_words - (uint32_t)r->nroots;
    // Uses the same pad offset that built enc_rows, so reg[j] is again the coefficient of x^j.
    for (int j = 0; j < r->nroots; j++) {
        const uint32_t pos = pad + (uint32_t)j;
        reg[j] = (uint8_t)(g[pos / 8] >> (8 * (pos % 8)));
    }
}

void rs_encode(const rs_codec* r, const uint8_t* info, uint8_t* parity) {
    uint8_t reg[RS_NROOTS_MAX];
    divide(r, info, r->k, reg);
    // Symbols go from the highest power down, so the last parity symbol is the constant term.
    for (int m = 0; m < r->nroots; m++) parity[m] = reg[r->nroots - 1 - m];  // the top coefficient first
}

size_t rs_codec_encode(const rs_codec* r, const uint8_t* in, size_t n_in, uint8_t* out, size_t out_cap) {
    if (in == nullptr || out == nullptr || n_in != r->k || out_cap < r->n || !rs_codec_symbols_ok(r, in, n_in))
        return 0;
    // memmove allows out to overlap in, and the parity is computed from the copy in out, so
    // overlap still encodes the original message.
    if (out != in) std::memmove(out, in, n_in);
    rs_encode(r, out, out + r->k);
    return r->n;
}

// ---- syndromes ----------------------------------------------------------------------
// The remainder of c * x^nroots by the generator, zero exactly for a
// codeword, then its value at each root: nroots^2 products instead of n * nroots.
static void syndromes_scalar(const rs_codec* r, const uint8_t* c, uint8_t* S) {
    const int R = r->nroots;
    uint8_t rem[RS_NROOTS_MAX];
    divide(r, c, r->n, rem);
    uint8_t any = 0;
    for (int j = 0; j < R; j++) any |= rem[j];
    // A zero remainder means a codeword, so no evaluation is needed. With n 255 and nroots 32, the
    // evaluation below costs 1024 products against 8160 for a sum over all positions.
    if (any == 0) {
        std::memset(S, 0, (size_t)R);
        return;
    }
    for (int i = 0; i < R; i++) {
        uint8_t acc = 0;
        for (int j = 0; j < R; j++) acc ^= mul(r, rem[j], r->rem_pw[i][j]);
        S[i] = acc;
    }
}

#ifdef RS_AVX2
// a * v for every byte of v, a's nibble tables broadcast in lo and hi.
__attribute__((target("avx2"))) static inline __m256i mul_vec(__m256i lo, __m256i hi, __m256i v) {
    // _mm256_shuffle_epi8 looks up within each 128-bit lane, hence the broadcast tables. There is
    // no byte shift, so the 16-bit shift is masked back to each byte's high nibble.
    const __m256i m4 = _mm256_set1_epi8(0x0f);
    return _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(v, m4)),
                            _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), m4)));
}

__attribute__((target("avx2"))) static inline void nib_tables(const rs_codec* r, uint8_t a, __m256i* lo,
                                                              __m256i* hi) {
    // nib[a] holds the 16 low-nibble products followed by the 16 high-nibble products.
    const __m128i* t = (const __m128i*)r->nib[a];
    *lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(t));
    *hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(t + 1));
}

// S = sum over positions j of c[j] * synd_pw[j]: every syndrome in one pass.
template <bool Two>
__attribute__((target("avx2"))) static void syndromes_avx2(const rs_codec* r, const uint8_t* c, uint8_t* S) {
    // Each syndrome owns one byte lane: the first 32 in a0, and the rest in a1 when Two.
    __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
    for (uint32_t j = 0; j < r->n; j++) {
        __m256i lo, hi;
        nib_tables(r, c[j], &lo, &hi);
        const __m256i* pw = (const __m256i*)r->synd_pw[j];
        a0 = _mm256_xor_si256(a0, mul_vec(lo, hi, _mm256_loadu_si256(pw)));
        if (Two) a1 = _mm256_xor_si256(a1, mul_vec(lo, hi, _mm256_loadu_si256(pw + 1)));
    }
    // Only the first nroots bytes are copied out, so unused lanes do not matter.
    alignas(32) uint8_t acc[RS_NROOTS_MAX];
    _mm256_store_si256((__m256i*)acc, a0);
    _mm256_store_si256((__m256i*)(acc + 32), a1);
    std::memcpy(S, acc, (size_t)r->nroots);
}
#endif

// The syndromes of n field symbols.
static void syndromes(const rs_codec* r, const uint8_t* c, uint8_t* S) {
#ifdef RS_AVX2
    if (r->simd) {
        if (r->nroots > 32) syndromes_avx2<true>(r, c, S);
        else syndromes_avx2<false>(r, c, S);
        return;
    }
#endif
    syndromes_scalar(r, c, S);
}

// OR-reduces without an early exit.
static bool all_zero(const uint8_t* S, int len) {
    uint8_t any = 0;
    for (int i = 0; i < len; i++) any |= S[i];
    return any == 0;
}

// Returns nroots after writing, or 0 with out untouched when any check fails.
size_t rs_codec_syndromes(const rs_codec* r, const uint8_t* in, size_t n_in, uint8_t* out, size_t out_cap) {
    if (in == nullptr || out == nullptr || n_in != r->n || out_cap < (size_t)r->nroots ||
        !rs_codec_symbols_ok(r, in, n_in))
        return 0;
    uint8_t S[RS_NROOTS_MAX];
    syndromes(r, in, S);
    std::memcpy(out, S, (size_t)r->nroots);
    return (size_t)r->nroots;
}

int rs_codec_codeword_ok(const rs_codec* r, const uint8_t* codeword, size_t codeword_len) {
    // A bad length or symbol returns 0, the same as a non-codeword.
    if (codeword == nullptr || codeword_len != r->n || !rs_codec_symbols_ok(r, codeword, codeword_len)) return 0;
    uint8_t S[RS_NROOTS_MAX];
    syndromes(r, codeword, S);
    return all_zero(S, r->nroots);
}

// ---- Chien search -------------------------------------------------------------------
// Records in pos[] (ascending) the m < n where lambda (terms 0..L) vanishes
// at alpha^(-s*m); returns their count, or -1 as soon as there are more than L.
static int chien_scalar(const rs_codec* r, const uint8_t* lambda, int L, uint8_t* pos) {
    int cnt = 0;
    for (uint32_t m = 0; m < r->n; m++) {
        uint8_t acc = 0;
        for (int i = 0; i <= L; i++) acc ^= mul(r, lambda[i], r->chien_pw[i][m]);
        if (acc == 0) {
            // An (L + 1)-th root means lambda is no degree-L locator. Stopping here also keeps pos
            // within L entries.
            if (cnt == L) return -1;
            pos[cnt++] = (uint8_t)m;
        }
    }
    return cnt;
}

#ifdef RS_AVX2
// All 256 positions at once: lambda_i times row i of the table, summed.
__attribute__((target("avx2"))) static int chien_avx2(const rs_codec* r, const uint8_t* lambda, int L,
                                                      uint8_t* pos) {
    __m256i acc[8];
    for (int b = 0; b < 8; b++) acc[b] = _mm256_setzero_si256();
    for (int i = 0; i <= L; i++) {
        __m256i lo, hi;
        nib_tables(r, lambda[i], &lo, &hi);
        const __m256i* row = (const __m256i*)r->chien_pw[i];
        for (int b = 0; b < 8; b++) acc[b] = _mm256_xor_si256(acc[b], mul_vec(lo, hi, _mm256_loadu_si256(row + b)));
    }
    int cnt = 0;
    // Only vectors starting below n are read, and left masks positions n and above: with n 255 the
    // last vector keeps 31 lanes. ctz yields ascending positions, the same order as the scalar
    // search.
    for (uint32_t b = 0; b < 8 && 32 * b < r->n; b++) {
        uint32_t zero = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc[b], _mm256_setzero_si256()));
        const uint32_t left = r->n - 32 * b;
        if (left < 32) zero &= (1u << left) - 1;
        while (zero) {
            if (cnt == L) return -1;
            pos[cnt++] = (uint8_t)(32 * b + (uint32_t)__builtin_ctz(zero));
            zero &= zero - 1;
        }
    }
    return cnt;
}
#endif

// ---- decoder ------------------------------------------------------------------------
int rs_decode(const rs_codec* r, uint8_t* c) {
    // An out-of-range byte is refused before any work, leaving the word untouched.
    if (!rs_codec_symbols_ok(r, c, r->n)) return RS_UNCORRECTABLE;
    const int R = r->nroots;
    const uint32_t n = r->n;
    const uint8_t* alpha = r->alpha_to;
    const uint8_t* idx = r->index_of;
    uint8_t S[RS_NROOTS_MAX];
    syndromes(r, c, S);
    if (all_zero(S, R)) return 0;

    // Berlekamp-Massey.  B's coefficients beyond degB are zero, so the
    // update skips them.
    uint8_t lam[RS_NROOTS_MAX + 1] = {1}, B[RS_NROOTS_MAX + 1] = {1}, T[RS_NROOTS_MAX + 1];
    int L = 0, m = 1, degB = 0, degLam = 0;
    uint8_t b = 1;
    for (int rr = 0; rr < R; rr++) {
        // d is the discrepancy, S[rr] plus lambda's prediction of it. When d is zero lambda still
        // fits, and only the shift m grows.
        uint8_t d = S[rr];
        for (int j = 1; j <= L && j <= rr; j++) d ^= mul(r, lam[j], S[rr - j]);
        if (d == 0) {
            m++;
            continue;
        }
        // The length grows when 2L <= rr, and the old lambda is saved in T to become the new B.
        const bool grow = 2 * L <= rr;
        int degT = degLam;
        if (grow) std::memcpy(T, lam, sizeof lam);
        // Adds (d / b) * x^m * B(x). Logs turn the division into subtraction mod n, and zero
        // coefficients of B are skipped because their log is the 255 marker.
        const uint32_t q = (idx[d] + n - idx[b]) % n;  // log(d / b)
        // Clamped to R so lam, which has R + 1 entries, is never written past its end.
        const int top = m + degB < R ? m + degB : R;
        for (int j = m; j <= top; j++)
            if (B[j - m]) lam[j] ^= alpha[q + idx[B[j - m]]];
        if (top > degLam) degLam = top;
        if (grow) {
            L = rr + 1 - L;
            std::memcpy(B, T, sizeof B);
            degB = degT;
            b = d;
            m = 1;
        } else {
            m++;
        }
    }
    // L above e returns before any search, leaving the word untouched.
    if (L > (int)r->e) return RS_UNCORRECTABLE;

    uint8_t pos[RS_NROOTS_MAX / 2];
    int found;
#ifdef RS_AVX2
    if (r->simd) found = chien_avx2(r, lam, L, pos);
    else
#endif
        found = chien_scalar(r, lam, L, pos);
    // Unless exactly L distinct positions below n are roots (including a -1 from the search), the
    // word is reported uncorrectable and left as it was.
    if (found != L) return RS_UNCORRECTABLE;

    // Error evaluator, Omega = S * Lambda mod x^L.
    uint8_t omega[RS_NROOTS_MAX / 2];
    // Only the coefficients below L are kept.
    for (int i = 0; i < L; i++) {
        uint8_t v = 0;
        for (int j = 0; j <= i; j++) v ^= mul(r, lam[j], S[i - j]);
        omega[i] = v;
    }

    // Forney: every value is found before the first symbol changes.
    const uint32_t s = r->root_stride % n;
    const uint32_t one_minus_j0 = (uint32_t)((1 + (uint64_t)n - r->first_root % n) % n);
    uint8_t val[RS_NROOTS_MAX / 2];
    for (int t = 0; t < L; t++) {
        // Position m locates X = alpha^(s * m). ex steps through i * xinv with one addition and a
        // conditional subtraction, so no modulo is needed.
        const uint32_t xlog = (uint32_t)((uint64_t)s * pos[t] % n);  // log X
        const uint32_t xinv = (n - xlog) % n;                        // log X^-1
        uint8_t num = 0, den = 0;
        uint32_t ex = 0;  // i * xinv mod n
        for (int i = 0; i <= L; i++) {
            if (i < L && omega[i]) num ^= alpha[idx[omega[i]] + ex];
            // Odd terms of Lambda, at X^-(i-1): the formal derivative.
            if ((i & 1) && lam[i]) den ^= alpha[idx[lam[i]] + (ex >= xinv ? ex - xinv : ex + n - xinv)];
            ex += xinv;
            if (ex >= n) ex -= n;
        }
        // A zero derivative gives no error value.
        if (den == 0) return RS_UNCORRECTABLE;
        if (num == 0) {
            val[t] = 0;
            continue;
        }
        // The factor X^(1 - first_root) accounts for the roots starting at first_root. With
        // first_root 1 the scale is 0, and the value is Omega / Lambda'.
        const uint32_t scale = (uint32_t)((uint64_t)one_minus_j0 * xlog % n);
        val[t] = alpha[(idx[num] + n - idx[den] + scale) % n];
    }
    // Position m is the coefficient of x^m, stored at c[n - 1 - m]: with n 255, m = 0 is c[254],
    // the last parity symbol.
    for (int t = 0; t < L; t++) c[n - 1 - pos[t]] ^= val[t];
    return L;
}

int rs_codec_decode(const rs_codec* r, uint8_t* codeword, size_t codeword_len) {
    // A null pointer and a wrong length both return RS_BAD_LENGTH before the codec reads anything.
    if (codeword == nullptr || codeword_len != r->n) return RS_BAD_LENGTH;
    return rs_decode(r, codeword);
}
