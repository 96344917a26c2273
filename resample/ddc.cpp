/*
 * Builds, runs and snapshots the two down-converters: Ddc owns an oscillator and a matched rate
 * converter, and Ddcr puts a real-to-complex halfband in front of the same pair. Create functions
 * fill a zeroed object part by part and, on any failure, pass the partial object to the destroy
 * routine, which frees whatever exists. The push functions forward to the inline bodies, while
 * clip reporting and telemetry go to the rate converter. A state blob is a header and the
 * construction ratio (b for Ddcr), then the halfband blob for Ddcr, then the oscillator and
 * converter blobs. A restore checks every part before it writes any.
 */
#include "resample/ddc.h"

#include "resample/ddc_push.h"

#include <cstdlib>
#include <cstring>

namespace {

const char DDC_MAGIC[4] = {'D', 'D', 'C', '_'};
const char DDCR_MAGIC[4] = {'D', 'D', 'C', 'R'};
constexpr uint16_t DDC_VERSION = 1;
constexpr size_t FIXED = OV_BLOB_HDR_SIZE + 8;  // header and the f64 ratio

// The blob tail both down-converters share: "LO__" then "RCVT" at `off`.
size_t tail_bytes(const RateConverter* rc) { return NCO_STATE_BYTES + RateConverter_state_bytes(rc); }

// The converter blob starts at the fixed offset NCO_STATE_BYTES, so the oscillator blob is taken
// to be exactly that long.
void tail_get(const nco* lo, const RateConverter* rc, uint8_t* p) {
    nco_get_state(lo, p);
    RateConverter_get_state(rc, p + NCO_STATE_BYTES);
}

// n counts bytes from the start of the tail. && short-circuits, so the converter blob is not
// examined once the oscillator blob fails.
bool tail_check(const nco* lo, const RateConverter* rc, const uint8_t* p, size_t n) {
    return nco_check_state(lo, p, NCO_STATE_BYTES) == OV_OK &&
           RateConverter_check_state(rc, p + NCO_STATE_BYTES, n - NCO_STATE_BYTES) == OV_OK;
}

// Return codes are ignored here; callers reach this only after tail_check has passed on the same
// bytes.
void tail_set(nco* lo, RateConverter* rc, const uint8_t* p, size_t n) {
    nco_set_state(lo, p, NCO_STATE_BYTES);
    RateConverter_set_state(rc, p + NCO_STATE_BYTES, n - NCO_STATE_BYTES);
}

// Header and the repeated construction ratio, compared exactly.
bool head_check(const uint8_t* p, size_t len, const char* magic, size_t expect, double ratio) {
    // The header check is given the exact expected length, so a truncated blob is refused before
    // the ratio is read.
    if (!ov_blob_check_hdr(p, len, magic, DDC_VERSION, expect)) return false;
    ov_rd r{p};
    // Exact double equality: a blob from a converter built with even a slightly different ratio is
    // refused.
    return r.f64() == ratio;
}

void head_get(uint8_t* p, const char* magic, size_t len, double ratio) {
    ov_blob_write_hdr(p, magic, DDC_VERSION, len);
    ov_wr w{p};
    w.f64(ratio);
}

}  // namespace

Ddc* Ddc_create(double lo_freq, double ratio, int32_t pulse, double beta, uint64_t span, double m_out,
                uint64_t num_phases) {
    // !(ratio > 0.0) also rejects NaN, which every ordered comparison fails.
    if (pulse == MPSK_RX_PULSE_NONE || !(ratio > 0.0)) return nullptr;
    // calloc leaves lo and rc NULL, so Ddc_destroy can free a half-built object after a later step
    // fails.
    Ddc* d = (Ddc*)std::calloc(1, sizeof(Ddc));
    if (!d) return nullptr;
    d->lo = nco_create(lo_freq);
    // The converter is attempted only when the oscillator exists, so the single NULL test on rc
    // covers both failures.
    d->rc = d->lo ? RateConverter_create_matched(ratio, 1, pulse, beta, span, m_out, num_phases) : nullptr;
    if (!d->rc) {
        Ddc_destroy(d);
        return nullptr;
    }
    d->short_iandd = d->rc->short_iandd;
    return d;
}

