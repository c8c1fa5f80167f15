// Reading the messages on the pipe from the receiver to the generator.
#include "wire/msgs.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/io_internal.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"

#include <cstring>

int msgdone_count = 0;
static int64_t gen_total_read = 0; // the receiver's total bytes read (final done message)
msg_hooks wire_hooks;

namespace {

// The message names the tag, the length and the local role, and the run ends with the stream-I/O
// code.
[[noreturn]] void invalid_message(int tag, size_t len)
{
    emit_msg(MC_ERROR, "invalid message %d:%d [%s%s]\n", tag, (int)len, role_name(),
             incremental_mode ? "/inc" : "");
    exit_cleanup(XC_STREAMIO);
}

// Output a text message of any length in pieces of at most 2047 bytes.
void relay_text(int fd, int mclass, size_t len)
{
    // Each piece holds at most 2047 bytes plus the NUL. For example, len 5000 goes out as pieces
    // of 2047, 2047 and 906 bytes.
    char buf[2048];
    while (len) {
        size_t n = len < 2047 ? len : 2047;
        read_buf(fd, buf, n);
        buf[n] = '\0';
        // Only text from the peer's stream is offered to note_peer_text, so a final error line
        // piped from our own receiver never sets the peer's code.
        if (is_peer_stream(fd))
            note_peer_text(mclass, buf, n);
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
    case TAG_SUCCESS:
    case TAG_NO_SEND:
        // check_msg has already required len 4. The raw index bytes go to the hook with SUCCESS as
        // 0, REDO as 1 and NO_SEND as 2.
        read_buf(fd, buf, 4);
        if (!wire_hooks.entry_status)
            not_built("the generator's handling of entry notices");
        wire_hooks.entry_status(tag == TAG_SUCCESS ? 0 : tag == TAG_REDO ? 1 : 2, buf);
        break;
    case TAG_FLIST: {
        int32_t dir_ndx = read_int(fd);
        // The forwarded list is read through the buffered input, so this pipe must be the stream
        // currently buffered. Otherwise the run ends with an internal error.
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
        if (!wire_hooks.lists_ended)
            not_built("the end of forwarded file lists");
        wire_hooks.lists_ended();
        break;
    case TAG_IO_ERROR:
        // The bits are ORed in, so error bits reported earlier are never cleared.
        io_error |= read_int(fd);
        break;
    case TAG_DONE:
        // Each done message counts one phase the receiver has finished, whatever its length.
        msgdone_count++;
        if (len == 1) {
            read_byte(fd);
            gen_total_read = read_varlong(fd, 3);
            stats_counters.total_read = gen_total_read;
        }
        break;
    case TAG_DELETED:
        // check_msg bounded len to 2047, so the name fits buf. It is then passed on with
        // conversion requested.
        read_buf(fd, buf, len);
        send_message(TAG_DELETED, buf, (int)len, 1);
        break;
    case TAG_NOOP:
        // A sending client reads the peer this way while its list goes out.
        if (proc.am_sender)
            answer_keepalive();
        break;
    }
}

// A tag not listed here, TAG_DATA included, ends the run as unknown before its length is checked.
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
    case TAG_NOOP:
        return true;
    default:
        return false;
    }
}

// Text tags pass at any length because relay_text splits them. For example, TAG_FLIST passes only
// with length 4, on the generator, under incremental recursion.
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
    case TAG_NOOP:
        ok = len == 0 && !proc.is_generator; // from a peer, never from our receiver
        break;
    default:
        break;
    }
    if (!ok)
        invalid_message(tag, len);
}

} // namespace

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
    // The header is little-endian, with the tag plus MPLEX_BASE in the top byte. For example,
    // bytes 04 00 00 0A give h 0x0A000004, so the tag is 10-7=3 (TAG_ERROR) and len is 4.
    uint32_t h = (uint32_t)(unsigned char)hdr[0] | (uint32_t)(unsigned char)hdr[1] << 8 |
                 (uint32_t)(unsigned char)hdr[2] << 16 | (uint32_t)(unsigned char)hdr[3] << 24;
    int tag = (int)(h >> 24) - MPLEX_BASE;
    size_t len = h & 0xFFFFFF;
    if (!known_pipe_tag(tag)) {
        emit_msg(MC_ERROR, "unknown message %d:%d [%s]\n", tag, (int)len, role_name());
        exit_cleanup(XC_STREAMIO);
    }
    check_msg(tag, len);
    handle_msg(fd, tag, len);

    // The pipe is restored only after the whole body has been consumed, so a write nested inside
    // the handler cannot start reading a second message.
    msg_pipe_in = fd;
    nested_writes--;
    msg_flush_defer--;
    // While an outer call is still nested, queued messages are left for that call to flush.
    if (!nested_writes && !msg_flush_defer)
        flush_msg_queue();
}
