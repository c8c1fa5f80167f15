// Block and whole-file checksums: the weak rolling sum that can slide over a
// file a byte at a time, the seeded strong block sum, the digest of a file on
// disk and the running checksum over a file's data in transfer order.
// The strong hash follows the protocol in force: MD5 from 30 on, the MD4
// variant below that.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int SUM_DIGEST_LEN = 16;
constexpr int CSUM_CHUNK = 64;

// ---- weak rolling checksum (sum1) ----

// s1 in the low 16 bits, s2 in the high 16; bytes count as signed values.
uint32_t rolling_checksum(const void *buf, int32_t len);

// The two halves kept apart while a window slides; they are combined only
// when a sum1 is needed for lookup or comparison.
struct rolling_sum {
    uint32_t s1 = 0, s2 = 0;

    static rolling_sum from_sum1(uint32_t sum1) { return {sum1 & 0xffff, sum1 >> 16}; }
    static rolling_sum of(const void *buf, int32_t len) { return from_sum1(rolling_checksum(buf, len)); }
    uint32_t sum1() const { return (s1 & 0xffff) | (s2 << 16); }

    // Window of length k: byte x leaves at the front, byte y enters at the back.
    void roll(int32_t k, char x, char y)
    {
        s1 += (uint32_t)(int32_t)(signed char)y - (uint32_t)(int32_t)(signed char)x;
        s2 += s1 - (uint32_t)k * (uint32_t)(int32_t)(signed char)x;
    }
    // At the end of the file no byte can enter: x leaves and the caller
    // shrinks k by one afterwards.
    void drop(int32_t k, char x)
    {
        s1 -= (uint32_t)(int32_t)(signed char)x;
        s2 -= (uint32_t)k * (uint32_t)(int32_t)(signed char)x;
    }
};

// ---- strong sums ----

// Seeded strong checksum of one block (csum_seed, proto_version).
void get_checksum2(const void *buf, int32_t len, char *out /* SUM_DIGEST_LEN */);

// Strong checksum of the first `size` bytes of a file, unseeded; all zeros
// when the file cannot be opened.
void file_digest(const char *path, int64_t size, char *out /* SUM_DIGEST_LEN */);

// Running checksum of one file in transfer order; one context per process.
void xfer_sum_begin(int32_t seed);
void xfer_sum_update(const void *buf, int32_t len);
int xfer_sum_finish(char *out /* SUM_DIGEST_LEN */);

// MD5 backend: 1 uses libcrypto, 0 the built-in code (both give the same
// digests; the faster one is the default).
extern int md5_use_libcrypto;
