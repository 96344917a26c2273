// Test-only C ABI over the detection statistics and the lock detector, loaded
// by the tests through ctypes.
#include <cstddef>
#include <cstdint>

#include "detection/det_stats.h"
#include "detection/lockdet_core.h"
#include "runtime/ov_core.h"

namespace {
// The tag and version are passed both to ov_blob_write_hdr on save and to ov_blob_check_hdr on
// restore, so a blob written here is only read back here.
const char LOCKDET_TEST_MAGIC[4] = {'L', 'K', 'D', 'T'};
constexpr uint16_t LOCKDET_TEST_VERSION = 1;
// The total blob length is the shared header plus the lockdet fields; ovt_lockdet_blob_size
// reports it so callers can size the buffer for ovt_lockdet_save.
constexpr size_t LOCKDET_TEST_BLOB = OV_BLOB_HDR_SIZE + LOCKDET_FIELDS_SIZE;
}  // namespace

extern "C" {

// These forwarders have C linkage so ctypes can reach the C++ statistics by unmangled names; each
// passes through the wrapped function's sentinels unchanged.
double ovt_gamma_q(int a, double x) { return gamma_q(a, x); }
double ovt_marcum_q(int M, double a, double b) { return marcum_q(M, a, b); }
double ovt_det_threshold_rayleigh(double pfa) { return det_threshold_rayleigh(pfa); }
double ovt_det_threshold_noncoherent(double pfa, int n) { return det_threshold_noncoherent(pfa, n); }
double ovt_q_inv(double p) { return q_inv(p); }
int ovt_det_n_gauss(double mean, double variance, double pd, double pfa) {
    return det_n_gauss(mean, variance, pd, pfa);
}
double ovt_det_threshold_gauss(double mean, double pd, double pfa) { return det_threshold_gauss(mean, pd, pfa); }
double ovt_det_ema_alpha(double sample_db, double target_db) { return det_ema_alpha(sample_db, target_db); }
int ovt_det_verify_count(double p, double budget) { return det_verify_count(p, budget); }
double ovt_det_pd_noncoh(double snr, int n_fft, int n, double t) { return det_pd_noncoh(snr, n_fft, n, t); }
int ovt_det_n_noncoh(double snr, int n_fft, double pd, double pfa, int n_max) {
    return det_n_noncoh(snr, n_fft, pd, pfa, n_max);
}

double ovt_det_phase_cos_mean(int k, double snr) { return det_phase_cos_mean(k, snr); }
double ovt_det_cos_ema_cross_rate(double alpha, double level) { return det_cos_ema_cross_rate(alpha, level); }
double ovt_det_cos_ema_level(double alpha, double rate) { return det_cos_ema_level(alpha, rate); }
// alpha, up, down, n_up, n_down through out[5].
void ovt_det_cos_lock_design(double mean, double rate, double pd, double* out) {
    // The struct is flattened into five doubles in declaration order; the unsigned counts convert
    // to double exactly, and the caller must supply all five slots.
    const det_cos_lock d = det_cos_lock_design(mean, rate, pd);
    out[0] = d.alpha;
    out[1] = d.up;
    out[2] = d.down;
    out[3] = d.n_up;
    out[4] = d.n_down;
}

// The tests allocate an opaque lockdet buffer of this size, since the struct layout is not visible
// from Python.
size_t ovt_lockdet_size(void) { return sizeof(lockdet); }
void ovt_lockdet_configure(lockdet* ld, double up, double down, uint32_t n_up, uint32_t n_down) {
    lockdet_configure(ld, up, down, n_up, n_down);
}
void ovt_lockdet_retune(lockdet* ld, double up, double down, uint32_t n_up, uint32_t n_down) {
    lockdet_retune(ld, up, down, n_up, n_down);
}
void ovt_lockdet_reset(lockdet* ld) { lockdet_reset(ld); }

// Steps n statistics, recording the flag and the run after each.
void ovt_lockdet_steps(lockdet* ld, const double* x, size_t n, uint32_t* locked, uint32_t* run) {
    // The flag and run are recorded after every step, so a test sees the exact step on which lock
    // is declared or dropped.
    for (size_t i = 0; i < n; ++i) {
        lockdet_step(ld, x[i]);
        locked[i] = ld->locked;
        run[i] = ld->run;
    }
}

// A stand-alone blob (header + the six fields) as an owner would embed them.
size_t ovt_lockdet_blob_size(void) { return LOCKDET_TEST_BLOB; }
size_t ovt_lockdet_save(const lockdet* ld, uint8_t* buf, size_t cap) {
    // A short buffer returns 0 with nothing written, so zero means no save.
    if (cap < LOCKDET_TEST_BLOB) return 0;
    ov_blob_write_hdr(buf, LOCKDET_TEST_MAGIC, LOCKDET_TEST_VERSION, LOCKDET_TEST_BLOB);
    ov_wr w{buf};
    lockdet_write_fields(w, *ld);
    return w.off;
}
int ovt_lockdet_restore(lockdet* ld, const uint8_t* buf, size_t len) {
    // A bad length, tag or version is rejected before any field is read, leaving ld untouched.
    if (!ov_blob_check_hdr(buf, len, LOCKDET_TEST_MAGIC, LOCKDET_TEST_VERSION, LOCKDET_TEST_BLOB)) return OV_EINVAL;
    ov_rd r{buf};
    // A field-level rejection maps to the same OV_EINVAL, so callers cannot tell it from a header
    // failure.
    return lockdet_read_fields(r, ld) ? OV_OK : OV_EINVAL;
}

}  // extern "C"
