// The receiver process: the loop that rebuilds requested files, finishing
// them into place, attribute setting shared with the generator, partial files
// and delayed updates.
#pragma once
#include <sys/types.h>
#include <sys/stat.h>
#include "wire/item_header.h"

struct file_entry;
struct exit_stage_set;

// ---- receiver loop ----
// Runs until the last phase is over; local_name is the single destination
// name when the destination is one file, else null. Returns 0.
int recv_files(int f_in, const char *local_name);

// The partial-directory path for fname, in one static 4096-byte buffer, or
// null (no --partial-dir, too long, or refused by the daemon's rules).
char *partial_path_for(const char *fname);
// Creates (create true) or removes when empty the directory of a path that
// partial_path_for returned; any other path is left alone (true).
bool manage_partial_dir(const char *fname, bool create);
// Moves every file finished into its partial directory onto its destination.
void apply_delayed_updates(const char *local_name);

// Fills the exit stages that keep a partial file (manage_partial_dir and the
// partial-file finisher) and connects the partial-directory creation of the
// file operations.
void receiver_exit_stages(exit_stage_set *stages);

// ---- finishing files and attributes ----
enum {
    ATTRS_REPORT = 1,     // print the name (changed) or "is uptodate" at -vv
    ATTRS_SKIP_MTIME = 2, // leave the modification time alone
};

// Brings path's time, owner, group and permissions in line with the entry.
// st: the path's status if already known (may be updated), or null.
// Returns 1 if anything changed (or in a dry run), else 0 (also on error,
// which is reported as a transfer error).
int apply_file_attrs(const char *fname, file_entry *file, struct stat *st, const char *fnamecmp, int flags);

// Backup (if asked), attributes, then rename of fnametmp onto fname.
// partialptr: partial path, or null when it is fname itself. Returns 1 on
// success, 0 on failure (reported).
int finish_file(const char *fname, const char *fnametmp, const char *fnamecmp, const char *partialptr,
                file_entry *file, int ok_to_set_time, int overwriting_basis);

// Permission rule for files the receiving side creates or keeps when
// permissions are not preserved.
mode_t choose_dest_mode(mode_t flist_mode, mode_t stat_mode, mode_t dflt_perms, bool exists);

// ---- backups (not built yet) ----
// Backup name of fname in a static buffer, or null ("backup filename too long").
char *backup_name_for(const char *fname);
// 1 when the backup was made or nothing needed it, 0 on failure. Ends the run
// with "not built yet" (code 4) until backups exist.
int make_backup(const char *fname);
