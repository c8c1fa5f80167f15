// The option parser (the only writer of the settings, support/settings.h)
// and its helpers: help and version text, size arguments, refused options.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include "support/settings.h"

// Error text of the last failed parse (first message wins).
#define OPTION_ERROR_SIZE 200
extern char option_error_text[OPTION_ERROR_SIZE];

// ---- refusals (a daemon module's "refuse options") ----
// Each holds 0 or the refusal code (REFUSED_BASE + table row) of its row.
#define REFUSED_BASE 9000
extern int refused_delete, refused_delete_before, refused_delete_during;
extern int refused_partial, refused_progress, refused_inplace;
extern int refused_no_iconv, refused_archive_part, refused_compress;

// ---- interfaces ----
// 1 on success (argc/argv then hold the remaining words), 0 on failure with
// the reason in option_error_text.
int parse_arguments(int *argc_p, const char ***argv_p);
// Print the stored option error (or a generic one) and pause briefly.
void report_option_error();
void usage(int msg_class);
void print_version(int msg_class);
// A capability named in the version block; "no " precedes it while missing.
struct capability {
    const char *name;
    bool built;
    int line;              // 1 or 2: the block's first or second capability line
    bool named_when_built; // false: named only while missing
};
std::span<const capability> capability_table();
// One capability line of the version block (without newline) into buf;
// returns its length.
size_t format_capability_line(std::span<const capability> rows, int line, char *buf, size_t size);
void daemon_usage(int msg_class);
// Size with optional unit ("1.5k", "10MB", "1k+1"); -1 when invalid. May
// rewrite *size_arg to plain bytes so a peer receives a byte count.
int64_t parse_size_arg(const char **size_arg, char def_unit);
// True when some "%[-][digits]<letter>" escape occurs in the format.
bool format_has_escape(const char *format, char letter);
// Mark the option rows matched by a space-separated refuse-options list.
void apply_refused_options(const char *list);
// Store "The server is configured to refuse --X" for a refusal code.
void refusal_message(int code);
// Refuse-options list of the daemon module in force ("" outside a module).
const char *module_refuse_options();
// Set by the daemon when it enters a module (before parsing the client's
// options): the module's "refuse options" and "charset" texts; "" otherwise.
extern const char *module_refuse_text;
extern const char *module_charset_text;
// Restore every setting to its default and forget the parser's own state
// (refusals in the option table, the stored error, -F counting).
void reset_option_settings();
