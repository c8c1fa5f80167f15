// Path helpers: normalising, confining, joining, symlink safety, current
// directory tracking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/settings.h"
#include "support/util.h"

namespace {

// One row: the input, the clean_path flags, and the expected result. The test also checks that the
// returned length equals strlen(out).
struct clean_case {
    const char *in;
    int flags;
    const char *out;
};

class CleanPath : public ::testing::TestWithParam<clean_case> {};

TEST_P(CleanPath, Normalises)
{
    const clean_case &c = GetParam();
    char buf[MAXPATHLEN];
    // clean_path rewrites its argument in place, so the literal is copied into a writable buffer
    // first.
    strcpy(buf, c.in);
    int len = clean_path(buf, c.flags);
    EXPECT_STREQ(buf, c.out) << "input '" << c.in << "' flags " << c.flags;
    EXPECT_EQ(len, static_cast<int>(strlen(c.out)));
}

constexpr int CD = CP_COLLAPSE_DOTDOT;
// Examples: "a/../../b" with collapsing cancels "a/.." and keeps the unmatched "..", giving
// "../b". "/.." stays "/" because nothing lies above the root. An empty input, or "./", becomes
// ".".
INSTANTIATE_TEST_SUITE_P(
    Table, CleanPath,
    ::testing::Values(
        clean_case{"//a/./b/", 0, "/a/b"}, clean_case{"a/../../b", CD, "../b"}, clean_case{"/..", CD, "/"},
        clean_case{"/a/../../b", CD, "/b"}, clean_case{"", 0, "."}, clean_case{"./", 0, "."},
        clean_case{"/", 0, "/"}, clean_case{"///", 0, "/"}, clean_case{"a//b///c", 0, "a/b/c"},
        clean_case{"a/b/../c", CD, "a/c"}, clean_case{"a/b/..", CD, "a"}, clean_case{"a/..", CD, "."},
        clean_case{"../../a/../b", CD, "../../b"},
        clean_case{"a/../..", 0, "a/../.."}, // no collapsing asked for
        clean_case{"a/b/", CP_KEEP_TRAILING_SLASH, "a/b/"}, clean_case{"a/b", CP_KEEP_TRAILING_SLASH, "a/b"},
        clean_case{"./a/./b", CP_KEEP_DOT_DIRS, "./a/./b"}, clean_case{"./a/./b", 0, "a/b"},
        clean_case{"a/.", CP_KEEP_DOT_DIRS | CP_DROP_TRAILING_DOT, "a"},
        clean_case{"a/.", CP_KEEP_DOT_DIRS, "a/."}, clean_case{"x/./..", CP_KEEP_DOT_DIRS | CD, "."},
        clean_case{"./../x", CP_KEEP_DOT_DIRS | CD, "./../x"}, clean_case{"a/b/../../../c/..", CD, ".."}));

struct sanitize_case {
    const char *in;
    const char *root;
    // depth is how many leading ".." elements may survive; root, when given, is prefixed to the
    // result.
    int depth;
    const char *out;
};

class SanitizePath : public ::testing::TestWithParam<sanitize_case> {};

TEST_P(SanitizePath, ConfinesIntoRoot)
{
    const sanitize_case &c = GetParam();
    // A null destination makes sanitize_path return an allocated string, which the caller frees.
    char *res = sanitize_path(nullptr, c.in, c.root, c.depth, 0);
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(res, c.out) << "input '" << c.in << "' depth " << c.depth;
    free(res);
}

// For example, "../../../x" at depth 2 keeps two ".." and drops the third, giving "../../x". An
// empty root turns "/etc/passwd" into a relative path, and a root with a trailing slash such as
// "/mod/" does not double the slash.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizePath,
    ::testing::Values(
        sanitize_case{"/etc/passwd", "", 0, "etc/passwd"}, sanitize_case{"../../x", nullptr, 1, "../x"},
        sanitize_case{"a/../../x", nullptr, 0, "x"}, sanitize_case{"../../../x", nullptr, 2, "../../x"},
        sanitize_case{"a/b/../../../x", nullptr, 1, "../x"}, sanitize_case{"//a//b/", nullptr, 0, "a/b"},
        sanitize_case{"./a/./b", nullptr, 0, "a/b"}, sanitize_case{"..", nullptr, 0, "."},
        sanitize_case{"", nullptr, 0, "."}, sanitize_case{"/abs/x", "/mod", 0, "/mod/abs/x"},
        sanitize_case{"/", "/mod", 0, "/mod"},
        // An absolute path always starts at depth 0.
        sanitize_case{"/../x", "r", 5, "r/x"}, sanitize_case{"/a/../../..", "r", 3, "r"},
        sanitize_case{"/x", "/", 0, "/x"}, sanitize_case{"/x", "/mod/", 0, "/mod/x"}));

