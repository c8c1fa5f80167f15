/*
 * Expands per-file log format strings into output lines and decides which lines to emit.
 * format_log_line copies the format plus a newline into a fixed work buffer, then replaces each
 * %-escape in place. The values come from a log_item, the daemon hooks, the global transfer
 * counters and the itemize and mode helpers. log_item_from_entry fills that item from a
 * file_entry, and expand_log_format joins the two and hands the line to rwrite. report_item,
 * maybe_report_item and report_delete choose the message class and the format (client output
 * format or log-file format) for each event. On a server with protocol 29 or later, a deletion
 * goes to the peer as a TAG_DELETED message instead of a formatted line.
 */
#include "output/logformat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"

// Each hook is reached only through call_hook; while a hook stays null, its escape is left
// unexpanded in the line.
const char *(*log_client_addr_hook)() = nullptr;
const char *(*log_client_name_hook)() = nullptr;
const char *(*log_module_name_hook)() = nullptr;
const char *(*log_module_path_hook)() = nullptr;
const char *(*log_auth_user_hook)() = nullptr;

namespace {
// Must exceed MAX_FORMAT plus the appended newline and NUL. format_log_line rejects a smaller
// buffer and exits if an expansion would grow the line past WORK_BUF-1 characters.
constexpr size_t WORK_BUF = 5120; // one expanded line, NUL included
constexpr size_t MAX_FORMAT = 4096;
constexpr size_t VALUE_BUF = 4096;
// Longest width spec kept, counting the '%' and '-'. A longer run of digits is still consumed, but
// the whole escape is then left verbatim rather than truncated.
constexpr size_t MAX_SPEC = 24;

const char *call_hook(const char *(*hook)())
{
    return hook ? hook() : nullptr;
}

// Path shown by %f.
void file_path_value(char *out, const log_item *item)
{
    // Picks the base for the name. On the sender with a known source directory it is that
    // directory. When messages name a module and the name is relative, it is the current directory
    // minus the module-root prefix. Otherwise the name stands alone.
    const char *name = item->name ? item->name : "";
    if (proc.am_sender && item->src_dir && *item->src_dir)
        join_path(out, VALUE_BUF, item->src_dir, name);
    else if (module_name_for_messages && *name != '/') {
        // The smaller of the two lengths keeps the offset inside current_dir. For example,
        // current_dir "/srv/mod/sub" with module_root_len 8 gives "/sub", and the result later
        // becomes "sub/name".
        const char *rel =
            current_dir + (module_root_len <= current_dir_len ? module_root_len : current_dir_len);
        join_path(out, VALUE_BUF, rel, name);
    } else
        snprintf(out, VALUE_BUF, "%s", name);
    clean_path(out, 0);
    // Moving strlen(out) bytes from out+1 carries the terminating NUL along, dropping the leading
    // slash.
    if (*out == '/')
        memmove(out, out + 1, strlen(out));
}

bool have_log_target()
{
    // A log file that is configured but not yet opened also counts as a target.
    return log_file_fp || syslog_opened || (opt.log_file && *opt.log_file);
}
} // namespace

// Writes 10 characters plus NUL, so buf needs 11 bytes. For example, 04755 on a regular file gives
// "-rwsr-xr-x" and 01777 on a directory gives "drwxrwxrwt".
void mode_string(char *buf, mode_t mode)
{
    static const char letters[] = "rwxrwxrwx";
    strcpy(buf, "----------");
    // 0400 >> i walks the nine permission bits from owner-read down to other-execute, in the same
    // order as letters.
    for (int i = 0; i < 9; i++)
        if (mode & (0400 >> i))
            buf[i + 1] = letters[i];
    if (mode & S_ISUID)
        buf[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID)
        buf[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX)
        buf[9] = (mode & S_IXOTH) ? 't' : 'T';
    // Regular files and unmatched types keep the initial '-'.
    if (S_ISFIFO(mode))
        buf[0] = 'p';
    else if (S_ISCHR(mode))
        buf[0] = 'c';
    else if (S_ISDIR(mode))
        buf[0] = 'd';
    else if (S_ISBLK(mode))
        buf[0] = 'b';
    else if (S_ISLNK(mode))
        buf[0] = 'l';
    else if (S_ISSOCK(mode))
        buf[0] = 's';
}

