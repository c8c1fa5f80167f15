// The receiver loop fed by a scripted sender stream: files land with their
// attributes, checksum failures go back to the generator for the redo pass
// (quietly the first time), and the messages to the generator are the ones
// it needs.
#include "recv_test_util.h"

#include <fcntl.h>

#include "delta/checksum.h"
#include "output/log.h"
#include "output/logformat.h"
#include "wire/item_header.h"
#include "flist/flist.h"
#include "wire/io.h"
#include "support/settings.h"
#include "support/process.h"

using namespace recvtest;

namespace {

// A fixed past mtime, so a matching st_mtime shows that the receiver set the list entry's time and
// did not keep the time of writing.
constexpr int32_t OLD_TIME = 1000000000;

// Writes what a sender writes for each request, checksums included.
struct fake_sender {
    int fd;
    // Each request is written as the item header, the sum head, the data as one literal token (its
    // length as an int, then its bytes), then a zero int ending the data, then a digest over the
    // data seeded with csum_seed. Empty data sends no literal token, so the zero follows the sum
    // head at once, and the digest covers zero bytes.
    void file(int ndx, const std::string &data, bool good_sum = true, int iflags = IT_TRANSFER)
    {
        write_item_header(fd, ndx, iflags, nullptr, nullptr, BT_FNAME, "", -1);
        send_sum_head(fd, nullptr);
        if (!data.empty()) {
            write_int(fd, (int32_t)data.size());
            write_buf(fd, data.data(), data.size());
        }
        write_int(fd, 0);
        char sum[SUM_DIGEST_LEN];
        xfer_sum_begin(opt.csum_seed);
        xfer_sum_update(data.data(), (int32_t)data.size());
        xfer_sum_finish(sum);
        // Flipping one bit makes the sent digest differ from the receiver's own, so the file fails
        // verification.
        if (!good_sum)
            sum[0] ^= 1;
        write_buf(fd, sum, SUM_DIGEST_LEN);
    }
    // Only the item header with no data follows, as for an entry that carries no file data (the
    // directory, or every entry in a dry run).
    void echo(int ndx, int iflags) { write_item_header(fd, ndx, iflags, nullptr, nullptr, BT_FNAME, "", -1); }
    void done() { write_ndx(fd, NDX_DONE); }
    // Protocol 30 ends after phase 2: three end markers in all.
    void end_phases(int n)
    {
        for (int i = 0; i < n; i++)
            done();
    }
};

struct message {
    int tag;
    std::string payload;
    // A 4-byte payload is read as a little-endian index: bytes 02 00 00 00 give 2. Any other size
    // gives -1. The top byte is cast to unsigned so that shifting it by 24 cannot reach the sign
    // bit of an int.
    int ndx() const
    {
        const auto *u = reinterpret_cast<const unsigned char *>(payload.data());
        return payload.size() == 4 ? (int)(u[0] | u[1] << 8 | u[2] << 16 | (uint32_t)u[3] << 24) : -1;
    }
};

// This runs only after recv_files has returned, so every message is already in the socket. The
// socket is drained until a read finds nothing, then the bytes are cut into frames. Each frame has
// a 4-byte little-endian header whose low 24 bits give the payload length and whose top byte is
// the tag plus MPLEX_BASE. Parsing stops at a header that no longer fits.
std::vector<message> read_messages(int fd)
{
    std::vector<message> out;
    for (auto bytes = flisttest::bytes();;) {
        unsigned char b[4096];
        // Without O_NONBLOCK, the read after the last buffered byte would wait forever. With it,
        // that read returns -1 and ends the loop.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) {
            size_t at = 0;
            while (at + 4 <= bytes.size()) {
                uint32_t h =
                    bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | (uint32_t)bytes[at + 3] << 24;
                size_t len = h & 0xFFFFFF;
                out.push_back({(int)(h >> 24) - MPLEX_BASE,
                               std::string(bytes.begin() + at + 4, bytes.begin() + at + 4 + len)});
                at += 4 + len;
            }
            return out;
        }
        bytes.insert(bytes.end(), b, b + n);
    }
}

// Renders "tag:index" for 4-byte payloads and "tag:text" otherwise, so that a failed tag
// comparison shows the whole stream.
std::string describe(const std::vector<message> &msgs)
{
    std::string s;
    for (const auto &m : msgs)
        s += std::to_string(m.tag) +
             (m.payload.size() == 4 ? ":" + std::to_string(m.ndx()) : ":" + m.payload) + " ";
    return s;
}

