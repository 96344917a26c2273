// The M-PSK hard decision shared by the carrier loops and the receivers'
// demappers: the natural label of the constellation point nearest a sample
// (m 2 and 8 with a point on the positive real axis, m 4 at pi/4).
#pragma once
#include <cmath>
#include <cstdint>

#include "runtime/ov_core.h"

// The decision by its definition: round((atan2(Im P, Re P) - off) * m / 2pi),
// taken modulo m; a NaN prompt decides label 0.
inline uint32_t mpsk_label_atan2(uint32_t m, float pr, float pi) {
    const double off = m == 4 ? 0.7853981633974483 : 0.0;
    const double t = (std::atan2((double)pi, (double)pr) - off) * (double)m * 0.15915494309189535;  // 1 / (2 pi)
    return (uint32_t)(uint64_t)ov_f2i64(std::round(t)) & (m - 1);
}

// The same label from sign and slope tests, which cost a few comparisons
// instead of an arctangent on the loop's critical path. They decide only a
// prompt more than 1e-6 (relative) from every decision boundary, where the
// arctangent's rounding cannot reach; anything closer, zero, infinite or NaN
// goes to the definition.
inline uint32_t mpsk_label(uint32_t m, float pr, float pi) {
    const double re = pr, im = pi;
    const double a = std::fabs(re), b = std::fabs(im);
    const double margin = 1e-6 * (a + b);
    if (m == 2) {
        if (a > margin) return re > 0.0 ? 0 : 1;
    } else if (m == 4) {
        if (a > margin && b > margin) return re > 0.0 ? (im > 0.0 ? 0 : 3) : (im > 0.0 ? 1 : 2);
    } else {
        const double t8 = 0.41421356237309503;  // tan(pi/8): the octant edges
        const double dh = b - t8 * a, dv = a - t8 * b;
        if (std::fabs(dh) > margin && std::fabs(dv) > margin) {
            if (dh < 0.0) return re > 0.0 ? 0 : 4;  // within pi/8 of the real axis
            if (dv < 0.0) return im > 0.0 ? 2 : 6;  // within pi/8 of the imaginary axis
            return re > 0.0 ? (im > 0.0 ? 1 : 7) : (im > 0.0 ? 3 : 5);
        }
    }
    return mpsk_label_atan2(m, pr, pi);
}
