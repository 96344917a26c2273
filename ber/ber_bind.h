// The types of the ber module, one setup function per type; ber_module.cpp
// lists them in start-up order.
#pragma once
#include "ber/ber_interval.h"
#include "runtime/ov_bind.h"

ov_type* ber_meter_type();
ov_type* ber_interval_type();
ov_type* frame_meter_type();

// A new BerInterval from the record (null with an exception on failure).
PyObject* ber_interval_new(const ber_interval_t& r);

// Named unsigned 64-bit arguments: the binding layer's converter.
using ber_u64_arg = ov_uarg;
inline constexpr auto ber_u64_conv = ov_uarg_conv;

// "O&" converter for the constellation order of the theory and the meter:
// ValueError "m must be in {2, 4, 8}, got <value>" for any other integer.
int ber_m_conv(PyObject* obj, void* dst);

// "O&" converter for the confidence level of the meters (double*): 0 and
// NaN mean the default level; anything else outside (0, 1), an integer
// beyond the float range included, raises ValueError "conf must be in
// (0, 1), got <value>".
int ber_conf_conv(PyObject* obj, void* dst);