// Fills 11 characters plus NUL: type of update, file type, then nine attribute columns (change,
// size, time, perms, owner, group, atime, ACL, xattr).
void itemize_string(char *c, int iflags, mode_t mode, const char *op)
{
    if (iflags & IT_DELETED) {
        // This fixed string is itself 11 characters, so the result keeps the usual width.
        strcpy(c, "*deleting  ");
        return;
    }
    if (iflags & IT_LOCAL_CHANGE)
        c[0] = (iflags & IT_XNAME_FOLLOWS) ? 'h' : 'c';
    else if (iflags & IT_TRANSFER)
        c[0] = proc.local_copy ? '>' : (op && *op == 's') ? '<' : '>';
    else
        c[0] = '.';

    bool is_link = S_ISLNK(mode);
    if (is_link)
        c[1] = 'L';
    else if (S_ISDIR(mode))
        c[1] = 'd';
    else if (S_ISSOCK(mode) || S_ISFIFO(mode))
        c[1] = 'S';
    else if (S_ISCHR(mode) || S_ISBLK(mode))
        c[1] = 'D';
    else
        c[1] = 'f';

    c[2] = (iflags & IT_REPORT_CHANGE) ? 'c' : '.';
    c[3] = (!is_link && (iflags & IT_REPORT_SIZE)) ? 's' : '.';
    if (!(iflags & IT_REPORT_TIME))
        c[4] = '.';
    else if (is_link) {
        // For a symlink, lowercase 't' needs preserved times, peer_sets_symlink_times on the
        // sending side, and no size report; anything else shows 'T'.
        bool receiver_sets_times = proc.am_sender && peer_sets_symlink_times;
        c[4] = (opt.preserve_times && receiver_sets_times && !(iflags & IT_REPORT_SIZE)) ? 't' : 'T';
    } else
        c[4] = opt.preserve_times ? 't' : 'T';
    c[5] = (iflags & IT_REPORT_PERMS) ? 'p' : '.';
    c[6] = (iflags & IT_REPORT_OWNER) ? 'o' : '.';
    c[7] = (iflags & IT_REPORT_GROUP) ? 'g' : '.';
    c[8] = (iflags & IT_REPORT_ATIME) ? 'u' : '.';
    c[9] = (iflags & IT_REPORT_ACL) ? 'a' : '.';
    c[10] = (iflags & IT_REPORT_XATTR) ? 'x' : '.';
    c[11] = '\0';

    // New items fill all nine attribute columns with '+', and missing data fills them with '?';
    // '+' wins when both bits are set.
    if (iflags & (IT_IS_NEW | IT_MISSING_DATA)) {
        char ch = (iflags & IT_IS_NEW) ? '+' : '?';
        memset(c + 2, ch, 9);
    } else if (c[0] == '.' || c[0] == 'h' || c[0] == 'c') {
        bool all_dots = true;
        for (int i = 2; i < 11; i++)
            if (c[i] != '.')
                all_dots = false;
        if (all_dots)
            memset(c + 2, ' ', 9);
    }
}

