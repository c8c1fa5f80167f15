// Confinement of the receiving side's file operations to the destination:
// no operation may pass through a symlink below the destination, whether the
// run planted it or it was there before (unless --keep-dirlinks allows a
// directory link the user already had).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/settings.h"
#include "support/fsops.h"

namespace {

class Confine : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tavro-confine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        ASSERT_EQ(getcwd(saved_cwd, sizeof saved_cwd), saved_cwd);
        reset_settings();
        settings_rw().preserve_perms = 1;
        mkdir((top + "/outside").c_str(), 0755);
        mkdir((top + "/dst").c_str(), 0755);
        mkdir((top + "/dst/d").c_str(), 0755);
        write(top + "/outside/secret", "secret");
        write(top + "/dst/d/f", "inside");
        // A link to a directory outside, one to a file outside, and one
        // deeper down that climbs out.
        symlink("../outside", (top + "/dst/evil").c_str());
        symlink("../outside/secret", (top + "/dst/flink").c_str());
        symlink("../../outside", (top + "/dst/d/up").c_str());
        ASSERT_EQ(chdir((top + "/dst").c_str()), 0);
        dest_confine_begin(time(nullptr) + 5);
    }
    void TearDown() override
    {
        dest_confine_end();
        reset_settings();
        ASSERT_EQ(chdir(saved_cwd), 0);
        std::string cmd = "chmod -R u+rwx '" + top + "'; rm -rf '" + top + "'";
        (void)system(cmd.c_str());
    }
    static void write(const std::string &p, const std::string &s) { std::ofstream(p) << s; }
    static std::string read(const std::string &p)
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Everything below outside/: names, modes, sizes, times.
    std::string outside_state() const
    {
        std::string cmd = "cd '" + top + "/outside' && find . -printf '%p %m %s %T@ %i\\n' | sort";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        if (p)
            pclose(p);
        return out;
    }
    std::string top;
    char saved_cwd[4096];
};

struct attempt {
    const char *what;
    std::function<int()> op;
};

TEST_F(Confine, NoOperationPassesThroughASymlinkedDirectory)
{
    const std::string before = outside_state();
    static char tmpl[64];
    const attempt attempts[] = {
        {"open for writing", [] { return fs_open("evil/new", O_WRONLY | O_CREAT, 0644); }},
        {"open an existing file for reading", [] { return fs_open("evil/secret", O_RDONLY, 0); }},
        {"open through a deeper link", [] { return fs_open("d/up/new", O_WRONLY | O_CREAT, 0644); }},
        {"mkdir",
         [] {
             char p[] = "evil/newdir";
             return fs_mkdir(p, 0755);
         }},
        {"unlink", [] { return fs_unlink("evil/secret"); }},
        {"rmdir", [] { return fs_rmdir("evil"); }}, // the link itself is no directory
        {"rename into", [] { return fs_rename("d/f", "evil/moved"); }},
        {"rename out of", [] { return fs_rename("evil/secret", "d/stolen"); }},
        {"symlink", [] { return fs_symlink("x", "evil/l"); }},
        {"hard link", [] { return fs_link("evil/secret", "d/hard"); }},
        {"mknod", [] { return fs_mknod("evil/fifo", S_IFIFO | 0644, 0); }},
        {"chmod", [] { return fs_chmod("evil/secret", S_IFREG | 0777); }},
        {"lchown", [] { return fs_lchown("evil/secret", getuid(), getgid()); }},
        {"mkstemp",
         [] {
             strcpy(tmpl, "evil/.t.XXXXXX");
             return fs_mkstemp(tmpl, 0600);
         }},
        {"set the time", [] { return set_file_mtime("evil/secret", 12345, S_IFREG | 0644); }},
        {"lstat",
         [] {
             struct stat st;
             return fs_lstat("evil/secret", &st);
         }},
    };
    for (const attempt &a : attempts) {
        errno = 0;
        int r = a.op();
        EXPECT_EQ(r, -1) << a.what;
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << a.what << ": " << strerror(errno);
        if (r >= 0)
            close(r);
    }
    EXPECT_EQ(outside_state(), before);
    EXPECT_EQ(read(top + "/dst/d/f"), "inside");
}

