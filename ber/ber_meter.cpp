#include "ber/ber_meter.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "runtime/ov_core.h"

namespace {
const char BERM_MAGIC[4] = {'B', 'E', 'R', 'M'};
constexpr uint16_t BERM_VERSION = 1;

// Walks the truth indices of a scoring window and tells which are marker
// symbols. A period shorter than the marker means one occurrence; otherwise
// every occurrence counts, the ones alignment could not see included:
// marker symbols are known, so scoring them would flatter the rate. The
// offset into the period is carried from one index to the next, so a
// window costs one division, not one per symbol.
struct marker_walk {
    uint64_t t0, L, P;  // P 0: a single occurrence
    bool inside;        // index >= t0
    uint64_t d;         // (index - t0) mod P, or min(index - t0, L) when P is 0

    marker_walk(const ber_meter* mt, int64_t pos)
        : t0(mt->t0), L(mt->n_marker ? mt->n_marker : BER_SYNC_SYMS), P(mt->period < L ? 0 : mt->period) {
        inside = pos >= 0 && (uint64_t)pos >= t0;
        d = 0;
        if (inside) {
            const uint64_t off = (uint64_t)pos - t0;
            d = P ? off % P : (off < L ? off : L);
        }
    }
    bool marker() const { return inside && d < L; }
    // To the next index, pos.
    void step(int64_t pos) {
        if (inside) {
            if (P) {
                if (++d == P) d = 0;
            } else if (d < L) {
                ++d;
            }
        } else if (pos >= 0 && (uint64_t)pos == t0) {
            inside = true;
        }
    }
};

// The decision t = lround((atan2(x) + rot)·m/2π) mod m. With w = x·e^{j(rot +
// π/m)} the decision sectors become the half planes, quadrants or octants
// of w, told apart by signs and |re| against |im|; only a sample within
// 1e-12 rad of a sector edge (or not finite) needs the arctangent itself,
// so both forms give the same decision.
struct decider {
    int m;
    double rot, per_rad, c, s;

    decider(int m_, double rot_) : m(m_), rot(rot_), per_rad(m_ * 0.15915494309189535) {
        const double edge = rot_ + 3.141592653589793 / m_;
        c = std::cos(edge);
        s = std::sin(edge);
    }

    unsigned exact(std::complex<float> x) const {
        // A NaN sample decides as point 0.
        const double y = (std::atan2((double)x.imag(), (double)x.real()) + rot) * per_rad;
        const long r = std::isnan(y) ? 0 : std::lround(y);
        return (unsigned)(((r % m) + m) % m);
    }

    unsigned operator()(std::complex<float> x) const {
        const double xr = x.real(), xi = x.imag();
        const double wr = xr * c - xi * s, wi = xr * s + xi * c;
        const double ar = std::fabs(wr), ai = std::fabs(wi), tol = 1e-12 * (ar + ai);
        if (!(ar > tol && ai > tol)) return exact(x);  // also NaN and inf
        // Quadrants 0..3 counter-clockwise from the positive real axis, by
        // sign bits rather than branches: the symbols are random.
        const unsigned lower = wi < 0, left = wr < 0;
        if (m == 2) return lower;
        const unsigned q = 2 * lower + (lower ^ left);
        if (m == 4) return q;
        if (!(std::fabs(ar - ai) > tol)) return exact(x);
        return 2 * q + ((q & 1u) ^ (unsigned)(ai > ar));
    }
};
}  // namespace

ber_meter* ber_meter_create(int m, uint64_t target_errors, double conf) {
    if (m != 2 && m != 4 && m != 8) return nullptr;
    if (conf != 0.0 && !std::isnan(conf) && !(conf > 0.0 && conf < 1.0)) return nullptr;
    ber_meter* mt = new (std::nothrow) ber_meter();
    if (!mt) return nullptr;
    mt->m = m;
    mt->bps = m == 2 ? 1 : m == 4 ? 2 : 3;
    mt->target_errors = target_errors ? target_errors : BER_TARGET_ERRORS;
    mt->conf = (conf == 0.0 || std::isnan(conf)) ? BER_CONF : conf;
    return mt;
}

