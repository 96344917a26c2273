#include "track/ratesync.h"

#include "resample/resamp_push.h"

#include <cstdlib>

namespace {
const char RATS_MAGIC[4] = {'R', 'A', 'T', 'S'};
constexpr uint16_t RATS_VERSION = 2;
}  // namespace

ratesync* ratesync_create(double sps, int32_t pulse, double beta, uint64_t span, uint64_t m, uint64_t num_phases,
                          double bn, double zeta, int32_t ted) {
    if (!(beta >= 0.0 && beta <= 1.0) || span < 1 || span > RATESYNC_MAX_SPAN || m < 2 || m > 8 || (m & 1) ||
        num_phases < 2 || num_phases > RATESYNC_MAX_PHASES || (num_phases & (num_phases - 1)) ||
        !(bn >= 0.0) || !(zeta > 0.0) || (pulse != MPSK_RX_PULSE_IANDD && pulse != MPSK_RX_PULSE_RRC) ||
        (ted != TED_GARDNER && ted != TED_DTTL) || !(sps >= (double)m))
        return nullptr;
    ratesync* r = (ratesync*)std::calloc(1, sizeof(ratesync));
    if (!r) return nullptr;
    r->pulse = pulse;
    r->beta = beta;
    r->span = span;
    r->num_phases = num_phases;
    r->cascade = RateConverter_create_matched((double)m / sps, 1, pulse, beta, span, (double)m, num_phases);
    if (!r->cascade) {
        std::free(r);
        return nullptr;
    }
    ratesync_loop_init(&r->loop, sps, m, bn, zeta, ted);
    ratesync_loop_bind(&r->loop, r->cascade);
    return r;
}

void ratesync_destroy(ratesync* r) {
    if (!r) return;
    RateConverter_destroy(r->cascade);
    std::free(r);
}

void ratesync_reset(ratesync* r) {
    RateConverter_reset(r->cascade);
    ratesync_loop_reset(&r->loop);
}

namespace {

// One terminal push: its outputs through the loop; the last symbol formed
// (a second one of the same sample overwrites the first) is written at
// out[count].  Returns whether the sample formed a symbol.
inline bool terminal_push(ratesync_loop* L, resamp* term, cf32 t, cf32* out, uint64_t count) {
    cf32 buf[4];
    const uint64_t k = ov_resamp::push_ctrl(term, t, L->ctrl, buf, 4);
    bool formed = false;
    for (uint64_t j = 0; j < k; ++j) {
        if (ratesync_step(L, buf[j])) {
            out[count] = buf[j];
            formed = true;
        }
    }
    if (formed && L->tlm) ratesync_loop_emit_telemetry(L);
    return formed;
}

constexpr uint64_t FRONT_CHUNK = 256;

}  // namespace

uint64_t ratesync_steps(ratesync* r, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    if (n == 0 || cap == 0) return 0;
    ratesync_loop* L = &r->loop;
    RateConverter* rc = r->cascade;
    uint64_t count = 0;
    const int32_t last = rc->n_stages - 1;
    if (cap < n || rc->agc || last < 0 || rc->kind[last] != RATECONV_STAGE_RESAMP) {
        // Sample by sample: input left once cap symbols are written stays unconsumed.
        cf32 buf[4];
        for (uint64_t i = 0; i < n && count < cap; ++i) {
            const uint64_t k = RateConverter_push(rc, impulse_blank(&L->blank, x[i]), L->ctrl, buf, 4);
            bool formed = false;
            for (uint64_t j = 0; j < k; ++j) {
                if (ratesync_step(L, buf[j])) {
                    out[count] = buf[j];
                    formed = true;
                }
            }
            if (formed) {
                ++count;
                if (L->tlm) ratesync_loop_emit_telemetry(L);
            }
        }
        return count;
    }
    // Every input can form one symbol at most, so cap >= n never stops the
    // loop early: the decimating stages in front of the matched stage, which
    // the rate control never reaches, run over whole chunks (the same
    // outputs as sample by sample), and each sample reaching the matched
    // stage is pushed with the control of the last strobe before it.
    resamp* term = (resamp*)rc->stage[last];
    // Left unset: the blanker writes all of c before it hands it on, and each
    // stage writes the outputs it counts into a or b before the next reads
    // them.
    blank_scratch<cf32, FRONT_CHUNK> sa, sb, sc;
    cf32 *a = sa.v, *b = sb.v, *c = sc.v;
    for (uint64_t i = 0; i < n; i += FRONT_CHUNK) {
        const uint64_t len = n - i < FRONT_CHUNK ? n - i : FRONT_CHUNK;
        // The chunk after next on its way into the cache while this one runs
        // through the stages, so that the blanker's pass over it does not
        // wait for it.
        if (n - i > 2 * FRONT_CHUNK) {
            const char* nx = (const char*)(x + i + 2 * FRONT_CHUNK);
            const uint64_t rest = n - i - 2 * FRONT_CHUNK;
            const uint64_t bytes = (rest < FRONT_CHUNK ? rest : FRONT_CHUNK) * sizeof(cf32);
            for (uint64_t o = 0; o < bytes; o += 64) __builtin_prefetch(nx + o);
        }
        // Outliers blanked at the input, ahead of every stage.
        const cf32* t = impulse_blank_run(&L->blank, x + i, c, len);
        uint64_t m = len;
        for (int32_t s = 0; s < last && m; ++s) {
            cf32* dst = (t == a) ? b : a;
            m = RateConverter_run_stage(rc->kind[s], rc->stage[s], t, m, dst, FRONT_CHUNK);
            t = dst;
        }
        for (uint64_t j = 0; j < m; ++j)
            if (terminal_push(L, term, t[j], out, count)) ++count;
    }
    return count;
}

