// Where received files go: the destination argument against what exists,
// in a scratch directory; and the alternate basis directories of a dry run.
#include "filter/filter.h"
#include "flist/flist.h"
#include "support/process.h"
#include "frame/main.h"
#include "options/options.h"
#include "support/util.h"
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A received list of top-level entries, made by hand.
struct fake_list {
    // Each entry is a zeroed buffer of FILE_STRUCT_LEN bytes plus the name, its terminator and 8
    // spare bytes. The name is copied into basename in place, and files and sorted share one
    // pointer array.
    std::vector<std::vector<char>> store;
    std::vector<file_entry *> files;
    file_list list{};

    fake_list(std::initializer_list<std::pair<const char *, mode_t>> entries)
    {
        for (auto &[name, mode] : entries) {
            store.emplace_back(FILE_STRUCT_LEN + strlen(name) + 1 + 8, 0);
            auto *f = reinterpret_cast<file_entry *>(store.back().data());
            f->mode = (uint16_t)mode;
            strcpy(f->basename, name);
        }
        for (auto &s : store)
            files.push_back(reinterpret_cast<file_entry *>(s.data()));
        list.files = list.sorted = files.data();
        list.used = (int)files.size();
        list.low = 0;
        // high is used - 1, so low..high covers every entry.
        list.high = list.used - 1;
    }
};

const mode_t REG = S_IFREG | 0644, DIR = S_IFDIR | 0755;

class LocalName : public ::testing::Test {
  protected:
    std::string top, saved_cwd;

