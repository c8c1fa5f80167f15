// File-list coding: hand-derived golden bytes, round trips of a rich list at
// every protocol through a socket pair, id-name mapping, and refusal of
// hostile lists.
#include "flist_test_util.h"

#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include "support/settings.h"
#include "support/process.h"

using namespace flisttest;

namespace {

// Every test starts and ends with reset_state(). The coder keeps state from one entry to the next,
// as the SAME_* flags in the golden bytes show, and without the reset that state would carry over
// between tests.
class FlistWire : public ::testing::Test {
  protected:
    void SetUp() override { reset_state(); }
    void TearDown() override { reset_state(); }
};

// Three entries and the bytes they must produce, worked out by hand from the
// coding rules (not from the coder's output).
std::vector<item> golden_items()
{
    // Each later entry can reuse fields of the one before. "a" repeats the uid, gid and time of
    // ".", and "ab" repeats uid and gid and shares the one-byte prefix "a" with the name before
    // it. That is where the 0x98 and 0x38 flag bytes in the expected output come from.
    return {
        {".", S_IFDIR | 0755, 4096, 0x5F000000, 0, 0, "", FE_TOP_DIR | FE_CONTENT_DIR},
        {"a", S_IFREG | 0644, 5, 0x5F000000},
        {"ab", S_IFLNK | 0777, 1, 0x5F000001, 0, 0, "a"},
    };
}

TEST_F(FlistWire, GoldenBytesProtocol30)
{
    // This is the expected coding at the default protocol. Each entry opens with its flag byte,
    // and the single 0x00 at the end is the end-of-list marker.
    const bytes want = {
        // ".": flags 01, l2 1, name, size 4096 (varlong/3), time (varlong/4), mode, uid 0, gid 0
        0x01, 0x01, 0x2E, 0x00, 0x00, 0x10, 0x5F, 0x00, 0x00, 0x00, 0xED, 0x41, 0x00, 0x00, 0x00, 0x00,
        // "a": same uid|gid|time (0x98), l2 1, name, size 5, mode
        0x98, 0x01, 0x61, 0x00, 0x05, 0x00, 0xA4, 0x81, 0x00, 0x00,
        // "ab": same uid|gid + shared prefix (0x38), l1 1, l2 1, "b", size 1, time, mode, target
        0x38, 0x01, 0x01, 0x62, 0x00, 0x01, 0x00, 0x5F, 0x01, 0x00, 0x00, 0xFF, 0xA1, 0x00, 0x00, 0x01, 0x61,
        // end of list; protocol 30 sends no I/O-error word
        0x00};
    // Both sides go through hex(), so a mismatch prints as two readable byte strings rather than
    // as raw vectors.
    EXPECT_EQ(hex(encode_items(golden_items())), hex(want));
}

TEST_F(FlistWire, GoldenBytesProtocol27)
{
    // reset_state(27) both clears the coder and selects protocol 27. There, fixed-width fields
    // replace the variable-length ones, so the same three entries come out longer.
    reset_state(27);
    const bytes want = {// ".": one flags byte, 32-bit sizes/times/ids before 28/30
                        0x01, 0x01, 0x2E, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5F, 0xED, 0x41, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x98, 0x01, 0x61, 0x05, 0x00,
                        0x00, 0x00, 0xA4, 0x81, 0x00, 0x00, 0x38, 0x01, 0x01, 0x62, 0x01, 0x00, 0x00, 0x00,
                        0x01, 0x00, 0x00, 0x5F, 0xFF, 0xA1, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61,
                        // end of list, then the I/O-error word
                        0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(hex(encode_items(golden_items())), hex(want));
}

// A first entry that flags nothing: a directory must still be distinguishable
// from the end byte.
TEST_F(FlistWire, DirectoryWithNothingToFlag)
{
    // This single directory has no earlier entry to share fields with. Its flag byte would
    // therefore have nothing to set and could be mistaken for the end byte.
    const std::vector<item> one = {{"d", S_IFDIR | 0700, 0, 0x01020304, 0, 0, "", FE_CONTENT_DIR}};
    // The fields after the name code the same way at protocols 29 and 27. They are kept once and
    // appended to each protocol's own header bytes.
    const bytes tail = {0x64, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0xC0, 0x41, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    reset_state(29);
    // At protocol 29 the header in front of the shared tail is these three bytes. The form used at
    // 27 follows below.
    bytes want = {0x04, 0x00, 0x01};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(hex(encode_items(one)), hex(want));

    reset_state(27); // XF_LONG_NAME stands in: the length becomes a 32-bit integer
    want = {0x40, 0x01, 0x00, 0x00, 0x00};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(hex(encode_items(one)), hex(want));
}

// A checksum of full length made of one repeated character. Each regular file gets its own letter,
// so a sum cut short shows up as trailing zero bytes in expect_list_matches.
std::string sum_of(char c)
{
    return std::string(FLIST_SUM_LEN, c);
}

// The list mixes entries that reach the limits of the coding. "big" is 5 GiB + 7 = 5368709127
// bytes and has time -1000. The sizes 0xFFFFFFFF and 1<<32 sit on either side of 32 bits. long1
// and long2 are both 308 bytes long and share their first 307. Device minor 300 is above 255, and
// the ids reach 654321. h1 and h2 are the only pair with the same (2, 99) values.
std::vector<item> rich_items()
{
    const int64_t gib = 1LL << 30;
    std::string long1 = "dir/sub/" + std::string(300, 'x');
    std::string long2 = "dir/sub/" + std::string(299, 'x') + "y";
    return {
        {".", S_IFDIR | 0755, 4096, 1600000000, 0, 0, "", FE_TOP_DIR | FE_CONTENT_DIR},
        {"a.txt", S_IFREG | 0644, 5, 1600000001, 1000, 100, "", 0, 0, 1, 11, sum_of('a')},
        {"big", S_IFREG | 0600, 5 * gib + 7, -1000, 1000, 100, "", 0, 0, 1, 12, sum_of('b')},
        {"dir", S_IFDIR | 0700, 4096, 1600000002, 65534, 65534, "", FE_CONTENT_DIR},
        {"dir/sub", S_IFDIR | 0755, 4096, 1600000002, 123456, 654321, "", FE_CONTENT_DIR},
        {long1, S_IFREG | 0644, 0xFFFFFFFFLL, 1600000003, 0, 0, "", 0, 0, 1, 13, sum_of('c')},
        {long2, S_IFREG | 0644, 1LL << 32, 1600000003, 0, 0, "", 0, 0, 1, 14, sum_of('d')},
        {"dir/sub/h1", S_IFREG | 0640, 77, 1600000004, 1000, 100, "", 0, 0, 2, 99, sum_of('e')},
        {"dir/sub/h2", S_IFREG | 0640, 77, 1600000004, 1000, 100, "", 0, 0, 2, 99, sum_of('e')},
        {"link", S_IFLNK | 0777, 24, 1600000005, 1000, 100, "../target/with/long/path"},
        {"chr", S_IFCHR | 0644, 0, 1600000006, 0, 0, "", 0, makedev(4, 300)},
        {"blk", S_IFBLK | 0660, 0, 1600000006, 0, 6, "", 0, makedev(8, 3)},
        {"blk2", S_IFBLK | 0660, 0, 1600000006, 0, 6, "", 0, makedev(8, 17)},
        {"fifo", S_IFIFO | 0644, 0, 1600000007, 0, 0},
        {"sock", S_IFSOCK | 0755, 0, 1600000007, 0, 0},
    };
}

void set_rich_options(int proto)
{
    reset_state(proto);
    settings_rw().preserve_hard_links = 1;
    settings_rw().checksum_mode = 1;
    flist_setup_slots();
}

// Checks a received list against the items, independently of the coder.
void expect_list_matches(file_list *list, const std::vector<item> &items, int proto)
{
    ASSERT_NE(list, nullptr);
    // With 15 rich items, high - low + 1 must be 15, meaning no entry was dropped or duplicated.
    EXPECT_EQ(list->high - list->low + 1, (int)items.size());
    int h1 = -1, h2 = -1;
    std::vector<int32_t> gnums;
    for (const auto &it : items) {
        SCOPED_TRACE(it.path.substr(0, 40));
        // S_ISDIR is passed because the lookup tells a directory apart from a file of the same
        // name.
        int i = flist_find_name(list, it.path.c_str(), S_ISDIR(it.mode));
        ASSERT_GE(i, 0);
        const file_entry *f = list->sorted[i];
        EXPECT_EQ(f->mode, it.mode);
        bool devspec = S_ISCHR(it.mode) || S_ISBLK(it.mode) || S_ISFIFO(it.mode) || S_ISSOCK(it.mode);
        // Device, fifo and socket entries arrive with no length, so 0 is expected whatever size
        // the item holds.
        EXPECT_EQ(f_length(f), devspec ? 0 : it.size);
        EXPECT_EQ(f->modtime, it.mtime);
        EXPECT_EQ(f_owner(f), it.uid);
        EXPECT_EQ(f_group(f), it.gid);
        if (S_ISLNK(it.mode)) {
            EXPECT_STREQ(f_symlink(f), it.link.c_str());
        }
        if (devspec) {
            EXPECT_EQ(makedev(f_rdev_major(f), f_rdev_minor(f)), it.rdev);
        }
        if (S_ISREG(it.mode)) {
            ASSERT_NE(f_sum(f), nullptr);
            // Below protocol 21 only the first 2 bytes of a sum arrive, and the rest stays zero.
            // For example, sum_of('a') at protocol 20 must read "aa" followed by FLIST_SUM_LEN - 2
            // zero bytes.
            int n = proto < 21 ? 2 : FLIST_SUM_LEN;
            std::string want = it.sum.substr(0, n) + std::string(FLIST_SUM_LEN - n, '\0');
            EXPECT_EQ(std::string(f_sum(f), FLIST_SUM_LEN), want);
            // With preserve_hard_links on, every regular file must carry FE_HLINKED, even files
            // that stand alone. Group numbers are collected so the hard-link pair can be told
            // apart from the rest.
            EXPECT_TRUE(f->flags & FE_HLINKED);
            if (f->flags & FE_HLINKED) {
                if (it.path.ends_with("h1"))
                    h1 = f_hl_gnum(f);
                else if (it.path.ends_with("h2"))
                    h2 = f_hl_gnum(f);
                else
                    gnums.push_back(f_hl_gnum(f));
            }
        }
        if (S_ISDIR(it.mode)) {
            EXPECT_TRUE(f->flags & FE_CONTENT_DIR);
            EXPECT_EQ(bool(f->flags & FE_TOP_DIR), bool(it.flags & FE_TOP_DIR));
        }
        // Depth is 0 for "." and otherwise one more than the number of '/'. For example,
        // "dir/sub/h1" has two slashes, so its depth is 3.
        EXPECT_EQ(f_depth(f), it.path == "." ? 0 : 1 + (int)std::count(it.path.begin(), it.path.end(), '/'));
    }
    // The two members of the hard-link group share a number nobody else has.
    EXPECT_GE(h1, 0);
    EXPECT_EQ(h1, h2);
    for (int32_t g : gnums)
        EXPECT_NE(g, h1);
}

// Each protocol from 20 to 30 gets a freshly forked sender. Its coder state therefore stays apart
// from the receiver's state in this process.
TEST_F(FlistWire, RichListRoundTripsAtEveryProtocolThroughASocket)
{
    for (int proto = 20; proto <= 30; proto++) {
        SCOPED_TRACE("protocol " + std::to_string(proto));
        set_rich_options(proto);
        auto items = rich_items();
        sock_pair sp;
        int rc = -2;
        pid_t pid = fork();
        if (pid == 0) {
            // Sender: code each entry straight onto the socket.
            proc_set_am_sender(1);
            flist_setup_slots();
            file_list *list = file_list_create(true, "test");
            for (const auto &it : items) {
                file_entry *f = add_item(list, it);
                // used is lowered before send_file_entry and raised again after it. The call thus
                // sees the list as it was just before f was added, and f counts again for the next
                // entry.
                list->used--;
                send_file_entry(sp.a, list, f, extra_of(it));
                list->used++;
            }
            // _exit ends the child without running the test framework's teardown or exit handlers
            // a second time.
            send_file_list_end(sp.a);
            _exit(0);
        }
        // The parent reads the list before waitpid. Otherwise a child writing more than the socket
        // buffer holds would block and never exit.
        file_list *got = recv_file_list(sp.b);
        int status;
        waitpid(pid, &status, 0);
        // A child killed by a signal gives -1, which fails the check just as a nonzero exit would.
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_EQ(rc, 0);
        expect_list_matches(got, items, proto);
        // A list that arrives complete must also leave the global I/O-error flag unset.
        EXPECT_EQ(io_error, 0);
        release_all_lists();
    }
}

// This decodes the same bytes the stream form would carry, but from memory. used must equal the
// whole buffer, so the end marker is consumed and nothing is left over.
TEST_F(FlistWire, MemoryDecoderAgreesWithTheStreamForm)
{
    for (int proto : {20, 25, 27, 28, 29, 30}) {
        SCOPED_TRACE(proto);
        set_rich_options(proto);
        auto items = rich_items();
        bytes b = encode_items(items);
        file_list *got = nullptr;
        size_t used = 0;
        ASSERT_EQ(recv_file_list_from_buffer(b.data(), b.size(), &got, &used), FLR_OK);
        EXPECT_EQ(used, b.size());
        expect_list_matches(got, items, proto);
        release_all_lists();
    }
}

// With incremental_mode set, the decoder also fills dir_index_list, a list separate from the
// result. It must hold each directory exactly once, in order ("d", then "e"), and must not hold
// the file "d/f".
TEST_F(FlistWire, MemoryDecoderUnderIncrementalRecursionIndexesEachDirectoryOnce)
{
    incremental_mode = 1;
    flist_setup_slots();
    const std::vector<item> items = {
        {"d", S_IFDIR | 0755, 0, 1600000000},
        {"d/f", S_IFREG | 0644, 3, 1600000001},
        {"e", S_IFDIR | 0700, 0, 1600000002},
    };
    bytes b = encode_items(items);
    file_list *got = nullptr;
    ASSERT_EQ(recv_file_list_from_buffer(b.data(), b.size(), &got, nullptr), FLR_OK);
    EXPECT_EQ(got->used, 3);
    ASSERT_NE(dir_index_list, nullptr);
    ASSERT_NE(dir_index_list, got);
    ASSERT_EQ(dir_index_list->used, 2);
    EXPECT_STREQ(f_name(dir_index_list->files[0], nullptr), "d");
    EXPECT_STREQ(f_name(dir_index_list->files[1], nullptr), "e");
}

TEST_F(FlistWire, SameListHardLinkFollowerCarriesNoAttributes)
{
    // Checksums are off, so the follower cannot carry a sum either. This isolates what the
    // hard-link reference removes.
    set_rich_options(30);
    settings_rw().checksum_mode = 0;
    flist_setup_slots();
    const item first{"h1", S_IFREG | 0640, 123456789, 1600000004, 0, 0, "", 0, 0, 2, 99};
    item second = first;
    second.path = "h2";
    bytes one = encode_items({first});
    // Resetting the coding between the two encodings lets the first entry of the second encoding
    // produce exactly the bytes it produced alone. The follower can then be cut out by offset.
    flist_reset_coding();
    bytes two = encode_items({first, second});
    // The follower: flags (2 bytes), l1, l2, "2", first index 0 -- nothing else.
    bytes follower(two.begin() + (one.size() - 1), two.end() - 1);
    // XF_SAME_MODE|SAME_UID|SAME_GID|SAME_NAME|SAME_TIME|EXTENDED + XF_HLINKED
    EXPECT_EQ(hex(follower), hex(bytes{0xBE, 0x02, 0x01, 0x01, 0x32, 0x00}));
}

TEST_F(FlistWire, IdNamesMapToLocalIds)
{
    proc_set_is_root(1);
    bytes b = encode_items({{"f1", S_IFREG | 0644, 1, 1, 4242, 0}, {"f2", S_IFREG | 0644, 1, 1, 4343, 0}});
    // Append id lists: 4242 is called "root", 4343 a name this system lacks.
    ASSERT_EQ(b.back(), 0x00);
    const std::string unknown = "no-such-user-flist";
    b.insert(b.end(), {0x90, 0x92}); // varint 4242
    b.insert(b.end(), {4, 'r', 'o', 'o', 't'});
    b.insert(b.end(), {0x90, 0xF7}); // varint 4343
    b.push_back((uint8_t)unknown.size());
    b.insert(b.end(), unknown.begin(), unknown.end());
    b.insert(b.end(), {0x00, 0x00}); // end of users, end of groups
    settings_rw().numeric_ids = 0;
    file_list *got = nullptr;
    ASSERT_EQ(recv_file_list_from_buffer(b.data(), b.size(), &got, nullptr), FLR_OK);
    EXPECT_EQ(f_owner(got->sorted[flist_find_name(got, "f1", false)]), 0u);
    EXPECT_EQ(f_owner(got->sorted[flist_find_name(got, "f2", false)]), 4343u);
}

TEST_F(FlistWire, SenderRegistersNamesOnceAndNeverForIdZero)
{
    // A sender registers each uid only once. The first call returns the name to send, a repeat
    // returns nullptr, and uid 0 never gets a name. After both calls, id_names_to_send must
    // therefore list exactly one id, 65534.
    settings_rw().numeric_ids = 0;
    proc_set_am_sender(1);
    EXPECT_EQ(register_uid(0), nullptr);
    struct passwd *pw = getpwuid(65534);
    if (!pw)
        GTEST_SKIP() << "no user 65534 on this system";
    std::string want = pw->pw_name;
    const char *name = register_uid(65534);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(want, name);
    EXPECT_EQ(register_uid(65534), nullptr);
    const id_name_ref *ids;
    ASSERT_EQ(id_names_to_send(false, &ids), 1);
    EXPECT_EQ(ids[0].id, 65534u);
}

// ---------------------------------------------------------------------------
// Hostile lists.

struct bad_case {
    const char *what;
    bytes wire;
    int want;
};

std::vector<bad_case> hostile_lists()
{
    const bytes over = {0x44, 0x00, 0x90, 0x00}; // XF_LONG_NAME (extended flags), l2 = 4096
    // Several cases end right after their fault, for example "bare dot-dot" ends after its name.
    // The decoder must refuse them with their own code before it reads further, or the result
    // would be FLR_SHORT instead.
    return {
        {"absolute name", {0x01, 0x04, '/', 'e', 't', 'c', 0x00, 0x00, 0x00}, FLR_ABSOLUTE_NAME},
        {"dot-dot element", {0x01, 0x06, 'a', '/', '.', '.', '/', 'x'}, FLR_DOTDOT_NAME},
        {"bare dot-dot", {0x01, 0x02, '.', '.'}, FLR_DOTDOT_NAME},
        {"empty name", {0x01, 0x00}, FLR_EMPTY_NAME},
        {"name of 4096 bytes", over, FLR_NAME_OVERFLOW},
        {"negative name length", {0x44, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF}, FLR_NAME_OVERFLOW},
        {"prefix beyond previous name", {0x20, 0x05, 0x01, 'x'}, FLR_PREFIX_TOO_LONG},
        {"negative size",
         {0x01, 0x01, 'f', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0,   0,    0,    0,    0xA4, 0x81, 0,    0},
         FLR_BAD_LENGTH},
        {"truncated entry", {0x01, 0x05, 'a', 'b'}, FLR_SHORT},
        {"varint overflow", {0x44, 0x00, 0xF8, 0, 0, 0, 0, 0}, FLR_VARINT_OVERFLOW},
    };
}

TEST_F(FlistWire, MemoryDecoderRefusesHostileLists)
{
    for (const auto &c : hostile_lists()) {
        SCOPED_TRACE(c.what);
        reset_state();
        // got starts as a non-null dummy pointer. The test then proves the decoder writes nullptr
        // on refusal rather than leaving the output untouched.
        file_list *got = reinterpret_cast<file_list *>(1);
        EXPECT_EQ(recv_file_list_from_buffer(c.wire.data(), c.wire.size(), &got, nullptr), c.want);
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(flist_head, nullptr); // nothing of a refused list survives
    }
}

TEST_F(FlistWire, NamesThatOnlyLookLikeDotDotAreAccepted)
{
    // "a/..x": a regular file, size 0, time 0, mode 0100644, uid 0, gid 0, end of list
    bytes b = {0x01, 0x05, 'a',  '/',  '.',  '.',  'x',  0x00, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0xA4, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00};
    file_list *got = nullptr;
    ASSERT_EQ(recv_file_list_from_buffer(b.data(), b.size(), &got, nullptr), FLR_OK);
    ASSERT_EQ(got->used, 1);
    EXPECT_STREQ(entry_path(got->sorted[0], nullptr), "a/..x");
}

TEST_F(FlistWire, AbsoluteNamesPassOnlyUnderRelativeAndLoseTheirSlash)
{
    // With relative_paths on, a leading '/' is allowed and then stripped. So "/usr/lib" is kept
    // with the directory part "usr".
    settings_rw().relative_paths = 1;
    bytes b = {0x01, 0x08, '/',  'u',  's',  'r',  '/',  'l',  'i',  'b',  0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00};
    file_list *got = nullptr;
    ASSERT_EQ(recv_file_list_from_buffer(b.data(), b.size(), &got, nullptr), FLR_OK);
    EXPECT_STREQ(got->sorted[0]->dirname, "usr");
}

TEST_F(FlistWire, StreamReaderEndsTheRunWithTheProtocolErrorCode)
{
    // The stream reader does not return an error; it ends the process. Each case therefore runs in
    // a child, and only the exit code is checked.
    for (const auto &c : hostile_lists()) {
        if (c.want == FLR_SHORT || c.want == FLR_VARINT_OVERFLOW)
            continue; // those end inside the stream layer with its own code
        SCOPED_TRACE(c.what);
        sock_pair sp;
        bytes wire = c.wire;
        // A trailing end byte is added, so a list the reader wrongly accepted would end normally
        // and reach _exit(100) instead of hanging.
        wire.push_back(0);
        ASSERT_EQ(write(sp.a, wire.data(), wire.size()), (ssize_t)wire.size());
        int rc = run_in_child([&] {
            recv_file_list(sp.b);
            _exit(100); // reached only if the list was accepted
        });
        EXPECT_EQ(rc, XC_PROTOCOL);
    }
}

TEST_F(FlistWire, HardLinkReferenceOutOfRangeIsRefused)
{
    // A follower naming index 5 while only 1 entry exists.
    bytes b = encode_items({{"a", S_IFREG | 0644, 1, 1}});
    // The end byte is dropped so the follower becomes a second entry. Index 5 then points past the
    // single entry before it.
    b.pop_back();
    // XF_EXTENDED_FLAGS|XF_SAME_NAME, high byte XF_HLINKED; l1 1, l2 1, "b", first index 5
    const bytes follower = {0x24, 0x02, 0x01, 0x01, 'b', 0x05};
    b.insert(b.end(), follower.begin(), follower.end());
    // Hard links are turned on only after encoding. The entry "a" is coded without them, while the
    // decoder reads the follower's index field.
    settings_rw().preserve_hard_links = 1;
    file_list *got = nullptr;
    EXPECT_EQ(recv_file_list_from_buffer(b.data(), b.size(), &got, nullptr), FLR_HLINK_RANGE);
}

} // namespace
