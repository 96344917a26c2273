// The correlator and detector types of the spectral module, one setup
// function per type; each fills its static type object and returns it.
// spectral_module.cpp lists them in start-up order.
#pragma once
#include "runtime/ov_bind.h"

ov_type* spectral_corr_type();
ov_type* spectral_corr2d_type();
ov_type* spectral_detector_type();
ov_type* spectral_detector2d_type();
