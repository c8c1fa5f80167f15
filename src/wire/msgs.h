// Messages from the receiver to the generator (and from the peer to a
// sending client while its file list goes out): each is checked against the
// role and its length, text is output, and I/O-error, done and deletion
// notices are handled here; what concerns the file lists goes to the handlers
// the code that owns them installs.
#pragma once
#include <cstdint>
#include <sys/types.h>

extern int msgdone_count; // generator: finished phases the receiver reported

// Generator: read and act on one message from the receiver's pipe.
void read_msg_fd();

// ---- handlers of the subsystems that the messages reach ----
// A message whose handler is unset ends the run with "... not built yet" (exit
// code 4); a message is never silently dropped.
struct msg_hooks {
    // sender: the receiver has the file; remove its source (--remove-source-files).
    void (*sender_remove_source)(int ndx) = nullptr;
    // generator: the receiver's verdict on a requested entry: 0 success, 1
    // redo, 2 not sent; ndx_bytes is the 4-byte little-endian index.
    void (*entry_status)(int status, const char *ndx_bytes) = nullptr;
    // generator: read the forwarded file list of directory dir_ndx from fd,
    // record dir_ndx as its parent and resolve hard-link groups.
    void (*gen_recv_dir_flist)(int fd, int dir_ndx) = nullptr;
    // generator: the receiver has seen the end of the file lists.
    void (*lists_ended)() = nullptr;
    // client: the server deleted this name (mode S_IFDIR or S_IFREG).
    void (*report_deleted)(const char *fname, mode_t mode) = nullptr;
    // The index one past the current file list, which a protocol-29 peer
    // ignores as an idle item (keep-alives). Unset: 0, no lists.
    int (*idle_item_ndx)() = nullptr;
};
extern msg_hooks wire_hooks;
