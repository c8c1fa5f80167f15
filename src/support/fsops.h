// Gated file-system calls (they honour a dry run, a read-only module and
// list-only mode, so callers need no checks of their own) and the robust
// operations built on them.
#pragma once
#include <sys/types.h>
#include <sys/stat.h>
#include <cstddef>
#include <ctime>

// Set for a daemon module with "read only"; modifying calls then fail with EROFS.
extern int read_only;

int fs_unlink(const char *path);
int fs_symlink(const char *target, const char *path);
int fs_link(const char *oldpath, const char *newpath);
int fs_lchown(const char *path, uid_t uid, gid_t gid);
int fs_rmdir(const char *path);
int fs_rename(const char *oldpath, const char *newpath);
int fs_mkdir(char *path, mode_t mode); // a trailing '/' is removed first
int fs_mknod(const char *path, mode_t mode, dev_t dev);
int fs_chmod(const char *path, mode_t mode);
int fs_open(const char *path, int flags, mode_t mode);
int fs_mkstemp(char *templ, mode_t perms);
// A private scratch file of this run (the delete-delay list), mode 0600: made
// even in a dry run, refused only in a read-only module.
int fs_mkstemp_scratch(char *templ);
int fs_stat(const char *path, struct stat *st);
int fs_lstat(const char *path, struct stat *st);
int fs_fstat(int fd, struct stat *st);
off_t fs_lseek(int fd, off_t offset, int whence);

// Bytes written or a negative result; retries EINTR and short writes.
ssize_t write_all(int fd, const char *buf, size_t len);
int unlink_busy_safe(const char *path);
// 0 after a rename, 1 after a copy, -1 on failure, -2 when the copy failed.
int rename_or_copy(const char *from, const char *to, const char *partialptr, mode_t mode);
int copy_file(const char *source, const char *dest, int ofd, mode_t mode, int create_bak_dir);
// 0, -1, or 1 for a symbolic link (not touched).
int set_file_mtime(const char *fname, time_t modtime, mode_t mode);
int mkdir_with_umask(const char *path);
int make_parent_dirs(const char *path);

int fd_set_nonblocking(int fd);
int fd_set_blocking(int fd);
int fd_socket_pair(int fd[2]);
bool lock_byte_range(int fd, off_t offset, off_t len);
bool uid_by_name(const char *name, uid_t *uid_p);
bool gid_by_name(const char *name, gid_t *gid_p);

// Hooks into code that lives elsewhere; null until that code installs them.
// Create the directory of a partial file (receiver); 0 on success.
extern int (*partial_dir_create_hook)(const char *partialptr);
// Create the backup directories for a backup path (backups); 0 on success.
extern int (*make_bak_dir_hook)(const char *bak_path);
// Under --fake-super, fs_stat, fs_lstat and fs_fstat report what a file's
// stat record says it stands for (mode, device, owner); st holds the real
// status on entry. path is null for fs_fstat; follow tells that the status
// is that of the file a final symlink points to (fs_stat).
extern void (*fake_stat_hook)(const char *path, int fd, bool follow, struct stat *st);

// ---- confinement to the destination (receiving side) ----
// After dest_confine_begin(), every relative path given to the gated calls
// above (and fs_stat, fs_lstat, fs_open, fs_readlink, set_file_mtime) is
// resolved below the directory that was current then, one element at a time:
// no element but the last may be a symlink (ELOOP), so neither a symlink the
// peer planted earlier in the run nor one already in the destination can
// redirect an operation out of it, and the operation itself acts on the
// parent directory's descriptor. Under --keep-dirlinks a symlink to a
// directory that existed before confinement began is followed: on the
// destination's file system by the full-resolution change time, elsewhere
// when it is older than the second `started`. Paths that are
// absolute or begin with ".." come from the user's options and are used as
// given.
constexpr int MAXPATHLEN_CONFINE = 4096;
void dest_confine_begin(time_t started);
void dest_confine_end();
bool path_is_confined(const char *path);
// The directory dir (len bytes, relative) opened beneath root without
// following a symlink on the way; -1 with errno (ELOOP or ENOTDIR for a
// symlink, EPERM or EXDEV for a way out, ENOENT when missing).
int open_dir_beneath(int root, const char *dir, size_t len);
ssize_t fs_readlink(const char *path, char *buf, size_t size);

// The confined forms behind the wrappers (plain calls for unconfined paths).
int cf_unlink(const char *path);
int cf_rmdir(const char *path);
int cf_symlink(const char *target, const char *path);
int cf_link(const char *oldpath, const char *newpath);
int cf_lchown(const char *path, uid_t uid, gid_t gid);
int cf_rename(const char *from, const char *to);
int cf_mkdir(const char *path, mode_t mode);
int cf_mknod(const char *path, mode_t mode, dev_t dev);
int cf_chmod(const char *path, mode_t mode);           // never follows a final symlink
int cf_open(const char *path, int flags, mode_t mode); // never follows a final symlink
int cf_mkstemp(char *templ);
int cf_stat(const char *path, struct stat *st);
int cf_lstat(const char *path, struct stat *st);
ssize_t cf_readlink(const char *path, char *buf, size_t size);
int cf_utimes(const char *path, const struct timespec times[2]);
// For the calls that only take a path and do not follow a final symlink (the
// l*xattr family): a path that reaches the last element of `path` through its
// confined parent directory ("/proc/self/fd/N/name"), so that nothing on the
// way can be swapped for a symlink. Unconfined paths, and every path when
// /proc is not mounted, are copied as given. The parent's descriptor stays
// open until the next confined call. -1 with errno when the parent cannot be
// resolved or the result does not fit in size bytes. When a call on the
// result failed with ENOENT, ask again with after_enoent: a cached parent
// that was removed since is then looked up afresh (-1 with ENOENT when the
// name is simply missing).
int cf_proc_path(const char *path, char *buf, size_t size, bool after_enoent = false);
// The same for the calls that take a directory descriptor and a name: 0 with
// the confined parent's descriptor (borrowed, like the path above) and the
// last element in base (NAME_MAX + 1 bytes); 1 for an unconfined path, to be
// used as given; -1 with errno.
int cf_parent_at(const char *path, int *dirfd, char *base, bool after_enoent = false);