    // Each test runs inside a fresh scratch directory holding one directory "dir" and one empty
    // file "file". change_dir() enters it, so current_dir and the real working directory agree;
    // TearDown returns to the saved directory.
    void SetUp() override
    {
        reset_option_settings();
        reset_filter_state();
        reset_process_state();
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd = cwd;
        char tmpl[] = "/tmp/localname.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        ASSERT_EQ(mkdir((top + "/dir").c_str(), 0755), 0);
        int fd = open((top + "/file").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_TRUE(change_dir(top.c_str(), 0));
    }
    void TearDown() override
    {
        change_dir(saved_cwd.c_str(), 0);
        std::string cmd = "rm -rf '" + top + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        reset_option_settings();
    }

    static std::string cwd()
    {
        char buf[PATH_MAX];
        return getcwd(buf, sizeof buf) ? buf : "";
    }
    bool is_dir(const std::string &rel)
    {
        struct stat st;
        return stat((top + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};

TEST_F(LocalName, DestinationCases)
{
    struct {
        const char *dest;
        int entries;        // 1: one regular file; 2: a file and a directory
        const char *result; // nullptr: the files go into a directory
        const char *cwd;    // relative to top after the call
        const char *made;   // directory that must now exist, or nullptr
    } cases[] = {
        {"dir", 2, nullptr, "/dir", nullptr},
        {"dir/", 1, nullptr, "/dir", nullptr},
        {"newname", 1, "newname", "", nullptr},         // a single file under another name
        {"file", 1, "file", "", nullptr},               // overwriting a file with a file
        {"dir/newname", 1, "newname", "/dir", nullptr}, // enter the part before the last '/'
        {"newdir/", 1, nullptr, "/newdir", "newdir"},   // trailing '/': a directory to create
        {"newdir", 2, nullptr, "/newdir", "newdir"},
        {"newdir/", 2, nullptr, "/newdir", "newdir"},
        {"dir/deeper", 2, nullptr, "/dir/deeper", "dir/deeper"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(change_dir(top.c_str(), 0));
        fake_list fl = c.entries == 1 ? fake_list{{"x", REG}} : fake_list{{"x", REG}, {"d", DIR}};
        std::string dest = c.dest;
        char *got = get_local_name(&fl.list, dest.data());
        if (c.result) {
            ASSERT_NE(got, nullptr) << c.dest;
            EXPECT_STREQ(got, c.result) << c.dest;
        } else {
            EXPECT_EQ(got, nullptr) << c.dest;
        }
        EXPECT_EQ(cwd(), top + c.cwd) << c.dest;
        EXPECT_EQ(std::string(current_dir), top + c.cwd) << c.dest;
        if (c.made) {
            EXPECT_TRUE(is_dir(c.made)) << c.dest;
        }
        ASSERT_TRUE(change_dir(top.c_str(), 0));
        // newdir and dir/deeper are removed after each case, so every case starts from the same
        // "dir" and "file".
        std::string cleanup = "rm -rf '" + top + "/newdir' '" + top + "/dir/deeper'";
        ASSERT_EQ(system(cleanup.c_str()), 0);
    }
}

TEST_F(LocalName, NoNameOrListingLeavesEverythingAlone)
{
    fake_list fl{{"x", REG}, {"d", DIR}};
    // With no destination name, or when only listing, nothing is created and the working directory
    // is not changed.
    EXPECT_EQ(get_local_name(&fl.list, nullptr), nullptr);
    settings_rw().list_only = 1;
    char dest[] = "newdir";
    EXPECT_EQ(get_local_name(&fl.list, dest), nullptr);
    EXPECT_FALSE(is_dir("newdir"));
    EXPECT_EQ(cwd(), top);
}

TEST_F(LocalName, CreatedTopDirectoryMarksADotEntry)
{
    // When the destination directory has to be made, the "." entry gets FE_TOP_DIR and the other
    // entries do not.
    fake_list fl{{".", DIR}, {"x", REG}};
    char dest[] = "newdir";
    EXPECT_EQ(get_local_name(&fl.list, dest), nullptr);
    EXPECT_TRUE(fl.files[0]->flags & FE_TOP_DIR);
    EXPECT_FALSE(fl.files[1]->flags & FE_TOP_DIR);
}

TEST_F(LocalName, DryRunRecordsTheMissingDirectoryAndResolvesBasisDirs)
{
    // In a dry run the missing directory is only reported. dry_run becomes 2, and current_dir
    // already names top/newdir while the real working directory stays top.
    settings_rw().dry_run = 1;
    settings_rw().verbose = 1;
    ASSERT_EQ(mkdir((top + "/old").c_str(), 0755), 0);
    settings_rw().basis_dir[0] = "../old";
    settings_rw().basis_dir[1] = "../file";
    settings_rw().basis_dir[2] = "rel";
    settings_rw().basis_dir_cnt = 3;
    settings_rw().dest_option = "--link-dest";

    fake_list fl{{"x", REG}, {"d", DIR}};
    char dest[] = "newdir";
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_local_name(&fl.list, dest), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("created directory newdir"), std::string::npos) << out;
    EXPECT_EQ(opt.dry_run, 2);
    EXPECT_FALSE(is_dir("newdir")); // nothing made
    EXPECT_EQ(cwd(), top);          // nor entered
    EXPECT_EQ(std::string(current_dir), top + "/newdir");

    testing::internal::CaptureStderr();
    // Relative basis directories resolve against the would-be destination: "../old" becomes
    // top/old and "rel" becomes top/newdir/rel. Only those that are not a directory or do not
    // exist are warned about, and the existing "old" is not.
    check_alt_basis_dirs();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(opt.basis_dir[0]), top + "/old");
    EXPECT_EQ(std::string(opt.basis_dir[1]), top + "/file");
    EXPECT_EQ(std::string(opt.basis_dir[2]), top + "/newdir/rel");
    EXPECT_EQ(err.find("arg does not exist: " + top + "/old"), std::string::npos) << err;
    EXPECT_NE(err.find("--link-dest arg is not a dir: " + top + "/file"), std::string::npos) << err;
    EXPECT_NE(err.find("--link-dest arg does not exist: " + top + "/newdir/rel"), std::string::npos) << err;
    settings_rw().basis_dir_cnt = 0;
}

using LocalNameDeath = LocalName;

TEST_F(LocalNameDeath, RefusedDestinations)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char *dest;
        bool one_dir_entry; // else two entries
        int code;
        const char *message;
    } cases[] = {
        {"file", false, 3, "ERROR: destination must be a directory when copying more than 1 file"},
        {"file", true, 3, "ERROR: cannot overwrite non-directory with a directory"},
        {"file/x", true, 3, "ERROR: cannot stat destination"},
        {"missing/x", false, 11, "mkdir .*missing/x.* failed"},
    };
    for (const auto &c : cases) {
        fake_list fl = c.one_dir_entry ? fake_list{{"d", DIR}} : fake_list{{"x", REG}, {"d", DIR}};
        std::string dest = c.dest;
        EXPECT_EXIT(get_local_name(&fl.list, dest.data()), ::testing::ExitedWithCode(c.code), c.message)
            << c.dest;
    }
    // a single file into a directory that does not exist
    fake_list one{{"x", REG}};
    char dest[] = "missing/x";
    EXPECT_EXIT(get_local_name(&one.list, dest), ::testing::ExitedWithCode(3),
                "change_dir#3 .*missing.* failed");
}

} // namespace
