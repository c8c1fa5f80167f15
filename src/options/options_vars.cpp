// Definitions and defaults of the command-line settings.
#include "options/options.h"
#include <cstring>
#include <climits>

// One list drives both the definitions and reset_option_settings(), so a
// default can never differ between start-up and a reset.
#define INT_SETTINGS(X)                                                                                      \
    X(verbose, 0)                                                                                            \
    X(quiet, 0) X(motd, 1) X(stats, 0) X(human_readable, 0) X(dry_run, 0) X(transfer_data, 1) X(             \
        eight_bit_output, 0) X(itemize_changes, 0) X(progress, 0) X(out_format_has_i,                        \
                                                                    0) X(out_format_has_o_or_i, 0)           \
        X(log_early, 0) X(log_file_format_has_i, 0) X(log_file_format_has_o_or_i, 0) X(recurse, 0) X(        \
            allow_inc_recursive, 1) X(dirs_mode, -1) X(preserve_perms, 0) X(preserve_executability, 0)       \
            X(preserve_acls, 0) X(preserve_xattrs, 0) X(preserve_times, 0) X(omit_dir_times, 0) X(           \
                modify_window,                                                                               \
                0) X(modify_window_set,                                                                      \
                     0) X(preserve_uid, 0)                                                                   \
                X(preserve_gid, 0) X(preserve_devices, 0) X(preserve_specials, 0) X(preserve_links, 0)       \
                    X(copy_links, 0) X(copy_unsafe_links, 0) X(safe_links, 0) X(copy_dirlinks, 0) X(         \
                        keep_dirlinks,                                                                       \
                        0) X(preserve_hard_links,                                                            \
                             0) X(relative_paths, -1)                                                        \
                        X(implied_dirs, 1) X(ignore_times, 0) X(size_only, 0) X(one_file_system, 0) X(       \
                            update_only,                                                                     \
                            0) X(ignore_non_existing, 0)                                                     \
                            X(ignore_existing, 0) X(sparse_files, 0) X(inplace, 0) X(append_mode, 0)         \
                                X(prune_empty_dirs, 0) X(cvs_exclude, 0) X(whole_file, -1) X(                \
                                    checksum_mode, 0) X(fuzzy_basis, 0)                                      \
                                    X(numeric_ids, 0) X(use_qsort, 0) X(list_only, 0) X(delete_during, 0)    \
                                        X(delete_mode, 0) X(delete_before, 0) X(delete_after, 0) X(          \
                                            delete_excluded,                                                 \
                                            0) X(remove_source_files, 0)                                     \
                                            X(force_delete, 0) X(ignore_errors, 0) X(max_delete, INT_MIN)    \
                                                X(compare_dest, 0) X(copy_dest, 0) X(link_dest, 0) X(        \
                                                    basis_dir_cnt,                                           \
                                                    0) X(compress_mode,                                      \
                                                         0) X(compress_level, -1)                            \
                                                    X(partial_mode, 0) X(delay_updates, 0) X(backup_mode, 0) \
                                                        X(read_batch, 0) X(write_batch, 0) X(from0, 0)       \
                                                            X(protect_args, 0) X(io_timeout, 0)              \
                                                                X(connect_timeout, 0) X(use_iconv, 0) X(     \
                                                                    address_family, 0) X(daemon_port, 0)     \
                                                                    X(blocking_io, -1) X(proto_version, 30)  \
                                                                        X(csum_seed, 0) X(bwlimit, 0)        \
                                                                            X(bwlimit_chunk_max, 0)          \
                                                                                X(daemon_bwlimit, 0)         \
                                                                                    X(daemon_opt, 0)         \
                                                                                        X(no_detach, 0)

// Every string setting starts null except tavro_path, whose default is the literal "tavro".
#define STR_SETTINGS(X)                                                                                      \
    X(out_format, nullptr)                                                                                   \
    X(log_file, nullptr) X(log_file_format, nullptr) X(max_size_arg, nullptr) X(min_size_arg, nullptr)       \
        X(dest_option, nullptr) X(skip_compress, nullptr) X(partial_dir, nullptr) X(backup_dir, nullptr)     \
            X(backup_suffix, nullptr) X(temp_dir, nullptr) X(batch_name, nullptr) X(files_from, nullptr)     \
                X(shell_cmd, nullptr) X(tavro_path, "tavro") X(iconv_opt, nullptr) X(bind_address, nullptr)  \
                    X(sockopts, nullptr) X(password_file, nullptr) X(config_file, nullptr)

// Each X(name, def) row becomes one definition. X(max_delete, INT_MIN) expands to "int max_delete
// = INT_MIN;", and X(tavro_path, "tavro") to a const char * holding that literal.
#define DEFINE_INT(name, def) int name = def;
#define DEFINE_STR(name, def) const char *name = def;
// Both lists are expanded here at namespace scope, so every listed setting gets its start-up value
// as a static initializer.
INT_SETTINGS(DEFINE_INT)
STR_SETTINGS(DEFINE_STR)

int64_t max_size = 0;
// The sizes, block_size and the basis and chmod fields live outside the two lists.
// reset_option_settings() resets them by hand, so a new setting defined here without a list row
// needs its own line there.
int64_t min_size = 0;
long block_size = 0;
chmod_rule *chmod_modes = nullptr;
// Has one slot more than MAX_BASIS_DIRS; the reset loop nulls every slot, the extra one included.
const char *basis_dir[MAX_BASIS_DIRS + 1];

// Empty at start-up as a zero-initialized global, and emptied again by reset_option_settings().
// set_option_error stores a message only while the buffer is empty, so without the reset an old
// error would block new ones.
char option_error_text[OPTION_ERROR_SIZE];

// Zero-initialized globals, so no refusal code is set until one is stored; the reset below zeroes
// all nine again.
int refused_delete, refused_delete_before, refused_delete_during;
int refused_partial, refused_progress, refused_inplace;
int refused_no_iconv, refused_archive_part, refused_compress;

// Declared locally because this file includes only options.h, which declares neither function.
void reset_option_table(); // options.cpp: undo refusals in the row table
void reset_parse_state();  // options.cpp: per-process parse counters

// Reapplies every default from the two lists, then clears the values kept outside them: sizes,
// basis dirs, stored error, refusal codes, files-from state and gen_msgs_to_sender. Last it resets
// the option rows and the parse counters, so a later parse starts from the defaults.
void reset_option_settings()
{
// RESET turns each row into an assignment with the same default as its definition, e.g. "dirs_mode
// = -1;" and "tavro_path = "tavro";".
#define RESET(name, def) name = def;
    INT_SETTINGS(RESET)
    STR_SETTINGS(RESET)
#undef RESET
    max_size = min_size = 0;
    block_size = 0;
    chmod_modes = nullptr; // rules are kept: a reset only forgets them
    // The entries are only pointers, so nulling them forgets the directory names without releasing
    // them.
    for (auto &d : basis_dir)
        d = nullptr;
    option_error_text[0] = '\0';
    refused_delete = refused_delete_before = refused_delete_during = 0;
    refused_partial = refused_progress = refused_inplace = 0;
    refused_no_iconv = refused_archive_part = refused_compress = 0;
    // files_from_fd, files_from_host and gen_msgs_to_sender appear in neither list; -1, null and 0
    // are the values this reset gives them.
    files_from_fd = -1;
    files_from_host = nullptr;
    gen_msgs_to_sender = 0;
    // The refused_* codes above and the refusal marks in the option rows are kept separately, so
    // both are cleared here and neither survives a reset.
    reset_option_table();
    reset_parse_state();
}
