// Coherent M-PSK theory curves and the policy functions a measurement
// harness needs around the meters. Pure functions: no state, no allocation,
// no failure; out-of-range inputs give the sentinel each one documents.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

// Q(x), the Gaussian upper tail.
double ber_qfunc(double x);

// Symbol error rate of coherent M-PSK (m = 2, 4, 8) at linear Es/N0: exact
// for BPSK, the nearest-neighbour form otherwise, never above the 1 - 1/m of
// guessing (so the curve falls monotonically from 1 - 1/m). NaN for any
// other m or a NaN esn0.
double ber_theory_ser(int m, double esn0);

// Gray-coded bit error rate of the same: Q(sqrt(2 Es/N0)) for BPSK,
// Q(sqrt(Es/N0)) for QPSK, SER/3 for 8-PSK; Es/N0 <= 0 reads as 0.
// NaN for any other m or a NaN esn0.
double ber_theory_ber(int m, double esn0);

// Es/N0 in dB at which ber_theory_ser(m, .) equals ser, bisected within
// [-10, 40]: -10 for a rate at or above the one at -10 dB (or ser <= 0),
// 40 for one at or below the rate at 40 dB. NaN for an m the theory lacks
// or a NaN ser.
double ber_esn0_db_for_ser(int m, double ser);

// EVM in dB of a unit constellation at a uniformly random rotation, sliced
// to the nearest of m points (m < 3 reads as BPSK).
double ber_evm_scatter_floor_db(int m);

// Settling budget in symbols: 2·(5/bn_timing + 5/bn_carrier), a loop not
// running (bandwidth <= 0) contributing nothing; saturates at 2^64 - 1.
uint64_t ber_settle_syms(double bn_timing, double bn_carrier);

// First k from which the next `sustain` flags (0 means 200) are all set and
// at least min_frac (<= 0 means 0.9) of flags[k ..] are set; -1 when there
// is none (or no flag set at all).
int64_t ber_lock_symbol(const uint8_t* flags, size_t len, uint64_t sustain, double min_frac);

// Self-referenced EVM in dB over rx[lo .. min(hi, n)): the window is scaled
// to unit rms, derotated by the m-th-power phase estimate and sliced to the
// nearest of m points (m < 3 reads as 2). 0 for a window under 20 symbols or
// a silent one, never below -120 (zero error), NaN when a sample is not finite.
double ber_evm_db(const std::complex<float>* rx, size_t n, uint64_t lo, uint64_t hi, int m);

// First symbol of the measurement window: the largest of budget and each
// lock index that is positive (-1, "never locked", is ignored).
uint64_t ber_settle_from(uint64_t budget, int64_t timing_lock, int64_t carrier_lock);
