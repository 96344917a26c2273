// Averaging power-spectrum estimator: frames of n samples are windowed,
// zero-padded to a power-of-two nfft, transformed and turned into a
// DC-centred power spectrum that a trace averager folds.  Read-outs give the
// averaged spectrum as linear power (two-sided or folded), dB relative to a
// full-scale amplitude, or dB/Hz; the measurements (band power, occupied
// bandwidth, noise floor, SNR, SFDR) work on the same trace.
//
// Bin order of the trace and of every two-sided read-out: index i holds
// transform bin (i - nfft/2) mod nfft, so DC is at nfft/2 and index 0 is the
// bin at -fs/2.
//
// No allocation after creation; read-outs and measurements stage through the
// record's buffers, so one thread at a time per estimator, reads included.
//
// State blob "PSD ", version 1: header, then the averager's "ATRC" blob.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "spectral/fft_engine.h"
#include "spectral/spectrum.h"
#include "spectral/trace_avg.h"

// Largest transform length.
constexpr uint64_t PSD_MAX_NFFT = uint64_t(1) << 26;
// Largest ADC depth: 2^(bits - 1) stays finite.
constexpr uint64_t PSD_MAX_BITS = 1024;

enum : uint32_t { PSD_WIN_HANN = 0, PSD_WIN_KAISER = 1, PSD_WIN_BLACKMAN_HARRIS = 2 };

struct psd_state_t {
    fft_state_t* fft;             // forward transform of nfft
    avg_trace_state_t* trace;     // averager of nfft bins
    float* window;                // n
    float* window_iq;             // 2n: each window value twice, for interleaved I/Q
    std::complex<float>* frame;   // nfft: windowed frame, zero beyond n
    std::complex<float>* transformed;  // nfft: transform output (also f64 staging of occupied_bw)
    float* power;                 // nfft: latest frame's DC-centred power; read-out staging
    float* scratch;               // nfft: the dB trace of the measurements
    float* leak_db;               // nfft/2 + 1: sfdr's window-leakage bound by bin offset, dB
    uint32_t leak_ready;          // leak_db computed (on the first sfdr)
    double sum_w;                 // sum of the window (coherent gain)
    double sum_w2;                // sum of its squares
    double enbw;                  // n * sum_w2 / sum_w^2, in bins
    uint64_t n;                   // frame length, >= 2
    uint64_t nfft;                // transform length, a power of two, >= n
    double fs;                    // sample rate, Hz
    double full_scale;            // amplitude that reads 0 dBFS
    uint64_t bits;                // ADC depth given at creation (0: full_scale given)
    uint64_t skipped;             // frames left out for a non-finite power bin (not in the blob)
    uint32_t real_only;           // every frame folded came from accumulate_real (set when the
                                  // trace is empty; a restored non-empty trace is not known real)
};

// Why psd_create_checked made nothing.
enum : uint32_t { PSD_FAULT_NONE = 0, PSD_FAULT_ARGS = 1, PSD_FAULT_WINDOW = 2, PSD_FAULT_MEMORY = 3 };

// Null when mode > 3, n < 2, fs is not positive and finite, window > 2,
// bits > PSD_MAX_BITS, full_scale (after the bits rule: 2^(bits-1) when
// bits > 0) is not positive and finite, nfft (the smallest power of two >=
// max(pad, 1) * n) would exceed PSD_MAX_NFFT, the window has no energy
// (Kaiser with a beta under which every float sample is 0, such as an
// infinite beta at an even n), or memory runs out.  The Hann window of two
// points is (0.75, 0.75), the four-point Hann without its zero ends: the
// symmetric two-point form is all zero.
psd_state_t* psd_create(uint64_t n, double fs, uint32_t window, float beta, uint64_t pad, double full_scale,
                        uint64_t bits, uint32_t mode, double alpha);
// The same, telling why nothing was made in *fault (PSD_FAULT_*; may be null).
psd_state_t* psd_create_checked(uint64_t n, double fs, uint32_t window, float beta, uint64_t pad,
                                double full_scale, uint64_t bits, uint32_t mode, double alpha, uint32_t* fault);
void psd_destroy(psd_state_t* st);
void psd_reset(psd_state_t* st);

size_t psd_state_bytes(const psd_state_t* st);
void psd_get_state(const psd_state_t* st, uint8_t* out);
// 0 when the blob would be accepted, else OV_EINVAL; changes nothing (for
// composite owners that validate every member before applying any).
int psd_check_state(const psd_state_t* st, const uint8_t* blob, size_t len);
// 0, or OV_EINVAL with nothing changed.
int psd_set_state(psd_state_t* st, const uint8_t* blob, size_t len);

// Folds floor(count / n) whole frames; the remainder is dropped, not
// carried.  A frame whose power has a non-finite bin (a NaN or infinite
// sample, or one so large that its power overflows float) is not folded, or
// one such frame would leave every bin of the average non-finite until
// reset: it is counted in `skipped` instead (since creation or reset; the
// state blob does not hold it, so a restore leaves it as it was).  nfft when
// at least one frame was folded, else 0.
uint64_t psd_accumulate(psd_state_t* st, const std::complex<float>* x, uint64_t count);
uint64_t psd_accumulate_real(psd_state_t* st, const float* x, uint64_t count);

