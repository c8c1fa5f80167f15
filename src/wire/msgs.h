// Messages between generator, receiver and sender, and the bookkeeping they
// drive (redo and hard-link queues, finished phases, files in flight).
#pragma once
#include <cstdint>

struct ndx_list_item {
    ndx_list_item *next;
    int ndx;
};
struct ndx_list {
    ndx_list_item *head = nullptr, *tail = nullptr;
};

extern ndx_list redo_queue, hlink_queue;
extern int msgdone_count;
extern int flist_eof;
extern int active_file_count;
extern int64_t active_byte_count;
extern int64_t gen_total_read; // generator: the receiver's total bytes read (final done message)

void ndx_queue_push(ndx_list *queue, int ndx);
int ndx_queue_pop(ndx_list *queue); // -1 when empty

// Generator: read and act on one message from msg_pipe_in.
void read_msg_fd();
// status: 0 success, 1 redo, 2 no-send; ndx_bytes: the 4-byte little-endian index.
void got_flist_entry_status(int status, const char *ndx_bytes);
void increment_active_files(int ndx, int itemizing, int code);

// Receiver: after reading a negative index from the sender. NDX_FLIST_EOF sets
// flist_eof and tells the generator; NDX_FLIST_OFFSET - d forwards directory
// d's file list to the generator while receiving it. Returns 1 when ndx was
// such a marker (and has been handled), else 0.
int receiver_flist_marker(int f_in, int ndx);

// ---- hooks set by subsystems that the messages reach ----
// A message whose hook is unset ends the run with "... not built yet" (exit
// code 4); a message is never silently dropped.
struct msg_hooks {
    // sender: the receiver has the file; remove its source (--remove-source-files).
    void (*sender_remove_source)(int ndx) = nullptr;
    // generator: read the forwarded file list of directory dir_ndx from fd,
    // record dir_ndx as its parent and resolve hard-link groups.
    void (*gen_recv_dir_flist)(int fd, int dir_ndx) = nullptr;
    // receiver: receive directory dir_ndx's list from f_in (verbose held at 0)
    // and record dir_ndx as the list's parent.
    void (*recv_dir_flist)(int f_in, int dir_ndx) = nullptr;
    // generator: finish whatever can be finished while waiting for notices.
    void (*check_for_finished_files)(int itemizing, int code) = nullptr;
};
extern msg_hooks wire_hooks;
