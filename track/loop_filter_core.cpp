/*
 * Derives the filter's gains, owns its heap record and reads and writes its 64-byte state blob.
 * create validates the three parameters and allocates a zeroed record, so the integrator starts at
 * 0, then runs configure, the one place kp and ki are computed. get_state writes the header and
 * then the six fields through the header's field helpers; set_state checks the header before
 * reading any field.
 */
#include "track/loop_filter.h"

#include <cmath>
#include <cstdlib>

namespace {
const char LPFL_MAGIC[4] = {'L', 'P', 'F', 'L'};
constexpr uint16_t LPFL_VERSION = 1;
}  // namespace

void loop_filter_configure(loop_filter* lf, double bn, double zeta, double t) {
    lf->bn = bn;
    lf->zeta = zeta;
    lf->t = t;
    // With bn 0.01, zeta 0.707 and t 1: theta = 0.0566 / 3.0 ≈ 0.01886, d ≈ 4.0537, kp ≈ 0.0263
    // and ki ≈ 0.00035.
    const double theta = bn * t * (8.0 * zeta) / (4.0 * zeta * zeta + 1.0);
    const double d = 4.0 * zeta * theta + 4.0 + theta * theta;
    lf->kp = (8.0 * zeta * theta) / d;
    lf->ki = (4.0 * (theta * theta)) / d;
}

loop_filter* loop_filter_create(double bn, double zeta, double t) {
    if (!(std::isfinite(bn) && std::isfinite(zeta) && std::isfinite(t)) || !(bn >= 0.0) || !(zeta > 0.0) ||
        !(t > 0.0))
        return nullptr;
    loop_filter* lf = (loop_filter*)std::calloc(1, sizeof(loop_filter));
    if (!lf) return nullptr;
    loop_filter_configure(lf, bn, zeta, t);
    return lf;
}

void loop_filter_reset(loop_filter* lf) { lf->integ = 0.0; }

void loop_filter_destroy(loop_filter* lf) { std::free(lf); }

void loop_filter_steps(loop_filter* lf, const double* x, double* y, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) y[i] = loop_filter_step(lf, x[i]);
}

size_t loop_filter_state_bytes(const loop_filter*) { return LOOP_FILTER_STATE_BYTES; }

void loop_filter_get_state(const loop_filter* lf, uint8_t* out) {
    ov_blob_write_hdr(out, LPFL_MAGIC, LPFL_VERSION, LOOP_FILTER_STATE_BYTES);
    ov_wr w{out};
    loop_filter_write_fields(w, *lf);
}

int loop_filter_check_state(const uint8_t* p, size_t len) {
    return ov_blob_check_hdr(p, len, LPFL_MAGIC, LPFL_VERSION, LOOP_FILTER_STATE_BYTES) ? OV_OK : OV_EINVAL;
}

int loop_filter_set_state(loop_filter* lf, const uint8_t* p, size_t len) {
    if (loop_filter_check_state(p, len) != OV_OK) return OV_EINVAL;
    ov_rd r{p};
    loop_filter_read_fields(r, lf);
    return OV_OK;
}
