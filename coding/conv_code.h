// Rate-1/n feed-forward convolutional codes: the code description shared by
// the encoder and the Viterbi decoder, and the encoder itself.
//
// Bits travel one per byte.  A polynomial is a k-bit number whose bit k-1
// taps the current input bit and bit 0 the bit k-1 steps back.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/ov_core.h"

constexpr int CONV_K_MAX = 9;
constexpr int CONV_N_MAX = 6;

struct conv_code_t {
    int32_t k;         // constraint length, 2..CONV_K_MAX
    int32_t n;         // outputs per input bit, 1..CONV_N_MAX
    uint32_t poly[CONV_N_MAX];  // in output order; zero from index n on
    uint32_t invert;   // bit j complements output j; bits >= n are ignored
};

// 1 when the code is usable, else 0 (also for null).
int conv_code_check(const conv_code_t* c);
// The n-bit output word of the transition from register `prev` on input
// `bit & 1`, inversion included.
uint32_t conv_code_label(const conv_code_t* c, uint32_t prev, uint32_t bit);
// Builds a code from create arguments; 1 when it is usable, else 0.
int conv_code_make(conv_code_t* c, const uint32_t* poly, size_t poly_len, int k, uint32_t invert);

// The code as both blobs repeat it: i32 k, i32 n, u32 invert & (2^n - 1),
// u32 poly[6].
constexpr size_t CONV_CODE_BLOB_BYTES = 36;
void conv_code_put(const conv_code_t* c, ov_wr* w);
// Reads the repeated code and reports whether it equals the live one.
bool conv_code_same(const conv_code_t* c, ov_rd* r);

// ---- encoder -------------------------------------------------------------------
constexpr size_t CONV_ENC_STATE_BYTES = 56;

struct conv_enc {
    conv_code_t code;
    uint32_t reg;  // the k-1 most recent input bits, newest in bit k-2
    // Symbols of the register value R = (b << (k-1)) | reg, one byte per
    // output in polynomial order, so a step is one table read.
    uint64_t syms[1u << CONV_K_MAX];
};

conv_enc* conv_enc_create(const uint32_t* poly, size_t poly_len, int k, uint32_t invert);
void conv_enc_destroy(conv_enc* e);
void conv_enc_reset(conv_enc* e);
// n_in * n, saturating.
size_t conv_enc_encode_max_out(const conv_enc* e, size_t n_in);
// Symbols written (n_in * n), or 0 with nothing changed when n_in is 0 or
// out_cap is short.
size_t conv_enc_encode(conv_enc* e, const uint8_t* in, size_t n_in, uint8_t* out, size_t out_cap);
size_t conv_enc_state_bytes(const conv_enc* e);
void conv_enc_get_state(const conv_enc* e, uint8_t* blob);
int conv_enc_set_state(conv_enc* e, const uint8_t* blob, size_t len);
