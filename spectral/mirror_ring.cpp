#include "spectral/mirror_ring.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
using cf32 = std::complex<float>;

uint64_t next_pow_two(uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

// Maps a memory object of `bytes` twice, back to back, inside a range
// reserved for the pair: MAP_FIXED only ever replaces our own reservation.
// Returns the first view, or null with nothing left mapped.
void* map_twice(int fd, size_t bytes) {
    void* hole = mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (hole == MAP_FAILED) return nullptr;
    char* a = static_cast<char*>(hole);
    if (mmap(a, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED ||
        mmap(a + bytes, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        munmap(hole, 2 * bytes);
        return nullptr;
    }
    return hole;
}

// One attempt at capacity c; null when it fails, having released all it made.
mirror_ring_t* try_capacity(uint64_t c) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return nullptr;
    uint64_t p = c;
    while (p * sizeof(cf32) < (uint64_t)page) p <<= 1;
    const size_t bytes = (size_t)(p * sizeof(cf32));
    const int fd = memfd_create("orvane-ring", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* base = nullptr;
    if (ftruncate(fd, (off_t)bytes) == 0) base = map_twice(fd, bytes);
    // The views keep the object alive; the descriptor is no longer needed.
    close(fd);
    if (!base) return nullptr;
    void* mem = std::aligned_alloc(alignof(mirror_ring_t), sizeof(mirror_ring_t));
    if (!mem) {
        munmap(base, 2 * bytes);
        return nullptr;
    }
    std::memset(mem, 0, sizeof(mirror_ring_t));
    mirror_ring_t* r = static_cast<mirror_ring_t*>(mem);
    r->base = static_cast<cf32*>(base);
    r->mask = p - 1;
    r->capacity = c;
    r->mapping = -1;
    return r;
}

// ---- fork ------------------------------------------------------------------------
// Live rings, linked through prev/next.  The lock is held from the prepare
// handler to the parent's and the child's handler, so no ring is made,
// destroyed or half-registered across a fork.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
mirror_ring_t* g_rings = nullptr;
// The held samples of every ring, copied before the fork into one private
// block: after the fork the child's is its own snapshot, whatever the parent
// writes, and the parent gives its copy up at once.
void* g_stage = nullptr;
size_t g_stage_bytes = 0;

size_t storage_bytes(const mirror_ring_t* r) { return (size_t)((r->mask + 1) * sizeof(cf32)); }

// In the parent, before the fork: one plain copy of each ring's held samples
// (contiguous through the double view) into the private block.  The mapping
// work is left to the child, so a fork costs the parent about one copy of
// the held samples and two calls, however many rings there are.
void before_fork() {
    pthread_mutex_lock(&g_lock);
    size_t total = 0;
    for (mirror_ring_t* r = g_rings; r; r = r->next) {
        r->fork_copy = nullptr;
        r->fork_ok = r->capacity != 0;
        total += (size_t)(r->head - r->tail) * sizeof(cf32);  // fill <= capacity <= 2^28 each
    }
    g_stage = nullptr;
    g_stage_bytes = total;
    if (total) {
        void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        g_stage = m == MAP_FAILED ? nullptr : m;
    }
    char* at = static_cast<char*>(g_stage);
    for (mirror_ring_t* r = g_rings; r; r = r->next) {
        const size_t bytes = (size_t)(r->head - r->tail) * sizeof(cf32);
        if (!bytes || !r->fork_ok) continue;
        if (!at) {
            r->fork_ok = 0;  // no block: the child cannot have these samples
            continue;
        }
        std::memcpy(at, r->base + (r->tail & r->mask), bytes);
        r->fork_copy = reinterpret_cast<cf32*>(at);
        at += bytes;
    }
}

void drop_stage() {
    if (g_stage) munmap(g_stage, g_stage_bytes);
    g_stage = nullptr;
    for (mirror_ring_t* r = g_rings; r; r = r->next) r->fork_copy = nullptr;
}

// The parent keeps its own storage and addresses.
void after_fork_parent() {
    drop_stage();
    pthread_mutex_unlock(&g_lock);
}

// The child maps a fresh pair of views for each ring, writes the snapshot
// back at the ring's positions and lets go of the parent's storage.  When
// that cannot be done, the ring is emptied and given capacity 0, and the
// parent's storage is replaced by an inaccessible reservation of the same
// size (so destroy still unmaps only what is the child's): the child can
// never write into it.  System calls only: other threads of the parent do
// not exist here.
void after_fork_child() {
    for (mirror_ring_t* r = g_rings; r; r = r->next) {
        if (r->capacity == 0) continue;
        const size_t bytes = storage_bytes(r);
        void* fresh = nullptr;
        if (r->fork_ok) {
            const int fd = memfd_create("orvane-ring", MFD_CLOEXEC);
            if (fd >= 0) {
                if (ftruncate(fd, (off_t)bytes) == 0) fresh = map_twice(fd, bytes);
                close(fd);
            }
        }
        if (fresh) {
            const size_t held = (size_t)(r->head - r->tail) * sizeof(cf32);
            if (held) std::memcpy(static_cast<cf32*>(fresh) + (r->tail & r->mask), r->fork_copy, held);
            munmap(r->base, 2 * bytes);
            r->base = static_cast<cf32*>(fresh);
        } else {
            mmap(r->base, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
            r->capacity = 0;
            r->head = r->tail = 0;
        }
    }
    drop_stage();
    pthread_mutex_unlock(&g_lock);
}

bool handlers_installed() {
    static const bool ok = pthread_atfork(before_fork, after_fork_parent, after_fork_child) == 0;
    return ok;
}
}  // namespace

mirror_ring_t* mirror_ring_create(uint64_t n) {
    if (n > MIRROR_RING_MAX_CAP || !handlers_installed()) return nullptr;
    for (uint64_t c = next_pow_two(n < 512 ? 512 : n); c <= MIRROR_RING_MAX_CAP; c <<= 1)
        if (mirror_ring_t* r = try_capacity(c)) {
            pthread_mutex_lock(&g_lock);
            r->next = g_rings;
            if (g_rings) g_rings->prev = r;
            g_rings = r;
            pthread_mutex_unlock(&g_lock);
            return r;
        }
    return nullptr;
}

void mirror_ring_destroy(mirror_ring_t* r) {
    if (!r) return;
    pthread_mutex_lock(&g_lock);
    if (r->prev)
        r->prev->next = r->next;
    else
        g_rings = r->next;
    if (r->next) r->next->prev = r->prev;
    pthread_mutex_unlock(&g_lock);
    const size_t bytes = storage_bytes(r);
    munmap(r->base, bytes);
    munmap(reinterpret_cast<char*>(r->base) + bytes, bytes);
    if (r->mapping >= 0) close(r->mapping);
    std::free(r);
}

void mirror_ring_reset(mirror_ring_t* r) { r->head = r->tail = 0; }

uint64_t mirror_ring_fill(const mirror_ring_t* r) { return r->head - r->tail; }

void mirror_ring_write(mirror_ring_t* r, const cf32* x, uint64_t count) {
    if (count > r->capacity || r->capacity - (r->head - r->tail) < count) {
        __atomic_fetch_add(&r->overflow, count, __ATOMIC_RELAXED);
        return;
    }
    // May run past the first view into the second: the same storage.
    if (count) std::memcpy((void*)(r->base + (r->head & r->mask)), x, (size_t)count * sizeof(cf32));
    r->head += count;
}

cf32* mirror_ring_peek(const mirror_ring_t* r) { return r->base + (r->tail & r->mask); }

void mirror_ring_consume(mirror_ring_t* r, uint64_t count) {
    if (mirror_ring_fill(r) >= count) r->tail += count;
}

bool mirror_ring_lost(const mirror_ring_t* r) { return r->capacity == 0; }
