/*
 * Streaming correlation detectors: each pushed chunk is copied into a mirrored ring, every
 * complete frame of n samples is correlated straight from the ring, and on each dump the
 * correlation's magnitudes yield a peak bin, a noise level and their ratio, which is compared
 * against the threshold. The 1-D and 2-D detectors share template bodies; the det1 and det2 traits
 * supply the correlator calls, how the peak is stored and each blob's tag. corr_out has a
 * reference count in a 64-byte header ahead of its samples so that views can outlive the detector.
 * The state blob holds the correlator blob, the ring contents padded to capacity and the last
 * measurement.
 */
#include "spectral/detector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/ov_core.h"

namespace {
using cf32 = std::complex<float>;

// ---- shared corr_out buffers ----------------------------------------------------------
// A 64-byte count block in front of the samples keeps them 64-byte aligned.
constexpr size_t BUF_HDR = 64;

// The header plus n samples is rounded up to a multiple of 64, as aligned_alloc requires. For
// example, n = 3 gives 24 + 64 + 63 = 151, which rounds to 128. The buffer is zeroed and its count
// starts at 1, the detector's own reference; it returns null on size overflow or allocation
// failure.
cf32* corr_buf_new(size_t n) {
    size_t bytes;
    if (!ov_mul_ok(n, sizeof(cf32), &bytes) || !ov_add_ok(bytes, BUF_HDR + 63, &bytes)) return nullptr;
    bytes &= ~(size_t)63;
    char* p = static_cast<char*>(std::aligned_alloc(64, bytes));
    if (!p) return nullptr;
    std::memset(p, 0, bytes);
    *reinterpret_cast<uint64_t*>(p) = 1;
    return reinterpret_cast<cf32*>(p + BUF_HDR);
}

// This steps back over the header to reach the count, so it is valid only for pointers returned by
// corr_buf_new.
uint64_t* corr_buf_refs(cf32* buf) { return reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(buf) - BUF_HDR); }

