// Message output: every line of text goes through rwrite, which routes it by
// class and role to the terminal, the peer, a log file or syslog.
#pragma once
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "support/msg.h" // message classes, emit_msg, emit_sys_msg
#include "support/settings.h"

// The router of every message (installed with set_message_router).
void rwrite(int mclass, const char *buf, int len, int from_peer);

// Copies buf to f, writing control bytes (all but tab), and with
// check_printable every byte the locale does not print, as "\#ooo"; a
// backslash that starts "\#ddd" is itself written as "\#134". A failed write
// ends the run with the diagnostics exit code.
void write_escaped(FILE *f, const char *buf, size_t len, int check_printable);

// ---- log file and syslog ----
extern FILE *log_file_fp;
extern int log_initialised;
extern int log_file_was_closed;
extern int syslog_opened;
extern int in_logging;

void log_init(int restart);
void open_log_file();
void close_log_file();
void reopen_log_file();
void syslog_init();
// Local time as "%Y/%m/%d %H:%M:%S"; static buffer, valid until the next call.
const char *format_timestamp(time_t t);

// ---- routes owned by other subsystems ----
// The stream layer sits above this one, so it plugs its message functions in
// here (the program entry installs them). Unset: no stream in this process.
struct message_route {
    // Receiver's pipe to its generator (msg_fd_out) is open.
    bool (*msg_pipe_open)() = nullptr;
    // send_message of the stream layer: 1 if sent or queued, 0 if nowhere to go.
    int (*send_message)(int tag, const char *buf, int len, int convert) = nullptr;
};
extern message_route msg_route;

// Settings of the daemon configuration read by logging; installed by the
// daemon once its configuration is loaded. Unset: defaults (no configured
// log file, facility LOG_DAEMON).
struct log_config_source {
    // "log file" of the module in force (the global one outside a module).
    const char *(*log_file)() = nullptr;
    // "syslog facility" of the module in force, already shifted (LOG_*).
    int (*syslog_facility)() = nullptr;
};
extern log_config_source log_config;

// Character-set conversion of terminal output. Installed by the conversion
// code when a converter is configured; returns false when it did not write
// the text (then it is written with plain escaping). It must write bytes it
// cannot convert as "\#ooo" and escape converted text only for bytes below 32
// (write_escaped with check_printable 0).
extern bool (*output_convert_write)(FILE *f, const char *buf, size_t len, int from_peer);