Ddcr* Ddcr_create(double lo_freq, double b, int32_t pulse, double beta, uint64_t span, double m_out,
                  uint64_t num_phases) {
    // Written so that NaN also fails. The converter runs after the halfband, which halves the
    // rate, so it gets 2b: b = 0.2 gives a ratio of 0.4.
    if (!(b > 0.0 && b < 0.5)) return nullptr;
    Ddcr* d = (Ddcr*)std::calloc(1, sizeof(Ddcr));
    if (!d) return nullptr;
    d->b = b;
    // The 19-tap table is scaled and sign-folded inside halfband_r2c_create; the shared table
    // itself is not changed.
    d->hb = halfband_r2c_create(19, halfband_taps19);
    d->lo = d->hb ? nco_create(lo_freq) : nullptr;
    if (d->lo)
        d->rc = pulse == MPSK_RX_PULSE_NONE
                    ? RateConverter_create(2.0 * b, 0)
                    : RateConverter_create_matched(2.0 * b, 1, pulse, beta, span, m_out, num_phases);
    // rc is still NULL from calloc when either hb or lo failed, so this one test catches every
    // failure.
    if (!d->rc) {
        Ddcr_destroy(d);
        return nullptr;
    }
    d->short_iandd = d->rc->short_iandd;
    return d;
}

Ddcr* Ddcr_create_matched(double lo_freq, double b, int32_t pulse, double beta, uint64_t span,
                          double m_out, uint64_t num_phases) {
    // This is the only difference from Ddcr_create: the plain-converter branch is refused.
    if (pulse == MPSK_RX_PULSE_NONE) return nullptr;
    return Ddcr_create(lo_freq, b, pulse, beta, span, m_out, num_phases);
}

// Each part is freed whether or not it was built, because the destroy calls are given NULL for
// missing parts.
void Ddc_destroy(Ddc* d) {
    if (!d) return;
    std::free(d->lo);
    RateConverter_destroy(d->rc);
    std::free(d);
}

void Ddcr_destroy(Ddcr* d) {
    if (!d) return;
    halfband_destroy(d->hb);
    std::free(d->lo);
    RateConverter_destroy(d->rc);
    std::free(d);
}

void Ddc_reset(Ddc* d) {
    nco_reset(d->lo);
    RateConverter_reset(d->rc);
}

void Ddcr_reset(Ddcr* d) {
    halfband_r2c_reset(d->hb);
    nco_reset(d->lo);
    RateConverter_reset(d->rc);
}

// freq is in cycles per sample at the oscillator's rate, which for Ddcr is half the real input
// rate.
void Ddc_set_lo_freq(Ddc* d, double freq) { nco_set_freq(d->lo, freq); }
void Ddcr_set_lo_freq(Ddcr* d, double freq) { nco_set_freq(d->lo, freq); }

uint64_t Ddc_push(Ddc* d, cf32 x, double rate_ctrl, double freq_ctrl, cf32* out, uint64_t cap,
                  cf32* mix_out, int32_t* mix_valid, cf32* tap_out, int32_t* tap_valid) {
    return ov_ddc::push(d, x, rate_ctrl, freq_ctrl, out, cap, mix_out, mix_valid, tap_out, tap_valid);
}

uint64_t Ddcr_push(Ddcr* d, float x, double rate_ctrl, double freq_ctrl, cf32* out, uint64_t cap,
                   cf32* mix_out, int32_t* mix_valid, cf32* tap_out, int32_t* tap_valid) {
    return ov_ddc::push_r(d, x, rate_ctrl, freq_ctrl, out, cap, mix_out, mix_valid, tap_out, tap_valid);
}

