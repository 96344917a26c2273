#include "resample/rate_converter.h"
#include "resample/rate_converter_push.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char RCVT_MAGIC[4] = {'R', 'C', 'V', 'T'};
constexpr uint16_t RCVT_VERSION = 2;

constexpr double LOG2E = 1.4426950408889634;
constexpr double PI = 3.14159265358979323846;

rateconv_plan_entry resamp_entry(double ratio) { return {RATECONV_STAGE_RESAMP, 0, ratio, 0}; }
rateconv_plan_entry halfband_entry() { return {RATECONV_STAGE_HALFBAND, 0, 0.0, 0}; }
rateconv_plan_entry cic_entry(uint32_t R, int32_t comp) {
    return {RATECONV_STAGE_CIC, (int32_t)R, 0.0, comp};
}

// 2^k for a whole k >= 0, capped at the CIC's largest decimation 2^11; k
// stays in double so that a huge exponent never reaches a shift.
uint32_t cic_factor(double k) { return k >= 11.0 ? 2048u : (1u << (uint32_t)k); }

void destroy_stage(int32_t kind, void* s) {
    if (!s) return;
    switch (kind) {
    case RATECONV_STAGE_HALFBAND:
        halfband_destroy((halfband*)s);
        break;
    case RATECONV_STAGE_CIC: {
        cic_stage* cs = (cic_stage*)s;
        cic_destroy(cs->cic);
        fir_destroy(cs->comp_fir);
        std::free(cs);
        break;
    }
    case RATECONV_STAGE_RESAMP:
        resamp_destroy((resamp*)s);
        break;
    default:
        break;
    }
}

cic_stage* cic_stage_create(uint32_t R, int32_t comp) {
    cic_stage* cs = (cic_stage*)std::calloc(1, sizeof(cic_stage));
    if (!cs) return nullptr;
    cs->R = R;
    cs->comp = comp ? 1 : 0;
    cs->cic = cic_create(R);
    bool ok = cs->cic != nullptr;
    if (ok && cs->comp) {
        double d[RATECONV_COMP_TAPS];
        float t[RATECONV_COMP_TAPS];
        cic_design_comp(d, CIC_ORDER, R, RATECONV_COMP_TAPS);
        for (uint32_t i = 0; i < RATECONV_COMP_TAPS; ++i) t[i] = (float)d[i];
        cs->comp_fir = fir_create(t, RATECONV_COMP_TAPS);
        ok = cs->comp_fir != nullptr;
    }
    if (!ok) {
        destroy_stage(RATECONV_STAGE_CIC, cs);
        return nullptr;
    }
    return cs;
}

// Root-raised cosine at t symbols, with its two removable singularities.
double rrc_pulse(double beta, double t) {
    if (std::fabs(t) < 1e-9) return 1.0 + beta * (4.0 / PI - 1.0);
    if (beta > 0.0 && std::fabs(std::fabs(t) - 1.0 / (4.0 * beta)) < 1e-9) {
        double a = PI / (4.0 * beta);
        return (beta / std::sqrt(2.0)) *
               ((1.0 + 2.0 / PI) * std::sin(a) + (1.0 - 2.0 / PI) * std::cos(a));
    }
    double q = 4.0 * beta * t;
    return (std::sin(PI * t * (1.0 - beta)) + q * std::cos(PI * t * (1.0 + beta))) /
           (PI * t * (1.0 - q * q));
}

inline bool in_rect(double t) { return t >= -0.5 && t < 0.5; }

// Rectangle tap of an arm whose delay is u = k + j/num_phases input samples
// (tap k, arm j): the part of input period (u - 1, u] that lies inside the
// symbol window (0, sps_in].  Interior taps are 1, the two edge taps carry
// the fractional overlap, so each arm integrates and dumps a symbol window
// starting at its own fractional delay and the arms interpolate; arm 0 of an
// integer sps_in is the window of whole samples.  Exact for integer sps_in
// (u and u - 1 are exact in double for a power-of-two num_phases).
double rect_overlap(double u, double sps_in) {
    const double w = std::fmin(u, sps_in) - std::fmax(u - 1.0, 0.0);
    return w > 0.0 ? w : 0.0;
}

