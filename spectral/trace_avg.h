// Trace averager: folds successive frames of a real trace (power spectra of
// the PSD estimator) into one running result by mean, exponential average,
// maximum hold or minimum hold.  The trace is held in double precision and
// handed out as float32.  No allocation after creation.
//
// State blob "ATRC", version 1: header, u64 count, n f64 trace values.  mode
// and alpha are construction parameters and are not in the blob.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t { AVG_MEAN = 0, AVG_EXP = 1, AVG_MAXHOLD = 2, AVG_MINHOLD = 3 };

// Longest trace: its blob must fit the header's 32-bit size field.
constexpr uint64_t AVG_TRACE_MAX_N = (0xFFFFFFFFull - 24) / 8;

struct avg_trace_state_t {
    double* trace;   // n values, zero-filled at creation and reset
    uint64_t n;      // >= 1
    uint32_t mode;   // AVG_MEAN ... AVG_MINHOLD
    double alpha;    // smoothing factor of AVG_EXP (not validated)
    uint64_t count;  // frames folded since creation or reset
};

// Null when mode >= 4, n = 0, n > AVG_TRACE_MAX_N or memory runs out.
avg_trace_state_t* avg_trace_create(uint64_t n, uint32_t mode, double alpha);
void avg_trace_destroy(avg_trace_state_t* tr);
void avg_trace_reset(avg_trace_state_t* tr);

// 8 n + 24.
size_t avg_trace_state_bytes(const avg_trace_state_t* tr);
void avg_trace_get_state(const avg_trace_state_t* tr, uint8_t* out);
// 0 when `blob` (len bytes) is a blob this averager accepts (header, size,
// every trace value finite), else OV_EINVAL; changes nothing.
int avg_trace_check_state(const avg_trace_state_t* tr, const uint8_t* blob, size_t len);
// Takes count and trace from the blob: 0, or OV_EINVAL with nothing changed.
int avg_trace_set_state(avg_trace_state_t* tr, const uint8_t* blob, size_t len);

// Folds the first n values of x; a frame shorter than n is ignored.  The
// first frame after creation or reset is copied whatever the mode.  Returns n.
uint64_t avg_trace_update(avg_trace_state_t* tr, const float* x, uint64_t length);
// Writes min(n, cap) values narrowed to float and returns that count; 0
// (nothing written) before the first frame.
uint64_t avg_trace_read(const avg_trace_state_t* tr, float* out, uint64_t cap);
