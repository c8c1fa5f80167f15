/*
 * Normalises path names and keeps a record of the current directory for messages. clean_path
 * rewrites a path in place. sanitize_path rebuilds a client path under a root so that ".." cannot
 * climb further than allowed. change_dir fills current_dir from getcwd on first use, then replaces
 * or extends it on each call and cleans it with clean_path. When sanitize_paths is set, change_dir
 * also stores the depth below the module root in current_dir_depth. full_fname reads current_dir,
 * module_root_len and module_name_for_messages to quote names, and the joining helpers truncate to
 * the buffer but return the untruncated length.
 */
#include "support/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/pool.h"

char current_dir[MAXPATHLEN];
unsigned int current_dir_len = 0;
unsigned int module_root_len = 0;
int current_dir_depth = 0;
int sanitize_paths = 0;
const char *module_name_for_messages = nullptr;
const char *module_dir = nullptr;

namespace {
// Stays false until change_dir first fills current_dir from getcwd; full_fname triggers that fill
// as well.
bool current_dir_known = false;

inline bool is_dot(const char *f, size_t len)
{
    return len == 1 && f[0] == '.';
}
inline bool is_dotdot(const char *f, size_t len)
{
    return len == 2 && f[0] == '.' && f[1] == '.';
}

// Removes the last element written in [limit, t) together with the '/' that
// precedes it; returns the new end and whether the element was ".".
char *drop_last_element(char *t, char *limit, bool *was_dot)
{
    char *s = t;
    while (s > limit && s[-1] != '/')
        s--;
    *was_dot = (t - s == 1 && *s == '.');
    // The '/' before the element is removed too, except when the element starts at limit, so with
    // limit just past a leading '/', "/a" shrinks to "/".
    if (s > limit && s[-1] == '/')
        s--;
    return s;
}

// Reading runs ahead of writing in the same buffer, so source and destination may overlap, hence
// memmove.
inline char *put_element(char *t, char *base, const char *f, size_t len)
{
    if (t > base && t[-1] != '/')
        *t++ = '/';
    memmove(t, f, len);
    return t + len;
}
} // namespace

// Reads with f and writes with t in one buffer; each element after the first had at least one '/'
// before it in the input and gets at most one in the output, so t never passes f. With
// CP_COLLAPSE_DOTDOT, "a/./b/../c" gives "a/c".
int clean_path(char *name, int flags)
{
    if (!name)
        return 0;
    char *t = name;
    const char *f = name;
    size_t in_len = strlen(name);
    // Recorded before the buffer is rewritten; a lone "/" does not count as having a trailing
    // slash.
    bool trailing_slash = in_len > 1 && name[in_len - 1] == '/';
    bool anchored = *f == '/';

    if (anchored)
        *t++ = *f++;
    else if ((flags & CP_KEEP_DOT_DIRS) && f[0] == '.' && f[1] == '/') {
        t += 2;
        f += 2;
    }
    char *limit = t; // a ".." never removes anything before this

    while (*f) {
        if (*f == '/') {
            f++;
            continue;
        }
        const char *e = f;
        while (*e && *e != '/')
            e++;
        size_t len = e - f;
        const char *n = e;
        while (*n == '/')
            n++;
        bool last = !*n;

        if (is_dot(f, len)) {
            // A "." is skipped unless CP_KEEP_DOT_DIRS keeps it, and even then a final "." goes
            // when CP_DROP_TRAILING_DOT is set; a kept "." is copied below like a name, as is ".."
            // without CP_COLLAPSE_DOTDOT.
            if (!(flags & CP_KEEP_DOT_DIRS) || (last && (flags & CP_DROP_TRAILING_DOT))) {
                f = e;
                continue;
            }
        } else if (is_dotdot(f, len) && (flags & CP_COLLAPSE_DOTDOT)) {
            bool removed_real = false, was_dot = true;
            // Kept "." elements are dropped on the way back until a real element goes, so "a/./.."
            // with CP_KEEP_DOT_DIRS empties and ends as ".".
            while (t > limit && was_dot) {
                t = drop_last_element(t, limit, &was_dot);
                removed_real = !was_dot;
            }
            // When anchored, ".." at the root is simply dropped: "/../x" becomes "/x".
            if (!removed_real && !anchored) {
                // Nothing left to climb out of: keep it, and fence it off.
                t = put_element(t, name, f, len);
                limit = t;
            }
            f = e;
            continue;
        }
        t = put_element(t, name, f, len);
        f = e;
    }

    if ((flags & CP_KEEP_TRAILING_SLASH) && trailing_slash && t > name && t[-1] != '/')
        *t++ = '/';
    // An empty result becomes ".", so a non-null name always yields a length of at least 1.
    if (t == name)
        *t++ = '.';
    *t = '\0';
    return static_cast<int>(t - name);
}

