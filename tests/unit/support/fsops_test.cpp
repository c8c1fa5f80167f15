// Gated file-system calls and the robust operations built on them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"
#include "support/settings.h"
#include "support/fsops.h"

namespace {

class FsOps : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp fills in the six X characters in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/tavro-fsops-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Settings, process state and read_only are reset here and again in TearDown, so a gate
        // set by one test (dry_run, list_only, read_only, a fake root) cannot leak into the next
        // test.
        reset_settings();
        reset_process_state();
        read_only = 0;
    }
    void TearDown() override
    {
        reset_settings();
        reset_process_state();
        read_only = 0;
        // One test points this hook at a lambda, and later tests must not inherit it; the rm -rf
        // result is ignored on purpose.
        partial_dir_create_hook = nullptr;
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    // The name may contain slashes: path("a/b") gives dir + "/a/b".
    std::string path(const std::string &name) const { return dir + "/" + name; }
    void make_file(const std::string &name, const std::string &content = "data")
    {
        // The temporary ofstream is destroyed at the end of the statement, so the file is flushed
        // and closed before the next line reads it.
        std::ofstream(path(name)) << content;
    }
    // Uses lstat, so a symlink counts as existing whether or not its target exists.
    static bool exists(const std::string &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    // A missing file reads as an empty string rather than failing.
    static std::string read_all(const std::string &p)
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir;
};

// Every modifying call, run against fresh names in the fixture directory.
int run_modifying_calls(FsOps *, const std::string &d, int *failures_with_erofs)
{
    // The FsOps pointer is not used; check counts every call and, separately, every call that
    // returned -1 with errno EROFS, so a caller can compare the two totals.
    std::string f = d + "/file", nf = d + "/new";
    char mk[4096];
    int calls = 0;
    *failures_with_erofs = 0;
    auto check = [&](int r) {
        calls++;
        if (r == -1 && errno == EROFS)
            (*failures_with_erofs)++;
    };
    // errno is cleared before each call, so an EROFS counted by check always comes from the call
    // just made.
    errno = 0;
    check(fs_unlink(f.c_str()));
    errno = 0;
    check(fs_symlink("file", (d + "/sl").c_str()));
    errno = 0;
    check(fs_link(f.c_str(), (d + "/hl").c_str()));
    errno = 0;
    check(fs_lchown(f.c_str(), getuid(), getgid()));
    errno = 0;
    check(fs_rmdir((d + "/emptydir").c_str()));
    errno = 0;
    check(fs_rename(f.c_str(), nf.c_str()));
    // The trailing slash also exercises the slash stripping that MkdirDropsTrailingSlash checks.
    snprintf(mk, sizeof mk, "%s/newdir/", d.c_str());
    errno = 0;
    check(fs_mkdir(mk, 0755));
    errno = 0;
    check(fs_mknod((d + "/fifo").c_str(), S_IFIFO | 0644, 0));
    errno = 0;
    check(fs_chmod(f.c_str(), 0600));
    errno = 0;
    // Opening with O_CREAT counts as a modification; read-only opens are checked separately by the
    // callers.
    check(fs_open(nf.c_str(), O_WRONLY | O_CREAT, 0644));
    return calls;
}

TEST_F(FsOps, ReadOnlyModuleRefusesEveryModificationButAllowsReads)
{
    make_file("file", "content");
    ASSERT_EQ(mkdir(path("emptydir").c_str(), 0755), 0);
    read_only = 1;
    int erofs = 0;
    // With read_only set, erofs == calls means all ten calls above (unlink, symlink, link, lchown,
    // rmdir, rename, mkdir, mknod, chmod, open) returned -1 with EROFS.
    int calls = run_modifying_calls(this, dir, &erofs);
    EXPECT_EQ(erofs, calls);
    char templ[4096];
    snprintf(templ, sizeof templ, "%s/tmp.XXXXXX", dir.c_str());
    errno = 0;
    EXPECT_EQ(fs_mkstemp(templ, 0600), -1);
    EXPECT_EQ(errno, EROFS);

    // These checks confirm that the refused calls left the disk unchanged, while reads still work.
    EXPECT_TRUE(exists(path("file")));
    EXPECT_TRUE(exists(path("emptydir")));
    EXPECT_FALSE(exists(path("newdir")));
    EXPECT_FALSE(exists(path("fifo")));
    int fd = fs_open(path("file").c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    EXPECT_EQ(fs_stat(path("file").c_str(), &st), 0);
    // "content" is 7 bytes, so the size shows fs_stat returned the real file.
    EXPECT_EQ(st.st_size, 7);
}

TEST_F(FsOps, ListOnlyRefusesModificationsButNotTempFiles)
{
    make_file("file");
    ASSERT_EQ(mkdir(path("emptydir").c_str(), 0755), 0);
    // list_only = 2 refuses the same ten calls, but unlike read_only it still lets fs_mkstemp
    // create a file.
    settings_rw().list_only = 2;
    int erofs = 0;
    int calls = run_modifying_calls(this, dir, &erofs);
    EXPECT_EQ(erofs, calls);
    char templ[4096];
    snprintf(templ, sizeof templ, "%s/tmp.XXXXXX", dir.c_str());
    int fd = fs_mkstemp(templ, 0600);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
}

TEST_F(FsOps, DryRunSucceedsWithoutChanging)
{
    make_file("file");
    ASSERT_EQ(mkdir(path("emptydir").c_str(), 0755), 0);
    // Under dry_run each gated call reports success (0), yet the checks below show that nothing on
    // disk was created, removed or renamed.
    settings_rw().dry_run = 1;
    EXPECT_EQ(fs_unlink(path("file").c_str()), 0);
    EXPECT_EQ(fs_rename(path("file").c_str(), path("other").c_str()), 0);
    EXPECT_EQ(fs_rmdir(path("emptydir").c_str()), 0);
    char mk[4096];
    snprintf(mk, sizeof mk, "%s/newdir", dir.c_str());
    EXPECT_EQ(fs_mkdir(mk, 0755), 0);
    EXPECT_EQ(fs_mknod(path("fifo").c_str(), S_IFIFO | 0644, 0), 0);
    EXPECT_EQ(fs_symlink("x", path("sl").c_str()), 0);
    EXPECT_EQ(fs_chmod(path("file").c_str(), 0600), 0);
    EXPECT_TRUE(exists(path("file")));
    EXPECT_TRUE(exists(path("emptydir")));
    EXPECT_FALSE(exists(path("other")));
    EXPECT_FALSE(exists(path("newdir")));
    EXPECT_FALSE(exists(path("fifo")));
    EXPECT_FALSE(exists(path("sl")));

    // Opening for writing and temporary files fail with errno 0.
    errno = EINVAL;
    // errno is preset to EINVAL, so reading 0 afterwards proves the call cleared errno rather than
    // leaving it untouched.
    EXPECT_EQ(fs_open(path("w").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, 0);
    char templ[4096];
    snprintf(templ, sizeof templ, "%s/tmp.XXXXXX", dir.c_str());
    errno = EINVAL;
    EXPECT_EQ(fs_mkstemp(templ, 0600), -1);
    EXPECT_EQ(errno, 0);
    // Read-only opens are not affected by dry_run.
    int fd = fs_open(path("file").c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(FsOps, MkdirDropsTrailingSlash)
{
    char mk[4096];
    // Two trailing slashes still create "d".
    snprintf(mk, sizeof mk, "%s/d//", dir.c_str());
    EXPECT_EQ(fs_mkdir(mk, 0755), 0);
    struct stat st;
    ASSERT_EQ(stat(path("d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(FsOps, ChmodLeavesSymlinksAndReportsOnlyWithPerms)
{
    make_file("file");
    ASSERT_EQ(chmod(path("file").c_str(), 0644), 0);
    ASSERT_EQ(symlink("file", path("sl").c_str()), 0);
    // For a mode with S_IFLNK the call returns 0, and with preserve_perms set it returns 1; in
    // both cases the link's target keeps 0644.
    EXPECT_EQ(fs_chmod(path("sl").c_str(), S_IFLNK | 0600), 0);
    settings_rw().preserve_perms = 1;
    EXPECT_EQ(fs_chmod(path("sl").c_str(), S_IFLNK | 0600), 1);
    struct stat st;
    ASSERT_EQ(stat(path("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u); // target not changed through the link

    EXPECT_EQ(fs_chmod(path("file").c_str(), S_IFREG | 0600), 0);
    ASSERT_EQ(stat(path("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A missing path is reported as -1 only while preserve_perms or preserve_executability is set;
    // with both off the failure comes back as 0.
    EXPECT_EQ(fs_chmod(path("missing").c_str(), 0600), -1);
    settings_rw().preserve_perms = 0;
    EXPECT_EQ(fs_chmod(path("missing").c_str(), 0600), 0);
    settings_rw().preserve_executability = 1;
    EXPECT_EQ(fs_chmod(path("missing").c_str(), 0600), -1);
}

TEST_F(FsOps, MkstempAddsOwnerWrite)
{
    char templ[4096];
    snprintf(templ, sizeof templ, "%s/.x.XXXXXX", dir.c_str());
    // The requested 0444 comes back as 0644: 0444 with the owner write bit 0200 added.
    int fd = fs_mkstemp(templ, 0444);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    close(fd);
}

TEST_F(FsOps, MknodUnderFakeSuperMakesEmptyFile)
{
    // With is_root set to -1, mknod of a character device over an existing file leaves an empty
    // regular file in its place, not a device node. The state is reset straight away so the lstat
    // checks run as a normal process.
    proc_set_is_root(-1);
    make_file("dev", "old contents");
    EXPECT_EQ(fs_mknod(path("dev").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    proc_set_is_root(0);
    struct stat st;
    ASSERT_EQ(lstat(path("dev").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // A new name is created with mode 0600.
    proc_set_is_root(-1);
    // A fifo is also created as a regular file, with 0600 instead of the requested 0644.
    EXPECT_EQ(fs_mknod(path("fifo").c_str(), S_IFIFO | 0644, 0), 0);
    proc_set_is_root(0);
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FsOps, MakeParentDirsCreatesAllButLast)
{
    // For example, "/tmp/tavro-fsops-XXXXXX" (suffix filled in) becomes
    // "./tmp/tavro-fsops-XXXXXX/a/b/c", which names the same place once the working directory is
    // "/".
    std::string p = "./" + dir.substr(1) + "/a/b/c"; // leading "/" and "./" are skipped
    // Work relative to "/" so the skipped prefix is harmless.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    // Only "a" and "a/b" are created; the last element "c" is treated as a file name and never
    // made.
    EXPECT_EQ(make_parent_dirs(p.c_str()), 0);
    EXPECT_EQ(make_parent_dirs(p.c_str()), 0); // existing directories are fine
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(exists(path("a")));
    EXPECT_TRUE(exists(path("a/b")));
    EXPECT_FALSE(exists(path("a/b/c")));
}

TEST_F(FsOps, MakeParentDirsReportsFailure)
{
    make_file("blocker");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // "blocker" is a regular file, so "blocker/x" cannot be created and the call returns -1. In
    // "ok/then/blocker" the name clash is in the last element, which is never created, so the call
    // succeeds.
    EXPECT_EQ(make_parent_dirs("blocker/x/y"), -1);
    EXPECT_EQ(make_parent_dirs("ok/then/blocker"), 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(exists(path("ok/then")));
}

TEST_F(FsOps, MkdirWithUmaskAppliesSavedUmask)
{
    // The process umask is 0 here, yet the directory gets 0700, so the saved umask 077 was
    // applied. The umask returned by the second umask call shows it was put back to 0.
    proc_set_saved_umask(077);
    mode_t old = umask(0);
    EXPECT_EQ(mkdir_with_umask(path("m").c_str()), 0);
    mode_t after = umask(old);
    EXPECT_EQ(after, 0u); // the process umask is back to 0
    struct stat st;
    ASSERT_EQ(stat(path("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FsOps, UnlinkBusySafeRemovesOrdinaryFile)
{
    make_file("f");
    EXPECT_EQ(unlink_busy_safe(path("f").c_str()), 0);
    EXPECT_FALSE(exists(path("f")));
    errno = 0;
    EXPECT_EQ(unlink_busy_safe(path("f").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsOps, CopyFileCopiesContentAndMode)
{
    std::string big;
    // 20000 bytes in a repeating a..z pattern, so any truncated, lost or reordered chunk makes the
    // comparison fail.
    for (int i = 0; i < 20000; i++)
        big += static_cast<char>('a' + i % 26);
    make_file("src", big);
    // A stale destination must be replaced completely; equality with big proves no old bytes
    // remain.
    make_file("dst", "stale");
    EXPECT_EQ(copy_file(path("src").c_str(), path("dst").c_str(), -1, 0640, 0), 0);
    EXPECT_EQ(read_all(path("dst")), big);
    struct stat st;
    ASSERT_EQ(stat(path("dst").c_str(), &st), 0);
    // Only checks that no permission bit outside 0640 is set, since the umask may clear some of
    // them.
    EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);
}

TEST_F(FsOps, CopyFileIntoOpenDescriptor)
{
    make_file("src", "hello");
    int ofd = open(path("out").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(ofd, 0);
    // A descriptor other than -1 makes copy_file write into ofd instead of opening the destination
    // name itself.
    EXPECT_EQ(copy_file(path("src").c_str(), path("out").c_str(), ofd, 0600, 0), 0);
    EXPECT_EQ(read_all(path("out")), "hello");
}

TEST_F(FsOps, CopyFileFailsForMissingSourceOrDirectory)
{
    // stderr is captured so the test can check that each failure message names the open and the
    // path involved.
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_file(path("nope").c_str(), path("dst").c_str(), -1, 0600, 0), -1);
    make_file("src");
    EXPECT_EQ(copy_file(path("src").c_str(), path("no/such/dst").c_str(), -1, 0600, 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("open "), std::string::npos);
    EXPECT_NE(err.find("nope"), std::string::npos);
    EXPECT_NE(err.find("no/such/dst"), std::string::npos);
}

TEST_F(FsOps, RenameOrCopyRenamesOnSameFileSystem)
{
    make_file("a", "A");
    EXPECT_EQ(rename_or_copy(path("a").c_str(), path("b").c_str(), nullptr, 0644), 0);
    EXPECT_FALSE(exists(path("a")));
    EXPECT_EQ(read_all(path("b")), "A");
    // A missing source fails with -1.
    EXPECT_EQ(rename_or_copy(path("missing").c_str(), path("b").c_str(), nullptr, 0644), -1);
}

TEST_F(FsOps, RenameOrCopyAcrossFileSystemsUsesPartialPath)
{
    struct stat a, b;
    // The cross-device fallback is only reached when rename fails between file systems, so the
    // test is skipped unless /dev/shm is on a different device from the fixture directory.
    if (stat("/dev/shm", &b) != 0 || stat(dir.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system other than /tmp";
    char tmpl[] = "/dev/shm/tavro-xdev-XXXXXX";
    if (!mkdtemp(tmpl))
        GTEST_SKIP() << "cannot create a directory in /dev/shm";
    std::string other = tmpl;
    std::ofstream(other + "/src") << "cross-device";

    static std::string created;
    // The hook records the directory part of partialptr and creates it; for ".../.partial/dst"
    // that is ".../.partial".
    partial_dir_create_hook = [](const char *partialptr) {
        std::string d(partialptr);
        d = d.substr(0, d.rfind('/'));
        created = d;
        return mkdir(d.c_str(), 0700) == 0 ? 0 : -1;
    };
    std::string partial = path(".partial/dst");
    int r = rename_or_copy((other + "/src").c_str(), path("dst").c_str(), partial.c_str(), 0600);
    // A return of 1 marks a copy rather than a rename. With a partial path the data lands there,
    // dst is not created, and the source is removed.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(created, path(".partial"));
    EXPECT_EQ(read_all(partial), "cross-device");
    EXPECT_FALSE(exists(path("dst")));
    EXPECT_FALSE(exists(other + "/src"));

    std::ofstream(other + "/src2") << "direct";
    // Without a partial path the copy goes straight to dst2, and the result is still 1.
    EXPECT_EQ(rename_or_copy((other + "/src2").c_str(), path("dst2").c_str(), nullptr, 0600), 1);
    EXPECT_EQ(read_all(path("dst2")), "direct");
    (void)system(("rm -rf '" + other + "'").c_str());
}

TEST_F(FsOps, SetFileMtime)
{
    make_file("f");
    // A regular file returns 0 after setting the time. A symlink mode returns 1. Under dry_run the
    // call returns 0 but leaves the mtime unchanged, and a missing file gives -1.
    EXPECT_EQ(set_file_mtime(path("f").c_str(), 1000000000, S_IFREG | 0644), 0);
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(set_file_mtime(path("f").c_str(), 2000000000, S_IFLNK | 0777), 1);
    settings_rw().dry_run = 1;
    EXPECT_EQ(set_file_mtime(path("f").c_str(), 2000000000, S_IFREG | 0644), 0);
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    settings_rw().dry_run = 0;
    EXPECT_EQ(set_file_mtime(path("missing").c_str(), 1, S_IFREG | 0644), -1);
}

TEST(FsSmallOps, WriteAllAndSocketPair)
{
    int sp[2];
    // Both ends of the pair come back non-blocking; fd_set_blocking and fd_set_nonblocking toggle
    // O_NONBLOCK on one end.
    ASSERT_EQ(fd_socket_pair(sp), 0);
    EXPECT_TRUE(fcntl(sp[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(sp[1], F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(fd_set_blocking(sp[0]), 0);
    EXPECT_FALSE(fcntl(sp[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(write_all(sp[0], "abcdef", 6), 6);
    // The buffer is zero-filled, so the 6 bytes read stay NUL-terminated for EXPECT_STREQ.
    char buf[8] = {};
    EXPECT_EQ(read(sp[1], buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "abcdef");
    ASSERT_EQ(fd_set_nonblocking(sp[0]), 0);
    EXPECT_TRUE(fcntl(sp[0], F_GETFL) & O_NONBLOCK);
    close(sp[0]);
    close(sp[1]);
    // An invalid descriptor makes write_all return a negative value instead of a byte count.
    EXPECT_LT(write_all(-1, "x", 1), 0);
}

TEST(FsSmallOps, LockByteRangeExcludesOtherProcess)
{
    char tmpl[] = "/tmp/tavro-lock-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(lock_byte_range(fd, 4, 4));
    // The conflicting lock is tried from a forked child, a separate process that opens the file on
    // its own descriptor.
    pid_t pid = fork();
    if (pid == 0) {
        int cfd = open(tmpl, O_RDWR);
        bool same = lock_byte_range(cfd, 4, 4);
        // Bytes 4..7 are held by the parent, while 8..11 only touch that range and do not overlap
        // it, so that lock must be granted.
        bool other = lock_byte_range(cfd, 8, 4);
        _exit((same ? 1 : 0) | (other ? 0 : 2));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: overlapping lock granted, 2: free range refused";
    close(fd);
    unlink(tmpl);
}

TEST(FsSmallOps, NameLookups)
{
    // Both ids start at 12345, so reading 0 afterwards proves the lookup wrote them. Empty and
    // unknown names return false.
    uid_t uid = 12345;
    gid_t gid = 12345;
    EXPECT_TRUE(uid_by_name("root", &uid));
    EXPECT_EQ(uid, 0u);
    EXPECT_TRUE(gid_by_name("root", &gid));
    EXPECT_EQ(gid, 0u);
    EXPECT_FALSE(uid_by_name("", &uid));
    EXPECT_FALSE(uid_by_name("no-such-user-tavro", &uid));
    EXPECT_FALSE(gid_by_name("", &gid));
    EXPECT_FALSE(gid_by_name("no-such-group-tavro", &gid));
}

} // namespace