void ratesync_configure(ratesync* r, double bn, double zeta) {
    if (!(bn >= 0.0) || !(zeta > 0.0)) return;
    r->loop.bn = bn;
    r->loop.zeta = zeta;
    loop_filter_configure(&r->loop.lf, bn, zeta, 1.0);
    ratesync_loop_derive(&r->loop);
}

void ratesync_set_bn(ratesync* r, double bn) {
    if (!(bn >= 0.0) || !(r->loop.zeta > 0.0)) return;
    r->loop.bn = bn;
    loop_filter_configure(&r->loop.lf, bn, r->loop.zeta, 1.0);
    ratesync_loop_derive(&r->loop);
}

void ratesync_configure_lock_raw(ratesync* r, uint64_t avgs, double up, double down, uint32_t n_up,
                                 uint32_t n_down) {
    ratesync_loop* L = &r->loop;
    L->avgs = avgs ? avgs : 1;
    lockdet_configure(&L->lock_det, up, down, n_up, n_down);
    L->lock_stat = 0.0;
    L->look_sum = 0.0;
    L->look_count = 0;
    lockdet_reset(&L->lock_det);
}

int ratesync_clipped(const ratesync* r) { return RateConverter_clipped(r->cascade); }

int ratesync_set_telemetry(ratesync* r, ov_tlm* tlm, const char* prefix, uint32_t decim) {
    return ratesync_loop_set_telemetry(&r->loop, tlm, prefix, decim);
}

size_t ratesync_state_bytes(const ratesync* r) {
    return OV_BLOB_HDR_SIZE + RateConverter_state_bytes(r->cascade) + RATESYNC_LOOP_STATE_BYTES;
}

void ratesync_get_state(const ratesync* r, uint8_t* out) {
    const size_t len = ratesync_state_bytes(r);
    ov_blob_write_hdr(out, RATS_MAGIC, RATS_VERSION, len);
    const size_t nc = RateConverter_get_state(r->cascade, out + OV_BLOB_HDR_SIZE);
    ratesync_loop_get_state(&r->loop, out + OV_BLOB_HDR_SIZE + nc);
}

int ratesync_set_state(ratesync* r, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, RATS_MAGIC, RATS_VERSION, ratesync_state_bytes(r))) return OV_EINVAL;
    // The members sit at the live sizes; both pass their checks before
    // either changes.
    const size_t nc = RateConverter_state_bytes(r->cascade);
    const uint8_t* pc = p + OV_BLOB_HDR_SIZE;
    const uint8_t* pl = pc + nc;
    if (RateConverter_check_state(r->cascade, pc, nc) != OV_OK ||
        ratesync_loop_check_state(&r->loop, pl, RATESYNC_LOOP_STATE_BYTES) != OV_OK)
        return OV_EINVAL;
    if (RateConverter_set_state(r->cascade, pc, nc) != OV_OK) return OV_EINVAL;
    return ratesync_loop_set_state(&r->loop, pl, RATESYNC_LOOP_STATE_BYTES);
}