// Unlike clean_path, ".." always collapses, and once nothing is left to remove it is kept only
// while depth lasts, each kept ".." spending one level. Thus "../../x" gives "../x" at depth 1 and
// "x" at depth 0, and "/etc/f" under rootdir "/m" gives "/m/etc/f".
char *sanitize_path(char *dest, const char *p, const char *rootdir, int depth, int flags)
{
    bool drop_dot_dirs = opt.relative_paths <= 0 || !(flags & SZ_KEEP_DOT_DIRS);
    size_t rlen = 0;

    // When dest is p, nothing is prefixed and a leading '/' is skipped by the loop, so the result
    // is relative.
    if (dest != p) {
        size_t plen = strlen(p);
        if (*p == '/') {
            if (!rootdir)
                rootdir = module_dir ? module_dir : "";
            rlen = strlen(rootdir);
            depth = 0;
            p++;
            plen--;
        }
        // Room for root, added separator, path and NUL; an allocated buffer gets at least 2 bytes
        // so "." fits.
        size_t need = rlen + 1 + plen + 1;
        if (dest) {
            if (need > MAXPATHLEN)
                return nullptr;
        } else if (!(dest = static_cast<char *>(alloc_array(need < 2 ? 2 : need, 1, false))))
            out_of_memory("sanitize_path");
        if (rlen) {
            // A one-byte root that is not "/" still needs its separator.
            memcpy(dest, rootdir, rlen);
            if (rootdir[rlen - 1] != '/')
                dest[rlen++] = '/';
        }
    }

    char *base = dest + rlen;
    char *start = base; // nothing before this may be removed by ".."
    char *t = base;
    while (*p) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char *e = p;
        while (*e && *e != '/')
            e++;
        size_t len = e - p;
        if (is_dot(p, len) && drop_dot_dirs) {
            p = e;
            continue;
        }
        if (is_dotdot(p, len)) {
            bool removed_real = false, was_dot = true;
            while (t > start && was_dot) {
                t = drop_last_element(t, start, &was_dot);
                removed_real = !was_dot;
            }
            if (!removed_real && depth > 0) {
                depth--;
                t = put_element(t, base, p, len);
                start = t;
            }
            p = e;
            continue;
        }
        t = put_element(t, base, p, len);
        p = e;
    }
    // Nothing was written at all (no root and an empty path), so the result is ".".
    if (t == dest)
        *t++ = '.';
    else if (t == base && t - dest > 1 && t[-1] == '/' && rootdir[strlen(rootdir) - 1] != '/')
        t--; // only the root prefix is left: drop the separator added after it
    *t = '\0';
    return dest;
}

// With set_path_only only current_dir changes. A relative dir is appended to current_dir and chdir
// gets that whole path; the result is then cleaned, so "a/../b" under "/srv" leaves "/srv/b".
bool change_dir(const char *dir, int set_path_only)
{
    if (!current_dir_known) {
        if (!getcwd(current_dir, sizeof current_dir)) {
            emit_sys_msg(MC_ERROR, errno, "getcwd()");
            exit_cleanup(XC_FILESELECT);
        }
        current_dir_len = strlen(current_dir);
        current_dir_known = true;
    }
    if (!dir)
        return true;

    size_t len = strlen(dir);
    if (len == 1 && *dir == '.')
        return true;

    if (*dir == '/') {
        if (len >= MAXPATHLEN) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (!set_path_only && chdir(dir) != 0)
            return false;
        memcpy(current_dir, dir, len + 1);
        current_dir_len = len;
    } else {
        unsigned int save_len = current_dir_len;
        if (current_dir_len + 1 + len >= MAXPATHLEN) {
            errno = ENAMETOOLONG;
            return false;
        }
        current_dir[current_dir_len++] = '/';
        memcpy(current_dir + current_dir_len, dir, len + 1);
        current_dir_len += len;
        // On failure current_dir is cut back to its old length and errno from chdir is kept.
        if (!set_path_only && chdir(current_dir) != 0) {
            int save_errno = errno;
            current_dir_len = save_len;
            current_dir[save_len] = '\0';
            errno = save_errno;
            return false;
        }
    }

    // clean_path drops "." and ".." elements and any trailing slash, and returns the new length.
    current_dir_len = clean_path(current_dir, CP_COLLAPSE_DOTDOT);
    if (sanitize_paths) {
        // Cleaning may leave current_dir shorter than the module root; clamping keeps the depth
        // count inside the string.
        if (module_root_len > current_dir_len)
            module_root_len = current_dir_len;
        current_dir_depth = count_path_elements(current_dir + module_root_len);
    }
    if (opt.verbose > 4 && !set_path_only)
        emit_msg(MC_INFO, "[%s] change_dir(%s)\n", role_name(), current_dir);
    return true;
}

