// The command-line settings of this process: one instance, grouped by topic,
// each field named after its option. Everything reads it through `opt`
// (`opt.verbose`, `opt.preserve_perms`); a function that needs one topic only
// can take that group (`const deletion_settings &`).
//
// Only the option code writes it (parsing, and a daemon module's settings)
// through settings_rw(); the layering check allows that call nowhere else but
// in test and fuzz set-up. A change during the run is one of the named steps
// at the end of this header, each saying why it happens.
#pragma once
#include <climits>
#include <cstdint>

struct chmod_rule;

// Alternate basis directories (--compare-dest, --copy-dest, --link-dest).
constexpr int MAX_BASIS_DIRS = 20;

struct output_settings {
    int verbose = 0;
    int quiet = 0;
    int motd = 1;
    int stats = 0;
    int human_readable = 0;
    int eight_bit_output = 0;
    int itemize_changes = 0;
    int progress = 0;
    const char *out_format = nullptr;
    int out_format_has_i = 0;
    int out_format_has_o_or_i = 0;
    int log_early = 0;
    const char *log_file = nullptr;
    const char *log_file_format = nullptr;
    int log_file_format_has_i = 0;
    int log_file_format_has_o_or_i = 0;
};

// What is transferred, and how a file is found up to date.
struct selection_settings {
    int dry_run = 0;
    int transfer_data = 1; // 0 under --dry-run
    int list_only = 0;
    int recurse = 0;
    int allow_inc_recursive = 1;
    int dirs_mode = -1;      // -1 unset
    int relative_paths = -1; // -1 unset
    int implied_dirs = 1;
    int ignore_times = 0;
    int size_only = 0;
    int one_file_system = 0;
    int update_only = 0;
    int ignore_non_existing = 0;
    int ignore_existing = 0;
    int64_t max_size = 0;
    int64_t min_size = 0;
    const char *max_size_arg = nullptr; // argument text (possibly rewritten to bytes)
    const char *min_size_arg = nullptr;
    int prune_empty_dirs = 0;
    int cvs_exclude = 0;
    int checksum_mode = 0;
    int use_qsort = 0;
    const char *files_from = nullptr;
    int from0 = 0;
    int protect_args = 0; // 2 once the protected list is being parsed
};

// How file data is sent and written.
struct data_settings {
    int whole_file = -1; // -1 unset
    long block_size = 0;
    int sparse_files = 0;
    int inplace = 0;
    int append_mode = 0; // 2: append with verification
};

struct preserve_settings {
    int preserve_perms = 0;
    int preserve_executability = 0;
    int preserve_acls = 0;
    int preserve_xattrs = 0;
    int preserve_times = 0;
    int omit_dir_times = 0;
    int modify_window = 0;
    int modify_window_set = 0;
    int preserve_uid = 0;
    int preserve_gid = 0;
    int numeric_ids = 0;
    int preserve_devices = 0;
    int preserve_specials = 0;
    int preserve_links = 0;
    int copy_links = 0;
    int copy_unsafe_links = 0;
    int safe_links = 0;
    int copy_dirlinks = 0;
    int keep_dirlinks = 0;
    int preserve_hard_links = 0;
    chmod_rule *chmod_modes = nullptr; // parsed --chmod rules (support/chmod.h)
};

struct deletion_settings {
    int delete_mode = 0;
    int delete_before = 0;
    int delete_during = 0; // 1 during, 2 delay
    int delete_after = 0;
    int delete_excluded = 0;
    int remove_source_files = 0; // 1 remove-source-files, 2 remove-sent-files
    int force_delete = 0;
    int ignore_errors = 0;
    int max_delete = INT_MIN; // INT_MIN unset
};

struct basis_settings {
    int compare_dest = 0;
    int copy_dest = 0;
    int link_dest = 0;
    const char *basis_dir[MAX_BASIS_DIRS + 1] = {};
    int basis_dir_cnt = 0;
    const char *dest_option = nullptr; // "--compare-dest", "--copy-dest" or "--link-dest"
    int fuzzy_basis = 0;
};

struct compression_settings {
    int compress_mode = 0;
    int compress_level = -1;
    const char *skip_compress = nullptr;
};

// Partial files, delayed updates, the temporary directory and backups.
struct partial_settings {
    int partial_mode = 0;
    const char *partial_dir = nullptr;
    int delay_updates = 0;
    const char *temp_dir = nullptr;
    int backup_mode = 0;
    const char *backup_dir = nullptr;
    const char *backup_suffix = nullptr;
};

struct batch_settings {
    const char *batch_name = nullptr;
    int read_batch = 0;
    int write_batch = 0; // 1 write, -1 only-write
};

