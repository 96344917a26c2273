// orvane.coding: start-up of the channel-coding module.  Each type lives in
// its own binding file and is listed here in start-up order.
#include "coding/coding_bind.h"

namespace {

// Module size -1 tells Python the module keeps no per-interpreter state. The docstring is what
// help() shows for the module.
PyModuleDef coding_module = {
    PyModuleDef_HEAD_INIT, "coding",
    "The general channel codes \xe2\x80\x94 the families a standard configures, rather than a menu of\n"
    "standard codes: a rate-1/n convolutional encoder (ConvEncoder) with its soft-decision\n"
    "Viterbi decoder (Viterbi), a Reed-Solomon codec over GF(2^J) (ReedSolomon), and a block\n"
    "interleaver with its deinterleaver (Interleaver, Deinterleaver). Bits travel one per\n"
    "uint8 element; soft values are float32 LLRs, positive meaning 0.\n\n"
    "Example:\n"
    "    import numpy as np\n"
    "    from orvane import coding\n"
    "    enc = coding.ConvEncoder([0o171, 0o133], k=7)\n"
    "    bits = np.random.default_rng(1).integers(0, 2, 1000, dtype=np.uint8)\n"
    "    sym = enc.encode(bits)\n"
    "    llr = np.where(sym == 0, 1.0, -1.0).astype(np.float32)\n"
    "    dec = coding.Viterbi([0o171, 0o133], k=7, depth=35)\n"
    "    out = dec.decode(llr)             # the first 966 bits (depth - 1 stay behind)\n"
    "    rs = coding.ReedSolomon(32)       # RS(255,223): 32 parity symbols over GF(256)\n",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_coding(void) {
    // Each setup function fills its static type object before ov_module_init sees the list, and
    // the array order is the start-up order.
    ov_type* const types[] = {
        coding_conv_encoder_type(),
        coding_viterbi_type(),
        coding_reed_solomon_type(),
        coding_interleaver_type(),
        coding_deinterleaver_type(),
    };
    // The count comes from the array itself, so adding a type to the list needs no other change
    // here.
    return ov_module_init(&coding_module, types, sizeof types / sizeof types[0]);
}
