// The buffered, multiplexed stream: blocking reads and writes on top of
// non-blocking descriptors, framing, message routing, time-outs, keep-alives,
// bandwidth limiting and --files-from forwarding.
#include "wire/io.h"
#include "wire/io_internal.h"
#include "wire/compat.h"
#include "wire/msgs.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "wire/item_header.h"
#include "support/pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// Shared with the message code of this folder (io_internal.h).
char *iobuf_out = nullptr;
size_t iobuf_out_len = 0;
char *iobuf_in = nullptr;
int iobuf_f_in = -1;
size_t iobuf_in_size = 0;
int mux_out = 0;
int msg_fd_out = -1;
int msg_pipe_in = -1;
int nested_writes = 0;
int msg_flush_defer = 0;
int select_wait = 60;
int keepalive_lull = 0;
time_t last_output_time = 0;
int eof_mode = 0;
int ff_forward_fd = -1;

namespace {
int sock_in_fd = -1, sock_out_fd = -1;
int iobuf_f_out = -1;
size_t iobuf_in_pos = 0, iobuf_in_left = 0;
int mux_in = 0;
int flist_forward_fd = -1;
time_t last_input_time = 0;
int ignore_timeout = 0;
int64_t bwlimit_backlog = 0;
int batch_record_in = -1, batch_record_out = -1;
int ff_source_fd = -1;
int ff_last_char = 0;
int ff_convert = 0; // convert forwarded --files-from names
} // namespace

bool output_buffered()
{
    return iobuf_out && iobuf_out_len;
}

bool msg_fd_out_open()
{
    return msg_fd_out >= 0;
}

int msg_pipe_in_fd()
{
    return msg_pipe_in;
}

int select_wait_seconds()
{
    return select_wait;
}

int keepalive_interval()
{
    return keepalive_lull;
}

void set_eof_mode(int mode)
{
    eof_mode = mode;
}

void set_ff_convert(int convert)
{
    ff_convert = convert;
}

int (*wire_iconv_hook)(int, const char *, size_t, char *, size_t) = nullptr;
static void default_text_sink(int mclass, const char *buf, int len)
{
    write_message(mclass, buf, len, 1);
}
void (*wire_text_sink)(int, const char *, int) = default_text_sink;

void io_stop_buffering_out_fd(int fd);
static inline void wire_count_written(int64_t n)
{
    stats_counters.total_written += n;
}
static inline void wire_count_read(int64_t n)
{
    stats_counters.total_read += n;
}

namespace {

struct queued_msg {
    int convert;
    char hdr[4];
    std::string payload;
};
std::deque<queued_msg> msg_queue;

struct timeval bwlimit_prior = {0, 0};

std::vector<char> ff_buf;
size_t ff_pos = 0, ff_len = 0;

// Bytes of a non-multiplexed stream that were buffered before multiplexing
// started on it; the frame reader consumes them first.
std::string raw_pending;

// Multiplexed input is read ahead in large pieces so that one read system
// call delivers many frames; the frame reader takes headers and payloads
// from here. Only the frame boundaries matter to the peer, not how the bytes
// were gathered.
constexpr size_t READ_AHEAD_SIZE = 65536;
char *ra_buf = nullptr;
size_t ra_pos = 0, ra_len = 0;

// Output frames are assembled back to back in one allocation: every data
// frame still carries at most IO_BUFFER_SIZE bytes and is cut exactly where
// a lone 4092-byte buffer would cut it, but several sealed frames go out in
// one write. Layout: [sealed frames: out_sealed bytes][4-byte header slot]
// [open frame payload: out_open bytes]. iobuf_out_len = out_sealed + out_open,
// so "anything pending" tests elsewhere see sealed frames too.
constexpr size_t FRAME_HDR = 4;
constexpr size_t OUT_STAGE_SIZE = 16 * (FRAME_HDR + IO_BUFFER_SIZE);
size_t out_sealed = 0, out_open = 0;

// Descriptors known to be non-blocking: on these a read or write is tried
// first and select is used only when it would block.
constexpr int NB_FD_LIMIT = 1024;
bool fd_nonblocking[NB_FD_LIMIT];

void note_fd_mode(int fd)
{
    if (fd < 0 || fd >= NB_FD_LIMIT)
        return;
    int fl = fcntl(fd, F_GETFL);
    fd_nonblocking[fd] = fl >= 0 && (fl & O_NONBLOCK);
}

// Only the stream descriptors qualify; any other descriptor keeps the
// select-first loop (it may be blocking, or its number may have been reused).
bool try_io_first(int fd)
{
    if (fd < 0 || fd >= NB_FD_LIMIT || !fd_nonblocking[fd])
        return false;
    return fd == sock_in_fd || fd == sock_out_fd || fd == msg_fd_out || fd == msg_pipe_in;
}

inline bool out_framed()
{
    return mux_out && iobuf_f_out == sock_out_fd;
}

inline char *out_open_payload()
{
    return iobuf_out + out_sealed + FRAME_HDR;
}

bool first_xfer_error_seen = false;

inline void store_le32(char *p, uint32_t v)
{
    p[0] = (char)(v & 0xFF);
    p[1] = (char)((v >> 8) & 0xFF);
    p[2] = (char)((v >> 16) & 0xFF);
    p[3] = (char)((v >> 24) & 0xFF);
}
inline uint32_t load_le32(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24;
}

void append_to_batch(const char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(proc.batch_fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            emit_sys_msg(MC_ERROR, errno, "write failed on batch file");
            exit_cleanup(XC_FILEIO);
        }
        done += n;
    }
}

void sleep_ms(long ms)
{
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    select(0, nullptr, nullptr, nullptr, &tv);
}

void writefd_unbuffered(int fd, const char *buf, size_t len);
size_t read_with_timeout(int fd, char *buf, size_t len);

// ---------------------------------------------------------------- bwlimit

