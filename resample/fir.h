// Block FIR over cf32 with real taps: the CIC droop compensator's runner.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

using cf32 = std::complex<float>;

// The work buffer is sized once at creation: the history followed by one
// chunk of input.  Longer blocks are filtered chunk by chunk, so filtering
// never allocates and never fails for want of memory.
struct fir {
    cf32* ctaps;       // complex taps: never set, the filter runs its real taps
    float* taps;       // n real taps, owned; taps[0] weights the newest sample
    cf32* hist;        // the last n-1 inputs, oldest first: the front of `work`
    cf32* work;        // owned: n-1 history entries, then up to work_cap inputs
    uint64_t work_cap; // inputs per chunk
    uint64_t n;        // number of taps
};

constexpr uint64_t FIR_MAX_TAPS = 1u << 20;

// NULL when taps is missing, n is 0 or above FIR_MAX_TAPS, or memory runs out.
fir* fir_create(const float* taps, uint64_t n);
void fir_destroy(fir* f);  // NULL is ignored
void fir_reset(fir* f);    // zeroes the history

// Filters n_in samples into out (out may equal or overlap in: the input is
// read as it was before the call).  Returns n_in, or 0 when n_in is 0, a
// pointer is missing, or an overlap needs a copy of the input that cannot be
// allocated (nothing changed then).
uint64_t fir_execute(fir* f, const cf32* in, uint64_t n_in, cf32* out);

size_t fir_state_bytes(const fir* f);  // 16 + 8*(n-1)
void fir_get_state(const fir* f, uint8_t* buf);
// OV_OK when the blob may be restored into f; changes nothing.
int fir_check_state(const fir* f, const uint8_t* p, size_t len);
// Checks, then restores the history; OV_EINVAL leaves f untouched.
int fir_set_state(fir* f, const uint8_t* p, size_t len);
