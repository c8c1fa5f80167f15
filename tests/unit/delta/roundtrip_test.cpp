// Whole path of one file: signature of a random basis, matching against a
// randomly edited version, the token stream through a socket pair from a
// forked sender, and the receiver rebuilding the file. Plus the receiver's
// answers to broken streams and its temporary-file names.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <vector>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "support/exit.h"
#include "support/settings.h"
#include "receiver/receive_data.h"
#include "token_stream_util.h"
#include "wire/io.h"

using namespace tstream;

namespace {

// Random edits of the kinds a changed file shows.
std::string edit(std::mt19937 &rng, std::string s, int32_t blen)
{
    // Makes zero to five edits. Each edit's length is drawn from 1..16 or from 1..3*blen, chosen
    // at random.
    int edits = (int)(rng() % 6);
    for (int e = 0; e < edits; e++) {
        size_t n = s.size();
        // at ranges over 0..n, so an insertion may land at the very end. An empty string always
        // uses 0.
        size_t at = n ? rng() % (n + 1) : 0;
        size_t len = 1 + rng() % (rng() % 2 ? 16 : 3 * (size_t)blen);
        switch (rng() % 6) {
        case 0: // insertion
            s.insert(at, random_bytes(rng, len));
            break;
        case 1: // deletion
            // erase clamps the count to what lies after at. A deletion near the end therefore just
            // shortens the string, and at == n removes nothing.
            s.erase(at, len);
            break;
        case 2: { // move a block-aligned stretch elsewhere
            if (n < (size_t)blen)
                break;
            // from is a block boundary with at least one whole block after it. The piece is one to
            // three blocks, clamped by substr, and the insertion point is clamped because the
            // string just got shorter.
            size_t from = (rng() % (n / blen)) * blen;
            std::string piece = s.substr(from, (size_t)blen * (1 + rng() % 3));
            s.erase(from, piece.size());
            s.insert(std::min(at, s.size()), piece);
            break;
        }
        case 3: // repeat a stretch
            if (n)
                s.insert(at, s.substr(rng() % n, len));
            break;
        case 4: // overwrite
            for (size_t i = at; i < std::min(n, at + len); i++)
                s[i] = (char)rng();
            break;
        case 5: // cut to a block multiple, or one off it
            if (n >= (size_t)blen)
                s.resize((n / blen) * blen + (rng() % 3) - 1);
            break;
        }
    }
    return s;
}

std::string make_basis(std::mt19937 &rng, int32_t blen)
{
    std::string s;
    // rng() % 5 picks one of five shapes: empty, near a block multiple, repeated blocks with a
    // random tail, low-entropy data, or plain random data.
    switch (rng() % 5) {
    case 0:
        return s; // empty
    case 1:       // exact block multiple, or one off
        s = random_bytes(rng, (size_t)blen * (1 + rng() % 20));
        if (rng() % 2)
            s.resize(s.size() + (rng() % 2 ? 1 : -1));
        return s;
    case 2: { // many equal blocks
        std::string unit = random_bytes(rng, (size_t)blen);
        for (int i = 0, n = 2 + (int)(rng() % 10); i < n; i++)
            s += unit;
        return s + random_bytes(rng, rng() % blen);
    }
    case 3: // low-entropy text, so compressed data refers back a lot
        return random_bytes(rng, rng() % 100000, 4);
    default:
        return random_bytes(rng, rng() % 200000);
    }
}

// result is apply_delta's return, rebuilt the bytes read back from the destination, and
// sender_status the raw waitpid status. -1 marks a value that was never filled.
struct outcome {
    std::string rebuilt;
    int result = -1;
    int sender_status = -1;
};

// Sender in a child process writing to one end of a socket pair; the
// receiver here rebuilding into a temporary file (or into the basis itself).
outcome transfer(const std::string &basis, const std::string &source, bool in_place)
{
    // The signature is written before fork, so the child reads it from sig.fd while the parent
    // needs only the basis file.
    temp_file b(basis), sig, src(source);
    send_block_sums(sig.fd, b.fd, (int64_t)basis.size(), -1);
    lseek(sig.fd, 0, SEEK_SET);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        // After fork each process has its own token state, so both sides reset it.
        reset_token_state();
        sum_head_ptr head(receive_sums(sig.fd));
        updating_basis_in_place = in_place;
        int64_t len = (int64_t)source.size();
        file_map *map =
            len ? map_file(src.fd, len, std::max(3 * head->blength, 262144), head->blength) : nullptr;
        // The child sends the sum head ahead of the tokens, matching the broken-stream cases
        // below, which all start with a header.
        send_sum_head(sv[1], head.get());
        match_sums(sv[1], head.get(), map, len);
        if (map)
            release_map(map);
        // _exit skips the test framework's exit handling in the child. Status 0 tells the parent
        // the sender finished.
        _exit(0);
    }
    // Closing the parent's copy of the child's end lets the receiver see end of stream once the
    // child exits.
    close(sv[1]);

