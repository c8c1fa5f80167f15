// MD4 with the update contract and the two old-protocol deviations of the
// strong checksum, plus a plain MD5. Both write the four state words
// little-endian in state order.
#pragma once
#include <cstddef>
#include <cstdint>

struct md4_ctx {
    uint32_t A, B, C, D;
    uint32_t total_lo, total_hi; // message length in bits
    int protocol;                // selects deviation A at finalisation
};

void md4_variant_begin(md4_ctx *md, int protocol);
// Compresses every whole 64-byte block; a remainder of 1..63 bytes, or n == 0,
// finalises the digest in the same call.
void md4_variant_update(md4_ctx *md, const void *buf, size_t n);
void md4_variant_result(const md4_ctx *md, char *out /* 16 */);
// Compresses exactly one 64-byte block without finalising.
void md4_variant_block(md4_ctx *md, const void *block64);

struct md5_ctx {
    uint32_t A, B, C, D;
    uint64_t total; // bytes
    uint8_t buffer[64];
};

void md5_begin(md5_ctx *ctx);
void md5_update(md5_ctx *ctx, const void *buf, size_t n);
void md5_result(md5_ctx *ctx, char *out /* 16 */);
