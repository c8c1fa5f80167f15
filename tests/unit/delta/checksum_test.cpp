// Golden vectors for the weak and strong checksums. The expected digests of
// the MD4 variant were produced by an independent reference model of the
// hash (not by this code); the MD5 ones are plain MD5 of the same input.
#include "delta/checksum.h"
#include "delta/md4.h"
#include "support/settings.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Fills n bytes with a deterministic pattern so the golden digests below can be recomputed
// anywhere; the salt shifts every byte. For salt 64, byte 0 is (0 + 448) & 0xff = 192 and byte 1
// is (131 + 448) & 0xff = 67, and the i >> 8 term bends the sequence again every 256 bytes.
std::vector<char> pattern(size_t n, int salt)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (char)((i * 131 + (size_t)salt * 7 + (i >> 8)) & 0xff);
    return v;
}

// Renders n bytes as lowercase hex, high nibble first, two characters per byte, so a 16-byte
// digest becomes the 32-character strings compared against below. The unsigned char cast keeps
// bytes of 0x80 and up from indexing the table with a negative value.
std::string hex(const char *d, int n = SUM_DIGEST_LEN)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += digits[(unsigned char)d[i] >> 4];
        s += digits[(unsigned char)d[i] & 15];
    }
    return s;
}

// Protocol and seed are process-wide: every test starts from the defaults
// and leaves them behind.
class ChecksumTest : public ::testing::Test {
  protected:
    // Captured when the fixture is constructed, before SetUp runs, so TearDown can restore
    // md5_use_libcrypto after tests that loop over both of its settings.
    int saved_md5 = md5_use_libcrypto;
    void SetUp() override { reset_settings(); }
    void TearDown() override
    {
        reset_settings();
        md5_use_libcrypto = saved_md5;
    }
};

// Reference weak checksum as a plain byte loop: s1 adds each byte as a signed value, s2 adds each
// running s1, and the result packs the low 16 bits of s1 under s2 shifted up by 16. For "abc" s1
// runs 97, 195, 294 and s2 runs 97, 292, 586, giving 0x024a0126, the value checked below.
uint32_t plain_rolling(const char *p, size_t n)
{
    uint32_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        // signed char to int32_t sign-extends and the unsigned cast then wraps, so a byte 0xff
        // adds 0xffffffff, that is, subtracts one, rather than adding 255.
        s1 += (uint32_t)(int32_t)(signed char)p[i];
        s2 += s1;
    }
    // The shift drops the top 16 bits of s2, so each half of the result is in effect its sum
    // modulo 65536.
    return (s1 & 0xffff) | (s2 << 16);
}

} // namespace

TEST(RollingChecksum, KnownValues)
{
    EXPECT_EQ(rolling_checksum("", 0), 0u);
    // A single 0xff gives s1 = s2 = -1, whose low 16 bits are 0xffff in both halves, hence all
    // ones.
    EXPECT_EQ(rolling_checksum("\xff", 1), 0xffffffffu);
    EXPECT_EQ(rolling_checksum("abc", 3), 0x024a0126u);
    // Bytes are signed: 0x80 counts as -128, not 128.
    EXPECT_EQ(rolling_checksum("\x80\x01", 2), plain_rolling("\x80\x01", 2));
    // Likewise a lone 0x80 gives s1 = s2 = -128, whose low 16 bits read 0xff80 in each half.
    EXPECT_EQ(rolling_checksum("\x80", 1), 0xff80ff80u);
}

// Compares against the reference at every length from 0 through 300 over random bytes, including
// the empty input, so whatever tail an unrolled main loop leaves is exercised at each possible
// length in that range.
TEST(RollingChecksum, UnrolledEqualsPlainForEveryShortLength)
{
    std::mt19937 rng(7);
    std::vector<char> buf(300);
    for (auto &c : buf)
        c = (char)rng();
    for (size_t n = 0; n <= buf.size(); n++)
        ASSERT_EQ(rolling_checksum(buf.data(), (int32_t)n), plain_rolling(buf.data(), n)) << "len " << n;
}