TEST(SanitizePathMisc, InPlaceLosesLeadingSlash)
{
    char buf[] = "//../a/./b/../c";
    // Destination and source are the same buffer. "//../a/./b/../c" loses its leading slashes and
    // the top-level "..", and "b/.." cancels, leaving "a/c".
    char *res = sanitize_path(buf, buf, nullptr, 0, 0);
    EXPECT_EQ(res, buf);
    EXPECT_STREQ(buf, "a/c");
}

TEST(SanitizePathMisc, GivenBufferRefusesOverlongResult)
{
    std::string longp(MAXPATHLEN, 'a');
    char dest[MAXPATHLEN];
    // A result of MAXPATHLEN characters cannot fit in a MAXPATHLEN buffer along with its
    // terminator, so nullptr is returned; MAXPATHLEN-2 characters fit.
    EXPECT_EQ(sanitize_path(dest, longp.c_str(), nullptr, 0, 0), nullptr);
    std::string fits(MAXPATHLEN - 2, 'b');
    EXPECT_EQ(sanitize_path(dest, fits.c_str(), nullptr, 0, 0), dest);
    EXPECT_EQ(strlen(dest), fits.size());
}

TEST(SanitizePathMisc, DotDirsKeptOnlyWithRelativeAndFlag)
{
    reset_settings();
    settings_rw().relative_paths = 1;
    // Dot directories survive only when relative_paths is set and SZ_KEEP_DOT_DIRS is passed. The
    // results are taken before reset_settings and compared afterwards.
    char *a = sanitize_path(nullptr, "./a/./b", nullptr, 0, SZ_KEEP_DOT_DIRS);
    char *b = sanitize_path(nullptr, "./a/./b", nullptr, 0, 0);
    settings_rw().relative_paths = 0;
    char *c = sanitize_path(nullptr, "./a/./b", nullptr, 0, SZ_KEEP_DOT_DIRS);
    reset_settings();
    EXPECT_STREQ(a, "./a/./b");
    EXPECT_STREQ(b, "a/b");
    EXPECT_STREQ(c, "a/b");
    free(a);
    free(b);
    free(c);
}

TEST(JoinPath, JoinsAndReportsFullLength)
{
    char buf[16];
    // join_path reports the length of the full joined path even when it is cut short: "abc" plus
    // "def" needs 7 characters, but the 4-byte buffer holds only "abc". A first part that already
    // ends in "/" gets no second slash, and an empty first part gives just the second part.
    EXPECT_EQ(join_path(buf, sizeof buf, "a", "b"), 3u);
    EXPECT_STREQ(buf, "a/b");
    EXPECT_EQ(join_path(buf, sizeof buf, "a/", "b"), 3u);
    EXPECT_STREQ(buf, "a/b");
    EXPECT_EQ(join_path(buf, sizeof buf, "", "b"), 1u);
    EXPECT_STREQ(buf, "b");
    char small[4];
    EXPECT_EQ(join_path(small, sizeof small, "abc", "def"), 7u);
    EXPECT_STREQ(small, "abc");
}

