// Message classes and the formatting front ends every layer uses. Where a
// formatted message goes (terminal, peer, log file) is decided above this
// layer: the output code installs its router at start-up. Until then, and in
// programs that install none, messages go plainly to stdout or stderr.
#pragma once

enum msg_class {
    MC_ERROR_XFER = 1, // error about one file; sets xfer_error_seen when printed
    MC_INFO = 2,
    MC_ERROR = 3,
    MC_WARNING = 4,
    MC_ERROR_SOCKET = 5, // about the connection itself; never sent over it
    MC_LOG = 6,          // log file or syslog only
    MC_CLIENT = 7,       // the client's terminal only; never logged
};

// Size of the formatting buffer of emit_msg and emit_sys_msg.
constexpr int MSG_BUF_SIZE = 5120;

void emit_msg(int mclass, const char *format, ...) __attribute__((format(printf, 2, 3)));
void emit_sys_msg(int mclass, int errcode, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Hands one finished message (len bytes, not NUL-terminated) to the router.
// from_peer: the text came from the peer (no conversion towards it).
void write_message(int mclass, const char *buf, int len, int from_peer);

using message_router = void (*)(int mclass, const char *buf, int len, int from_peer);
// Installs the router (null: back to the plain stdout/stderr writer).
void set_message_router(message_router router);