class RecvFiles : public ::testing::Test {
  protected:
    scratch_dir dir;
    // The sender writes into data.a and recv_files reads data.b. The receiver's messages leave on
    // msgs.a, and read_messages collects them from msgs.b.
    flisttest::sock_pair data, msgs;
    fake_sender sender{-1};
    file_list *list = nullptr;

    void SetUp() override
    {
        reset_receiver_state(30);
        sender.fd = data.a;
        set_msg_fd_out(msgs.a);
        // As the program entry does: a server's messages go to its generator.
        set_message_router(rwrite);
        msg_route.msg_pipe_open = msg_fd_out_open;
        msg_route.send_message = send_message;
    }
    void TearDown() override
    {
        // Undone here so that a later test does not send messages to a socket that has already
        // been closed.
        set_msg_fd_out(-1);
        msg_route = message_route{};
        set_message_router(nullptr);
    }
    void make(const std::vector<item> &items) { list = make_list(items); }
    std::vector<message> run()
    {
        // Messages are read only after recv_files returns; by then the receiver has written all of
        // them.
        EXPECT_EQ(recv_files(data.b, nullptr), 0);
        return read_messages(msgs.b);
    }
    static std::vector<int> tags(const std::vector<message> &m)
    {
        std::vector<int> t;
        for (const auto &x : m)
            t.push_back(x.tag);
        return t;
    }
};

TEST_F(RecvFiles, NewFilesLandWithTheirAttributes)
{
    make({{"a", S_IFREG | 0640, 5, OLD_TIME},
          {"sub", S_IFDIR | 0755},
          {"sub/b", S_IFREG | 0604, 0, OLD_TIME}});
    // The directory entry is only echoed with no IT_TRANSFER, so it has to exist before its file
    // sub/b arrives.
    mkdir("sub", 0755);
    sender.file(0, "hello");
    sender.echo(1, 0);
    sender.file(2, "");
    sender.end_phases(3);
    auto m = run();
    EXPECT_EQ(file_text("a"), "hello");
    EXPECT_EQ(stat_of("a").st_mode & 07777, 0640u);
    EXPECT_EQ(stat_of("a").st_mtime, OLD_TIME);
    EXPECT_EQ(file_text("sub/b"), "");
    EXPECT_EQ(stat_of("sub/b").st_mode & 07777, 0604u);
    // Only the two phase ends: nobody asked for success notices.
    EXPECT_EQ(tags(m), (std::vector<int>{TAG_DONE, TAG_DONE})) << describe(m);
    EXPECT_EQ(stats_counters.num_transferred_files, 2);
    EXPECT_EQ(stats_counters.literal_data, 5);
    // Temp files are named "." plus the name plus ".". When neither grep finds one, the shell
    // exits 1, and system reports that as the wait status 256.
    EXPECT_EQ(system("ls -A | grep -q '^\\.a\\.' || ls -A sub | grep -q '^\\.b\\.'"), 256)
        << "temp file left";
}

// Without verbose output, the first failure produces no warning. The generator only gets TAG_REDO
// with index 0. The redo data follows the first end marker, and two more markers close the run.
TEST_F(RecvFiles, FirstVerificationFailureIsAQuietRedo)
{
    make({{"f", S_IFREG | 0644, 8, OLD_TIME}});
    put_file("f", "old data");
    sender.file(0, "new data", false);
    sender.done();
    // The redo pass, now with the right checksum.
    sender.file(0, "new data");
    sender.end_phases(2);
    auto m = run();
    ASSERT_EQ(tags(m), (std::vector<int>{TAG_REDO, TAG_DONE, TAG_DONE})) << describe(m);
    EXPECT_EQ(m[0].ndx(), 0);
    EXPECT_EQ(file_text("f"), "new data");
    EXPECT_TRUE(list->files[0]->flags & FE_SENT);
    // Redo settings are switched back at the end.
    EXPECT_EQ(default_sum2_len, 2);
}

