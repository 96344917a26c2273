// The symbol and Gray-coded bit error meter of recovered M-PSK symbols
// (m = 2, 4, 8) against the transmitted symbol indices, scored under the
// alignment that ber_meter_align detected, with marker symbols never scored.
// Errors accumulate until target_errors (inverse binomial sampling).
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "ber/ber_align.h"
#include "ber/ber_interval.h"

constexpr size_t BER_METER_STATE_BYTES = 64;

struct ber_meter {
    int32_t m;               // 2, 4 or 8
    int32_t bps;             // bits per symbol
    uint64_t target_errors;  // stop condition on errors
    double conf;             // level of every interval
    uint8_t* truth;          // owned copy of the transmitted indices, null until installed
    uint64_t truth_len;
    uint64_t errors;         // symbol errors
    uint64_t symbols;        // symbols scored
    uint64_t bit_errors;
    uint64_t bits;
    uint64_t skipped;        // symbols before t0, marker symbols and symbols outside the truth
    uint64_t scored_calls;   // scoring calls that scored at least one symbol
    ber_align_t align;       // last alignment, all zero before the first
    double rotation;         // constellation rotation score() removes (0 before any alignment)
    uint64_t t0;             // its marker geometry; n_marker 0 reads as 256
    uint64_t n_marker;
    uint64_t period;
};

// Null unless m is 2, 4 or 8 and conf is 0, NaN (both meaning 0.99) or
// inside (0, 1). target_errors 0 means 200.
ber_meter* ber_meter_create(int m, uint64_t target_errors, double conf);
void ber_meter_destroy(ber_meter* meter);
// The counters to 0; configuration, truth, alignment and geometry kept.
void ber_meter_reset(ber_meter* meter);
// Installs a copy of src[0 .. len). OV_EINVAL, with the installed truth
// kept, for a null or empty source, an index >= m or no memory.
int ber_meter_set_truth(ber_meter* meter, const uint8_t* src, size_t len);
// Detects the alignment of rx against the installed truth (see
// ber_align_detect), stores it and the geometry whatever the outcome, and
// returns its ok. The marker fixes the lag and the M-fold ambiguity; the
// rotation score() removes is then the data-aided estimate over every symbol
// of rx that score() would count (truth known, at or after t0, outside the
// markers): the angle of the sum of rx·conj(reference point of its truth).
// With no such symbol (or a zero sum) it is the marker's own phase.
int ber_meter_align(ber_meter* meter, const std::complex<float>* rx, size_t rx_len, uint64_t t0,
                    uint64_t n_marker, uint64_t period, int lag_span, double pfa);
// Scores rx[lo .. min(hi, n)) under the stored alignment (lag 0 and no
// rotation before any): symbols whose truth index is before t0, inside a
// marker or outside the truth are skipped. Returns the symbols scored by
// this call.
uint64_t ber_meter_score(ber_meter* meter, const std::complex<float>* rx, size_t n, uint64_t lo, uint64_t hi);
int ber_meter_enough(const ber_meter* meter);
// The interval of counts at the meter's level: inverse non-zero for a run
// that stopped at its errors-th error (ber_confidence), else a fixed window
// of symbols trials (ber_confidence_fixed).
ber_interval_t ber_meter_interval(const ber_meter* meter, uint64_t errors, uint64_t symbols, int inverse);
// 1 when the meter stands exactly at its target (errors == target_errors):
// a run scored until enough, stopping at that error, is inverse sampling.
// Any other count (short of the target, or past it within a window) is read
// as a fixed window.
int ber_meter_stopped(const ber_meter* meter);
// The symbol and bit error rates, both read by ber_meter_stopped's rule.
ber_interval_t ber_meter_ser(const ber_meter* meter);
ber_interval_t ber_meter_ber(const ber_meter* meter);

// "BERM" blob: the six counters.
size_t ber_meter_state_bytes(const ber_meter* meter);
void ber_meter_get_state(const ber_meter* meter, uint8_t* out);
int ber_meter_set_state(ber_meter* meter, const uint8_t* blob, size_t len);
