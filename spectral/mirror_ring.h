// Mirrored sample ring: cf32 samples in one shared memory object mapped
// twice at adjacent addresses, so that any run of up to the physical length
// starting anywhere in the ring is contiguous: a chunk is written with one
// copy and a frame is read in place through one pointer.
//
// head and tail only grow; positions are head & mask and tail & mask.  Free
// space is counted against the logical capacity (a power of two, at most the
// physical size, which is a power of two of at least one page).  One thread
// at a time; the overflow counter is the only atomic.
//
// A ring belongs to one process.  Its storage is a shared mapping, which a
// fork would otherwise leave shared between parent and child while the rest
// of the owner is copy-on-write: writes of either would land in the other's
// ring.  So every live ring is registered, and fork handlers give the child
// storage of its own holding the samples held at the fork: the parent copies
// them into a private block before the fork (so the child sees the state at
// the fork, whatever the parent does afterwards), and the child maps fresh
// views and writes them back.  The parent keeps its storage and addresses.
// The cost falls on fork (the parent: one copy of the held samples; the
// child: a fresh mapping per ring), none on the write or read paths.  Should
// the child's copy fail for want of memory, its ring is left empty with
// capacity 0 (mirror_ring_lost), refusing every write, and never touches the
// parent's storage.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

struct mirror_ring_t {
    std::complex<float>* base;  // first view; the second starts at base + mask + 1
    uint64_t mask;              // physical samples - 1
    uint64_t capacity;          // logical capacity in samples (0: lost at a fork)
    int mapping;                // memory object descriptor, -1 once both views hold it
    // Fork bookkeeping, under the registry's lock: the list of live rings,
    // and across a fork the snapshot of the held samples for the child.
    mirror_ring_t* prev;
    mirror_ring_t* next;
    std::complex<float>* fork_copy;
    uint32_t fork_ok;           // the snapshot was taken (or nothing is held)
    alignas(64) uint64_t head;  // samples written since last emptied
    alignas(64) uint64_t tail;  // samples consumed since last emptied
    alignas(64) uint64_t overflow;  // samples refused by writes that did not fit
};

// Largest capacity tried; a larger frame length is refused.
constexpr uint64_t MIRROR_RING_MAX_CAP = uint64_t(1) << 28;

// Capacity: the smallest power of two >= max(n, 512); an attempt that fails
// is retried at twice the capacity, up to MIRROR_RING_MAX_CAP.  Null when
// n > MIRROR_RING_MAX_CAP, the fork handlers cannot be installed or no
// attempt succeeds.
mirror_ring_t* mirror_ring_create(uint64_t n);
void mirror_ring_destroy(mirror_ring_t* r);
void mirror_ring_reset(mirror_ring_t* r);
uint64_t mirror_ring_fill(const mirror_ring_t* r);
// Stores count samples, or refuses them all (overflow += count) when they do
// not fit in the free space.
void mirror_ring_write(mirror_ring_t* r, const std::complex<float>* x, uint64_t count);
// The oldest held sample, followed contiguously by the others.
std::complex<float>* mirror_ring_peek(const mirror_ring_t* r);
// Drops count samples; nothing when fewer are held.
void mirror_ring_consume(mirror_ring_t* r, uint64_t count);
// True in a forked child whose copy of this ring could not be made: the ring
// holds nothing and refuses every write.
bool mirror_ring_lost(const mirror_ring_t* r);
