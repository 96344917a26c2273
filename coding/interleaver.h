// Block interleaver: each block of rows x cols units is written into a matrix
// by rows and read out by columns; de-interleaving undoes it.  A unit is
// unit_bits consecutive elements that move together.  A pure permutation: no
// state, the length preserved, and only whole blocks accepted.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/ov_core.h"

struct interleaver {
    uint64_t rows;        // interleaving depth: codewords interleaved
    uint64_t cols;        // units per codeword
    uint64_t unit_bits;   // elements per unit
    uint64_t block_bits;  // rows * cols * unit_bits
};

// NULL when an argument is 0 or the block size overflows 64 bits.
interleaver* interleaver_create(uint64_t rows, uint64_t cols, uint64_t unit_bits);
void interleaver_destroy(interleaver* il);
void interleaver_reset(interleaver* il);
uint64_t interleaver_block_bits(const interleaver* il);
uint64_t interleaver_burst_len(const interleaver* il);
uint64_t interleaver_separation(const interleaver* il);
// n_in: a permutation neither adds nor removes elements.
size_t interleaver_interleave_max_out(const interleaver* il, size_t n_in);
// n_in, or 0 with nothing written when a pointer is null, n_in is 0, above
// out_cap or not a whole number of blocks.  out must not overlap in.
size_t interleaver_interleave(const interleaver* il, const uint8_t* in, size_t n_in, uint8_t* out, size_t out_cap);
size_t interleaver_deinterleave(const interleaver* il, const uint8_t* in, size_t n_in, uint8_t* out,
                                size_t out_cap);
size_t interleaver_deinterleave_soft(const interleaver* il, const float* in, size_t n_in, float* out,
                                     size_t out_cap);
