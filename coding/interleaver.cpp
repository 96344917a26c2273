/*
 * Implements the block interleaver as a matrix transpose applied block after block.
 * interleaver_create checks and stores the dimensions, and reset does nothing since no state
 * persists. permute splits the input into blocks of block_bits elements and transposes each as a
 * matrix of units. It picks a mover by unit size in bytes: SSE2 register transposes for 1- and
 * 4-byte units, fixed-size copies for 2, 8, 16 and 32, and a run-time-size copy otherwise.
 * Interleaving uses (rows, cols) and deinterleaving the swapped pair, so each undoes the other.
 */
#include "coding/interleaver.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

interleaver* interleaver_create(uint64_t rows, uint64_t cols, uint64_t unit_bits) {
    uint64_t units, bits;
    // A zero argument is refused because it would give an empty block, and permute divides by
    // block_bits. The products are checked so block_bits never wraps.
    if (rows == 0 || cols == 0 || unit_bits == 0 || __builtin_mul_overflow(rows, cols, &units) ||
        __builtin_mul_overflow(units, unit_bits, &bits))
        return nullptr;
    interleaver* il = (interleaver*)std::calloc(1, sizeof(interleaver));
    if (il == nullptr) return nullptr;
    *il = {rows, cols, unit_bits, bits};
    return il;
}

void interleaver_destroy(interleaver* il) { std::free(il); }
// Nothing to reset: each call is a pure permutation of its own input.
void interleaver_reset(interleaver*) {}
uint64_t interleaver_block_bits(const interleaver* il) { return il->block_bits; }
// These accessors return the stored fields as they are.
uint64_t interleaver_burst_len(const interleaver* il) { return il->rows; }
uint64_t interleaver_separation(const interleaver* il) { return il->cols; }
size_t interleaver_interleave_max_out(const interleaver*, size_t n_in) { return n_in; }

// The a x b matrix of units (src, by rows) written transposed into dst: unit
// j*b + c goes to unit c*a + j.  Units of UB bytes; whole tiles of 16 x 16
// bytes or 4 x 4 floats transpose in registers, the edges one by one.
template <size_t UB>
static void move_units(const uint8_t* src, uint8_t* dst, size_t a, size_t b, size_t j0, size_t c0) {
    // Rows below j0 skip the columns before c0, which the tile loop has already moved. With
    // 16-byte tiles and a = b = 20, for example, rows 0 to 15 move only columns 16 to 19, and rows
    // 16 to 19 move all of them.
    for (size_t j = 0; j < a; j++)
        for (size_t c = (j < j0 ? c0 : 0); c < b; c++) std::memcpy(dst + (c * a + j) * UB, src + (j * b + c) * UB, UB);
}

// Serves unit sizes that have no template, with the size known only at run time.
static void move_units_any(const uint8_t* src, uint8_t* dst, size_t a, size_t b, size_t ub) {
    for (size_t j = 0; j < a; j++)
        for (size_t c = 0; c < b; c++) std::memcpy(dst + (c * a + j) * ub, src + (j * b + c) * ub, ub);
}

#if defined(__SSE2__)
// Four rounds of pairing register i with i + 8 transpose 16 x 16 bytes.
static void transpose_bytes(const uint8_t* src, uint8_t* dst, size_t a, size_t b) {
    // a16 and b16 round the dimensions down to multiples of 16, marking the part covered by whole
    // tiles.
    const size_t a16 = a & ~(size_t)15, b16 = b & ~(size_t)15;
    for (size_t j0 = 0; j0 < a16; j0 += 16)
        for (size_t c0 = 0; c0 < b16; c0 += 16) {
            __m128i x[16], y[16];
            // Loads the 16 source rows of the tile at (j0, c0), one register per row, with row
            // stride b bytes.
            for (int i = 0; i < 16; i++) x[i] = _mm_loadu_si128((const __m128i*)(src + (j0 + i) * b + c0));
            for (int round = 0; round < 4; round++) {
                for (int i = 0; i < 8; i++) {
                    y[2 * i] = _mm_unpacklo_epi8(x[i], x[i + 8]);
                    y[2 * i + 1] = _mm_unpackhi_epi8(x[i], x[i + 8]);
                }
                for (int i = 0; i < 16; i++) x[i] = y[i];
            }
            // Register i becomes row c0 + i of dst, whose row stride is a bytes.
            for (int i = 0; i < 16; i++) _mm_storeu_si128((__m128i*)(dst + (c0 + i) * a + j0), x[i]);
        }
    // The leftover edge rows and columns go one byte at a time.
    move_units<1>(src, dst, a, b, a16, b16);
}

