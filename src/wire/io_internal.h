// Stream state shared by the stream and message code of this folder (and
// the stream's own tests); nothing outside the folder reads it.
#pragma once
#include <cstddef>
#include <ctime>

extern char *iobuf_out;
extern size_t iobuf_out_len;
extern char *iobuf_in;
extern int iobuf_f_in;
extern size_t iobuf_in_size;
extern int mux_out;
extern int msg_fd_out;  // receiver: pipe to the generator, -1 otherwise
extern int msg_pipe_in; // generator: pipe from the receiver, -1 otherwise
extern int nested_writes;
extern int msg_flush_defer;
extern int select_wait; // io_timeout itself is a setting
extern int keepalive_lull;
extern time_t last_output_time;
extern int eof_mode; // 0 error at once, -1 wait for kill, +1 exit 0
extern int ff_forward_fd;

// fd is the stream from the peer (not the pipe from our receiver).
bool is_peer_stream(int fd);
