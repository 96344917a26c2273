// Reed-Solomon encoder and bounded-distance decoder over GF(2^J), J = 2..8.
//
// A code is named by five numbers: nroots parity symbols, the symbol width J,
// the field polynomial (without its x^J term), the first root j0 and the root
// stride s; the generator's roots are alpha^(s*(j0+i)), i = 0..nroots-1.
// Symbols travel one per byte.  A codeword c[0..n-1] holds the coefficient
// of x^(n-1) first; the k information symbols come first, the parity last.
//
// A byte of 2^J or more is not a field element: a word holding one is not a
// codeword and is never decoded, and encoding or taking syndromes of it is
// refused.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/ov_core.h"

constexpr int RS_NROOTS_MAX = 64;

// Decoder results beyond the count of corrected symbols.
enum : int {
    RS_UNCORRECTABLE = -1,
    RS_BAD_LENGTH = -2,
};

struct rs_codec {
    int32_t symbol_bits;   // J
    uint16_t field_poly;   // F(x) without x^J: odd, below 2^J
    int32_t nroots;        // even, 2..64, below n
    uint32_t first_root;   // j0, any 32-bit value
    uint32_t root_stride;  // s, coprime with n
    uint32_t n, k, e;      // 2^J - 1, n - nroots, nroots / 2
    uint8_t alpha_to[510];  // alpha^i for i = 0..2n-2, later entries 0
    uint8_t index_of[256];  // log; 255 for 0 and for bytes that are not field elements
    uint8_t genpoly[RS_NROOTS_MAX + 1];  // ascending powers, genpoly[nroots] = 1

    // Working tables, all fixed at create.
    bool simd;          // syndromes and Chien search run vectorised
    uint8_t sym_mask;   // bits a byte may hold beyond J: a non-zero AND marks a non-element
    uint32_t enc_words;  // 64-bit words of the encoder register
    // Products by the nibbles: nib[a][x] = a*x and nib[a][16+x] = a*(x<<4),
    // x < 16, so a*b = nib[a][b & 15] ^ nib[a][16 + (b >> 4)].
    uint8_t nib[256][32];
    // The encoder register as one big number of enc_words words, register[j]
    // in byte 8*enc_words - nroots + j (the top byte is register[nroots-1]);
    // enc_rows[f] is genpoly*f laid out the same way.
    uint64_t enc_rows[256][RS_NROOTS_MAX / 8];
    // synd_pw[j][i] = x_i^(n-1-j), x_i the generator's i-th root, 0 for i >=
    // nroots: S = sum over j of c[j] * synd_pw[j].
    uint8_t synd_pw[255][RS_NROOTS_MAX];
    // rem_pw[i][j] = x_i^(j - nroots): the portable path takes the syndromes
    // from the remainder R = c * x^nroots mod g, S_i = R(x_i) * x_i^-nroots.
    uint8_t rem_pw[RS_NROOTS_MAX][RS_NROOTS_MAX];
    // chien_pw[i][m] = alpha^(-(s*m*i) mod n) for m < n; for m >= n, 1 in row
    // 0 and 0 elsewhere, so padding positions are never roots.
    uint8_t chien_pw[RS_NROOTS_MAX / 2 + 1][256];
};

rs_codec* rs_codec_create(int nroots, int symbol_bits, int field_poly, int first_root, int root_stride);
// 1 when field_poly (without its x^symbol_bits term: odd and below
// 2^symbol_bits) is primitive, so its root generates GF(2^symbol_bits).
int rs_field_primitive(int symbol_bits, uint32_t field_poly);
void rs_codec_destroy(rs_codec* r);
uint32_t rs_codec_n(const rs_codec* r);
uint32_t rs_codec_k(const rs_codec* r);
uint32_t rs_codec_e(const rs_codec* r);
int rs_codec_nroots(const rs_codec* r);
int rs_codec_symbol_bits(const rs_codec* r);

// nroots + 1 coefficients (genpoly[0] first), or 0 when out_len <= nroots.
size_t rs_codec_generator(const rs_codec* r, uint8_t* out, size_t out_len);
// 1 when every byte of p[0..len) is a field element.
int rs_codec_symbols_ok(const rs_codec* r, const uint8_t* p, size_t len);
// n, or 0 with nothing written unless n_in == k, out_cap >= n and every
// information symbol is a field element.  out may be in (or overlap it).
size_t rs_codec_encode(const rs_codec* r, const uint8_t* in, size_t n_in, uint8_t* out, size_t out_cap);
// nroots, or 0 with nothing written unless n_in == n, out_cap >= nroots and
// every symbol is a field element.
size_t rs_codec_syndromes(const rs_codec* r, const uint8_t* in, size_t n_in, uint8_t* out, size_t out_cap);
// 1 when codeword_len == n and every syndrome is 0, else 0.
int rs_codec_codeword_ok(const rs_codec* r, const uint8_t* codeword, size_t codeword_len);
// Symbols corrected (0 for a codeword), RS_UNCORRECTABLE or RS_BAD_LENGTH;
// the word is untouched unless the result is positive.
int rs_codec_decode(const rs_codec* r, uint8_t* codeword, size_t codeword_len);

// The fixed-size forms: k information symbols to nroots parity symbols, and
// an n-symbol word corrected in place (0, the count, or RS_UNCORRECTABLE).
void rs_encode(const rs_codec* r, const uint8_t* info, uint8_t* parity);
int rs_decode(const rs_codec* r, uint8_t* codeword);

// Selects the portable syndrome and Chien loops even where the vectorised
// ones run (results are identical; for cross-checks and benchmarks).
void rs_codec_use_scalar(rs_codec* r);