void sleep_for_bwlimit(size_t bytes_written)
{
    bwlimit_backlog += bytes_written;
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (bwlimit_prior.tv_sec) {
        int64_t elapsed =
            (int64_t)(now.tv_sec - bwlimit_prior.tv_sec) * 1000000 + (now.tv_usec - bwlimit_prior.tv_usec);
        bwlimit_backlog -= elapsed * opt.bwlimit / 976;
        if (bwlimit_backlog < 0)
            bwlimit_backlog = 0;
    }
    int64_t sleep_usec = bwlimit_backlog * 976 / opt.bwlimit;
    if (sleep_usec <= 99999) {
        bwlimit_prior = now;
        return;
    }
    struct timeval tv = {(time_t)(sleep_usec / 1000000), (suseconds_t)(sleep_usec % 1000000)};
    select(0, nullptr, nullptr, nullptr, &tv);
    gettimeofday(&bwlimit_prior, nullptr);
    int64_t slept =
        (int64_t)(bwlimit_prior.tv_sec - now.tv_sec) * 1000000 + (bwlimit_prior.tv_usec - now.tv_usec);
    bwlimit_backlog = (sleep_usec - slept) * opt.bwlimit / 976;
    if (bwlimit_backlog < 0)
        bwlimit_backlog = 0;
}

// ---------------------------------------------------------------- writing

// After a failed write on the connection a client may still receive the
// peer's explanation; keep printing its messages until the read fails.
[[noreturn]] void drain_peer_messages()
{
    apply_io_timeout(30);
    ignore_timeout = 0;
    char buf[1024];
    while (true)
        read_buf(sock_in_fd, buf, sizeof buf);
}

// A write to the peer that failed while its explanation was still unread;
// said only if the peer turns out not to have explained itself.
struct deferred_write_error {
    long len = 0;
    int err = 0;
} write_error_pending;

// The peer ended the run with an error it reported itself (its message and
// final line came before the connection went): that is the user's report,
// and our side of the broken connection would only bury it.
[[noreturn]] void peer_ended_run(const char *file, int line)
{
    _exit_cleanup_reported(peer_final_code(), file, line);
}
#define PEER_ENDED_RUN() peer_ended_run(__FILE__, __LINE__)

extern int receiver_pipe_fd;
static int receiver_failure_code(bool *exited);
[[noreturn]] void connection_closed();

void write_failed(int fd, size_t len, int err)
{
    // A sender that stopped reading has usually been refused by our receiver
    // first: the receiver's code, not the broken pipe, is what the user needs.
    if (proc.is_generator && fd == sock_out_fd && receiver_pipe_fd >= 0) {
        bool exited = false;
        if (int code = receiver_failure_code(&exited)) {
            if (exited)
                exit_cleanup_reported(code);
            exit_cleanup(code);
        }
    }
    if (fd == sock_out_fd) {
        // Stop framing first so the report goes to the local terminal and
        // not into the connection that just failed.
        mux_out = 0;
        io_stop_buffering_out_fd(fd);
        if (peer_final_code())
            PEER_ENDED_RUN();
    }
    if (proc.is_server && fd == msg_fd_out)
        exit_cleanup(XC_STREAMIO);
    // A server's client is gone: the client reports why to its user, and a
    // server's own line about the broken pipe would only follow it as noise
    // (a daemon still logs it below).
    if (proc.is_server && !proc.is_daemon && fd == sock_out_fd && (err == EPIPE || err == ECONNRESET))
        exit_cleanup_reported(XC_STREAMIO);
    if (!proc.is_server && fd == sock_out_fd) {
        write_error_pending = {(long)len, err};
        if (mux_in)
            drain_peer_messages();
        // A peer that is gone is reported alike whichever side of the
        // connection noticed first.
        if (err == EPIPE)
            connection_closed();
        write_error_pending = {};
    }
    emit_sys_msg(MC_ERROR, err, "writefd_unbuffered failed to write %ld bytes [%s]", (long)len, role_name());
    exit_cleanup(XC_STREAMIO);
}

ssize_t write_chunk(int fd, const char *buf, size_t n)
{
    if (opt.bwlimit > 0 && fd == sock_out_fd && n > (size_t)opt.bwlimit_chunk_max &&
        opt.bwlimit_chunk_max > 0)
        n = opt.bwlimit_chunk_max;
    return write(fd, buf, n);
}

void after_socket_write(int fd, size_t n)
{
    if (fd != sock_out_fd)
        return;
    if (opt.io_timeout || proc.is_generator)
        last_output_time = time(nullptr);
    if (opt.bwlimit > 0)
        sleep_for_bwlimit(n);
}

void writefd_unbuffered(int fd, const char *buf, size_t len)
{
    size_t total = 0;
    int was_nested = nested_writes++;
    if (was_nested)
        msg_flush_defer++;

    // A write that would block falls through to select, which also keeps the
    // message pipe drained while we wait.
    bool try_first = try_io_first(fd);
    while (total < len) {
        if (try_first) {
            ssize_t ret = write_chunk(fd, buf + total, len - total);
            if (ret > 0) {
                total += ret;
                after_socket_write(fd, ret);
                continue;
            }
            if (ret < 0 && errno == EINTR)
                continue;
            if (ret == 0 || (errno != EWOULDBLOCK && errno != EAGAIN))
                write_failed(fd, len, ret < 0 ? errno : EPIPE);
        }
        fd_set w_fds, e_fds, r_fds;
        FD_ZERO(&w_fds);
        FD_ZERO(&e_fds);
        FD_ZERO(&r_fds);
        FD_SET(fd, &w_fds);
        FD_SET(fd, &e_fds);
        int maxfd = fd;
        int pipe_fd = msg_pipe_in;
        if (pipe_fd >= 0) {
            FD_SET(pipe_fd, &r_fds);
            if (pipe_fd > maxfd)
                maxfd = pipe_fd;
        }
        struct timeval tv = {select_wait, 0};
        errno = 0;
        int cnt = select(maxfd + 1, pipe_fd >= 0 ? &r_fds : nullptr, &w_fds, &e_fds, &tv);
        if (cnt <= 0) {
            if (cnt < 0 && errno == EBADF) {
                emit_sys_msg(MC_ERROR, errno, "select failed on fd %d [%s]", fd, role_name());
                exit_cleanup(XC_SOCKETIO);
            }
            check_io_timeout();
            continue;
        }
        if (pipe_fd >= 0 && FD_ISSET(pipe_fd, &r_fds))
            read_msg_fd();
        if (!FD_ISSET(fd, &w_fds) && !FD_ISSET(fd, &e_fds))
            continue;

        ssize_t ret = write_chunk(fd, buf + total, len - total);
        if (ret <= 0) {
            if (ret < 0 && errno == EINTR)
                continue;
            if (ret < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                sleep_ms(1);
                continue;
            }
            write_failed(fd, len, ret < 0 ? errno : EPIPE);
        }
        total += ret;
        after_socket_write(fd, ret);
    }

    nested_writes--;
    if (was_nested)
        msg_flush_defer--;
    if (!nested_writes && !msg_flush_defer)
        flush_msg_queue();
}

