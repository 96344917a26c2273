// C ABI over the Viterbi core for the tests: the portable add-compare-select,
// which the Python face never selects on a machine with AVX2, beside the
// vectorised paths, so the two are compared on the same input.
#include "coding/viterbi.h"

extern "C" {
void* t_vit_create(const uint32_t* poly, size_t n, int k, uint32_t invert, uint64_t depth, int scalar) {
    viterbi* v = viterbi_create(poly, n, k, invert, depth);
    if (v && scalar) viterbi_use_scalar(v);
    return v;
}
int t_vit_simd(void* v) { return ((viterbi*)v)->simd ? 1 : 0; }
void t_vit_destroy(void* v) { viterbi_destroy((viterbi*)v); }
size_t t_vit_decode(void* v, const float* llr, size_t n_in, uint8_t* out, size_t cap) {
    return viterbi_decode((viterbi*)v, llr, n_in, out, cap);
}
size_t t_vit_state_bytes(void* v) { return viterbi_state_bytes((const viterbi*)v); }
void t_vit_get_state(void* v, uint8_t* blob) { viterbi_get_state((const viterbi*)v, blob); }
int t_vit_set_state(void* v, const uint8_t* blob, size_t len) { return viterbi_set_state((viterbi*)v, blob, len); }
}
