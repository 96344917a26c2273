// The spectral module's PSD type (the averaging PSD estimator and its
// measurements).
#pragma once
#include "runtime/ov_bind.h"

// Fills the PSD type object and returns it, ready for ov_module_init.
ov_type* spectral_psd_type();