// ---------------------------------------------------------------- reading

void files_from_refill()
{
    ssize_t n;
    do
        n = read(ff_source_fd, ff_buf.data(), FF_BUF_SIZE);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        // End of the list: finish the current name, then one empty name.
        ff_pos = 0;
        ff_len = 0;
        if (ff_last_char != '\0')
            ff_buf[ff_len++] = '\0';
        ff_buf[ff_len++] = '\0';
        ff_last_char = '\0';
        ff_source_fd = -1;
        return;
    }
    char *src = ff_buf.data();
    std::vector<char> converted;
    if (ff_convert) {
        if (!wire_iconv_hook)
            not_built("--files-from name conversion");
        converted.resize(FF_BUF_SIZE * 4 + 1024);
        int m = wire_iconv_hook(ICONV_FF_NAMES, src, n, converted.data(), converted.size());
        if (m < 0) {
            emit_msg(MC_ERROR, "overflowed conversion buffer in files-from forwarding [%s]\n", role_name());
            exit_cleanup(XC_UNSUPPORTED);
        }
        if ((size_t)m > ff_buf.size())
            ff_buf.resize(m);
        memcpy(ff_buf.data(), converted.data(), m);
        n = m;
        src = ff_buf.data();
    }
    // Newlines end names unless --from0; runs of separators collapse and a
    // separator at a name boundary is dropped, so no empty name goes out
    // before the terminating one.
    char *d = ff_buf.data();
    int last = ff_last_char;
    for (ssize_t i = 0; i < n; i++) {
        char c = src[i];
        if (!opt.from0 && (c == '\n' || c == '\r'))
            c = '\0';
        if (c == '\0' && last == '\0')
            continue;
        *d++ = c;
        last = (unsigned char)c;
    }
    ff_last_char = last;
    ff_pos = 0;
    ff_len = d - ff_buf.data();
}

void files_from_send()
{
    ssize_t n = write(ff_forward_fd, ff_buf.data() + ff_pos, ff_len - ff_pos);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            ff_forward_fd = -1;
        return;
    }
    ff_pos += n;
    if (ff_pos == ff_len)
        ff_pos = ff_len = 0;
}

// Generator: the pipe from its receiver, remembered past the moments when
// msg_pipe_in is cleared while a message is handled.
int receiver_pipe_fd = -1;

// The receiver closes its pipe only by ending, and before this point only on
// an error that it has reported itself (a hostile sender, say): the run ends
// with the receiver's code, not with a closed-connection error of our own.
[[noreturn]] void connection_closed();

// Generator: waits up to 5 s for its receiver to end and returns the receiver's
// failure code, or 0 when it ended cleanly or not at all. *exited tells that
// the receiver ended through its own exit path, which reports the code.
static int receiver_failure_code(bool *exited)
{
    int code = 0;
    pid_t pid = last_child_pid();
    for (int tries = 0; pid > 0 && tries < 500; tries++) {
        int status;
        pid_t got = waitpid_retry(pid, &status, WNOHANG);
        if (got == pid) {
            *exited = WIFEXITED(status);
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                code = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                code = WCOREDUMP(status) ? XC_CRASHED : XC_TERMINATED;
            break;
        }
        if (got < 0)
            break;
        sleep_ms(10);
    }
    return code;
}

[[noreturn]] void receiver_gone()
{
    bool exited = false;
    int code = receiver_failure_code(&exited);
    if (!code)
        connection_closed();
    if (exited)
        exit_cleanup_reported(code);
    exit_cleanup(code);
}

[[noreturn]] void connection_closed()
{
    if (peer_final_code())
        PEER_ENDED_RUN();
    if (write_error_pending.err) {
        emit_sys_msg(MC_ERROR, write_error_pending.err, "writefd_unbuffered failed to write %ld bytes [%s]",
                     write_error_pending.len, role_name());
    }
    emit_msg(MC_ERROR, "tavro: connection unexpectedly closed (%.0f bytes received so far) [%s]\n",
             (double)stats_counters.total_read, role_name());
    exit_cleanup(XC_STREAMIO);
}

