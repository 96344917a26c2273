// 2:1 halfband decimators built from one prototype table: `halfband` takes
// cf32 and returns cf32 at half the rate; `halfband_r2c` takes real f32,
// moves the band centred on a quarter of the input rate to zero frequency and
// returns the complex signal at half the rate. Both work on input pairs, carry
// an unpaired sample across calls and keep their history in mirrored rings.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "runtime/ov_core.h"

using cf32 = std::complex<float>;

// The 19-entry prototype: t0..t8, their mirror image, then 0.
extern const float halfband_taps19[19];

struct halfband {
    uint64_t n;       // table entries given
    uint64_t centre;  // n >> 1
    uint32_t even;    // always 0: only odd tables are accepted
    float* taps;      // table entries times 0.5
    cf32* ring_a;     // first sample of each pair, 2*size entries (mirrored)
    uint64_t size;    // least power of two >= n
    uint64_t mask;
    uint64_t idx_a;
    cf32* ring_b;     // second sample of each pair
    uint64_t idx_b;
    uint32_t have_odd;  // 1 when a sample is carried into the next call
    cf32 odd;
};

struct halfband_r2c {
    uint64_t n;
    uint64_t centre;
    uint32_t even;
    float centre_sign;  // sign of the centre tap after the quarter-rate shift
    float* taps;        // table entries times 0.5*(-1)^t
    float* ring_a;
    uint64_t size;
    uint64_t mask;
    uint64_t idx_a;
    float* ring_b;
    uint64_t idx_b;
    uint32_t have_odd;
    float odd;
    uint32_t parity;  // output parity, toggled after every output
};

// NULL for n == 0, an even n, n above the cap, a missing table or no memory.
halfband* halfband_create(uint64_t n, const float* table);
halfband_r2c* halfband_r2c_create(uint64_t n, const float* table);
// Frees taps, rings and record; NULL is ignored.
void halfband_destroy(halfband* h);
void halfband_destroy(halfband_r2c* h);
void halfband_reset(halfband* h);
void halfband_r2c_reset(halfband_r2c* h);

// Consumes input pairs and writes one output per pair, at most cap; an
// unpaired last input is carried. Returns the number of outputs written.
uint64_t halfband_execute(halfband* h, const cf32* in, uint64_t n_in, cf32* out, uint64_t cap);
uint64_t halfband_r2c_execute(halfband_r2c* h, const float* in, uint64_t n_in, cf32* out,
                              uint64_t cap);
// Outputs that n_in more inputs produce at most (for sizing `out`). A lone
// input yields 0 here, but execute needs cap >= 1 to take and carry it.
uint64_t halfband_max_out(const halfband* h, uint64_t n_in);
uint64_t halfband_r2c_max_out(const halfband_r2c* h, uint64_t n_in);

// State blobs "HBDC" (32*size + 44 bytes) and "HBR2" (16*size + 44 bytes).
size_t halfband_state_bytes(const halfband* h);
size_t halfband_r2c_state_bytes(const halfband_r2c* h);
// Write the blob (the buffer holds at least the state size); return its size.
size_t halfband_get_state(const halfband* h, uint8_t* out);
size_t halfband_r2c_get_state(const halfband_r2c* h, uint8_t* out);
// OV_OK when the blob would be accepted; never changes the record.
int halfband_check_state(const halfband* h, const uint8_t* p, size_t len);
int halfband_r2c_check_state(const halfband_r2c* h, const uint8_t* p, size_t len);
// Check, then restore every field; OV_EINVAL leaves the record untouched.
int halfband_set_state(halfband* h, const uint8_t* p, size_t len);
int halfband_r2c_set_state(halfband_r2c* h, const uint8_t* p, size_t len);