TEST_F(RecvFiles, FailedRedoIsAnErrorAndKeepsTheOldFile)
{
    make({{"f", S_IFREG | 0644, 8, OLD_TIME}});
    put_file("f", "old data");
    sender.file(0, "new data", false);
    sender.done();
    sender.file(0, "new data", false);
    sender.end_phases(2);
    auto m = run();
    // The error for the second failure arrives after the second end marker, between the two
    // TAG_DONE frames.
    ASSERT_EQ(tags(m), (std::vector<int>{TAG_REDO, TAG_DONE, TAG_ERROR_XFER, TAG_DONE})) << describe(m);
    EXPECT_EQ(m[2].payload, "ERROR: f failed verification -- update discarded.\n");
    EXPECT_EQ(file_text("f"), "old data");
    EXPECT_EQ(system("ls -A | grep -q '^\\.f\\.'"), 256) << "temp file left";
}

TEST_F(RecvFiles, VerboseFirstFailureWarns)
{
    make({{"f", S_IFREG | 0644, 3, OLD_TIME}});
    settings_rw().verbose = 1;
    sender.file(0, "abc", false);
    sender.end_phases(3);
    auto m = run();
    ASSERT_GE(m.size(), 2u) << describe(m);
    EXPECT_EQ(m[0].tag, TAG_WARNING);
    EXPECT_EQ(m[0].payload, "WARNING: f failed verification -- update discarded (will try again).\n");
    EXPECT_EQ(m[1].tag, TAG_REDO);
    // The file was new and its failed data is not kept, so nothing exists at f.
    EXPECT_EQ(access("f", F_OK), -1);
}

// A file that fails verification with --partial keeps the failed data:
// in place of the file, or in the partial directory beside the old file.
struct partial_case {
    const char *dir;      // --partial-dir, or null
    const char *word;     // what the warning says happened to the update
    const char *in_place; // the file's content afterwards
};

class RecvFilesPartial : public RecvFiles, public ::testing::WithParamInterface<partial_case> {};

// Without a directory the failed data replaces f ("retained"). With .pd, f keeps its old data and
// the failed data goes to .pd/f.
TEST_P(RecvFilesPartial, FailedDataIsKept)
{
    const partial_case &c = GetParam();
    make({{"f", S_IFREG | 0644, 8, OLD_TIME}});
    put_file("f", "old data");
    settings_rw().partial_mode = 1;
    settings_rw().partial_dir = c.dir;
    settings_rw().verbose = 1;
    sender.file(0, "bad data", false);
    sender.end_phases(3);
    auto m = run();
    ASSERT_GE(m.size(), 1u);
    EXPECT_EQ(m[0].payload,
              std::string("WARNING: f failed verification -- update ") + c.word + " (will try again).\n");
    EXPECT_EQ(file_text("f"), c.in_place);
    if (c.dir)
        EXPECT_EQ(file_text(std::string(c.dir) + "/f"), "bad data");
}

INSTANTIATE_TEST_SUITE_P(Modes, RecvFilesPartial,
                         ::testing::Values(partial_case{nullptr, "retained", "bad data"},
                                           partial_case{".pd", "put into partial-dir", "old data"}));

TEST_F(RecvFiles, RemoveSourceFilesGetsSuccessNotices)
{
    make({{"a", S_IFREG | 0644, 1, OLD_TIME}, {"b", S_IFREG | 0644, 1, OLD_TIME}});
    settings_rw().remove_source_files = 1;
    sender.file(0, "A");
    sender.file(1, "B");
    sender.end_phases(3);
    auto m = run();
    // With remove_source_files, each finished file sends TAG_SUCCESS with its index, and these
    // come before either phase end.
    ASSERT_EQ(tags(m), (std::vector<int>{TAG_SUCCESS, TAG_SUCCESS, TAG_DONE, TAG_DONE})) << describe(m);
    EXPECT_EQ(m[0].ndx(), 0);
    EXPECT_EQ(m[1].ndx(), 1);
}

TEST_F(RecvFiles, DelayedUpdatesWaitForTheLastPhase)
{
    make({{"a", S_IFREG | 0644, 1, OLD_TIME}});
    settings_rw().delay_updates = 1;
    settings_rw().partial_mode = 1;
    settings_rw().partial_dir = ".~tmp~";
    settings_rw().remove_source_files = 1;
    sender.file(0, "A");
    sender.done();
    sender.done(); // phase 2 starts: delayed files move into place
    sender.done();
    auto m = run();
    EXPECT_EQ(file_text("a"), "A");
    // The partial directory that held the delayed file is gone once the file has moved into place.
    EXPECT_EQ(access(".~tmp~", F_OK), -1);
    // The success notice comes from the move, after the first phase end.
    ASSERT_EQ(tags(m), (std::vector<int>{TAG_DONE, TAG_SUCCESS, TAG_DONE})) << describe(m);
    settings_rw().delay_updates = 0;
}

