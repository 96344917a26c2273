// Marker alignment: finds where recovered M-PSK symbols sit against the
// transmitted symbol indices (the lag) and the absolute constellation
// rotation, by detecting a known marker with a false-alarm gate from the
// detection statistics rather than by searching over the answer.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

constexpr uint64_t BER_SYNC_SYMS = 256;  // default marker length
constexpr int BER_LAG_SPAN = 200;        // default search half-width
constexpr int BER_LAG_SPAN_MAX = 1023;   // largest search half-width

struct ber_align_t {
    int32_t lag;           // rx[i] carries truth[i + lag]
    double phase;          // constellation rotation (rad): argument of the peak correlation
    double stat;           // detection statistic at the peak
    double threshold;      // false-alarm gate on stat
    double margin_db;      // 20 log10(stat/threshold); negative: not detected
    double runner_db;      // peak energy over the best lag at least 4 away, dB
    uint64_t occurrences;  // marker occurrences combined at the peak
    uint64_t slips;        // occurrences whose phase is off the peak's by more than pi/m
    int32_t saturated;     // 1: peak on an edge of the search
    int32_t ok;            // 1: detected, unambiguous and unsaturated
};

// Correlates the marker truth[t0 .. t0+L) (L = n_marker, 0 meaning 256),
// repeated every `period` symbols (0, or less than L: once), against rx over
// lags -S .. S (S = lag_span capped at 1023, <= 0 meaning 200), combining the
// occurrences non-coherently, and gates the peak at the whole-search
// false-alarm probability pfa (0 < pfa < 1, else 1e-6). Never fails: every
// refusal leaves ok 0, threshold inf and margin_db -inf. Allocates nothing.
ber_align_t* ber_align_detect(ber_align_t* out, const std::complex<float>* rx, size_t rx_len,
                              const uint8_t* truth, size_t truth_len, int m, uint64_t t0, uint64_t n_marker,
                              uint64_t period, int lag_span, double pfa);
