// Second-order proportional-integral loop filter with the one gain rule of
// every tracking loop: a loop noise bandwidth, a damping factor and an update
// period become the proportional and integral gains.  Loops embed the record
// by value and apply the two gains their own way; the plain recurrence is
// loop_filter_step.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/ov_core.h"

struct loop_filter {
    double kp;     // proportional gain
    double ki;     // integral gain
    double integ;  // integrator: the owning loop's running frequency or rate estimate
    double bn;     // loop noise bandwidth as last configured (per update when t = 1)
    double zeta;   // damping as last configured
    double t;      // update period in samples as last configured
};

constexpr size_t LOOP_FILTER_STATE_BYTES = 64;

// NULL unless bn >= 0, zeta > 0 and t > 0, all finite, or without memory.
loop_filter* loop_filter_create(double bn, double zeta, double t);
// Stores the three values and re-derives the gains; the integrator is kept.
// Validates nothing (a zero bn or zeta freezes the filter).
void loop_filter_configure(loop_filter* lf, double bn, double zeta, double t);
void loop_filter_reset(loop_filter* lf);
void loop_filter_destroy(loop_filter* lf);

// One update: returns the control value for error x.
inline double loop_filter_step(loop_filter* lf, double x) {
    lf->integ = lf->ki * x + lf->integ;
    return lf->kp * x + lf->integ;
}
void loop_filter_steps(loop_filter* lf, const double* x, double* y, uint64_t n);

// State blob "LPFL" version 1, 64 bytes; it also stands, unchanged, inside
// the blobs of the loops that embed a filter.
size_t loop_filter_state_bytes(const loop_filter* lf);
void loop_filter_get_state(const loop_filter* lf, uint8_t* out);
// OV_OK when the blob would be accepted (header only: every field is a plain
// double); never changes anything.
int loop_filter_check_state(const uint8_t* p, size_t len);
// Installs all six fields; OV_EINVAL leaves the record untouched.
int loop_filter_set_state(loop_filter* lf, const uint8_t* p, size_t len);

// The six fields in record order, as they stand in this blob and in the
// blobs of the loops that embed a filter without its header.
inline void loop_filter_write_fields(ov_wr& w, const loop_filter& lf) {
    w.f64(lf.kp);
    w.f64(lf.ki);
    w.f64(lf.integ);
    w.f64(lf.bn);
    w.f64(lf.zeta);
    w.f64(lf.t);
}
inline void loop_filter_read_fields(ov_rd& r, loop_filter* lf) {
    lf->kp = r.f64();
    lf->ki = r.f64();
    lf->integ = r.f64();
    lf->bn = r.f64();
    lf->zeta = r.f64();
    lf->t = r.f64();
}
