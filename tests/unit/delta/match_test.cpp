// Block matching: which references the matcher chooses, the exact stream of
// an unchanged file, the checksum that follows the tokens, and the in-place
// rule for earlier blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "support/settings.h"
#include "token_stream_util.h"

using namespace tstream;

namespace {

// Writes the block sums of basis to a temporary file and reads them back with receive_sums, so the
// head has passed through the wire format both ways. The -1 sits where sums_test passes a copy
// descriptor.
sum_head_ptr signature_of(const std::string &basis)
{
    temp_file b(basis), sig;
    send_block_sums(sig.fd, b.fd, (int64_t)basis.size(), -1);
    lseek(sig.fd, 0, SEEK_SET);
    return sum_head_ptr(receive_sums(sig.fd));
}

// Runs the matcher over `source` (pretending the file is `len` bytes long
// when len >= 0) and returns the stream it wrote.
std::string match_stream(sum_head *head, const std::string &source, int64_t len = -1)
{
    if (len < 0)
        len = (int64_t)source.size();
    temp_file src(source), out;
    file_map *map = nullptr;
    // An empty source gets a null map. The window is at least 262144 bytes: with blength 700,
    // 3*700 = 2100 is smaller, so 262144 is used.
    if (len > 0)
        map = map_file(src.fd, len, std::max(3 * head->blength, 262144), head->blength);
    match_sums(out.fd, head, map, len);
    if (map)
        release_map(map);
    return read_all(out.fd);
}

// Computes the checksum the matcher appends after the tokens, seeded with opt.csum_seed, so
// expected streams can be built from the data alone.
std::string xfer_sum_of(const std::string &data)
{
    char sum[SUM_DIGEST_LEN];
    xfer_sum_begin(opt.csum_seed);
    xfer_sum_update(data.data(), (int32_t)data.size());
    xfer_sum_finish(sum);
    return std::string(sum, SUM_DIGEST_LEN);
}

// Block indexes (and literal byte count) of a plain-form stream.
struct plain_tokens {
    // blocks holds basis block indexes in stream order, literal the total literal bytes, and
    // largest_piece the longest single literal token. checksum is the digest read after the end
    // marker, and stays empty if the stream ended first.
    std::vector<int64_t> blocks;
    int64_t literal = 0;
    int32_t largest_piece = 0;
    std::string checksum;
};

plain_tokens parse_plain(const std::string &wire)
{
    plain_tokens r;
    token_decoder d(false);
    mem_source src(wire);
    // Token 0 ends the stream and t > 0 is a literal of t bytes. t < 0 names block -(t+1), so -1
    // is block 0 and -3 is block 2.
    for (;;) {
        int64_t t;
        const char *data;
        if (d.next(src, &t, &data) != TOKEN_OK) {
            ADD_FAILURE() << "undecodable stream: " << d.error_text();
            return r;
        }
        if (t == 0)
            break;
        if (t > 0) {
            r.literal += t;
            r.largest_piece = std::max(r.largest_piece, (int32_t)t);
        } else {
            r.blocks.push_back(-(t + 1));
        }
    }
    char sum[SUM_DIGEST_LEN];
    if (src.read(sum, SUM_DIGEST_LEN))
        r.checksum.assign(sum, SUM_DIGEST_LEN);
    // Nothing may follow the checksum.
    EXPECT_EQ(src.left(), 0u);
    return r;
}

class MatchTest : public ::testing::Test {
  protected:
    settings_guard guard;
    std::mt19937 rng{12345};
    void SetUp() override
    {
        settings_rw().proto_version = 30;
        settings_rw().block_size = 700;
        updating_basis_in_place = 0;
        settings_rw().append_mode = 0;
        settings_rw().compress_mode = 0;
        // Token state is reset after the settings change. UnchangedFileIsOneRelativeRunCompressed
        // does it again after turning compression on.
        reset_token_state();
    }
    // updating_basis_in_place is set directly rather than through settings_rw, so it is cleared
    // here for the next test.
    void TearDown() override { updating_basis_in_place = 0; }
};

TEST_F(MatchTest, UnchangedFileIsOneRelativeRunCompressed)
{
    settings_rw().compress_mode = 1;
    reset_token_state();
    for (int blocks : {1, 2, 3, 40}) {
        std::string data = random_bytes(rng, 700 * (size_t)blocks);
        auto head = signature_of(data);
        std::string wire = match_stream(head.get(), data);
        // One block gives the two bytes 80 00. More blocks give C0, then the low and high bytes of
        // blocks - 1, then a zero byte: 40 blocks give C0 27 00 00. The checksum of the data
        // follows in both cases.
        std::string want =
            blocks == 1 ? std::string("\x80\x00", 2)
                        : std::string{(char)0xC0, (char)((blocks - 1) & 0xff), (char)((blocks - 1) >> 8), 0};
        EXPECT_EQ(wire, want + xfer_sum_of(data)) << blocks << " blocks";
        EXPECT_EQ(match_file.matches, blocks);
        EXPECT_EQ(match_file.false_alarms, 0);
        EXPECT_EQ(match_file.literal, 0);
    }
}

TEST_F(MatchTest, RepeatedBlocksAreReferencedInOrder)
{
    std::string unit = random_bytes(rng, 700);
    std::string data;
    for (int i = 0; i < 12; i++)
        data += unit;
    auto head = signature_of(data);
    // With twelve identical blocks, each source block is expected to reference the basis block at
    // the same position, not block 0 twelve times.
    plain_tokens t = parse_plain(match_stream(head.get(), data));
    std::vector<int64_t> want(12);
    for (int i = 0; i < 12; i++)
        want[i] = i;
    EXPECT_EQ(t.blocks, want);
    EXPECT_EQ(t.literal, 0);
}

TEST_F(MatchTest, SourceEqualToShortLastBlockMatchesIt)
{
    std::string basis = random_bytes(rng, 1000);
    auto head = signature_of(basis);
    // The 1000-byte basis is block 0 (700 bytes) plus a short block 1 (300 bytes), and the source
    // is exactly those last 300 bytes.
    plain_tokens t = parse_plain(match_stream(head.get(), basis.substr(700)));
    EXPECT_EQ(t.blocks, std::vector<int64_t>{1});
    EXPECT_EQ(t.literal, 0);
}

TEST_F(MatchTest, FindsMovedAndShiftedBlocks)
{
    std::string a = random_bytes(rng, 700), b = random_bytes(rng, 700), c = random_bytes(rng, 700);
    auto head = signature_of(a + b + c);
    // The literals are the 3 bytes "xyz" plus the 5 bytes "12345", 8 in all. The blocks follow the
    // source order C, A, B.
    plain_tokens t = parse_plain(match_stream(head.get(), "xyz" + c + "12345" + a + b));
    EXPECT_EQ(t.blocks, (std::vector<int64_t>{2, 0, 1}));
    EXPECT_EQ(t.literal, 8);
}

TEST_F(MatchTest, InPlaceNeverUsesOverwrittenEarlierBlocks)
{
    std::string a = random_bytes(rng, 700), b = random_bytes(rng, 700), c = random_bytes(rng, 700);
    auto head = signature_of(a + b + c);
    std::string source = c + a + b;

    plain_tokens free_order = parse_plain(match_stream(head.get(), source));
    EXPECT_EQ(free_order.blocks, (std::vector<int64_t>{2, 0, 1}));

    updating_basis_in_place = 1;
    // A fresh head is built because matching writes flags into the sums, as SB_SAME_OFFSET on
    // head3 shows below.
    auto head2 = signature_of(a + b + c);
    plain_tokens in_place = parse_plain(match_stream(head2.get(), source));
    // C lies ahead in the basis; A and B would already be overwritten.
    EXPECT_EQ(in_place.blocks, std::vector<int64_t>{2});
    // Only C, which lies ahead in the basis, is referenced. A and B go out as 1400 literal bytes.
    EXPECT_EQ(in_place.literal, 1400);

    // A block matched at its own offset stays usable and is preferred over
    // an equal block elsewhere.
    auto head3 = signature_of(a + a + b);
    plain_tokens same = parse_plain(match_stream(head3.get(), a + a + b));
    EXPECT_EQ(same.blocks, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_TRUE(head3->sums[0].flags & SB_SAME_OFFSET);
}

TEST_F(MatchTest, NoMatchSendsBoundedLiteralPieces)
{
    std::string basis = random_bytes(rng, 7000);
    // 3 MiB + 17 random bytes are matched against an unrelated basis. Everything is literal, split
    // into tokens no longer than LITERAL_PIECE_MAX, and the checksum still covers all of it.
    std::string source = random_bytes(rng, 3 * 1024 * 1024 + 17);
    auto head = signature_of(basis);
    plain_tokens t = parse_plain(match_stream(head.get(), source));
    EXPECT_TRUE(t.blocks.empty());
    EXPECT_EQ(t.literal, (int64_t)source.size());
    EXPECT_LE(t.largest_piece, LITERAL_PIECE_MAX);
    EXPECT_EQ(t.checksum, xfer_sum_of(source));
    EXPECT_EQ(match_file.matches, 0);
}

TEST_F(MatchTest, EmptySourceIsEndMarkerAndChecksumOfNothing)
{
    for (int proto : {30, 29}) {
        settings_rw().proto_version = proto;
        settings_rw().csum_seed = 0x01020304;
        auto head = signature_of(random_bytes(rng, 2000));
        std::string wire = match_stream(head.get(), "");
        // For both protocols the stream is four zero bytes followed by the checksum of no data
        // under the fixed seed.
        EXPECT_EQ(wire, std::string(4, '\0') + xfer_sum_of("")) << "protocol " << proto;
    }
}

TEST_F(MatchTest, ReadErrorBumpsFirstChecksumByte)
{
    std::string basis = random_bytes(rng, 2100);
    std::string source = basis.substr(0, 1500);
    auto head = signature_of(basis);
    // The file "shrank" by 600 bytes after its length was taken.
    plain_tokens t = parse_plain(match_stream(head.get(), source, 2100));
    // The 600 bytes the map could not read count as zeros in the checksum, and the first byte is
    // then incremented: if it would be 0x10, the stream carries 0x11.
    std::string want = xfer_sum_of(source + std::string(600, '\0'));
    want[0] = (char)(want[0] + 1);
    EXPECT_EQ(t.checksum, want);
}

TEST_F(MatchTest, AppendModeSendsOnlyTheTail)
{
    std::string old = random_bytes(rng, 1500);
    std::string source = old + random_bytes(rng, 300);
    // Modes 1 and 2 both skip the first 1500 bytes already in the basis. Only mode 2 folds them
    // into the checksum.
    for (int mode : {1, 2}) {
        settings_rw().append_mode = mode;
        temp_file b(old), sig;
        send_block_sums(sig.fd, b.fd, (int64_t)old.size(), -1);
        lseek(sig.fd, 0, SEEK_SET);
        sum_head_ptr head(receive_sums(sig.fd));
        ASSERT_EQ(head->flength, 1500);

        plain_tokens t = parse_plain(match_stream(head.get(), source));
        EXPECT_TRUE(t.blocks.empty());
        EXPECT_EQ(t.literal, 300);
        // With verify the checksum covers the kept part too.
        EXPECT_EQ(t.checksum, xfer_sum_of(mode == 2 ? source : source.substr(1500)))
            << "append mode " << mode;

        // A source of exactly the kept length: only the end marker.
        auto head2 = sum_head_ptr(receive_sums((lseek(sig.fd, 0, SEEK_SET), sig.fd)));
        plain_tokens t2 = parse_plain(match_stream(head2.get(), old));
        // old is exactly flength bytes long, so no literal data follows.
        EXPECT_EQ(t2.literal, 0);
    }
}

} // namespace