// The terminal stage of a matched converter: the pulse at num_phases
// fractional delays per input (the RRC sampled, the rectangle integrated over
// each input period), normalised by its own energy (for the rectangle the
// whole samples of arm 0, so that an integer sps_in gives every arm unit
// gain), with the CIC compensator (when one is due) convolved in.  Sets sps_in, pulse_energy and
// agc_ref_db.  NULL when the bank would exceed its caps or memory runs out.
resamp* build_matched(RateConverter* rc, double g, const double* comp_taps) {
    if (!(g > 0.0)) return nullptr;
    const double sps_in = rc->m_out / g;
    const double h = 1.0 / sps_in;
    const double M0 = rc->pulse == MPSK_RX_PULSE_RRC ? (double)rc->span : 0.5;
    // Sized in double first: a huge span or rate must fail here, not wrap.
    const double m_d = std::ceil((2.0 * M0 + h) * sps_in);
    const uint64_t extra = comp_taps ? RATECONV_COMP_TAPS - 1 : 0;
    if (!(m_d >= 0.0) || !(m_d + 1.0 + (double)extra <= (double)RATECONV_MAX_ARM_TAPS)) return nullptr;
    const uint64_t m = (uint64_t)m_d;
    const uint64_t T = m + 1 + extra;
    const uint64_t P = rc->num_phases;
    size_t n;
    if (!ov_mul_ok(P, T, &n) || n > RATECONV_MAX_BANK) return nullptr;
    float* bank = (float*)std::calloc(n, sizeof(float));
    if (!bank) return nullptr;

    const double arm_step = (double)P * sps_in;
    const bool rect = rc->pulse == MPSK_RX_PULSE_IANDD;
    for (uint64_t j = 0; j < P; ++j) {
        float* arm = bank + j * T;
        const double t0 = M0 - (double)j / arm_step;
        const double f = (double)j / (double)P;
        for (uint64_t k = 0; k <= m; ++k) {
            const double p = rect ? rect_overlap((double)k + f, sps_in) : rrc_pulse(rc->beta, t0 - (double)k * h);
            if (!comp_taps) {
                arm[k] = (float)p;
            } else {
                for (uint32_t l = 0; l < RATECONV_COMP_TAPS; ++l) arm[k + l] += (float)(comp_taps[l] * p);
            }
        }
    }

    double energy = 0.0;
    for (uint64_t k = 0; k <= m; ++k) {
        const double t = M0 - (double)k * h;
        if (rc->pulse == MPSK_RX_PULSE_IANDD) {
            energy += in_rect(t) ? 1.0 : 0.0;
        } else {
            const double p = rrc_pulse(rc->beta, t);
            energy += p * p;
        }
    }
    const float s = (float)(energy > 0.0 ? 1.0 / energy : 1.0);
    for (size_t i = 0; i < n; ++i) bank[i] *= s;

    resamp* r = resamp_create_owned(P, T, bank, g);  // frees the bank on failure
    if (r) {
        rc->sps_in = sps_in;
        rc->pulse_energy = energy;
        rc->agc_ref_db = (energy > 0.0 && sps_in > 0.0) ? 10.0 * std::log10(energy / sps_in) : 0.0;
    }
    return r;
}

// The blob members in order: each stage's blob(s), then the AGC's.  The
// visitor gets the member's kind, record and live blob size and returns
// false to stop the walk.
enum MemberKind { M_HALFBAND, M_CIC, M_FIR, M_RESAMP, M_AGC };

template <class F> bool for_each_member(const RateConverter* rc, F&& f) {
    for (int32_t i = 0; i < rc->n_stages; ++i) {
        void* s = rc->stage[i];
        switch (rc->kind[i]) {
        case RATECONV_STAGE_HALFBAND:
            if (!f(M_HALFBAND, s, halfband_state_bytes((halfband*)s))) return false;
            break;
        case RATECONV_STAGE_CIC: {
            cic_stage* cs = (cic_stage*)s;
            if (!f(M_CIC, (void*)cs->cic, cic_state_bytes(cs->cic))) return false;
            if (cs->comp_fir && !f(M_FIR, (void*)cs->comp_fir, fir_state_bytes(cs->comp_fir))) return false;
            break;
        }
        case RATECONV_STAGE_RESAMP:
            if (!f(M_RESAMP, s, resamp_state_bytes((resamp*)s))) return false;
            break;
        default:
            return false;
        }
    }
    if (rc->agc && !f(M_AGC, (void*)rc->agc, agc_state_bytes(rc->agc))) return false;
    return true;
}

