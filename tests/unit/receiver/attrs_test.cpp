// Attribute setting, the permission rule for created files, partial paths
// and moving a received file into place, on real files in a scratch dir.
#include "recv_test_util.h"

#include <sys/time.h>

#include <cerrno>
#include "support/settings.h"
#include "support/process.h"

using namespace recvtest;

namespace {

// A fixed past mtime that a newly written file cannot have, so a test can tell whether the entry's
// time was applied.
constexpr int32_t OLD_TIME = 1000000000; // 2001-09-09

// flist_mode is the entry's mode, stat_mode the existing file's mode, dflt the default permissions
// and exists whether stat_mode applies. want is the expected result.
struct choose_case {
    mode_t flist_mode, stat_mode, dflt;
    bool exists;
    int executability;
    mode_t want;
};

class ChooseDestMode : public ::testing::TestWithParam<choose_case> {};

TEST_P(ChooseDestMode, Table)
{
    const auto &c = GetParam();
    // Option settings are reset for each row so that preserve_executability from one row cannot
    // affect the next.
    reset_option_settings();
    settings_rw().preserve_executability = c.executability;
    EXPECT_EQ(choose_dest_mode(c.flist_mode, c.stat_mode, c.dflt, c.exists), c.want);
}

// For new files the result is the entry mode AND dflt: 0777&0755 = 0755, and 04755&0750 = 0750,
// which drops set-user-id. For existing files with --executability, 0644 becomes 0755 when the
// entry is executable. 0755 becomes 0644 when the entry is not. 0711 already executes and is kept.
// Directories keep their existing 0755.
INSTANTIATE_TEST_SUITE_P(Cases, ChooseDestMode,
                         ::testing::Values(
                             // New: the entry's bits limited by the default permissions.
                             choose_case{S_IFREG | 0777, 0, 0755, false, 0, S_IFREG | 0755},
                             choose_case{S_IFREG | 04755, 0, 0750, false, 0, S_IFREG | 0750},
                             choose_case{S_IFDIR | 0775, 0, 0700, false, 0, S_IFDIR | 0700},
                             // Existing: the existing bits win, the type comes from the entry.
                             choose_case{S_IFREG | 0777, S_IFREG | 0600, 0755, true, 0, S_IFREG | 0600},
                             choose_case{S_IFREG | 0644, S_IFREG | 02751, 0755, true, 0, S_IFREG | 02751},
                             // --executability follows the entry's execute state.
                             choose_case{S_IFREG | 0755, S_IFREG | 0644, 0755, true, 1, S_IFREG | 0755},
                             choose_case{S_IFREG | 0750, S_IFREG | 0640, 0755, true, 1, S_IFREG | 0750},
                             choose_case{S_IFREG | 0644, S_IFREG | 0755, 0755, true, 1, S_IFREG | 0644},
                             choose_case{S_IFREG | 0755, S_IFREG | 0711, 0755, true, 1, S_IFREG | 0711},
                             choose_case{S_IFDIR | 0644, S_IFDIR | 0755, 0755, true, 1, S_IFDIR | 0755}));

// Each test runs in a fresh scratch_dir; paths are relative and messages carry dir.path. The list
// is made on the first entry() call and shared by all entries of one test.
class Attrs : public ::testing::Test {
  protected:
    scratch_dir dir;
    file_list *list = nullptr;
    void SetUp() override { reset_receiver_state(30); }
    file_entry *entry(const item &it)
    {
        if (!list)
            list = make_list({});
        return flisttest::add_item(list, it);
    }
};

// The mode 0600→0640 and the mtime both differ, so the first call reports a change with 1.
TEST_F(Attrs, SetsTimeAndPermissionsThatDiffer)
{
    put_file("f", "data", 0600);
    file_entry *f = entry({"f", S_IFREG | 0640, 4, OLD_TIME});
    EXPECT_EQ(apply_file_attrs("f", f, nullptr, nullptr, 0), 1);
    struct stat st = stat_of("f");
    EXPECT_EQ(st.st_mtime, OLD_TIME);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A second call has nothing left to do.
    EXPECT_EQ(apply_file_attrs("f", f, nullptr, nullptr, 0), 0);
}

// The file's mtime is one second newer than the entry's. Each of modify_window 1, ATTRS_SKIP_MTIME
// and preserve_times 0 alone makes the call return 0 and leaves the mtime at OLD_TIME + 1.
TEST_F(Attrs, ModifyWindowAndSkipFlagKeepTheTime)
{
    put_file("f", "data", 0644);
    struct timeval tv[2] = {{OLD_TIME, 0}, {OLD_TIME + 1, 0}};
    utimes("f", tv);
    file_entry *f = entry({"f", S_IFREG | 0644, 4, OLD_TIME});
    settings_rw().modify_window = 1;
    EXPECT_EQ(apply_file_attrs("f", f, nullptr, nullptr, 0), 0);
    settings_rw().modify_window = 0;
    EXPECT_EQ(apply_file_attrs("f", f, nullptr, nullptr, ATTRS_SKIP_MTIME), 0);
    EXPECT_EQ(stat_of("f").st_mtime, OLD_TIME + 1);
    settings_rw().preserve_times = 0;
    EXPECT_EQ(apply_file_attrs("f", f, nullptr, nullptr, 0), 0);
    EXPECT_EQ(stat_of("f").st_mtime, OLD_TIME + 1);
}

// With omit_dir_times, a directory's mtime is not set and nothing is reported.
TEST_F(Attrs, OmitDirTimesLeavesDirectoriesAlone)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    file_entry *d = entry({"d", S_IFDIR | 0755, 0, OLD_TIME});
    settings_rw().omit_dir_times = 1;
    EXPECT_EQ(apply_file_attrs("d", d, nullptr, nullptr, 0), 0);
    EXPECT_NE(stat_of("d").st_mtime, OLD_TIME);
}

