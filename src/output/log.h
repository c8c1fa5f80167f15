// Message output: every line of text goes through rwrite, which routes it by
// class and role to the terminal, the peer, a log file or syslog.
#pragma once
#include <cstddef>
#include <ctime>

enum msg_class {
    MC_ERROR_XFER = 1,   // error about one file; sets xfer_error_seen when printed
    MC_INFO = 2,
    MC_ERROR = 3,
    MC_WARNING = 4,
    MC_ERROR_SOCKET = 5, // about the connection itself; never sent over it
    MC_LOG = 6,          // log file or syslog only
    MC_CLIENT = 7,       // the client's terminal only; never logged
};

void rwrite(int mclass, const char *buf, int len, int from_peer);
void emit_msg(int mclass, const char *format, ...) __attribute__((format(printf, 2, 3)));
void emit_sys_msg(int mclass, int errcode, const char *format, ...) __attribute__((format(printf, 3, 4)));