// Slides a window of blen bytes across the buffer with roll and, once the window touches the end,
// shrinks it from the front with drop, checking sum1() against a full recomputation of the current
// window at every offset.
TEST(RollingChecksum, RollingUpdateMatchesRecomputationIncludingShrinkingTail)
{
    std::mt19937 rng(11);
    for (int32_t blen : {1, 4, 5, 8, 700, 1031}) {
        std::vector<char> buf(5000 + rng() % 100);
        for (auto &c : buf)
            c = (char)rng();
        int64_t len = (int64_t)buf.size();
        // The min keeps the first window inside the buffer should a block length exceed it; with
        // buffers of at least 5000 bytes every length listed here fits.
        int32_t k = (int32_t)std::min<int64_t>(blen, len);
        rolling_sum rs = rolling_sum::of(buf.data(), k);
        for (int64_t off = 0; off < len; off++) {
            ASSERT_EQ(rs.sum1(), rolling_checksum(buf.data() + off, k)) << "blen " << blen << " off " << off;
            // roll is given the byte leaving at the front and the byte entering at the back,
            // keeping the window length k.
            if (off + k < len)
                rs.roll(k, buf[off], buf[off + k]);
            else {
                // At the end no byte can enter, so drop removes the front byte using the old
                // length k, and k then shrinks by one. With len 5 and blen 4, offset 0 rolls and
                // offsets 1 to 4 drop, taking k through 3, 2, 1 and 0.
                rs.drop(k, buf[off]);
                k--;
            }
        }
        // k reaches 0 only when the drops started exactly where the window first met the end of
        // the buffer, so this confirms the tail handling visited every remaining byte.
        EXPECT_EQ(k, 0);
    }
}

