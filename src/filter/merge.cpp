// Rule files: one-time merge files, per-directory rule files and the stack of
// per-directory states kept in step with a directory walk.
#include "filter/filter.h"
#include "filter/filter_internal.h"

#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/pool.h"
#include "support/util.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Rewritten by set_filter_base_dir and, one ancestor at a time, by read_ancestor_files, which
// restores it afterwards; merge_file_path and add_rule read it to resolve names and anchor
// patterns.
char filter_base_dir[MAXPATHLEN];
int filter_base_dir_len = 0;
int scanning_ancestors = 0;
// Path elements of the base directory below the module root, kept only while sanitize_paths is
// set; merge_file_path hands it to sanitize_path.
static int filter_base_dir_depth = 0;

// A longer line is reported and dropped whole, since the buffer keeps at most 5119 of its
// characters.
constexpr size_t MAX_RULE_LINE = 5120; // including the terminator
constexpr int MAX_MERGE_NESTING = 64;  // a file that merges itself must not recurse forever
constexpr int MAX_FILTER_DEPTH = 2048;

namespace {

// One dir-merge list as it was when a directory was entered; its index in
// local_filter_state::lists is the rule's slot in mergelist_parents.
struct saved_list {
    filter_rule *head, *tail;
    const char *label;
};

// Counts parse_filter_file calls reading a file right now; it rises only after an open succeeded,
// so a missing file never counts.
int merge_nesting = 0;

// Closes the descriptor on every return; standard input is marked not owned, so reading "-" leaves
// descriptor 0 open.
struct fd_closer {
    int fd;
    bool owned;
    ~fd_closer()
    {
        if (owned && fd >= 0)
            close(fd);
    }
};

// With daemon module rules, a path the module excludes is handled like a missing file; the name is
// checked as a non-directory after ".." is collapsed, and a name too long to copy is refused
// outright.
bool refused_by_module(const char *path)
{
    if (!module_rules.head)
        return false;
    char clean[MAXPATHLEN];
    size_t n = strlen(path);
    if (n >= sizeof clean)
        return true;
    memcpy(clean, path, n + 1);
    clean_path(clean, CP_COLLAPSE_DOTDOT);
    return filter_verdict(&module_rules, MC_LOG, clean, 0) < 0;
}

} // namespace

// Allocated in one block with its lists right behind it; cnt is mergelist_cnt at push time, so
// slots added later have no saved entry.
struct local_filter_state {
    int cnt;
    saved_list *lists;
};

// Reads in 4 KiB chunks and splits into lines, or into words when the template carries
// RF_SPLIT_WORDS, handing each to parse_filter_rules with the same template and parse flags; merge
// rules found there re-enter this function, hence the nesting check.
int parse_filter_file(filter_rule_list *list, const char *path, uint32_t tmpl, int pflags)
{
    if (!path || !*path)
        return 0;

    fd_closer in{-1, true};
    int err = ENOENT;
    // On a server "-" is not opened: the descriptor stays -1 with ENOENT, so it behaves as a
    // missing file.
    if (strcmp(path, "-") == 0) {
        if (!proc.is_server)
            in = {0, false};
    } else if (!refused_by_module(path)) {
        in.fd = open(path, O_RDONLY | O_CLOEXEC);
        // Taken at once, before the trace message below could change errno.
        err = errno;
    }

    if (opt.verbose > 2) {
        emit_msg(MC_INFO, "[%s] parse_filter_file(%s,%x,%x)%s\n", role_name(), path, tmpl, pflags,
                 in.fd < 0 ? " [not found]" : "");
    }
    // Without PF_FATAL a missing file adds nothing; per-directory files are read this way, so a
    // directory without one is not an error.
    if (in.fd < 0) {
        if (pflags & PF_FATAL) {
            emit_sys_msg(MC_ERROR, err, "failed to open %sclude file %s", tmpl & RF_INCLUDE ? "in" : "ex",
                         path);
            exit_cleanup(XC_FILEIO);
        }
        return 0;
    }
    // Checked after the open, so fd_closer closes the file on this path too.
    if (merge_nesting >= MAX_MERGE_NESTING) {
        emit_msg(MC_ERROR, "merge files nested too deeply at %s\n", path);
        if (pflags & PF_NO_EXIT)
            return -1;
        exit_cleanup(XC_SYNTAX);
    }

    bool split = tmpl & RF_SPLIT_WORDS;
    char line[MAX_RULE_LINE];
    size_t n = 0;
    bool overlong = false;
    char buf[4096];
    size_t pos = 0, have = 0;
    int ret = 0;
    merge_nesting++;
    for (;;) {
        int ch;
        // Refills when the buffer is used up; EINTR retries, while any other failure counts as end
        // of file and keeps the rules already parsed.
        if (pos < have) {
            ch = (unsigned char)buf[pos++];
        } else {
            ssize_t got = read(in.fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                ch = EOF;
            } else {
                have = got;
                pos = 1;
                ch = (unsigned char)buf[0];
            }
        }
        // With opt.from0 only NUL ends a line, so newline and carriage return belong to the rule;
        // otherwise either ends it, and "a\r\n" yields "a" plus an empty line that is skipped.
        bool eol = ch == EOF || (opt.from0 ? ch == '\0' : ch == '\n' || ch == '\r') || (split && isspace(ch));
        if (!eol) {
            if (n < MAX_RULE_LINE - 1)
                line[n++] = (char)ch;
            else
                overlong = true;
            continue;
        }
        if (overlong) {
            emit_msg(MC_ERROR, "discarding over-long filter: %.*s...\n", (int)n, line);
            overlong = false;
        } else if (n && (split || (line[0] != ';' && line[0] != '#'))) {
            line[n] = '\0';
            // Only with PF_NO_EXIT does a bad rule come back here; otherwise parse_filter_rules
            // has already ended the process.
            if (parse_filter_rules(list, line, tmpl, pflags) < 0) {
                ret = -1;
                break;
            }
        }
        n = 0;
        if (ch == EOF)
            break;
    }
    merge_nesting--;
    return ret;
}