// The result is freed at the start of the next call. With current_dir "/srv/m/sub",
// module_root_len 6 and fn "f", it gives "/sub/f" in quotes; when current_dir equals the root,
// only "f".
char *full_fname(const char *fn)
{
    static char *result = nullptr;
    free(result);
    result = nullptr;
    if (!fn)
        fn = "";

    const char *p1, *p2;
    if (*fn == '/')
        p1 = p2 = "";
    else {
        if (!current_dir_known)
            change_dir(nullptr, 0);
        p1 = current_dir + (module_root_len <= current_dir_len ? module_root_len : current_dir_len);
        const char *s = p1;
        while (*s == '/')
            s++;
        // No separator when p1 holds only slashes, so current_dir "/" outside a module gives "/f",
        // not "//f".
        p2 = *s ? "/" : "";
    }
    const char *m1 = "", *m2 = "", *m3 = "";
    if (module_name_for_messages) {
        m1 = " (in ";
        m2 = module_name_for_messages;
        m3 = ")";
    }
    if (asprintf(&result, "\"%s%s%s\"%s%s%s", p1, p2, fn, m1, m2, m3) < 0) {
        result = nullptr;
        out_of_memory("full_fname");
    }
    return result;
}

// Copies at most destsize - 1 bytes and always NUL-terminates when destsize is nonzero; a return
// of destsize or more means truncation, e.g. "a" and "b" with destsize 3 give "a/" and return 3.
size_t join_path(char *dest, size_t destsize, const char *p1, const char *p2)
{
    size_t len1 = strlen(p1), len2 = strlen(p2);
    // The '/' is added only after a nonempty p1 not already ending in one; an empty p1 yields p2
    // unchanged.
    bool slash = len1 && p1[len1 - 1] != '/';
    size_t total = len1 + (slash ? 1 : 0) + len2;
    if (destsize) {
        size_t pos = 0, room = destsize - 1;
        auto put = [&](const char *s, size_t n) {
            size_t k = n < room - pos ? n : room - pos;
            memcpy(dest + pos, s, k);
            pos += k;
        };
        put(p1, len1);
        if (slash)
            put("/", 1);
        put(p2, len2);
        dest[pos] = '\0';
    }
    return total;
}

// Same truncation rule as join_path; the argument list must end with a null pointer.
size_t join_strings(char *dest, size_t destsize, ...)
{
    va_list ap;
    va_start(ap, destsize);
    size_t total = 0, pos = 0;
    const char *s;
    while ((s = va_arg(ap, const char *)) != nullptr) {
        size_t n = strlen(s);
        total += n;
        if (destsize && pos < destsize - 1) {
            size_t k = n < destsize - 1 - pos ? n : destsize - 1 - pos;
            memcpy(dest + pos, s, k);
            pos += k;
        }
    }
    va_end(ap);
    if (destsize)
        dest[pos] = '\0';
    return total;
}

int count_path_elements(const char *p)
{
    int cnt = 0;
    while (*p) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char *e = p;
        while (*e && *e != '/')
            e++;
        // ".." counts as an element and "." does not, so "a/./b//" gives 2.
        if (!is_dot(p, e - p))
            cnt++;
        p = e;
    }
    return cnt;
}

// Takes the link's depth from link_path, then walks target and reports an escape once its ".."
// elements climb above that depth. For link "a/b/l" (depth 2), "../../x" stays inside but
// "../../../x" escapes. An empty or absolute target always counts as escaping.
bool symlink_escapes(const char *target, const char *link_path)
{
    if (!target || !*target || *target == '/')
        return true;

    int depth = 0;
    const char *last_slash = strrchr(link_path, '/');
    if (last_slash) {
        for (const char *p = link_path; p < last_slash;) {
            if (*p == '/') {
                p++;
                continue;
            }
            const char *e = p;
            while (e < last_slash && *e != '/')
                e++;
            // A ".." in the link's own path resets the depth to 0, as does a link named "..",
            // treating the link as lying at the top of the tree.
            if (is_dotdot(p, e - p))
                depth = 0;
            else if (!is_dot(p, e - p))
                depth++;
            p = e;
        }
        if (strcmp(last_slash + 1, "..") == 0)
            depth = 0;
    } else if (strcmp(link_path, "..") == 0)
        depth = 0;

    for (const char *p = target; *p;) {
        if (*p == '/') {
            p++;
            continue;
        }
        const char *e = p;
        while (*e && *e != '/')
            e++;
        // Depth is not clamped while walking target, so "x/../../y" at depth 0 escapes on the
        // second "..".
        if (is_dotdot(p, e - p)) {
            if (--depth < 0)
                return true;
        } else if (!is_dot(p, e - p))
            depth++;
        p = e;
    }
    return false;
}