int Ddc_clipped(const Ddc* d) { return RateConverter_clipped(d->rc); }
int Ddcr_clipped(const Ddcr* d) { return RateConverter_clipped(d->rc); }

int Ddc_set_telemetry(Ddc* d, ov_tlm* tlm, const char* prefix, uint32_t decim) {
    return RateConverter_set_telemetry(d->rc, tlm, prefix, decim);
}
int Ddcr_set_telemetry(Ddcr* d, ov_tlm* tlm, const char* prefix, uint32_t decim) {
    return RateConverter_set_telemetry(d->rc, tlm, prefix, decim);
}

size_t Ddc_state_bytes(const Ddc* d) { return FIXED + tail_bytes(d->rc); }

// out must hold Ddc_state_bytes(d) bytes. The ratio is read back from the converter, so
// check_state compares it with the same source.
size_t Ddc_get_state(const Ddc* d, uint8_t* out) {
    const size_t len = Ddc_state_bytes(d);
    head_get(out, DDC_MAGIC, len, d->rc->ratio);
    tail_get(d->lo, d->rc, out + FIXED);
    return len;
}

// expect - FIXED is the tail length. The header check has already tied len to expect.
int Ddc_check_state(const Ddc* d, const uint8_t* p, size_t len) {
    const size_t expect = Ddc_state_bytes(d);
    return head_check(p, len, DDC_MAGIC, expect, d->rc->ratio) &&
                   tail_check(d->lo, d->rc, p + FIXED, expect - FIXED)
               ? OV_OK
               : OV_EINVAL;
}

// Nothing is written until the whole blob has passed, so a refused restore leaves lo and rc as
// they were.
int Ddc_set_state(Ddc* d, const uint8_t* p, size_t len) {
    if (Ddc_check_state(d, p, len) != OV_OK) return OV_EINVAL;
    tail_set(d->lo, d->rc, p + FIXED, len - FIXED);
    return OV_OK;
}

// Layout: header and b, then the halfband blob, then the oscillator and converter tail.
size_t Ddcr_state_bytes(const Ddcr* d) {
    return FIXED + halfband_r2c_state_bytes(d->hb) + tail_bytes(d->rc);
}

size_t Ddcr_get_state(const Ddcr* d, uint8_t* out) {
    const size_t len = Ddcr_state_bytes(d);
    // Ddcr records b rather than the converter's ratio of 2b.
    head_get(out, DDCR_MAGIC, len, d->b);
    // The tail's offset is the halfband blob length that was actually written.
    const size_t hbn = halfband_r2c_get_state(d->hb, out + FIXED);
    tail_get(d->lo, d->rc, out + FIXED + hbn);
    return len;
}

int Ddcr_check_state(const Ddcr* d, const uint8_t* p, size_t len) {
    const size_t expect = Ddcr_state_bytes(d);
    // The halfband's share is sized from this object, so a blob from a halfband of another length
    // fails the overall length check.
    const size_t hbn = halfband_r2c_state_bytes(d->hb);
    return head_check(p, len, DDCR_MAGIC, expect, d->b) &&
                   halfband_r2c_check_state(d->hb, p + FIXED, hbn) == OV_OK &&
                   tail_check(d->lo, d->rc, p + FIXED + hbn, expect - FIXED - hbn)
               ? OV_OK
               : OV_EINVAL;
}

int Ddcr_set_state(Ddcr* d, const uint8_t* p, size_t len) {
    if (Ddcr_check_state(d, p, len) != OV_OK) return OV_EINVAL;
    const size_t hbn = halfband_r2c_state_bytes(d->hb);
    // The halfband is restored first, at the same offsets check_state validated.
    halfband_r2c_set_state(d->hb, p + FIXED, hbn);
    tail_set(d->lo, d->rc, p + FIXED + hbn, len - FIXED - hbn);
    return OV_OK;
}
