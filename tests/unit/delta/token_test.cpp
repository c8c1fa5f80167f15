// Token stream: exact bytes of the plain and compressed forms, the compressed
// history that spans matched blocks, decoder failures, and the per-file
// compression level from the skip-compress data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "delta/fileio.h"
#include "delta/token.h"
#include "support/settings.h"
#include "token_stream_util.h"

using namespace tstream;

namespace {

// Builds a string from a list of byte values, so wire expectations can be written as numbers; each
// value is narrowed to a char.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back((char)b);
    return s;
}

// Emits a token sequence (block references without literal data, then the
// end marker) and returns what went on the wire.
std::string encode_refs(const std::vector<int32_t> &tokens)
{
    temp_file out;
    for (int32_t t : tokens)
        emit_token(out.fd, t, nullptr, 0, 0, 0);
    // A token of -1 ends the file; with no map and zero lengths no literal data goes out, so the
    // result holds only the references and the end marker.
    emit_token(out.fd, -1, nullptr, 0, 0, 0);
    // read_all rewinds the descriptor first, so everything written through out.fd is read from its
    // start.
    return read_all(out.fd);
}

// Decodes a whole stream; blocks are taken from `basis` in units of blength.
struct decoded {
    int status = TOKEN_OK;
    std::string text;            // rebuilt file
    std::vector<int64_t> blocks; // block indexes in order
};

// Calls d.next until a zero token: a positive token is that many literal bytes at data, and a
// negative token t names block -(t+1), so -1 is block 0 and -4 is block 3. A block is copied from
// basis and passed to d.absorb only when it lies wholly inside basis; with the default empty basis
// indexes are recorded but no block text is added. Any status other than TOKEN_OK stops the loop
// and is returned with what was decoded so far.
decoded decode_all(token_decoder &d, const std::string &stream, const std::string &basis = "",
                   int32_t blength = 1)
{
    decoded r;
    mem_source src(stream);
    for (;;) {
        int64_t t;
        const char *data;
        r.status = d.next(src, &t, &data);
        if (r.status != TOKEN_OK || t == 0)
            return r;
        if (t > 0) {
            r.text.append(data, (size_t)t);
            continue;
        }
        int64_t i = -(t + 1);
        r.blocks.push_back(i);
        // With blength 4 and a 10-byte basis, block 1 needs bytes up to 8 and is taken, while
        // block 2 would need 12 and is skipped.
        if ((i + 1) * blength <= (int64_t)basis.size()) {
            std::string blk = basis.substr((size_t)(i * blength), (size_t)blength);
            // The decoder gets the block as well, since the compressed form codes later literal
            // data against it, as the history test below checks.
            r.status = d.absorb(blk.data(), (int32_t)blk.size());
            if (r.status != TOKEN_OK)
                return r;
            r.text += blk;
        }
    }
}

class TokenTest : public ::testing::Test {
  protected:
    settings_guard guard;
    // Sets compression on or off and the level, then resets token state so the next encode starts
    // from these settings; loops call it again whenever the level changes.
    void use(bool compressed, int level = -1)
    {
        settings_rw().compress_mode = compressed;
        settings_rw().compress_level = level;
        reset_token_state();
    }
};

struct ref_case {
    const char *name;
    std::vector<int32_t> tokens;
    std::string wire;
};

// Returns count consecutive block numbers starting at from, e.g. (0, 3) gives 0, 1, 2.
std::vector<int32_t> iota_tokens(int32_t from, int32_t count)
{
    std::vector<int32_t> v;
    for (int32_t i = 0; i < count; i++)
        v.push_back(from + i);
    return v;
}