// Setting a time on the symlink is recorded in the entry as FE_TIME_FAILED, and the path is still
// a symlink afterwards.
TEST_F(Attrs, SymlinkTimeMarkedFailedAndModeUntouched)
{
    ASSERT_EQ(symlink("target", "l"), 0);
    file_entry *l = entry({"l", S_IFLNK | 0700, 6, OLD_TIME, 0, 0, "target"});
    apply_file_attrs("l", l, nullptr, nullptr, 0);
    EXPECT_TRUE(l->flags & FE_TIME_FAILED);
    EXPECT_TRUE(S_ISLNK(stat_of("l").st_mode));
}

// Without preserve_perms, the existing setgid bit survives while the other bits come from the
// entry: 02775 becomes 02755.
TEST_F(Attrs, ExistingSetgidDirectoryKeepsTheBitWithoutPerms)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(chmod("d", 02775), 0);
    file_entry *d = entry({"d", S_IFDIR | 0755, 0, OLD_TIME});
    settings_rw().preserve_perms = 0;
    apply_file_attrs("d", d, nullptr, nullptr, 0);
    EXPECT_EQ(stat_of("d").st_mode & 07777, 02755u);
    // With permissions preserved the entry's mode is the whole story.
    settings_rw().preserve_perms = 1;
    apply_file_attrs("d", d, nullptr, nullptr, 0);
    EXPECT_EQ(stat_of("d").st_mode & 07777, 0755u);
}

// Dry run still reports that a change is due (1) but leaves both mode and mtime as they were.
TEST_F(Attrs, DryRunChangesNothing)
{
    put_file("f", "data", 0600);
    file_entry *f = entry({"f", S_IFREG | 0644, 4, OLD_TIME});
    settings_rw().dry_run = 1;
    EXPECT_EQ(apply_file_attrs("f", f, nullptr, nullptr, 0), 1);
    EXPECT_EQ(stat_of("f").st_mode & 07777, 0600u);
    EXPECT_NE(stat_of("f").st_mtime, OLD_TIME);
}

// Runs in a child because the failure path logs and may end the process. Exit 0 means the call
// returned 0 after reporting the stat failure with the full path.
TEST_F(Attrs, MissingPathIsATransferError)
{
    file_entry *f = entry({"gone", S_IFREG | 0644, 4, OLD_TIME});
    auto r = run_in_child([f] { exit(apply_file_attrs("gone", f, nullptr, nullptr, 0)); });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("stat \"" + dir.path + "/gone\" failed"), std::string::npos) << r.output;
}