    outcome o;
    reset_token_state();
    reset_write_file_state();
    temp_file out;
    int fd_r = open(b.path.c_str(), O_RDONLY);
    // In place, the destination is the basis file itself, opened a second time for writing while
    // fd_r keeps reading from it.
    int fd_w = in_place ? open(b.path.c_str(), O_WRONLY) : out.fd;
    settings_rw().inplace = in_place;
    updating_basis_or_equal = in_place;
    o.result =
        apply_delta(sv[0], b.path.c_str(), fd_r, (int64_t)basis.size(), "dest", fd_w, (int64_t)source.size());
    close(fd_r);
    o.rebuilt = read_all(in_place ? b.fd : out.fd);
    if (in_place)
        close(fd_w);
    close(sv[0]);
    int st;
    // waitpid comes after apply_delta has drained the socket. Waiting first could leave a child
    // that writes more than the socket buffer blocked forever.
    waitpid(pid, &st, 0);
    o.sender_status = st;
    // inplace and updating_basis_or_equal are restored so later trials and tests start without
    // them.
    settings_rw().inplace = 0;
    updating_basis_or_equal = 0;
    return o;
}

struct proto_case {
    int proto;
    bool compressed;
    bool sparse;
    bool in_place;
};

class RoundTrip : public ::testing::TestWithParam<proto_case> {
  protected:
    settings_guard guard;
};

TEST_P(RoundTrip, RandomEditsRebuildExactly)
{
    const proto_case pc = GetParam();
    settings_rw().proto_version = pc.proto;
    settings_rw().compress_mode = pc.compressed;
    settings_rw().sparse_files = pc.sparse;
    // The seed differs for every listed combination: protocol 30, compressed, in place gives 1000
    // + 120 + 2 + 8 = 1130.
    std::mt19937 rng(1000 + pc.proto * 4 + pc.compressed * 2 + pc.sparse + pc.in_place * 8);
    for (int trial = 0; trial < 40; trial++) {
        // About a third of the trials use seed 0.
        settings_rw().csum_seed = (int)(rng() % 3 ? rng() : 0);
        // Odd trials use 700-byte blocks, even ones a random length of 1..2000.
        int32_t blen = trial % 2 ? 700 : (int32_t)(1 + rng() % 2000);
        settings_rw().block_size = blen;
        std::string basis = make_basis(rng, blen);
        // Every seventh trial sends the basis unchanged.
        std::string source = trial % 7 == 0 ? basis : edit(rng, basis, blen);
        // With sparse files on, every third trial gets a run of 5000..7999 zero bytes in the
        // middle.
        if (pc.sparse && trial % 3 == 0)
            source.insert(source.size() / 2, std::string(5000 + rng() % 3000, '\0'));
        outcome o = transfer(basis, source, pc.in_place);
        ASSERT_TRUE(WIFEXITED(o.sender_status) && WEXITSTATUS(o.sender_status) == 0);
        // 1 is a clean rebuild. ChecksumMismatchIsReported below shows 0 for a bad checksum.
        ASSERT_EQ(o.result, 1) << "trial " << trial;
        ASSERT_EQ(o.rebuilt.size(), source.size()) << "trial " << trial;
        // The strings are compared with == so that a failure prints the sizes and block length
        // instead of both strings.
        ASSERT_TRUE(o.rebuilt == source) << "trial " << trial << " basis " << basis.size() << " source "
                                         << source.size() << " blength " << blen;
    }
}

