// C ABI over the rate converter and the down-converters for the ctypes tests.
#include <cstdlib>

#include "resample/ddc.h"
#include "resample/rate_converter.h"

// Exports each entry point with C linkage and default visibility, so the ctypes tests can look it
// up by its plain name.
#define OV_T extern "C" __attribute__((visibility("default")))

namespace {
RateConverter* R(void* p) { return (RateConverter*)p; }
Ddc* DC(void* p) { return (Ddc*)p; }
Ddcr* DR(void* p) { return (Ddcr*)p; }
// Returns stage i only when i is among the built stages and its kind is the one asked for,
// otherwise null. The accessors below turn that null into 0, -1 or -1.0, so asking for the wrong
// index or kind gives a sentinel instead of reading the stage as the wrong struct.
void* stage_of(void* rc, int i, int kind) {
    if (i < 0 || i >= R(rc)->n_stages || R(rc)->kind[i] != kind) return nullptr;
    return R(rc)->stage[i];
}
}  // namespace

// ---- planning and construction ---------------------------------------------
OV_T int t_rc_plan(double x, int comp, int matched, int32_t* kind, int32_t* Rs, double* ratio,
                   int32_t* comps) {
    // RateConverter_plan writes at most three entries, so each caller array needs room for three.
    // m_out keeps its default of 0, so a matched plan made here gets no floor of 2 input samples
    // per symbol on its CIC.
    rateconv_plan_entry e[3];
    int n = RateConverter_plan(x, comp, matched, e);
    for (int i = 0; i < n; ++i) {
        kind[i] = e[i].kind;
        Rs[i] = e[i].R;
        ratio[i] = e[i].ratio;
        comps[i] = e[i].comp;
    }
    return n;
}
OV_T void* t_rc_create(double ratio, int comp) { return RateConverter_create(ratio, comp); }
OV_T void* t_rc_create_matched(double ratio, int comp, int pulse, double beta, uint64_t span,
                               double m_out, uint64_t num_phases) {
    return RateConverter_create_matched(ratio, comp, pulse, beta, span, m_out, num_phases);
}
// Builds a caller's plan into a fresh record (pulse 2 plain, else matched
// with the given bank parameters); NULL when the build fails.
OV_T void* t_rc_build(int pulse, double m_out, uint64_t num_phases, const int32_t* kind,
                      const int32_t* Rs, const double* ratio, uint32_t count) {
    // calloc zeroes the record, so n_stages starts at 0 and every stage pointer, agc and tlm start
    // null. The failure check below reads exactly those zeros.
    RateConverter* rc = (RateConverter*)std::calloc(1, sizeof(RateConverter));
    if (!rc) return nullptr;
    rc->pulse = pulse;
    rc->m_out = m_out;
    // span is fixed at 4 and beta stays at calloc's 0. Per the comment above, pulse 2 asks for a
    // plain converter and any other value for a matched one.
    rc->span = 4;
    rc->num_phases = num_phases;
    rateconv_plan_entry e[8];
    // Copies at most eight of the caller's entries, each with its compensation flag set to 0.
    for (uint32_t i = 0; i < count && i < 8; ++i) e[i] = {kind[i], Rs[i], ratio[i], 0};
    if (!RateConverter_build(rc, e, count)) {
        // After a failed build, every stage built so far must already be gone. ok is 1 only when
        // the record shows no stages and a null first slot.
        int ok = rc->n_stages == 0 && rc->stage[0] == nullptr;
        RateConverter_destroy(rc);
        // The record is already destroyed here. The sentinel 1 only lets the test tell a failure
        // that left stages behind from a clean one, so it must never be dereferenced.
        return ok ? nullptr : (void*)1;  // 1 flags a build that left stages behind
    }
    return rc;
}
OV_T void t_rc_destroy(void* rc) { RateConverter_destroy(R(rc)); }
OV_T int t_rc_n_stages(void* rc) { return R(rc)->n_stages; }
// Reads kind[i] with no check, so i must be below n_stages.
OV_T int t_rc_kind(void* rc, int i) { return R(rc)->kind[i]; }
OV_T uint32_t t_rc_cic_R(void* rc, int i) {
    cic_stage* s = (cic_stage*)stage_of(rc, i, RATECONV_STAGE_CIC);
    return s ? s->R : 0;
}
OV_T int t_rc_cic_has_comp(void* rc, int i) {
    cic_stage* s = (cic_stage*)stage_of(rc, i, RATECONV_STAGE_CIC);
    // -1 means stage i is not a CIC. Otherwise 1 or 0 tells whether a compensator was built.
    return s ? s->comp_fir != nullptr : -1;
}
OV_T double t_rc_resamp_ratio(void* rc, int i) {
    resamp* s = (resamp*)stage_of(rc, i, RATECONV_STAGE_RESAMP);
    // -1.0 can only mean stage i is not a resampler, because a built resampler's ratio is always
    // above 0.
    return s ? resamp_get_ratio(s) : -1.0;
}
OV_T uint64_t t_rc_resamp_taps(void* rc, int i) {
    resamp* s = (resamp*)stage_of(rc, i, RATECONV_STAGE_RESAMP);
    return s ? resamp_get_taps(s) : 0;
}
OV_T uint64_t t_rc_resamp_phases(void* rc, int i) {
    resamp* s = (resamp*)stage_of(rc, i, RATECONV_STAGE_RESAMP);
    return s ? s->num_phases : 0;
}
OV_T const float* t_rc_resamp_bank(void* rc, int i) {
    resamp* s = (resamp*)stage_of(rc, i, RATECONV_STAGE_RESAMP);
    return s ? s->bank : nullptr;
}
OV_T double t_rc_sps_in(void* rc) { return R(rc)->sps_in; }
OV_T double t_rc_pulse_energy(void* rc) { return R(rc)->pulse_energy; }
OV_T double t_rc_agc_ref_db(void* rc) { return R(rc)->agc_ref_db; }
OV_T int t_rc_short_iandd(void* rc) { return R(rc)->short_iandd; }
OV_T int t_rc_pulse(void* rc) { return R(rc)->pulse; }
OV_T double t_rc_ratio(void* rc) { return R(rc)->ratio; }
// Asks for RATECONV_COMP_TAPS coefficients, which is the length of the seven-tap compensator a
// cic_stage carries.
OV_T void t_cic_comp(double* out, uint32_t R_) { cic_design_comp(out, CIC_ORDER, R_, RATECONV_COMP_TAPS); }

