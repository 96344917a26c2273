// Streaming soft-decision Viterbi decoder for the codes of conv_code.h.
//
// Input: one float32 LLR per channel symbol, positive meaning 0.  Path
// metrics are correlations, normalised every step so the best state sits at
// 0.  One traceback of depth-1 rows per emitted bit; after a reset the first
// depth-1 steps emit nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "coding/conv_code.h"

// Deepest traceback accepted: keeps depth x S and the blob size (a 32-bit
// field) far from overflow.
constexpr uint64_t VITERBI_DEPTH_MAX = 1u << 20;

struct viterbi {
    conv_code_t code;
    uint64_t depth;       // decision rows kept, 1..VITERBI_DEPTH_MAX
    uint32_t nstates;     // S = 2^(k-1)
    uint32_t row_words;   // 64-bit words per decision row
    float* metric[2];     // [0] current, [1] next step's; exchanged each step
    // Ring of `depth` decision rows, bit i of a row holding state i's
    // decision; packed so the per-bit traceback is a shift, not a load chain.
    uint64_t* decisions;
    uint64_t write_pos;   // row the next step writes
    uint64_t fill;        // steps held, saturating at depth
    uint32_t* prev0;      // predecessors of each state
    uint32_t* prev1;
    uint32_t* label0;     // output word of the branch prev0[i] -> i
    uint32_t* label1;
    uint32_t* outbit;     // input bit leading into state i
    // The survivor path of the last traceback, by ring position: path[r] is
    // the state after row r's step.  A traceback from the next best state
    // stops where it meets this path (the older part is then the same), so
    // it usually walks a few rows instead of depth-1.  Not part of the blob.
    uint32_t* path;
    bool path_ok;         // path holds the previous step's traceback
    bool simd;            // add-compare-select runs vectorised
};

viterbi* viterbi_create(const uint32_t* poly, size_t poly_len, int k, uint32_t invert, uint64_t depth);
void viterbi_destroy(viterbi* v);
void viterbi_reset(viterbi* v);
// Bits the next viterbi_decode of n_in soft values writes.
size_t viterbi_decode_max_out(const viterbi* v, size_t n_in);
// Bits written, or 0 with nothing consumed when n_in is not a positive
// multiple of n or out_cap is short.
size_t viterbi_decode(viterbi* v, const float* llr, size_t n_in, uint8_t* out, size_t out_cap);
size_t viterbi_state_bytes(const viterbi* v);
void viterbi_get_state(const viterbi* v, uint8_t* blob);
int viterbi_set_state(viterbi* v, const uint8_t* blob, size_t len);

// Selects the portable add-compare-select even where the vectorised one
// runs (results are identical; for cross-checks and benchmarks).
void viterbi_use_scalar(viterbi* v);
