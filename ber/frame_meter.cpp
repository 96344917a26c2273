#include "ber/frame_meter.h"

#include <new>

#include "runtime/ov_core.h"

namespace {
const char FRMM_MAGIC[4] = {'F', 'R', 'M', 'M'};
constexpr uint16_t FRMM_VERSION = 1;
}  // namespace

frame_meter* frame_meter_create(uint64_t target_errors, double conf) {
    if (conf < 0.0 || conf >= 1.0) return nullptr;
    frame_meter* fm = new (std::nothrow) frame_meter();
    if (!fm) return nullptr;
    fm->target_errors = target_errors ? target_errors : BER_TARGET_ERRORS;
    fm->conf = conf > 0.0 ? conf : BER_CONF;
    return fm;
}

void frame_meter_destroy(frame_meter* fm) { delete fm; }

void frame_meter_reset(frame_meter* fm) { fm->frames = fm->sync_detected = fm->crc_passed = fm->errors = 0; }

void frame_meter_add(frame_meter* fm, int sync_ok, int crc) {
    // A full count (reachable only through a restored blob) stops counting
    // rather than wrapping below the counts it bounds.
    if (fm->frames == UINT64_MAX) return;
    ++fm->frames;
    if (sync_ok == 0) {
        ++fm->errors;
        return;
    }
    ++fm->sync_detected;
    if (crc > 0)
        ++fm->crc_passed;
    else if (crc == 0)
        ++fm->errors;
}

int frame_meter_enough(const frame_meter* fm) { return fm->errors >= fm->target_errors ? 1 : 0; }

int frame_meter_stopped(const frame_meter* fm) { return fm->errors == fm->target_errors ? 1 : 0; }

static ber_interval_t frame_interval(const frame_meter* fm, uint64_t r) {
    ber_interval_t out;
    if (frame_meter_stopped(fm))
        ber_confidence(&out, r, fm->frames, fm->conf);
    else
        ber_confidence_fixed(&out, r, fm->frames, fm->conf);
    return out;
}

ber_interval_t frame_meter_fer(const frame_meter* fm) { return frame_interval(fm, fm->errors); }

ber_interval_t frame_meter_sync_miss(const frame_meter* fm) { return frame_interval(fm, fm->frames - fm->sync_detected); }

size_t frame_meter_state_bytes(const frame_meter*) { return FRAME_METER_STATE_BYTES; }

void frame_meter_get_state(const frame_meter* fm, uint8_t* out) {
    ov_blob_write_hdr(out, FRMM_MAGIC, FRMM_VERSION, FRAME_METER_STATE_BYTES);
    ov_wr w{out};
    w.u64(fm->frames);
    w.u64(fm->sync_detected);
    w.u64(fm->crc_passed);
    w.u64(fm->errors);
}

int frame_meter_set_state(frame_meter* fm, const uint8_t* blob, size_t len) {
    if (!ov_blob_check_hdr(blob, len, FRMM_MAGIC, FRMM_VERSION, FRAME_METER_STATE_BYTES)) return OV_EINVAL;
    ov_rd r{blob};
    const uint64_t frames = r.u64(), sync = r.u64(), crc = r.u64(), errors = r.u64();
    // Exactly the counts some run of add() calls reaches: every frame is a
    // sync miss (an error) or detected; a detected frame passed its CRC, failed
    // it (an error) or carries none. So the misses frames - sync are errors,
    // and no frame that passed is one: frames - sync <= errors <= frames - crc.
    if (sync > frames || crc > sync || errors < frames - sync || errors > frames - crc) return OV_EINVAL;
    fm->frames = frames;
    fm->sync_detected = sync;
    fm->crc_passed = crc;
    fm->errors = errors;
    return OV_OK;
}
