/*
 * Every modifying file-system call passes through one gate: a read-only module or list-only mode
 * makes it fail with EROFS, a dry run makes it report success without touching anything, and
 * otherwise it runs the confined cf_* form. The stat calls run their result through the optional
 * fake-stat hook under a fake super-user. On top of these sit the robust operations: moving a busy
 * file aside, renaming with a copy fallback across file systems, copying, setting a modification
 * time and creating directories. The directory helpers apply the saved umask only for their own
 * mkdir calls and then set it back to 0.
 */
#include "support/fsops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/util.h"

int read_only = 0;
int (*partial_dir_create_hook)(const char *partialptr) = nullptr;
int (*make_bak_dir_hook)(const char *bak_path) = nullptr;
void (*fake_stat_hook)(const char *path, int fd, bool follow, struct stat *st) = nullptr;

namespace {
int busy_counter = 1; // 1..999, for the names of moved-aside busy files

// The gate shared by every modifying call: -1 (EROFS) when modifying is not
// allowed here, 1 for a dry run (caller reports success), 0 to go ahead.
int gate()
{
    // List-only is checked before the dry run, so with both set a modifying call fails with EROFS
    // instead of pretending success.
    if (read_only || opt.list_only) {
        errno = EROFS;
        return -1;
    }
    if (opt.dry_run)
        return 1;
    return 0;
}

// Returns from the enclosing function: -1 when refused, 0 in a dry run without evaluating call,
// otherwise the call's own result.
#define GATED(call)                                                                                          \
    do {                                                                                                     \
        int g_ = gate();                                                                                     \
        if (g_ < 0)                                                                                          \
            return -1;                                                                                       \
        if (g_ > 0)                                                                                          \
            return 0;                                                                                        \
        return (call);                                                                                       \
    } while (0)
} // namespace

int fs_unlink(const char *path)
{
    GATED(cf_unlink(path));
}
int fs_symlink(const char *target, const char *path)
{
    GATED(cf_symlink(target, path));
}
int fs_link(const char *oldpath, const char *newpath)
{
    GATED(cf_link(oldpath, newpath));
}
int fs_lchown(const char *path, uid_t uid, gid_t gid)
{
    GATED(cf_lchown(path, uid, gid));
}
int fs_rmdir(const char *path)
{
    GATED(cf_rmdir(path));
}
int fs_rename(const char *oldpath, const char *newpath)
{
    GATED(cf_rename(oldpath, newpath));
}

int fs_mkdir(char *path, mode_t mode)
{
    int g = gate();
    if (g)
        return g < 0 ? -1 : 0;
    // Strips trailing slashes in the caller's buffer, never below one byte, so "a/b//" becomes
    // "a/b" and "/" stays "/"; a refused or dry-run call leaves the buffer as it was.
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        path[--len] = '\0';
    return cf_mkdir(path, mode);
}

int fs_mknod(const char *path, mode_t mode, dev_t dev)
{
    int g = gate();
    if (g)
        return g < 0 ? -1 : 0;
    if (proc.is_root < 0) {
        // Fake super-user: an empty file stands in; its xattrs carry the real type.
        int fd = cf_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return -1;
        close(fd);
        return 0;
    }
    return cf_mknod(path, mode, dev);
}

int fs_chmod(const char *path, mode_t mode)
{
    int g = gate();
    if (g)
        return g < 0 ? -1 : 0;
    int code;
    // A symlink's mode is never changed; the 1 reaches the caller only when permissions or
    // executability are preserved, and otherwise any failure here is reported as success.
    if (S_ISLNK(mode))
        code = 1;
    else
        code = cf_chmod(path, mode & 07777);
    if (code != 0 && (opt.preserve_perms || opt.preserve_executability))
        return code;
    return 0;
}

int fs_open(const char *path, int flags, mode_t mode)
{
    // Only opens that can write are gated; a read-only open works even in a read-only module. A
    // dry run fails with errno 0 so the caller can tell it from a real error.
    if ((flags & O_ACCMODE) != O_RDONLY) {
        if (read_only || opt.list_only) {
            errno = EROFS;
            return -1;
        }
        if (opt.dry_run) {
            errno = 0;
            return -1;
        }
    }
    return cf_open(path, flags, mode);
}

int fs_mkstemp(char *templ, mode_t perms)
{
    if (read_only) {
        errno = EROFS;
        return -1;
    }
    if (opt.dry_run) {
        errno = 0;
        return -1;
    }
    int fd = cf_mkstemp(templ);
    if (fd < 0)
        return -1;
    // The file was created 0600 and the process runs with umask 0, so the
    // usual owner-only mode needs no second call.
    mode_t want = (perms | S_IWUSR) & 07777;
    if (want != 0600 && fchmod(fd, want) != 0 && opt.preserve_perms) {
        int save_errno = errno;
        close(fd);
        cf_unlink(templ);
        errno = save_errno;
        return -1;
    }
    return fd;
}

int fs_mkstemp_scratch(char *templ)
{
    if (read_only) {
        errno = EROFS;
        return -1;
    }
    return cf_mkstemp(templ);
}