// Read-outs: nothing and 0 before the first frame; otherwise min(natural
// length, cap) values from the start.
uint64_t psd_power_twosided(psd_state_t* st, float* out, uint64_t cap);  // P / sum_w^2
uint64_t psd_power_onesided(psd_state_t* st, float* out, uint64_t cap);  // folded, nfft/2 + 1
uint64_t psd_db(psd_state_t* st, float* out, uint64_t cap);              // dB re full scale
uint64_t psd_dbhz(psd_state_t* st, float* out, uint64_t cap);            // dB/Hz re full scale
uint64_t psd_db_max_out(const psd_state_t* st);                          // nfft
uint64_t psd_power_onesided_max_out(const psd_state_t* st);              // nfft/2 + 1
// fs * enbw / n, Hz.
double psd_rbw(const psd_state_t* st);

// ---- measurements ----------------------------------------------------------
// Bands are flat f64 edges in Hz, [lo0, hi0, lo1, hi1, ...], each pair in
// either order.  An edge beyond the spectrum is clamped to it; a band with a
// NaN edge holds no power.
//
// One dB value per whole band (at most cap): 10 log10 of the band's power
// relative to a full-scale tone, -200 for an empty band.  0 before the first
// frame.
uint64_t psd_band_power(psd_state_t* st, const double* edges, uint64_t n_edges, float* out, uint64_t cap);
uint64_t psd_band_power_max_out(const psd_state_t* st);  // 0
// dB of the summed power of every whole band; -200 before the first frame
// or without a whole band.
double psd_total_band_power(psd_state_t* st, const double* edges, uint64_t n_edges);
// Width holding the central `fraction` of the power, Hz; 0 before the first
// frame.
double psd_occupied_bw(psd_state_t* st, double fraction);
// Noise floor, dB: the median of the dB trace, robust to signals holding
// fewer than half the bins.  A bin of the running mean of K frames of
// Gaussian noise is its mean power times Gamma(K, 1) / K, whose median lies
// below the mean: 1.59 dB at K = 1, 0.76 at 2, 0.37 at 4, 0.09 at 16, about
// 1.45 / K dB for many frames.  In mode AVG_MEAN that bias for the frames
// folded (psd_median_bias_db(count)) is added, so the floor reads the mean
// noise power per bin at any frame count; a median at the -200 dB floor
// stays -200.  The other modes read the plain median: 'exp' reads low about
// as a mean of (2 - alpha) / alpha frames would, and the holds are the
// median of held extremes, not a noise power.  0 before the first frame.
double psd_noise_floor(psd_state_t* st);
// The median-to-mean gap of a running mean of `frames` frames of Gaussian
// noise, dB: 10 log10(K / median of Gamma(K, 1)); 0 for no frame.
double psd_median_bias_db(uint64_t frames);
// Peak dB in [lo_hz, hi_hz] minus the noise floor (as psd_noise_floor); 0
// before the first frame or when the band lies outside the spectrum.
double psd_snr(psd_state_t* st, double lo_hz, double hi_hz);
// Spurious-free dynamic range: the strongest peak above min_db of the dB
// trace (the carrier) minus the strongest other peak above min_db that is
// not the carrier's own window leakage; 0 without such a peak or before the
// first frame.  Peaks are local maxima with their parabolic refinement, as
// find_peaks_f32 forms them.  A peak is leakage when its bin level stays
// within the carrier bin's level plus the window's leakage bound at its
// offset (psd.cpp: leakage_bound, the most the window leaks there at any
// offset of the carrier from its bin), and also within the carrier's own
// leakage at its offset from its bin, found from its stronger neighbour,
// plus 1 dB: so a window's sidelobes, which zero padding shows as peaks,
// never count as spurs, and a spur beside a carrier on its bin (coherent
// sampling) is seen wherever that carrier leaks nothing.
// The spectrum is circular: bins 0 and nfft - 1 are neighbours, so a carrier
// or spur at or next to +-fs/2 is a peak like any other.  When every frame
// folded was real (real_only), the two halves mirror each other: only the
// non-negative frequencies (DC up to index nfft - 1, and fs/2 at index 0)
// are searched, so neither the carrier's image nor a spur's counts, and the
// leakage a peak is measured against is that of the carrier and its image,
// their amplitudes added (the worst case of their phases).  An image close
// enough to move the carrier's bins (more than -40 dB of leakage there)
// raises the bound by the most it can pull the carrier's bin down, and only
// the worst-case bound applies; a carrier peak on DC or fs/2 counts as its
// own image only when its neighbours have a single tone's shape.  So a real
// tone within about a frame bin and a half of DC or fs/2, merged with its
// image, reads 0 (no spur known) rather than its sidelobes as spurs.
double psd_sfdr(psd_state_t* st, float min_db);