// Escapes have the form '%', an optional '-', optional digits and one letter. Unknown letters and
// unavailable values stay in the line as written.
int format_log_line(char *buf, size_t bufsize, const char *format, const char *op, const log_item *item,
                    const char *fname, const stats_counters_rec *initial_stats, int iflags, const char *hlink)
{
    size_t flen = strlen(format);
    // Exits rather than truncating; requiring bufsize >= WORK_BUF also guarantees room for the
    // later expansions.
    if (flen > MAX_FORMAT || bufsize < WORK_BUF) {
        emit_msg(MC_ERROR, "log-format string is WAY too long!\n");
        exit_cleanup(XC_MESSAGEIO);
    }
    memcpy(buf, format, flen);
    // The newline is part of the working text, so a trailing '%' sees '\n' as its letter, which
    // matches no case and is left in place.
    buf[flen++] = '\n';
    buf[flen] = '\0';
    size_t total = flen;

    // A null item is replaced by an all-zero one, so every field reads as null or zero.
    static const log_item empty_item{};
    if (!item)
        item = &empty_item;

    char value[VALUE_BUF];
    char spec[MAX_SPEC + 8];
    size_t pos = 0;
    for (;;) {
        // The search resumes at pos, which points past any inserted value, so a '%' inside a value
        // is never expanded.
        char *pct = static_cast<char *>(memchr(buf + pos, '%', total - pos));
        if (!pct)
            break;
        size_t esc_start = pct - buf;
        size_t i = esc_start + 1;
        size_t slen = 0;
        spec[slen++] = '%';
        if (buf[i] == '-')
            spec[slen++] = buf[i++];
        while (buf[i] >= '0' && buf[i] <= '9') {
            if (slen < MAX_SPEC)
                spec[slen] = buf[i];
            slen++, i++;
        }
        if (buf[i] == '\0')
            break;
        char letter = buf[i];
        size_t esc_end = i + 1;
        if (slen > MAX_SPEC) {
            pos = esc_end;
            continue;
        }
        spec[slen] = '\0';
        // True when '-' or any digit followed the '%'.
        bool has_spec = slen > 1;

        // Value of the escape: either a string (s) or a number with its conversion.
        const char *str = nullptr;
        enum { V_STR, V_UINT, V_LONG, V_DOUBLE } kind = V_STR;
        unsigned long long uval = 0;
        long lval = 0;
        double dval = 0;
        bool pad_empty = false;

        switch (letter) {
        case 'a':
            str = call_hook(log_client_addr_hook);
            break;
        case 'h':
            str = call_hook(log_client_name_hook);
            break;
        case 'm':
            str = call_hook(log_module_name_hook);
            break;
        case 'P':
            str = call_hook(log_module_path_hook);
            break;
        case 'u':
            str = call_hook(log_auth_user_hook);
            break;
        case 'B':
            mode_string(value, item->mode);
            // Skipping the type character leaves the nine permission letters, such as "rwxr-xr-x".
            str = value + 1;
            break;
        case 'b':
        case 'c': {
            int64_t written = 0, read = 0;
            if (initial_stats) {
                written = stats_counters.total_written - initial_stats->total_written;
                read = stats_counters.total_read - initial_stats->total_read;
            }
            // %b on the sender and %c on the receiver show bytes written; the other two
            // combinations show bytes read. Without initial_stats both are 0.
            bool moved_is_written = (letter == 'b') == (proc.am_sender != 0);
            kind = V_DOUBLE;
            dval = static_cast<double>(moved_is_written ? written : read);
            break;
        }
        case 'f':
            file_path_value(value, item);
            str = value;
            break;
        case 'G':
            // "DEFAULT" replaces the number when gids are not preserved or the entry is marked to
            // skip its group.
            if (!opt.preserve_gid || item->skip_group)
                str = "DEFAULT";
            else
                kind = V_UINT, uval = item->gid;
            break;
        case 'i':
            itemize_string(value, iflags, item->mode, op);
            str = value;
            break;
        case 'L':
            // A symlink target is shown only when no fname was passed; otherwise a non-empty hlink
            // is shown after " => ".
            if (S_ISLNK(item->mode) && !fname && item->link_target)
                snprintf(value, VALUE_BUF, " -> %s", item->link_target);
            else if (hlink && *hlink)
                snprintf(value, VALUE_BUF, " => %s", hlink);
            else {
                value[0] = '\0';
                // An empty %L with a width gets four extra spaces ahead of the padding, so "%5L"
                // yields 9 spaces.
                pad_empty = has_spec;
            }
            str = value;
            break;
        case 'l':
            kind = V_DOUBLE;
            // Lengths go through double and print with "%.0f", so they appear as whole numbers.
            dval = static_cast<double>(item->length);
            break;
        case 'M': {
            snprintf(value, VALUE_BUF, "%s", format_timestamp(item->modtime));
            // Each space in the timestamp becomes '-', keeping the time as a single space-free
            // field.
            for (char *s = value; *s; s++)
                if (*s == ' ')
                    *s = '-';
            str = value;
            break;
        }
        case 'n': {
            const char *n = fname ? fname : item->name ? item->name : "";
            size_t nl = strlen(n);
            // Directories get a trailing slash unless they already end in one: "dir" becomes
            // "dir/" and an empty name becomes "/".
            bool add_slash = S_ISDIR(item->mode) && (nl == 0 || n[nl - 1] != '/');
            snprintf(value, VALUE_BUF, "%s%s", n, add_slash ? "/" : "");
            str = value;
            break;
        }
        case 'o':
            str = op ? op : "";
            break;
        case 'p':
            kind = V_LONG;
            lval = static_cast<long>(getpid());
            break;
        case 't':
            snprintf(value, VALUE_BUF, "%s", format_timestamp(time(nullptr)));
            str = value;
            break;
        case 'U':
            kind = V_UINT;
            // Shows 0 when uids are not preserved.
            uval = opt.preserve_uid ? item->uid : 0;
            break;
        default:
            break;
        }
        if (kind == V_STR && !str) {
            // Unknown letter or a value that does not exist here: leave it.
            pos = esc_end;
            continue;
        }

        char rep[VALUE_BUF];
        const char *out = rep;
        // Without a spec, strings pass through unchanged and numbers take their plain conversion.
        if (!has_spec) {
            switch (kind) {
            case V_STR:
                out = str;
                break;
            case V_UINT:
                snprintf(rep, sizeof rep, "%llu", uval);
                break;
            case V_LONG:
                snprintf(rep, sizeof rep, "%ld", lval);
                break;
            case V_DOUBLE:
                snprintf(rep, sizeof rep, "%.0f", dval);
                break;
            }
        } else {
            // spec holds only '%', '-' and digits, so it is safe as a format.
            char full[64];
            size_t off = 0;
            if (pad_empty) {
                memcpy(rep, "    ", 4);
                off = 4;
            }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            switch (kind) {
            case V_STR:
                snprintf(full, sizeof full, "%ss", spec);
                snprintf(rep + off, sizeof rep - off, full, str);
                break;
            case V_UINT:
                snprintf(full, sizeof full, "%sllu", spec);
                snprintf(rep + off, sizeof rep - off, full, uval);
                break;
            case V_LONG:
                snprintf(full, sizeof full, "%sld", spec);
                snprintf(rep + off, sizeof rep - off, full, lval);
                break;
            case V_DOUBLE:
                snprintf(full, sizeof full, "%s.0f", spec);
                snprintf(rep + off, sizeof rep - off, full, dval);
                break;
            }
#pragma GCC diagnostic pop
        }

        size_t rlen = strlen(out);
        size_t esc_len = esc_end - esc_start;
        // The whole line must fit in WORK_BUF-1 characters after this escape is swapped for its
        // value.
        if (total - esc_len + rlen > WORK_BUF - 1) {
            emit_msg(MC_ERROR, "buffer overflow expanding %%%c -- exiting\n", letter);
            exit_cleanup(XC_MESSAGEIO);
        }
        // The tail, including its NUL (+1), moves before the value is copied so a longer value
        // cannot overwrite it.
        memmove(buf + esc_start + rlen, buf + esc_end, total - esc_end + 1);
        memcpy(buf + esc_start, out, rlen);
        total = total - esc_len + rlen;
        pos = esc_start + rlen;
    }
    // The length includes the newline but not the NUL.
    return static_cast<int>(total);
}

