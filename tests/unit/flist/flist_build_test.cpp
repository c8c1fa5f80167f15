// Building the sender's list from a real tree: recursion, symlink options,
// special files, unreadable directories, vanished files, filters, --relative
// implied directories and --files-from.
#include "flist_test_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "filter/filter.h"
#include "support/util.h"
#include "support/settings.h"
#include "support/process.h"

using namespace flisttest;
namespace fs = std::filesystem;

namespace {

// Fixture for building real sender lists: each test starts from a fresh temporary tree with a
// plain file, a subdirectory, an object file, a private directory, an internal symlink, an
// absolute symlink, a dangling symlink and a fifo, with the process sitting at the tree's root.
class FlistBuild : public ::testing::Test {
  protected:
    std::string root, old_cwd;
    void SetUp() override
    {
        // The sender role is switched on after reset_state, then flist_setup_slots runs again, the
        // same order encode_items follows whenever it changes roles.
        reset_state();
        proc_set_am_sender(1);
        flist_setup_slots();
        char tmpl[] = "/tmp/flist-build-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // mkdtemp creates the directory as 0700; opening it up lets the unprivileged child in
        // UnreadableDirectoryIsReportedAndSkipped reach src at all.
        chmod(root.c_str(), 0755);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        fs::create_directories(root + "/src/sub");
        fs::create_directories(root + "/src/locked");
        write_file("src/a", "hello");
        write_file("src/sub/b", "bee");
        write_file("src/x.o", "obj");
        write_file("src/locked/secret", "s");
        // Only the owner can read locked, so the child that drops to another uid meets an
        // unreadable directory there, while the owner still lists locked/secret.
        chmod((root + "/src/locked").c_str(), 0700);
        // "in" stays inside the tree, "out" is absolute and leaves it, and "dangling" has no
        // target; SymlinkOptions depends on exactly these three cases.
        symlink("a", (root + "/src/in").c_str());
        symlink("/etc/hostname", (root + "/src/out").c_str());
        symlink("missing-target", (root + "/src/dangling").c_str());
        mkfifo((root + "/src/pipe").c_str(), 0644);
        // Both the real working directory and the one passed to change_dir are moved, so relative
        // arguments such as "src/" resolve under root.
        ASSERT_EQ(chdir(root.c_str()), 0);
        change_dir(root.c_str(), 0);
    }
    void TearDown() override
    {
        // The old directory is restored before remove_all, so the process does not sit inside the
        // tree being deleted.
        if (chdir(old_cwd.c_str()) != 0)
            perror("chdir");
        change_dir(old_cwd.c_str(), 0);
        fs::remove_all(root);
        reset_filter_state();
        // A test that installed a --files-from descriptor has already closed it; resetting to -1
        // keeps the next test from reading it.
        proc_set_files_from_fd(-1);
        reset_state();
    }
    void write_file(const std::string &rel, const std::string &data)
    {
        // The path is relative to root, not to the current directory.
        std::ofstream(root + "/" + rel) << data;
    }
    // Builds the list without a peer and returns name -> entry.
    std::map<std::string, const file_entry *> build(std::vector<std::string> args)
    {
        // The pointers point into the strings of args, which is a by-value parameter and so
        // outlives the send_file_list call.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        // Descriptor -1 means no peer: the list is only built in memory.
        file_list *l = send_file_list(-1, (int)argv.size(), argv.data());
        std::map<std::string, const file_entry *> m;
        // entry_path gives null for blanked entries, and these are skipped; since the map is keyed
        // by path, a duplicate name would show up only once in m.size().
        for (int i = l->low; i <= l->high; i++)
            if (const char *p = entry_path(l->sorted[i], nullptr))
                m[p] = l->sorted[i];
        return m;
    }
};

TEST_F(FlistBuild, RecursiveTreeWithEveryKindOfEntry)
{
    // A trailing slash sends the directory's contents, with the directory itself as "."; the 11
    // names are every entry of the tree.
    auto m = build({"src/"});
    for (const char *n :
         {".", "a", "sub", "sub/b", "in", "out", "dangling", "pipe", "locked", "locked/secret", "x.o"})
        EXPECT_TRUE(m.count(n)) << n;
    EXPECT_EQ(m.size(), 11u);
    EXPECT_TRUE(m["."]->flags & FE_TOP_DIR);
    EXPECT_TRUE(S_ISLNK(m["in"]->mode));
    EXPECT_STREQ(f_symlink(m["in"]), "a");
    EXPECT_STREQ(f_symlink(m["out"]), "/etc/hostname");
    EXPECT_TRUE(S_ISFIFO(m["pipe"]->mode));
    // 0u is the length expected for the fifo.
    EXPECT_EQ(m["pipe"]->len, 0u);
    // "hello" is 5 bytes.
    EXPECT_EQ(f_length(m["a"]), 5);
    EXPECT_TRUE(m["sub"]->flags & FE_CONTENT_DIR);
    EXPECT_EQ(io_error, 0);
}

TEST_F(FlistBuild, EveryDirectoryIsScannedOnce)
{
    // Nested siblings: a walk that revisits appended subtrees lists them again,
    // which only the receiver's duplicate removal would hide.
    for (const char *d : {"deep/a/x", "deep/a/y", "deep/b/x", "deep/b/y"}) {
        fs::create_directories(root + "/" + d);
        write_file(std::string(d) + "/f", "data");
    }
    std::vector<std::string> args{"deep/"};
    std::vector<char *> argv{args[0].data()};
    file_list *l = send_file_list(-1, 1, argv.data());
    // ".", a, b, a/x, a/y, b/x, b/y and one file in each leaf.
    EXPECT_EQ(l->used, 11);
    // The low..high span equals used, so nothing was blanked as a duplicate.
    EXPECT_EQ(l->high - l->low + 1, 11);
}

TEST_F(FlistBuild, NamedDirectoryWithoutSlashIsSentAsItself)
{
    // Without the slash, "src" itself is the top name, and no "." entry is produced.
    auto m = build({"src"});
    EXPECT_TRUE(m.count("src"));
    EXPECT_TRUE(m.count("src/sub/b"));
    EXPECT_FALSE(m.count("."));
}

TEST_F(FlistBuild, SymlinkOptions)
{
    settings_rw().copy_unsafe_links = 1;
    auto m = build({"src/"});
    EXPECT_TRUE(S_ISLNK(m["in"]->mode));       // safe: stays a link
    // The target is absolute, so the link is followed and "out" is sent as a regular file.
    EXPECT_TRUE(S_ISREG(m["out"]->mode));      // leaves the tree: copied
    EXPECT_TRUE(S_ISLNK(m["dangling"]->mode)); // dangling but inside the tree
    EXPECT_EQ(io_error, 0);

    // Each build chains a list on flist_head and leaves io_error set, so both are cleared before
    // the second build.
    release_all_lists();
    io_error = 0;
    settings_rw().copy_unsafe_links = 0;
    settings_rw().copy_links = 1;
    m = build({"src/"});
    EXPECT_TRUE(S_ISREG(m["in"]->mode));
    // With copy_links every link is followed: "in" becomes file a, 5 bytes.
    EXPECT_EQ(f_length(m["in"]), 5);
    EXPECT_FALSE(m.count("dangling")); // "symlink has no referent"
    EXPECT_EQ(io_error, IOE_GENERAL);
}

TEST_F(FlistBuild, ExcludedNamesAreNotListed)
{
    // "*.o" drops the file, and "sub/" (directories only) drops sub; sub/b disappears with it
    // because sub is never scanned.
    parse_filter_rules(&main_rules, "- *.o", 0, 0);
    parse_filter_rules(&main_rules, "- sub/", 0, 0);
    auto m = build({"src/"});
    EXPECT_FALSE(m.count("x.o"));
    EXPECT_FALSE(m.count("sub"));
    EXPECT_FALSE(m.count("sub/b"));
    EXPECT_TRUE(m.count("a"));
}

TEST_F(FlistBuild, VanishedFileSetsTheVanishedBitOnly)
{
    file_list *l = file_list_create(false, "test");
    // EXPECT_EQ requires io_error to be exactly IOE_VANISHED, with no IOE_GENERAL bit mixed in.
    EXPECT_EQ(make_file("src/gone", l, nullptr, 0, ALL_FILTERS), nullptr);
    EXPECT_EQ(io_error, IOE_VANISHED);
}

TEST_F(FlistBuild, UnreadableDirectoryIsReportedAndSkipped)
{
    // Root reads everything: list as an unprivileged user in a child.
    int rc = run_in_child([&] {
        // setgid has to come before setuid, because once the uid is no longer root the gid can no
        // longer be changed; 77 marks a skip rather than a failure.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        auto m = build({"src/"});
        // Each failed check sets its own bit, so the exit status tells which one failed, for
        // example 2 | 8 = 10.
        int bad = 0;
        if (!m.count("locked"))
            bad |= 1;
        if (m.count("locked/secret"))
            bad |= 2;
        if (!(io_error & IOE_GENERAL))
            bad |= 4;
        if (!m.count("sub/b"))
            bad |= 8;
        _exit(bad);
    });
    if (rc == 77)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(rc, 0);
}

TEST_F(FlistBuild, RelativeSendsImpliedDirectoriesOnce)
{
    settings_rw().relative_paths = 1;
    settings_rw().implied_dirs = 1;
    settings_rw().recurse = 0;
    // With recursion off, only the named files are sent, plus their parents as implied
    // directories: src, src/sub, src/sub/b and src/a make 4 entries, with src appearing once even
    // though two arguments share it.
    auto m = build({"src/sub/b", "src/a"});
    ASSERT_TRUE(m.count("src"));
    ASSERT_TRUE(m.count("src/sub"));
    EXPECT_TRUE(m["src"]->flags & FE_IMPLIED_DIR);
    EXPECT_FALSE(m["src"]->flags & FE_CONTENT_DIR);
    EXPECT_TRUE(m["src/sub"]->flags & FE_IMPLIED_DIR);
    EXPECT_TRUE(m.count("src/sub/b"));
    EXPECT_TRUE(m.count("src/a"));
    EXPECT_EQ(m.size(), 4u);
}

// --no-implied-dirs keeps the implied directories out of the list only below
// protocol 30; from 30 on they are always sent (the setting itself stays).
TEST_F(FlistBuild, NoImpliedDirsDropsThemOnlyBelowProtocol30)
{
    for (int proto : {29, 30}) {
        SCOPED_TRACE(proto);
        // reset_state turns the sender role off, so each pass has to restore the role and the
        // slots before building.
        reset_state(proto);
        proc_set_am_sender(1);
        flist_setup_slots();
        settings_rw().relative_paths = 1;
        settings_rw().implied_dirs = 0;
        settings_rw().recurse = 0;
        auto m = build({"src/sub/b"});
        EXPECT_EQ(m.count("src/sub"), proto >= 30 ? 1u : 0u);
        EXPECT_TRUE(m.count("src/sub/b"));
        // At 30 the implied directory is sent anyway, yet opt.implied_dirs is still 0.
        EXPECT_EQ(opt.implied_dirs, 0);
    }
}

TEST_F(FlistBuild, RelativeRefusesDotDot)
{
    settings_rw().relative_paths = 1;
    // The refusal ends the process with XC_SYNTAX, so it runs in a child and only the exit status
    // is checked.
    int rc = run_in_child([&] { build({"src/../src/a"}); });
    EXPECT_EQ(rc, XC_SYNTAX);
}

TEST_F(FlistBuild, FilesFromWithNulTerminatedNames)
{
    // Names are separated by NUL bytes, which from0 selects, and are read relative to the "src"
    // argument.
    std::string list = std::string("a") + '\0' + "sub/b" + '\0';
    write_file("names", list);
    proc_set_files_from_fd(open((root + "/names").c_str(), O_RDONLY));
    ASSERT_GE(proc.files_from_fd, 0);
    settings_rw().from0 = 1;
    settings_rw().relative_paths = 1;
    settings_rw().recurse = 0;
    auto m = build({"src"});
    close(proc.files_from_fd);
    EXPECT_TRUE(m.count("a"));
    // "sub" is there only as the implied parent of "sub/b"; with recursion off, x.o is not listed
    // because it is not named.
    EXPECT_TRUE(m.count("sub"));
    EXPECT_TRUE(m.count("sub/b"));
    EXPECT_FALSE(m.count("x.o"));
}

TEST_F(FlistBuild, FilesFromLinesSkipCommentsAndBlankLines)
{
    write_file("names", "# comment\n\na\n;other\nsub/b\n");
    int fd = open((root + "/names").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[MAXPATHLEN_FLIST];
    std::vector<std::string> got;
    // With RL_DUMP_COMMENTS, lines starting with '#' or ';' and blank lines are dropped; the loop
    // ends when the call returns 0 at end of file.
    while (read_filesfrom_line(fd, buf, sizeof buf, RL_DUMP_COMMENTS))
        got.push_back(buf);
    close(fd);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "sub/b"}));
}

