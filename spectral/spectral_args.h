// Named checks of the spectral module's constructor and function arguments.
#pragma once
#include <cstdint>

#include "runtime/ov_bind.h"

// Named unsigned 64-bit arguments with their inclusive range: the binding
// layer's converter (ValueError "<name> must be in [lo, hi], got <value>").
using sp_uarg = ov_uarg;
inline constexpr auto sp_uarg_conv = ov_uarg_conv;

// The int32 range of the sign, nthreads and col_out arguments.
constexpr long long SP_I32_LO = -2147483648LL, SP_I32_HI = 2147483647LL;