size_t read_with_timeout(int fd, char *buf, size_t len)
{
    flush_output(1);
    // Forwarding a --files-from list needs the select loop to run.
    bool try_first = ff_forward_fd < 0 && try_io_first(fd);
    while (true) {
        if (try_first) {
            try_first = false;
            ssize_t n = read(fd, buf, len);
            if (n > 0) {
                if (fd == sock_in_fd && opt.io_timeout)
                    last_input_time = time(nullptr);
                return n;
            }
            // End of file and real errors are handled by the loop below,
            // whose select reports the descriptor readable at once.
        }
        fd_set r_fds, w_fds;
        FD_ZERO(&r_fds);
        FD_ZERO(&w_fds);
        FD_SET(fd, &r_fds);
        int maxfd = fd;
        bool ff_reading = false, ff_writing = false;
        if (ff_forward_fd >= 0) {
            if (ff_len == 0 && ff_source_fd >= 0) {
                FD_SET(ff_source_fd, &r_fds);
                if (ff_source_fd > maxfd)
                    maxfd = ff_source_fd;
                ff_reading = true;
            } else if (ff_len > 0) {
                FD_SET(ff_forward_fd, &w_fds);
                if (ff_forward_fd > maxfd)
                    maxfd = ff_forward_fd;
                ff_writing = true;
            }
        }
        struct timeval tv = {select_wait, 0};
        errno = 0;
        int cnt = select(maxfd + 1, &r_fds, ff_writing ? &w_fds : nullptr, nullptr, &tv);
        if (cnt <= 0) {
            if (cnt < 0 && errno == EBADF) {
                emit_sys_msg(MC_ERROR, errno, "select failed on fd %d [%s]", fd, role_name());
                exit_cleanup(XC_SOCKETIO);
            }
            check_io_timeout();
            continue;
        }
        if (ff_reading && FD_ISSET(ff_source_fd, &r_fds))
            files_from_refill();
        if (ff_writing && FD_ISSET(ff_forward_fd, &w_fds))
            files_from_send();
        if (ff_forward_fd >= 0 && ff_len == 0 && ff_source_fd < 0)
            ff_forward_fd = -1;
        if (!FD_ISSET(fd, &r_fds))
            continue;

        ssize_t n = read(fd, buf, len);
        if (n > 0) {
            if (fd == sock_in_fd && opt.io_timeout)
                last_input_time = time(nullptr);
            return n;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            int err = errno;
            int mclass = MC_ERROR;
            if (fd == sock_in_fd) {
                mux_out = 0;
                mclass = MC_ERROR_SOCKET;
                if (peer_final_code())
                    PEER_ENDED_RUN();
            }
            emit_sys_msg(mclass, err, "read error");
            exit_cleanup(XC_STREAMIO);
        }
        // End of file.
        if (proc.is_generator && fd == receiver_pipe_fd)
            receiver_gone();
        if (eof_mode && fd == sock_in_fd) {
            if (eof_mode > 0)
                exit_cleanup(XC_OK);
            // The normal end here is being killed by the parent.
            for (int i = 0; i < 500; i++)
                sleep_ms(20);
        }
        connection_closed();
    }
}

// Exactly len bytes of the raw stream beneath the frames.
void read_raw_exact(int fd, char *buf, size_t len)
{
    if (!raw_pending.empty() && fd == iobuf_f_in) {
        size_t n = std::min(len, raw_pending.size());
        memcpy(buf, raw_pending.data(), n);
        raw_pending.erase(0, n);
        buf += n;
        len -= n;
    }
    while (len) {
        if (ra_len) {
            size_t n = std::min(len, ra_len);
            memcpy(buf, ra_buf + ra_pos, n);
            ra_pos += n;
            ra_len -= n;
            buf += n;
            len -= n;
            continue;
        }
        // A large payload goes straight to its destination; anything smaller
        // is read with whatever else has arrived.
        if (len >= READ_AHEAD_SIZE || fd != iobuf_f_in) {
            size_t n = read_with_timeout(fd, buf, len);
            buf += n;
            len -= n;
            continue;
        }
        if (!ra_buf) {
            ra_buf = (char *)malloc(READ_AHEAD_SIZE);
            if (!ra_buf)
                out_of_memory("read_raw_exact");
        }
        ra_pos = 0;
        ra_len = read_with_timeout(fd, ra_buf, READ_AHEAD_SIZE);
    }
}

bool read_ahead_empty()
{
    return ra_len == 0 && raw_pending.empty();
}

void multiplex_overflow(int tag, size_t len)
{
    emit_msg(MC_ERROR, "multiplexing overflow %d:%ld [%s]\n", tag, (long)len, role_name());
    exit_cleanup(XC_STREAMIO);
}

void invalid_multi_message(int tag, size_t len)
{
    emit_msg(MC_ERROR, "invalid multi-message %d:%ld [%s]\n", tag, (long)len, role_name());
    exit_cleanup(XC_STREAMIO);
}

// The first transfer-error text of a listing by a receiving client may come
// from a peer that does not know the -d option in its meaning here.
void maybe_old_d_hint(const char *buf, size_t len)
{
    static const char prefix[] = "tavro: on remote machine: -";
    static const char suffix[] = ": unknown option";
    const size_t plen = sizeof prefix - 1, slen = sizeof suffix - 1;
    first_xfer_error_seen = true;
    if (len < plen + slen + 1 || memcmp(buf, prefix, plen) != 0)
        return;
    // Allow a trailing newline after the suffix.
    size_t end = len;
    while (end > 0 && (buf[end - 1] == '\n' || buf[end - 1] == '\r'))
        end--;
    if (end < plen + slen || memcmp(buf + end - slen, suffix, slen) != 0)
        return;
    const char *letters = buf + plen;
    size_t nletters = end - slen - plen;
    bool has_d = false;
    for (size_t i = 0; i < nletters; i++) {
        char c = letters[i];
        if (c == 'e')
            break;
        if (c == 'd')
            has_d = true;
        else if (!strchr("BCDHIKLPRSTWabceghlnopqrtuvxz", c) || c == '\0')
            return;
    }
    if (has_d)
        wire_text_sink(MC_WARNING, "*** Try using \"--old-d\" if remote tavro is <= 2.6.3 ***\n",
                       (int)strlen("*** Try using \"--old-d\" if remote tavro is <= 2.6.3 ***\n"));
}

int32_t read_frame_int(int fd, int tag, size_t len)
{
    if (len != 4)
        invalid_multi_message(tag, len);
    char b[4];
    read_raw_exact(fd, b, 4);
    return (int32_t)load_le32(b);
}