// Changing the owner needs a real euid of 0 as well as the root flag; the uid and gid 4321/8765
// only need to differ from the file's.
TEST_F(Attrs, OwnerAndGroupChangeAsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    proc_set_is_root(1);
    flist_setup_slots();
    put_file("f", "data", 04755);
    file_entry *f = entry({"f", S_IFREG | 04755, 4, OLD_TIME, 4321, 8765});
    EXPECT_EQ(apply_file_attrs("f", f, nullptr, nullptr, 0), 1);
    struct stat st = stat_of("f");
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    // The change of owner clears set-user-id; the mode is put back after it.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    // Not super-user: the owner stays, the group is still set.
    proc_set_is_root(0);
    // With the root flag off, a second entry with other ids shows that only the group is applied.
    file_entry *g = entry({"f", S_IFREG | 04755, 4, OLD_TIME, 1111, 2222});
    apply_file_attrs("f", g, nullptr, nullptr, 0);
    EXPECT_EQ(stat_of("f").st_uid, 4321u);
    EXPECT_EQ(stat_of("f").st_gid, 2222u);
}

// The sixth argument set to 1 applies the entry's mtime. Compare the next test, where 0 leaves the
// time alone but still applies the mode.
TEST_F(Attrs, FinishFileRenamesWithAttributes)
{
    put_file(".f.tmp", "new", 0600);
    put_file("f", "old", 0644);
    file_entry *f = entry({"f", S_IFREG | 0640, 3, OLD_TIME});
    EXPECT_EQ(finish_file("f", ".f.tmp", "f", nullptr, f, 1, 1), 1);
    EXPECT_EQ(file_text("f"), "new");
    EXPECT_EQ(access(".f.tmp", F_OK), -1);
    EXPECT_EQ(stat_of("f").st_mtime, OLD_TIME);
    EXPECT_EQ(stat_of("f").st_mode & 07777, 0640u);
}

TEST_F(Attrs, FinishFileWithoutTimeLeavesItUnset)
{
    put_file(".f.tmp", "new", 0600);
    file_entry *f = entry({"f", S_IFREG | 0644, 3, OLD_TIME});
    EXPECT_EQ(finish_file("f", ".f.tmp", "f", nullptr, f, 0, 1), 1);
    EXPECT_NE(stat_of("f").st_mtime, OLD_TIME);
    EXPECT_EQ(stat_of("f").st_mode & 07777, 0644u);
}