static char *merge_name_overflow(const char *name, size_t len)
{
    emit_msg(MC_ERROR, "merge-file name overflows: %.*s\n", (int)len, name);
    return nullptr;
}

// A bare name is returned unchanged so each directory's copy is read later; any other name is
// cleaned or sanitized and, unless absolute, joined to the base directory minus its first skip
// bytes. Example: base "/m/a/", skip 2, name "x/.f" gives "/a/x/.f"; with skip 0 it gives
// "/m/a/x/.f".
char *merge_file_path(const char *merge_file, int skip, unsigned *plen)
{
    static char result[MAXPATHLEN];
    // A nonzero *plen gives the length, so the name need not be terminated.
    size_t len = plen && *plen ? *plen : strlen(merge_file);
    if (len >= MAXPATHLEN)
        return merge_name_overflow(merge_file, len);
    char name[MAXPATHLEN];
    memcpy(name, merge_file, len);
    name[len] = '\0';

    // During an ancestor scan even a bare name is resolved, so the stored rule carries the
    // directory it came from.
    if (!scanning_ancestors && name[0] != '/' && !strchr(name, '/')) {
        memcpy(result, name, len + 1);
        if (plen)
            *plen = len;
        return result;
    }

    char cleaned[MAXPATHLEN];
    if (sanitize_paths) {
        // A nonzero skip passes "/" as sanitize_path's root argument, and the base-dir depth
        // bounds the name; a failure is reported as an overflow.
        if (!sanitize_path(cleaned, name, skip ? "/" : nullptr, filter_base_dir_depth, 0))
            return merge_name_overflow(name, len);
    } else {
        memcpy(cleaned, name, len + 1);
        clean_path(cleaned, CP_COLLAPSE_DOTDOT);
    }

    if (cleaned[0] == '/') {
        strcpy(result, cleaned);
    } else {
        int from = skip < filter_base_dir_len ? skip : filter_base_dir_len;
        size_t bl = filter_base_dir_len - from, cl = strlen(cleaned);
        if (bl + cl >= MAXPATHLEN)
            return merge_name_overflow(name, len);
        memcpy(result, filter_base_dir + from, bl);
        memcpy(result + bl, cleaned, cl + 1);
        // Cleaned again because a ".." in the name can now reach into the base directory.
        clean_path(result, CP_COLLAPSE_DOTDOT);
    }
    // result is one static buffer that the next call overwrites, so callers copy it before
    // resolving another name.
    if (plen)
        *plen = strlen(result);
    return result;
}

static void note_base_dir_depth()
{
    if (sanitize_paths) {
        unsigned skip = (int)module_root_len < filter_base_dir_len ? module_root_len : 0;
        filter_base_dir_depth = count_path_elements(filter_base_dir + skip);
    }
}

