// Starting the peer: the remote-shell command, the remote shell or local
// server child, and the protected argument list.
#pragma once
#include <sys/types.h>

// Room of the command vector (999 words and the terminating null).
constexpr int MAX_CMD_ARGS = 1000;
// Words the remote-shell command itself may contribute.
constexpr int MAX_RSH_ARGS = 860;

// Builds the peer's command vector into args (room MAX_CMD_ARGS) without
// starting anything; returns the word count (a protected-args null inside
// the vector is counted, the terminating null is not). Used by do_cmd.
int build_command(const char *cmd, const char *machine, const char *user, char **remote_argv, int remote_argc,
                  char **args);

// Starts the peer and returns its pid (-1 when no child is started).
pid_t do_cmd(const char *cmd, const char *machine, const char *user, char **remote_argv, int remote_argc,
             int *f_in_p, int *f_out_p);

pid_t shell_child(char **args, int *f_in_p, int *f_out_p);

// Forks the server side of a local copy; the child runs entry(argc, argv)
// on descriptors 0 and 1 and never returns. Only a sender may call it.
pid_t local_child(int argc, char **argv, int *f_in_p, int *f_out_p, void (*entry)(int argc, char **argv));

void show_child_argv(const char *prefix, char **args);

// Writes the words after the vector's first null entry (with "tavro" in its
// place), each NUL-terminated, and an empty word at the end.
void send_protected_list(int f_out, char **args);
