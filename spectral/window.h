// Window design for spectral measurement: Kaiser (with the sidelobe-to-beta
// relation of the window itself), Hann, minimum 4-term Blackman-Harris, and
// the equivalent noise bandwidth of any window.  All windows are the
// symmetric forms (both ends equal), written as float32.
#pragma once
#include <cstddef>

// N * sum(w^2) / sum(w)^2, accumulated in double; NaN for an empty or
// all-zero window.
float kaiser_enbw(const float* w, size_t n) noexcept;

// w[j] = I0(beta * sqrt(1 - x^2)) / I0(beta), x running from -1 to 1.  n = 0
// writes nothing, n = 1 writes 1.  A negative beta gives the window of |beta|.
void kaiser_window(float* w, size_t n, float beta) noexcept;

// The Kaiser beta whose window has a peak sidelobe `atten_db` below its main
// lobe; 0 for levels at or below a rectangular window's (13.26 dB) and NaN.
double kaiser_beta_for_sidelobe(double atten_db) noexcept;

// 0.5 - 0.5 cos(2 pi k / (n - 1)); the ends are exactly 0; n = 1 writes 1.
void hann_window(float* w, size_t n) noexcept;

// Minimum 4-term Blackman-Harris (-92 dB sidelobes); n = 1 writes 1.
void blackman_harris_window(float* w, size_t n) noexcept;