bool log_item_from_entry(const file_entry *file, log_item *out)
{
    // path_buf is static and handed to entry_path, so an item should be used before the next call.
    static char path_buf[MAXPATHLEN];
    *out = log_item{};
    if (!file)
        return false;
    out->name = entry_path(file, path_buf);
    if (!out->name)
        return false;
    out->dirname = file->dirname;
    out->src_dir = proc.am_sender ? f_root_path(file) : nullptr;
    out->mode = file->mode;
    out->length = f_length(file);
    out->modtime = file->modtime;
    // Owner and group are read only when uid_ndx or gid_ndx is nonzero; otherwise they stay 0.
    out->uid = uid_ndx ? f_owner(file) : 0;
    out->gid = gid_ndx ? f_group(file) : 0;
    out->skip_group = file->flags & FE_SKIP_GROUP;
    out->link_target = S_ISLNK(file->mode) ? f_symlink(file) : nullptr;
    return true;
}

void expand_log_format(int mclass, const char *format, const char *op, const file_entry *file,
                       const char *fname, const stats_counters_rec *initial_stats, int iflags,
                       const char *hlink)
{
    log_item item;
    bool have = log_item_from_entry(file, &item);
    char buf[WORK_BUF];
    // A null or unnamed entry expands against an empty item.
    int len = format_log_line(buf, sizeof buf, format, op, have ? &item : nullptr, fname, initial_stats,
                              iflags, hlink);
    rwrite(mclass, buf, len, 0);
}

