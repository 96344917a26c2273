/*
 * Implements two decimate-by-two halfband filters from one set of templates: halfband takes
 * complex input, and halfband_r2c takes real input and also moves a quarter-rate signal to
 * baseband by folding alternating signs into its taps. Create rounds the ring size up to a power
 * of two, allocates two rings of twice that size and scales the taps. Execute consumes inputs in
 * pairs, one output per pair through pair_out, and carries an unpaired input to the next call in
 * odd/have_odd. A state blob holds the header, both ring indices, the odd flag and sample, the
 * parity for r2c, and then both rings in full.
 */
#include "resample/halfband.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "resample/halfband_push.h"

// The table is symmetric around entry 8 and ends in two zeros. create scales it, and the array is
// never written.
const float halfband_taps19[19] = {
    0.0015790532f, -0.0046757734f, 0.010443179f, -0.020174624f, 0.035798926f,
    -0.06086637f,  0.10411341f,    -0.19753781f, 0.6316009f,    -0.19753781f,
    0.10411341f,   -0.06086637f,   0.035798926f, -0.020174624f, 0.010443179f,
    -0.0046757734f, 0.0015790532f, 0.0f,         0.0f,
};

namespace {

using ov_hb::pair_out;
using ov_hb::ring_push;

// Far beyond any halfband in use; keeps every size and blob length small.
constexpr uint64_t HB_MAX_N = 1u << 16;

const char HBDC_MAGIC[4] = {'H', 'B', 'D', 'C'};
const char HBR2_MAGIC[4] = {'H', 'B', 'R', '2'};
constexpr uint16_t HB_VERSION = 1;
// 16 header bytes plus idx_a and idx_b (8 each) and have_odd (4), then 8 more: odd's two floats
// for halfband, or odd and parity for r2c. Both kinds come to 44.
constexpr size_t HB_FIXED = 44;  // header and scalar fields of both blobs

template <class R> constexpr bool is_r2c = std::is_same_v<R, halfband_r2c>;
// float for halfband_r2c and cf32 for halfband, taken from the type of ring_a.
template <class R> using sample_t = std::remove_pointer_t<decltype(R::ring_a)>;

template <class R> const char* magic() { return is_r2c<R> ? HBR2_MAGIC : HBDC_MAGIC; }

// Both rings, all 2*size entries each.
template <class R> size_t ring_bytes(const R* h) { return 2 * 2 * h->size * sizeof(sample_t<R>); }
template <class R> size_t state_bytes(const R* h) { return HB_FIXED + ring_bytes(h); }

// Zeroes every ring entry and the position state; taps, size and mask are left alone.
template <class R> void clear(R* h) {
    std::memset((void*)h->ring_a, 0, 2 * h->size * sizeof(sample_t<R>));
    std::memset((void*)h->ring_b, 0, 2 * h->size * sizeof(sample_t<R>));
    h->idx_a = h->idx_b = 0;
    h->have_odd = 0;
    h->odd = sample_t<R>(0);
    if constexpr (is_r2c<R>) h->parity = 0;
}

template <class R> void destroy(R* h) {
    if (!h) return;
    std::free(h->taps);
    std::free(h->ring_a);
    std::free(h->ring_b);
    std::free(h);
}

template <class R> R* create(uint64_t n, const float* table) {
    // Only odd lengths up to HB_MAX_N are accepted; 0 and any even n are refused.
    if (n == 0 || (n & 1) == 0 || n > HB_MAX_N || table == nullptr) return nullptr;
    R* h = (R*)std::calloc(1, sizeof(R));
    if (!h) return nullptr;
    h->n = n;
    h->centre = n >> 1;
    h->even = 0;
    // The smallest power of two at or above n: n = 19 gives size 32 and mask 31.
    uint64_t size = 1;
    while (size < n) size <<= 1;
    h->size = size;
    h->mask = size - 1;
    h->taps = (float*)std::malloc(n * sizeof(float));
    h->ring_a = (sample_t<R>*)std::malloc(2 * size * sizeof(sample_t<R>));
    h->ring_b = (sample_t<R>*)std::malloc(2 * size * sizeof(sample_t<R>));
    if (!h->taps || !h->ring_a || !h->ring_b) {
        destroy(h);
        return nullptr;
    }
    for (uint64_t t = 0; t < n; ++t) {
        // The real-input kind folds the quarter-rate shift into the taps.
        float sign = (is_r2c<R> && (t & 1)) ? -0.5f : 0.5f;
        h->taps[t] = table[t] * sign;
    }
    // n = 19 gives 19 % 4 = 3, so centre_sign is -1; n = 17 would give +1.
    if constexpr (is_r2c<R>) h->centre_sign = (n % 4 == 1) ? 1.0f : -1.0f;
    clear(h);
    return h;
}

template <class R>
uint64_t execute(R* h, const sample_t<R>* in, uint64_t n_in, cf32* out, uint64_t cap) {
    // The early return keeps the leftover path from writing out[0] when there is no room.
    if (n_in == 0 || cap == 0) return 0;
    uint64_t i = 0, w = 0;
    // The input carried over from the previous call pairs with the first new input.
    if (h->have_odd) {
        out[w++] = pair_out(h, h->odd, in[0]);
        h->have_odd = 0;
        i = 1;
    }
    // With have_odd = 0, n_in = 5 and enough room, the loop pairs (0,1) and (2,3) and returns 2;
    // input 4 becomes the carried odd input.
    for (; i + 1 < n_in && w < cap; i += 2) out[w++] = pair_out(h, in[i], in[i + 1]);
    if (i < n_in) {
        // With cap reached, the inputs after this one stay unconsumed.
        h->odd = in[i];
        h->have_odd = 1;
    }
    return w;
}

template <class R> uint64_t max_out(const R* h, uint64_t n_in) {
    // n_in / 2, plus one when a carried input exists and n_in is odd. With a carried input and
    // n_in = 3 that is 2; without one it is 1.
    return n_in / 2 + (h->have_odd && (n_in & 1));
}

template <class R> size_t get_state(const R* h, uint8_t* p) {
    size_t len = state_bytes(h);
    ov_blob_write_hdr(p, magic<R>(), HB_VERSION, len);
    ov_wr w{p};
    w.u64(h->idx_a);
    w.u64(h->idx_b);
    // The fields are written in exactly the order set_state reads them back.
    w.u32(h->have_odd);
    if constexpr (is_r2c<R>) {
        w.f32(h->odd);
        w.u32(h->parity);
    } else {
        w.f32(h->odd.real());
        w.f32(h->odd.imag());
    }
    // ring_bytes covers both rings, so each call writes one ring of 2*size entries.
    w.bytes(h->ring_a, ring_bytes(h) / 2);
    w.bytes(h->ring_b, ring_bytes(h) / 2);
    return len;
}

template <class R> int check_state(const R* h, const uint8_t* p, size_t len) {
    if (!ov_blob_check_hdr(p, len, magic<R>(), HB_VERSION, state_bytes(h))) return OV_EINVAL;
    ov_rd r{p};
    uint64_t idx_a = r.u64(), idx_b = r.u64();
    uint32_t have_odd = r.u32();
    // Indices must lie within the ring and the flag must be 0 or 1; the ring contents and odd
    // sample are accepted as they are.
    if (idx_a > h->mask || idx_b > h->mask || have_odd > 1) return OV_EINVAL;
    if constexpr (is_r2c<R>) {
        // Skips the stored odd float, which may hold any value.
        r.skip(4);
        if (r.u32() > 1) return OV_EINVAL;  // parity
    }
    return OV_OK;
}

template <class R> int set_state(R* h, const uint8_t* p, size_t len) {
    if (check_state(h, p, len) != OV_OK) return OV_EINVAL;
    ov_rd r{p};
    h->idx_a = r.u64();
    h->idx_b = r.u64();
    h->have_odd = r.u32();
    if constexpr (is_r2c<R>) {
        h->odd = r.f32();
        h->parity = r.u32();
    } else {
        float re = r.f32(), im = r.f32();
        h->odd = cf32(re, im);
    }
    r.bytes(h->ring_a, ring_bytes(h) / 2);
    r.bytes(h->ring_b, ring_bytes(h) / 2);
    return OV_OK;
}

}  // namespace

