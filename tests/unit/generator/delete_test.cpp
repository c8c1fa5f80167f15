// Deletion on temporary destination trees: emptying nested and read-only
// directories, never entering symlinks or other file systems, the
// --max-delete count, protect/exclude/risk/perishable rules, the I/O-error
// safety stop, dry runs, making way for other types, and --delete-delay with
// and without its temporary file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "generator/delete.h"
#include "options/options.h"
#include "support/util.h"

namespace {

// lstat() looks at the path itself, so a symlink counts as present even when its target is
// missing.
bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Creates or truncates the file; an ASSERT failure inside this void helper ends only the helper,
// not the calling test.
void put(const std::string &p, const char *text = "x")
{
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
    close(fd);
}

// The directory is made first and then chmod()ed, so the umask cannot strip bits from the
// requested mode; 0555 ends up as exactly 0555.
void mkd(const std::string &p, mode_t mode = 0755)
{
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

// Each test gets a fresh temporary base with empty src and dst and runs with dst as its working
// directory, so the deletion calls take names relative to dst.
class Deletion : public ::testing::Test {
  protected:
    std::string base, src, dst;
    char old_cwd[PATH_MAX];
    // Owned by the fixture; it is released before being rebuilt and again in TearDown.
    file_list *source_list = nullptr;

    void SetUp() override
    {
        reset_option_settings();
        reset_filter_state();
        deletion_reset_state();
        io_error = 0;
        xfer_error_seen = 0;
        reset_process_state();
        // Root status and effective uid are copied from the running process, so the code takes the
        // same permission path the test's process actually has.
        proc_set_is_root(geteuid() == 0);
        proc_set_effective_uid(geteuid());
        // The slots are prepared before use_source_listing() calls get_dirlist().
        flist_setup_slots();
        char tmpl[] = "/tmp/tavro-del-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        // mkdtemp() creates an owner-only directory; widening it lets a child that has given up
        // root still reach the tree below.
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        src = base + "/src";
        dst = base + "/dst";
        mkd(src);
        mkd(dst);
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_TRUE(change_dir(dst.c_str(), 0)); // also what messages name
        use_source_listing();
    }

    // flist_cur is cleared so no global still points at the released list; the shell step restores
    // owner rwx before rm, because tests leave read-only directories that an ordinary user's rm
    // could not empty.
    void TearDown() override
    {
        if (source_list)
            file_list_release(source_list);
        flist_cur = nullptr;
        deletion_reset_state();
        reset_filter_state();
        reset_option_settings();
        io_error = 0;
        xfer_error_seen = 0;
        EXPECT_EQ(chdir(old_cwd), 0);
        std::string cmd = "chmod -R u+rwx '" + base + "' 2>/dev/null; rm -rf '" + base + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // The one-level listing of src stands in for the transferred file list
    // (empty unless a test fills src first).
    void use_source_listing()
    {
        if (source_list)
            file_list_release(source_list);
        ASSERT_EQ(chdir(src.c_str()), 0);
        char dot[] = ".";
        source_list = get_dirlist(dot, -1, true);
        ASSERT_NE(source_list, nullptr);
        flist_cur = source_list;
        ASSERT_TRUE(change_dir(dst.c_str(), 0));
    }
};

// Runs fn in a child that has become the unprivileged user owning `tree`;
// returns the child's exit status (fn returns it).
template <class F> int run_as_nobody(const std::string &tree, F fn)
{
    std::string cmd = "chown -R 65534:65534 '" + tree + "'";
    if (system(cmd.c_str()) != 0)
        return -1;
    // Flushing before fork() keeps buffered output from being written by both processes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        proc_set_is_root(0);
        proc_set_effective_uid(geteuid());
        // _exit() hands fn's value to the parent without running the child's copy of the test
        // framework's exit handlers.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// A tree of read-only directories (down to one without read-execute for the
// group/others and without owner write) with files, a FIFO and a symlink.
void make_readonly_tree(const std::string &d)
{
    // Every file, the FIFO and the link are created first and the modes set last, innermost first,
    // since nothing can be added once a level is read-only.
    mkd(d);
    put(d + "/f1");
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("f1", (d + "/link").c_str()), 0);
    mkd(d + "/sub");
    put(d + "/sub/f2");
    mkd(d + "/sub/deeper");
    put(d + "/sub/deeper/f3");
    ASSERT_EQ(chmod((d + "/sub/deeper").c_str(), 0500), 0);
    ASSERT_EQ(chmod((d + "/sub").c_str(), 0555), 0);
    ASSERT_EQ(chmod(d.c_str(), 0555), 0);
}

TEST_F(Deletion, DeleteItemEmptiesReadOnlyNestedDirectories)
{
    make_readonly_tree(dst + "/tree");
    // As super-user, plain DEL_RECURSE empties the tree; the second tree checks the same deletion
    // in a child that has dropped to the unprivileged owner.
    if (geteuid() == 0) {
        // As super-user permissions do not stop anything; as an ordinary
        // owner every read-only level must be made writable first.
        EXPECT_EQ(delete_item("tree", S_IFDIR | 0555, DEL_RECURSE), DR_SUCCESS);
        EXPECT_FALSE(exists(dst + "/tree"));

        make_readonly_tree(dst + "/tree2");
        int rc = run_as_nobody(dst, [] {
            // The top item is read-only too: the caller asks for owner write.
            int r = delete_item("tree2", S_IFDIR | 0555, DEL_RECURSE | DEL_MAKE_WRITABLE);
            struct stat st;
            // The child reports 0 only when delete_item() succeeded and tree2 no longer exists.
            return r == DR_SUCCESS && lstat("tree2", &st) != 0 ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_FALSE(exists(dst + "/tree2"));
    } else {
        // As an ordinary owner, DEL_MAKE_WRITABLE is needed for the top level, which is itself
        // 0555.
        EXPECT_EQ(delete_item("tree", S_IFDIR | 0555, DEL_RECURSE | DEL_MAKE_WRITABLE), DR_SUCCESS);
        EXPECT_FALSE(exists(dst + "/tree"));
    }
}

TEST_F(Deletion, NonEmptyDirectoryWithoutRecurseStays)
{
    // Flags of 0 mean no recursion: a directory with content gives DR_NOT_EMPTY, and the refusal
    // is written to standard output.
    mkd(dst + "/d");
    put(dst + "/d/f");
    testing::internal::CaptureStdout();
    EXPECT_EQ(delete_item("d", S_IFDIR | 0755, 0), DR_NOT_EMPTY);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exists(dst + "/d/f"));
    EXPECT_NE(out.find("cannot delete non-empty directory: d\n"), std::string::npos) << out;
}

// The caller claims S_IFDIR for what is really a symlink: only the link is removed, and the file
// in the directory it points to survives.
TEST_F(Deletion, SymlinkListedAsDirectoryIsNotEntered)
{
    // Outside the destination: must survive whatever the caller believes.
    mkd(base + "/outside");
    put(base + "/outside/precious");
    ASSERT_EQ(symlink("../outside", (dst + "/dirlink").c_str()), 0);
    EXPECT_EQ(delete_item("dirlink", S_IFDIR | 0755, DEL_RECURSE), DR_SUCCESS);
    EXPECT_FALSE(exists(dst + "/dirlink"));
    EXPECT_TRUE(exists(base + "/outside/precious"));
}

// keep and keepdir exist in both trees and stay; every other type of entry in dst goes, and
// verbose 1 produces one "deleting" line each, with directories ending in "/".
TEST_F(Deletion, ExtraneousEntriesOfAllTypesGoListedOnesStay)
{
    put(src + "/keep");
    mkd(src + "/keepdir");
    put(dst + "/keep");
    mkd(dst + "/keepdir");
    put(dst + "/keepdir/inner"); // below a listed directory: its own delete_in_dir decides
    put(dst + "/gone");
    mkd(dst + "/gonedir");
    mkd(dst + "/gonedir/nested");
    put(dst + "/gonedir/nested/f");
    // The target lies outside the test tree; the check at the end shows the link was removed, not
    // followed.
    ASSERT_EQ(symlink("/etc/passwd", (dst + "/gonelink").c_str()), 0);
    ASSERT_EQ(mkfifo((dst + "/gonefifo").c_str(), 0644), 0);
    use_source_listing();

    settings_rw().verbose = 1;
    testing::internal::CaptureStdout();
    // With flist_cur holding the src listing, the entries of dst that are not in it are deleted.
    delete_in_dir(".", nullptr, 0);
    std::string out = testing::internal::GetCapturedStdout();

    for (const char *gone : {"gone", "gonedir", "gonelink", "gonefifo"})
        EXPECT_FALSE(exists(dst + "/" + gone)) << gone;
    EXPECT_TRUE(exists(dst + "/keep"));
    EXPECT_TRUE(exists(dst + "/keepdir/inner"));
    EXPECT_TRUE(exists("/etc/passwd"));
    for (const char *line :
         {"deleting gone\n", "deleting gonelink\n", "deleting gonefifo\n", "deleting gonedir/nested/f\n",
          "deleting gonedir/nested/\n", "deleting gonedir/\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
    // Contents are reported before the directory that held them.
    EXPECT_LT(out.find("gonedir/nested/f"), out.find("deleting gonedir/\n"));
    EXPECT_EQ(deletion_count, 0); // counted only with --max-delete
}

// limit is placed in max_delete, files is how many files are created in dst, and deleted is how
// many of them must be gone.
struct limit_case {
    int limit;
    int files;
    int deleted;
    const char *report; // end-of-run line, or null for none
};

class MaxDelete : public Deletion, public ::testing::WithParamInterface<limit_case> {};

TEST_P(MaxDelete, StopsAtTheLimitAndReportsTheRest)
{
    const limit_case &c = GetParam();
    for (int i = 0; i < c.files; i++)
        put(dst + "/f" + std::to_string(i));
    settings_rw().max_delete = c.limit;
    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    // When deletions were skipped, this prints the skipped count and sets IOE_DEL_LIMIT in
    // io_error.
    report_deletion_limit();
    std::string out = testing::internal::GetCapturedStdout();

    int left = 0;
    for (int i = 0; i < c.files; i++)
        left += exists(dst + "/f" + std::to_string(i));
    EXPECT_EQ(c.files - left, c.deleted);
    if (c.report) {
        EXPECT_NE(out.find(c.report), std::string::npos) << out;
        EXPECT_TRUE(io_error & IOE_DEL_LIMIT);
    } else {
        EXPECT_EQ(out.find("Deletions stopped"), std::string::npos) << out;
        EXPECT_FALSE(io_error & IOE_DEL_LIMIT);
    }
}

// Traces: a limit of 2 with 5 files deletes 2 and reports 3 skipped; 0 with 3 deletes none and
// reports 3; 5 with 5 deletes all with no report; INT_MIN with 4 deletes all 4.
INSTANTIATE_TEST_SUITE_P(
    Limits, MaxDelete,
    ::testing::Values(limit_case{2, 5, 2, "Deletions stopped due to --max-delete limit (3 skipped)"},
                      limit_case{0, 3, 0, "Deletions stopped due to --max-delete limit (3 skipped)"},
                      limit_case{5, 5, 5, nullptr}, limit_case{INT_MIN, 4, 4, nullptr}));

// deletion_count ends at 3 although only two files went: the refused attempt on d is counted too.
TEST_F(Deletion, MaxDeleteCountsTheContentsOfADeletedDirectory)
{
    mkd(dst + "/d");
    put(dst + "/d/a");
    put(dst + "/d/b");
    settings_rw().max_delete = 2;
    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    testing::internal::GetCapturedStdout();
    // Both files fit the limit; the directory itself is the third deletion.
    EXPECT_FALSE(exists(dst + "/d/a"));
    EXPECT_FALSE(exists(dst + "/d/b"));
    EXPECT_TRUE(exists(dst + "/d"));
    EXPECT_EQ(deletion_count, 3);
}

// survivors are paths below dst; every path not listed must be gone. perishable_rule selects a
// protocol setting before the rules are parsed.
struct rule_case {
    const char *name;
    std::vector<const char *> rules;
    std::vector<const char *> survivors; // below dst; everything else must go
    bool perishable_rule;
};

class ProtectRules : public Deletion, public ::testing::WithParamInterface<rule_case> {};

TEST_P(ProtectRules, ProtectedNamesAndTheirDirectoriesStay)
{
    const rule_case &c = GetParam();
    // Only the perishable case raises proto_version to 30, before its rule is parsed; the other
    // cases keep the reset value.
    if (c.perishable_rule)
        settings_rw().proto_version = 30;
    for (const char *r : c.rules)
        parse_filter_rules(&main_rules, r, 0, 0);
    mkd(dst + "/d");
    put(dst + "/d/keep.txt");
    put(dst + "/d/other.txt");
    put(dst + "/d/x.o");
    put(dst + "/top.o");
    put(dst + "/top.txt");

    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> all = {"d", "d/keep.txt", "d/other.txt", "d/x.o", "top.o", "top.txt"};
    // A path is expected to exist exactly when it appears in survivors.
    for (const auto &p : all) {
        bool want = false;
        for (const char *s : c.survivors)
            want |= p == s;
        EXPECT_EQ(exists(dst + "/" + p), want) << c.name << ": " << p;
    }
    // d survives only when something inside it survives, and the non-empty refusal must then be
    // printed, so the message appears exactly when the directory is kept.
    bool dir_kept = exists(dst + "/d");
    EXPECT_EQ(out.find("cannot delete non-empty directory: d\n") != std::string::npos, dir_kept)
        << out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ProtectRules,
    ::testing::Values(
        rule_case{"protect", {"P keep*"}, {"d", "d/keep.txt"}, false},
        rule_case{"exclude", {"- *.o"}, {"d", "d/x.o", "top.o"}, false},
        rule_case{"risk before protect", {"R keep.txt", "P *.txt"}, {"d", "d/other.txt", "top.txt"}, false},
        // A perishable rule protects top-level names but not the contents of
        // a directory that is being deleted.
        rule_case{"perishable", {"-p *.o"}, {"top.o"}, true}, rule_case{"none", {}, {}, false}),
    [](const auto &info) {
        // Test-name suffixes may hold only letters, digits and underscores, so "risk before
        // protect" becomes "risk_before_protect".
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

// With IOE_GENERAL set, all three calls delete nothing and the warning appears once; setting
// ignore_errors then lets deletion go ahead while io_error is still set.
TEST_F(Deletion, SenderIoErrorSuppressesEveryDeletionOnce)
{
    put(dst + "/a");
    mkd(dst + "/sub");
    put(dst + "/sub/b");
    io_error = IOE_GENERAL;
    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    delete_in_dir("sub", nullptr, 0);
    deletion_pass();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exists(dst + "/a"));
    EXPECT_TRUE(exists(dst + "/sub/b"));
    const std::string msg = "IO error encountered -- skipping file deletion\n";
    size_t at = out.find(msg);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(msg, at + 1), std::string::npos) << "printed twice:\n" << out;

    settings_rw().ignore_errors = 1;
    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists(dst + "/a"));
    EXPECT_FALSE(exists(dst + "/sub"));
}

// With no list to compare against, no entry is found extraneous, so nothing is deleted.
TEST_F(Deletion, NoFileListMeansNothingIsExtraneous)
{
    put(dst + "/a");
    flist_cur = nullptr;
    delete_in_dir(".", nullptr, 0);
    deletion_pass();
    EXPECT_TRUE(exists(dst + "/a"));
}

// d is made 0555 to show that a dry run does not even make it writable; the itemized "*deleting"
// lines still list a, d/b and d/.
TEST_F(Deletion, DryRunReportsButKeepsEverything)
{
    put(dst + "/a");
    mkd(dst + "/d");
    put(dst + "/d/b");
    ASSERT_EQ(chmod((dst + "/d").c_str(), 0555), 0);
    settings_rw().dry_run = 1;
    settings_rw().itemize_changes = 1;
    settings_rw().verbose = 1;
    settings_rw().out_format = "%i %n%L";
    // Both flags are set by hand because out_format is assigned directly rather than parsed.
    settings_rw().out_format_has_i = settings_rw().out_format_has_o_or_i = 1;
    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exists(dst + "/a"));
    EXPECT_TRUE(exists(dst + "/d/b"));
    struct stat st;
    ASSERT_EQ(stat((dst + "/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u); // not even made writable
    for (const char *line : {"*deleting   a\n", "*deleting   d/b\n", "*deleting   d/\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
}

// max_delete 0 would block every counted deletion, so removing "plain" shows that making way is
// not counted; d is refused without DEL_RECURSE, with its full path on stderr.
TEST_F(Deletion, MakingWayForAnotherType)
{
    mkd(dst + "/d");
    put(dst + "/d/f");
    put(dst + "/plain");
    settings_rw().max_delete = 0; // making way is not a counted deletion
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(delete_item("d", S_IFDIR | 0755, DEL_FOR_FILE), DR_NOT_EMPTY);
    EXPECT_EQ(delete_item("plain", S_IFREG | 0644, DEL_FOR_DIR), DR_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(exists(dst + "/d/f"));
    EXPECT_FALSE(exists(dst + "/plain"));
    EXPECT_NE(err.find("could not make way for new regular file: \"" + dst + "/d\""), std::string::npos)
        << err;
    EXPECT_EQ(out.find("deleting plain"), std::string::npos) << "a make-way removal is not a deletion:\n"
                                                             << out;

    // With no limit and DEL_RECURSE, the same d goes; a path that does not exist counts as
    // success.
    settings_rw().max_delete = INT_MIN;
    EXPECT_EQ(delete_item("d", S_IFDIR | 0755, DEL_FOR_SYMLINK | DEL_RECURSE), DR_SUCCESS);
    EXPECT_FALSE(exists(dst + "/d"));
    EXPECT_EQ(delete_item("missing", S_IFREG | 0644, DEL_FOR_FILE), DR_SUCCESS);
}

// Runs only as root where a tmpfs can be mounted: a mount inside d keeps d while its other content
// goes, and a mount directly in dst is refused.
TEST_F(Deletion, MountPointPinsItsParent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    mkd(dst + "/d");
    put(dst + "/d/f");
    mkd(dst + "/d/mnt");
    if (mount("none", (dst + "/d/mnt").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    put(dst + "/d/mnt/on_other_fs");
    settings_rw().verbose = 2;
    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    mkd(dst + "/m2");
    int mounted2 = mount("none", (dst + "/m2").c_str(), "tmpfs", 0, "size=64k");
    if (mounted2 == 0)
        put(dst + "/m2/x");
    delete_in_dir(".", nullptr, 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The results are captured before unmounting, and both mounts are removed before TearDown's rm
    // -rf runs.
    bool kept = exists(dst + "/d/mnt/on_other_fs");
    bool kept2 = mounted2 != 0 || exists(dst + "/m2/x");
    umount((dst + "/d/mnt").c_str());
    if (mounted2 == 0)
        umount((dst + "/m2").c_str());
    EXPECT_TRUE(kept);
    EXPECT_TRUE(kept2);
    EXPECT_FALSE(exists(dst + "/d/f"));
    EXPECT_TRUE(exists(dst + "/d"));
    EXPECT_NE(out.find("pins parent directory"), std::string::npos) << out;
    if (mounted2 == 0) {
        EXPECT_NE(out.find("cannot delete mount point"), std::string::npos) << out;
    }
}

// 250 names of 121 to 123 bytes come to about 30,000 bytes of names; delete_during 2 with
// delete_mode 1 records them and deletes nothing until do_delayed_deletions().
TEST_F(Deletion, DelayRecordsNamesAndDeletesThemAfterwards)
{
    // Enough long names that the buffer spills into the temporary file.
    std::string pad(120, 'n');
    std::vector<std::string> names;
    for (int i = 0; i < 250; i++)
        names.push_back(pad + std::to_string(i));
    for (const auto &n : names)
        put(dst + "/" + n);
    mkd(dst + "/ro");
    put(dst + "/ro/inner");
    ASSERT_EQ(chmod((dst + "/ro").c_str(), 0555), 0);
    settings_rw().delete_during = 2;
    settings_rw().delete_mode = 1;

    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    std::string during = testing::internal::GetCapturedStdout();
    for (const auto &n : names)
        ASSERT_TRUE(exists(dst + "/" + n)) << "deleted before the delayed step: " << n;
    // delete_during is still 2, showing that delete-delay was kept rather than switched to
    // --delete-after.
    EXPECT_EQ(opt.delete_during, 2) << during;
    EXPECT_EQ(during.find("NOTE"), std::string::npos) << during;

    // The temporary file has no name in the destination.
    for (const char *p : {".deldelay", "deldelay"}) {
        std::string cmd = "ls -a '" + dst + "' | grep -q '" + p + "'";
        EXPECT_NE(system(cmd.c_str()), 0) << p;
    }

    testing::internal::CaptureStdout();
    // The recorded names are deleted here, including the read-only ro and its content.
    do_delayed_deletions();
    testing::internal::GetCapturedStdout();
    for (const auto &n : names)
        EXPECT_FALSE(exists(dst + "/" + n)) << n;
    EXPECT_FALSE(exists(dst + "/ro"));
}

// An unusable temp_dir with about 30,000 bytes of long names forces the switch: delete_during
// becomes 0, delete_after becomes 1, and nothing is deleted yet.
TEST_F(Deletion, DelayWithoutTemporaryFileSwitchesToAfter)
{
    std::string pad(200, 'q');
    for (int i = 0; i < 150; i++)
        put(dst + "/" + pad + std::to_string(i));
    settings_rw().delete_during = 2;
    settings_rw().delete_mode = 1;
    settings_rw().temp_dir = "/nonexistent-tavro-temp-dir";
    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("NOTE: Unable to create delete-delay temp file -- switching to --delete-after.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(opt.delete_during, 0);
    EXPECT_EQ(opt.delete_after, 1);
    EXPECT_TRUE(exists(dst + "/" + pad + "0")); // nothing deleted yet: the after pass will
}

// One short name fits in the buffer, so the unusable temp_dir is never touched and no NOTE is
// printed.
TEST_F(Deletion, DelayWithinTheBufferNeedsNoFile)
{
    put(dst + "/a");
    settings_rw().delete_during = 2;
    settings_rw().temp_dir = "/nonexistent-tavro-temp-dir"; // would fail if a file were made
    testing::internal::CaptureStdout();
    delete_in_dir(".", nullptr, 0);
    EXPECT_TRUE(exists(dst + "/a"));
    do_delayed_deletions();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists(dst + "/a"));
    EXPECT_EQ(out.find("NOTE"), std::string::npos) << out;
}

} // namespace