// Reads one frame: a message is handled, a data frame's payload is buffered
// (iobuf_in_left > 0; nothing may be buffered before).
void read_one_frame(int fd)
{
    char hdr[4];
    read_raw_exact(fd, hdr, 4);
    uint32_t h = load_le32(hdr);
    int tag = (int)(h >> 24) - MPLEX_BASE;
    size_t len = h & 0xFFFFFF;
    char text[MAX_MSG_FRAME + 1];

    switch (tag) {
    case TAG_DATA:
        if (len > iobuf_in_size) {
            char *nb = (char *)realloc(iobuf_in, len);
            if (!nb)
                out_of_memory("readfd_unbuffered");
            iobuf_in = nb;
            iobuf_in_size = len;
        }
        read_raw_exact(fd, iobuf_in, len);
        iobuf_in_pos = 0;
        iobuf_in_left = len;
        break;
    case TAG_ERROR_XFER:
    case TAG_INFO:
    case TAG_ERROR:
    case TAG_WARNING:
        if (len > MAX_MSG_FRAME)
            multiplex_overflow(tag, len);
        read_raw_exact(fd, text, len);
        text[len] = '\0';
        if (fd == sock_in_fd)
            note_peer_text(tag, text, len);
        wire_text_sink(tag, text, (int)len);
        if (tag == TAG_ERROR_XFER && !first_xfer_error_seen && opt.list_only && !proc.am_sender &&
            !proc.is_server)
            maybe_old_d_hint(text, len);
        break;
    case TAG_IO_ERROR: {
        int32_t v = read_frame_int(fd, tag, len);
        // Passed on to our generator only: sent back to the peer it
        // would only come round again.
        if (msg_fd_out >= 0)
            send_message_int(TAG_IO_ERROR, v);
        io_error |= v;
        break;
    }
    case TAG_NOOP:
        if (len != 0)
            invalid_multi_message(tag, len);
        if (proc.am_sender)
            answer_keepalive();
        break;
    case TAG_SUCCESS: {
        if (len != 4 || !proc.am_sender)
            invalid_multi_message(tag, len);
        int32_t ndx = read_frame_int(fd, tag, len);
        if (!wire_hooks.sender_remove_source)
            not_built("removal of sent source files");
        wire_hooks.sender_remove_source(ndx);
        break;
    }
    case TAG_NO_SEND: {
        int32_t v = read_frame_int(fd, tag, len);
        send_message_int(TAG_NO_SEND, v);
        break;
    }
    case TAG_DELETED: {
        if (len > MAX_MSG_FRAME)
            multiplex_overflow(tag, len);
        read_raw_exact(fd, text, len);
        char conv[MAX_MSG_FRAME + 1];
        const char *name = text;
        size_t nlen = len;
        if (opt.use_iconv) {
            if (!wire_iconv_hook)
                not_built("file-name conversion of deletion notices");
            // Converted in pieces of at most 512 bytes into 5120 bytes.
            size_t out = 0;
            for (size_t off = 0; off < len; off += 512) {
                size_t piece = std::min<size_t>(512, len - off);
                int m = wire_iconv_hook(ICONV_FROM_PEER, text + off, piece, conv + out, MAX_MSG_FRAME - out);
                if (m < 0)
                    multiplex_overflow(tag, len);
                out += m;
            }
            name = conv;
            nlen = out;
        }
        bool is_dir = nlen > 0 && name[nlen - 1] == '\0';
        if (is_dir)
            nlen--;
        std::string fname(name, nlen);
        if (!wire_hooks.report_deleted)
            not_built("reporting the server's deletions");
        wire_hooks.report_deleted(fname.c_str(), is_dir ? S_IFDIR : S_IFREG);
        break;
    }
    default:
        emit_msg(MC_ERROR, "unexpected tag %d [%s]\n", tag, role_name());
        exit_cleanup(XC_STREAMIO);
    }
}

// Reads frame headers and handles message frames until a data frame is
// buffered (iobuf_in_left > 0).
void read_next_data_frame(int fd)
{
    while (iobuf_in_left == 0)
        read_one_frame(fd);
}

size_t readfd_unbuffered(int fd, char *buf, size_t len)
{
    if (!iobuf_in || fd != iobuf_f_in)
        return read_with_timeout(fd, buf, len);
    if (!mux_in) {
        if (iobuf_in_left == 0) {
            iobuf_in_pos = 0;
            if (!raw_pending.empty()) {
                iobuf_in_left = std::min(raw_pending.size(), iobuf_in_size);
                memcpy(iobuf_in, raw_pending.data(), iobuf_in_left);
                raw_pending.erase(0, iobuf_in_left);
            } else
                iobuf_in_left = read_with_timeout(fd, iobuf_in, iobuf_in_size);
        }
    } else
        read_next_data_frame(fd);
    size_t n = std::min(len, iobuf_in_left);
    memcpy(buf, iobuf_in + iobuf_in_pos, n);
    iobuf_in_pos += n;
    iobuf_in_left -= n;
    // Output is pushed when a frame is used up; while more frames are
    // already read ahead we are not about to wait, so it keeps gathering
    // (read_with_timeout flushes before any wait).
    if (mux_in && iobuf_in_left == 0 && read_ahead_empty())
        flush_output(0);
    return n;
}

} // namespace

// Drop the output buffer of fd without writing it (the connection failed).
void io_stop_buffering_out_fd(int fd)
{
    if (iobuf_out && iobuf_f_out == fd) {
        free(iobuf_out);
        iobuf_out = nullptr;
        iobuf_f_out = -1;
        iobuf_out_len = 0;
        out_sealed = out_open = 0;
    }
}

// ================================================================ public