// ---- measurement --------------------------------------------------------------------------
// Ascending with NaN after every number (the order of float_cmp_asc).
inline bool nan_last_less(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// The peak's flat bin, its magnitude, the noise level over the window, and peak divided by noise.
struct measure_t {
    uint64_t bin;
    float peak, noise, stat;
};

// The caller must ensure lo <= hi < n and that buf holds hi - lo + 1 entries, which finish_create
// guarantees. mag is overwritten with every magnitude.
measure_t measure(const cf32* corr, float* mag, size_t n, size_t lo, size_t hi, uint32_t mode, uint32_t* buf) {
    // The single-precision hypot, formed as glibc's hypotf forms it (the
    // double sum of squares cannot overflow, one rounding to float) so that
    // the loop vectorises instead of calling libm per bin; the rare NaN (an
    // infinite part with a NaN partner is infinite) is settled by hypot.
    const float* c = reinterpret_cast<const float*>(corr);
    for (size_t j = 0; j < n; ++j) {
        const double re = c[2 * j], im = c[2 * j + 1];
        mag[j] = (float)std::sqrt(re * re + im * im);
    }
    measure_t m{0, 0.0f, 0.0f, 0.0f};
    for (size_t j = 0; j < n; ++j) {
        if (std::isnan(mag[j])) mag[j] = std::hypot(c[2 * j], c[2 * j + 1]);
        if (j == 0 || mag[j] > m.peak) {  // first strict maximum: ties go to the lowest bin
            m.peak = mag[j];
            m.bin = j;
        }
    }
    const float* v = mag + lo;
    // The window is inclusive, so lo = 10 and hi = 19 give cnt = 10.
    const size_t cnt = hi - lo + 1;
    switch (mode) {
        case DET_NOISE_MEAN: {
            // Eight running sums (lane l adds v[l], v[l + 8], ... in order),
            // then pairwise: vectorises, and more accurate than one chain.
            float l[8] = {};
            size_t j = 0;
            for (; j + 8 <= cnt; j += 8)
                for (int q = 0; q < 8; ++q) l[q] += v[j + q];
            // For cnt = 19 the main loop covers v[0..15] in two rounds of 8, and this tail adds
            // v[16..18] to lanes 0 to 2.
            for (int q = 0; j + q < cnt; ++q) l[q] += v[j + q];
            const float s = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
            m.noise = s / (float)cnt;
            break;
        }
        case DET_NOISE_MEDIAN: {
            // Selection, not a sort: the element a sort would put at cnt / 2
            // (the upper middle for even counts).  Magnitudes are +0 or more,
            // or NaN (sign clear), so their bit patterns as unsigned integers
            // sort as the values do, NaN last: integer compares, no NaN tests.
            std::memcpy(buf, v, cnt * sizeof(float));
            // The array is uint32_t, so nth_element compares bit patterns. With cnt = 4 it places
            // the upper middle at index 2.
            std::nth_element(buf, buf + cnt / 2, buf + cnt);
            // The selected bit pattern is copied back into the float unchanged.
            std::memcpy(&m.noise, buf + cnt / 2, sizeof(float));
            break;
        }
        // NaN sorts last, so min returns a number unless every value is NaN, while max returns NaN
        // if any value is NaN.
        case DET_NOISE_MIN: m.noise = *std::min_element(v, v + cnt, nan_last_less); break;
        case DET_NOISE_MAX: m.noise = *std::max_element(v, v + cnt, nan_last_less); break;
        // An unknown mode gives noise 0, which makes the statistic below 0.
        default: m.noise = 0.0f; break;
    }
    // Noise of 0 or NaN fails the test and gives stat 0 instead of a division; peak 12 with noise
    // 3 gives 4.
    m.stat = m.noise > 0.0f ? m.peak / m.noise : 0.0f;
    return m;
}

// ---- the two detectors' particulars ---------------------------------------------------------
struct det1 {
    using D = detector_state_t;
    using R = det_result_t;
    static constexpr char magic[4] = {'D', 'E', 'T', '1'};
    // The tail holds u64 last_lag, three f32 measurements and u32 have_corr: 24 bytes.
    static constexpr size_t tail_bytes = 8 + 4 * 3 + 4;
    static size_t run(D* d, const cf32* frame) {
        // The output is capped at n. The correlator is created with native output, so a return of
        // exactly n is how push recognises a dump.
        return corr_execute(d->corr, frame, (size_t)d->n, d->corr_out, (size_t)d->n);
    }
    static void corr_reset_(D* d) { corr_reset(d->corr); }
    static size_t corr_bytes(const D* d) { return corr_state_bytes(d->corr); }
    static void corr_get(const D* d, uint8_t* p) { corr_get_state(d->corr, p); }
    static bool corr_ok(const D* d, const uint8_t* p, size_t len) { return corr_state_ok(d->corr, p, len); }
    static int corr_set(D* d, const uint8_t* p, size_t len) { return corr_set_state(d->corr, p, len); }
    static void set_peak(D* d, uint64_t bin) { d->last_lag = bin; }
    static void record(const D* d, R* r) { *r = R{d->last_lag, d->last_peak, d->last_noise, d->last_stat, 0}; }
    static void put_peak(const D* d, ov_wr& w) { w.u64(d->last_lag); }
    static void get_peak(D* d, ov_rd& r) { d->last_lag = r.u64(); }
    static void destroy_corr(D* d) { corr_destroy(d->corr); }
};

struct det2 {
    using D = detector2d_state_t;
    using R = det_result2d_t;
    static constexpr char magic[4] = {'D', 'E', 'T', '2'};
    // The tail holds u64 last_row and last_col, three f32 measurements and u32 have_corr: 32
    // bytes.
    static constexpr size_t tail_bytes = 8 + 8 + 4 * 3 + 4;
    static size_t run(D* d, const cf32* frame) {
        return corr2d_execute(d->corr, frame, (size_t)d->n, d->corr_out, (size_t)d->n);
    }
    static void corr_reset_(D* d) { corr2d_reset(d->corr); }
    static size_t corr_bytes(const D* d) { return corr2d_state_bytes(d->corr); }
    static void corr_get(const D* d, uint8_t* p) { corr2d_get_state(d->corr, p); }
    static bool corr_ok(const D* d, const uint8_t* p, size_t len) { return corr2d_state_ok(d->corr, p, len); }
    static int corr_set(D* d, const uint8_t* p, size_t len) { return corr2d_set_state(d->corr, p, len); }
    // This splits a row-major flat index: with nx = 8, bin 19 gives row 2, column 3.
    static void set_peak(D* d, uint64_t bin) {
        d->last_row = bin / d->nx;
        d->last_col = bin % d->nx;
    }
    static void record(const D* d, R* r) {
        *r = R{d->last_row, d->last_col, d->last_peak, d->last_noise, d->last_stat, 0};
    }
    static void put_peak(const D* d, ov_wr& w) {
        w.u64(d->last_row);
        w.u64(d->last_col);
    }
    static void get_peak(D* d, ov_rd& r) {
        d->last_row = r.u64();
        d->last_col = r.u64();
    }
    static void destroy_corr(D* d) { corr2d_destroy(d->corr); }
};

// The version is written into every blob and must match when one is checked.
constexpr uint16_t DET_VERSION = 1;

// ---- shared bodies ------------------------------------------------------------------------------
template <class T>
void destroy(typename T::D* d) {
    // finish_create calls this on a partly built detector, so the corr_out release is guarded
    // because it reads the header before the samples.
    if (!d) return;
    T::destroy_corr(d);
    mirror_ring_destroy(d->ring);
    if (d->corr_out) detector_corr_release(d->corr_out);
    std::free(d->mag);
    std::free(d->noise_buf);
    std::free(d);
}

template <class T>
size_t state_bytes(const typename T::D* d) {
    // The size is fixed for a given detector: the header, the correlator blob, u64 fill, 8 bytes
    // per ring slot and the tail. The ring is zero-padded to full capacity, so the current fill
    // never changes it.
    return OV_BLOB_HDR_SIZE + T::corr_bytes(d) + 8 + 8 * (size_t)d->ring_cap + T::tail_bytes;
}

// Everything after the ring and the correlator: bounds, buffers, blob size.
// `make_corr` builds d->corr.  Null (with d destroyed) on any failure.
template <class T, class MakeCorr>
typename T::D* finish_create(typename T::D* d, uint64_t noise_lo, uint64_t noise_hi, uint32_t noise_mode,
                             float threshold, MakeCorr make_corr) {
    const uint64_t n = d->n;
    // Both bounds are clamped into the frame and then ordered. With n = 100, lo = 250 and hi = 10,
    // they become 99 and 10, stored as 10 to 99. Since the creators reject n = 0, n - 1 cannot
    // underflow.
    const uint64_t lo = std::min(noise_lo, n - 1), hi = std::min(noise_hi, n - 1);
    d->noise_lo = std::min(lo, hi);
    d->noise_hi = std::max(lo, hi);
    d->noise_mode = noise_mode;
    d->threshold = threshold;
    // The ring's actual capacity is recorded, since it need not equal n; it sizes the blob and the
    // free space in push.
    d->ring = mirror_ring_create(n);
    if (d->ring) d->ring_cap = d->ring->capacity;
    bool ok = d->ring && make_corr(d);
    if (ok) {
        d->corr_out = corr_buf_new((size_t)n);
        d->mag = static_cast<float*>(std::calloc((size_t)n, sizeof(float)));
        // The median scratch needs one slot per bin in the already-ordered noise window.
        d->noise_buf = static_cast<uint32_t*>(std::calloc((size_t)(d->noise_hi - d->noise_lo + 1), sizeof(uint32_t)));
        // n and ring_cap are at most 2^28: the sum cannot wrap, but it can
        // outgrow the blob's 32-bit size field.
        ok = d->corr_out && d->mag && d->noise_buf && state_bytes<T>(d) <= OV_BLOB_MAX;
    }
    if (!ok) {
        destroy<T>(d);
        return nullptr;
    }
    return d;
}

template <class T>
void reset(typename T::D* d) {
    // The threshold and last measurement are kept; only the held samples, the correlator's partial
    // sum and have_corr are cleared.
    mirror_ring_reset(d->ring);
    T::corr_reset_(d);
    d->have_corr = 0;
}

template <class T>
size_t push(typename T::D* d, const cf32* x, uint64_t count, typename T::R* results, uint64_t max_results) {
    mirror_ring_t* ring = d->ring;
    const uint64_t n = d->n;
    uint64_t k = 0, s = 0;
    // Each round copies as much as fits into the ring and then drains every complete frame, until
    // the input is used up or max_results is reached.
    while (s < count && k < max_results) {
        const uint64_t w = std::min(count - s, ring->capacity - mirror_ring_fill(ring));
        if (w > 0) {
            mirror_ring_write(ring, x + s, w);
            s += w;
        }
        while (mirror_ring_fill(ring) >= n && k < max_results) {
            // Only every dwell-th frame returns n. The other frames are folded into the
            // accumulator and yield no measurement.
            const bool dumped = T::run(d, mirror_ring_peek(ring)) == n;
            // The frame leaves the ring whether or not it produced a dump.
            mirror_ring_consume(ring, n);
            if (!dumped) continue;
            const measure_t m = measure(d->corr_out, d->mag, (size_t)n, (size_t)d->noise_lo, (size_t)d->noise_hi,
                                        d->noise_mode, d->noise_buf);
            d->have_corr = 1;
            T::set_peak(d, m.bin);
            d->last_peak = m.peak;
            d->last_noise = m.noise;
            d->last_stat = m.stat;
            // A NaN threshold never passes.
            if (d->threshold == 0.0f || m.stat > d->threshold) T::record(d, &results[k++]);
        }
        // A round that wrote no samples ends the loop after its drain, so a ring with no free
        // space cannot make it spin.
        if (w == 0) break;
    }
    // The return value counts records, not samples taken.
    return (size_t)k;
}

template <class T>
void get_state(const typename T::D* d, uint8_t* out) {
    const size_t cb = T::corr_bytes(d);
    ov_blob_write_hdr(out, T::magic, DET_VERSION, state_bytes<T>(d));
    T::corr_get(d, out + OV_BLOB_HDR_SIZE);
    // The writer starts just past the correlator blob, which corr_get wrote in place.
    ov_wr w{out, OV_BLOB_HDR_SIZE + cb};
    const uint64_t fill = mirror_ring_fill(d->ring);
    w.u64(fill);
    // peek yields the held samples contiguously, oldest first; the zeros that follow pad the ring
    // to ring_cap so the blob keeps its fixed size.
    w.bytes(mirror_ring_peek(d->ring), (size_t)fill * sizeof(cf32));
    w.zeros((size_t)(d->ring_cap - fill) * sizeof(cf32));
    T::put_peak(d, w);
    w.f32(d->last_peak);
    w.f32(d->last_noise);
    w.f32(d->last_stat);
    w.u32(d->have_corr);
}

template <class T>
int check_state(const typename T::D* d, const uint8_t* p, size_t len) {
    // The expected size comes from this detector, so a blob from a detector with a different
    // correlator or ring size is refused.
    if (!ov_blob_check_hdr(p, len, T::magic, DET_VERSION, state_bytes<T>(d))) return OV_EINVAL;
    const size_t cb = T::corr_bytes(d);
    ov_rd r{p, OV_BLOB_HDR_SIZE + cb};
    const uint64_t fill = r.u64();
    // A fill larger than the ring could not be restored by the write in set_state.
    if (!T::corr_ok(d, p + OV_BLOB_HDR_SIZE, cb) || fill > d->ring_cap) return OV_EINVAL;
    return OV_OK;
}

template <class T>
int set_state(typename T::D* d, const uint8_t* p, size_t len) {
    // Every part is checked before anything changes.
    if (check_state<T>(d, p, len) != OV_OK) return OV_EINVAL;
    const size_t cb = T::corr_bytes(d);
    const uint8_t* corr_blob = p + OV_BLOB_HDR_SIZE;
    ov_rd r{p, OV_BLOB_HDR_SIZE + cb};
    const uint64_t fill = r.u64();
    // check_state has already run corr_ok on this same correlator blob.
    T::corr_set(d, corr_blob, cb);
    // The ring is rebuilt from the saved samples. Their order is kept, but the head and tail
    // positions may differ from the saved detector's.
    mirror_ring_reset(d->ring);
    mirror_ring_write(d->ring, reinterpret_cast<const cf32*>(p + r.off), fill);
    // This skips the whole padded region, not just the fill, to reach the peak fields.
    r.skip((size_t)d->ring_cap * sizeof(cf32));
    T::get_peak(d, r);
    d->last_peak = r.f32();
    d->last_noise = r.f32();
    d->last_stat = r.f32();
    d->have_corr = r.u32();
    return OV_OK;
}
}  // namespace