TEST_F(FlistBuild, ListedTreeRoundTripsToAReceiver)
{
    // The real entry maker feeding the coder, read back by the receiver.
    sock_pair sp;
    // The child sends over sp.a while the parent receives on sp.b.
    pid_t pid = fork();
    if (pid == 0) {
        char arg[] = "src/";
        char *argv[] = {arg};
        send_file_list(sp.a, 1, argv);
        _exit(0);
    }
    // Slots are set up again after the switch to the receiver role, before decoding.
    proc_set_am_sender(0);
    flist_setup_slots();
    file_list *got = recv_file_list(sp.b);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The receiver ends up with the same 11 entries as RecursiveTreeWithEveryKindOfEntry.
    EXPECT_EQ(got->high - got->low + 1, 11);
    int i = flist_find_name(got, "in", false);
    ASSERT_GE(i, 0);
    EXPECT_STREQ(f_symlink(got->sorted[i]), "a");
    i = flist_find_name(got, "sub/b", false);
    ASSERT_GE(i, 0);
    // "bee" is 3 bytes.
    EXPECT_EQ(f_length(got->sorted[i]), 3);
}

// At protocol 30 a listing error travels as a message after everything the
// list sends (entries, end byte, id lists), never inside it: the receiving
// side reads it where it can act on it, once.
TEST_F(FlistBuild, AListingErrorFollowsTheListAndItsIdLists)
{
    // numeric_ids stays 0 here, while reset_state would set it to 1.
    settings_rw().numeric_ids = 0; // the id lists follow the end byte
    sock_pair sp;
    pid_t pid = fork();
    if (pid == 0) {
        set_socket_fds(sp.a, sp.a);
        io_start_mux_out();
        // "missing" does not exist, which makes the child's io_error IOE_GENERAL after src/ has
        // been listed.
        char a1[] = "src/", a2[] = "missing";
        char *argv[] = {a1, a2};
        send_file_list(sp.a, 2, argv);
        io_stop_mux_out();
        _exit(io_error == IOE_GENERAL ? 0 : 1);
    }
    // The parent has to close its copy of sp.a, or read on sp.b would never see end of file after
    // the child exits.
    close(sp.a);
    sp.a = -1;
    std::string raw;
    char buf[4096];
    ssize_t n;
    while ((n = read(sp.b, buf, sizeof buf)) > 0)
        raw.append(buf, n);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string data;
    std::vector<int> tags;
    // Each frame has a 4-byte little-endian header: the low 24 bits are the payload length and the
    // top byte is the tag plus MPLEX_BASE. For example, the length bytes 10 00 00 give a 16-byte
    // payload, and pos then moves ahead by 20.
    for (size_t pos = 0; pos + 4 <= raw.size();) {
        uint32_t h = (uint8_t)raw[pos] | (uint8_t)raw[pos + 1] << 8 | (uint8_t)raw[pos + 2] << 16 |
                     (uint32_t)(uint8_t)raw[pos + 3] << 24;
        size_t len = h & 0xFFFFFF;
        tags.push_back((int)(h >> 24) - MPLEX_BASE);
        if (tags.back() == TAG_DATA)
            data.append(raw, pos + 4, len);
        else if (tags.back() == TAG_IO_ERROR)
            EXPECT_EQ(raw.substr(pos + 4, len), std::string("\x01\0\0\0", 4));
        pos += 4 + len;
    }
    // Only the error message after the data frames; the data is the whole list.
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags.back(), TAG_IO_ERROR);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), (int)TAG_IO_ERROR), 1);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), (int)TAG_DATA), (long)tags.size() - 1);
    // reset_state sets numeric_ids back to 1; it is cleared again so the decoder expects the id
    // lists that follow the end byte, as the sender wrote them.
    reset_state();
    settings_rw().numeric_ids = 0;
    file_list *got = nullptr;
    size_t used = 0;
    ASSERT_EQ(recv_file_list_from_buffer((const unsigned char *)data.data(), data.size(), &got, &used),
              FLR_OK);
    // All of the data bytes are used up, so the data frames held only the list and its id lists.
    EXPECT_EQ(used, data.size());
    EXPECT_GE(flist_find_name(got, "sub/b", false), 0);
}

} // namespace
