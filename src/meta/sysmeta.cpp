#include "meta/sysmeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "support/fsops.h"

namespace {

constexpr size_t PATH_BUF = MAXPATHLEN_CONFINE + 64;

// The object a confined path names, held open without following a final
// symlink, so that the path-only ACL calls act on it through its /proc name
// and not on whatever the name may point to by then. Unconfined paths are
// used as given.
class pinned_path {
  public:
    explicit pinned_path(const char *path) : given_(path)
    {
        if (!path_is_confined(path))
            return;
        char via[PATH_BUF];
        if (cf_proc_path(path, via, sizeof via) < 0) {
            failed_ = true;
            return;
        }
        if (via[0] != '/') // no /proc: nothing better than the name
            return;
        fd_ = open(via, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT && cf_proc_path(path, via, sizeof via, true) == 0)
            fd_ = open(via, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) < 0) {
            failed_ = true;
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            failed_ = true;
            errno = ELOOP;
            return;
        }
        snprintf(buf_, sizeof buf_, "/proc/self/fd/%d", fd_);
    }
    ~pinned_path()
    {
        if (fd_ >= 0) {
            int e = errno;
            close(fd_);
            errno = e;
        }
    }
    pinned_path(const pinned_path &) = delete;
    pinned_path &operator=(const pinned_path &) = delete;

    bool ok() const { return !failed_; }
    const char *path() const { return fd_ >= 0 ? buf_ : given_; }

  private:
    const char *given_;
    int fd_ = -1;
    bool failed_ = false;
    char buf_[40];
};

// An l*xattr call through the confined parent when there is one; once more
// with a fresh parent when the cached one was removed since.
template <class Call> ssize_t via_proc(const char *path, Call call)
{
    char buf[PATH_BUF];
    if (cf_proc_path(path, buf, sizeof buf) < 0)
        return -1;
    ssize_t ret = call(buf);
    if (ret < 0 && errno == ENOENT && buf[0] == '/' && path[0] != '/') {
        if (cf_proc_path(path, buf, sizeof buf, true) < 0)
            return -1;
        ret = call(buf);
    }
    return ret;
}

// The attribute calls that take a directory and a name (Linux 6.13 on) save
// the walk through /proc; the numbers are the same on every architecture.
constexpr long NR_setxattrat = 463, NR_getxattrat = 464, NR_listxattrat = 465, NR_removexattrat = 466;
struct xattr_args {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

bool have_xattrat()
{
    // Probed once: a sandbox may refuse unknown calls with an error that
    // the calls themselves can also give.
    static const bool have = syscall(NR_listxattrat, AT_FDCWD, ".", 0, nullptr, 0) >= 0;
    return have;
}

// path's attributes through its confined parent: with the *at call when the
// kernel has it, else through /proc; unconfined paths as given.
template <class At, class Plain> ssize_t confined(const char *path, At at, Plain plain)
{
    if (!path_is_confined(path))
        return plain(path);
    if (!have_xattrat())
        return via_proc(path, plain);
    char base[NAME_MAX + 1];
    int dirfd;
    if (cf_parent_at(path, &dirfd, base) < 0)
        return -1;
    ssize_t ret = at(dirfd, base);
    if (ret < 0 && errno == ENOENT) {
        if (cf_parent_at(path, &dirfd, base, true) < 0)
            return -1;
        ret = at(dirfd, base);
    }
    return ret;
}

} // namespace

bool no_acl_syscall_error(int err)
{
    return err == ENOTSUP || err == ENOSYS;
}

acl_t sys_acl_get_file(const char *path, acl_type_t type)
{
    pinned_path p(path);
    if (!p.ok())
        return nullptr;
    return acl_get_file(p.path(), type);
}

int sys_acl_set_file(const char *path, acl_type_t type, acl_t acl)
{
    pinned_path p(path);
    if (!p.ok())
        return -1;
    return acl_set_file(p.path(), type, acl);
}

int sys_acl_delete_def_file(const char *path)
{
    pinned_path p(path);
    if (!p.ok())
        return -1;
    return acl_delete_def_file(p.path());
}

ssize_t sys_llistxattr(const char *path, char *list, size_t size)
{
    return confined(
        path,
        [&](int fd, const char *n) {
            return syscall(NR_listxattrat, fd, n, AT_SYMLINK_NOFOLLOW, list, size);
        },
        [&](const char *p) { return llistxattr(p, list, size); });
}

ssize_t sys_lgetxattr(const char *path, const char *name, void *value, size_t size)
{
    return confined(
        path,
        [&](int fd, const char *n) {
            xattr_args args{(uint64_t)(uintptr_t)value, (uint32_t)size, 0};
            return syscall(NR_getxattrat, fd, n, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
        },
        [&](const char *p) { return lgetxattr(p, name, value, size); });
}

ssize_t sys_getxattr(const char *path, const char *name, void *value, size_t size)
{
    return confined(
        path,
        [&](int fd, const char *n) {
            xattr_args args{(uint64_t)(uintptr_t)value, (uint32_t)size, 0};
            return syscall(NR_getxattrat, fd, n, 0, name, &args, sizeof args);
        },
        [&](const char *p) { return getxattr(p, name, value, size); });
}

ssize_t sys_fgetxattr(int fd, const char *name, void *value, size_t size)
{
    return fgetxattr(fd, name, value, size);
}

int sys_lsetxattr(const char *path, const char *name, const void *value, size_t size)
{
    return (int)confined(
        path,
        [&](int fd, const char *n) {
            xattr_args args{(uint64_t)(uintptr_t)value, (uint32_t)size, 0};
            return syscall(NR_setxattrat, fd, n, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
        },
        [&](const char *p) { return (ssize_t)lsetxattr(p, name, value, size, 0); });
}

int sys_lremovexattr(const char *path, const char *name)
{
    return (int)confined(
        path,
        [&](int fd, const char *n) { return syscall(NR_removexattrat, fd, n, AT_SYMLINK_NOFOLLOW, name); },
        [&](const char *p) { return (ssize_t)lremovexattr(p, name); });
}
