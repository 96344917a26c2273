// The spectral module's functions: window design and spectrum helpers over
// the window and spectrum cores.
#pragma once
#include "runtime/ov_bind.h"

// Null-terminated function table of the spectral module, in module order:
// kaiser_enbw, kaiser_window, kaiser_beta_for_sidelobe, hann_window,
// blackman_harris_window, magnitude_db_cf32, magnitude_db_cf64,
// find_peaks_f32, obw_from_power, noise_floor_db.
extern PyMethodDef ov_spectral_functions[];
