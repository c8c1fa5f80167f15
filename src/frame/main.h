#pragma once
#include <sys/types.h>

struct file_list;

// Program entry: start-up, run-mode choice and dispatch. Never returns normally.
int tavro_main(int argc, char **argv);

// Classifies the client's path arguments and starts the peer. Returns the
// exit code, or -1 when the client failed to start.
int launch_client(int argc, char **argv);

// The client side of a transfer over the two descriptors of its peer (pid -1
// when there is no child). A sending client ends the process itself.
int client_run(int f_in, int f_out, pid_t pid, int argc, char *argv[]);

// Registers the peer's two descriptors, negotiates the protocol and sets up
// what depends on the outcome (per-entry slots, the partial-directory rule).
void start_connection(int f_in, int f_out);

// The server side of a transfer; ends the process.
[[noreturn]] void run_server(int f_in, int f_out, int argc, char *argv[]);

// Body of the forked server child of a local copy (descriptors 0 and 1).
void local_server_entry(int argc, char **argv);

// The receiving side: forks into generator (this process, which returns the
// receiver's exit code) and receiver (which never returns).
int do_recv(int f_in, int f_out, char *local_name);

// Prepares the destination: returns the name a single file is written under,
// or null after changing into the destination directory.
char *get_local_name(file_list *flist, char *dest_path);

// Adjusts (dry run with a missing destination) and checks the alternate
// basis directories, warning about missing ones.
void check_alt_basis_dirs();

// End-of-run byte counters; f is -1 when nothing is sent or read.
void exchange_stats(int f);

// Reads the peer's final end marker; anything else ends the run (code 2).
void await_goodbye(int f_in);

// Waits for pid while keeping output flowing; *code_p gets its exit code
// (15 killed with a core dump, 16 killed, 21 any other state).
void wait_child(pid_t pid, int *code_p);
