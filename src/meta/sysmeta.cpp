#include "meta/sysmeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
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

// The path for an l*xattr call: through the confined parent when there is one.
bool xattr_path(const char *path, char *buf)
{
    return cf_proc_path(path, buf, PATH_BUF) == 0;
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
    char buf[PATH_BUF];
    if (!xattr_path(path, buf))
        return -1;
    return llistxattr(buf, list, size);
}

ssize_t sys_lgetxattr(const char *path, const char *name, void *value, size_t size)
{
    char buf[PATH_BUF];
    if (!xattr_path(path, buf))
        return -1;
    return lgetxattr(buf, name, value, size);
}

ssize_t sys_fgetxattr(int fd, const char *name, void *value, size_t size)
{
    return fgetxattr(fd, name, value, size);
}

int sys_lsetxattr(const char *path, const char *name, const void *value, size_t size)
{
    char buf[PATH_BUF];
    if (!xattr_path(path, buf))
        return -1;
    return lsetxattr(buf, name, value, size, 0);
}

int sys_lremovexattr(const char *path, const char *name)
{
    char buf[PATH_BUF];
    if (!xattr_path(path, buf))
        return -1;
    return lremovexattr(buf, name);
}
