// Cold-start carrier acquisition: blocks of n_fft samples fold into a running
// mean PSD (a block holding a non-finite sample is left out); at each test the
// averaged two-sided spectrum, divided by its local floor (a running median
// over about four symbol rates, when the sample rate is at least four symbol
// rates, taken over the in-band bins alone where a stopband shows; bins out
// of band read the in-band mean), is correlated circularly against the expected spectral shape, the
// peak-to-median ratio is
// compared with the threshold that the statistic's own null distribution
// gives for pfa after the blocks averaged, and a detection refines the peak
// into the residual carrier offset in Hz.  From the design SNR up, the
// sequential search declares ready only once the predicted spread of that
// offset is within one resolution bin with probability pd.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

#include "acquire/acq_model.h"
#include "spectral/detector.h"
#include "spectral/psd.h"

// Largest transform length nfft (n_fft x zero_pad rounded up to a power of
// two, in checked arithmetic), and so the largest block length n_fft (sample
// rate over resolution, checked before it is rounded to an integer).  The
// model's saturation grid costs 30 transforms of nfft and a median over the
// lags at each of its 29 SNRs: about 0.3-0.4 s at 2^17, and a little more
// than twice that per doubling.
constexpr uint64_t CARRIER_ACQ_MAX_NFFT = uint64_t(1) << 17;
constexpr uint64_t CARRIER_ACQ_MAX_NFFT_IN = CARRIER_ACQ_MAX_NFFT;

// Coarsest resolution, in symbol rates: a bin must be narrower than the
// signal's spectrum for its shape to show.
constexpr double CARRIER_ACQ_MAX_RESOLUTION = 0.5;

// Half width in bins of the running median that sets the local floor: the
// window spans four symbol rates, at most half the band; 0 (no floor) below
// four samples per symbol, where the signal fills the window.
inline uint64_t carrier_acq_floor_half(double fs, double rs, uint64_t nfft) {
    if (!(fs >= 4.0 * rs)) return 0;
    const double h = 2.0 * rs / fs * (double)nfft;
    const uint64_t cap = nfft / 4;
    return h >= (double)cap ? cap : h < 1.0 ? 1 : (uint64_t)h;
}

struct carrier_acq {
    psd_state_t* psd;
    detector_state_t* det;
    float* psd_avg;                // nfft
    std::complex<float>* work;     // nfft
    std::complex<float>* carry;    // n_fft
    uint64_t carry_n;
    double fs;
    double pfa;
    double design_snr;     // per-sample SNR, linear power ratio
    double acc_z;          // two-sided Gaussian quantile of pd
    double acc_lags;       // accuracy bound in transform bins (a resolution bin, less a margin)
    uint8_t sequential;
    uint8_t detected;      // the threshold was crossed; averaging on for accuracy
    uint8_t ready;
    double residual_hz;
    uint64_t n_blocks;
    uint64_t dwell_target;
    uint64_t max_n_blocks;
    uint64_t nfft;
    uint64_t floor_half;   // the floor's running median spans 2 floor_half + 1 bins (0: no floor)
    uint32_t* floor_ord;   // nfft: bins in increasing order of power
    uint32_t* floor_rank;  // nfft: each bin's place in that order
    uint32_t* floor_tree;  // nfft + nfft / 64 + 1: the window's ranks (flags, then block counts)
    float* floor_val;      // nfft: scratch (the knee's bins while the floor is taken)
    float* floor_grid;     // nfft / step + 1: the floor at the grid points
    uint8_t* floor_out;    // nfft: bins out of band (left out of the floor and the test)
    acq_model model;
};

// Null for design_snr < 0 or not finite, pd or pfa outside (0, 1), a rate
// that is not positive and finite, a symbol rate above the sample rate, a
// resolution (when > 0) outside [sample rate / CARRIER_ACQ_MAX_NFFT_IN,
// symbol rate / 2], zero_pad 0, a transform length beyond CARRIER_ACQ_MAX_NFFT, a
// template whose length is neither 0 nor nfft, or no memory.
carrier_acq* carrier_acq_create(double sample_rate_hz, double symbol_rate_hz, double resolution_hz,
                                uint64_t zero_pad, uint32_t window, float beta, const float* templ,
                                uint64_t template_len, double pfa, double pd, double design_snr,
                                uint8_t sequential, uint64_t max_n_blocks);
void carrier_acq_destroy(carrier_acq* a);
void carrier_acq_reset(carrier_acq* a);
// Feeds count samples; any chunking of a stream gives the same blocks.
void carrier_acq_steps(carrier_acq* a, const std::complex<float>* x, uint64_t count);
// Block length n_fft (the PSD's frame length).
inline uint64_t carrier_acq_n_fft(const carrier_acq* a) { return a->psd->n; }

// "CAQR" blob, version 1: header, nfft, dwell_target, max_n_blocks, n_blocks,
// ready, detected (a byte of the formerly reserved seven), residual_hz,
// carry_n, the "PSD " and "DET1" blobs, the n_fft carry.
size_t carrier_acq_state_bytes(const carrier_acq* a);
void carrier_acq_get_state(const carrier_acq* a, uint8_t* out);
// OV_OK, or OV_EINVAL with the object untouched (nested blobs are checked
// before any part is restored).
int carrier_acq_set_state(carrier_acq* a, const uint8_t* blob, size_t len);