int read_list_byte(int fd, char *c)
{
    if (fd == iobuf_f_in && iobuf_in) {
        if (!mux_in && iobuf_in_left) {
            *c = iobuf_in[iobuf_in_pos++];
            iobuf_in_left--;
            return 1;
        }
        if (!raw_pending.empty()) {
            *c = raw_pending.front();
            raw_pending.erase(raw_pending.begin());
            return 1;
        }
        if (ra_len) {
            *c = ra_buf[ra_pos++];
            ra_len--;
            return 1;
        }
        // Nothing buffered: take what has arrived, and keep the rest where
        // the stream's own reader looks first.
        char *dest;
        size_t room;
        if (!mux_in) {
            dest = iobuf_in;
            room = iobuf_in_size;
        } else {
            if (!ra_buf && !(ra_buf = (char *)malloc(READ_AHEAD_SIZE)))
                out_of_memory("read_list_byte");
            dest = ra_buf;
            room = READ_AHEAD_SIZE;
        }
        ssize_t n = read(fd, dest, room);
        if (n <= 0)
            return (int)n;
        *c = dest[0];
        if (!mux_in) {
            iobuf_in_pos = 1;
            iobuf_in_left = (size_t)n - 1;
        } else {
            ra_pos = 1;
            ra_len = (size_t)n - 1;
        }
        return 1;
    }
    if (fd == sock_in_fd)
        return (int)read(fd, c, 1); // unbuffered stream: never read past the list
    // A local list: nobody else reads it, so it is read in pieces.
    static int lb_fd = -1;
    static char lb_buf[4096];
    static size_t lb_pos = 0, lb_len = 0;
    if (lb_fd != fd) {
        lb_fd = fd;
        lb_pos = lb_len = 0;
    }
    if (lb_pos == lb_len) {
        ssize_t n = read(fd, lb_buf, sizeof lb_buf);
        if (n <= 0)
            return (int)n;
        lb_pos = 0;
        lb_len = (size_t)n;
    }
    *c = lb_buf[lb_pos++];
    return 1;
}

bool is_peer_stream(int fd)
{
    return fd >= 0 && fd == sock_in_fd;
}

void set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK))
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    note_fd_mode(fd);
}

void set_blocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK))
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    note_fd_mode(fd);
}

void set_socket_fds(int in, int out)
{
    sock_in_fd = in;
    sock_out_fd = out;
    note_fd_mode(in);
    note_fd_mode(out);
}

void set_msg_pipe_in(int fd)
{
    msg_pipe_in = fd;
    note_fd_mode(fd);
    if (fd >= 0 && proc.is_generator)
        receiver_pipe_fd = fd;
}

void set_msg_fd_out(int fd)
{
    msg_fd_out = fd;
    if (fd >= 0)
        set_nonblocking(fd);
}

void apply_io_timeout(int seconds)
{
    settings_use_io_timeout(seconds);
    select_wait = seconds >= 1 && seconds <= 60 ? seconds : 60;
    keepalive_lull = opt.read_batch ? 0 : (seconds + 1) / 2;
}

void check_io_timeout()
{
    if (!opt.io_timeout || ignore_timeout)
        return;
    time_t now = time(nullptr);
    if (!last_input_time) {
        last_input_time = now;
        return;
    }
    if (now - last_input_time >= opt.io_timeout) {
        if (!proc.is_server && !proc.is_daemon)
            emit_msg(MC_ERROR, "io timeout after %d seconds -- exiting\n", (int)(now - last_input_time));
        exit_cleanup(XC_TIMEOUT);
    }
}

void io_start_buffering_out(int fd)
{
    if (iobuf_out) {
        if (iobuf_f_out != fd) {
            emit_msg(MC_ERROR, "Internal error: f_out == iobuf_f_out [%s]\n", role_name());
            exit_cleanup(XC_UNSUPPORTED);
        }
        return;
    }
    iobuf_out = (char *)malloc(OUT_STAGE_SIZE);
    if (!iobuf_out)
        out_of_memory("io_start_buffering_out");
    iobuf_out_len = 0;
    out_sealed = out_open = 0;
    iobuf_f_out = fd;
}

void io_stop_buffering_out()
{
    flush_output(1);
    io_stop_buffering_out_fd(iobuf_f_out);
}

void io_start_buffering_in(int fd)
{
    if (iobuf_in) {
        if (iobuf_f_in != fd) {
            emit_msg(MC_ERROR, "Internal error: f_in == iobuf_f_in [%s]\n", role_name());
            exit_cleanup(XC_UNSUPPORTED);
        }
        return;
    }
    iobuf_in = (char *)malloc(IO_IN_BUFFER_SIZE);
    if (!iobuf_in)
        out_of_memory("io_start_buffering_in");
    iobuf_in_size = IO_IN_BUFFER_SIZE;
    iobuf_in_pos = iobuf_in_left = 0;
    iobuf_f_in = fd;
}

void io_stop_buffering_in()
{
    free(iobuf_in);
    iobuf_in = nullptr;
    iobuf_f_in = -1;
    iobuf_in_size = iobuf_in_pos = iobuf_in_left = 0;
    raw_pending.clear();
    ra_pos = ra_len = 0;
}

void io_start_mux_out()
{
    flush_output(1);
    io_start_buffering_out(sock_out_fd);
    mux_out = 1;
}

void io_stop_mux_out()
{
    // Pending data still goes out framed: unframed bytes would corrupt the
    // peer's demultiplexing.
    flush_output(1);
    mux_out = 0;
    io_stop_buffering_out_fd(iobuf_f_out);
}

void io_start_mux_in()
{
    flush_output(1);
    io_start_buffering_in(sock_in_fd);
    // Bytes read ahead while the stream was plain are the start of the frames.
    if (!mux_in && iobuf_in_left) {
        raw_pending.insert(0, iobuf_in + iobuf_in_pos, iobuf_in_left);
        iobuf_in_left = 0;
        iobuf_in_pos = 0;
    }
    mux_in = 1;
}

void io_stop_mux_in()
{
    mux_in = 0;
    io_stop_buffering_in();
}

// Writes the sealed frames, leaving the open one pending.
static void write_sealed_frames()
{
    size_t n = out_sealed;
    nested_writes++;
    msg_flush_defer++;
    writefd_unbuffered(iobuf_f_out, iobuf_out, n);
    nested_writes--;
    msg_flush_defer--;
    if (!iobuf_out)
        return;
    // A message handled during the write may have appended behind the frames.
    // The open frame's header slot matters only once the frame holds data; with
    // sixteen sealed frames that slot lies just past the end of the buffer.
    size_t rest = out_sealed - n + (out_open ? FRAME_HDR + out_open : 0);
    memmove(iobuf_out, iobuf_out + n, rest);
    out_sealed -= n;
    iobuf_out_len = out_sealed + out_open;
}