// The transfer into "a" fails because a directory holds the name. "b" still arriving intact shows
// that a's data was read off the stream anyway.
TEST_F(RecvFiles, DirectoryInTheWayIsSkippedAndTheStreamStaysInStep)
{
    make({{"a", S_IFREG | 0644, 3, OLD_TIME}, {"b", S_IFREG | 0644, 3, OLD_TIME}});
    mkdir("a", 0755);
    sender.file(0, "AAA");
    sender.file(1, "BBB");
    sender.end_phases(3);
    auto m = run();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m[0].tag, TAG_ERROR_XFER);
    EXPECT_NE(m[0].payload.find("recv_files: "), std::string::npos);
    EXPECT_NE(m[0].payload.find("a\" is a directory"), std::string::npos) << m[0].payload;
    EXPECT_TRUE(S_ISDIR(stat_of("a").st_mode));
    EXPECT_EQ(file_text("b"), "BBB");
}

TEST_F(RecvFiles, WithoutPermsNewFilesFollowTheUmaskAndExistingKeepTheirs)
{
    make({{"new", S_IFREG | 0777, 1, OLD_TIME}, {"old", S_IFREG | 0777, 1, OLD_TIME}});
    settings_rw().preserve_perms = 0;
    proc_set_saved_umask(027);
    put_file("old", "o", 0600);
    sender.file(0, "N");
    sender.file(1, "O");
    sender.end_phases(3);
    run();
    // The new file gets the list's 0777 masked by umask 027, which is 0750. The existing file
    // keeps its 0600, although the list says 0777.
    EXPECT_EQ(stat_of("new").st_mode & 07777, 0750u);
    EXPECT_EQ(stat_of("old").st_mode & 07777, 0600u);
    EXPECT_EQ(file_text("old"), "O");
}

TEST_F(RecvFiles, InplaceWritesTheDestinationItself)
{
    make({{"f", S_IFREG | 0640, 4, OLD_TIME}});
    put_file("f", "old old old", 0600);
    ino_t ino = stat_of("f").st_ino;
    settings_rw().inplace = 1;
    sender.file(0, "new!");
    sender.end_phases(3);
    run();
    EXPECT_EQ(file_text("f"), "new!");
    // An unchanged inode shows that the destination was written directly rather than replaced by a
    // temp file.
    EXPECT_EQ(stat_of("f").st_ino, ino);
    EXPECT_EQ(stat_of("f").st_mode & 07777, 0640u);
}

TEST_F(RecvFiles, DryRunWritesNothing)
{
    make({{"f", S_IFREG | 0644, 4, OLD_TIME}});
    settings_rw().dry_run = 1;
    settings_rw().transfer_data = 0;
    // In a dry run the sender only echoes the request.
    sender.echo(0, IT_TRANSFER);
    sender.end_phases(3);
    run();
    EXPECT_EQ(access("f", F_OK), -1);
    // No file is written, yet the echoed request is still counted as a transferred file.
    EXPECT_EQ(stats_counters.num_transferred_files, 1);
}

TEST_F(RecvFiles, DataRequestInPhaseTwoIsAProtocolError)
{
    make({{"f", S_IFREG | 0644, 1, OLD_TIME}});
    sender.end_phases(2);
    sender.file(0, "x");
    // The request for data after two end markers makes the receiver exit with XC_PROTOCOL, so it
    // runs in a forked child.
    auto r = run_in_child([this] { recv_files(data.b, nullptr); });
    EXPECT_EQ(r.exit_code, XC_PROTOCOL);
}

TEST_F(RecvFiles, SingleLocalNameReceivesTheFile)
{
    make({{"src-name", S_IFREG | 0644, 2, OLD_TIME}});
    sender.file(0, "hi");
    sender.end_phases(3);
    // With a one-entry list, the second argument names the local file in place of the list's name.
    EXPECT_EQ(recv_files(data.b, "other-name"), 0);
    EXPECT_EQ(file_text("other-name"), "hi");
    EXPECT_EQ(access("src-name", F_OK), -1);
}

} // namespace
