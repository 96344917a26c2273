// The frame meter: frame error rate and sync-miss rate, each with its exact
// interval. A frame whose sync was never detected was not delivered, so it
// counts as a frame error whatever its CRC says.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ber/ber_interval.h"

constexpr size_t FRAME_METER_STATE_BYTES = 48;

struct frame_meter {
    uint64_t target_errors;  // stop condition on errors
    double conf;
    uint64_t frames;         // frames attempted
    uint64_t sync_detected;
    uint64_t crc_passed;
    uint64_t errors;         // frames not delivered
};

// Null when conf < 0 or conf >= 1; a conf that is not positive (0, NaN)
// means 0.99, target_errors 0 means 200.
frame_meter* frame_meter_create(uint64_t target_errors, double conf);
void frame_meter_destroy(frame_meter* fm);
void frame_meter_reset(frame_meter* fm);
// One frame: sync_ok 0 is an error; with sync, crc > 0 passed, crc = 0 failed
// (an error), crc < 0 the frame carries no CRC and is delivered.
void frame_meter_add(frame_meter* fm, int sync_ok, int crc);
int frame_meter_enough(const frame_meter* fm);
// 1 when errors == target_errors: the run stopped at its target-th frame
// error (inverse sampling); any other count is read as a fixed window of
// frames. Both rates follow it.
int frame_meter_stopped(const frame_meter* fm);
ber_interval_t frame_meter_fer(const frame_meter* fm);
ber_interval_t frame_meter_sync_miss(const frame_meter* fm);

// "FRMM" blob: the four counters.
size_t frame_meter_state_bytes(const frame_meter* fm);
void frame_meter_get_state(const frame_meter* fm, uint8_t* out);
int frame_meter_set_state(frame_meter* fm, const uint8_t* blob, size_t len);