void report_item(int mclass, const file_entry *file, const stats_counters_rec *initial_stats, int iflags,
                 const char *hlink)
{
    // op feeds both %o and the '<' choice in itemize_string.
    const char *op = proc.am_sender ? "send" : "recv";
    // MC_LOG suppresses the client line and MC_CLIENT suppresses the log-file line; any other
    // class, such as MC_INFO, can produce both. Servers never write the client line.
    if (mclass != MC_LOG && !proc.is_server && opt.out_format && *opt.out_format)
        expand_log_format(MC_CLIENT, opt.out_format, op, file, nullptr, initial_stats, iflags, hlink);
    if (mclass != MC_CLIENT && opt.log_file_format && *opt.log_file_format)
        expand_log_format(MC_LOG, opt.log_file_format, op, file, nullptr, initial_stats, iflags, hlink);
}

void maybe_report_item(const file_entry *file, int iflags, int itemizing, const char *buf)
{
    // These three bits alone do not count as a change worth reporting.
    int significant = iflags & ~(IT_BASIS_TYPE_FOLLOWS | IT_XNAME_FOLLOWS | IT_LOCAL_CHANGE);
    bool has_buf = buf && *buf;
    bool see_item = itemizing && (significant || has_buf || opt.out_format_has_i > 1 ||
                                  (opt.verbose > 1 && opt.out_format_has_i));
    // Snapshotting the counters now makes %b and %c count only bytes moved after this point.
    stats_counters_rec snapshot = stats_counters;

    // A server writes only the log-file line, and only when a log target exists outside dry runs.
    if (proc.is_server) {
        if (have_log_target() && see_item && !opt.dry_run && (significant || opt.log_file_format_has_i))
            report_item(MC_LOG, file, &snapshot, iflags, buf);
        return;
    }
    bool local_change = (iflags & IT_LOCAL_CHANGE) && significant;
    bool dir_change = file && S_ISDIR(file->mode) && significant;
    if (see_item || local_change || has_buf || dir_change) {
        // MC_INFO lets report_item write both the client and the log-file line; MC_CLIENT writes
        // only the client line.
        int mclass = (significant || opt.log_file_format_has_i) ? MC_INFO : MC_CLIENT;
        report_item(mclass, file, &snapshot, iflags, buf);
    }
}

namespace {
void delete_line(int mclass, const char *format, const char *fname, mode_t mode)
{
    log_item item{};
    item.name = fname;
    item.mode = mode;
    char buf[WORK_BUF];
    // "del." and IT_DELETED make %o show "del." and %i show "*deleting  ".
    int len = format_log_line(buf, sizeof buf, format, "del.", &item, fname, nullptr, IT_DELETED, nullptr);
    rwrite(mclass, buf, len, 0);
}
} // namespace

void report_delete(const char *fname, mode_t mode)
{
    size_t len = strlen(fname);
    bool have_out_format = opt.out_format && *opt.out_format;
    if (opt.verbose || have_out_format) {
        if (proc.is_server && opt.proto_version >= 29 && len < MAXPATHLEN && msg_route.send_message) {
            int send_len = static_cast<int>(len) + (S_ISDIR(mode) ? 1 : 0); // a directory keeps its NUL
            msg_route.send_message(TAG_DELETED, fname, send_len, proc.is_generator);
        } else {
            // Without %o or %i in the format, a deletion would be indistinguishable, so the fixed
            // "deleting %n" is used instead.
            const char *fmt = opt.out_format_has_o_or_i && have_out_format ? opt.out_format : "deleting %n";
            delete_line(MC_CLIENT, fmt, fname, mode);
        }
    }
    if (have_log_target() && !opt.dry_run && opt.log_file_format && *opt.log_file_format) {
        const char *fmt = opt.log_file_format_has_o_or_i ? opt.log_file_format : "deleting %n";
        delete_line(MC_LOG, fmt, fname, mode);
    }
}