namespace {
// The hook runs only after a successful stat, for a fake super-user, and only when it is
// installed.
int faked(int ret, const char *path, int fd, bool follow, struct stat *st)
{
    if (ret == 0 && proc.is_root < 0 && fake_stat_hook)
        fake_stat_hook(path, fd, follow, st);
    return ret;
}
} // namespace

int fs_stat(const char *path, struct stat *st)
{
    return faked(cf_stat(path, st), path, -1, true, st);
}
int fs_lstat(const char *path, struct stat *st)
{
    return faked(cf_lstat(path, st), path, -1, false, st);
}
ssize_t fs_readlink(const char *path, char *buf, size_t size)
{
    return cf_readlink(path, buf, size);
}
int fs_fstat(int fd, struct stat *st)
{
    // The descriptor is already open, so there is no path to confine and fstat is called directly.
    return faked(fstat(fd, st), nullptr, fd, false, st);
}
off_t fs_lseek(int fd, off_t offset, int whence)
{
    return lseek(fd, offset, whence);
}

ssize_t write_all(int fd, const char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return n;
        }
        // A write that reports zero bytes would loop forever, so it is turned into EIO.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += n;
    }
    return static_cast<ssize_t>(done);
}

int unlink_busy_safe(const char *path)
{
    // Only ETXTBSY leads to the move aside; any other unlink failure is returned with its errno.
    if (fs_unlink(path) == 0)
        return 0;
    if (errno != ETXTBSY)
        return -1;

    char newname[MAXPATHLEN];
    const char *slash = strrchr(path, '/');
    size_t dlen = slash ? size_t(slash - path + 1) : 0;
    // The new name is the directory part plus ".tavro" and three digits, in the same directory so
    // that the rename stays on one file system.
    if (dlen + strlen(".tavro") + 3 >= MAXPATHLEN) {
        errno = ETXTBSY;
        return -1;
    }
    memcpy(newname, path, dlen);
    // Each number is tried at most once, starting where the last call stopped and wrapping from
    // 999 to 1: with the counter at 999, ".tavro999" is tried first and the counter becomes 1. A
    // name counts as free only when lstat fails with ENOENT.
    int start = busy_counter;
    bool found = false;
    do {
        snprintf(newname + dlen, sizeof newname - dlen, ".tavro%03d", busy_counter);
        if (++busy_counter > 999)
            busy_counter = 1;
        struct stat st;
        if (cf_lstat(newname, &st) != 0 && errno == ENOENT) {
            found = true;
            break;
        }
    } while (busy_counter != start);

    if (!found) {
        errno = ETXTBSY;
        return -1;
    }
    if (opt.verbose > 0)
        emit_msg(MC_WARNING, "renaming %s to %s because of text busy\n", path, newname);
    // Any rename failure is reported as ETXTBSY, the cause of the whole attempt.
    if (fs_rename(path, newname) != 0) {
        errno = ETXTBSY;
        return -1;
    }
    return 0;
}

int rename_or_copy(const char *from, const char *to, const char *partialptr, mode_t mode)
{
    // At most four renames: each ETXTBSY moves the busy target aside and retries.
    for (int tries = 4; tries > 0; tries--) {
        if (fs_rename(from, to) == 0)
            return 0;
        switch (errno) {
        case ETXTBSY:
            if (unlink_busy_safe(to) != 0)
                return -1;
            continue;
        case EXDEV:
            // With a partial path the copy goes there, after the hook has created its directory,
            // instead of to `to`.
            if (partialptr) {
                if (!partial_dir_create_hook) {
                    emit_msg(MC_ERROR, "partial-dir creation is not built yet [%s]\n", role_name());
                    errno = ENOSYS;
                    return -1;
                }
                if (partial_dir_create_hook(partialptr) != 0)
                    return -1;
                to = partialptr;
            }
            if (copy_file(from, to, -1, mode, 0) != 0)
                return -2;
            // The source is removed only after a successful copy; a failure of that unlink is
            // ignored.
            fs_unlink(from);
            return 1;
        default:
            return -1;
        }
    }
    return -1;
}

