// Command-line settings: every option's process-wide variable, the parser
// and its helpers (help/version text, size arguments, refused options).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include "frame/globals.h" // role state (am_sender, is_server, is_root, files_from_fd, ...)

// ---- output and verbosity ----
extern int verbose;
extern int quiet;
extern int motd; // default 1
extern int stats;
extern int human_readable;
extern int dry_run;
extern int transfer_data; // default 1; 0 under --dry-run
extern int eight_bit_output;
extern int itemize_changes;
extern int progress;
extern const char *out_format;
extern int out_format_has_i;
extern int out_format_has_o_or_i;
extern int log_early;
extern const char *log_file;
extern const char *log_file_format;
extern int log_file_format_has_i;
extern int log_file_format_has_o_or_i;

// ---- what to transfer and preserve ----
extern int recurse;
extern int allow_inc_recursive; // default 1
extern int dirs_mode;           // default -1 (unset)
extern int preserve_perms;
extern int preserve_executability;
extern int preserve_acls;
extern int preserve_xattrs;
extern int preserve_times;
extern int omit_dir_times;
extern int modify_window;
extern int modify_window_set;
extern int preserve_uid;
extern int preserve_gid;
extern int preserve_devices;
extern int preserve_specials;
extern int preserve_links;
extern int copy_links;
extern int copy_unsafe_links;
extern int safe_links;
extern int copy_dirlinks;
extern int keep_dirlinks;
extern int preserve_hard_links;
extern int relative_paths; // default -1 (unset)
extern int implied_dirs;   // default 1
struct chmod_rule;
extern chmod_rule *chmod_modes; // parsed --chmod rules (support/chmod.h)
extern int ignore_times;
extern int size_only;
extern int one_file_system;
extern int update_only;
extern int ignore_non_existing;
extern int ignore_existing;
extern int64_t max_size;
extern int64_t min_size;
extern const char *max_size_arg; // argument text (possibly rewritten to bytes)
extern const char *min_size_arg;
extern int sparse_files;
extern int inplace;
extern int append_mode;
extern int prune_empty_dirs;
extern int cvs_exclude;
extern int whole_file; // default -1 (unset)
extern int checksum_mode;
extern long block_size;
extern int fuzzy_basis;
extern int numeric_ids;
extern int use_qsort;
extern int list_only;

// ---- deletion ----
extern int delete_during; // 1 during, 2 delay
extern int delete_mode;
extern int delete_before;
extern int delete_after;
extern int delete_excluded;
extern int remove_source_files; // 1 remove-source-files, 2 remove-sent-files
extern int force_delete;
extern int ignore_errors;
extern int max_delete; // default INT32_MIN (unset)

// ---- alternate basis directories ----
#define MAX_BASIS_DIRS 20
extern int compare_dest;
extern int copy_dest;
extern int link_dest;
extern const char *basis_dir[MAX_BASIS_DIRS + 1];
extern int basis_dir_cnt;
extern const char *dest_option; // "--compare-dest", "--copy-dest" or "--link-dest"

// ---- compression ----
extern int compress_mode;
extern int compress_level; // default -1
extern const char *skip_compress;

// ---- partial files, backups, temp ----
extern int partial_mode;
extern const char *partial_dir;
extern int delay_updates;
extern int backup_mode;
extern const char *backup_dir;
extern const char *backup_suffix;
extern const char *temp_dir;

// ---- batch ----
extern const char *batch_name;
extern int read_batch;
extern int write_batch; // 1 write, -1 only-write

// ---- files-from, args ----
extern const char *files_from;
extern int from0;
extern int protect_args; // 2 once the protected list is being parsed

// ---- connection ----
extern int io_timeout;
extern int connect_timeout;
extern const char *shell_cmd;
extern const char *tavro_path; // default "tavro"
extern const char *iconv_opt;
extern int use_iconv;
extern int address_family;
extern const char *bind_address;
extern int daemon_port;
extern const char *sockopts;
extern const char *password_file;
extern int blocking_io;   // default -1
extern int proto_version; // default 30 (set by --protocol)
extern int csum_seed;
extern int bwlimit;
extern int bwlimit_chunk_max; // largest single write under --bwlimit

// ---- daemon options ----
extern int daemon_bwlimit;
extern const char *config_file;
extern int daemon_opt;
extern int no_detach;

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
// Restore every setting (and the option table's refusals) to its default.
void reset_option_settings();
