// Path names: normalising, confining client paths inside a module, tracking
// the current directory for messages, joining names and symlink safety.
#pragma once
#include <cstddef>
#include <sys/param.h>

#ifndef MAXPATHLEN
#define MAXPATHLEN 4096
#endif

enum {
    CP_KEEP_DOT_DIRS = 1,
    CP_KEEP_TRAILING_SLASH = 2,
    CP_DROP_TRAILING_DOT = 4,
    CP_COLLAPSE_DOTDOT = 8,
};
enum { SZ_KEEP_DOT_DIRS = 1 };

// The current directory as last set by change_dir, cleaned.
extern char current_dir[MAXPATHLEN];
extern unsigned int current_dir_len;
// Length of the module root inside current_dir (daemon); 0 outside a module.
extern unsigned int module_root_len;
// Depth of current_dir below the module root, kept while client paths are sanitized.
extern int current_dir_depth;
// Client paths are confined inside the module (a daemon module that is not chrooted).
extern int sanitize_paths;
// Name of the daemon module in force, or null outside a module.
extern const char *module_name_for_messages;
// Root directory of the daemon module, used by sanitize_path when no root is given.
extern const char *module_dir;

// In place; returns the new length.
int clean_path(char *path, int flags);
// Confines `p` (relative to `rootdir`, or the module root when null) and
// returns dest, a new allocation when dest is null, or null when the result
// would not fit in MAXPATHLEN.
char *sanitize_path(char *dest, const char *p, const char *rootdir, int depth, int flags);
// True on success; errno is set otherwise.
bool change_dir(const char *dir, int set_path_only);
// Quoted full name of a path for messages; valid until the next call.
char *full_fname(const char *fn);
// Length the joined result would have (compare with destsize for overflow).
size_t join_path(char *dest, size_t destsize, const char *p1, const char *p2);
// Concatenates strings up to a null argument; returns their total length.
size_t join_strings(char *dest, size_t destsize, ...) __attribute__((sentinel));
int count_path_elements(const char *p);
// True when the symlink at `link_path` pointing to `target` could leave the tree.
bool symlink_escapes(const char *target, const char *link_path);
