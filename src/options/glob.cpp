// Server-side expansion of the path words of an argument list: wildcards
// matched against the files below the current directory, each name checked
// against a daemon module's rules.
#include "options/server_args.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/filter.h"
#include "support/exit.h"
#include "support/msg.h"
#include "support/pool.h"
#include "support/util.h"
#include "support/wildmatch.h"

namespace {
// State shared by the recursive glob_match calls; glob_expand loads argv, argc and maxargs from
// its caller before each expansion and hands them back afterwards, while arg_buf keeps its size
// between calls.
struct glob_state {
    char *arg_buf = nullptr; // the path built so far
    size_t abuf_size = 0;
    char *filt_buf = nullptr; // the same path as the module's rules see it
    size_t fbuf_size = 0;
    char **argv = nullptr;
    int argc = 0;
    int maxargs = 0;
};
glob_state glob;

// Grows the buffer to at least need bytes, starting at MAXPATHLEN and doubling; realloc keeps the
// contents. If MAXPATHLEN is 4096, a fresh buffer asked for 5000 bytes becomes 8192.
void ensure_buf(char **buf, size_t *size, size_t need)
{
    if (need <= *size)
        return;
    size_t n = *size ? *size : MAXPATHLEN;
    while (n < need)
        n *= 2;
    char *nb = static_cast<char *>(realloc_array(*buf, n, 1));
    if (!nb)
        out_of_memory("glob_expand");
    *buf = nb;
    *size = n;
}

void add_glob_arg(const char *text)
{
    // The + 1 keeps room for the null pointer stored after the last argument. The array starts at
    // 100 slots and doubles when full.
    if (glob.argc + 1 >= glob.maxargs) {
        int n = glob.maxargs ? glob.maxargs * 2 : 100;
        char **nv = static_cast<char **>(realloc_array(glob.argv, n, sizeof(char *)));
        if (!nv)
            out_of_memory("glob_match");
        glob.argv = nv;
        glob.maxargs = n;
    }
    char *copy = strdup(text);
    if (!copy)
        out_of_memory("glob_match");
    glob.argv[glob.argc++] = copy;
    glob.argv[glob.argc] = nullptr;
}

// The path is excluded only when the module's rules give a negative verdict; with no rules,
// nothing is excluded.
bool excluded_by_module(const char *path_for_rules, int is_dir)
{
    if (!module_rules.head)
        return false;
    return filter_verdict(&module_rules, MC_INFO, path_for_rules, is_dir) < 0;
}

// Only the element's own len bytes are checked, so wildcards later in the path do not turn this
// element into a pattern.
bool has_wildcards(const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (s[i] == '*' || s[i] == '?' || s[i] == '[')
            return true;
    return false;
}

// `pattern` is the rest of the argument (starting at an element); the built
// path ends at arg_buf[alen], and its rule-visible part starts at filt_off.
void glob_match(const char *pattern, size_t alen, size_t filt_off)
{
    // Repeated slashes are skipped, so "a//b*" is matched as "a/b*".
    while (*pattern == '/')
        pattern++;
    const char *slash = strchr(pattern, '/');
    size_t elen = slash ? size_t(slash - pattern) : strlen(pattern);
    const char *rest = slash;
    while (rest && *rest == '/')
        rest++;
    // more is false when only slashes follow the element. For "dir/", elen is 3 and slash is set
    // but rest is empty, so "dir" is the last element and its slash is kept.
    bool more = rest && *rest;

    // A literal element is appended without reading the directory. As the last element it is added
    // even if no such file exists.
    if (!has_wildcards(pattern, elen)) {
        ensure_buf(&glob.arg_buf, &glob.abuf_size, alen + elen + 2);
        memcpy(glob.arg_buf + alen, pattern, elen);
        size_t nlen = alen + elen;
        glob.arg_buf[nlen] = '\0';
        if (!more) {
            if (slash) // keep a trailing slash the client gave
                glob.arg_buf[nlen++] = '/', glob.arg_buf[nlen] = '\0';
            add_glob_arg(glob.arg_buf);
            return;
        }
        // A literal element in the middle of the path must be an existing directory that the rules
        // allow; otherwise this branch adds nothing.
        struct stat st;
        if (stat(glob.arg_buf, &st) != 0 || !S_ISDIR(st.st_mode))
            return;
        if (excluded_by_module(glob.arg_buf + filt_off, 1))
            return;
        glob.arg_buf[nlen++] = '/';
        glob.arg_buf[nlen] = '\0';
        glob_match(rest, nlen, filt_off);
        return;
    }

    // The directory is copied, because ensure_buf may move arg_buf inside the loop. With alen 0 it
    // is "."; otherwise it is the built prefix, such as "src/".
    std::string pat(pattern, elen);
    const char *dirname = alen ? glob.arg_buf : ".";
    std::string dirpath(dirname, alen ? alen : 1);
    DIR *d = opendir(dirpath.c_str());
    if (!d)
        return;
    while (struct dirent *di = readdir(d)) {
        const char *dname = di->d_name;
        if (dname[0] == '.' && (!dname[1] || (dname[1] == '.' && !dname[2])))
            continue;
        if (!wildcard_match(pat.c_str(), dname))
            continue;
        size_t dlen = strlen(dname);
        ensure_buf(&glob.arg_buf, &glob.abuf_size, alen + dlen + 2);
        memcpy(glob.arg_buf + alen, dname, dlen + 1);
        size_t nlen = alen + dlen;
        struct stat st;
        // stat follows symlinks, so a link to a directory counts as a directory. A name that
        // cannot be stat'ed is dropped.
        if (stat(glob.arg_buf, &st) != 0)
            continue;
        bool is_dir = S_ISDIR(st.st_mode);
        if (more && !is_dir)
            continue;
        if (excluded_by_module(glob.arg_buf + filt_off, is_dir))
            continue;
        if (!more) {
            if (slash && is_dir)
                glob.arg_buf[nlen++] = '/', glob.arg_buf[nlen] = '\0';
            add_glob_arg(glob.arg_buf);
        } else {
            glob.arg_buf[nlen++] = '/';
            glob.arg_buf[nlen] = '\0';
            glob_match(rest, nlen, filt_off);
        }
        // The recursion and the appended name wrote past alen, so the prefix is cut back before
        // the next entry.
        glob.arg_buf[alen] = '\0';
    }
    closedir(d);
}
} // namespace

