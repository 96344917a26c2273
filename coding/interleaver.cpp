#include "coding/interleaver.h"

#include <cstdlib>
#include <cstring>

interleaver* interleaver_create(uint64_t rows, uint64_t cols, uint64_t unit_bits) {
    uint64_t units, bits;
    if (rows == 0 || cols == 0 || unit_bits == 0 || __builtin_mul_overflow(rows, cols, &units) ||
        __builtin_mul_overflow(units, unit_bits, &bits))
        return nullptr;
    interleaver* il = (interleaver*)std::calloc(1, sizeof(interleaver));
    if (il == nullptr) return nullptr;
    *il = {rows, cols, unit_bits, bits};
    return il;
}

void interleaver_destroy(interleaver* il) { std::free(il); }
void interleaver_reset(interleaver*) {}
uint64_t interleaver_block_bits(const interleaver* il) { return il->block_bits; }
uint64_t interleaver_burst_len(const interleaver* il) { return il->rows; }
uint64_t interleaver_separation(const interleaver* il) { return il->cols; }
size_t interleaver_interleave_max_out(const interleaver*, size_t n_in) { return n_in; }

// Within each block, input unit j*b + c goes to output unit c*a + j for
// j < a, c < b: (a, b) = (rows, cols) interleaves, (cols, rows) undoes it.
template <class T>
static size_t permute(const interleaver* il, const T* in, size_t n_in, T* out, size_t out_cap, uint64_t a,
                      uint64_t b) {
    if (in == nullptr || out == nullptr || n_in == 0 || n_in > out_cap || n_in % il->block_bits != 0) return 0;
    const size_t u = (size_t)il->unit_bits, block = (size_t)il->block_bits;
    for (size_t base = 0; base < n_in; base += block) {
        const T* src = in + base;
        T* dst = out + base;
        for (size_t j = 0; j < a; j++) {
            const T* row = src + j * b * u;
            if (u == 1) {
                for (size_t c = 0; c < b; c++) dst[c * a + j] = row[c];
            } else {
                for (size_t c = 0; c < b; c++) std::memcpy(dst + (c * a + j) * u, row + c * u, u * sizeof(T));
            }
        }
    }
    return n_in;
}

size_t interleaver_interleave(const interleaver* il, const uint8_t* in, size_t n_in, uint8_t* out, size_t out_cap) {
    return permute(il, in, n_in, out, out_cap, il->rows, il->cols);
}

size_t interleaver_deinterleave(const interleaver* il, const uint8_t* in, size_t n_in, uint8_t* out,
                                size_t out_cap) {
    return permute(il, in, n_in, out, out_cap, il->cols, il->rows);
}

size_t interleaver_deinterleave_soft(const interleaver* il, const float* in, size_t n_in, float* out,
                                     size_t out_cap) {
    return permute(il, in, n_in, out, out_cap, il->cols, il->rows);
}
