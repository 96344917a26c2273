// Telemetry client: the context layout as producers use it, probe
// registration, the attach pattern and the emission rule.  The context and its
// ring are made and drained by the telemetry module; producers only borrow them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/ov_core.h"

constexpr int OV_TLM_MAX_PROBES = 64;
constexpr int OV_TLM_NAME_LEN = 32;

struct ov_tlm_record_t {
    uint64_t stamp;
    float value;
    uint16_t probe;
    uint16_t pad;
};
static_assert(sizeof(ov_tlm_record_t) == 16);

struct ov_tlm_ring_t {
    ov_tlm_record_t* records;
    uint64_t mask;
    uint64_t capacity;
    uint64_t producer;  // non-zero while a thread's core call may emit (ov_tlm_claim)
    uint8_t owner0_[32];
    uint64_t head;  // producer's write count
    uint8_t owner1_[56];
    uint64_t tail;  // consumer's read count
    uint8_t owner2_[56];
    uint64_t dropped;
    uint8_t owner3_[56];
};
static_assert(offsetof(ov_tlm_ring_t, producer) == 24 && offsetof(ov_tlm_ring_t, head) == 64 && offsetof(ov_tlm_ring_t, tail) == 128 &&
              offsetof(ov_tlm_ring_t, dropped) == 192);

struct ov_tlm_probe_t {
    char name[OV_TLM_NAME_LEN];
    uint32_t decim;
    uint32_t count;
    uint64_t emitted;
};
static_assert(sizeof(ov_tlm_probe_t) == 48);

struct ov_tlm {
    ov_tlm_ring_t* ring;
    uint64_t stamp;
    uint32_t probe_count;
    uint32_t owner_;
    ov_tlm_probe_t probes[OV_TLM_MAX_PROBES];
};
static_assert(offsetof(ov_tlm, probes) == 24 && sizeof(ov_tlm) == 24 + 64 * 48);

// Adds a probe by name, or finds the one of that name and restarts its
// decimation; returns its id or OV_EINVAL.
inline int ov_tlm_register_probe(ov_tlm* ctx, const char* name, uint32_t decim) {
    if (ctx == nullptr || name == nullptr || decim == 0) return OV_EINVAL;
    size_t len = strnlen(name, OV_TLM_NAME_LEN);
    if (len >= (size_t)OV_TLM_NAME_LEN) return OV_EINVAL;
    uint32_t count = ctx->probe_count < OV_TLM_MAX_PROBES ? ctx->probe_count : OV_TLM_MAX_PROBES;
    for (uint32_t i = 0; i < count; ++i) {
        ov_tlm_probe_t* p = &ctx->probes[i];
        if (strncmp(p->name, name, OV_TLM_NAME_LEN) == 0) {
            p->decim = decim;
            p->count = decim - 1;
            return (int)i;
        }
    }
    if (count >= (uint32_t)OV_TLM_MAX_PROBES) return OV_EINVAL;
    ov_tlm_probe_t* p = &ctx->probes[count];
    std::memset(p->name, 0, sizeof p->name);
    std::memcpy(p->name, name, len);
    p->emitted = 0;
    p->decim = decim;
    p->count = decim - 1;
    ctx->probe_count = count + 1;
    return (int)count;
}

// The emission rule of every probe site.
inline void ov_tlm_emit(ov_tlm* ctx, int32_t id, double value) {
    if (ctx == nullptr || (uint32_t)id >= (uint32_t)OV_TLM_MAX_PROBES) return;
    ov_tlm_probe_t* p = &ctx->probes[id];
    p->count += 1;
    if (p->count < p->decim) return;
    p->count = 0;
    ov_tlm_ring_t* r = ctx->ring;
    uint64_t stamp = ctx->stamp;
    uint64_t head = r->head;  // only this thread writes head
    uint64_t tail = __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE);
    uint64_t cap = r->capacity;
    if (cap == 0 || head - tail == cap) {
        __atomic_fetch_add(&r->dropped, 1, __ATOMIC_RELAXED);
        return;
    }
    ov_tlm_record_t* rec = &r->records[head & r->mask];
    rec->stamp = stamp;
    rec->value = (float)value;
    rec->probe = (uint16_t)id;
    rec->pad = 0;
    __atomic_store_n(&r->head, head + 1, __ATOMIC_RELEASE);
    p->emitted += 1;
}

// The ring has a single producer: the emission rule writes `head` without an
// atomic read-modify-write.  Objects attached to one context may still be
// stepped from different threads, so each core call that can emit claims the
// ring first and a call that finds it claimed is refused.  The claim's
// acquire/release pair also orders one producer's writes (head, the probes'
// count and emitted) before the next one's reads.  Returns false when another
// call holds the ring; a null context needs no claim.
inline bool ov_tlm_claim(ov_tlm* ctx) {
    if (ctx == nullptr) return true;
    uint64_t free_ = 0;
    return __atomic_compare_exchange_n(&ctx->ring->producer, &free_, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
inline void ov_tlm_unclaim(ov_tlm* ctx) {
    if (ctx != nullptr) __atomic_store_n(&ctx->ring->producer, 0, __ATOMIC_RELEASE);
}

// The attach pattern shared by every producer: "<prefix>.<probe>" for each
// of n probe names, then the context and ids stored.  Every name is checked
// before any is registered: a name that does not fit in OV_TLM_NAME_LEN - 1
// characters (never cut short, which could make two probes one), a decimation
// of 0, or more new names than the table has free slots refuses the whole
// attachment with OV_EINVAL and leaves the object and the context as they
// were.  A null ctx detaches.
inline int ov_tlm_attach(ov_tlm** slot, int32_t* ids, ov_tlm* ctx, const char* prefix,
                         const char* default_prefix, const char* const* probes, int n,
                         uint32_t decim) {
    if (ctx == nullptr) {
        *slot = nullptr;
        return OV_OK;
    }
    if (prefix == nullptr) prefix = default_prefix;
    if (n < 0 || n > OV_TLM_MAX_PROBES || decim == 0) return OV_EINVAL;
    char names[OV_TLM_MAX_PROBES][OV_TLM_NAME_LEN];
    const size_t plen = std::strlen(prefix);
    const uint32_t used = ctx->probe_count < OV_TLM_MAX_PROBES ? ctx->probe_count : OV_TLM_MAX_PROBES;
    uint32_t fresh = 0;  // names not yet in the table
    for (int i = 0; i < n; ++i) {
        const size_t len = std::strlen(probes[i]);
        if (plen >= (size_t)OV_TLM_NAME_LEN || plen + 1 + len >= (size_t)OV_TLM_NAME_LEN) return OV_EINVAL;
        std::memcpy(names[i], prefix, plen);
        names[i][plen] = '.';
        std::memcpy(names[i] + plen + 1, probes[i], len + 1);
        bool known = false;
        for (uint32_t k = 0; !known && k < used; ++k)
            known = std::strncmp(ctx->probes[k].name, names[i], OV_TLM_NAME_LEN) == 0;
        for (int k = 0; !known && k < i; ++k) known = std::strcmp(names[k], names[i]) == 0;
        if (!known) ++fresh;
    }
    if (used + fresh > (uint32_t)OV_TLM_MAX_PROBES) return OV_EINVAL;
    int32_t got[OV_TLM_MAX_PROBES];
    for (int i = 0; i < n; ++i) {
        got[i] = ov_tlm_register_probe(ctx, names[i], decim);
        if (got[i] < 0) return OV_EINVAL;  // not reached: every name was checked
    }
    for (int i = 0; i < n; ++i) ids[i] = got[i];
    *slot = ctx;
    return OV_OK;
}
