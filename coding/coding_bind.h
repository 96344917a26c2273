// The types of the coding module, one setup function per type; each fills
// its static type object and returns it.  coding_module.cpp lists them in
// start-up order.
#pragma once
#include "runtime/ov_bind.h"

ov_type* coding_conv_encoder_type();
ov_type* coding_viterbi_type();
ov_type* coding_reed_solomon_type();
ov_type* coding_interleaver_type();
ov_type* coding_deinterleaver_type();

// Named unsigned 64-bit arguments: the binding layer's converter.
using coding_u64_arg = ov_uarg;
inline constexpr auto coding_u64_conv = ov_uarg_conv;