TEST(JoinStrings, ConcatenatesAndReportsTotal)
{
    char buf[16];
    // The list of parts ends at nullptr. The total 6 is reported even when the 4-byte buffer keeps
    // only "abc".
    EXPECT_EQ(join_strings(buf, sizeof buf, "ab", "cd", "ef", nullptr), 6u);
    EXPECT_STREQ(buf, "abcdef");
    char small[4];
    EXPECT_EQ(join_strings(small, sizeof small, "ab", "cd", "ef", nullptr), 6u);
    EXPECT_STREQ(small, "abc");
}

TEST(CountPathElements, IgnoresDotsAndSlashes)
{
    EXPECT_EQ(count_path_elements("a/./b"), 2);
    EXPECT_EQ(count_path_elements("/"), 0);
    EXPECT_EQ(count_path_elements("./"), 0);
    EXPECT_EQ(count_path_elements("a//b/c/"), 3);
    // ".." counts as an element, while "." and repeated slashes do not.
    EXPECT_EQ(count_path_elements("../x"), 2);
}

struct escape_case {
    const char *target;
    const char *link;
    bool unsafe;
};

class SymlinkEscapes : public ::testing::TestWithParam<escape_case> {};

TEST_P(SymlinkEscapes, Judges)
{
    const escape_case &c = GetParam();
    EXPECT_EQ(symlink_escapes(c.target, c.link), c.unsafe) << c.target << " from " << c.link;
}

// "../x" from "a/link" climbs one level from inside "a" and stays within the tree, while "../../x"
// leaves it. Absolute and empty targets are always judged unsafe. For "../dir/link", the reset
// leaves only "dir" as depth, so one ".." is allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, SymlinkEscapes,
    ::testing::Values(escape_case{"../x", "a/link", false}, escape_case{"../../x", "a/link", true},
                      escape_case{"/etc", "a/b/c/link", true}, escape_case{"", "link", true},
                      escape_case{"x", "link", false}, escape_case{"..", "link", true},
                      escape_case{"x/../../y", "a/b/link", false}, escape_case{"a/../../x", "link", true},
                      escape_case{"./../x", "a/./link", false},
                      // ".." in the link's own path resets the depth.
                      escape_case{"../x", "a/../link", true}, escape_case{"../x", "../dir/link", false}));

// Keeps the process's cwd and the path-tracking globals intact across tests.
class CurrentDir : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The real working directory is saved, and so are the tracked current_dir and its length
        // (taken after change_dir(nullptr, 0)), so TearDown can restore all three.
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        char tmpl[] = "/tmp/tavro-path-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp = tmpl;
        ASSERT_EQ(mkdir((tmp + "/sub").c_str(), 0755), 0);
        change_dir(nullptr, 0);
        memcpy(saved_dir, current_dir, sizeof saved_dir);
        saved_len = current_dir_len;
    }
    void TearDown() override
    {
        // TearDown clears the module globals that some tests set, before restoring the directory
        // state.
        module_name_for_messages = nullptr;
        module_root_len = 0;
        sanitize_paths = 0;
        ASSERT_EQ(chdir(saved_cwd), 0);
        memcpy(current_dir, saved_dir, sizeof saved_dir);
        current_dir_len = saved_len;
        std::string cmd = "rm -rf '" + tmp + "'";
        (void)system(cmd.c_str());
    }
    char saved_cwd[MAXPATHLEN];
    char saved_dir[MAXPATHLEN];
    unsigned saved_len = 0;
    std::string tmp;
};

