// Confinement of the receiving side's file operations to the destination.
//
// The names the receiving side acts on come from the peer. A name is checked
// when it arrives (no "..", not absolute), but that alone does not stop a
// write from leaving the destination: an earlier entry of the same list may
// have made "evil" a symlink to some other directory, after which "evil/x"
// lands there; or the destination already holds such a symlink. So, once
// confinement has begun, every relative path handed to the gated calls is
// resolved from the destination's descriptor one element at a time, never
// following a symlink on the way, and the operation itself is done relative
// to the parent directory's descriptor (the *at calls), so that nothing can
// redirect it between the check and the act.
#include "support/fsops.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "support/settings.h"

static int dest_confined = 0;

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 // the same number on every Linux architecture
#endif

namespace {

int root_fd = -1;
time_t run_start = 0;
// The run's start on the destination's own clock: the change time of a file
// made (and never named) there when confinement began, and that file
// system's device. tv_sec -1 when no such file could be made.
struct timespec fs_run_start = {-1, 0};
dev_t fs_run_start_dev = 0;
bool have_openat2 = true;

// The two most recently resolved parent directories. A rename resolves two
// parents, and both must stay valid while it runs.
struct dir_slot {
    char path[MAXPATHLEN_CONFINE];
    int fd = -1;
    unsigned long used = 0;
};
dir_slot slots[2];
unsigned long tick = 0;

void drop_slot(dir_slot &s)
{
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    s.path[0] = '\0';
}

// Whether a symlink with this status was there before the run began. A link
// made by the run itself has a change time from after the start on the same
// clock and at the same resolution as the start's own file; on another file
// system (whose clock resolution may be coarser) only whole seconds before
// the run's start count.
bool predates_run(const struct stat &st)
{
    if (fs_run_start.tv_sec >= 0 && st.st_dev == fs_run_start_dev) {
        return st.st_ctim.tv_sec < fs_run_start.tv_sec ||
               (st.st_ctim.tv_sec == fs_run_start.tv_sec && st.st_ctim.tv_nsec < fs_run_start.tv_nsec);
    }
    return st.st_ctime < run_start;
}

// A symlink the user had before this run began (and so not one the peer
// could have planted) may be followed under --keep-dirlinks.
bool user_dirlink(int dirfd, const char *name)
{
    struct stat st;
    return opt.keep_dirlinks > 0 && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode) && predates_run(st);
}