// Closes the open data frame: its header goes into the slot in front of it.
static void seal_out_frame()
{
    if (!out_open)
        return;
    store_le32(iobuf_out + out_sealed, ((uint32_t)(MPLEX_BASE + TAG_DATA) << 24) | (uint32_t)out_open);
    out_sealed += FRAME_HDR + out_open;
    out_open = 0;
    iobuf_out_len = out_sealed;
}

void flush_output(int full)
{
    if (nested_writes)
        return;
    if (iobuf_out && iobuf_out_len) {
        if (out_framed()) {
            seal_out_frame();
            // The frames stay in place while they are written: a message
            // handled meanwhile may append behind them but never over them.
            write_sealed_frames();
            if (!nested_writes && !msg_flush_defer)
                flush_msg_queue();
        } else {
            // Frames sealed before framing was switched off (the connection
            // failed) go out as they are, as they would have one by one.
            if (out_sealed)
                write_sealed_frames();
            size_t n = out_open;
            out_open = 0;
            iobuf_out_len = out_sealed;
            if (n)
                writefd_unbuffered(iobuf_f_out, out_open_payload(), n);
        }
    }
    if (full && !msg_flush_defer)
        flush_msg_queue();
}

void mplex_write(int fd, int tag, const char *buf, size_t len, int convert)
{
    char frame[1024];
    char conv[5116];
    if (convert && opt.use_iconv && len) {
        if (!wire_iconv_hook)
            not_built("file-name conversion of messages");
        int m = wire_iconv_hook(ICONV_TO_PEER, buf, len, conv, sizeof conv);
        if (m < 0) {
            emit_msg(MC_ERROR, "overflowed conversion buffer in mplex_write [%s]\n", role_name());
            exit_cleanup(XC_UNSUPPORTED);
        }
        buf = conv;
        len = m;
    }
    if (len > (size_t)MAX_FRAME_LEN) {
        emit_msg(MC_ERROR, "message too long for a frame: %ld bytes [%s]\n", (long)len, role_name());
        exit_cleanup(XC_STREAMIO);
    }
    // Full data frames waiting in the output buffer were due before this
    // message; only the open, partial frame may be overtaken.
    if (fd == sock_out_fd && iobuf_out && iobuf_f_out == fd && out_sealed && !nested_writes)
        write_sealed_frames();
    store_le32(frame, ((uint32_t)(MPLEX_BASE + tag) << 24) | (uint32_t)len);
    if (len <= sizeof frame - 4) {
        if (len)
            memcpy(frame + 4, buf, len);
        writefd_unbuffered(fd, frame, len + 4);
    } else {
        // Keep the message queue from slipping in between header and payload.
        nested_writes++;
        msg_flush_defer++;
        writefd_unbuffered(fd, frame, 4);
        writefd_unbuffered(fd, buf, len);
        nested_writes--;
        msg_flush_defer--;
        if (!nested_writes && !msg_flush_defer)
            flush_msg_queue();
    }
}

void flush_msg_queue()
{
    if (nested_writes || msg_flush_defer)
        return;
    while (!msg_queue.empty()) {
        int fd;
        if (msg_fd_out >= 0)
            fd = msg_fd_out;
        else if (mux_out) {
            fd = sock_out_fd;
            wire_count_written(msg_queue.front().payload.size() + 4);
        } else
            return;
        queued_msg m = std::move(msg_queue.front());
        msg_queue.pop_front();
        int tag = (int)(load_le32(m.hdr) >> 24) - MPLEX_BASE;
        mplex_write(fd, tag, m.payload.data(), m.payload.size(), m.convert);
    }
}

static void queue_message(int tag, const char *buf, int len, int convert)
{
    queued_msg m;
    m.convert = convert;
    store_le32(m.hdr, ((uint32_t)(MPLEX_BASE + tag) << 24) | (uint32_t)len);
    m.payload.assign(buf, len);
    msg_queue.push_back(std::move(m));
}

int send_message(int tag, const char *buf, int len, int convert)
{
    if (len < 0 || len > MAX_FRAME_LEN) {
        emit_msg(MC_ERROR, "invalid message length %d [%s]\n", len, role_name());
        exit_cleanup(XC_STREAMIO);
    }
    if (msg_fd_out >= 0) {
        if (flist_forward_fd >= 0)
            queue_message(tag, buf, len, convert);
        else if (iobuf_out && iobuf_f_out == msg_fd_out && !nested_writes && !(convert && opt.use_iconv)) {
            // The receiver's per-file messages gather in its output buffer,
            // which goes out before it waits for input (read_with_timeout)
            // and when it fills: one write for many messages.
            char hdr[4];
            store_le32(hdr, ((uint32_t)(MPLEX_BASE + tag) << 24) | (uint32_t)len);
            write_buf(msg_fd_out, hdr, 4);
            if (len)
                write_buf(msg_fd_out, buf, len);
        } else
            mplex_write(msg_fd_out, tag, buf, len, convert);
        return 1;
    }
    if (!msg_flush_defer) {
        if (!mux_out)
            return 0;
        flush_output(0);
        wire_count_written(len + 4);
        mplex_write(sock_out_fd, tag, buf, len, convert);
        return 1;
    }
    if (!mux_out)
        return 0;
    queue_message(tag, buf, len, convert);
    return 1;
}

int send_message_int(int tag, int32_t value)
{
    char b[4];
    store_le32(b, (uint32_t)value);
    return send_message(tag, b, 4, 0);
}