// ---- processing ---------------------------------------------------------------
// Pushes n samples, each with cap_each room; the rate control is ctrl[i] or,
// without the array, ctrl0.  Optional per-push counts, taps and tap flags.
OV_T uint64_t t_rc_run(void* rc, const cf32* x, uint64_t n, const double* ctrl, double ctrl0, cf32* out,
                       uint64_t cap_each, uint64_t* counts, cf32* tap, int32_t* tap_valid) {
    // Outputs are packed. Push i writes at out + w, where w is the total so far, but gets the full
    // cap_each of room, so out must hold w plus cap_each at every step. Example: n = 3, cap_each =
    // 4, counts 1, 0, 2 put outputs at 0, then at 1 and 2, and the call returns 3.
    uint64_t w = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t k = RateConverter_push_tap(R(rc), x[i], ctrl ? ctrl[i] : ctrl0, out + w, cap_each,
                                            tap ? tap + i : nullptr, tap_valid ? tap_valid + i : nullptr);
        // counts[i] records the outputs of push i, so the test can split the packed output back by
        // input.
        if (counts) counts[i] = k;
        w += k;
    }
    return w;
}
OV_T uint64_t t_rc_push(void* rc, float re, float im, double ctrl, cf32* out, uint64_t cap) {
    return RateConverter_push(R(rc), cf32(re, im), ctrl, out, cap);
}
OV_T uint64_t t_rc_run_stage(void* rc, int i, const cf32* in, uint64_t n, cf32* out, uint64_t cap) {
    // Like t_rc_kind, this needs 0 <= i < n_stages.
    return RateConverter_run_stage(R(rc)->kind[i], R(rc)->stage[i], in, n, out, cap);
}
OV_T int t_rc_enable_agc(void* rc, double bn, double alpha) { return RateConverter_enable_agc(R(rc), bn, alpha); }
OV_T double t_rc_agc_gain_db(void* rc) { return RateConverter_agc_gain_db(R(rc)); }
OV_T void* t_rc_agc(void* rc) { return R(rc)->agc; }
// ref_db, loop_bw, alpha, gain_update_period, gain_db, update_count, agc_bn, agc_alpha
OV_T void t_rc_agc_info(void* rc, double* o) {
    // Dereferences agc with no check, so it may only be called after a successful enable, since
    // agc stays null until then.
    agc_state_t* a = R(rc)->agc;
    o[0] = a->ref_db;
    o[1] = a->loop_bw;
    o[2] = a->alpha;
    o[3] = (double)a->gain_update_period;
    o[4] = a->gain_db;
    o[5] = (double)a->update_count;
    o[6] = R(rc)->agc_bn;
    o[7] = R(rc)->agc_alpha;
}
// Null both when no AGC exists and when the AGC has no telemetry.
OV_T void* t_rc_agc_tlm(void* rc) { return R(rc)->agc ? (void*)R(rc)->agc->tlm : nullptr; }
OV_T void* t_rc_tlm(void* rc) { return R(rc)->tlm; }
OV_T const char* t_rc_prefix(void* rc) { return R(rc)->prefix; }
OV_T uint32_t t_rc_decim(void* rc) { return R(rc)->decim; }
OV_T int t_rc_set_telemetry(void* rc, void* tlm, const char* prefix, uint32_t decim) {
    return RateConverter_set_telemetry(R(rc), (ov_tlm*)tlm, prefix, decim);
}
OV_T int t_tlm_register(void* tlm, const char* name, uint32_t decim) {
    return ov_tlm_register_probe((ov_tlm*)tlm, name, decim);
}
OV_T int t_rc_clipped(void* rc) { return RateConverter_clipped(R(rc)); }
OV_T void t_rc_reset(void* rc) { RateConverter_reset(R(rc)); }
OV_T uint64_t t_rc_state_bytes(void* rc) { return RateConverter_state_bytes(R(rc)); }
OV_T uint64_t t_rc_get_state(void* rc, uint8_t* out) { return RateConverter_get_state(R(rc), out); }
OV_T int t_rc_check_state(void* rc, const uint8_t* p, uint64_t len) {
    return RateConverter_check_state(R(rc), p, len);
}
OV_T int t_rc_set_state(void* rc, const uint8_t* p, uint64_t len) {
    return RateConverter_set_state(R(rc), p, len);
}

