// Per-file output: expanding --out-format / --log-file-format escapes, the
// 11-character itemized-change string and the "ls"-style mode string.
#pragma once
#include <cstdint>
#include <sys/types.h>
#include "output/progress.h"
#include "wire/item_header.h" // IT_* bits

struct file_entry;

// What the format expansion needs to know about one entry. Filled from a
// file_entry by log_item_from_entry, or directly (tests, deletions).
struct log_item {
    const char *name;    // base or full name as the list holds it
    const char *dirname; // entry's directory, or null
    const char *src_dir; // sender: the source directory the entry came from, or null
    mode_t mode;
    int64_t length;
    time_t modtime;
    uint32_t uid, gid;
    bool skip_group;         // the group may not be set
    const char *link_target; // symlink target, or null
};
bool log_item_from_entry(const file_entry *file, log_item *out);

// Daemon-side values for %a %h %m %P %u; null outside a daemon.
extern const char *(*log_client_addr_hook)();
extern const char *(*log_client_name_hook)();
extern const char *(*log_module_name_hook)();
extern const char *(*log_module_path_hook)();
extern const char *(*log_auth_user_hook)();

// Expands `format` for one entry into `out` (with the trailing newline) and
// returns the length. Fatal on an overlong format or result.
int format_log_line(char *out, size_t outsize, const char *format, const char *op, const log_item *item,
                    const char *fname, const stats_counters_rec *initial_stats, int iflags,
                    const char *hlink);

void expand_log_format(int mclass, const char *format, const char *op, const file_entry *file,
                       const char *fname, const stats_counters_rec *initial_stats, int iflags,
                       const char *hlink);
void report_item(int mclass, const file_entry *file, const stats_counters_rec *initial_stats, int iflags,
                 const char *hlink);
void maybe_report_item(const file_entry *file, int iflags, int itemizing, const char *buf);
void report_delete(const char *fname, mode_t mode);

// The 11-character change summary behind %i (plus NUL: 12 bytes).
void itemize_string(char *buf, int iflags, mode_t mode, const char *op);
// "ls"-style 10-character mode string (plus NUL: 11 bytes).
void mode_string(char *buf, mode_t mode);
