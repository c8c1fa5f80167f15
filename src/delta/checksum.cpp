// Weak and strong checksums of blocks, files and transfers.
#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/md4.h"
#include "support/settings.h"
#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>

// Computes the weak rolling checksum and the strong digests of a block, a whole file and a file's
// transfer stream, using MD5 from protocol 30 on and the MD4 variant below it. md5_any runs each
// MD5 on libcrypto when MD5 can be fetched and initialised there, and on the built-in code
// otherwise. The MD4 variant is given whole 64-byte blocks in every update but the last, so the
// file and transfer paths cut or buffer data to that rule. The transfer sum is one shared context,
// so each file needs xfer_sum_begin, then its updates, then xfer_sum_finish.
int md5_use_libcrypto = 1;

uint32_t rolling_checksum(const void *buf, int32_t len)
{
    const signed char *p = static_cast<const signed char *>(buf);
    uint32_t s1 = 0, s2 = 0;
    int32_t i = 0;
    // Four bytes per pass, with the same result as four single steps: for bytes a,b,c,d, s2 gains
    // 4*s1 + 4a + 3b + 2c + d. The bound len - 4 leaves 1 to 4 bytes for the loop below (len 8:
    // one pass, then four single bytes).
    for (; i < len - 4; i += 4) {
        s2 += 4 * (s1 + p[i]) + 3 * p[i + 1] + 2 * p[i + 2] + p[i + 3];
        s1 += p[i] + p[i + 1] + p[i + 2] + p[i + 3];
    }
    for (; i < len; i++) {
        s1 += p[i];
        s2 += s1;
    }
    // s2 keeps only its low 16 bits here, since the shift drops the rest.
    return (s1 & 0xffff) | (s2 << 16);
}

namespace {

// One MD5 context that runs either on libcrypto or on the built-in code.
// libcrypto can refuse MD5 (FIPS mode); the built-in code is the fallback.
struct md5_any {
    md5_ctx own;
    EVP_MD_CTX *evp = nullptr;
    bool use_evp = false;

    static const EVP_MD *evp_md5()
    {
        // Fetched once per process; nullptr when MD5 is unavailable, which makes begin fall back.
        static const EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return md;
    }
    void begin()
    {
        // Checked at every begin, so a change of md5_use_libcrypto applies from the next digest.
        use_evp = md5_use_libcrypto && evp_md5();
        if (use_evp) {
            if (!evp)
                evp = EVP_MD_CTX_new();
            if (evp && EVP_DigestInit_ex(evp, evp_md5(), nullptr) == 1)
                return;
            // Init failed: the built-in code takes this digest.
            use_evp = false;
        }
        md5_begin(&own);
    }
    void update(const void *buf, size_t n)
    {
        if (use_evp)
            EVP_DigestUpdate(evp, buf, n);
        else
            md5_update(&own, buf, n);
    }
    void finish(char *out)
    {
        if (use_evp) {
            unsigned int len = 0;
            // out must hold 16 bytes; the length reported is not used.
            EVP_DigestFinal_ex(evp, reinterpret_cast<unsigned char *>(out), &len);
        } else
            md5_result(&own, out);
    }
};

void seed_bytes(int32_t seed, unsigned char out[4])
{
    // Little-endian: seed 0x01020304 gives bytes 04 03 02 01.
    uint32_t v = (uint32_t)seed;
    out[0] = (unsigned char)v;
    out[1] = (unsigned char)(v >> 8);
    out[2] = (unsigned char)(v >> 16);
    out[3] = (unsigned char)(v >> 24);
}

// Feeds the last bytes of a message (any length below 128) to the MD4
// variant: whole blocks first, then the remainder, which closes the digest
// unless it is empty and the protocol predates 27 (then the bare chaining
// state is the result).
void md4_feed_tail(md4_ctx *md, const unsigned char *tail, size_t tlen)
{
    size_t whole = tlen & ~(size_t)63;
    if (whole)
        md4_variant_update(md, tail, whole);
    size_t r = tlen - whole;
    // For protocol 27 and later, an empty update still runs, which closes the digest.
    if (r || md->protocol >= 27)
        md4_variant_update(md, tail + whole, r);
}

// Shared by every get_checksum2 call, so its EVP context is allocated once and reused.
md5_any block_md5;

struct xfer_state {
    md5_any md5;
    md4_ctx md4;
    // Fewer than CSUM_CHUNK bytes not yet fed to the MD4 variant.
    unsigned char residue[CSUM_CHUNK];
    int residue_len = 0;
    // Taken from opt at xfer_sum_begin, so one file uses one algorithm throughout.
    int protocol = 30;
} xfer;

} // namespace

