/*
 * Builds and checks rate-1/n code descriptions, computes transition labels and writes or compares
 * the code as it appears in state blobs. It also runs the table-driven encoder. conv_enc_create
 * validates the code through conv_code_make, then fills syms by calling conv_code_label for every
 * k-bit register value. Encoding is then one table read and one shift per bit, with the register
 * carried between calls. Both state functions write or expect reg followed by the 36-byte code.
 * set_state accepts a blob only when its code equals the live one.
 */
#include "coding/conv_code.h"

#include <cstdlib>

// The 64-bit shift keeps the mask defined for any bit count from 0 to 32. For example, low_mask(6)
// is 63.
static inline uint32_t low_mask(int bits) { return (uint32_t)((1ull << bits) - 1); }

int conv_code_check(const conv_code_t* c) {
    if (c == nullptr || c->k < 2 || c->k > CONV_K_MAX || c->n < 1 || c->n > CONV_N_MAX) return 0;
    for (int j = 0; j < CONV_N_MAX && j < c->n; j++)
        if (c->poly[j] == 0 || c->poly[j] >= (1u << c->k)) return 0;
    return 1;
}

uint32_t conv_code_label(const conv_code_t* c, uint32_t prev, uint32_t bit) {
    if (!conv_code_check(c)) return 0;
    // r is the full k-bit register: the new bit at bit k-1 and the k-1 older bits below it. Output
    // j is the parity of r's bits tapped by poly[j].
    const uint32_t r = ((bit & 1u) << (c->k - 1)) | (prev & low_mask(c->k - 1));
    uint32_t v = 0;
    for (int j = 0; j < CONV_N_MAX && j < c->n; j++) v |= (uint32_t)__builtin_parity(r & c->poly[j]) << j;
    // invert is masked to n bits, so its unused high bits never reach the label.
    return v ^ (c->invert & low_mask(c->n));
}

int conv_code_make(conv_code_t* c, const uint32_t* poly, size_t poly_len, int k, uint32_t invert) {
    *c = conv_code_t{};
    if (poly == nullptr || poly_len == 0 || poly_len > (size_t)CONV_N_MAX) return 0;
    c->k = k;
    c->n = (int32_t)poly_len;
    for (size_t j = 0; j < poly_len; j++) c->poly[j] = poly[j];
    c->invert = invert;
    return conv_code_check(c);
}

void conv_code_put(const conv_code_t* c, ov_wr* w) {
    w->i32(c->k);
    w->i32(c->n);
    // Masking invert and padding poly with zeros gives a fixed 3*4 + 6*4 = 36 bytes. Codes
    // differing only in ignored bits write the same blob.
    w->u32(c->invert & low_mask(c->n));
    for (int j = 0; j < CONV_N_MAX; j++) w->u32(j < c->n ? c->poly[j] : 0);
}

bool conv_code_same(const conv_code_t* c, ov_rd* r) {
    // All six polynomial words are read even after a mismatch, so the reader always advances the
    // full 36 bytes.
    const int32_t k = r->i32(), n = r->i32();
    const uint32_t inv = r->u32();
    bool same = k == c->k && n == c->n && inv == (c->invert & low_mask(c->n));
    for (int j = 0; j < CONV_N_MAX; j++) {
        const uint32_t p = r->u32();
        if (j < c->n && p != c->poly[j]) same = false;
    }
    return same;
}

// ---- encoder -------------------------------------------------------------------

