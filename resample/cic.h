// Fourth-order CIC decimator over cf32 in 64-bit fixed point, and the design
// of its FIR droop compensator.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

using cf32 = std::complex<float>;

// Integrators and combs work modulo 2^64: the fourth integrator wraps within
// about ten thousand inputs, yet every comb difference stays exact.  Unsigned
// words make that wrap defined.
struct cic {
    uint64_t integ_i[4];  // real rail, first to fourth integrator
    uint64_t integ_q[4];  // imaginary rail
    uint64_t comb_i[4];   // each comb's previous input, real rail
    uint64_t comb_q[4];   // imaginary rail
    uint32_t R;           // decimation, a power of two in [2, 2048]
    uint32_t count;       // inputs since the last comb update, 0..R-1
    uint32_t shift;       // 4*log2(R): R^4 = 2^shift
    uint8_t clipped;      // 1 once any input was clipped since creation or reset
};

constexpr uint32_t CIC_ORDER = 4;
constexpr size_t CIC_STATE_BYTES = 149;

// NULL unless R is a power of two in [2, 2048], or when memory runs out.
cic* cic_create(uint32_t R);
void cic_destroy(cic* c);  // plain free; NULL is ignored
void cic_reset(cic* c);

// Outputs that n_in more inputs complete from the current phase: the
// capacity that lets cic_execute write every output.
uint64_t cic_max_out(const cic* c, uint64_t n_in);

// Decimates n_in inputs by R and returns the number of outputs written.  The
// combs advance for every R inputs even when no output slot is left.  A part
// beyond the full scale [-2, 2), or NaN, is clipped (NaN to the negative
// limit) and sets `clipped`.
uint64_t cic_execute(cic* c, const cf32* in, uint64_t n_in, cf32* out, uint64_t cap);

size_t cic_state_bytes(const cic* c);
void cic_get_state(const cic* c, uint8_t* buf);
// OV_OK when the blob may be restored into c; changes nothing.
int cic_check_state(const cic* c, const uint8_t* p, size_t len);
// Checks, then restores; OV_EINVAL leaves c untouched.
int cic_set_state(cic* c, const uint8_t* p, size_t len);

// Writes ntaps symmetric compensator taps (summing to 1) that flatten the
// droop of an order-`order` CIC decimating by R.  Zeros for ntaps above 19
// (odd) or 18 (even), or R = 0; {1.0} for one tap.
void cic_design_comp(double* out, uint32_t order, uint32_t R, uint32_t ntaps);

// Solves A x = b (A n*n row-major) by Gaussian elimination with partial
// pivoting; A is destroyed and x replaces b.  Returns n (0 for missing
// pointers).
uint32_t cic_comp_solve(double* A, double* b, uint32_t n);