void get_checksum2(const void *buf, int32_t len, char *out)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    unsigned char seed[4];
    seed_bytes(opt.csum_seed, seed);

    if (opt.proto_version >= 30) {
        block_md5.begin();
        block_md5.update(p, (size_t)len);
        if (opt.csum_seed)
            block_md5.update(seed, 4);
        block_md5.finish(out);
        return;
    }

    // Same digest as hashing a copy of the block with the seed appended, but
    // only the short tail is copied.
    md4_ctx md;
    md4_variant_begin(&md, opt.proto_version);
    // Example: len 700 gives whole 640; the 60-byte tail plus the 4 seed bytes makes 64, and tail
    // has room for 63 + 4.
    size_t whole = (size_t)len & ~(size_t)63;
    if (whole)
        md4_variant_update(&md, p, whole);
    unsigned char tail[CSUM_CHUNK + 4];
    size_t tlen = (size_t)len - whole;
    memcpy(tail, p + whole, tlen);
    if (opt.csum_seed) {
        memcpy(tail + tlen, seed, 4);
        tlen += 4;
    }
    md4_feed_tail(&md, tail, tlen);
    md4_variant_result(&md, out);
}

void file_digest(const char *path, int64_t size, char *out)
{
    memset(out, 0, SUM_DIGEST_LEN);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    file_map *buf = map_file(fd, size, 262144, CSUM_CHUNK);

    // Pieces are a multiple of 64 bytes, so every update but the last one
    // carries whole blocks, as the MD4 variant requires.
    constexpr int32_t piece = 64 * 1024;
    // Example: size 1000 gives whole_end 960: one 960-byte update, then 40 bytes.
    int64_t whole_end = size - size % CSUM_CHUNK;
    int64_t i = 0;
    if (opt.proto_version >= 30) {
        md5_any md;
        md.begin();
        for (; i < whole_end; i += piece) {
            int32_t n = (int32_t)std::min<int64_t>(piece, whole_end - i);
            md.update(map_ptr(buf, i, n), (size_t)n);
        }
        int32_t r = (int32_t)(size - whole_end);
        if (r)
            md.update(map_ptr(buf, whole_end, r), (size_t)r);
        md.finish(out);
        // md5_any has no destructor; this local context is freed here.
        if (md.evp)
            EVP_MD_CTX_free(md.evp);
    } else {
        md4_ctx md;
        md4_variant_begin(&md, opt.proto_version);
        for (; i < whole_end; i += piece) {
            int32_t n = (int32_t)std::min<int64_t>(piece, whole_end - i);
            md4_variant_update(&md, map_ptr(buf, i, n), (size_t)n);
        }
        int32_t r = (int32_t)(size - whole_end);
        if (r || opt.proto_version >= 27)
            md4_variant_update(&md, r ? map_ptr(buf, whole_end, r) : "", (size_t)r);
        md4_variant_result(&md, out);
    }
    close(fd);
    release_map(buf);
}

void xfer_sum_begin(int32_t seed)
{
    xfer.protocol = opt.proto_version;
    if (xfer.protocol >= 30) {
        xfer.md5.begin();
        return;
    }
    md4_variant_begin(&xfer.md4, xfer.protocol);
    // Only the MD4 path puts the seed into the transfer sum, as its first 4 bytes, through the
    // normal buffering.
    xfer.residue_len = 0;
    unsigned char s[4];
    seed_bytes(seed, s);
    xfer_sum_update(s, 4);
}

void xfer_sum_update(const void *buf, int32_t len)
{
    if (len <= 0)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    if (xfer.protocol >= 30) {
        xfer.md5.update(p, (size_t)len);
        return;
    }
    // Example: residue 60 and len 10: 4 bytes complete a block, and the other 6 become the new
    // residue.
    if (xfer.residue_len + len < CSUM_CHUNK) {
        memcpy(xfer.residue + xfer.residue_len, p, (size_t)len);
        xfer.residue_len += len;
        return;
    }
    if (xfer.residue_len) {
        int take = CSUM_CHUNK - xfer.residue_len;
        memcpy(xfer.residue + xfer.residue_len, p, (size_t)take);
        md4_variant_block(&xfer.md4, xfer.residue);
        p += take;
        len -= take;
    }
    for (; len >= CSUM_CHUNK; len -= CSUM_CHUNK, p += CSUM_CHUNK)
        md4_variant_block(&xfer.md4, p);
    xfer.residue_len = len;
    if (len)
        memcpy(xfer.residue, p, (size_t)len);
}

int xfer_sum_finish(char *out)
{
    if (xfer.protocol >= 30) {
        xfer.md5.finish(out);
        return SUM_DIGEST_LEN;
    }
    if (xfer.residue_len || xfer.protocol >= 27)
        md4_variant_update(&xfer.md4, xfer.residue, (size_t)xfer.residue_len);
    md4_variant_result(&xfer.md4, out);
    return SUM_DIGEST_LEN;
}