// Each case pairs a token list with the exact bytes expected on the wire, the closing end marker
// included; the case names state the rule each one pins down, such as how long a run can be and
// where a relative reference gives way to an absolute one.
TEST_F(TokenTest, CompressedBlockReferencesAreCodedExactly)
{
    use(true);
    std::vector<int32_t> three_then_65 = {0, 1, 2, 65};
    std::vector<int32_t> three_then_66 = {0, 1, 2, 66};
    std::vector<int32_t> two_runs = {10, 11, 12, 200, 201};
    const ref_case cases[] = {
        {"empty file", {}, bytes({0x00})},
        {"one block", {0}, bytes({0x80, 0x00})},
        {"identical 10 blocks", iota_tokens(0, 10), bytes({0xC0, 0x09, 0x00, 0x00})},
        {"identical 65536 blocks", iota_tokens(0, 65536), bytes({0xC0, 0xFF, 0xFF, 0x00})},
        {"65537 blocks are two items", iota_tokens(0, 65537), bytes({0xC0, 0xFF, 0xFF, 0x81, 0x00})},
        {"far reference is absolute", {0, 100}, bytes({0x80, 0x20, 100, 0, 0, 0, 0x00})},
        {"backward reference is absolute", {5, 3}, bytes({0x85, 0x20, 3, 0, 0, 0, 0x00})},
        {"63 past base is relative", three_then_65, bytes({0xC0, 0x02, 0x00, 0xBF, 0x00})},
        {"64 past base is absolute", three_then_66, bytes({0xC0, 0x02, 0x00, 0x20, 66, 0, 0, 0, 0x00})},
        {"absolute run", two_runs, bytes({0xCA, 0x02, 0x00, 0x21, 200, 0, 0, 0, 0x01, 0x00, 0x00})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encode_refs(c.tokens), c.wire) << c.name;
}

TEST_F(TokenTest, CompressedDecoderReadsBackBlockRuns)
{
    use(true);
    std::vector<int32_t> tokens = iota_tokens(0, 65537);
    // One more block than the longest single run, then a backward jump, a far jump starting a new
    // run and a short step, so each reference shape must read back.
    tokens.insert(tokens.end(), {3, 70000, 70001, 5});
    token_decoder d(true);
    // No basis is given, so only the block indexes are compared with the emitted tokens, in order.
    decoded r = decode_all(d, encode_refs(tokens));
    ASSERT_EQ(r.status, TOKEN_OK);
    EXPECT_EQ(r.blocks, std::vector<int64_t>(tokens.begin(), tokens.end()));
}

TEST_F(TokenTest, PlainFormPiecesAndReferences)
{
    use(false);
    std::mt19937 rng(7);
    std::string data = random_bytes(rng, 70000);
    temp_file src(data), out;
    file_map *map = map_file(src.fd, (int64_t)data.size(), 262144, 0);
    // Token 3 follows 70000 literal bytes taken from offset 0 of the map; the second call adds no
    // data and ends the file.
    emit_token(out.fd, 3, map, 0, 70000, 0);
    emit_token(out.fd, -1, map, 70000, 0, 0);
    release_map(map);

    std::string want;
    auto put_int = [&](int32_t v) { want.append((const char *)&v, 4); };
    // The literal goes out in pieces of at most 32768 bytes, each after a 4-byte length in host
    // order: 32768 + 32768 + 4464 = 70000.
    put_int(32768);
    want += data.substr(0, 32768);
    put_int(32768);
    want += data.substr(32768, 32768);
    put_int(4464);
    want += data.substr(65536);
    // Block 3 is written as -(3+1) = -4, and a zero integer ends the file.
    put_int(-4);
    put_int(0);
    EXPECT_EQ(read_all(out.fd), want);

    // The plain decoder reports the same values in the same order; the loop stops after the zero.
    token_decoder d(false);
    mem_source in(want);
    std::vector<int64_t> got;
    for (;;) {
        int64_t t;
        const char *p;
        ASSERT_EQ(d.next(in, &t, &p), TOKEN_OK);
        got.push_back(t);
        if (t == 0)
            break;
    }
    EXPECT_EQ(got, (std::vector<int64_t>{32768, 32768, 4464, -4, 0}));
}

TEST_F(TokenTest, PlainEndOfEmptyFileIsOneZeroInteger)
{
    use(false);
    temp_file out;
    emit_token(out.fd, -1, nullptr, 0, 0, 0);
    EXPECT_EQ(read_all(out.fd), std::string(4, '\0'));
}

// The stream bytes of one file: literal data, a matched block, literal data
// that repeats the block, and the end.
std::string encode_lit_block_lit(const std::string &lit1, const std::string &blk, const std::string &lit2)
{
    std::string file = lit1 + blk + lit2;
    temp_file src(file), out;
    file_map *map = map_file(src.fd, (int64_t)file.size(), 262144, 0);
    // Token 0 stands after lit1 and covers the blk.size() bytes that follow it, so blk is never
    // sent as data; the second call sends lit2 from just past the block and ends the file.
    emit_token(out.fd, 0, map, 0, (int32_t)lit1.size(), (int32_t)blk.size());
    emit_token(out.fd, -1, map, (int64_t)(lit1.size() + blk.size()), (int32_t)lit2.size(), 0);
    release_map(map);
    return read_all(out.fd);
}

TEST_F(TokenTest, MatchedBlocksJoinTheCompressorHistory)
{
    std::mt19937 rng(11);
    // Block sizes around the 32 KiB window and the 65535-byte insert piece.
    for (int level : {-1, 1, 9, 0}) {
        for (size_t blen : {size_t(5000), size_t(32768), size_t(40000), size_t(100000)}) {
            // Level 0 is deflate's stored mode, so the size check below is skipped for it while
            // the round trip is still checked.
            use(true, level);
            std::string lit1 = random_bytes(rng, 3000);
            std::string blk = random_bytes(rng, blen);
            // Repeat the block's last 20000 bytes: reachable within the window.
            std::string lit2 = blk.substr(blen - std::min(blen, size_t(20000)));
            std::string wire = encode_lit_block_lit(lit1, blk, lit2);
            if (level != 0) {
                // lit1 is random and does not shrink, so under 1000 bytes are left for everything
                // else; lit2 fits that only if the encoder matched it against the block it never
                // sent.
                EXPECT_LT(wire.size(), lit1.size() + 1000)
                    << "literal data after the block was not coded against it (level " << level << ", block "
                    << blen << ")";
            }
            // Re-insert the block as the receiver does: the same data comes back.
            token_decoder d(true);
            // The block is the basis, with blength equal to its size, so block 0 is absorbed and
            // the decoder's history matches the encoder's.
            decoded r = decode_all(d, wire, blk, (int32_t)blk.size());
            ASSERT_EQ(r.status, TOKEN_OK) << d.error_text();
            EXPECT_EQ(r.blocks, std::vector<int64_t>{0});
            EXPECT_TRUE(r.text == lit1 + blk + lit2) << "level " << level << " block " << blen;
        }
    }
}

TEST_F(TokenTest, DataItemsNeverEndWithTheSyncTail)
{
    use(true);
    std::mt19937 rng(3);
    // Random data compresses badly, so chunks fill up and the withheld tail
    // has to travel into the next chunk.
    for (size_t n : {size_t(1), size_t(100), size_t(16383), size_t(16400), size_t(70000)}) {
        std::string lit = random_bytes(rng, n);
        // The block is empty, so the stream is lit, a reference to block 0 and lit again, and
        // decoding gives lit twice.
        std::string wire = encode_lit_block_lit(lit, "", lit);
        // Expected shape: data items, 0x80 (block 0), data items, TF_END.
        size_t pos = 0;
        std::string flags;
        while (pos < wire.size()) {
            unsigned char f = (unsigned char)wire[pos];
            // A byte whose top two bits are not TF_DATA is a one-byte item kept as is; a data
            // item's length is its low six bits followed by the next byte, e.g. 1 and 44 give 256
            // + 44 = 300.
            if ((f & 0xC0) != TF_DATA) {
                flags.push_back((char)f);
                pos++;
                continue;
            }
            size_t len = ((size_t)(f & 0x3f) << 8) | (unsigned char)wire[pos + 1];
            ASSERT_GT(len, 0u);
            ASSERT_LE(pos + 2 + len, wire.size());
            pos += 2 + len;
            flags.push_back('D');
            // The four bytes a zlib sync flush ends with must never close a data item's payload.
            EXPECT_NE(wire.substr(pos - 4, 4), std::string("\0\0\xff\xff", 4)) << "literal " << n;
        }
        // At least data, the block-0 reference, data and the end marker.
        ASSERT_GE(flags.size(), 4u);
        EXPECT_EQ(flags.front(), 'D');
        EXPECT_EQ(flags.back(), '\0');
        EXPECT_EQ(std::count(flags.begin(), flags.end(), '\x80'), 1) << "literal " << n;
        token_decoder d(true);
        decoded r = decode_all(d, wire);
        ASSERT_EQ(r.status, TOKEN_OK) << d.error_text();
        EXPECT_TRUE(r.text == lit + lit);
    }
}

// Raw deflate (negative window bits, no header) at level 6 in a single call with the given flush
// mode, used to build payloads by hand; the output buffer is the input size plus 1024 bytes.
std::string deflate_raw(const std::string &in, int flush)
{
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(in.size() + 1024, '\0');
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Frames a payload the way the item parser above reads it: a 300-byte payload gets TF_DATA + 1,
// then 44.
std::string data_item(const std::string &payload)
{
    return bytes({TF_DATA + (int)(payload.size() >> 8), (int)(payload.size() & 0xff)}) + payload;
}

TEST_F(TokenTest, CorruptCompressedStreamsAreRefused)
{
    std::string text(3000, 'q');
    std::string synced = deflate_raw(text, Z_SYNC_FLUSH);
    // Dropping the sync flush's last four bytes gives the form data items carry, as the previous
    // test requires.
    synced.resize(synced.size() - 4);
    struct bad_case {
        const char *name;
        std::string wire;
        int status;
    } cases[] = {
        {"nothing at all", "", TOKEN_SHORT_INPUT},
        {"data header cut short", bytes({0x40}), TOKEN_SHORT_INPUT},
        {"data shorter than its length", bytes({0x40, 0x05, 1, 2}), TOKEN_SHORT_INPUT},
        {"absolute index cut short", bytes({0x20, 1, 0}), TOKEN_SHORT_INPUT},
        {"run count cut short", bytes({0xC0, 1}), TOKEN_SHORT_INPUT},
        {"no end marker", data_item(synced), TOKEN_SHORT_INPUT},
        {"invalid deflate block type", data_item(bytes({0xff, 0xff, 0xff})), TOKEN_INFLATE},
        {"empty data item", bytes({0x40, 0x00, 0x00}), TOKEN_INFLATE},
        {"final deflate block", data_item(deflate_raw(text, Z_FINISH)) + bytes({0x00}), TOKEN_INFLATE},
        {"data not ending at a sync point", data_item(deflate_raw(text, Z_PARTIAL_FLUSH)) + bytes({0x00}),
         TOKEN_LOST_SYNC},
        {"negative absolute block", bytes({0x20, 0xff, 0xff, 0xff, 0xff}), TOKEN_BAD_INDEX},
    };
    // Each case gets a fresh decoder and must also leave a non-empty error text.
    for (const auto &c : cases) {
        token_decoder d(true);
        decoded r = decode_all(d, c.wire);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << d.error_text();
        EXPECT_NE(std::string(d.error_text()), "") << c.name;
    }

    // The well-formed variant of the same data decodes.
    token_decoder d(true);
    // The same data item followed by the end marker decodes to the original 3000 bytes.
    decoded ok = decode_all(d, data_item(synced) + bytes({0x00}));
    ASSERT_EQ(ok.status, TOKEN_OK) << d.error_text();
    EXPECT_EQ(ok.text, text);
}

TEST_F(TokenTest, RunWithCountZeroIsOneBlock)
{
    token_decoder d(true);
    decoded r = decode_all(d, bytes({0xC4, 0x00, 0x00, 0x81, 0x00}));
    ASSERT_EQ(r.status, TOKEN_OK);
    EXPECT_EQ(r.blocks, (std::vector<int64_t>{4, 5}));
}

TEST_F(TokenTest, PlainDecoderRefusesTruncatedLiteral)
{
    token_decoder d(false);
    int32_t n = 100;
    // The length says 100 bytes, but only 50 follow.
    std::string wire((const char *)&n, 4);
    wire += std::string(50, 'x');
    decoded r = decode_all(d, wire);
    EXPECT_EQ(r.status, TOKEN_SHORT_INPUT);
}

// ---- per-file compression level ----

const char *module_list_value = nullptr;
// Returns module_list_value; the module list test installs it as dont_compress_hook and changes
// the value between checks.
const char *module_list()
{
    return module_list_value;
}

struct level_case {
    const char *name;
    bool compressed; // false: level 0
};

// For each name, set_compression picks that file's level, which must equal opt.compress_level when
// compressed is true and 0 otherwise.
void expect_levels(const std::vector<level_case> &cases)
{
    for (const auto &c : cases) {
        set_compression(c.name);
        if (c.compressed)
            EXPECT_EQ(current_compression_level(), opt.compress_level) << c.name;
        else
            EXPECT_EQ(current_compression_level(), 0) << c.name;
    }
}

TEST_F(TokenTest, DefaultDontCompressList)
{
    use(true, 6);
    // With no skip_compress value the built-in list applies; the cases expect a case-sensitive
    // match on the whole suffix after the last dot of the last path part, so x.jpe and x.jpegs
    // compress and x.tgz does not.
    settings_rw().skip_compress = nullptr;
    expect_levels({{"photo.jpg", false},
                   {"dir/backup.tbz", false},
                   {"x.tgz", false},
                   {"song.mp3", false},
                   {"song.mp4", false},
                   {"song.mp5", true},
                   {"photo.JPG", true},
                   {"archive.GZ", true},
                   {".gz", true},
                   {"gz", true},
                   {"file.", true},
                   {"a.gz.txt", true},
                   {"notes.txt", true},
                   {"dir.gz/file", true},
                   {"x.jpe", true},
                   {"x.jpegs", true}});
}

TEST_F(TokenTest, SkipCompressOptionReplacesTheList)
{
    use(true, 6);
    // The option replaces the list; the stderr expected from the first set_compression shows each
    // word folded to lower case as it is added, which is why b.TAR still compresses.
    settings_rw().skip_compress = "gz/TAR";
    testing::internal::CaptureStderr();
    set_compression("a.gz");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "adding `gz'\nadding `tar'\n");
    EXPECT_EQ(current_compression_level(), 0);
    expect_levels({{"b.tar", false}, {"photo.jpg", true}, {"b.TAR", true}});
}

TEST_F(TokenTest, ModuleListWithPatternsAndStar)
{
    // Hook and list value are globals; the hook is cleared at the end so later tests run without
    // it, and use() follows each change of the list value.
    dont_compress_hook = module_list;
    module_list_value = "*.tar.* Core* *.[Xx]z";
    use(true, 6);
    // Patterns are folded to lower case; the suffix tree compares names as they are.
    expect_levels({{"a.tar.bz2", false},
                   {"dir/core.1", false},
                   {"a.xz", false},
                   {"a.Xz", true},
                   {"a.tar", true},
                   {"score", true}});

    // A lone * matches any name, so every file gets level 0.
    module_list_value = "*.gz *";
    use(true, 6);
    expect_levels({{"a.txt", false}, {"a", false}});
    dont_compress_hook = nullptr;
}

} // namespace
