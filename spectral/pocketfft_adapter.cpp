#include "spectral/pocketfft_adapter.h"

#include <cstdint>
#include <new>

#define POCKETFFT_NO_MULTITHREADING
// Only pocketfft's multi-axis drivers use its SIMD batches; with them off its
// buffers come from plain malloc instead of aligned_alloc with sizes that are
// not multiples of the alignment (which C11 and the sanitizers reject).
#define POCKETFFT_NO_VECTORS
// Its cmplx helpers trip a false maybe-uninitialized warning at -O3.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gemmi/third_party/pocketfft_hdronly.h>
#pragma GCC diagnostic pop

namespace {
using cplan = pocketfft::detail::pocketfft_c<double>;
using cplx = pocketfft::detail::cmplx<double>;

// pocketfft sizes its buffers as count * sizeof(element) without checking the
// product, and Bluestein plans use about four times the length.  Refusing
// anything whose largest buffer could not be represented keeps every one of
// its internal size computations exact.
constexpr size_t kMaxLength = SIZE_MAX / (8 * sizeof(cplx));

int run(cfft_plan plan, double c[], double fct, bool fwd) {
    if (plan == nullptr || c == nullptr) return -1;
    try {
        reinterpret_cast<const cplan*>(plan)->exec(reinterpret_cast<cplx*>(c), fct, fwd);
        return 0;
    } catch (...) {
        return -1;
    }
}
}  // namespace

cfft_plan make_cfft_plan(size_t length) {
    if (length == 0 || length > kMaxLength) return nullptr;
    try {
        return reinterpret_cast<cfft_plan>(new cplan(length));
    } catch (...) {
        return nullptr;
    }
}

int cfft_forward(cfft_plan plan, double c[], double fct) { return run(plan, c, fct, true); }
int cfft_backward(cfft_plan plan, double c[], double fct) { return run(plan, c, fct, false); }

void destroy_cfft_plan(cfft_plan plan) { delete reinterpret_cast<cplan*>(plan); }