// Checks a member's blob, or (apply) restores it after the same checks.
int member_restore(MemberKind k, void* s, const uint8_t* p, size_t len, bool apply) {
    switch (k) {
    case M_HALFBAND:
        return apply ? halfband_set_state((halfband*)s, p, len) : halfband_check_state((halfband*)s, p, len);
    case M_CIC: return apply ? cic_set_state((cic*)s, p, len) : cic_check_state((cic*)s, p, len);
    case M_FIR: return apply ? fir_set_state((fir*)s, p, len) : fir_check_state((fir*)s, p, len);
    case M_RESAMP: return apply ? resamp_set_state((resamp*)s, p, len) : resamp_check_state((resamp*)s, p, len);
    case M_AGC:
        // Nothing changes the AGC's configuration after it is enabled: the
        // nested checks hold it to its own.
        return apply ? agc_set_state_nested((agc_state_t*)s, p, len)
                     : agc_check_state_nested((agc_state_t*)s, p, len);
    }
    return OV_EINVAL;
}

// Walks the members at their live offsets, checking or restoring each.
bool members_restore(const RateConverter* rc, const uint8_t* p, bool apply) {
    size_t off = OV_BLOB_HDR_SIZE;
    return for_each_member(rc, [&](MemberKind k, void* s, size_t n) {
        if (member_restore(k, s, p + off, n, apply) != OV_OK) return false;
        off += n;
        return true;
    });
}

void member_get(MemberKind k, const void* s, uint8_t* p) {
    switch (k) {
    case M_HALFBAND: halfband_get_state((const halfband*)s, p); break;
    case M_CIC: cic_get_state((const cic*)s, p); break;
    case M_FIR: fir_get_state((const fir*)s, p); break;
    case M_RESAMP: resamp_get_state((const resamp*)s, p); break;
    case M_AGC: agc_get_state((const agc_state_t*)s, p); break;
    }
}

}  // namespace

int RateConverter_plan(double x, int32_t comp, int32_t matched, rateconv_plan_entry out[3], double m_out) {
    if (!(x > 0.0)) return 0;  // NaN too
    int n = 0;
    const double a = 1.0 / x;
    if (x >= 1.0 || a < 2.0) {
        out[n++] = resamp_entry(x);
        return n;
    }
    const double b = std::log(a) * LOG2E;
    const double k = std::round(b);  // half away from zero
    if (std::fabs(b - k) < 1e-9) {
        double d;
        if (k == 1.0) {
            out[n++] = halfband_entry();
            d = 2.0;
        } else if (k == 2.0) {
            out[n++] = halfband_entry();
            out[n++] = halfband_entry();
            d = 4.0;
        } else {
            uint32_t R = cic_factor(k);
            out[n++] = cic_entry(R, comp);
            d = (double)R;
        }
        if (!matched && a == d) return n;
        out[n++] = resamp_entry(x * d);
        return n;
    }
    if (a >= 8.0) {
        const double c0 = std::floor(b);
        const uint32_t R_low = cic_factor(c0), R_high = cic_factor(c0 + 1.0);
        const double e = (double)R_low * x, g = (double)R_high * x;
        uint32_t R = std::fabs(std::log2(e)) <= std::fabs(std::log2(g)) ? R_low : R_high;
        // The matched filter and the timing detector behind it need at least
        // 2 samples per symbol; R_low always leaves at least m_out.
        if (matched && m_out > 0.0 && m_out / g < 2.0) R = R_low;
        out[n++] = cic_entry(R, comp);
        const double rem = (double)R * x;
        if (matched || !(std::fabs(rem - 1.0) <= 1e-6)) out[n++] = resamp_entry(rem);
        return n;
    }
    out[n++] = resamp_entry(x);
    return n;
}

int RateConverter_build(RateConverter* rc, const rateconv_plan_entry* e, uint32_t count) {
    if (!rc || !e || count == 0 || count > RATECONV_MAX_STAGES) return 0;
    RateConverter_free_stages(rc);
    const bool matched = rc->pulse != MPSK_RX_PULSE_NONE;

    // The droop compensator of a matched converter's CIC goes into its bank.
    double comp_taps[RATECONV_COMP_TAPS];
    bool fold_comp = false;
    if (matched && rc->comp) {
        for (uint32_t i = 0; i < count; ++i)
            if (e[i].kind == RATECONV_STAGE_CIC) {
                cic_design_comp(comp_taps, CIC_ORDER, (uint32_t)e[i].R, RATECONV_COMP_TAPS);
                fold_comp = true;
            }
    }

    for (uint32_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        void* s = nullptr;
        switch (e[i].kind) {
        case RATECONV_STAGE_RESAMP:
            if (matched && last)
                s = build_matched(rc, e[i].ratio, fold_comp ? comp_taps : nullptr);
            else if (last)  // run per sample: when it decimates, it must band-limit itself
                s = resamp_create_bandlimited(e[i].ratio);
            else
                s = resamp_create(e[i].ratio);
            break;
        case RATECONV_STAGE_CIC:
            // cic_create refuses any R but a power of two in [2, 2048].
            if (!(matched && last)) s = cic_stage_create((uint32_t)e[i].R, e[i].comp);
            break;
        case RATECONV_STAGE_HALFBAND:
            if (!(matched && last)) s = halfband_create(19, halfband_taps19);
            break;
        default:
            break;
        }
        if (!s) {
            RateConverter_free_stages(rc);
            return 0;
        }
        rc->kind[i] = e[i].kind;
        rc->stage[i] = s;
        rc->n_stages = (int32_t)(i + 1);
    }
    return 1;
}

