// Shared definitions of every core: status codes, the state-blob header and
// the little-endian field cursor that blobs are written and read with,
// checked size arithmetic and defined float-to-integer conversions.
// Cores include this and nothing of Python.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "blobs are little-endian and copied as such");

enum : int {
    OV_OK = 0,
    OV_EINVAL = -4,
};

// ---- state blob header -----------------------------------------------------
constexpr size_t OV_BLOB_HDR_SIZE = 16;

struct ov_blob_hdr_t {
    char magic[4];
    uint16_t version;
    uint8_t marker;   // always 1
    uint8_t pad;      // 0, never checked
    uint32_t size;    // total blob length, header included
    uint32_t reserved;  // 0, never checked
};
static_assert(sizeof(ov_blob_hdr_t) == 16);

// Writes the header of a blob of `size` bytes at p.
inline void ov_blob_write_hdr(uint8_t* p, const char magic[4], uint16_t version, size_t size) {
    ov_blob_hdr_t h;
    std::memcpy(h.magic, magic, 4);
    h.version = version;
    h.marker = 1;
    h.pad = 0;
    h.size = (uint32_t)size;
    h.reserved = 0;
    std::memcpy(p, &h, sizeof h);
}

// True when the buffer holds at least a header whose magic, version and marker
// match and whose size field equals both `expect` and the buffer length.
inline bool ov_blob_check_hdr(const uint8_t* p, size_t len, const char magic[4], uint16_t version,
                              size_t expect) {
    if (p == nullptr || len < OV_BLOB_HDR_SIZE || len != expect) return false;
    ov_blob_hdr_t h;
    std::memcpy(&h, p, sizeof h);
    return std::memcmp(h.magic, magic, 4) == 0 && h.version == version && h.marker == 1 &&
           (size_t)h.size == expect;
}

// Sequential little-endian writer over a blob buffer (after the header).
struct ov_wr {
    uint8_t* p;
    size_t off = OV_BLOB_HDR_SIZE;
    template <class T> void put(T v) { std::memcpy(p + off, &v, sizeof v); off += sizeof v; }
    void f64(double v) { put(v); }
    void f32(float v) { put(v); }
    void u64(uint64_t v) { put(v); }
    void i64(int64_t v) { put(v); }
    void u32(uint32_t v) { put(v); }
    void i32(int32_t v) { put(v); }
    void u16(uint16_t v) { put(v); }
    void u8(uint8_t v) { put(v); }
    void bytes(const void* src, size_t n) { if (n) std::memcpy(p + off, src, n); off += n; }
    void zeros(size_t n) { std::memset(p + off, 0, n); off += n; }
};

// Sequential little-endian reader; the caller has checked the total size.
struct ov_rd {
    const uint8_t* p;
    size_t off = OV_BLOB_HDR_SIZE;
    template <class T> T get() { T v; std::memcpy(&v, p + off, sizeof v); off += sizeof v; return v; }
    double f64() { return get<double>(); }
    float f32() { return get<float>(); }
    uint64_t u64() { return get<uint64_t>(); }
    int64_t i64() { return get<int64_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    int32_t i32() { return get<int32_t>(); }
    uint16_t u16() { return get<uint16_t>(); }
    uint8_t u8() { return get<uint8_t>(); }
    void bytes(void* dst, size_t n) { if (n) std::memcpy(dst, p + off, n); off += n; }
    void skip(size_t n) { off += n; }
};

// ---- checked arithmetic ----------------------------------------------------
// Each returns false on overflow and leaves *r unspecified.
inline bool ov_mul_ok(size_t a, size_t b, size_t* r) { return !__builtin_mul_overflow(a, b, r); }
inline bool ov_add_ok(size_t a, size_t b, size_t* r) { return !__builtin_add_overflow(a, b, r); }

// Largest blob a 32-bit size field can describe.
constexpr size_t OV_BLOB_MAX = 0xFFFFFFFFu;

// ---- element loops with an AVX2 build ----------------------------------------
// Marks a hot element loop to be compiled for AVX2 as well as the x86-64
// baseline, the variant being chosen when the library loads.  Only for loops
// of independent IEEE operations (no reductions): both variants then give
// identical results, since contraction into FMA is off everywhere.
#if defined(__x86_64__) && defined(__linux__)
#define OV_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define OV_AVX2_CLONES
#endif

// ---- defined float-to-integer conversions -----------------------------------
// Clamps in double first so the conversion is always defined; NaN maps to
// `nan_value`.
inline uint64_t ov_f2u64(double x, uint64_t nan_value = 0) {
    if (std::isnan(x)) return nan_value;
    if (x <= 0.0) return 0;
    if (x >= 18446744073709551615.0) return UINT64_MAX;  // 2^64 after rounding
    return (uint64_t)x;
}
inline int64_t ov_f2i64(double x, int64_t nan_value = 0) {
    if (std::isnan(x)) return nan_value;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    if (x >= 9223372036854775807.0) return INT64_MAX;
    return (int64_t)x;
}
inline uint32_t ov_f2u32(double x, uint32_t nan_value = 0) {
    if (std::isnan(x)) return nan_value;
    if (x <= 0.0) return 0;
    if (x >= 4294967295.0) return UINT32_MAX;
    return (uint32_t)x;
}
inline int32_t ov_f2i32(double x, int32_t nan_value = 0) {
    if (std::isnan(x)) return nan_value;
    if (x <= -2147483648.0) return INT32_MIN;
    if (x >= 2147483647.0) return INT32_MAX;
    return (int32_t)x;
}
