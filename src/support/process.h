// Process-wide role state (one set per process; a forked child inherits the
// parent's values and then changes some of them), the table of forked
// children and the reaping protocol between the SIGCHLD handler and the code
// that waits for a child.
#pragma once
#include <sys/time.h>
#include <sys/types.h>
#include <cstdint>
#include <ctime>

// Version shown in --version and in the final error line.
#define TAVRO_VERSION "3.0.3pre1"

// What this process is and the few facts every layer asks about it. Read
// through `proc` (`proc.am_sender`); written only through the setters below,
// by the program entry, the option parser and the transfer set-up.
struct process_state {
    int am_sender = 0;        // this process sends file data
    int is_server = 0;        // 0 client, 1 server, 2 server whose cleanup began with code 0
    int is_daemon = 0;        // --daemon
    int is_generator = 0;     // set in the parent after the receiving side forks
    int am_receiver = 0;      // set in the receiver child after the receiving side forks
    int local_copy = 0;       // peer is a forked local child (also --read-batch)
    int daemon_via_shell = 0; // 0 none, 1 daemon protocol over a remote shell, -1 over TCP
    int in_startup = 1;       // 1 until parse_arguments finishes
    time_t start_time = 0, end_time = 0;
    uid_t effective_uid = 0;
    int is_root = 0;          // 1 if euid is 0; --super/--fake-super may change it
    mode_t saved_umask = 022; // umask found at start; the process runs with umask 0
    pid_t child_pid_for_cleanup = -1;
    int files_from_fd = -1;          // --files-from source to forward to the peer, -1 when none
    char *files_from_host = nullptr; // host of a remote --files-from argument
    int batch_fd = -1;
    int batch_generator_fd = -1;
    int gen_msgs_to_sender = 0; // the sender's input is multiplexed: the generator sends it messages
};
extern const process_state &proc;

void proc_set_am_sender(int v);
void proc_set_is_server(int v);
void proc_set_is_daemon(int v);
void proc_set_is_generator(int v);
void proc_set_am_receiver(int v);
void proc_set_local_copy(int v);
void proc_set_daemon_via_shell(int v);
void proc_set_in_startup(int v);
void proc_set_start_time(time_t t);
void proc_set_end_time(time_t t);
void proc_set_effective_uid(uid_t uid);
void proc_set_is_root(int v);
void proc_set_saved_umask(mode_t mask);
void proc_set_child_pid_for_cleanup(pid_t pid);
void proc_set_files_from_fd(int fd);
void proc_set_files_from_host(char *host);
void proc_set_batch_fd(int fd);
void proc_set_batch_generator_fd(int fd);
void proc_set_gen_msgs_to_sender(int v);
// Back to the state of a fresh process (tests and fuzz targets start here).
void reset_process_state();

// "server"/"client" during start-up, then "sender", "generator" or "receiver".
const char *role_name();

// Transfer totals (--stats and the end-of-run line): counted by the stream,
// the file list and the delta engine, printed by the output code. (The
// --stats setting is the int `stats`, so the instance carries the record's name.)
struct stats_counters_rec {
    int64_t total_size;
    int64_t total_transferred_size;
    int64_t total_written;
    int64_t total_read;
    int64_t literal_data;
    int64_t matched_data;
    int64_t flist_buildtime;
    int64_t flist_xfertime;
    int64_t flist_size;
    int32_t num_files;
    int32_t num_transferred_files;
};
extern stats_counters_rec stats_counters;

// ---- children ----
constexpr int MAX_CHILD_PIDS = 16;

// fork() recording the child; -1 with EAGAIN (no fork) once the table is full,
// so that no child escapes the SIGUSR1 of an error exit.
pid_t fork_child();
// Send sig to every recorded child (never to this process itself).
void signal_children(int sig);
// Records a child this process started some other way.
void record_child(pid_t pid);
// The child recorded last, or -1.
pid_t last_child_pid();
// waitpid retrying EINTR; on ECHILD the status the SIGCHLD handler stored.
pid_t waitpid_retry(pid_t pid, int *status, int flags);
// Sleep at least ms milliseconds of wall time.
void msleep(int ms);
// Milliseconds from `then` to `now`.
unsigned long msdiff(const struct timeval *then, const struct timeval *now);

// Reaped statuses kept by the SIGCHLD handler; pid 0 marks a free slot.
constexpr int MAX_REAPED = 7;
struct reaped_status {
    pid_t pid;
    int status;
};
extern reaped_status reaped_status_table[MAX_REAPED];
void sigchld_handler(int);
// sigaction with SA_NOCLDSTOP.
void set_signal_handler(int sig, void (*handler)(int));