struct connection_settings {
    int io_timeout = 0;
    int connect_timeout = 0;
    const char *shell_cmd = nullptr;
    const char *tavro_path = "tavro";
    const char *iconv_opt = nullptr;
    int use_iconv = 0;
    int address_family = 0;
    const char *bind_address = nullptr;
    int daemon_port = 0;
    const char *sockopts = nullptr;
    const char *password_file = nullptr;
    int blocking_io = -1;      // -1 unset
    int proto_version = 30;    // lowered to the negotiated version
    int csum_seed = 0;         // agreed with the peer at negotiation
    int bwlimit = 0;           // KiB per second
    int bwlimit_chunk_max = 0; // largest single write under --bwlimit
};

struct daemon_settings {
    int daemon_bwlimit = 0;
    const char *config_file = nullptr;
    int daemon_opt = 0;
    int no_detach = 0;
};

struct settings : output_settings,
                  selection_settings,
                  data_settings,
                  preserve_settings,
                  deletion_settings,
                  basis_settings,
                  compression_settings,
                  partial_settings,
                  batch_settings,
                  connection_settings,
                  daemon_settings {};

// The settings in force, read-only.
extern const settings &opt;

// Write access: the option code and test set-up only (see above).
settings &settings_rw();

// Back to the defaults (a fresh process; tests and fuzz targets start here).
void reset_settings();

// ---- named steps: the changes after parsing ----

// Protocol negotiation agreed on a version lower than ours.
void settings_agree_protocol(int version);
// Negotiation: the receiving side of an incremental-recursion transfer
// cannot be used with these options (or the peer did not offer it).
void settings_refuse_inc_recursion();
// Negotiation: an old protocol has no plain append; appending verifies.
void settings_append_verifies();
// Negotiation: --delete without a timing gets the protocol's default timing.
void settings_default_delete_timing(bool before);
// The checksum seed agreed with the peer.
void settings_agree_checksum_seed(int seed);

// Verbose output held back for a while: a process that reads a file list
// only to forward it (the generator prints it), or a server that forwards a
// --files-from list before its file list arrives. opt.verbose reads 0 while
// a hold is alive; holds nest.
class verbose_hold {
  public:
    verbose_hold();
    ~verbose_hold();
    verbose_hold(const verbose_hold &) = delete;
    verbose_hold &operator=(const verbose_hold &) = delete;

  private:
    int saved;
};

// A remote shell that needs blocking I/O (rsh, remsh) when --blocking-io
// was not given either way.
void settings_blocking_io_for_shell();
// The log file a daemon's configuration names (null: none), used when the
// command line gave none, or dropped when a module switches to another.
void settings_use_log_file(const char *name);

// The redo pass (files sent again after a failed verification) switches
// append mode and backups off and keeps their values (negated) for the next
// first-time file; each role toggles what applies to it, and the same call
// switches back.
void settings_toggle_redo_append();
void settings_toggle_redo_backup();
void settings_toggle_redo_sparse();
// After the last pass: backups are on again if the redo pass switched them off.
void settings_end_redo_backup();

// --timeout (or a daemon module's timeout) as the stream layer applies it.
void settings_use_io_timeout(int seconds);
// A dry run whose destination directory does not exist (it was not made):
// dry_run becomes 2, so later steps know that it is missing.
void settings_dry_run_without_destination();
// An alternate basis directory resolved again (against the module root, or
// the recorded current directory of a dry run).
void settings_replace_basis_dir(int i, const char *path);
// --partial-dir confined to a daemon module.
void settings_replace_partial_dir(const char *path);

// The daemon port a host argument names (0 for a remote-shell argument).
void settings_use_daemon_port(int port);
// --only-write-batch: the destination is not touched.
void settings_dry_run_for_batch_only();
// A server with --protect-args is about to parse the protected list.
void settings_begin_protected_args();

// The forked server child of a local copy: the sender has applied --chmod
// already, and a log file the client opened stays the client's.
void settings_for_local_child(bool drop_log_file);
// A local copy sends whole files unless --no-whole-file (or batch writing) asks otherwise.
void settings_whole_file_for_local_copy();
// The receiving side: the sender's link-following settings do not apply to it.
void settings_for_receiving_side();
// The sending side never keeps directory symlinks of a destination.
void settings_for_sending_side();
// The generator's redo pass requests every file again whatever the selection
// options say (size limits, --existing, --ignore-existing, --update,
// --checksum, --size-only) and as with --ignore-times; false switches back.
void settings_generator_redo(bool on);
// The generator decides delta transfer: an unset --whole-file (or append mode) means deltas.
void settings_generator_whole_file();
// The delete-delay file could not be made: deletions happen after the
// transfer instead (without incremental recursion), or not at all.
void settings_delete_delay_to_after(bool after);

// Progress lines held back while the generator walks (the receiver shows
// them); opt.progress reads 0 while a hold is alive.
class progress_hold {
  public:
    progress_hold();
    ~progress_hold();
    progress_hold(const progress_hold &) = delete;
    progress_hold &operator=(const progress_hold &) = delete;

  private:
    int saved;
};