int copy_file(const char *source, const char *dest, int ofd, mode_t mode, int create_bak_dir)
{
    int ifd = cf_open(source, O_RDONLY, 0);
    if (ifd < 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "open %s", full_fname(source));
        return -1;
    }

    // Without a descriptor from the caller the destination is opened here. A busy or existing file
    // is removed first, a missing one is fine, and O_EXCL then insists on a fresh file.
    if (ofd < 0) {
        if (unlink_busy_safe(dest) != 0 && errno != ENOENT) {
            emit_sys_msg(MC_ERROR_XFER, errno, "unlink %s", full_fname(dest));
            close(ifd);
            return -1;
        }
        ofd = fs_open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, mode & 07777);
        // A missing directory on the way is created once through the backup hook; when the hook
        // fails, errno is reported as ENOENT.
        if (ofd < 0 && errno == ENOENT && create_bak_dir && make_bak_dir_hook) {
            if (make_bak_dir_hook(dest) == 0)
                ofd = fs_open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, mode & 07777);
            else
                errno = ENOENT;
        }
        if (ofd < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "open %s", full_fname(dest));
            close(ifd);
            return -1;
        }
    }

    char buf[8192];
    for (;;) {
        ssize_t n = read(ifd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            emit_sys_msg(MC_ERROR_XFER, errno, "read %s", full_fname(source));
            close(ifd);
            close(ofd);
            return -1;
        }
        if (write_all(ofd, buf, n) != n) {
            emit_sys_msg(MC_ERROR_XFER, errno, "write %s", full_fname(dest));
            close(ifd);
            close(ofd);
            return -1;
        }
    }

    // A close failure on the source is only a warning, while one on the destination fails the
    // copy.
    if (close(ifd) != 0)
        emit_sys_msg(MC_WARNING, errno, "close failed on %s", full_fname(source));
    if (close(ofd) != 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "close failed on %s", full_fname(dest));
        return -1;
    }
    return 0;
}

int set_file_mtime(const char *fname, time_t modtime, mode_t mode)
{
    // A symlink is left alone and reported with 1.
    if (S_ISLNK(mode))
        return 1;
    if (opt.verbose > 2) {
        // asctime's text already ends in a newline, so the format has none of its own.
        emit_msg(MC_INFO, "set modtime of %s to (%ld) %s", fname, static_cast<long>(modtime),
                 asctime(localtime(&modtime)));
    }
    if (opt.dry_run)
        return 0;
    struct timespec t[2];
    // The access time is set to now and the modification time to modtime with zero nanoseconds.
    t[0].tv_sec = 0;
    t[0].tv_nsec = UTIME_NOW;
    t[1].tv_sec = modtime;
    t[1].tv_nsec = 0;
    return cf_utimes(fname, t);
}

int mkdir_with_umask(const char *path)
{
    char buf[MAXPATHLEN];
    if (strlen(path) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // fs_mkdir may shorten the path in place, so it works on a copy.
    strcpy(buf, path);
    // The directory gets 0777 minus the saved umask, 0755 for a saved umask of 022; umask is then
    // reset to 0 and mkdir's errno kept.
    umask(proc.saved_umask);
    int ret = fs_mkdir(buf, 0777);
    int save_errno = errno;
    umask(0);
    errno = save_errno;
    return ret;
}

int make_parent_dirs(const char *path)
{
    char buf[MAXPATHLEN];
    // Leading slashes and "./" are skipped so the path is taken relative to the current directory.
    while (*path == '/')
        path++;
    while (path[0] == '.' && path[1] == '/') {
        path += 2;
        while (*path == '/')
            path++;
    }
    if (strlen(path) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(buf, path);

    int ret = 0, save_errno = 0;
    umask(proc.saved_umask);
    // Each element ending in '/' is created, never the last one: "./a//b/c" creates "a" and "a//b"
    // but not "c". An element that exists is fine; after a failure the loop goes on, and the errno
    // of the last failure is returned.
    for (char *p = buf; (p = strchr(p, '/')) != nullptr; p++) {
        if (p == buf || p[-1] == '/')
            continue; // repeated slash: no new element ends here
        *p = '\0';
        if (fs_mkdir(buf, 0777) != 0 && errno != EEXIST) {
            ret = -1;
            save_errno = errno;
        }
        *p = '/';
    }
    umask(0);
    if (ret)
        errno = save_errno;
    return ret;
}

int fd_set_nonblocking(int fd)
{
    int val = fcntl(fd, F_GETFL);
    if (val < 0)
        return -1;
    // F_SETFL is called only when the flag actually changes.
    if (!(val & O_NONBLOCK))
        return fcntl(fd, F_SETFL, val | O_NONBLOCK);
    return 0;
}

int fd_set_blocking(int fd)
{
    int val = fcntl(fd, F_GETFL);
    if (val < 0)
        return -1;
    if (val & O_NONBLOCK)
        return fcntl(fd, F_SETFL, val & ~O_NONBLOCK);
    return 0;
}

int fd_socket_pair(int fd[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        return -1;
    // Both ends become non-blocking; failures of those calls are ignored.
    fd_set_nonblocking(fd[0]);
    fd_set_nonblocking(fd[1]);
    return 0;
}

// F_SETLK does not wait: a range locked by another process gives false at once, and len 0 covers
// the range to the end of the file.
bool lock_byte_range(int fd, off_t offset, off_t len)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = len;
    lock.l_pid = 0;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

bool uid_by_name(const char *name, uid_t *uid_p)
{
    // A null or empty name fails without a lookup; *uid_p is written only on success.
    if (!name || !*name)
        return false;
    struct passwd *pw = getpwnam(name);
    if (!pw)
        return false;
    *uid_p = pw->pw_uid;
    return true;
}

bool gid_by_name(const char *name, gid_t *gid_p)
{
    if (!name || !*name)
        return false;
    struct group *gr = getgrnam(name);
    if (!gr)
        return false;
    *gid_p = gr->gr_gid;
    return true;
}
