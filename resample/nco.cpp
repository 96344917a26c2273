/*
 * Lazily builds the one shared sine table, sets up oscillator records, and saves and restores them
 * as a header plus the 32-bit phase. Both nco_init and nco_create fill the table before returning,
 * so lookups made after either one see it filled. A restored blob carries no frequency, so the
 * record keeps its own increment.
 */
#include "resample/nco.h"

#include <cstdlib>

float nco_sin_table[NCO_TABLE_SIZE];
uint8_t nco_sin_ready = 0;

static const char NCO_MAGIC[4] = {'L', 'O', '_', '_'};
constexpr uint16_t NCO_VERSION = 1;

// Entry k is sinf(k * (2*pi/65536 as f32)), product and sine in single precision.
static void nco_fill_table() {
    if (nco_sin_ready) return;
    const float step = 9.58737992e-5f;  // nearest f32 to 2*pi/65536 (0x38C90FDB)
    for (size_t k = 0; k < NCO_TABLE_SIZE; ++k) {
        float a = (float)k * step;
        nco_sin_table[k] = std::sin(a);
    }
    nco_sin_ready = 1;
}

uint32_t nco_init(nco* o, double freq) {
    nco_fill_table();
    o->phase = 0;
    o->phase_inc = nco_freq_to_inc(freq);
    o->freq = freq;
    return o->phase_inc;
}

// Multiplying by 2^-32 is exact in double, so this gives what nco_freq_to_inc gives for the
// unscaled frequency.
uint32_t nco_scaled_to_inc_general(double t) { return nco_freq_to_inc(t * (1.0 / 4294967296.0)); }

nco* nco_create(double freq) {
    nco* o = (nco*)std::malloc(sizeof(nco));
    if (!o) return nullptr;
    nco_init(o, freq);
    return o;
}

// The frequency and increment stay as set.
void nco_reset(nco* o) { o->phase = 0; }

size_t nco_state_bytes(const nco*) { return NCO_STATE_BYTES; }

size_t nco_get_state(const nco* o, uint8_t* out) {
    ov_blob_write_hdr(out, NCO_MAGIC, NCO_VERSION, NCO_STATE_BYTES);
    ov_wr w{out};
    w.u32(o->phase);
    return NCO_STATE_BYTES;
}

int nco_check_state(const nco*, const uint8_t* p, size_t len) {
    return ov_blob_check_hdr(p, len, NCO_MAGIC, NCO_VERSION, NCO_STATE_BYTES) ? OV_OK : OV_EINVAL;
}

int nco_set_state(nco* o, const uint8_t* p, size_t len) {
    if (nco_check_state(o, p, len) != OV_OK) return OV_EINVAL;
    ov_rd r{p};
    o->phase = r.u32();
    return OV_OK;
}
