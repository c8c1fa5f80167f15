// Exit codes, the single exit path of every process, signal handlers and the
// table of forked children.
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

// I/O-error bits, process-wide, also received from the peer.
enum { IOE_GENERAL = 1, IOE_VANISHED = 2, IOE_DEL_LIMIT = 4 };
extern int io_error;
extern int xfer_error_seen;

// Text of an exit code from the fixed table, "unexplained error" when unknown.
const char *exit_code_text(int code);

// Runs the exit stages once (a call from inside a stage resumes at the next
// stage), derives the final code and exits. `file` may be a full path; only
// its base name is shown.
[[noreturn]] void _exit_cleanup(int code, const char *file, int line);
#define exit_cleanup(code) _exit_cleanup((code), __FILE__, __LINE__)

// The final summary (code 0, log only) or error/warning line of a process.
void log_final_line(int code, const char *file, int line);

// ---- cleanup state ----
extern int cleanup_stage; // 0..7, only grows
extern int cleanup_first_code;
extern int cleanup_exit_code;
extern int cleanup_literal_seen;     // literal data of the current file has arrived
extern const char *cleanup_tmp_name; // temporary file being written (caller's storage)
extern const char *cleanup_final_name;
extern file_entry *cleanup_file;
extern int cleanup_basis_fd, cleanup_tmp_fd;
extern pid_t cleanup_pidfile_owner; // 0 when this process owns no pid file

void cleanup_set(const char *fname, const char *new_fname, file_entry *file, int fd_r, int fd_w);
void cleanup_disable();
void cleanup_set_pid(pid_t pid);

// Exit stages that belong to other subsystems. Each is optional: a null hook
// means the subsystem takes no part in this process (or is not built yet).
// The program entry installs the ones that exist.
struct exit_hook_set {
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
extern exit_hook_set exit_hooks;

// ---- children ----
constexpr int MAX_CHILD_PIDS = 16;
extern pid_t child_pids[MAX_CHILD_PIDS];
extern int child_pid_count;

// fork() recording the child; -1 with EAGAIN (no fork) once the table is full,
// so that no child escapes the SIGUSR1 of an error exit.
pid_t fork_child();
// Send sig to every recorded child (never to this process itself).
void signal_children(int sig);
// waitpid retrying EINTR; on ECHILD the status the SIGCHLD handler stored.
pid_t waitpid_retry(pid_t pid, int *status, int flags);
// Sleep at least ms milliseconds of wall time.
void msleep(int ms);

// Reaped statuses kept by the SIGCHLD handler; pid 0 marks a free slot.
constexpr int MAX_REAPED = 7;
struct reaped_status {
    pid_t pid;
    int status;
};
extern reaped_status reaped_status_table[MAX_REAPED];

// ---- signal handlers (installed by the program entry) ----
void sigusr1_handler(int);
void sigusr2_handler(int); // the receiver's end
void sigchld_handler(int);
void sigterm_handler(int); // SIGINT, SIGHUP, SIGTERM
// sigaction with SA_NOCLDSTOP.
void set_signal_handler(int sig, void (*handler)(int));
