// The generator's walk state, shared by the files of this folder only: set
// up by generate_files (generator_setup), read by the per-file decision.
#pragma once
#include <sys/types.h>

struct file_entry;

// Attribute-setting flags for unchanged items: ATTRS_REPORT unless the
// terminal format shows %i.
extern int maybe_attrs_report;
// The one local name when the destination is a single file, else null.
extern const char *single_dest_name;
// Directory permission/time fix-ups may run (not --list-only, no single
// destination file, not --dry-run).
extern int dir_fixups_on;
// Flags a symlink whose time could not be set reports on a local change.
extern int significant_flags;
// Default permissions of new items when permissions are not preserved.
extern mode_t default_dir_perms;
// A directory was made writable during the walk / directory times need a
// final fix-up.
extern int need_retouch_dir_perms, need_retouch_dir_times;
// 0 walk, 1 redo, 2 directory fix-ups, 3 delayed updates.
extern int gen_phase;
// Descriptor to the sender used by itemize (-1 when nothing may be sent).
extern int gen_f_out;
// Skipped subtree and the first directory a dry run found missing.
extern file_entry *skip_dir, *dry_missing_dir;