TEST_F(Confine, AFinalSymlinkIsActedOnItselfOrRefused)
{
    const std::string before = outside_state();
    // Writing opens refuse it; chmod refuses it; rename and unlink act on
    // the link, never on what it points to.
    EXPECT_EQ(fs_open("flink", O_WRONLY | O_TRUNC, 0), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_NE(fs_chmod("flink", S_IFREG | 0777), 0);
    write(top + "/dst/d/new", "replacement");
    ASSERT_EQ(fs_rename("d/new", "flink"), 0);
    EXPECT_EQ(read(top + "/dst/flink"), "replacement");
    ASSERT_EQ(fs_unlink("evil"), 0);
    EXPECT_EQ(outside_state(), before);
    EXPECT_EQ(read(top + "/outside/secret"), "secret");
}

TEST_F(Confine, OrdinaryOperationsInsideWork)
{
    int fd = fs_open("d/g", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    char t[] = "d/.g.XXXXXX";
    fd = fs_mkstemp(t, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(strncmp(t, "d/.g.", 5), 0);
    // The random suffix may itself contain an 'X'; it must not be the template.
    EXPECT_STRNE(t + 5, "XXXXXX");
    struct stat st;
    ASSERT_EQ(fs_lstat(t, &st), 0);
    ASSERT_EQ(fs_rename(t, "d/final"), 0);
    char sub[] = "d/sub/";
    ASSERT_EQ(fs_mkdir(sub, 0700), 0);
    ASSERT_EQ(fs_symlink("../final", "d/sub/l"), 0);
    char lbuf[64];
    ssize_t n = fs_readlink("d/sub/l", lbuf, sizeof lbuf);
    ASSERT_EQ(n, 8);
    EXPECT_EQ(std::string(lbuf, n), "../final");
    ASSERT_EQ(set_file_mtime("d/final", 1000000000, S_IFREG | 0644), 0);
    ASSERT_EQ(fs_chmod("d/final", S_IFREG | 0640), 0);
    ASSERT_EQ(stat((top + "/dst/d/final").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(fs_unlink("d/sub/l"), 0);
    EXPECT_EQ(fs_rmdir("d/sub"), 0);
    // Options may name places above the destination; those are the user's.
    write(top + "/note", "user");
    fd = fs_open("../note", O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(Confine, ADirectoryReplacedAfterUseIsNotWrittenThroughItsOldDescriptor)
{
    int fd = fs_open("d/one", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // "d" goes away and a symlink takes its name.
    ASSERT_EQ(fs_unlink("d/one"), 0);
    ASSERT_EQ(fs_unlink("d/f"), 0);
    ASSERT_EQ(fs_unlink("d/up"), 0);
    ASSERT_EQ(fs_rmdir("d"), 0);
    ASSERT_EQ(fs_symlink("../outside", "d"), 0);
    EXPECT_EQ(fs_open("d/two", O_WRONLY | O_CREAT, 0644), -1);
    struct stat st;
    EXPECT_NE(lstat((top + "/outside/two").c_str(), &st), 0);
}

// The other receiving process may remove and remake a directory whose
// descriptor this one has cached; the cache never hides that.
TEST_F(Confine, ADirectoryRemadeBehindTheCacheIsFoundAgain)
{
    struct remake {
        const char *what;
        const char *shell; // run in dst/ after "d" was emptied and removed
        bool lands;        // then d/new must exist inside, not outside
    };
    const remake cases[] = {
        {"a new directory", "mkdir d", true},
        {"a symlink to outside", "ln -s ../outside d", false},
        {"nothing", "true", false},
    };
    for (const remake &c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = outside_state();
        (void)system("mkdir -p d && touch d/warm");
        int fd = fs_open("d/warm", O_WRONLY, 0); // caches "d"
        ASSERT_GE(fd, 0);
        close(fd);
        std::string cmd = "rm -rf d && " + std::string(c.shell);
        ASSERT_EQ(system(cmd.c_str()), 0);
        const std::function<int()> ops[] = {
            [] {
                int f = fs_open("d/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
                if (f >= 0)
                    close(f);
                return f < 0 ? -1 : 0;
            },
            [] {
                char t[] = "d/.new.XXXXXX";
                int f = fs_mkstemp(t, 0600);
                if (f >= 0) {
                    close(f);
                    fs_rename(t, "d/new");
                }
                return f < 0 ? -1 : 0;
            },
            [] {
                char d[] = "d/new";
                return fs_mkdir(d, 0700);
            },
        };
        for (const auto &op : ops) {
            (void)system("rm -rf d/new");
            int ret = op();
            struct stat st;
            EXPECT_EQ(ret == 0, c.lands);
            EXPECT_EQ(lstat((top + "/dst/d/new").c_str(), &st) == 0, c.lands);
            EXPECT_EQ(outside_state(), before);
        }
        (void)system("rm -rf d");
    }
}

TEST_F(Confine, KeepDirlinksFollowsOnlyLinksThatPredateTheRun)
{
    settings_rw().keep_dirlinks = 1;
    // SetUp made the links before the run "started" (5 s from now): they
    // are the user's, and followed.
    int fd = fs_open("evil/by-user-link", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
    struct stat st;
    EXPECT_EQ(lstat((top + "/outside/by-user-link").c_str(), &st), 0);
    // A link made during the run is not.
    dest_confine_begin(time(nullptr) - 5);
    ASSERT_EQ(fs_symlink("../outside", "planted"), 0);
    EXPECT_EQ(fs_open("planted/pwned", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_NE(lstat((top + "/outside/pwned").c_str(), &st), 0);
}

// Whole seconds cannot tell a link the user made a moment before the run
// from one the run made: within the run's first second the destination's own
// clock decides.
TEST_F(Confine, KeepDirlinksTellsLinksApartWithinTheRunsFirstSecond)
{
    settings_rw().keep_dirlinks = 1;
    ASSERT_EQ(symlink("../outside", "mine"), 0);
    struct stat st;
    ASSERT_EQ(lstat("mine", &st), 0);
    usleep(20000);                   // past the file system clock's tick
    dest_confine_begin(st.st_ctime); // the run starts in the link's second
    int fd = fs_open("mine/by-user-link", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(lstat((top + "/outside/by-user-link").c_str(), &st), 0);

    // Made at once: within the same clock tick as the start still counts as the run's.
    ASSERT_EQ(fs_symlink("../outside", "planted"), 0);
    EXPECT_EQ(fs_open("planted/pwned", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_NE(lstat((top + "/outside/pwned").c_str(), &st), 0);
}

TEST(ConfinePaths, WhichPathsAreConfined)
{
    dest_confine_end();
    EXPECT_FALSE(path_is_confined("a/b"));
    char tmpl[] = "/tmp/tavro-confine-p-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char cwd[4096];
    ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
    ASSERT_EQ(chdir(tmpl), 0);
    dest_confine_begin(time(nullptr));
    const struct {
        const char *path;
        bool confined;
    } cases[] = {
        {"a", true},          {"a/b/c", true}, {".", true},      {"./a", true},        {"..a/b", true},
        {"/abs/path", false}, {"..", false},   {"../up", false}, {"../../x/y", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_is_confined(c.path), c.confined) << c.path;
    dest_confine_end();
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(tmpl);
}

} // namespace