// Writing into the basis itself: data moved from the front to the back of a
// file larger than the receiver's write buffer must not be copied from basis
// blocks that were already overwritten.
TEST(InPlaceRoundTrip, FrontMovedToBackOfLargeFile)
{
    settings_guard guard;
    settings_rw().proto_version = 30;
    settings_rw().block_size = 700;
    std::mt19937 rng(99);
    for (int compressed : {0, 1}) {
        settings_rw().compress_mode = compressed;
        // The basis is 1.2 MB. Its first 300 blocks (210000 bytes) move to the back, and the eight
        // bytes inserted at 500000 shift everything after them off block alignment.
        std::string basis = random_bytes(rng, 1200 * 1000);
        std::string source = basis.substr(700 * 300) + basis.substr(0, 700 * 300);
        source.insert(500000, "inserted");
        outcome o = transfer(basis, source, true);
        ASSERT_EQ(o.result, 1) << "compressed " << compressed;
        ASSERT_TRUE(o.rebuilt == source) << "compressed " << compressed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, RoundTrip,
    ::testing::Values(proto_case{30, false, false, false}, proto_case{30, true, false, false},
                      proto_case{29, false, false, false}, proto_case{29, true, false, false},
                      proto_case{27, false, false, false}, proto_case{27, true, false, false},
                      proto_case{30, false, true, false}, proto_case{30, true, false, true},
                      proto_case{29, false, false, true}),
    [](const auto &info) {
        // Builds names such as p30_z_inplace or p29_plain.
        return "p" + std::to_string(info.param.proto) + (info.param.compressed ? "_z" : "_plain") +
               (info.param.sparse ? "_sparse" : "") + (info.param.in_place ? "_inplace" : "");
    });

// ---- broken streams: the receiver ends with the stream error code ----

std::string header(int32_t count, int32_t blength, int32_t s2length, int32_t remainder)
{
    // Copies four int32 values from host memory, 16 bytes in the order count, blength, s2length,
    // remainder.
    std::string h;
    for (int32_t v : {count, blength, s2length, remainder})
        h.append((const char *)&v, 4);
    return h;
}

std::string le32(int32_t v)
{
    return std::string((const char *)&v, 4);
}

// Runs apply_delta on a stream held in a file against a 2100-byte basis.
void apply_stream(const std::string &wire, bool compressed)
{
    // Runs inside the death-test child. If apply_delta returns, the child exits with 0 instead of
    // a stream error code.
    settings_rw().compress_mode = compressed;
    reset_token_state();
    temp_file in(wire), basis(std::string(2100, 'b')), out;
    apply_delta(in.fd, basis.path.c_str(), basis.fd, 2100, "dest", out.fd, 0);
    // Reaching here means the stream was accepted.
    _exit(0);
}

struct broken_case {
    const char *name;
    bool compressed;
    std::string wire;
    int code;
    const char *message;
};

class BrokenStream : public ::testing::TestWithParam<broken_case> {
  protected:
    settings_guard guard;
    void SetUp() override { settings_rw().proto_version = 30; }
};

TEST_P(BrokenStream, EndsWithDocumentedExit)
{
    const broken_case &c = GetParam();
    // The threadsafe style runs the test binary again for each death test rather than forking this
    // process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(apply_stream(c.wire, c.compressed), ::testing::ExitedWithCode(c.code), c.message);
}

// Three blocks of 700 with 2-byte sums, so the valid block indexes are 0..2.
const std::string sig3 = header(3, 700, 2, 0);

// Each case feeds a header and tokens against a 2100-byte basis and expects the given exit code
// with matching text; an empty message matches any output. Plain token -4 is block 3, one past the
// signature, and INT32_MIN is block 2147483647 under the -(t+1) rule parse_plain uses. The bad
// header carries block length 200000, and the last case announces 5000 literal bytes but supplies
// 100.
INSTANTIATE_TEST_SUITE_P(
    Receiver, BrokenStream,
    ::testing::Values(
        broken_case{"plain_block_past_signature", false, sig3 + le32(-4) + le32(0) + std::string(16, 0),
                    XC_STREAMIO, "Invalid block index 3"},
        broken_case{"plain_huge_block_index", false, sig3 + le32(INT32_MIN) + le32(0) + std::string(16, 0),
                    XC_STREAMIO, "Invalid block index 2147483647"},
        broken_case{"compressed_block_past_signature", true,
                    sig3 + std::string("\x20\x09\0\0\0\0", 6) + std::string(16, 0), XC_STREAMIO,
                    "Invalid block index 9"},
        broken_case{"compressed_run_past_signature", true,
                    sig3 + std::string("\xC1\x05\0\0", 4) + std::string(16, 0), XC_STREAMIO,
                    "Invalid block index 3"},
        broken_case{"compressed_negative_block", true, sig3 + std::string("\x20\xff\xff\xff\xff", 5),
                    XC_STREAMIO, "invalid block index -1"},
        broken_case{"undecodable_deflate_data", true, sig3 + std::string("\x40\x03\xff\xff\xff\0", 6),
                    XC_STREAMIO, "inflate returned"},
        broken_case{"bad_header_block_length", false, header(3, 200000, 2, 0), XC_PROTOCOL,
                    "Invalid block length"},
        broken_case{"literal_longer_than_stream", false, sig3 + le32(5000) + std::string(100, 'x'),
                    XC_STREAMIO, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReceiveData, DiscardingReadsEverythingAndAccepts)
{
    settings_guard guard;
    settings_rw().proto_version = 30;
    settings_rw().compress_mode = 0;
    reset_token_state();
    // Header with zero blocks, a 3-byte literal "abc", the end marker, 16 bytes of 0x55 in the
    // checksum place, then five more bytes.
    std::string wire = header(0, 700, 2, 0) + le32(3) + "abc" + le32(0) + std::string(16, '\x55') + "after";
    temp_file in(wire);
    // Returns 1 and stops just past the 16 checksum bytes, so the next read yields "after".
    EXPECT_EQ(skip_file_data(in.fd, 3), 1);
    char rest[5];
    ASSERT_EQ(read(in.fd, rest, 5), 5);
    EXPECT_EQ(std::string(rest, 5), "after");
}

TEST(ReceiveData, ChecksumMismatchIsReported)
{
    settings_guard guard;
    settings_rw().proto_version = 30;
    settings_rw().compress_mode = 0;
    reset_token_state();
    reset_write_file_state();
    std::string wire = header(0, 700, 2, 0) + le32(3) + "abc" + le32(0) + std::string(16, '\x55');
    temp_file in(wire), out;
    // There is no basis (null path, fd -1, length 0). The 0x55 bytes are not the checksum of
    // "abc", so the result is 0, yet the literal is still written to out.
    EXPECT_EQ(apply_delta(in.fd, nullptr, -1, 0, "dest", out.fd, 3), 0);
    EXPECT_EQ(read_all(out.fd), "abc");
}

TEST(ReceiveData, TemporaryNames)
{
    settings_guard guard;
    char buf[4096];
    ASSERT_TRUE(make_temp_name(buf, "dir/sub/file.txt"));
    // The temporary name is the target's directory, a dot, the name and ".XXXXXX".
    EXPECT_STREQ(buf, "dir/sub/.file.txt.XXXXXX");
    ASSERT_TRUE(make_temp_name(buf, "plain"));
    EXPECT_STREQ(buf, ".plain.XXXXXX");

    std::string long_name(250, 'n');
    ASSERT_TRUE(make_temp_name(buf, ("d/" + long_name).c_str()));
    // The 250-byte name is cut to 246, so the last component (dot, name, ".XXXXXX") is 1 + 246 + 7
    // = 254 bytes.
    EXPECT_EQ(std::string(buf), "d/." + std::string(246, 'n') + ".XXXXXX");

    settings_rw().temp_dir = "/var/tmp";
    ASSERT_TRUE(make_temp_name(buf, "dir/f"));
    // temp_dir replaces the target's directory.
    EXPECT_STREQ(buf, "/var/tmp/.f.XXXXXX");

    std::string deep(4090, 'd');
    settings_rw().temp_dir = nullptr;
    // The result would need 4091 bytes of directory and slash plus 9 for ".f.XXXXXX", 4100 in all.
    // The call fails and leaves buf empty.
    EXPECT_FALSE(make_temp_name(buf, (deep + "/f").c_str()));
    EXPECT_STREQ(buf, "");
}

} // namespace