void ber_meter_destroy(ber_meter* meter) {
    if (!meter) return;
    delete[] meter->truth;
    delete meter;
}

void ber_meter_reset(ber_meter* meter) {
    meter->errors = meter->symbols = meter->bit_errors = meter->bits = 0;
    meter->skipped = meter->scored_calls = 0;
}

int ber_meter_set_truth(ber_meter* meter, const uint8_t* src, size_t len) {
    if (src == nullptr || len == 0) return OV_EINVAL;
    for (size_t i = 0; i < len; ++i)
        if (src[i] >= meter->m) return OV_EINVAL;
    uint8_t* copy = new (std::nothrow) uint8_t[len];
    if (!copy) return OV_EINVAL;
    std::memcpy(copy, src, len);
    delete[] meter->truth;
    meter->truth = copy;
    meter->truth_len = len;
    return OV_OK;
}

int ber_meter_align(ber_meter* meter, const std::complex<float>* rx, size_t rx_len, uint64_t t0,
                    uint64_t n_marker, uint64_t period, int lag_span, double pfa) {
    ber_align_detect(&meter->align, rx, rx_len, meter->truth, (size_t)meter->truth_len, meter->m, t0, n_marker,
                     period, lag_span, pfa);
    meter->t0 = t0;
    meter->n_marker = n_marker ? n_marker : BER_SYNC_SYMS;
    meter->period = period;
    meter->rotation = meter->align.phase;
    if (rx == nullptr || meter->truth == nullptr) return meter->align.ok;
    // The single strongest marker correlation is a short, noisy look at the
    // phase: enough to settle the quadrant, not to score with. Every symbol
    // to be scored has a known truth, so the fine rotation comes from all of
    // them. Samples that are not finite are left out rather than poisoning
    // the sum.
    const int m = meter->m;
    const double phi0 = m == 4 ? 0.7853981633974483 : 0.0;
    double ref_re[8], ref_im[8];
    for (int k = 0; k < m; ++k) {
        const double ph = k * (6.283185307179586 / m) + phi0;
        ref_re[k] = std::cos(ph);
        ref_im[k] = std::sin(ph);
    }
    double sr = 0.0, si = 0.0;
    int64_t pos = (int64_t)meter->align.lag;
    marker_walk walk(meter, pos);
    for (size_t a = 0; a < rx_len; ++a, walk.step(++pos)) {
        if (pos < 0 || (uint64_t)pos >= meter->truth_len || !walk.inside || walk.marker()) continue;
        const double xr = rx[a].real(), xi = rx[a].imag();
        if (!std::isfinite(xr) || !std::isfinite(xi)) continue;
        const unsigned s = meter->truth[pos];
        // x·conj(ref)
        sr += xr * ref_re[s] + xi * ref_im[s];
        si += xi * ref_re[s] - xr * ref_im[s];
    }
    if (std::isfinite(sr) && std::isfinite(si) && (sr != 0.0 || si != 0.0)) meter->rotation = std::atan2(si, sr);
    return meter->align.ok;
}