// With a null arg, the buffers are freed, the state is reset and -1 is returned. Otherwise the
// result is 1 when something matched. When nothing matched, the cleaned argument itself is added
// and the result is 0.
int glob_expand(const char *arg, char ***argv_p, int *argc_p, int *maxargs_p)
{
    if (!arg) {
        free(glob.arg_buf);
        free(glob.filt_buf);
        glob = glob_state{};
        return -1;
    }
    glob.argv = *argv_p;
    glob.argc = *argc_p;
    glob.maxargs = *maxargs_p;
    ensure_buf(&glob.arg_buf, &glob.abuf_size, MAXPATHLEN);

    char *s;
    if (sanitize_paths)
        s = sanitize_path(nullptr, arg, "", 0, SZ_KEEP_DOT_DIRS);
    else {
        s = strdup(arg);
        if (!s)
            out_of_memory("glob_expand");
        clean_path(s, CP_KEEP_DOT_DIRS | CP_KEEP_TRAILING_SLASH | CP_COLLAPSE_DOTDOT);
    }

    // Leading "./" elements are copied but are not part of what the rules see.
    const char *p = s;
    size_t alen = 0;
    // Leading "./" elements go into arg_buf, and alen becomes filt_off. For "./a*", arg_buf is
    // "./" and the rules see "abc" rather than "./abc".
    while (p[0] == '.' && p[1] == '/') {
        ensure_buf(&glob.arg_buf, &glob.abuf_size, alen + 3);
        glob.arg_buf[alen++] = '.';
        glob.arg_buf[alen++] = '/';
        p += 2;
        while (*p == '/')
            p++;
    }
    glob.arg_buf[alen] = '\0';

    int before = glob.argc;
    // An argument that is only "./" elements skips matching and falls through to being added as
    // given.
    if (*p)
        glob_match(p, alen, alen);
    int result = 1;
    if (glob.argc == before) {
        add_glob_arg(s);
        result = 0;
    }
    free(s);
    *argv_p = glob.argv;
    *argc_p = glob.argc;
    *maxargs_p = glob.maxargs;
    return result;
}

// Splits one argument holding several module paths. With base "mod", "mod/a mod/b" is stripped to
// "/a mod/b" and split on " mod/" into "/a" and "b", and each piece is expanded on its own.
void glob_expand_module(const char *base, const char *arg, char ***argv_p, int *argc_p, int *maxargs_p)
{
    size_t blen = strlen(base);
    if (strncmp(arg, base, blen) == 0)
        arg += blen;
    std::string rest(arg);
    std::string sep = std::string(" ") + base + "/";
    size_t pos = 0;
    for (;;) {
        size_t hit = rest.find(sep, pos);
        std::string piece = rest.substr(pos, hit == std::string::npos ? std::string::npos : hit - pos);
        glob_expand(piece.c_str(), argv_p, argc_p, maxargs_p);
        if (hit == std::string::npos)
            break;
        pos = hit + sep.size();
    }
}
