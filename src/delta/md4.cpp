// MD4 (RFC 1320) with the strong-checksum update contract, and MD5 (RFC 1321).
#include "delta/md4.h"
#include <cstring>

namespace {

// The shift count must stay between 1 and 31, because a shift by 32 is undefined in C++. Every
// shift count passed in by the MD4 and MD5 steps below lies between 3 and 23.
inline uint32_t rotl(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

// Reading through memcpy allows an unaligned pointer into the caller's buffer. The byte swap on
// big-endian hosts makes the word little-endian on every host, which is what both digests use.
inline uint32_t get_le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// This is the mirror of get_le32. It stores v as four little-endian bytes at any alignment.
inline void put_le32(uint8_t *p, uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

// ---- MD4 ----

#define MD4_F(x, y, z)           (((x) & (y)) | (~(x) & (z)))
#define MD4_G(x, y, z)           (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define MD4_H(x, y, z)           ((x) ^ (y) ^ (z))
#define MD4_R1(a, b, c, d, k, s) a = rotl(a + MD4_F(b, c, d) + X[k], s)
#define MD4_R2(a, b, c, d, k, s) a = rotl(a + MD4_G(b, c, d) + X[k] + 0x5A827999u, s)
#define MD4_R3(a, b, c, d, k, s) a = rotl(a + MD4_H(b, c, d) + X[k] + 0x6ED9EBA1u, s)

// Each 64-byte block is read as sixteen little-endian words. The block then goes through three
// rounds of sixteen steps with fixed word orders and shift counts. The round results are added
// back to the saved state, so the state carries from block to block.
void md4_compress(md4_ctx *m, const uint8_t *block)
{
    uint32_t X[16];
    for (int i = 0; i < 16; i++)
        X[i] = get_le32(block + 4 * i);
    uint32_t A = m->A, B = m->B, C = m->C, D = m->D;

    MD4_R1(A, B, C, D, 0, 3);
    MD4_R1(D, A, B, C, 1, 7);
    MD4_R1(C, D, A, B, 2, 11);
    MD4_R1(B, C, D, A, 3, 19);
    MD4_R1(A, B, C, D, 4, 3);
    MD4_R1(D, A, B, C, 5, 7);
    MD4_R1(C, D, A, B, 6, 11);
    MD4_R1(B, C, D, A, 7, 19);
    MD4_R1(A, B, C, D, 8, 3);
    MD4_R1(D, A, B, C, 9, 7);
    MD4_R1(C, D, A, B, 10, 11);
    MD4_R1(B, C, D, A, 11, 19);
    MD4_R1(A, B, C, D, 12, 3);
    MD4_R1(D, A, B, C, 13, 7);
    MD4_R1(C, D, A, B, 14, 11);
    MD4_R1(B, C, D, A, 15, 19);

    MD4_R2(A, B, C, D, 0, 3);
    MD4_R2(D, A, B, C, 4, 5);
    MD4_R2(C, D, A, B, 8, 9);
    MD4_R2(B, C, D, A, 12, 13);
    MD4_R2(A, B, C, D, 1, 3);
    MD4_R2(D, A, B, C, 5, 5);
    MD4_R2(C, D, A, B, 9, 9);
    MD4_R2(B, C, D, A, 13, 13);
    MD4_R2(A, B, C, D, 2, 3);
    MD4_R2(D, A, B, C, 6, 5);
    MD4_R2(C, D, A, B, 10, 9);
    MD4_R2(B, C, D, A, 14, 13);
    MD4_R2(A, B, C, D, 3, 3);
    MD4_R2(D, A, B, C, 7, 5);
    MD4_R2(C, D, A, B, 11, 9);
    MD4_R2(B, C, D, A, 15, 13);

    MD4_R3(A, B, C, D, 0, 3);
    MD4_R3(D, A, B, C, 8, 9);
    MD4_R3(C, D, A, B, 4, 11);
    MD4_R3(B, C, D, A, 12, 15);
    MD4_R3(A, B, C, D, 2, 3);
    MD4_R3(D, A, B, C, 10, 9);
    MD4_R3(C, D, A, B, 6, 11);
    MD4_R3(B, C, D, A, 14, 15);
    MD4_R3(A, B, C, D, 1, 3);
    MD4_R3(D, A, B, C, 9, 9);
    MD4_R3(C, D, A, B, 5, 11);
    MD4_R3(B, C, D, A, 13, 15);
    MD4_R3(A, B, C, D, 3, 3);
    MD4_R3(D, A, B, C, 11, 9);
    MD4_R3(C, D, A, B, 7, 11);
    MD4_R3(B, C, D, A, 15, 15);

    // The round output is added to the chaining values from before this block, not written over
    // them.
    m->A += A;
    m->B += B;
    m->C += C;
    m->D += D;
}

// The bit length is kept in two 32-bit halves. An unsigned wrap of the low word is detected by its
// becoming smaller than the added amount, and then carries into the high word.
inline void md4_count_bits(md4_ctx *m, uint32_t bits)
{
    m->total_lo += bits;
    if (m->total_lo < bits)
        m->total_hi++;
}

// The finalising step: remainder r (0..63), 0x80, then the bit counter. The
// high counter word is left out below protocol 27.
void md4_finalise(md4_ctx *m, const uint8_t *tail, size_t r)
{
    // The buffer holds two blocks because the padding may spill over into a second one.
    uint8_t buf[128];
    memset(buf, 0, sizeof buf);
    if (r)
        memcpy(buf, tail, r);
    buf[r] = 0x80;
    // The remainder's bits are counted before the counter is written out, so the stored length
    // covers the whole message.
    md4_count_bits(m, (uint32_t)(r * 8));
    // Room is needed for r bytes, the 0x80 byte and 8 counter bytes. With r = 55 that is exactly
    // 64 bytes, so one block is enough. With r = 56 it is 65 bytes, so the counter moves to bytes
    // 120..127 of a second block.
    size_t blocks = r <= 55 ? 1 : 2;
    uint8_t *cnt = buf + blocks * 64 - 8;
    put_le32(cnt, m->total_lo);
    if (m->protocol >= 27)
        put_le32(cnt + 4, m->total_hi);
    md4_compress(m, buf);
    if (blocks == 2)
        md4_compress(m, buf + 64);
}

// ---- MD5 ----

#define MD5_F(x, y, z)                   ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z)                   ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z)                   ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z)                   ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, k, t, s) a = b + rotl(a + f(b, c, d) + X[k] + (t), s)

void md5_compress(md5_ctx *ctx, const uint8_t *block)
{
    uint32_t X[16];
    for (int i = 0; i < 16; i++)
        X[i] = get_le32(block + 4 * i);
    uint32_t a = ctx->A, b = ctx->B, c = ctx->C, d = ctx->D;

    MD5_STEP(MD5_F, a, b, c, d, 0, 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, 1, 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, 2, 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, 3, 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, 4, 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, 5, 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, 6, 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, 7, 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, 8, 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, 9, 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, 10, 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, 11, 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, 12, 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, 13, 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, 14, 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, 15, 0x49b40821, 22);

    MD5_STEP(MD5_G, a, b, c, d, 1, 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, 6, 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, 11, 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, 0, 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, 5, 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, 10, 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, 15, 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, 4, 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, 9, 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, 14, 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, 3, 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, 8, 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, 13, 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, 2, 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, 7, 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, 12, 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, a, b, c, d, 5, 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, 8, 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, 11, 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, 14, 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, 1, 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, 10, 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, 13, 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, 0, 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, 3, 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, 6, 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, 9, 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, 12, 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, 2, 0xc4ac5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, 0, 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, 7, 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, 14, 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, 5, 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, 12, 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, 10, 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, 1, 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, 6, 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, 13, 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, 4, 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, 11, 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, 9, 0xeb86d391, 21);

    ctx->A += a;
    ctx->B += b;
    ctx->C += c;
    ctx->D += d;
}

void put_state(char *out, uint32_t A, uint32_t B, uint32_t C, uint32_t D)
{
    uint8_t *o = reinterpret_cast<uint8_t *>(out);
    put_le32(o, A);
    put_le32(o + 4, B);
    put_le32(o + 8, C);
    put_le32(o + 12, D);
}

} // namespace

// These are the standard MD4 initial chaining values, with the bit counter at zero. The protocol
// number is kept so that md4_finalise can choose how to write the counter.
void md4_variant_begin(md4_ctx *md, int protocol)
{
    md->A = 0x67452301;
    md->B = 0xefcdab89;
    md->C = 0x98badcfe;
    md->D = 0x10325476;
    md->total_lo = md->total_hi = 0;
    md->protocol = protocol;
}

// Each whole block adds 512 bits to the counter, so the length written at finalisation includes
// it.
void md4_variant_block(md4_ctx *md, const void *block64)
{
    md4_compress(md, static_cast<const uint8_t *>(block64));
    md4_count_bits(md, 512);
}

void md4_variant_update(md4_ctx *md, const void *buf, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    // An update of exactly k*64 bytes (k > 0) leaves the digest open; a call
    // with a remainder, or with nothing at all, closes it.
    bool finalise = n == 0 || (n & 63) != 0;
    // Whole blocks are compressed directly from the caller's buffer. Nothing is buffered between
    // calls, so a message whose length is a multiple of 64 needs a later call with n == 0 to close
    // it.
    for (; n >= 64; n -= 64, p += 64)
        md4_variant_block(md, p);
    if (finalise)
        md4_finalise(md, p, n);
}

// This only copies out the current state. It is the digest only once an update has finalised it.
void md4_variant_result(const md4_ctx *md, char *out)
{
    put_state(out, md->A, md->B, md->C, md->D);
}

// MD5 starts from the same four initial words as MD4. Its length is counted in bytes here and
// turned into bits only in md5_result.
void md5_begin(md5_ctx *ctx)
{
    ctx->A = 0x67452301;
    ctx->B = 0xefcdab89;
    ctx->C = 0x98badcfe;
    ctx->D = 0x10325476;
    ctx->total = 0;
}

void md5_update(md5_ctx *ctx, const void *buf, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    // Here `have` is the number of bytes already waiting in ctx->buffer from earlier calls. It is
    // derived from the running total rather than stored separately.
    size_t have = ctx->total & 63;
    ctx->total += n;
    // A partial block is completed first. For example, with have = 10 and n = 100, 54 bytes fill
    // the buffer, which is compressed. The remaining 46 are then stored, and total & 63 = 110 & 63
    // = 46 matches.
    if (have) {
        size_t take = 64 - have;
        if (n < take) {
            memcpy(ctx->buffer + have, p, n);
            return;
        }
        memcpy(ctx->buffer + have, p, take);
        md5_compress(ctx, ctx->buffer);
        p += take;
        n -= take;
    }
    for (; n >= 64; n -= 64, p += 64)
        md5_compress(ctx, p);
    if (n)
        memcpy(ctx->buffer, p, n);
}

// The padding follows the same layout as md4_finalise. The difference is that the full 64-bit bit
// count is always written, and the state words are then returned as the digest.
void md5_result(md5_ctx *ctx, char *out)
{
    size_t have = ctx->total & 63;
    uint64_t bits = ctx->total << 3;
    uint8_t pad[128];
    memset(pad, 0, sizeof pad);
    memcpy(pad, ctx->buffer, have);
    pad[have] = 0x80;
    size_t blocks = have <= 55 ? 1 : 2;
    put_le32(pad + blocks * 64 - 8, (uint32_t)bits);
    put_le32(pad + blocks * 64 - 4, (uint32_t)(bits >> 32));
    md5_compress(ctx, pad);
    if (blocks == 2)
        md5_compress(ctx, pad + 64);
    put_state(out, ctx->A, ctx->B, ctx->C, ctx->D);
}