TEST_F(CurrentDir, ChangesIntoAbsoluteAndRelative)
{
    // A second argument of 0 both calls chdir and updates current_dir. Relative names are
    // appended, ".." drops the last element, and "." changes nothing.
    ASSERT_TRUE(change_dir(tmp.c_str(), 0));
    EXPECT_STREQ(current_dir, tmp.c_str());
    ASSERT_TRUE(change_dir("sub", 0));
    EXPECT_EQ(std::string(current_dir), tmp + "/sub");
    char cwd[MAXPATHLEN];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), tmp + "/sub");
    ASSERT_TRUE(change_dir("..", 0));
    EXPECT_EQ(std::string(current_dir), tmp);
    EXPECT_EQ(current_dir_len, tmp.size());
    ASSERT_TRUE(change_dir(".", 0));
    EXPECT_EQ(std::string(current_dir), tmp);
}

TEST_F(CurrentDir, FailedChangeRestoresState)
{
    ASSERT_TRUE(change_dir(tmp.c_str(), 0));
    errno = 0;
    // On failure errno stays ENOENT, and current_dir and its length keep their previous values.
    EXPECT_FALSE(change_dir("missing", 0));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(std::string(current_dir), tmp);
    EXPECT_EQ(current_dir_len, tmp.size());
}

TEST_F(CurrentDir, OverlongPathIsRefused)
{
    ASSERT_TRUE(change_dir(tmp.c_str(), 0));
    std::string longrel(MAXPATHLEN, 'x');
    errno = 0;
    // Names of MAXPATHLEN characters, relative or absolute, are refused with ENAMETOOLONG even
    // when only the tracked path would change.
    EXPECT_FALSE(change_dir(longrel.c_str(), 1));
    EXPECT_EQ(errno, ENAMETOOLONG);
    std::string longabs = "/" + longrel;
    errno = 0;
    EXPECT_FALSE(change_dir(longabs.c_str(), 1));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(std::string(current_dir), tmp);
}

TEST_F(CurrentDir, PathOnlyDoesNotChdir)
{
    ASSERT_TRUE(change_dir(tmp.c_str(), 0));
    // A second argument of 1 only updates the tracked string, so a nonexistent path is accepted
    // and the real cwd stays the same.
    ASSERT_TRUE(change_dir("/nonexistent/elsewhere", 1));
    EXPECT_STREQ(current_dir, "/nonexistent/elsewhere");
    char cwd[MAXPATHLEN];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), tmp);
}

TEST_F(CurrentDir, FullFnameOutsideAndInsideModule)
{
    ASSERT_TRUE(change_dir("/home/u", 1));
    // Outside a module, relative names are joined to current_dir and quoted, and absolute names
    // are quoted as they are; at "/" no slash is doubled.
    EXPECT_STREQ(full_fname("x"), "\"/home/u/x\"");
    EXPECT_STREQ(full_fname("/etc/x"), "\"/etc/x\"");
    ASSERT_TRUE(change_dir("/", 1));
    EXPECT_STREQ(full_fname("x"), "\"/x\"");

    ASSERT_TRUE(change_dir("/srv/m", 1));
    module_root_len = current_dir_len;
    module_name_for_messages = "m";
    // Inside a module, names are shown relative to the module root, followed by the module name.
    EXPECT_STREQ(full_fname("x"), "\"x\" (in m)");
    ASSERT_TRUE(change_dir("sub", 1));
    EXPECT_STREQ(full_fname("x"), "\"/sub/x\" (in m)");
}

TEST_F(CurrentDir, SanitizedClientPathsTrackDepth)
{
    ASSERT_TRUE(change_dir("/srv/m", 1));
    module_root_len = current_dir_len;
    sanitize_paths = 1;
    ASSERT_TRUE(change_dir("a/b", 1));
    // With sanitize_paths set, depth counts the levels below the module root: "a/b" gives 2.
    EXPECT_EQ(current_dir_depth, 2);
    // Climbing above the module root shortens the root length.
    ASSERT_TRUE(change_dir("/srv", 1));
    // "/srv" lies above "/srv/m", so module_root_len shrinks to 4, the length of "/srv", and the
    // depth drops to 0.
    EXPECT_EQ(module_root_len, 4u);
    EXPECT_EQ(current_dir_depth, 0);
}

} // namespace