void RateConverter_free_stages(RateConverter* rc) {
    if (!rc) return;
    for (uint32_t i = 0; i < RATECONV_MAX_STAGES; ++i) {
        destroy_stage(rc->kind[i], rc->stage[i]);
        rc->stage[i] = nullptr;
    }
    rc->n_stages = 0;
    std::free(rc->scratch_a);
    std::free(rc->scratch_b);
    rc->scratch_a = rc->scratch_b = nullptr;
    rc->scratch_cap = 0;
}

void RateConverter_destroy(RateConverter* rc) {
    if (!rc) return;
    RateConverter_free_stages(rc);
    agc_destroy(rc->agc);
    std::free(rc);
}

static RateConverter* new_converter(double ratio, int32_t comp) {
    RateConverter* rc = (RateConverter*)std::calloc(1, sizeof(RateConverter));
    if (!rc) return nullptr;
    rc->ratio = ratio;
    rc->comp = comp;
    return rc;
}

static RateConverter* plan_and_build(RateConverter* rc, int32_t matched) {
    rateconv_plan_entry plan[RATECONV_MAX_STAGES];
    int n = RateConverter_plan(rc->ratio, rc->comp, matched, plan, rc->m_out);
    if (matched)
        for (int i = 0; i < n; ++i) plan[i].comp = 0;
    if (n <= 0 || !RateConverter_build(rc, plan, (uint32_t)n)) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    return rc;
}

RateConverter* RateConverter_create(double ratio, int32_t comp) {
    if (!(ratio > 0.0)) return nullptr;
    RateConverter* rc = new_converter(ratio, comp);
    if (!rc) return nullptr;
    rc->pulse = MPSK_RX_PULSE_NONE;
    return plan_and_build(rc, 0);
}

RateConverter* RateConverter_create_matched(double ratio, int32_t comp, int32_t pulse, double beta,
                                            uint64_t span, double m_out, uint64_t num_phases) {
    if ((pulse != MPSK_RX_PULSE_IANDD && pulse != MPSK_RX_PULSE_RRC) || num_phases < 2 ||
        (num_phases & (num_phases - 1)) != 0 || !(m_out > 0.0) || span == 0 ||
        !(beta >= 0.0 && beta <= 1.0) || !(ratio > 0.0))
        return nullptr;
    RateConverter* rc = new_converter(ratio, comp);
    if (!rc) return nullptr;
    rc->pulse = pulse;
    rc->beta = beta;
    rc->span = span;
    rc->m_out = m_out;
    rc->num_phases = num_phases;
    rc->short_iandd = (pulse == MPSK_RX_PULSE_IANDD && m_out < 4.0) ? 1 : 0;
    return plan_and_build(rc, 1);
}

uint64_t RateConverter_run_stage(int32_t kind, void* stage, const cf32* in, uint64_t n_in, cf32* out,
                                 uint64_t cap) {
    switch (kind) {
    case RATECONV_STAGE_HALFBAND:
        return halfband_execute((halfband*)stage, in, n_in, out, cap);
    case RATECONV_STAGE_RESAMP:
        return resamp_execute((resamp*)stage, in, n_in, out, cap);
    case RATECONV_STAGE_CIC: {
        cic_stage* cs = (cic_stage*)stage;
        uint64_t n = cic_execute(cs->cic, in, n_in, out, cap);
        if (n && cs->comp_fir) fir_execute(cs->comp_fir, out, n, out);
        return n;
    }
    default:
        return 0;
    }
}

uint64_t RateConverter_push_tap(RateConverter* rc, cf32 x, double rate_ctrl, cf32* out, uint64_t cap,
                                cf32* tap_out, int32_t* tap_valid) {
    return ov_rateconv::push_tap(rc, x, rate_ctrl, out, cap, tap_out, tap_valid);
}