TEST(Md4Core, Rfc1320Vectors)
{
    struct {
        const char *in, *md;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (auto &c : cases) {
        // Standard MD4 is the variant from protocol 27 on, closed by a final
        // update (of nothing when the input is whole blocks).
        md4_ctx md;
        // Protocol 30 is passed here; any protocol from 27 on gives standard MD4 per the note
        // above.
        md4_variant_begin(&md, 30);
        // whole rounds n down to a multiple of 64: the 80-character input goes in as 64 bytes then
        // 16, while "abc" has whole 0 and goes in as a single 3-byte update. The second call runs
        // even when n - whole is 0.
        size_t n = strlen(c.in), whole = n & ~(size_t)63;
        if (whole)
            md4_variant_update(&md, c.in, whole);
        md4_variant_update(&md, c.in + whole, n - whole);
        char out[16];
        md4_variant_result(&md, out);
        EXPECT_EQ(hex(out), c.md) << c.in;
    }
}

TEST(Md4Core, HighCounterWordOnlyFromProtocol27)
{
    // A message past 2^32 bits: the high counter word enters the final block
    // from protocol 27 on and stays zero below.
    for (int proto : {26, 27}) {
        md4_ctx md;
        md4_variant_begin(&md, proto);
        // Writing total_hi right after begin gives the message counter a high word of 1 without
        // feeding 2^32 bits of data; only "abc" is then hashed.
        md.total_hi = 1;
        md4_variant_update(&md, "abc", 3);
        char out[16];
        md4_variant_result(&md, out);
        // The protocol 26 expectation equals the plain MD4 "abc" digest from the previous test, so
        // at 26 the high word leaves no trace.
        EXPECT_EQ(hex(out),
                  proto == 26 ? "a448017aaf21d8525fc10ae87aa6729d" : "12460664d8e7e849acb6e3831125061d");
    }
}

TEST(Md5Core, Rfc1321VectorsOwnAndSplitUpdates)
{
    struct {
        const char *in, *md;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases) {
        size_t n = strlen(c.in);
        // Every split point is tried for inputs up to 10 bytes, every seventh for longer ones. The
        // 26-letter input splits at 0, 7, 14 and 21, so an empty second update is reached only for
        // "", "a" and "abc", while split 0 always gives an empty first update.
        for (size_t split = 0; split <= n; split += (n > 10 ? 7 : 1)) {
            md5_ctx ctx;
            md5_begin(&ctx);
            md5_update(&ctx, c.in, split);
            md5_update(&ctx, c.in + split, n - split);
            char out[16];
            md5_result(&ctx, out);
            ASSERT_EQ(hex(out), c.md) << c.in << " split " << split;
        }
    }
}

// One strong-checksum row: protocol, seed, block length, and the expected digest in hex.
struct cs2_case {
    int proto;
    int32_t seed;
    int len;
    const char *digest;
};

TEST_F(ChecksumTest, StrongBlockSumGoldenVectors)
{
    // Lengths 55, 56, 60, 63 and 64 sit around the 64-byte block and its padding (55 is the
    // longest tail that still fits the 8-byte length in the same block); 100, 128 and 700 span
    // several blocks. Rows for 27 and 29 are identical. 26 differs from 27 only for seed 0 at 64
    // and 128, and for the nonzero seeds at 60 and 700, lengths four short of a multiple of 64.
    // Protocol 30 differs throughout.
    static const cs2_case cases[] = {
        {26, 0, 1, "a8deec165ed8ad822e82bc0563574d68"},
        {26, 0, 55, "2d63cf1a8475ff34ea4ee53c8f06a46d"},
        {26, 0, 56, "79ddec9b15417b508d0672a4ed3662d8"},
        {26, 0, 60, "e79208e7363ff963d1024bc5c8f8bdf6"},
        {26, 0, 63, "faef26a71671354fa56aa025c6488adc"},
        {26, 0, 64, "f3872c50fbd9a550e1733d1e4abded5a"},
        {26, 0, 100, "c215ca68cbeb1ead660b8234ab2cbb83"},
        {26, 0, 128, "e01ffb7a5028c62038cda506eafe0375"},
        {26, 0, 700, "c5a50897009e6756fda268e861683ac0"},
        {26, 305419896, 1, "b39c74a497116fdc0aa75ccbaca154c3"},
        {26, 305419896, 55, "91dde20258feb734abfb84edfeb5fe61"},
        {26, 305419896, 56, "10a0d71ac71ef5d9d37609ee03ef5392"},
        {26, 305419896, 60, "46dbe5655da59df858bacefa60c39273"},
        {26, 305419896, 63, "5441a61968c96d854fb34930ab0c436b"},
        {26, 305419896, 64, "713159b3da23049f0e45c1620d944ae2"},
        {26, 305419896, 100, "c88d5bd4c349127b94be03373b67559d"},
        {26, 305419896, 128, "76a1d3b291b5a02863dee6cd2b2e084b"},
        {26, 305419896, 700, "5ed60fdb37f24e60a53ecc1d0668f14f"},
        {26, -2, 1, "5e60249b6cf1d619f41b75850e190b42"},
        {26, -2, 55, "232fa8ebd88018b3030ecf4272b05f1c"},
        {26, -2, 56, "5e50b77804f342ec5578cb66ff89ee2b"},
        {26, -2, 60, "0edc318ace01bf21c2ae2449bb53a8cb"},
        {26, -2, 63, "43e57240c3612b6938c0f27c7cff60ad"},
        {26, -2, 64, "0ad2020e5490053e914a38475b23c924"},
        {26, -2, 100, "3395c31b8a47461ebdbc858c05fdabdf"},
        {26, -2, 128, "d7a338fa088dd2ced3653d43cb82fefe"},
        {26, -2, 700, "10f669ed664701fc2eb4b59dbe481dd5"},
        {27, 0, 1, "a8deec165ed8ad822e82bc0563574d68"},
        {27, 0, 55, "2d63cf1a8475ff34ea4ee53c8f06a46d"},
        {27, 0, 56, "79ddec9b15417b508d0672a4ed3662d8"},
        {27, 0, 60, "e79208e7363ff963d1024bc5c8f8bdf6"},
        {27, 0, 63, "faef26a71671354fa56aa025c6488adc"},
        {27, 0, 64, "d65c901a74039c6b4be74abc1ac52b51"},
        {27, 0, 100, "c215ca68cbeb1ead660b8234ab2cbb83"},
        {27, 0, 128, "2b3382b54bc1a7a6f1bcd62e1d75de85"},
        {27, 0, 700, "c5a50897009e6756fda268e861683ac0"},
        {27, 305419896, 1, "b39c74a497116fdc0aa75ccbaca154c3"},
        {27, 305419896, 55, "91dde20258feb734abfb84edfeb5fe61"},
        {27, 305419896, 56, "10a0d71ac71ef5d9d37609ee03ef5392"},
        {27, 305419896, 60, "868fbf6eb20f4d99fa04e1565691a72f"},
        {27, 305419896, 63, "5441a61968c96d854fb34930ab0c436b"},
        {27, 305419896, 64, "713159b3da23049f0e45c1620d944ae2"},
        {27, 305419896, 100, "c88d5bd4c349127b94be03373b67559d"},
        {27, 305419896, 128, "76a1d3b291b5a02863dee6cd2b2e084b"},
        {27, 305419896, 700, "4ed3063dffdea51a810ca0ba13227a00"},
        {27, -2, 1, "5e60249b6cf1d619f41b75850e190b42"},
        {27, -2, 55, "232fa8ebd88018b3030ecf4272b05f1c"},
        {27, -2, 56, "5e50b77804f342ec5578cb66ff89ee2b"},
        {27, -2, 60, "d0b1879358397becccc74b8d9449015f"},
        {27, -2, 63, "43e57240c3612b6938c0f27c7cff60ad"},
        {27, -2, 64, "0ad2020e5490053e914a38475b23c924"},
        {27, -2, 100, "3395c31b8a47461ebdbc858c05fdabdf"},
        {27, -2, 128, "d7a338fa088dd2ced3653d43cb82fefe"},
        {27, -2, 700, "371bda0382aa65d202685af617d12fa5"},
        {29, 0, 1, "a8deec165ed8ad822e82bc0563574d68"},
        {29, 0, 55, "2d63cf1a8475ff34ea4ee53c8f06a46d"},
        {29, 0, 56, "79ddec9b15417b508d0672a4ed3662d8"},
        {29, 0, 60, "e79208e7363ff963d1024bc5c8f8bdf6"},
        {29, 0, 63, "faef26a71671354fa56aa025c6488adc"},
        {29, 0, 64, "d65c901a74039c6b4be74abc1ac52b51"},
        {29, 0, 100, "c215ca68cbeb1ead660b8234ab2cbb83"},
        {29, 0, 128, "2b3382b54bc1a7a6f1bcd62e1d75de85"},
        {29, 0, 700, "c5a50897009e6756fda268e861683ac0"},
        {29, 305419896, 1, "b39c74a497116fdc0aa75ccbaca154c3"},
        {29, 305419896, 55, "91dde20258feb734abfb84edfeb5fe61"},
        {29, 305419896, 56, "10a0d71ac71ef5d9d37609ee03ef5392"},
        {29, 305419896, 60, "868fbf6eb20f4d99fa04e1565691a72f"},
        {29, 305419896, 63, "5441a61968c96d854fb34930ab0c436b"},
        {29, 305419896, 64, "713159b3da23049f0e45c1620d944ae2"},
        {29, 305419896, 100, "c88d5bd4c349127b94be03373b67559d"},
        {29, 305419896, 128, "76a1d3b291b5a02863dee6cd2b2e084b"},
        {29, 305419896, 700, "4ed3063dffdea51a810ca0ba13227a00"},
        {29, -2, 1, "5e60249b6cf1d619f41b75850e190b42"},
        {29, -2, 55, "232fa8ebd88018b3030ecf4272b05f1c"},
        {29, -2, 56, "5e50b77804f342ec5578cb66ff89ee2b"},
        {29, -2, 60, "d0b1879358397becccc74b8d9449015f"},
        {29, -2, 63, "43e57240c3612b6938c0f27c7cff60ad"},
        {29, -2, 64, "0ad2020e5490053e914a38475b23c924"},
        {29, -2, 100, "3395c31b8a47461ebdbc858c05fdabdf"},
        {29, -2, 128, "d7a338fa088dd2ced3653d43cb82fefe"},
        {29, -2, 700, "371bda0382aa65d202685af617d12fa5"},
        {30, 0, 1, "89e74e640b8c46257a29de0616794d5d"},
        {30, 0, 55, "a240eb28343ff1b2e7cdfd6e9d52bf95"},
        {30, 0, 56, "8f058000a248f045914578f9b43ecd8b"},
        {30, 0, 60, "7a3e21af46e0112aa97bdf5ff6a90291"},
        {30, 0, 63, "3c74f15d0060570129264bdf749739b8"},
        {30, 0, 64, "f8599b6adc56dfd033dbf026059b6df1"},
        {30, 0, 100, "f5ce1f7892523f2ad5a184e8cc5f2891"},
        {30, 0, 128, "8f5c9d74918978e5efe64caf0d3e4417"},
        {30, 0, 700, "b11a10f4f5574e15893530617efeaa7c"},
        {30, 305419896, 1, "773bb0396ab24c3cb3367bfd190704b5"},
        {30, 305419896, 55, "26bd2f71c08766ed981a6bb384ba167f"},
        {30, 305419896, 56, "616d6341260bbbec141d857b2c9524f6"},
        {30, 305419896, 60, "236444b78b49dd4679cf03518d02ee19"},
        {30, 305419896, 63, "5c5a11f95882d2f073f05e737a569a8b"},
        {30, 305419896, 64, "9d057aa719d08d6fb7c6dcacda0fafed"},
        {30, 305419896, 100, "10b00bfd8c97e59e332d053831ba3f5c"},
        {30, 305419896, 128, "d3625550a18f548359506b50e92305c3"},
        {30, 305419896, 700, "8db4361de1b0efe56a32a79717216904"},
        {30, -2, 1, "0df139c7ea3ae364cdd49572086e787d"},
        {30, -2, 55, "59c95139debef3977fc67333538a0f05"},
        {30, -2, 56, "863135f7dae2f6dd36dd95d23fd59db7"},
        {30, -2, 60, "60fb7f88f3ea55716fd2379a27f7d687"},
        {30, -2, 63, "41caea5399eb7810f2c02ef9b7e24273"},
        {30, -2, 64, "f5c9f8f645f80f55c35573d3b756f116"},
        {30, -2, 100, "ac3a15111864423550456d32da2ccef2"},
        {30, -2, 128, "af8b1e2fac9c0ed862c15fdef9385ea8"},
        {30, -2, 700, "0dcc86dbec99b0db215d038e15edf2e8"},
    };
    // Every row is checked with md5_use_libcrypto at 0 and then at 1, so both settings must give
    // the same digests; the fixture restores the flag afterwards.
    for (int backend : {0, 1}) {
        md5_use_libcrypto = backend;
        for (const auto &c : cases) {
            // get_checksum2 takes protocol and seed from the process-wide settings, not from its
            // arguments, so each row sets them first.
            settings_rw().proto_version = c.proto;
            settings_rw().csum_seed = c.seed;
            // Salting the pattern with the length makes each length hash different bytes, not a
            // prefix of one shared buffer.
            auto block = pattern((size_t)c.len, c.len);
            char out[SUM_DIGEST_LEN];
            get_checksum2(block.data(), c.len, out);
            EXPECT_EQ(hex(out), c.digest)
                << "proto " << c.proto << " seed " << c.seed << " len " << c.len << " libcrypto " << backend;
        }
    }
}

TEST_F(ChecksumTest, Protocol26WholeBlockIsBareChainingState)
{
    // 64 bytes at protocol 26 without a seed: no terminator, no length.
    settings_rw().proto_version = 26;
    settings_rw().csum_seed = 0;
    auto block = pattern(64, 64);
    char out[SUM_DIGEST_LEN];
    get_checksum2(block.data(), 64, out);
    md4_ctx md;
    md4_variant_begin(&md, 26);
    // The reference runs the 64 bytes through md4_variant_block alone and takes the result with no
    // update call in between.
    md4_variant_block(&md, block.data());
    char state[16];
    md4_variant_result(&md, state);
    EXPECT_EQ(hex(out), hex(state));
    // At protocol 27 the same block must give something else, matching the 64-byte, seed 0 rows of
    // the golden table where 26 and 27 part.
    settings_rw().proto_version = 27;
    get_checksum2(block.data(), 64, out);
    EXPECT_NE(hex(out), hex(state));
}

// One row per protocol, file size and seed: the expected whole-file digest and the expected
// transfer sum of the same bytes.
struct fx_case {
    int proto;
    int size;
    int32_t seed;
    const char *file_digest;
    const char *xfer_digest;
};

// Sizes 0, 64 and 524352 (2^19 plus 64) are multiples of 64 while 60, 1000 and 300000 are not;
// protocol 26 file digests differ from 27 exactly at those multiples, and 27 at size 0 is the MD4
// of empty input from the earlier test. Transfer sums of 26 and 27 differ only at size 60, where
// the data plus the four bytes of an int32_t seed make one whole block. Protocol 30 ignores the
// seed and uses the file digest as the transfer sum.
static const fx_case fx_cases[] = {
    {26, 0, 0, "0123456789abcdeffedcba9876543210", "1b06b0037d44bcc91f0b2653e4e5ccd5"},
    {26, 0, 305419896, "0123456789abcdeffedcba9876543210", "248ec46d262b3997690a4946f7ce0fe4"},
    {26, 60, 0, "d3228385ab1497e5a79aa0ada287010f", "94f8a93ff01f9500c35fa8836b7cf277"},
    {26, 60, 305419896, "d3228385ab1497e5a79aa0ada287010f", "6b38202b4c8213a7c326cc358985c213"},
    {26, 64, 0, "98d9a0cd3a074e60b071b96def6cc231", "3bac2d1c92bb0150a3da52c15e0e917a"},
    {26, 64, 305419896, "98d9a0cd3a074e60b071b96def6cc231", "0d6ab2df205480634bd8392ea598aad8"},
    {26, 1000, 0, "04160eafd17fafe3206b8c180ba48541", "a184e47b1761b2de1052812f7c3410b0"},
    {26, 1000, 305419896, "04160eafd17fafe3206b8c180ba48541", "5aa952158b9c6629ec8675d94059f11a"},
    {26, 300000, 0, "2644841c02137bba260e40c298b488f8", "943413547dca5a125835069ea6d7af19"},
    {26, 300000, 305419896, "2644841c02137bba260e40c298b488f8", "b965e54381d22274c8943c7cb0454929"},
    {26, 524352, 0, "3358276992eb29ce79f404c5e3273862", "6be250ca3100ed783a09270cef20e686"},
    {26, 524352, 305419896, "3358276992eb29ce79f404c5e3273862", "72f7567f420062bbab0dfbda310deaac"},
    {27, 0, 0, "31d6cfe0d16ae931b73c59d7e0c089c0", "1b06b0037d44bcc91f0b2653e4e5ccd5"},
    {27, 0, 305419896, "31d6cfe0d16ae931b73c59d7e0c089c0", "248ec46d262b3997690a4946f7ce0fe4"},
    {27, 60, 0, "d3228385ab1497e5a79aa0ada287010f", "7901b59650e7780882ce2453f6d9e813"},
    {27, 60, 305419896, "d3228385ab1497e5a79aa0ada287010f", "ae195d15cfba2f17055957dcfab9422b"},
    {27, 64, 0, "50ea127674d92688f79f8cde34a207cb", "3bac2d1c92bb0150a3da52c15e0e917a"},
    {27, 64, 305419896, "50ea127674d92688f79f8cde34a207cb", "0d6ab2df205480634bd8392ea598aad8"},
    {27, 1000, 0, "04160eafd17fafe3206b8c180ba48541", "a184e47b1761b2de1052812f7c3410b0"},
    {27, 1000, 305419896, "04160eafd17fafe3206b8c180ba48541", "5aa952158b9c6629ec8675d94059f11a"},
    {27, 300000, 0, "2644841c02137bba260e40c298b488f8", "943413547dca5a125835069ea6d7af19"},
    {27, 300000, 305419896, "2644841c02137bba260e40c298b488f8", "b965e54381d22274c8943c7cb0454929"},
    {27, 524352, 0, "914fe7e9d39f7880a43870aa19857f2e", "6be250ca3100ed783a09270cef20e686"},
    {27, 524352, 305419896, "914fe7e9d39f7880a43870aa19857f2e", "72f7567f420062bbab0dfbda310deaac"},
    {29, 0, 0, "31d6cfe0d16ae931b73c59d7e0c089c0", "1b06b0037d44bcc91f0b2653e4e5ccd5"},
    {29, 0, 305419896, "31d6cfe0d16ae931b73c59d7e0c089c0", "248ec46d262b3997690a4946f7ce0fe4"},
    {29, 60, 0, "d3228385ab1497e5a79aa0ada287010f", "7901b59650e7780882ce2453f6d9e813"},
    {29, 60, 305419896, "d3228385ab1497e5a79aa0ada287010f", "ae195d15cfba2f17055957dcfab9422b"},
    {29, 64, 0, "50ea127674d92688f79f8cde34a207cb", "3bac2d1c92bb0150a3da52c15e0e917a"},
    {29, 64, 305419896, "50ea127674d92688f79f8cde34a207cb", "0d6ab2df205480634bd8392ea598aad8"},
    {29, 1000, 0, "04160eafd17fafe3206b8c180ba48541", "a184e47b1761b2de1052812f7c3410b0"},
    {29, 1000, 305419896, "04160eafd17fafe3206b8c180ba48541", "5aa952158b9c6629ec8675d94059f11a"},
    {29, 300000, 0, "2644841c02137bba260e40c298b488f8", "943413547dca5a125835069ea6d7af19"},
    {29, 300000, 305419896, "2644841c02137bba260e40c298b488f8", "b965e54381d22274c8943c7cb0454929"},
    {29, 524352, 0, "914fe7e9d39f7880a43870aa19857f2e", "6be250ca3100ed783a09270cef20e686"},
    {29, 524352, 305419896, "914fe7e9d39f7880a43870aa19857f2e", "72f7567f420062bbab0dfbda310deaac"},
    {30, 0, 0, "d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e"},
    {30, 0, 305419896, "d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e"},
    {30, 60, 0, "d04a85fc05eb47762dc2b0aaa80a0ff6", "d04a85fc05eb47762dc2b0aaa80a0ff6"},
    {30, 60, 305419896, "d04a85fc05eb47762dc2b0aaa80a0ff6", "d04a85fc05eb47762dc2b0aaa80a0ff6"},
    {30, 64, 0, "7c8022f2ceb2b1b1e2728c5293c593c6", "7c8022f2ceb2b1b1e2728c5293c593c6"},
    {30, 64, 305419896, "7c8022f2ceb2b1b1e2728c5293c593c6", "7c8022f2ceb2b1b1e2728c5293c593c6"},
    {30, 1000, 0, "9fd7f02bf8b76fd4fa02a26a9787be7e", "9fd7f02bf8b76fd4fa02a26a9787be7e"},
    {30, 1000, 305419896, "9fd7f02bf8b76fd4fa02a26a9787be7e", "9fd7f02bf8b76fd4fa02a26a9787be7e"},
    {30, 300000, 0, "1dcc681e8047673b367983a3d51fb04e", "1dcc681e8047673b367983a3d51fb04e"},
    {30, 300000, 305419896, "1dcc681e8047673b367983a3d51fb04e", "1dcc681e8047673b367983a3d51fb04e"},
    {30, 524352, 0, "81ddcd4f9a5458784e6f03d603511540", "81ddcd4f9a5458784e6f03d603511540"},
    {30, 524352, 305419896, "81ddcd4f9a5458784e6f03d603511540", "81ddcd4f9a5458784e6f03d603511540"},
};

TEST_F(ChecksumTest, FileDigestGoldenVectors)
{
    // mkdtemp replaces the XXXXXX in place, so path names a file in the fresh directory; that one
    // file is rewritten for every row.
    char dir[] = "/tmp/dsums_fd.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f";
    for (int backend : {0, 1}) {
        md5_use_libcrypto = backend;
        for (const auto &c : fx_cases) {
            if (c.seed)
                continue; // the file digest is never seeded
            // Salt 3, as in the transfer test, so both columns of a row describe the same bytes
            // for a given size.
            auto data = pattern((size_t)c.size, 3);
            // Extra bytes behind the recorded size must not count.
            data.insert(data.end(), {'x', 'y', 'z'});
            // O_TRUNC discards the previous row's longer contents, so the file holds exactly size
            // plus three bytes.
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
            close(fd);
            settings_rw().proto_version = c.proto;
            settings_rw().csum_seed = 0x5555; // must be ignored
            char out[SUM_DIGEST_LEN];
            // file_digest opens the path itself and is told c.size, so the three trailing bytes
            // fall outside what it hashes.
            file_digest(path.c_str(), c.size, out);
            EXPECT_EQ(hex(out), c.file_digest) << "proto " << c.proto << " size " << c.size;
        }
    }
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(ChecksumTest, FileDigestOfMissingFileIsZero)
{
    char out[SUM_DIGEST_LEN];
    // Filling the output with 0x55 first means an all-zero result can only come from file_digest
    // writing zeros, not from untouched memory.
    memset(out, 0x55, sizeof out);
    file_digest("/nonexistent/dsums/file", 100, out);
    EXPECT_EQ(hex(out), std::string(32, '0'));
}

TEST_F(ChecksumTest, TransferSumGoldenVectorsFedInRandomPieces)
{
    // A fixed seed keeps the piece sizes, and so any failure, reproducible.
    std::mt19937 rng(3);
    for (int backend : {0, 1}) {
        md5_use_libcrypto = backend;
        for (const auto &c : fx_cases) {
            settings_rw().proto_version = c.proto;
            auto data = pattern((size_t)c.size, 3);
            // The seed goes to xfer_sum_begin directly rather than through csum_seed. For size 0
            // the loop never runs, so only begin and finish are exercised.
            xfer_sum_begin(c.seed);
            size_t pos = 0;
            while (pos < data.size()) {
                // About one piece in three is under 70 bytes and the rest under 40000, so updates
                // start at arbitrary offsets within 64-byte blocks; a draw of 0 makes an empty
                // update, which must not change the result. The min stops the last piece at the
                // end of the data.
                size_t n = std::min<size_t>(data.size() - pos, rng() % 3 == 0 ? rng() % 70 : rng() % 40000);
                xfer_sum_update(data.data() + pos, (int32_t)n);
                pos += n;
            }
            char out[SUM_DIGEST_LEN];
            // finish returns the digest length, expected to be the full SUM_DIGEST_LEN at every
            // protocol.
            EXPECT_EQ(xfer_sum_finish(out), SUM_DIGEST_LEN);
            // Up to protocol 29 the seed bytes lead the data, even for an
            // empty file and a zero seed; protocol 30 ignores the seed.
            EXPECT_EQ(hex(out), c.xfer_digest)
                << "proto " << c.proto << " size " << c.size << " seed " << c.seed;
        }
    }
}
