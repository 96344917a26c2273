// The M-th-power carrier discriminator of the non-data-aided loops: strips
// M-PSK modulation from one sample by double-angle recursion, all in single
// precision, without a trigonometric function.  Shared by CarrierNda (every
// arm output) and the M-PSK receivers' carrier loop (every timing strobe).
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>

struct nda_out {
    double e;  // error: about 2*theta for a small phase error theta, for every M
    double l;  // lock signal cos(M*theta)
};

// The discriminator at a fixed M (2, 4, or any other value for 8) on the
// sample (re, im).  A sample whose power is not above 1e-12 (NaN included)
// or that has an infinite component gives e = l = 0; one whose power
// overflows the float range is taken at 2^-64 of its size (the angle is the same).
template <uint32_t M>
inline nda_out nda_discriminate(float re, float im) {
    float p = re * re + im * im;
    if (!((double)p > 1e-12)) return {0.0, 0.0};
    if (__builtin_expect(p == INFINITY, 0)) {
        re *= 0x1p-64f;
        im *= 0x1p-64f;
        p = re * re + im * im;
        if (!(p < INFINITY)) return {0.0, 0.0};
    }
    const float r = 1.0f / p;
    const float s = 2.0f * re * im * r;        // sin 2theta
    const float c = (re * re - im * im) * r;   // cos 2theta
    if constexpr (M == 2) return {(double)s, (double)c};
    const float s4 = s * c;                    // sin(4theta)/2
    const float c4 = c * c - s * s;            // cos 4theta
    if constexpr (M == 4) return {(double)s4, (double)c4};
    return {(double)(c4 * s4), (double)(c4 * c4 + (-4.0f) * (s4 * s4))};  // sin(8theta)/4, cos 8theta
}

// z: the sample; m: 2, 4, or any other value for 8.
inline nda_out nda_discriminator(std::complex<float> z, uint32_t m) {
    if (m == 2) return nda_discriminate<2>(z.real(), z.imag());
    if (m == 4) return nda_discriminate<4>(z.real(), z.imag());
    return nda_discriminate<8>(z.real(), z.imag());
}