// Both finish_file calls must return 0, because the child exits with a*10+b and the expected code
// is 0.
TEST_F(Attrs, FailedRenameKeepsDataAtThePartialPath)
{
    // The destination name is a non-empty directory: the rename must fail.
    ASSERT_EQ(mkdir("f", 0755), 0);
    put_file("f/inside", "x");
    put_file(".f.tmp", "received", 0600);
    put_file(".g.tmp", "received too", 0600);
    file_entry *f = entry({"f", S_IFREG | 0644, 8, OLD_TIME});
    auto r = run_in_child([f] {
        int a = finish_file("f", ".f.tmp", "f", "keep/f.part", f, 1, 1);
        mkdir("keep", 0700);
        int b = finish_file("f", ".g.tmp", "f", "keep/f.part", f, 1, 1);
        exit(a * 10 + b);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("rename \"" + dir.path + "/.f.tmp\" -> \"f\""), std::string::npos) << r.output;
    // First: no partial directory, so the data is gone; second: moved there.
    EXPECT_EQ(access(".f.tmp", F_OK), -1);
    EXPECT_EQ(access(".g.tmp", F_OK), -1);
    EXPECT_EQ(file_text("keep/f.part"), "received too");
}

// With inplace set, the temp and final names are the same file. Its content is kept and only mode
// and mtime are applied.
TEST_F(Attrs, FinishFileInPlaceOnlySetsAttributes)
{
    put_file("f", "written in place", 0600);
    file_entry *f = entry({"f", S_IFREG | 0644, 16, OLD_TIME});
    settings_rw().inplace = 1;
    EXPECT_EQ(finish_file("f", "f", "f", nullptr, f, 1, 1), 1);
    EXPECT_EQ(file_text("f"), "written in place");
    EXPECT_EQ(stat_of("f").st_mode & 07777, 0644u);
    EXPECT_EQ(stat_of("f").st_mtime, OLD_TIME);
}

// With backup_mode set, finish_file exits with XC_UNSUPPORTED before renaming, so "f" keeps its
// old content.
TEST_F(Attrs, BackupsAreRefusedAsNotBuilt)
{
    put_file(".f.tmp", "new", 0600);
    put_file("f", "old", 0644);
    file_entry *f = entry({"f", S_IFREG | 0644, 3, OLD_TIME});
    settings_rw().backup_mode = 1;
    auto r = run_in_child([f] { finish_file("f", ".f.tmp", "f", nullptr, f, 1, 1); });
    EXPECT_EQ(r.exit_code, XC_UNSUPPORTED);
    EXPECT_NE(r.output.find("not built yet"), std::string::npos) << r.output;
    EXPECT_EQ(file_text("f"), "old");
}

// One row: the partial_dir setting, the file name and the expected path.
struct partial_case {
    const char *partial_dir;
    const char *fname;
    const char *want; // null: no path
};

class PartialPath : public ::testing::TestWithParam<partial_case> {};

TEST_P(PartialPath, Table)
{
    const auto &c = GetParam();
    // partial_path_for reads partial_dir from settings, so the settings are reset and set again
    // for each row.
    reset_option_settings();
    settings_rw().partial_dir = c.partial_dir;
    const char *got = partial_path_for(c.fname);
    if (!c.want) {
        EXPECT_EQ(got, nullptr);
    } else {
        EXPECT_STREQ(got, c.want);
    }
}

const std::string long_name(4093, 'n'); // ".pd/" + name needs 4097 bytes
// A relative partial_dir goes inside the file's own directory. An absolute one is used as-is,
// followed by the base name only. With no partial_dir, or a path that would not fit, the result is
// null rather than a truncated path.
INSTANTIATE_TEST_SUITE_P(Cases, PartialPath,
                         ::testing::Values(partial_case{".~tmp~", "f", ".~tmp~/f"},
                                           partial_case{".~tmp~", "a/b/f", "a/b/.~tmp~/f"},
                                           partial_case{"/var/part", "a/b/f", "/var/part/f"},
                                           partial_case{nullptr, "a/f", nullptr},
                                           partial_case{".pd", long_name.c_str(), nullptr}));

// The pointer from partial_path_for is what manage_partial_dir recognises. With true it replaces
// the file in the way with a 0700 directory. With false it removes the directory only once it is
// empty.
TEST(ManagePartialDir, CreatesReplacesAndRemoves)
{
    scratch_dir dir;
    reset_receiver_state(30);
    settings_rw().partial_dir = ".pd";
    mkdir("sub", 0755);
    put_file("sub/.pd", "a file in the way");
    char *p = partial_path_for("sub/f");
    ASSERT_STREQ(p, "sub/.pd/f");
    EXPECT_TRUE(manage_partial_dir(p, true));
    EXPECT_TRUE(S_ISDIR(stat_of("sub/.pd").st_mode));
    EXPECT_EQ(stat_of("sub/.pd").st_mode & 0777, 0700u);
    EXPECT_STREQ(p, "sub/.pd/f"); // the cut is undone

    put_file("sub/.pd/f", "partial");
    EXPECT_TRUE(manage_partial_dir(p, false));
    EXPECT_EQ(file_text("sub/.pd/f"), "partial"); // not empty: kept
    unlink("sub/.pd/f");
    EXPECT_TRUE(manage_partial_dir(p, false));
    EXPECT_EQ(access("sub/.pd", F_OK), -1);

    // Any other buffer is not a partial path and is left alone.
    char other[] = "sub/.pd/f";
    EXPECT_TRUE(manage_partial_dir(other, true));
    EXPECT_EQ(access("sub/.pd", F_OK), -1);
}

} // namespace
