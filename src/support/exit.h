// Exit codes and the one exit path of every process: its fixed stages, the
// temporary file being written (removed, or kept as a partial file), and the
// fatal helpers that end a process from any layer.
#pragma once
#include <sys/types.h>

struct file_entry;

enum exit_code_value {
    XC_OK = 0,
    XC_SYNTAX = 1,      // syntax or usage error
    XC_PROTOCOL = 2,    // protocol incompatibility
    XC_FILESELECT = 3,  // errors selecting input/output files, dirs
    XC_UNSUPPORTED = 4, // requested action not supported
    XC_STARTCLIENT = 5, // error starting client-server protocol
    XC_SOCKETIO = 10,
    XC_FILEIO = 11,
    XC_STREAMIO = 12,  // error in the protocol data stream
    XC_MESSAGEIO = 13, // errors with program diagnostics
    XC_IPC = 14,
    XC_CRASHED = 15,
    XC_TERMINATED = 16,
    XC_SIGNAL1 = 19, // received SIGUSR1
    XC_SIGNAL = 20,  // SIGINT, SIGTERM or SIGHUP
    XC_WAITCHILD = 21,
    XC_MALLOC = 22,
    XC_PARTIAL = 23, // some files could not be transferred
    XC_VANISHED = 24,
    XC_DEL_LIMIT = 25,
    XC_TIMEOUT = 30,
    XC_CONTIMEOUT = 35,
    XC_CMD_FAILED = 124,
    XC_CMD_KILLED = 125,
    XC_CMD_RUN = 126,
    XC_CMD_NOTFOUND = 127,
};

// I/O-error bits, process-wide, also received from the peer. Every layer of
// a transfer sets them; the exit path turns them into the final code.
enum { IOE_GENERAL = 1, IOE_VANISHED = 2, IOE_DEL_LIMIT = 4 };
extern int io_error;
extern int xfer_error_seen; // an error about one file was printed

// Text of an exit code from the fixed table, "unexplained error" when unknown.
const char *exit_code_text(int code);

// Runs the exit stages once (a call from inside a stage resumes at the next
// stage), derives the final code and exits. `file` may be a full path; only
// its base name is shown.
[[noreturn]] void _exit_cleanup(int code, const char *file, int line);
#define exit_cleanup(code) _exit_cleanup((code), __FILE__, __LINE__)

// Harnesses only (fuzz targets, the scripted test peer): called with the code
// instead of the exit stages. It must not return; a fuzz target throws its
// own exception (everything is compiled with exceptions) to get back to its
// entry point, so every frame on the way is unwound properly. Null: none.
void set_exit_interceptor(void (*fn)(int code));
// Ends the process with a code that another process of the run (the peer, a
// child, the parent that signalled us) has reported already: its message and
// final line are the user's report, so this process adds no final line of
// its own. Inside a cleanup that has begun it is the same as _exit_cleanup.
[[noreturn]] void _exit_cleanup_reported(int code, const char *file, int line);
#define exit_cleanup_reported(code) _exit_cleanup_reported((code), __FILE__, __LINE__)

// The final summary (code 0, log only) or error/warning line of a process.
void log_final_line(int code, const char *file, int line);

// "ERROR: out of memory in %s [%s]" / "ERROR: buffer overflow in %s [%s]", exit 22.
[[noreturn]] void out_of_memory(const char *label);
[[noreturn]] void overflow_exit(const char *label);

// A piece of the program that does not exist yet was asked for: "tavro: <what>
// is not built yet [<role>]" and exit code 4. A daemon listener, which only
// logs, also says it on the terminal.
[[noreturn]] void _not_built(const char *what, const char *file, int line);
#define not_built(what) _not_built((what), __FILE__, __LINE__)

// ---- the temporary file being written (receiver) ----
// Registered while a file is rebuilt, so that an exit removes it, or with
// --partial keeps what arrived. The names are the caller's storage.
void cleanup_set(const char *fname, const char *new_fname, file_entry *file, int fd_r, int fd_w);
void cleanup_disable();
// Literal data of the current file has arrived (only then is a partial file worth keeping).
void cleanup_literal_seen(bool seen);

// This process owns the daemon pid file (0: none); it is removed at exit.
void cleanup_set_pid(pid_t pid);

// Stages that belong to higher layers. Each is optional: a null stage means
// that layer takes no part in this process (or is not built yet). The program
// entry registers the ones that exist.
struct exit_stage_set {
    // A progress line is open on the terminal (an error then starts a new line).
    bool (*progress_line_open)() = nullptr;
    // Write out all buffered output, messages included.
    void (*flush_all_output)() = nullptr;
    // Prepare the partial directory for a file kept under `fname`.
    bool (*manage_partial_dir)(const char *fname) = nullptr;
    // Write out the file writer's pending bytes; negative on error.
    int (*write_file_flush)(int fd) = nullptr;
    // Finish the temporary file under `fname` with the attributes of `file`
    // (partial-directory handling only with --partial-dir).
    void (*finish_partial)(const char *fname, const char *tmp_name, file_entry *file) = nullptr;
    // Name of the daemon pid file from the configuration ("" or null: none).
    const char *(*pid_file_name)() = nullptr;
};
// Replaces the registered stages (fields left null are not run).
void register_exit_stages(const exit_stage_set &stages);
// The stages in force, for a caller that adds one to them.
const exit_stage_set &exit_stages();
