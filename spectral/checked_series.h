// Element loops that evaluate a function by straight-line arithmetic (a
// series that vectorises) and check each value against the libm form it
// stands in for: where the two could round to different floats, or the input
// leaves the series' range, the element takes the libm form.
#pragma once
#include <cstdint>
#include <cstring>

namespace ov_series {

inline double bits_double(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}
inline uint64_t double_bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// 1 when every value within e of v rounds to the same float as v.
inline int rounds_alike(double v, double e) { return (float)(v - e) == (float)(v + e); }

// out[k] = fast(k, &ok) for k in [0, n), in blocks; a block where any element
// is not ok is redone element by element with exact(k) for those.  I is the
// counter's type (a 32-bit one converts to double in vector lanes).
template <class I, class Fast, class Exact>
__attribute__((always_inline)) inline void checked_blocks(float* out, I n, Fast fast, Exact exact) {
    constexpr I BLOCK = 256;
    for (I b = 0; b < n; b += BLOCK) {
        const I e = n - b < BLOCK ? n : b + BLOCK;
        int all_ok = 1;
        for (I k = b; k < e; ++k) {
            int ok;
            out[k] = fast(k, &ok);
            all_ok &= ok;
        }
        if (all_ok) continue;
        for (I k = b; k < e; ++k) {
            int ok;
            fast(k, &ok);
            if (!ok) out[k] = exact(k);
        }
    }
}

}  // namespace ov_series
