// Verify-counted hysteretic lock detector. It lives by value inside its
// owner's record (no create or destroy): the flag rises after n_up consecutive
// statistics strictly above up_thresh and falls after n_down consecutive
// statistics strictly below down_thresh, so a statistic grazing a threshold
// cannot make it chatter.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "runtime/ov_core.h"

struct lockdet {
    double up_thresh;    // while unlocked, a statistic strictly above qualifies
    double down_thresh;  // while locked, a statistic strictly below qualifies
    uint32_t n_up;       // qualifying statistics needed to declare, >= 1
    uint32_t n_down;     // qualifying statistics needed to drop, >= 1
    uint32_t run;        // current run of qualifying statistics
    uint32_t locked;     // 1 while locked, else 0
};
static_assert(sizeof(lockdet) == 32);

// Stores thresholds and counts (a count of 0 becomes 1); run and flag stay.
inline void lockdet_configure(lockdet* ld, double up_thresh, double down_thresh, uint32_t n_up,
                              uint32_t n_down) {
    ld->up_thresh = up_thresh;
    ld->down_thresh = down_thresh;
    ld->n_up = n_up ? n_up : 1;
    ld->n_down = n_down ? n_down : 1;
}

// As configure, and restarts a verify run in progress; a live lock survives.
inline void lockdet_retune(lockdet* ld, double up_thresh, double down_thresh, uint32_t n_up,
                           uint32_t n_down) {
    lockdet_configure(ld, up_thresh, down_thresh, n_up, n_down);
    ld->run = 0;
}

// Unlocked with an empty run; thresholds and counts kept.
inline void lockdet_reset(lockdet* ld) {
    ld->run = 0;
    ld->locked = 0;
}

// One decision. A NaN statistic counts as -inf: it never declares and it
// counts towards dropping. One branch per statistic, so the statistic that
// drops the lock is never also counted towards declaring it again.
inline void lockdet_step(lockdet* ld, double x) {
    if (std::isnan(x)) x = -INFINITY;
    if (ld->locked) {
        if (x < ld->down_thresh) {
            if (++ld->run >= ld->n_down) {
                ld->locked = 0;
                ld->run = 0;
            }
        } else {
            ld->run = 0;
        }
    } else {
        if (x > ld->up_thresh) {
            if (++ld->run >= ld->n_up) {
                ld->locked = 1;
                ld->run = 0;
            }
        } else {
            ld->run = 0;
        }
    }
}

// ---- blob fields ------------------------------------------------------------
// An owner's blob carries the six fields in record order: two f64, four u32.
constexpr size_t LOCKDET_FIELDS_SIZE = 32;

inline void lockdet_write_fields(ov_wr& w, const lockdet& ld) {
    w.f64(ld.up_thresh);
    w.f64(ld.down_thresh);
    w.u32(ld.n_up);
    w.u32(ld.n_down);
    w.u32(ld.run);
    w.u32(ld.locked);
}

// True for a record lockdet_configure and lockdet_step can produce: both
// counts at least 1 and the flag 0 or 1. Any run is consistent (configure may
// lower a count below the run in progress) and any threshold is accepted.
inline bool lockdet_fields_valid(const lockdet& ld) {
    return ld.n_up >= 1 && ld.n_down >= 1 && ld.locked <= 1;
}

// Reads the six fields (always advancing the cursor by LOCKDET_FIELDS_SIZE)
// into *out only when they are valid; returns false, with *out untouched,
// otherwise. Owners read into a staging copy and apply it once every part of
// their blob has passed.
inline bool lockdet_read_fields(ov_rd& r, lockdet* out) {
    lockdet v;
    v.up_thresh = r.f64();
    v.down_thresh = r.f64();
    v.n_up = r.u32();
    v.n_down = r.u32();
    v.run = r.u32();
    v.locked = r.u32();
    if (!lockdet_fields_valid(v)) return false;
    *out = v;
    return true;
}

// A block-averaged lock statistic: counts one look (already added to *sum, or
// a look of 0 when nothing could be measured); when avgs looks are in, their
// mean becomes the statistic, goes to the detector and the block restarts.
inline void lockdet_count_look(lockdet* ld, double* sum, uint64_t* count, uint64_t avgs, double* stat) {
    if (++*count < avgs) return;
    *stat = *sum / (double)avgs;
    lockdet_step(ld, *stat);
    *sum = 0.0;
    *count = 0;
}