// Takes the start of the run from the destination's own clock: a file made
// in it and never named gets its change time, which any link made from now
// on cannot precede. Only needed when directory links may be followed.
void note_fs_run_start()
{
    fs_run_start = {-1, 0};
    if (opt.keep_dirlinks <= 0 || root_fd < 0)
        return;
    int fd = openat(root_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return; // a file system without unnamed files: whole seconds, then
    // Kernels with fine-grained change times hand one out to a file whose
    // time was looked at: changing it again after a look puts the start
    // strictly after anything made before, even within one clock tick.
    struct stat st;
    if (fstat(fd, &st) == 0 && fchmod(fd, 0600) == 0 && fstat(fd, &st) == 0) {
        fs_run_start = st.st_ctim;
        fs_run_start_dev = st.st_dev;
    }
    close(fd);
}

// One element at a time from root; the user's own directory links are
// followed only below the destination.
int walk_dir(int root, const char *dir, size_t len)
{
    const bool user_links = root == root_fd;
    int fd = root;
    size_t i = 0;
    char comp[NAME_MAX + 1];
    while (i < len) {
        while (i < len && dir[i] == '/')
            i++;
        size_t j = i;
        while (j < len && dir[j] != '/')
            j++;
        if (j == i)
            break;
        size_t n = j - i;
        int err = 0, nfd = -1;
        if (n > NAME_MAX) {
            err = ENAMETOOLONG;
        } else {
            memcpy(comp, dir + i, n);
            comp[n] = '\0';
        }
        i = j;
        if (!err && !strcmp(comp, "."))
            continue;
        if (!err && !strcmp(comp, "..")) {
            err = EPERM;
        } else if (!err) {
            nfd = openat(fd, comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (nfd < 0 && user_links && (errno == ELOOP || errno == ENOTDIR) && user_dirlink(fd, comp))
                nfd = openat(fd, comp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (nfd < 0)
                err = errno;
        }
        if (fd != root)
            close(fd);
        if (err) {
            errno = err;
            return -1;
        }
        fd = nfd;
    }
    return fd == root ? fcntl(root, F_DUPFD_CLOEXEC, 0) : fd;
}

int open_dir(int root, const char *dir, size_t len)
{
    if (len >= MAXPATHLEN_CONFINE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (have_openat2 && !(root == root_fd && opt.keep_dirlinks > 0)) {
        char buf[MAXPATHLEN_CONFINE];
        memcpy(buf, dir, len);
        buf[len] = '\0';
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = syscall(SYS_openat2, root, buf, &how, sizeof how);
        if (fd >= 0)
            return (int)fd;
        if (errno != ENOSYS && errno != E2BIG && errno != EINVAL)
            return -1;
        have_openat2 = false;
    }
    return walk_dir(root, dir, len);
}

bool dir_removed(int fd)
{
    struct stat st;
    return fstat(fd, &st) < 0 || st.st_nlink == 0;
}

// The descriptor of the directory dir[0..len), cached; borrowed by the caller.
// *cached tells that it came from the cache without a check: a directory
// removed since (by us or the other process) keeps its descriptor, but every
// name looked up or made in it then fails with ENOENT, which is when the
// caller asks refresh() for a new one. With check set (an operation on the
// directory itself) a removed directory is noticed here.
int parent_fd(const char *dir, size_t len, bool check, bool *cached)
{
    *cached = false;
    if (len >= MAXPATHLEN_CONFINE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (dir_slot &s : slots) {
        if (s.fd >= 0 && strlen(s.path) == len && !memcmp(s.path, dir, len)) {
            if (!check || !dir_removed(s.fd)) {
                s.used = ++tick;
                *cached = !check;
                return s.fd;
            }
            drop_slot(s);
        }
    }
    int fd = open_dir(root_fd, dir, len);
    if (fd < 0)
        return -1;
    dir_slot &victim = slots[0].used <= slots[1].used ? slots[0] : slots[1];
    drop_slot(victim);
    memcpy(victim.path, dir, len);
    victim.path[len] = '\0';
    victim.fd = fd;
    victim.used = ++tick;
    return fd;
}

// Parent descriptor and last element of a confined path.
struct cref {
    int fd;
    bool cached; // unchecked cache hit
    char base[NAME_MAX + 1];
};

int resolve(const char *path, cref *r)
{
    size_t plen = strlen(path);
    while (plen > 1 && path[plen - 1] == '/')
        plen--;
    const char *slash = (const char *)memrchr(path, '/', plen);
    const char *base = slash ? slash + 1 : path;
    size_t blen = plen - (size_t)(base - path);
    if (blen > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (blen == 0) {
        strcpy(r->base, ".");
    } else {
        memcpy(r->base, base, blen);
        r->base[blen] = '\0';
    }
    if (!strcmp(r->base, "..")) {
        errno = EPERM;
        return -1;
    }
    r->cached = false;
    if (!slash) {
        r->fd = root_fd;
        return 0;
    }
    // "." names the parent itself, which no failing lookup would reveal as removed.
    r->fd = parent_fd(path, (size_t)(slash - path), !strcmp(r->base, "."), &r->cached);
    return r->fd < 0 ? -1 : 0;
}

// After an operation failed with ENOENT: when the cached parent was removed
// since, drop it and resolve path afresh (true: try again). Otherwise false
// with errno left at ENOENT.
bool refresh(const char *path, cref *r)
{
    if (!r->cached || !dir_removed(r->fd)) {
        errno = ENOENT;
        return false;
    }
    for (dir_slot &s : slots) {
        if (s.fd == r->fd)
            drop_slot(s);
    }
    return resolve(path, r) == 0;
}

void forget_dirs()
{
    for (dir_slot &s : slots)
        drop_slot(s);
}

// Drop cached directories at or below path.
void forget_dirs_under(const char *path)
{
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        len--;
    for (dir_slot &s : slots) {
        if (s.fd >= 0 && !strncmp(s.path, path, len) && (s.path[len] == '\0' || s.path[len] == '/'))
            drop_slot(s);
    }
}

// chmod of the last element without following a symlink there. The kernel's
// flag-taking call does it in one step; older kernels make the C library go
// through an O_PATH descriptor.
int chmod_nofollow(int dirfd, const char *name, mode_t mode)
{
    static bool have_fchmodat2 = true;
    if (have_fchmodat2) {
        long r = syscall(SYS_fchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
        if (r == 0)
            return 0;
        if (errno == ENOSYS)
            have_fchmodat2 = false;
        else if (errno != EPERM) // a sandbox may refuse unknown calls with EPERM
            return -1;
    }
    return fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
}

} // namespace

void dest_confine_begin(time_t started)
{
    if (root_fd >= 0)
        close(root_fd);
    forget_dirs();
    root_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    run_start = started;
    note_fs_run_start();
    dest_confined = root_fd >= 0;
}

void dest_confine_end()
{
    forget_dirs();
    if (root_fd >= 0)
        close(root_fd);
    root_fd = -1;
    dest_confined = 0;
}

int open_dir_beneath(int root, const char *dir, size_t len)
{
    return open_dir(root, dir, len);
}

bool path_is_confined(const char *path)
{
    if (!dest_confined || !path || *path == '/')
        return false;
    // Leading ".." elements name places the user chose in an option
    // (--temp-dir=../tmp, --partial-dir=../p); names from the peer never
    // have them.
    return !(path[0] == '.' && path[1] == '.' && (path[2] == '/' || path[2] == '\0'));
}

#define CONFINED(path, plain, r, at_call)                                                                    \
    do {                                                                                                     \
        if (!path_is_confined(path))                                                                         \
            return (plain);                                                                                  \
        cref r;                                                                                              \
        if (resolve((path), &r) < 0)                                                                         \
            return -1;                                                                                       \
        auto ret_ = (at_call);                                                                               \
        if (ret_ < 0 && errno == ENOENT && refresh((path), &r))                                              \
            ret_ = (at_call);                                                                                \
        return ret_;                                                                                         \
    } while (0)

int cf_unlink(const char *path)
{
    CONFINED(path, unlink(path), r, unlinkat(r.fd, r.base, 0));
}
int cf_rmdir(const char *path)
{
    forget_dirs();
    CONFINED(path, rmdir(path), r, unlinkat(r.fd, r.base, AT_REMOVEDIR));
}
int cf_symlink(const char *target, const char *path)
{
    CONFINED(path, symlink(target, path), r, symlinkat(target, r.fd, r.base));
}
int cf_lchown(const char *path, uid_t uid, gid_t gid)
{
    CONFINED(path, lchown(path, uid, gid), r, fchownat(r.fd, r.base, uid, gid, AT_SYMLINK_NOFOLLOW));
}
int cf_mkdir(const char *path, mode_t mode)
{
    CONFINED(path, mkdir(path, mode), r, mkdirat(r.fd, r.base, mode));
}
int cf_mknod(const char *path, mode_t mode, dev_t dev)
{
    CONFINED(path, mknod(path, mode, dev), r, mknodat(r.fd, r.base, mode, dev));
}
int cf_stat(const char *path, struct stat *st)
{
    CONFINED(path, stat(path, st), r, fstatat(r.fd, r.base, st, 0));
}
int cf_lstat(const char *path, struct stat *st)
{
    CONFINED(path, lstat(path, st), r, fstatat(r.fd, r.base, st, AT_SYMLINK_NOFOLLOW));
}
ssize_t cf_readlink(const char *path, char *buf, size_t size)
{
    CONFINED(path, readlink(path, buf, size), r, readlinkat(r.fd, r.base, buf, size));
}

int cf_chmod(const char *path, mode_t mode)
{
    if (!path_is_confined(path))
        return chmod(path, mode);
    cref r;
    if (resolve(path, &r) < 0)
        return -1;
    // A symlink in the last place is refused rather than followed.
    int ret = chmod_nofollow(r.fd, r.base, mode);
    if (ret < 0 && errno == ENOENT && refresh(path, &r))
        ret = chmod_nofollow(r.fd, r.base, mode);
    return ret;
}

int cf_utimes(const char *path, const struct timespec times[2])
{
    CONFINED(path, utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW), r,
             utimensat(r.fd, r.base, times, AT_SYMLINK_NOFOLLOW));
}

int cf_open(const char *path, int flags, mode_t mode)
{
    CONFINED(path, open(path, flags, mode), r, openat(r.fd, r.base, flags | O_NOFOLLOW, mode));
}

// An operation on two paths, each resolved when confined. If it fails with
// ENOENT because a cached parent was removed since, both are resolved afresh
// and it runs once more.
template <typename Op> int two_paths(const char *p1, const char *p2, Op op)
{
    const bool c1 = path_is_confined(p1), c2 = path_is_confined(p2);
    for (int attempt = 0;; attempt++) {
        cref a{AT_FDCWD, false, {}}, b{AT_FDCWD, false, {}};
        if (c1 && resolve(p1, &a) < 0)
            return -1;
        if (c2 && resolve(p2, &b) < 0)
            return -1;
        int ret = op(a.fd, c1 ? a.base : p1, b.fd, c2 ? b.base : p2);
        if (ret == 0 || errno != ENOENT || attempt)
            return ret;
        if (!(a.cached && dir_removed(a.fd)) && !(b.cached && dir_removed(b.fd))) {
            errno = ENOENT;
            return ret;
        }
        forget_dirs();
    }
}

int cf_rename(const char *from, const char *to)
{
    if (!path_is_confined(from) && !path_is_confined(to))
        return rename(from, to);
    int ret = two_paths(from, to, [](int fd1, const char *n1, int fd2, const char *n2) {
        return renameat(fd1, n1, fd2, n2);
    });
    // A renamed (or replaced) directory would leave a cached descriptor
    // under a stale name; a renamed file leaves the cache as it was.
    int saved = errno;
    forget_dirs_under(from);
    forget_dirs_under(to);
    errno = saved;
    return ret;
}

int cf_link(const char *oldpath, const char *newpath)
{
    if (!path_is_confined(oldpath) && !path_is_confined(newpath))
        return link(oldpath, newpath);
    return two_paths(oldpath, newpath, [](int fd1, const char *n1, int fd2, const char *n2) {
        return linkat(fd1, n1, fd2, n2, 0);
    });
}

namespace {
bool proc_fd_usable()
{
    static int usable = -1;
    if (usable < 0)
        usable = access("/proc/self/fd", X_OK) == 0;
    return usable;
}
} // namespace

int cf_parent_at(const char *path, int *dirfd, char *base, bool after_enoent)
{
    if (!path_is_confined(path))
        return 1;
    cref r;
    if (resolve(path, &r) < 0)
        return -1;
    if (after_enoent && !refresh(path, &r))
        return -1;
    *dirfd = r.fd;
    memcpy(base, r.base, strlen(r.base) + 1);
    return 0;
}

int cf_proc_path(const char *path, char *buf, size_t size, bool after_enoent)
{
    int n;
    if (!path_is_confined(path) || !proc_fd_usable()) {
        n = snprintf(buf, size, "%s", path);
    } else {
        cref r;
        if (resolve(path, &r) < 0)
            return -1;
        if (after_enoent && !refresh(path, &r))
            return -1;
        n = snprintf(buf, size, "/proc/self/fd/%d/%s", r.fd, r.base);
    }
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// mkstemp relative to the parent's descriptor; the six X of the template
// are replaced in place like mkstemp does.
int cf_mkstemp(char *templ)
{
    if (!path_is_confined(templ))
        return mkstemp(templ);
    size_t len = strlen(templ);
    if (len < 6 || strcmp(templ + len - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    cref r;
    if (resolve(templ, &r) < 0)
        return -1;
    size_t blen = strlen(r.base);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937_64 rng{std::random_device{}() ^ (uint64_t)getpid() << 32};
    for (int tries = 0; tries < 1000; tries++) {
        for (int k = 0; k < 6; k++) {
            char c = letters[rng() % (sizeof letters - 1)];
            templ[len - 6 + k] = c;
            r.base[blen - 6 + k] = c;
        }
        int fd = openat(r.fd, r.base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == ENOENT && refresh(templ, &r))
            fd = openat(r.fd, r.base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}