// Stores dir in absolute, cleaned form with a trailing '/'. Example: current_dir "/home/u", dir
// "src/." gives "/home/u/src/.", then "/home/u/src", stored as "/home/u/src/" with length 12.
void set_filter_base_dir(const char *dir, unsigned len)
{
    if (!current_dir_len)
        change_dir(nullptr, 1);
    char tmp[MAXPATHLEN];
    size_t n;
    if (len >= MAXPATHLEN)
        len = MAXPATHLEN - 1;
    if (dir[0] != '/') {
        n = current_dir_len;
        memcpy(tmp, current_dir, n);
        // When the joined path would not fit, only current_dir is kept.
        if (n + 1 + len < MAXPATHLEN) {
            tmp[n++] = '/';
            memcpy(tmp + n, dir, len);
            n += len;
        }
    } else {
        memcpy(tmp, dir, len);
        n = len;
    }
    tmp[n] = '\0';
    n = clean_path(tmp, CP_COLLAPSE_DOTDOT);
    // A trailing "/." left after cleaning is cut; for "/." itself only the dot goes, leaving "/".
    if (n >= 2 && tmp[n - 2] == '/' && tmp[n - 1] == '.')
        tmp[n -= (n == 2 ? 1 : 2)] = '\0';
    // The root keeps its single '/'; any other directory gets one appended when there is room.
    if (!(n == 1 && tmp[0] == '/') && n + 1 < MAXPATHLEN) {
        tmp[n++] = '/';
        tmp[n] = '\0';
    }
    memcpy(filter_base_dir, tmp, n + 1);
    filter_base_dir_len = (int)n;
    note_base_dir_depth();
}

// After a rule file of one level was read: later files go in front of it,
// and a non-inherited list forgets it (freeing what nobody else owns).
static void seal_level(filter_rule *r, filter_rule_list *lp)
{
    // An n-modified list drops the levels read so far, freeing this level's rules (head through
    // tail); the rules of parent directories behind them belong to saved states.
    if (r->rflags & RF_NOT_INHERITED) {
        if (lp->tail)
            free_rule_range(lp->head, lp->tail);
        lp->head = nullptr;
    }
    // With no tail, add_rule puts the next file's rules at the head, in front of this level.
    lp->tail = nullptr;
}

// First use of a dir-merge rule whose name resolves to an absolute path:
// read the file in every ancestor of the base directory from the rule's own
// directory on.
static void read_ancestor_files(filter_rule *r, filter_rule_list *lp, const char *dir, unsigned len)
{
    // Resolved with the module root skipped; only an absolute result starts a scan. The pattern is
    // then cut to the file's last element so later directories read the bare name.
    unsigned plen = strlen(r->pattern);
    char *path = merge_file_path(r->pattern, module_root_len, &plen);
    if (!path || path[0] != '/')
        return;
    std::string full(path, plen);
    size_t slash = full.rfind('/');
    std::string name = full.substr(slash + 1);
    std::string dirpart = full.substr(0, slash + 1);
    char *np = strdup(name.c_str());
    if (!np)
        out_of_memory("push_local_filters");
    free(r->pattern);
    r->pattern = np;

    std::string base(filter_base_dir, filter_base_dir_len);
    // A base directory outside the rule's own directory has no ancestors to read.
    if (dirpart.size() > base.size() || base.compare(0, dirpart.size(), dirpart) != 0)
        return;
    scanning_ancestors = 1;
    // Walks one element at a time from the rule's directory down to, but not including, the base
    // directory. Example: rule dir "/m/", base "/m/a/b/": reads "/m/.f", then "/m/a/.f";
    // push_local_filters reads "/m/a/b/.f" afterwards.
    for (size_t dl = dirpart.size(); dl < base.size(); dl = base.find('/', dl) + 1) {
        memcpy(filter_base_dir, base.data(), dl);
        filter_base_dir[dl] = '\0';
        filter_base_dir_len = (int)dl;
        note_base_dir_depth();
        std::string file = base.substr(0, dl) + name;
        if (file.size() < MAXPATHLEN)
            parse_filter_file(lp, file.c_str(), r->rflags, PF_ANCHOR_ABS);
        // Each ancestor is sealed so the next level's rules go in front of it.
        seal_level(r, lp);
    }
    scanning_ancestors = 0;
    set_filter_base_dir(dir, len);
}

