// Transmit-pulse codes shared by the matched front end and the receivers.
#pragma once
#include <cstdint>

enum : int32_t {
    MPSK_RX_PULSE_IANDD = 0,  // rectangle one symbol wide (integrate and dump)
    MPSK_RX_PULSE_RRC = 1,    // root-raised cosine
    MPSK_RX_PULSE_NONE = 2,   // no matched filter: a plain rate converter
};
