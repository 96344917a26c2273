// C ABI over the Reed-Solomon core for the tests: the portable paths, which
// the Python face never selects on a machine with AVX2.
#include "coding/rs_codec.h"

extern "C" {
void* t_rs_create(int nroots, int symbol_bits, int field_poly, int first_root, int root_stride, int scalar) {
    rs_codec* r = rs_codec_create(nroots, symbol_bits, field_poly, first_root, root_stride);
    if (r && scalar) rs_codec_use_scalar(r);
    return r;
}
void t_rs_destroy(void* r) { rs_codec_destroy((rs_codec*)r); }
int t_rs_decode(void* r, uint8_t* cw, size_t len) { return rs_codec_decode((const rs_codec*)r, cw, len); }
size_t t_rs_syndromes(void* r, const uint8_t* in, size_t n_in, uint8_t* out, size_t cap) {
    return rs_codec_syndromes((const rs_codec*)r, in, n_in, out, cap);
}
size_t t_rs_encode(void* r, const uint8_t* in, size_t n_in, uint8_t* out, size_t cap) {
    return rs_codec_encode((const rs_codec*)r, in, n_in, out, cap);
}
}
