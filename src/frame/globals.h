// Process-wide role state. One set per process; a forked child inherits the
// parent's values and then changes some of them.
#pragma once
#include <sys/types.h>
#include <ctime>

// Version shown in --version and in the final error line.
#define TAVRO_VERSION "3.0.3pre1"

extern int am_sender;        // this process sends file data
extern int is_server;        // 0 client, 1 server, 2 server whose cleanup began with code 0
extern int is_daemon;        // --daemon
extern int is_generator;     // set in the parent after the receiving side forks
extern int local_copy;       // peer is a forked local child (also --read-batch)
extern int daemon_via_shell; // 0 none, 1 daemon protocol over a remote shell, -1 over TCP
extern int in_startup;       // 1 until parse_arguments finishes
extern time_t start_time, end_time;
extern uid_t effective_uid;
extern int is_root;        // 1 if euid is 0; --super/--fake-super may change it
extern mode_t saved_umask; // umask found at start; the process runs with umask 0
extern pid_t child_pid_for_cleanup;
extern int files_from_fd;     // --files-from source to forward to the peer, -1 when none
extern char *files_from_host; // host of a remote --files-from argument
extern int batch_fd;
extern int batch_generator_fd;
extern int gen_msgs_to_sender;
extern int am_receiver; // set in the receiver child after the receiving side forks

// "server"/"client" during start-up, then "sender", "generator" or "receiver".
const char *role_name();