// ---- down-converters ------------------------------------------------------------
OV_T void* t_ddc_create(double lo, double ratio, int pulse, double beta, uint64_t span, double m_out,
                        uint64_t np) {
    return Ddc_create(lo, ratio, pulse, beta, span, m_out, np);
}
OV_T void* t_ddcr_create(double lo, double b, int pulse, double beta, uint64_t span, double m_out,
                         uint64_t np) {
    return Ddcr_create(lo, b, pulse, beta, span, m_out, np);
}
OV_T void* t_ddcr_create_matched(double lo, double b, int pulse, double beta, uint64_t span,
                                 double m_out, uint64_t np) {
    return Ddcr_create_matched(lo, b, pulse, beta, span, m_out, np);
}
// real picks the record type: nonzero treats d as a Ddcr, zero as a Ddc. Every t_ddc_ call below
// follows the same rule.
OV_T void t_ddc_destroy(int real, void* d) {
    if (real) Ddcr_destroy(DR(d));
    else Ddc_destroy(DC(d));
}
OV_T void* t_ddc_rc(int real, void* d) { return real ? (void*)DR(d)->rc : (void*)DC(d)->rc; }
OV_T uint32_t t_ddc_lo_phase(int real, void* d) { return real ? DR(d)->lo->phase : DC(d)->lo->phase; }
OV_T double t_ddcr_b(void* d) { return DR(d)->b; }
OV_T int t_ddc_short_iandd(int real, void* d) { return real ? DR(d)->short_iandd : DC(d)->short_iandd; }
OV_T void t_ddc_reset(int real, void* d) {
    if (real) Ddcr_reset(DR(d));
    else Ddc_reset(DC(d));
}
OV_T void t_ddc_set_lo_freq(int real, void* d, double f) {
    if (real) Ddcr_set_lo_freq(DR(d), f);
    else Ddc_set_lo_freq(DC(d), f);
}
OV_T int t_ddc_clipped(int real, void* d) { return real ? Ddcr_clipped(DR(d)) : Ddc_clipped(DC(d)); }
OV_T int t_ddc_set_telemetry(int real, void* d, void* tlm, const char* prefix, uint32_t decim) {
    return real ? Ddcr_set_telemetry(DR(d), (ov_tlm*)tlm, prefix, decim)
                : Ddc_set_telemetry(DC(d), (ov_tlm*)tlm, prefix, decim);
}
// x is cf32 (complex) or f32 (real); controls are per sample when given.
OV_T uint64_t t_ddc_run(int real, void* d, const void* x, uint64_t n, const double* rate_ctrl,
                        const double* freq_ctrl, cf32* out, uint64_t cap_each, cf32* mix,
                        int32_t* mix_valid, cf32* tap, int32_t* tap_valid) {
    uint64_t w = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // A missing control array gives a control of 0 for every sample.
        double rc = rate_ctrl ? rate_ctrl[i] : 0.0, fc = freq_ctrl ? freq_ctrl[i] : 0.0;
        cf32* m = mix ? mix + i : nullptr;
        int32_t* mv = mix_valid ? mix_valid + i : nullptr;
        cf32* t = tap ? tap + i : nullptr;
        int32_t* tv = tap_valid ? tap_valid + i : nullptr;
        // Packs outputs the same way as t_rc_run: each push gets cap_each room at out + w. x is
        // read as floats when real and as cf32 otherwise, while mix and tap slots follow the input
        // index.
        w += real ? Ddcr_push(DR(d), ((const float*)x)[i], rc, fc, out + w, cap_each, m, mv, t, tv)
                  : Ddc_push(DC(d), ((const cf32*)x)[i], rc, fc, out + w, cap_each, m, mv, t, tv);
    }
    return w;
}
OV_T uint64_t t_ddc_state_bytes(int real, void* d) {
    return real ? Ddcr_state_bytes(DR(d)) : Ddc_state_bytes(DC(d));
}
OV_T uint64_t t_ddc_get_state(int real, void* d, uint8_t* out) {
    return real ? Ddcr_get_state(DR(d), out) : Ddc_get_state(DC(d), out);
}
OV_T int t_ddc_check_state(int real, void* d, const uint8_t* p, uint64_t len) {
    return real ? Ddcr_check_state(DR(d), p, len) : Ddc_check_state(DC(d), p, len);
}
OV_T int t_ddc_set_state(int real, void* d, const uint8_t* p, uint64_t len) {
    return real ? Ddcr_set_state(DR(d), p, len) : Ddc_set_state(DC(d), p, len);
}
