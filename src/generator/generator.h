// The generator: the per-file decision (what the destination already has,
// what must be created locally, what to request from the sender with which
// basis), the itemized flags that describe each decision, and the loop over
// the file lists with its phases and directory fix-ups.
#pragma once
#include <sys/types.h>
#include <sys/stat.h>
#include <cstdint>
#include "output/logformat.h" // IT_* bits
#include "wire/item_header.h" // BT_* basis types

struct file_entry;
struct file_list;

// Internal iflags above the 16 wire bits.
enum {
    IT_MATCHED = 0x40000, // matched an item in an alternate basis directory
};

// ---- requested entries ----
// Queues of wire indexes: files to request again in the redo pass, and
// hard-linked files whose group the generator finishes later.
struct ndx_list_item {
    ndx_list_item *next;
    int ndx;
};
struct ndx_list {
    ndx_list_item *head = nullptr, *tail = nullptr;
};
extern ndx_list redo_queue, hlink_queue;
void ndx_queue_push(ndx_list *queue, int ndx);
int ndx_queue_pop(ndx_list *queue); // -1 when empty

// The receiver's verdict on entry ndx_bytes (4-byte little-endian index):
// status 0 success, 1 redo, 2 not sent.
void got_flist_entry_status(int status, const char *ndx_bytes);
// A request for ndx is about to go out: under --remove-source-files wait
// while too many files are in flight, finishing what can be finished.
void increment_active_files(int ndx, int itemizing, int code);
// Connects the handler of entry notices to the message reader.
void generator_install_hooks();

// Output set-up by protocol and role (the first step of generate_files);
// exposed so the per-file decision can be driven on its own.
void generator_setup(const char *local_name, int f_out, int *itemizing_p, int *code_p);
// Forget per-walk state (skipped subtree, parent cache); for a new run or tests.
void generator_reset_walk();

// ---- the per-file decision ----
// fname: the entry's path (or single_dest_name); ndx: its wire index; code:
// output class for local messages, 0 for none; f_out: the sender, or -1 when
// nothing may be sent.
void recv_generator(char *fname, file_entry *file, int ndx, int itemizing, int code, int f_out);

// Completes the iflags of one item and emits them (to the sender from
// protocol 29, else logged locally). statret < 0: the item is new.
// ndx < 0: the caller has written the index itself (or none applies).
void itemize(const char *fnamecmp, file_entry *file, int ndx, int statret, const struct stat *st, int iflags,
             uint8_t fnamecmp_type, const char *xname);

// True when the destination (status st, path fn) counts as up to date.
bool quick_check(const char *fn, const file_entry *file, const struct stat *st);

// True when two modification times differ by more than --modify-window.
bool mtime_differs(time_t a, time_t b);

// ---- the loop ----
// Body of the generator process; returns when all phases are over.
void generate_files(int f_out, const char *local_name);
// Finished hard-link groups, redo requests (with_redo) and completed lists.
void check_for_finished_files(int itemizing, int code, bool with_redo);
// Restore the mode (owner write taken away again) and time of one directory
// of `list` (index >= 0) or of all of them (-1).
void touch_up_dirs(file_list *list, int index);
