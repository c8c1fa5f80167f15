// Exit codes and the single exit path of every process.
#pragma once
#include <sys/types.h>

enum exit_code_value {
    XC_OK = 0,
    XC_SYNTAX = 1,        // syntax or usage error
    XC_PROTOCOL = 2,      // protocol incompatibility
    XC_FILESELECT = 3,    // errors selecting input/output files, dirs
    XC_UNSUPPORTED = 4,   // requested action not supported
    XC_STARTCLIENT = 5,   // error starting client-server protocol
    XC_SOCKETIO = 10,
    XC_FILEIO = 11,
    XC_STREAMIO = 12,     // error in the protocol data stream
    XC_MESSAGEIO = 13,    // errors with program diagnostics
    XC_IPC = 14,
    XC_CRASHED = 15,
    XC_TERMINATED = 16,
    XC_SIGNAL1 = 19,      // received SIGUSR1
    XC_SIGNAL = 20,       // SIGINT, SIGTERM or SIGHUP
    XC_WAITCHILD = 21,
    XC_MALLOC = 22,
    XC_PARTIAL = 23,      // some files could not be transferred
    XC_VANISHED = 24,
    XC_DEL_LIMIT = 25,
    XC_TIMEOUT = 30,
    XC_CONTIMEOUT = 35,
    XC_CMD_FAILED = 124,
    XC_CMD_KILLED = 125,
    XC_CMD_RUN = 126,
    XC_CMD_NOTFOUND = 127,
};

// I/O-error bits, process-wide, also received from the peer.
enum { IOE_GENERAL = 1, IOE_VANISHED = 2, IOE_DEL_LIMIT = 4 };
extern int io_error;
extern int xfer_error_seen;

// Text of an exit code from the fixed table, "unexplained error" when unknown.
const char *exit_code_text(int code);

[[noreturn]] void _exit_cleanup(int code, const char *file, int line);
#define exit_cleanup(code) _exit_cleanup((code), __FILE__, __LINE__)
