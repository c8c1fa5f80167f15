// Deletion on the receiving side: removing items that stand in the way of a
// new item of another type, and removing destination items that the transfer
// does not have (--delete and its timing variants).
#pragma once
#include <sys/types.h>

struct file_entry;

// Flags of delete_item.
enum {
    DEL_MAKE_WRITABLE = 0x01, // add owner write before deleting
    DEL_RECURSE = 0x02,       // a non-empty directory may be emptied
    DEL_DIR_IS_EMPTY = 0x04,  // contents already gone: do not list it
    DEL_FOR_FILE = 0x08,      // making way for a regular file
    DEL_FOR_DIR = 0x10,
    DEL_FOR_SYMLINK = 0x20,
    DEL_FOR_DEVICE = 0x40,
    DEL_FOR_SPECIAL = 0x80,
    DEL_MAKE_ROOM = DEL_FOR_FILE | DEL_FOR_DIR | DEL_FOR_SYMLINK | DEL_FOR_DEVICE | DEL_FOR_SPECIAL,
};

// Results of delete_item and delete_dir_contents.
enum { DR_SUCCESS = 0, DR_FAILURE = 1, DR_AT_LIMIT = 2, DR_NOT_EMPTY = 3 };

// Size of the delete-delay buffer.
constexpr size_t DEL_DELAY_BUF_SIZE = 20480;

extern int deletion_count;

// --delete-during or --delete-delay in force for this walk.
bool deletion_during_transfer();

int delete_item(const char *path, mode_t mode, int flags);
int delete_dir_contents(const char *path, int flags);
// A null dirname only resets the per-directory filter state.
void delete_in_dir(const char *dirname, const file_entry *dir_entry, dev_t device);
// --delete-before / --delete-after over the current list.
void deletion_pass();
bool flush_delete_delay();
// Reads back the delete-delay records after the transfer and deletes them.
void do_delayed_deletions();
// End of run: the --max-delete notice and the deletion-limit error bit.
void report_deletion_limit();
// Forget all per-run deletion state (tests).
void deletion_reset_state();
