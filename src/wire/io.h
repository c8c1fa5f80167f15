// The buffered, multiplexed byte stream between peers (and between the
// receiver and the generator), plus the primitive value encodings on top of it.
// Every encoder ends in write_buf and every decoder in read_buf, so each value
// is counted, buffered, framed and recorded in one place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- message tags (multiplex frame header top byte = tag + MPLEX_BASE) ----
enum msg_tag {
    TAG_DATA = 0,
    TAG_ERROR_XFER = 1,
    TAG_INFO = 2,
    TAG_ERROR = 3,
    TAG_WARNING = 4,
    TAG_ERROR_SOCKET = 5,
    TAG_LOG = 6,
    TAG_CLIENT = 7,
    TAG_REDO = 9,
    TAG_FLIST = 20,
    TAG_FLIST_EOF = 21,
    TAG_IO_ERROR = 22,
    TAG_NOOP = 42,
    TAG_DONE = 86,
    TAG_SUCCESS = 100,
    TAG_DELETED = 101,
    TAG_NO_SEND = 102,
};
constexpr int MPLEX_BASE = 7;

// ---- sizes ----
constexpr int IO_BUFFER_SIZE = 4092;    // output buffer, also the largest outgoing data frame
constexpr int IO_IN_BUFFER_SIZE = 8184; // initial input buffer
constexpr int MAX_MSG_FRAME = 5119;     // longest text message accepted from the peer
constexpr int MAX_FRAME_LEN = 0xFFFFFF; // 24-bit length field
constexpr int FF_BUF_SIZE = 2048;       // --files-from forwarding buffer

// ---- special file indexes ----
constexpr int NDX_DONE = -1;
constexpr int NDX_FLIST_EOF = -2;
constexpr int NDX_FLIST_OFFSET = -101;

// ---- the stream state others may ask about ----
// Output bytes are waiting in the buffer.
bool output_buffered();
// Receiver: its pipe to the generator is open.
bool msg_fd_out_open();
// Generator: its pipe from the receiver (-1 while none, or while a message
// from it is handled).
int msg_pipe_in_fd();
// Seconds of one select wait (at most 60, or --timeout when shorter).
int select_wait_seconds();
// Seconds of quiet after which a keep-alive is due (0: never); --timeout/2.
int keepalive_interval();
// What a closed input means: 0 an error at once, -1 wait to be killed, +1 exit 0.
void set_eof_mode(int mode);
// Forwarded --files-from names are converted (character sets).
void set_ff_convert(int convert);

// ---- output ----
void write_buf(int fd, const char *buf, size_t len);
void write_byte(int fd, unsigned char v);
void write_shortint(int fd, unsigned short v);
void write_int(int fd, int32_t v);
void write_longint(int fd, int64_t v);
void write_varint(int fd, int32_t v);
void write_varlong(int fd, int64_t v, int min_bytes);
void write_vstring(int fd, const char *s, int len);
void write_raw_str(int fd, const char *s);
void write_ndx(int fd, int32_t ndx);
void io_printf(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
void flush_output(int full);
void io_start_buffering_out(int fd);
void io_stop_buffering_out();
void io_start_mux_out();
void io_stop_mux_out();
// 1 if sent or queued, 0 if there is nowhere to send it.
int send_message(int tag, const char *buf, int len, int convert);
int send_message_int(int tag, int32_t value);
void mplex_write(int fd, int tag, const char *buf, size_t len, int convert);

// ---- input ----
void read_buf(int fd, char *buf, size_t len);
unsigned char read_byte(int fd);
unsigned short read_shortint(int fd);
int32_t read_int(int fd);
int64_t read_longint(int fd);
int32_t read_varint(int fd);
int64_t read_varlong(int fd, int min_bytes);
// Length of the string (NUL stored after it), or -1 when it does not fit.
int read_vstring(int fd, char *buf, int size);
void read_raw_str(int fd, char *buf, size_t n);
int32_t read_ndx(int fd);
// 1 for a complete line, 0 at a NUL byte or when the buffer filled up.
int read_text_line(int fd, char *buf, size_t size);
void io_start_buffering_in(int fd);
void io_stop_buffering_in();
void io_start_mux_in();
void io_stop_mux_in();

// ---- bounded reading of peer-supplied sizes ----
// A length or count from the peer must lie in [lo, hi]; otherwise the run ends
// with "<what>: invalid length %lld from peer" and the protocol-stream code.
int64_t check_peer_len(int64_t value, int64_t lo, int64_t hi, const char *what);
int32_t read_len_int(int fd, int32_t hi, const char *what);
int32_t read_len_varint(int fd, int32_t hi, const char *what);
int64_t read_len_varlong(int fd, int min_bytes, int64_t hi, const char *what);

// ---- the peer's own end ----
// Every error-class text received from the peer passes here; a final error
// line ("tavro error: ... (code N) at ...") records N, the first one only.
void note_peer_text(int tag, const char *text, size_t len);
// The fatal code the peer reported as its end, 0 when it reported none.
int peer_final_code();
void forget_peer_final_code(); // a fresh connection (tests)

// ---- set-up ----
void set_socket_fds(int in, int out);
void set_msg_pipe_in(int fd);
void set_msg_fd_out(int fd);
void apply_io_timeout(int seconds);
void start_flist_forward(int fd);
void stop_flist_forward();
void start_files_from_forward(int source_fd, int peer_fd);
// One byte of a --files-from list read from fd (1, 0 at end of file, -1 on
// error with errno set, EAGAIN included). When fd is the peer's stream the
// bytes its readers took in ahead come first, and whatever follows the list
// is left for them.
int read_list_byte(int fd, char *c);
void set_nonblocking(int fd);
void set_blocking(int fd);

// ---- idle handling ----
void keepalive_if_idle();
// A sender's answer to the peer's keep-alive: pending output, else a
// keep-alive of its own (protocol 30), at once. The receiving side uses the
// answer to learn that it has everything the sender sent before.
void answer_keepalive();
// Receiving side at protocol 30 without incremental recursion, before it
// forks: the sender's I/O-error message, if any, follows the list's trailer
// and nothing else comes until files are requested. Asks for a keep-alive and
// handles the first frame that arrives, so that the error is known before the
// generator decides any deletion.
void await_sender_past_list();
void flush_if_idle(int important);
void check_io_timeout();
void flush_msg_queue();

// Forget all stream state (buffers, counters, index state). For a fresh
// connection in the same process, e.g. in tests.
void io_reset_state();
// Index-delta state of both directions back to the initial values.
void reset_ndx_state();

// ---- seams ----
// Character-set conversion of message payloads and forwarded --files-from
// names, installed by the conversion code. Returns the converted length, or -1
// when the output does not fit. Unset while conversion is requested: the run
// ends with "not built yet" (code 4).
extern int (*wire_iconv_hook)(int direction, const char *in, size_t inlen, char *out, size_t outsize);
enum { ICONV_TO_PEER = 0, ICONV_FROM_PEER = 1, ICONV_FF_NAMES = 2 };
// Where text messages received from the peer go; defaults to
// write_message(class, buf, len, 1). Tests replace it to observe the routing.
extern void (*wire_text_sink)(int mclass, const char *buf, int len);