uint64_t RateConverter_push(RateConverter* rc, cf32 x, double rate_ctrl, cf32* out, uint64_t cap) {
    return RateConverter_push_tap(rc, x, rate_ctrl, out, cap, nullptr, nullptr);
}

int RateConverter_enable_agc(RateConverter* rc, double bn, double alpha) {
    if (!rc || rc->pulse == MPSK_RX_PULSE_NONE || !(bn > 0.0) || !(alpha > 0.0 && alpha <= 1.0) ||
        !(rc->sps_in > 0.0))
        return OV_EINVAL;
    agc_state_t* a = agc_create(rc->agc_ref_db, bn / rc->sps_in, alpha);
    if (!a) return OV_EINVAL;
    a->gain_update_period = AGC_DECIM_DEFAULT;
    // Attach before installing, so that a failed registration leaves the
    // previous AGC in place.
    if (rc->tlm && agc_set_telemetry(a, rc->tlm, rc->prefix, rc->decim) != OV_OK) {
        agc_destroy(a);
        return OV_EINVAL;
    }
    agc_destroy(rc->agc);
    rc->agc = a;
    rc->agc_bn = bn;
    rc->agc_alpha = alpha;
    return OV_OK;
}

double RateConverter_agc_gain_db(const RateConverter* rc) {
    return rc->agc ? agc_applied_gain_db(rc->agc) : 0.0;
}

int RateConverter_set_telemetry(RateConverter* rc, ov_tlm* tlm, const char* prefix, uint32_t decim) {
    if (!tlm) {
        rc->tlm = nullptr;
        if (rc->agc) agc_set_telemetry(rc->agc, nullptr, nullptr, 0);
        return OV_OK;
    }
    if (decim == 0) return OV_EINVAL;
    if (rc->agc) {
        int st = agc_set_telemetry(rc->agc, tlm, prefix, decim);
        if (st != OV_OK) return st;
    }
    std::snprintf(rc->prefix, sizeof rc->prefix, "%s", prefix ? prefix : "agc");
    rc->decim = decim;
    rc->tlm = tlm;
    return OV_OK;
}

int RateConverter_clipped(const RateConverter* rc) {
    for (int32_t i = 0; i < rc->n_stages; ++i)
        if (rc->kind[i] == RATECONV_STAGE_CIC && ((const cic_stage*)rc->stage[i])->cic->clipped) return 1;
    return 0;
}

void RateConverter_reset(RateConverter* rc) {
    for (int32_t i = 0; i < rc->n_stages; ++i) {
        void* s = rc->stage[i];
        switch (rc->kind[i]) {
        case RATECONV_STAGE_HALFBAND:
            halfband_reset((halfband*)s);
            break;
        case RATECONV_STAGE_CIC:
            cic_reset(((cic_stage*)s)->cic);
            if (((cic_stage*)s)->comp_fir) fir_reset(((cic_stage*)s)->comp_fir);
            break;
        case RATECONV_STAGE_RESAMP:
            resamp_reset((resamp*)s);
            break;
        default:
            break;
        }
    }
    if (rc->agc) agc_reset(rc->agc);
}

size_t RateConverter_state_bytes(const RateConverter* rc) {
    size_t total = OV_BLOB_HDR_SIZE;
    for_each_member(rc, [&](MemberKind, void*, size_t n) {
        total += n;
        return true;
    });
    return total;
}

size_t RateConverter_get_state(const RateConverter* rc, uint8_t* out) {
    const size_t len = RateConverter_state_bytes(rc);
    ov_blob_write_hdr(out, RCVT_MAGIC, RCVT_VERSION, len);
    size_t off = OV_BLOB_HDR_SIZE;
    for_each_member(rc, [&](MemberKind k, void* s, size_t n) {
        member_get(k, s, out + off);
        off += n;
        return true;
    });
    return len;
}

int RateConverter_check_state(const RateConverter* rc, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, RCVT_MAGIC, RCVT_VERSION, RateConverter_state_bytes(rc)))
        return OV_EINVAL;
    // Members are located by the live sizes; each checks its own header,
    // size and fields.  Checking changes nothing.
    return members_restore(rc, p, false) ? OV_OK : OV_EINVAL;
}

int RateConverter_set_state(RateConverter* rc, const uint8_t* p, size_t len) {
    if (RateConverter_check_state(rc, p, len) != OV_OK) return OV_EINVAL;
    // Every member has passed its check, so none refuses now.
    return members_restore(rc, p, true) ? OV_OK : OV_EINVAL;
}