void detector_corr_retain(cf32* corr_out) { ++*corr_buf_refs(corr_out); }

void detector_corr_release(cf32* corr_out) {
    uint64_t* refs = corr_buf_refs(corr_out);
    // The header address is the one aligned_alloc returned, so that is what must be freed.
    if (--*refs == 0) std::free(refs);
}

// ---- 1-D ----------------------------------------------------------------------------------------
detector_state_t* detector_create(const cf32* ref, uint64_t n, uint64_t dwell, uint64_t noise_lo, uint64_t noise_hi,
                                  uint32_t noise_mode, float threshold, int32_t nthreads) {
    // Bad input is refused before allocating; calloc zeroes every pointer, so destroy can handle a
    // partly built detector.
    if (ref == nullptr || n == 0 || n > FFT_MAX_LEN) return nullptr;
    detector_state_t* d = static_cast<detector_state_t*>(std::calloc(1, sizeof(detector_state_t)));
    if (!d) return nullptr;
    d->n = n;
    return finish_create<det1>(d, noise_lo, noise_hi, noise_mode, threshold, [&](detector_state_t* s) {
        // Output length 0 keeps the native n, which run's capacity and its dump test rely on.
        return (s->corr = corr_create(ref, n, dwell, nthreads, 0)) != nullptr;
    });
}