void write_buf(int fd, const char *buf, size_t len)
{
    if (fd == sock_out_fd)
        wire_count_written(len);
    if (fd == batch_record_out && batch_record_out >= 0)
        append_to_batch(buf, len);
    if (!iobuf_out || fd != iobuf_f_out) {
        writefd_unbuffered(fd, buf, len);
        return;
    }
    while (len) {
        size_t room = (size_t)IO_BUFFER_SIZE - out_open;
        size_t n = std::min(len, room);
        if (n) {
            memcpy(out_open_payload() + out_open, buf, n);
            out_open += n;
            iobuf_out_len += n;
            buf += n;
            len -= n;
        }
        if (out_open < (size_t)IO_BUFFER_SIZE)
            continue;
        // A full frame: sealed and kept while another full one still fits
        // behind it, else everything goes out now.
        if (!out_framed() || out_sealed + 2 * (FRAME_HDR + IO_BUFFER_SIZE) > OUT_STAGE_SIZE) {
            if (nested_writes) {
                emit_msg(MC_ERROR, "Internal error: output buffer full during a nested write [%s]\n",
                         role_name());
                exit_cleanup(XC_STREAMIO);
            }
            flush_output(0);
        } else
            seal_out_frame();
    }
}

void read_buf(int fd, char *buf, size_t len)
{
    char *p = buf;
    size_t left = len;
    while (left) {
        size_t n = readfd_unbuffered(fd, p, left);
        p += n;
        left -= n;
    }
    if (fd == batch_record_in && batch_record_in >= 0)
        append_to_batch(buf, len);
    if (fd == flist_forward_fd && flist_forward_fd >= 0)
        write_buf(iobuf_f_out, buf, len);
    if (fd == sock_in_fd)
        wire_count_read(len);
}

void io_printf(int fd, const char *format, ...)
{
    char buf[5120];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0 || n >= (int)sizeof buf) {
        emit_msg(MC_ERROR, "io_printf() was too long for the buffer.\n");
        exit_cleanup(XC_STREAMIO);
    }
    write_buf(fd, buf, n);
}

void keepalive_if_idle()
{
    time_t now = time(nullptr);
    // A lull of 0 means no --timeout (or a batch): nobody expects keep-alives.
    if (!keepalive_lull || now - last_output_time < keepalive_lull)
        return;
    if (iobuf_out && iobuf_out_len) {
        flush_output(0);
        return;
    }
    if (opt.proto_version < 29)
        return;
    if (opt.proto_version == 29) {
        // An index one past the list with only the "new" flag: ignored by the peer.
        write_int(sock_out_fd, wire_hooks.idle_item_ndx ? wire_hooks.idle_item_ndx() : 0);
        write_shortint(sock_out_fd, 0x2000);
    } else
        send_message(TAG_NOOP, "", 0, 0);
    flush_output(0);
}

void answer_keepalive()
{
    if (iobuf_out && iobuf_out_len)
        flush_output(0);
    else if (opt.proto_version >= 30)
        send_message(TAG_NOOP, "", 0, 0);
    flush_output(0);
}

void await_sender_past_list()
{
    if (!mux_in || !mux_out || iobuf_in_left || sock_in_fd < 0)
        return;
    // Whatever arrives first after the keep-alive was asked for was sent
    // after the list's trailer: the error message itself, or something
    // that came later than it would have.
    time_t asked = 0;
    while (true) {
        if (!read_ahead_empty())
            break;
        time_t now = time(nullptr);
        if (now - asked >= 1) {
            // Repeated, for a peer that answers only after a lull of its own.
            send_message(TAG_NOOP, "", 0, 0);
            flush_output(0);
            asked = now;
        }
        fd_set r_fds;
        FD_ZERO(&r_fds);
        FD_SET(sock_in_fd, &r_fds);
        struct timeval tv = {1, 0};
        int cnt = select(sock_in_fd + 1, &r_fds, nullptr, nullptr, &tv);
        if (cnt > 0)
            break;
        if (cnt < 0 && errno != EINTR) {
            emit_sys_msg(MC_ERROR, errno, "select failed on fd %d [%s]", sock_in_fd, role_name());
            exit_cleanup(XC_SOCKETIO);
        }
        check_io_timeout();
    }
    read_one_frame(sock_in_fd);
}

void flush_if_idle(int important)
{
    if (!iobuf_out || !iobuf_out_len)
        return;
    if (important || time(nullptr) - last_output_time > 4)
        flush_output(0);
}

void start_flist_forward(int fd)
{
    if (!iobuf_out) {
        emit_msg(MC_ERROR, "Internal error: iobuf_out != ((void *)0) [%s]\n", role_name());
        exit_cleanup(XC_UNSUPPORTED);
    }
    if (iobuf_f_out != msg_fd_out) {
        emit_msg(MC_ERROR, "Internal error: iobuf_f_out == msg_fd_out [%s]\n", role_name());
        exit_cleanup(XC_UNSUPPORTED);
    }
    flist_forward_fd = fd;
}

void stop_flist_forward()
{
    flist_forward_fd = -1;
    flush_output(1);
}

void start_files_from_forward(int source_fd, int peer_fd)
{
    ff_source_fd = source_fd;
    ff_forward_fd = peer_fd;
    ff_buf.assign(FF_BUF_SIZE + 2, 0);
    ff_pos = ff_len = 0;
    ff_last_char = '\0';
}

void io_reset_state()
{
    free(iobuf_out);
    iobuf_out = nullptr;
    iobuf_f_out = -1;
    iobuf_out_len = 0;
    io_stop_buffering_in();
    sock_in_fd = sock_out_fd = -1;
    mux_out = mux_in = 0;
    msg_fd_out = msg_pipe_in = flist_forward_fd = -1;
    nested_writes = msg_flush_defer = 0;
    last_input_time = last_output_time = 0;
    ignore_timeout = 0;
    eof_mode = 0;
    bwlimit_backlog = 0;
    bwlimit_prior = {0, 0};
    batch_record_in = batch_record_out = -1;
    ff_source_fd = ff_forward_fd = -1;
    ff_pos = ff_len = 0;
    ff_last_char = 0;
    msg_queue.clear();
    first_xfer_error_seen = false;
    write_error_pending = {};
    forget_peer_final_code();
    reset_ndx_state();
}
