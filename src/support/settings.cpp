// The one settings instance and the named steps that change it after parsing.
#include "support/settings.h"

namespace {
settings current;
} // namespace

const settings &opt = current;

// Returns the same object that opt refers to, so a write through it shows at once to every reader
// of opt.
settings &settings_rw()
{
    return current;
}

void reset_settings()
{
    // Assigns a fresh default instance; pointer fields such as log_file are dropped without being
    // freed.
    current = settings{};
}

void settings_agree_protocol(int version)
{
    current.proto_version = version;
}

void settings_refuse_inc_recursion()
{
    current.allow_inc_recursive = 0;
}

void settings_append_verifies()
{
    current.append_mode = 2;
}

void settings_default_delete_timing(bool before)
{
    // Only the chosen timing is set; an existing delete_before or delete_during stays as it was.
    if (before)
        current.delete_before = 1;
    else
        current.delete_during = 1;
}

void settings_agree_checksum_seed(int seed)
{
    current.csum_seed = seed;
}

// Saves the current value before zeroing, so nested holds restore in reverse order, and the
// outermost destructor brings back the original level.
verbose_hold::verbose_hold() : saved(current.verbose)
{
    current.verbose = 0;
}

verbose_hold::~verbose_hold()
{
    current.verbose = saved;
}

void settings_blocking_io_for_shell()
{
    // Only an unset value (-1) changes; an explicit choice either way stays.
    if (current.blocking_io < 0)
        current.blocking_io = 1;
}

void settings_use_log_file(const char *name)
{
    current.log_file = name;
}

void settings_toggle_redo_append()
{
    // Negating twice restores the value: append_mode 2 becomes -2 during the redo pass and 2 again
    // after it, and 0 stays 0.
    current.append_mode = -current.append_mode;
}

void settings_toggle_redo_backup()
{
    current.backup_mode = -current.backup_mode;
}

void settings_toggle_redo_sparse()
{
    current.sparse_files = -current.sparse_files;
}

void settings_end_redo_backup()
{
    // Unlike the toggle, this never makes a positive value negative, so calling it without a redo
    // pass changes nothing.
    if (current.backup_mode < 0)
        current.backup_mode = -current.backup_mode;
}

void settings_use_io_timeout(int seconds)
{
    current.io_timeout = seconds;
}

void settings_dry_run_without_destination()
{
    // Only a dry run that is already on is marked; without --dry-run nothing changes.
    if (current.dry_run)
        current.dry_run = 2;
}

void settings_replace_basis_dir(int i, const char *path)
{
    // An index outside the configured directories is ignored.
    if (i >= 0 && i < current.basis_dir_cnt)
        current.basis_dir[i] = path;
}

void settings_replace_partial_dir(const char *path)
{
    current.partial_dir = path;
}

void settings_use_daemon_port(int port)
{
    current.daemon_port = port;
}

void settings_dry_run_for_batch_only()
{
    current.dry_run = 1;
}

void settings_begin_protected_args()
{
    current.protect_args = 2;
}

void settings_for_local_child(bool drop_log_file)
{
    current.chmod_modes = nullptr;
    if (drop_log_file)
        current.log_file = nullptr;
}

void settings_whole_file_for_local_copy()
{
    if (current.whole_file < 0 && !current.write_batch)
        current.whole_file = 1;
}

void settings_for_receiving_side()
{
    current.copy_links = current.copy_dirlinks = current.copy_unsafe_links = 0;
}

void settings_for_sending_side()
{
    current.keep_dirlinks = 0;
}

void settings_generator_redo(bool on)
{
    // Each field is negated, so the opposite call restores it; ignore_times is counted instead, so
    // true then false returns it to its previous value, for example 0, 1, 0.
    current.max_size = -current.max_size;
    current.min_size = -current.min_size;
    current.ignore_existing = -current.ignore_existing;
    current.ignore_non_existing = -current.ignore_non_existing;
    current.update_only = -current.update_only;
    current.checksum_mode = -current.checksum_mode;
    current.size_only = -current.size_only;
    current.append_mode = -current.append_mode;
    current.backup_mode = -current.backup_mode; // no second backup for --inplace
    current.ignore_times += on ? 1 : -1;
}

void settings_generator_whole_file()
{
    // Append mode or an unset whole_file means deltas; an explicit --whole-file otherwise stays 1.
    if (current.append_mode > 0 || current.whole_file < 0)
        current.whole_file = 0;
}

void settings_delete_delay_to_after(bool after)
{
    current.delete_during = 0;
    current.delete_after = after ? 1 : 0;
}

progress_hold::progress_hold() : saved(current.progress)
{
    current.progress = 0;
}

progress_hold::~progress_hold()
{
    current.progress = saved;
}