// Two rounds of pairing register i with i + 2 transpose 4 x 4 floats.
static void transpose_words(const uint8_t* src, uint8_t* dst, size_t a, size_t b) {
    const size_t a4 = a & ~(size_t)3, b4 = b & ~(size_t)3;
    for (size_t j0 = 0; j0 < a4; j0 += 4)
        for (size_t c0 = 0; c0 < b4; c0 += 4) {
            __m128i x[4], y[4];
            // Offsets are in units times 4 bytes, since each unit here is one 4-byte word.
            for (int i = 0; i < 4; i++) x[i] = _mm_loadu_si128((const __m128i*)(src + 4 * ((j0 + i) * b + c0)));
            for (int round = 0; round < 2; round++) {
                for (int i = 0; i < 2; i++) {
                    y[2 * i] = _mm_unpacklo_epi32(x[i], x[i + 2]);
                    y[2 * i + 1] = _mm_unpackhi_epi32(x[i], x[i + 2]);
                }
                for (int i = 0; i < 4; i++) x[i] = y[i];
            }
            for (int i = 0; i < 4; i++) _mm_storeu_si128((__m128i*)(dst + 4 * ((c0 + i) * a + j0)), x[i]);
        }
    // The leftover edges go one 4-byte unit at a time.
    move_units<4>(src, dst, a, b, a4, b4);
}
#else
// Without SSE2, both unit sizes use the plain unit-by-unit copy over the whole matrix.
static void transpose_bytes(const uint8_t* src, uint8_t* dst, size_t a, size_t b) { move_units<1>(src, dst, a, b, 0, 0); }
static void transpose_words(const uint8_t* src, uint8_t* dst, size_t a, size_t b) { move_units<4>(src, dst, a, b, 0, 0); }
#endif

// Blocks one after the other; within each, (a, b) = (rows, cols)
// interleaves and (cols, rows) undoes it.
static size_t permute(const interleaver* il, const void* in, size_t n_in, void* out, size_t out_cap, size_t elem,
                      uint64_t a, uint64_t b) {
    // Output length equals input length, so n_in must fit in out_cap. block_bits is non-zero from
    // create, so the modulo is defined.
    if (in == nullptr || out == nullptr || n_in == 0 || n_in > out_cap || n_in % il->block_bits != 0) return 0;
    // ub and block are in bytes. For example, float elements with unit_bits 1 give ub = 4 and take
    // the word transpose.
    const size_t ub = (size_t)il->unit_bits * elem, block = (size_t)il->block_bits * elem;
    const uint8_t* src = (const uint8_t*)in;
    uint8_t* dst = (uint8_t*)out;
    // base advances in bytes, one whole block at a time.
    for (size_t base = 0; base < n_in * elem; base += block) {
        const uint8_t* s = src + base;
        uint8_t* d = dst + base;
        switch (ub) {
            case 1: transpose_bytes(s, d, (size_t)a, (size_t)b); break;
            case 2: move_units<2>(s, d, (size_t)a, (size_t)b, 0, 0); break;
            case 4: transpose_words(s, d, (size_t)a, (size_t)b); break;
            case 8: move_units<8>(s, d, (size_t)a, (size_t)b, 0, 0); break;
            case 16: move_units<16>(s, d, (size_t)a, (size_t)b, 0, 0); break;
            case 32: move_units<32>(s, d, (size_t)a, (size_t)b, 0, 0); break;
            default: move_units_any(s, d, (size_t)a, (size_t)b, ub); break;
        }
    }
    // The length is preserved, so the element count written is n_in.
    return n_in;
}

size_t interleaver_interleave(const interleaver* il, const uint8_t* in, size_t n_in, uint8_t* out, size_t out_cap) {
    // Unit j*cols + c goes to c*rows + j. For rows 2 and cols 3, units 0 1 2 3 4 5 come out as 0 3
    // 1 4 2 5.
    return permute(il, in, n_in, out, out_cap, 1, il->rows, il->cols);
}

size_t interleaver_deinterleave(const interleaver* il, const uint8_t* in, size_t n_in, uint8_t* out,
                                size_t out_cap) {
    // With the dimensions swapped, 0 3 1 4 2 5 read as a 3 x 2 matrix goes back to 0 1 2 3 4 5.
    return permute(il, in, n_in, out, out_cap, 1, il->cols, il->rows);
}

size_t interleaver_deinterleave_soft(const interleaver* il, const float* in, size_t n_in, float* out,
                                     size_t out_cap) {
    // elem = sizeof(float) scales units and blocks to bytes, while n_in and out_cap stay counted
    // in floats.
    return permute(il, in, n_in, out, out_cap, sizeof(float), il->cols, il->rows);
}
