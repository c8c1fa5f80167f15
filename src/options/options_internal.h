// Shared between the option-table, parser and text files of this folder.
#pragma once
#include <popt.h>
#include <climits>
#include "options/options.h"
#include "support/process.h"

// The settings this parser writes (everyone else reads them through `opt`).
inline settings &cfg = settings_rw();

// Role fields that table rows set ("super", "fake-super", the daemon table's
// "server"): a row writes here, and apply_role_rows() hands a value that was
// given to the process state after each parse.
constexpr int ROW_NOT_GIVEN = INT_MIN;
extern int row_is_root, row_is_server;
void apply_role_rows();

// Codes that parse_arguments handles itself (single letters use their
// character code).
enum {
    OPT_VERSION = 1000,
    OPT_DAEMON = 1001,
    OPT_SENDER = 1002,
    OPT_EXCLUDE = 1003,
    OPT_EXCLUDE_FROM = 1004,
    OPT_FILTER = 1005,
    OPT_COMPARE_DEST = 1006,
    OPT_COPY_DEST = 1007,
    OPT_LINK_DEST = 1008,
    OPT_HELP = 1009,
    OPT_INCLUDE = 1010,
    OPT_INCLUDE_FROM = 1011,
    OPT_MODIFY_WINDOW = 1012,
    OPT_MIN_SIZE = 1013,
    OPT_CHMOD = 1014,
    OPT_READ_BATCH = 1015,
    OPT_WRITE_BATCH = 1016,
    OPT_ONLY_WRITE_BATCH = 1017,
    OPT_MAX_SIZE = 1018,
    OPT_NO_D = 1019,
    OPT_APPEND = 1020,
    OPT_NO_ICONV = 1021,
    OPT_SERVER = 1022,
};

struct poptOption *main_option_table();
int main_option_count(); // rows before the terminator
void reset_option_table();
extern struct poptOption long_daemon_options[];

// Keeps a string made while the options are read (popt's, or a copy) for the
// life of the process; returns it.
const char *keep_option_string(const char *s);

// Store a message in option_error_text unless one is already there.
void set_option_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define MAX_BATCH_NAME_LEN 256