void detector_destroy(detector_state_t* d) { destroy<det1>(d); }
void detector_reset(detector_state_t* d) { reset<det1>(d); }
size_t detector_push(detector_state_t* d, const cf32* x, uint64_t count, det_result_t* results,
                     uint64_t max_results) {
    return push<det1>(d, x, count, results, max_results);
}
void detector_set_threshold(detector_state_t* d, float threshold) { d->threshold = threshold; }
size_t detector_state_bytes(const detector_state_t* d) { return state_bytes<det1>(d); }
void detector_get_state(const detector_state_t* d, uint8_t* out) { get_state<det1>(d, out); }
int detector_set_state(detector_state_t* d, const uint8_t* p, size_t len) { return set_state<det1>(d, p, len); }
int detector_check_state(const detector_state_t* d, const uint8_t* p, size_t len) {
    return check_state<det1>(d, p, len);
}

// ---- 2-D ----------------------------------------------------------------------------------------
detector2d_state_t* detector2d_create(const cf32* ref, uint64_t ny, uint64_t nx, uint64_t dwell, uint64_t noise_lo,
                                      uint64_t noise_hi, uint32_t noise_mode, float threshold, int32_t nthreads) {
    size_t n;
    // The product is checked for overflow before the FFT_MAX_LEN bound is applied.
    if (ref == nullptr || ny == 0 || nx == 0 || !ov_mul_ok((size_t)ny, (size_t)nx, &n) || n > FFT_MAX_LEN)
        return nullptr;
    detector2d_state_t* d = static_cast<detector2d_state_t*>(std::calloc(1, sizeof(detector2d_state_t)));
    if (!d) return nullptr;
    d->ny = ny;
    d->nx = nx;
    d->n = n;
    return finish_create<det2>(d, noise_lo, noise_hi, noise_mode, threshold, [&](detector2d_state_t* s) {
        // Native grid and col_out -1 make each dump the full ny*nx map, matching run's capacity n
        // and the split done in set_peak.
        return (s->corr = corr2d_create(ref, ny, nx, dwell, nthreads, 0, 0, -1)) != nullptr;
    });
}

void detector2d_destroy(detector2d_state_t* d) { destroy<det2>(d); }
void detector2d_reset(detector2d_state_t* d) { reset<det2>(d); }
size_t detector2d_push(detector2d_state_t* d, const cf32* x, uint64_t count, det_result2d_t* results,
                       uint64_t max_results) {
    return push<det2>(d, x, count, results, max_results);
}
void detector2d_set_threshold(detector2d_state_t* d, float threshold) { d->threshold = threshold; }
size_t detector2d_state_bytes(const detector2d_state_t* d) { return state_bytes<det2>(d); }
void detector2d_get_state(const detector2d_state_t* d, uint8_t* out) { get_state<det2>(d, out); }
int detector2d_set_state(detector2d_state_t* d, const uint8_t* p, size_t len) { return set_state<det2>(d, p, len); }
