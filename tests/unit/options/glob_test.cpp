// The server's expansion of requested paths: wildcards per element, names
// that do not match kept as given, confinement of sanitized arguments and
// the several paths of a daemon module's argument.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "options/server_args.h"
#include "support/util.h"

namespace {

// A scratch directory with sub/a.c, sub/b.c and sub/c.h, made current.
class GlobExpand : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The working directory is saved so TearDown can leave the scratch directory before
        // deleting it.
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
        // array and not a literal.
        char tmpl[] = "/tmp/tavro-glob-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp = tmpl;
        ASSERT_EQ(mkdir((tmp + "/sub").c_str(), 0755), 0);
        for (const char *f : {"sub/a.c", "sub/b.c", "sub/c.h"}) {
            int fd = open((tmp + "/" + f).c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        ASSERT_TRUE(change_dir(tmp.c_str(), 0));
    }
    void TearDown() override
    {
        glob_expand(nullptr, nullptr, nullptr, nullptr);
        // sanitize_paths is a global, so a test that sets it would otherwise change every later
        // test.
        sanitize_paths = 0;
        ASSERT_EQ(chdir(saved_cwd), 0);
        change_dir(nullptr, 0);
        std::string cmd = "rm -rf '" + tmp + "'";
        (void)system(cmd.c_str());
    }
    char saved_cwd[MAXPATHLEN];
    std::string tmp;
    char **argv = nullptr;
    int argc = 0, maxargs = 0;
};

// Copies the collected arguments and frees each string and then the array, so each test leaves
// nothing allocated; what glob_expand stores must therefore be releasable with free.
std::vector<std::string> take_args(char **argv, int argc)
{
    std::vector<std::string> v;
    for (int i = 0; i < argc; i++) {
        v.emplace_back(argv[i]);
        free(argv[i]);
    }
    free(argv);
    return v;
}

TEST_F(GlobExpand, WildcardAddsEachMatch)
{
    EXPECT_EQ(glob_expand("sub/*.c", &argv, &argc, &maxargs), 1);
    auto got = take_args(argv, argc);
    // Matches are sorted before comparing, since the order glob_expand adds them in is not
    // asserted.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"sub/a.c", "sub/b.c"}));
}

TEST_F(GlobExpand, WildcardInDirectoryElement)
{
    EXPECT_EQ(glob_expand("s*/c.h", &argv, &argc, &maxargs), 1);
    EXPECT_EQ(take_args(argv, argc), (std::vector<std::string>{"sub/c.h"}));
}

TEST_F(GlobExpand, NoMatchAddsArgumentItself)
{
    EXPECT_EQ(glob_expand("sub/*.x", &argv, &argc, &maxargs), 0);
    EXPECT_EQ(glob_expand("plain/name", &argv, &argc, &maxargs), 0);  // "plain" is no directory
    EXPECT_EQ(glob_expand("sub/missing", &argv, &argc, &maxargs), 1); // the last element is not checked
    EXPECT_EQ(take_args(argv, argc), (std::vector<std::string>{"sub/*.x", "plain/name", "sub/missing"}));
}

TEST_F(GlobExpand, SanitizedArgumentCannotClimbOut)
{
    sanitize_paths = 1;
    // With sanitize_paths set, the leading ".." elements are dropped, so "../../sub/a.c" becomes
    // "sub/a.c" inside the current directory.
    EXPECT_EQ(glob_expand("../../sub/a.c", &argv, &argc, &maxargs), 1);
    EXPECT_EQ(take_args(argv, argc), (std::vector<std::string>{"sub/a.c"}));
}

TEST_F(GlobExpand, ModuleArgumentsAreSplit)
{
    sanitize_paths = 1;
    glob_expand_module("mod", "mod/sub/a.c mod/sub/*.h", &argv, &argc, &maxargs);
    EXPECT_EQ(take_args(argv, argc), (std::vector<std::string>{"sub/a.c", "sub/c.h"}));
}

} // namespace