uint64_t ber_meter_score(ber_meter* meter, const std::complex<float>* rx, size_t n, uint64_t lo, uint64_t hi) {
    const uint64_t end = hi < n ? hi : n;
    if (rx == nullptr || meter->truth == nullptr || lo >= end) return 0;
    const int m = meter->m;
    const decider decide(m, (m == 4 ? -0.7853981633974483 : 0.0) - meter->rotation);
    const unsigned mask = (1u << meter->bps) - 1u;
    uint64_t scored = 0, errors = 0, bit_errors = 0, skipped = 0;
    int64_t pos = (int64_t)meter->align.lag + (int64_t)lo;  // lo < end <= n: no wrap
    uint64_t a = lo;
    // Scoring starts where t0 says: the caller puts the first marker after the
    // loops have settled, and nothing before it is steady state. The symbols
    // before it are skipped in one step, so the loop below tests nothing more.
    const uint64_t t0 = meter->t0;
    if (pos < 0 || (uint64_t)pos < t0) {
        const uint64_t back = pos < 0 ? (uint64_t)(-(pos + 1)) + 1u : 0u;  // -pos without overflow
        const uint64_t ahead = pos < 0 ? t0 : t0 - (uint64_t)pos;
        const uint64_t need = back > UINT64_MAX - ahead ? UINT64_MAX : back + ahead;
        const uint64_t k = need < end - a ? need : end - a;
        skipped += k;
        a += k;
        pos += (int64_t)k;
    }
    marker_walk walk(meter, pos);
    for (; a < end; ++a, walk.step(++pos)) {
        if (pos < 0 || (uint64_t)pos >= meter->truth_len || walk.marker()) {
            ++skipped;
            continue;
        }
        const unsigned t = decide(rx[a]);  // nearest of the m points
        const unsigned want = meter->truth[pos];
        ++scored;
        errors += t != want;
        // Gray labels g(s) = s ^ (s >> 1) differ where x ^ (x >> 1) is set.
        const unsigned x = t ^ want;
        bit_errors += (uint64_t)std::popcount((x ^ (x >> 1)) & mask);
    }
    // Counts that would wrap (reachable only through a restored blob) stay
    // where they are: a wrapped trial count would fall below its errors.
    if (scored > UINT64_MAX - meter->symbols || scored * (uint64_t)meter->bps > UINT64_MAX - meter->bits ||
        skipped > UINT64_MAX - meter->skipped)
        return 0;
    meter->symbols += scored;
    meter->errors += errors;
    meter->bit_errors += bit_errors;
    meter->bits += scored * (uint64_t)meter->bps;
    meter->skipped += skipped;
    if (scored) ++meter->scored_calls;
    return scored;
}

int ber_meter_enough(const ber_meter* meter) { return meter->errors >= meter->target_errors ? 1 : 0; }

ber_interval_t ber_meter_interval(const ber_meter* meter, uint64_t errors, uint64_t symbols, int inverse) {
    ber_interval_t r;
    if (inverse)
        ber_confidence(&r, errors, symbols, meter->conf);
    else
        ber_confidence_fixed(&r, errors, symbols, meter->conf);
    return r;
}

int ber_meter_stopped(const ber_meter* meter) { return meter->errors == meter->target_errors ? 1 : 0; }

ber_interval_t ber_meter_ser(const ber_meter* meter) {
    return ber_meter_interval(meter, meter->errors, meter->symbols, ber_meter_stopped(meter));
}

ber_interval_t ber_meter_ber(const ber_meter* meter) {
    return ber_meter_interval(meter, meter->bit_errors, meter->bits, ber_meter_stopped(meter));
}

size_t ber_meter_state_bytes(const ber_meter*) { return BER_METER_STATE_BYTES; }

void ber_meter_get_state(const ber_meter* meter, uint8_t* out) {
    ov_blob_write_hdr(out, BERM_MAGIC, BERM_VERSION, BER_METER_STATE_BYTES);
    ov_wr w{out};
    w.u64(meter->errors);
    w.u64(meter->symbols);
    w.u64(meter->bit_errors);
    w.u64(meter->bits);
    w.u64(meter->skipped);
    w.u64(meter->scored_calls);
}

int ber_meter_set_state(ber_meter* meter, const uint8_t* blob, size_t len) {
    if (!ov_blob_check_hdr(blob, len, BERM_MAGIC, BERM_VERSION, BER_METER_STATE_BYTES)) return OV_EINVAL;
    ov_rd r{blob};
    const uint64_t errors = r.u64(), symbols = r.u64(), bit_errors = r.u64(), bits = r.u64();
    const uint64_t skipped = r.u64(), scored_calls = r.u64();
    // More errors than trials would be a rate above 1.
    if (errors > symbols || bit_errors > bits) return OV_EINVAL;
    meter->errors = errors;
    meter->symbols = symbols;
    meter->bit_errors = bit_errors;
    meter->bits = bits;
    meter->skipped = skipped;
    meter->scored_calls = scored_calls;
    return OV_OK;
}