conv_enc* conv_enc_create(const uint32_t* poly, size_t poly_len, int k, uint32_t invert) {
    conv_code_t code;
    if (!conv_code_make(&code, poly, poly_len, k, invert)) return nullptr;
    conv_enc* e = (conv_enc*)std::calloc(1, sizeof(conv_enc));
    if (e == nullptr) return nullptr;
    e->code = code;
    // There are half = 2^(k-1) register states, and the table covers all 2^k values r = (bit <<
    // (k-1)) | prev. For k = 7, that is 128 entries.
    const uint32_t half = 1u << (k - 1);
    for (uint32_t r = 0; r < 2 * half; r++) {
        const uint32_t v = conv_code_label(&code, r & (half - 1), r >> (k - 1));
        uint64_t s = 0;
        // Byte j of s, counting from the least significant, holds output j as 0 or 1. encode_n
        // then copies the word's first N bytes to the output.
        for (int j = 0; j < code.n; j++) s |= (uint64_t)((v >> j) & 1u) << (8 * j);
        e->syms[r] = s;
    }
    e->reg = 0;
    return e;
}

void conv_enc_destroy(conv_enc* e) { std::free(e); }

void conv_enc_reset(conv_enc* e) { e->reg = 0; }

size_t conv_enc_encode_max_out(const conv_enc* e, size_t n_in) {
    size_t r;
    // Gives SIZE_MAX on overflow, a size no output buffer can reach.
    return ov_mul_ok(n_in, (size_t)e->code.n, &r) ? r : SIZE_MAX;
}

// N symbols per input bit, fixed at compile time so each store is one move.
template <int N>
static void encode_n(conv_enc* e, const uint8_t* in, size_t n_in, uint8_t* out) {
    const int top = e->code.k - 1;
    uint32_t reg = e->reg;
    for (size_t i = 0; i < n_in; i++) {
        // reg stays below 2^(k-1), so r is below 2^k and within the filled part of syms.
        const uint32_t r = ((uint32_t)(in[i] & 1u) << top) | reg;
        const uint64_t s = e->syms[r];
        std::memcpy(out + (size_t)N * i, &s, N);
        // The shift drops the oldest bit and keeps the newest k-1, with the newest at bit k-2.
        reg = r >> 1;
    }
    // Writing the register back lets a stream fed in pieces give the same symbols as one call.
    e->reg = reg;
}

size_t conv_enc_encode(conv_enc* e, const uint8_t* in, size_t n_in, uint8_t* out, size_t out_cap) {
    size_t need;
    // Every refusal returns before the register or the output is touched.
    if (e == nullptr || n_in == 0 || in == nullptr || out == nullptr ||
        !ov_mul_ok(n_in, (size_t)e->code.n, &need) || out_cap < need)
        return 0;
    // conv_code_check bounds n to 1..6 at creation, so the default case handles n = 6.
    switch (e->code.n) {
        case 1: encode_n<1>(e, in, n_in, out); break;
        case 2: encode_n<2>(e, in, n_in, out); break;
        case 3: encode_n<3>(e, in, n_in, out); break;
        case 4: encode_n<4>(e, in, n_in, out); break;
        case 5: encode_n<5>(e, in, n_in, out); break;
        default: encode_n<6>(e, in, n_in, out); break;
    }
    return need;
}

size_t conv_enc_state_bytes(const conv_enc*) { return CONV_ENC_STATE_BYTES; }

void conv_enc_get_state(const conv_enc* e, uint8_t* blob) {
    // The blob holds the header, the u32 register and the 36-byte code from conv_code_put.
    ov_blob_write_hdr(blob, "CVEN", 1, CONV_ENC_STATE_BYTES);
    ov_wr w{blob};
    w.u32(e->reg);
    conv_code_put(&e->code, &w);
}

int conv_enc_set_state(conv_enc* e, const uint8_t* blob, size_t len) {
    if (!ov_blob_check_hdr(blob, len, "CVEN", 1, CONV_ENC_STATE_BYTES)) return OV_EINVAL;
    ov_rd r{blob};
    const uint32_t reg = r.u32();
    // The blob must carry the same code, and reg must fit in k-1 bits (below 64 for k = 7), so the
    // next encode still indexes inside syms.
    if (!conv_code_same(&e->code, &r) || reg >= (1u << (e->code.k - 1))) return OV_EINVAL;
    e->reg = reg;
    return OV_OK;
}