halfband* halfband_create(uint64_t n, const float* table) { return create<halfband>(n, table); }
halfband_r2c* halfband_r2c_create(uint64_t n, const float* table) {
    return create<halfband_r2c>(n, table);
}
void halfband_destroy(halfband* h) { destroy(h); }
// The overload taking halfband_r2c is the one Ddcr_destroy reaches; there is no r2c-named destroy.
void halfband_destroy(halfband_r2c* h) { destroy(h); }
void halfband_reset(halfband* h) { clear(h); }
void halfband_r2c_reset(halfband_r2c* h) { clear(h); }

uint64_t halfband_execute(halfband* h, const cf32* in, uint64_t n_in, cf32* out, uint64_t cap) {
    return execute(h, in, n_in, out, cap);
}
uint64_t halfband_r2c_execute(halfband_r2c* h, const float* in, uint64_t n_in, cf32* out,
                              uint64_t cap) {
    return execute(h, in, n_in, out, cap);
}
uint64_t halfband_max_out(const halfband* h, uint64_t n_in) { return max_out(h, n_in); }
uint64_t halfband_r2c_max_out(const halfband_r2c* h, uint64_t n_in) { return max_out(h, n_in); }

size_t halfband_state_bytes(const halfband* h) { return state_bytes(h); }
size_t halfband_r2c_state_bytes(const halfband_r2c* h) { return state_bytes(h); }
size_t halfband_get_state(const halfband* h, uint8_t* out) { return get_state(h, out); }
size_t halfband_r2c_get_state(const halfband_r2c* h, uint8_t* out) { return get_state(h, out); }
int halfband_check_state(const halfband* h, const uint8_t* p, size_t len) {
    return check_state(h, p, len);
}
int halfband_r2c_check_state(const halfband_r2c* h, const uint8_t* p, size_t len) {
    return check_state(h, p, len);
}
int halfband_set_state(halfband* h, const uint8_t* p, size_t len) { return set_state(h, p, len); }
int halfband_r2c_set_state(halfband_r2c* h, const uint8_t* p, size_t len) {
    return set_state(h, p, len);
}
