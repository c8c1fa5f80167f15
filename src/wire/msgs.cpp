// Messages from the receiver to the generator, entry status bookkeeping and
// the throttle on files in flight under --remove-source-files.
#include "wire/msgs.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/io_internal.h"
#include "support/exit.h"
#include "support/process.h"
#include "flist/flist.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/progress.h"
#include "support/pool.h"

#include <cstring>
#include <new>

ndx_list redo_queue, hlink_queue;
int msgdone_count = 0;
// flist_eof is defined with the file-list code (flist.h); both sides share it.
int active_file_count = 0;
int64_t active_byte_count = 0;
int64_t gen_total_read = 0;
msg_hooks wire_hooks;

namespace {

[[noreturn]] void invalid_message(int tag, size_t len)
{
    emit_msg(MC_ERROR, "invalid message %d:%d [%s%s]\n", tag, (int)len, role_name(),
             incremental_mode ? "/inc" : "");
    exit_cleanup(XC_STREAMIO);
}

inline int32_t le32(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return (int32_t)((uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24);
}

file_entry *entry_for_ndx(int ndx, file_list **listp)
{
    file_list *list = flist_for_ndx(ndx);
    if (!list || ndx - list->ndx_start < 0 || ndx - list->ndx_start >= list->used) {
        emit_msg(MC_ERROR, "Internal error: flist != ((void *)0) [%s]\n", role_name());
        exit_cleanup(XC_STREAMIO);
    }
    *listp = list;
    return list->sorted[ndx - list->ndx_start];
}

// Output a text message of any length in pieces of at most 2047 bytes.
void relay_text(int fd, int mclass, size_t len)
{
    char buf[2048];
    while (len) {
        size_t n = len < 2047 ? len : 2047;
        read_buf(fd, buf, n);
        buf[n] = '\0';
        write_message(mclass, buf, (int)n, 0);
        len -= n;
    }
}

void handle_msg(int fd, int tag, size_t len)
{
    char buf[2048];
    switch (tag) {
    case TAG_ERROR_XFER:
    case TAG_INFO:
    case TAG_ERROR:
    case TAG_WARNING:
    case TAG_LOG:
        relay_text(fd, tag, len);
        break;
    case TAG_ERROR_SOCKET:
        // The connection itself failed: say so locally, not into it.
        mux_out = 0;
        relay_text(fd, MC_ERROR_SOCKET, len);
        break;
    case TAG_CLIENT:
        relay_text(fd, MC_CLIENT, len);
        break;
    case TAG_REDO:
        read_buf(fd, buf, 4);
        got_flist_entry_status(1, buf);
        break;
    case TAG_SUCCESS:
        read_buf(fd, buf, 4);
        got_flist_entry_status(0, buf);
        break;
    case TAG_NO_SEND:
        read_buf(fd, buf, 4);
        got_flist_entry_status(2, buf);
        break;
    case TAG_FLIST: {
        int32_t dir_ndx = read_int(fd);
        if (!iobuf_in) {
            emit_msg(MC_ERROR, "Internal error: iobuf_in != ((void *)0) [%s]\n", role_name());
            exit_cleanup(XC_UNSUPPORTED);
        }
        if (iobuf_f_in != fd) {
            emit_msg(MC_ERROR, "Internal error: iobuf_f_in == fd [%s]\n", role_name());
            exit_cleanup(XC_UNSUPPORTED);
        }
        if (opt.verbose > 3)
            emit_msg(MC_INFO, "[%s] receiving flist for dir %d\n", role_name(), dir_ndx);
        if (!wire_hooks.gen_recv_dir_flist)
            not_built("receiving forwarded directory file lists");
        wire_hooks.gen_recv_dir_flist(fd, dir_ndx);
        break;
    }
    case TAG_FLIST_EOF:
        flist_eof = 1;
        break;
    case TAG_IO_ERROR:
        io_error |= read_int(fd);
        break;
    case TAG_DONE:
        msgdone_count++;
        if (len == 1) {
            read_byte(fd);
            gen_total_read = read_varlong(fd, 3);
            stats_counters.total_read = gen_total_read;
        }
        break;
    case TAG_DELETED:
        read_buf(fd, buf, len);
        send_message(TAG_DELETED, buf, (int)len, 1);
        break;
    }
}

bool known_pipe_tag(int tag)
{
    switch (tag) {
    case TAG_ERROR_XFER:
    case TAG_INFO:
    case TAG_ERROR:
    case TAG_WARNING:
    case TAG_ERROR_SOCKET:
    case TAG_LOG:
    case TAG_CLIENT:
    case TAG_REDO:
    case TAG_FLIST:
    case TAG_FLIST_EOF:
    case TAG_IO_ERROR:
    case TAG_DONE:
    case TAG_SUCCESS:
    case TAG_DELETED:
    case TAG_NO_SEND:
        return true;
    default:
        return false;
    }
}

void check_msg(int tag, size_t len)
{
    bool ok = true;
    switch (tag) {
    case TAG_REDO:
    case TAG_SUCCESS:
    case TAG_NO_SEND:
        ok = len == 4 && proc.is_generator;
        break;
    case TAG_FLIST:
        ok = len == 4 && proc.is_generator && incremental_mode;
        break;
    case TAG_FLIST_EOF:
        ok = len == 0 && proc.is_generator && incremental_mode;
        break;
    case TAG_IO_ERROR:
        ok = len == 4;
        break;
    case TAG_DONE:
        ok = len <= 1;
        break;
    case TAG_DELETED:
        ok = len <= 2047;
        break;
    case TAG_ERROR_SOCKET:
    case TAG_CLIENT:
        ok = proc.is_generator;
        break;
    default:
        break;
    }
    if (!ok)
        invalid_message(tag, len);
}

} // namespace

void ndx_queue_push(ndx_list *queue, int ndx)
{
    ndx_list_item *item = new (std::nothrow) ndx_list_item{nullptr, ndx};
    if (!item)
        out_of_memory("ndx_queue_push");
    if (queue->tail)
        queue->tail->next = item;
    else
        queue->head = item;
    queue->tail = item;
}

int ndx_queue_pop(ndx_list *queue)
{
    ndx_list_item *item = queue->head;
    if (!item)
        return -1;
    queue->head = item->next;
    if (!queue->head)
        queue->tail = nullptr;
    int ndx = item->ndx;
    delete item;
    return ndx;
}

void read_msg_fd()
{
    int fd = msg_pipe_in;
    // Nothing may be flushed or forwarded while one message is handled, and
    // the pipe must not be re-entered from a write below.
    nested_writes++;
    msg_flush_defer++;
    msg_pipe_in = -1;

    char hdr[4];
    read_buf(fd, hdr, 4);
    uint32_t h = (uint32_t)le32(hdr);
    int tag = (int)(h >> 24) - MPLEX_BASE;
    size_t len = h & 0xFFFFFF;
    if (!known_pipe_tag(tag)) {
        emit_msg(MC_ERROR, "unknown message %d:%d [%s]\n", tag, (int)len, role_name());
        exit_cleanup(XC_STREAMIO);
    }
    check_msg(tag, len);
    handle_msg(fd, tag, len);

    msg_pipe_in = fd;
    nested_writes--;
    msg_flush_defer--;
    if (!nested_writes && !msg_flush_defer)
        flush_msg_queue();
}

void got_flist_entry_status(int status, const char *ndx_bytes)
{
    int ndx = le32(ndx_bytes);
    file_list *list;
    file_entry *file = entry_for_ndx(ndx, &list);

    if (opt.remove_source_files) {
        active_file_count--;
        active_byte_count -= f_length(file);
    }
    if (incremental_mode)
        list->in_progress--;

    switch (status) {
    case 0:
        if (opt.remove_source_files)
            send_message(TAG_SUCCESS, ndx_bytes, 4, 0);
        if (opt.preserve_hard_links && (file->flags & FE_HLINKED)) {
            // The rest of its group is finished later by the generator.
            ndx_queue_push(&hlink_queue, ndx);
            list->in_progress++;
        }
        break;
    case 1:
        if (incremental_mode)
            list->to_redo++;
        ndx_queue_push(&redo_queue, ndx);
        break;
    default:
        break;
    }
}

void increment_active_files(int ndx, int itemizing, int code)
{
    while (true) {
        int limit = active_byte_count >= 128 * 1024 ? 10 : 50;
        if (active_file_count < limit)
            break;
        if (!wire_hooks.check_for_finished_files)
            not_built("finishing files while throttled");
        wire_hooks.check_for_finished_files(itemizing, code);
        if (active_file_count < limit)
            break;
        if (iobuf_out && iobuf_out_len)
            flush_output(0);
        else
            read_msg_fd();
    }
    file_list *list;
    file_entry *file = entry_for_ndx(ndx, &list);
    active_file_count++;
    active_byte_count += f_length(file);
}

int receiver_flist_marker(int f_in, int ndx)
{
    // Nothing about lists may follow their end.
    if (flist_eof && (ndx == NDX_FLIST_EOF || ndx <= NDX_FLIST_OFFSET)) {
        emit_msg(MC_ERROR, "[%s] file list received after the end of the lists: %d\n", role_name(), ndx);
        exit_cleanup(XC_PROTOCOL);
    }
    if (ndx == NDX_FLIST_EOF) {
        flist_eof = 1;
        send_message(TAG_FLIST_EOF, "", 0, 0);
        return 1;
    }
    if (ndx > NDX_FLIST_OFFSET)
        return 0;
    int dir_ndx = NDX_FLIST_OFFSET - ndx;
    int hi = dir_index_list ? dir_index_list->used - 1 : -1;
    if (dir_ndx < 0 || dir_ndx > hi || !dir_index_list->files[dir_ndx] ||
        !f_is_dir(dir_index_list->files[dir_ndx])) {
        emit_msg(MC_ERROR, "[%s] Invalid dir index: %d (%d - %d)\n", role_name(), ndx, NDX_FLIST_OFFSET,
                 NDX_FLIST_OFFSET - hi);
        exit_cleanup(XC_PROTOCOL);
    }
    if (!wire_hooks.recv_dir_flist)
        not_built("receiving directory file lists");
    send_message_int(TAG_FLIST, dir_ndx);
    start_flist_forward(f_in);
    wire_hooks.recv_dir_flist(f_in, dir_ndx);
    stop_flist_forward();
    return 1;
}