// Enters a directory: snapshots every dir-merge list, then reads each rule's file from the new
// base directory in front of the inherited rules. Returns the snapshot for drop_local_filters, or
// nullptr when there are no dir-merge rules.
local_filter_state *push_local_filters(const char *dir, unsigned len)
{
    set_filter_base_dir(dir, len);
    if (!mergelist_cnt)
        return nullptr;

    int cnt = mergelist_cnt;
    auto *st =
        static_cast<local_filter_state *>(malloc(sizeof(local_filter_state) + cnt * sizeof(saved_list)));
    if (!st)
        out_of_memory("push_local_filters");
    st->cnt = cnt;
    st->lists = reinterpret_cast<saved_list *>(st + 1);
    for (int i = 0; i < cnt; i++) {
        filter_rule *r = mergelist_parents[i];
        st->lists[i] = r ? saved_list{r->u.mergelist->head, r->u.mergelist->tail, r->u.mergelist->debug_label}
                         : saved_list{nullptr, nullptr, nullptr};
    }

    // Rules read now may add dir-merge rules; those are handled at this
    // level too, so the count is re-read every time.
    for (int i = 0; i < mergelist_cnt; i++) {
        filter_rule *r = mergelist_parents[i];
        if (!r)
            continue;
        filter_rule_list *lp = r->u.mergelist;
        if (opt.verbose > 2)
            emit_msg(MC_INFO, "[%s] pushing filter list%s\n", role_name(), lp->debug_label);
        // With no tail, new rules go in front of the inherited chain; an n-modified list detaches
        // that chain, which the snapshot still holds.
        lp->tail = nullptr;
        if (r->rflags & RF_NOT_INHERITED)
            lp->head = nullptr;

        if (r->rflags & RF_NEEDS_ANCESTORS) {
            // Cleared first so the ancestor scan runs once per rule.
            r->rflags &= ~RF_NEEDS_ANCESTORS;
            read_ancestor_files(r, lp, dir, len);
        }

        size_t nl = strlen(r->pattern);
        // Too long a name marks a general I/O error and skips only this list at this level.
        if (filter_base_dir_len + nl >= MAXPATHLEN) {
            io_error |= IOE_GENERAL;
            emit_msg(MC_ERROR_XFER, "cannot add local filter rules in long-named directory: %s\n",
                     full_fname(filter_base_dir));
            continue;
        }
        std::string file = std::string(filter_base_dir, filter_base_dir_len) + r->pattern;
        parse_filter_file(lp, file.c_str(), r->rflags, PF_ANCHOR_ABS);
    }
    return st;
}

// Leaves a directory: frees what each list gained at this level and restores its snapshot, walking
// slots downwards because freeing a rule can release higher slots, which are then already handled.
void drop_local_filters(local_filter_state *st)
{
    if (!st)
        return;
    for (int i = mergelist_cnt; i-- > 0;) {
        filter_rule *r = mergelist_parents[i];
        if (!r)
            continue;
        filter_rule_list *lp = r->u.mergelist;
        if (opt.verbose > 2)
            emit_msg(MC_INFO, "[%s] popping filter list%s\n", role_name(), lp->debug_label);
        // Everything in front of the saved head was read at this level
        // (including ancestor files read on first use); the rest is inherited.
        filter_rule *stop = i < st->cnt ? st->lists[i].head : nullptr;
        filter_rule *p = lp->head;
        while (p && p != stop) {
            filter_rule *next = p->next;
            free_rule(p);
            p = next;
        }
        // free_rule may have released slots above i, never slot i itself.
        if (i < st->cnt) {
            lp->head = st->lists[i].head;
            lp->tail = st->lists[i].tail;
            lp->debug_label = st->lists[i].label;
        } else {
            // A slot added after the push has no snapshot, so its list was freed to the end and is
            // left empty.
            lp->head = lp->tail = nullptr;
        }
    }
    trim_mergelist();
    free(st);
}

// Keeps one snapshot per depth: moving to depth d drops every level at d or deeper, then pushes d.
// Example: after "a" (0) and "a/b" (1), entering "a/c" at 1 drops b's level first.
void change_local_filter_dir(const char *dir, int len, int depth)
{
    static local_filter_state *levels[MAX_FILTER_DEPTH + 1];
    static int cur_depth = -1;

    if (!dir) {
        for (; cur_depth >= 0; cur_depth--) {
            drop_local_filters(levels[cur_depth]);
            levels[cur_depth] = nullptr;
        }
        return;
    }
    if (depth < 0 || depth > MAX_FILTER_DEPTH)
        return; // a 4095-byte path cannot be this deep
    for (; cur_depth >= depth; cur_depth--) {
        drop_local_filters(levels[cur_depth]);
        levels[cur_depth] = nullptr;
    }
    cur_depth = depth;
    levels[depth] = push_local_filters(dir, len);
}
