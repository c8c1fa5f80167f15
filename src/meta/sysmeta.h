// The system's ACL and extended-attribute calls as the metadata code uses
// them. On the receiving side every path goes through the destination's
// confinement: the parent directories are resolved without following a
// symlink, the xattr calls never follow a final symlink, and an ACL is only
// read or written on the very object the name held when it was looked at
// (a symlink in the last place is refused with ELOOP).
#pragma once
#include <sys/acl.h>
#include <sys/types.h>
#include <cstddef>

// Largest name, value and name list the kernel handles (Linux limits).
constexpr size_t XATTR_NAME_LIMIT = 255;
constexpr size_t XATTR_VALUE_LIMIT = 65536;
constexpr size_t XATTR_LIST_LIMIT = 65536;

// ACLs; null or -1 with errno like the library calls they stand for.
acl_t sys_acl_get_file(const char *path, acl_type_t type);
int sys_acl_set_file(const char *path, acl_type_t type, acl_t acl);
int sys_acl_delete_def_file(const char *path);
// True for the errors that mean "this file system has no ACLs".
bool no_acl_syscall_error(int err);

// Extended attributes, never following a final symlink.
ssize_t sys_llistxattr(const char *path, char *list, size_t size);
ssize_t sys_lgetxattr(const char *path, const char *name, void *value, size_t size);
ssize_t sys_fgetxattr(int fd, const char *name, void *value, size_t size);
// The same, of the file a final symlink points to.
ssize_t sys_getxattr(const char *path, const char *name, void *value, size_t size);
int sys_lsetxattr(const char *path, const char *name, const void *value, size_t size);
int sys_lremovexattr(const char *path, const char *name);
