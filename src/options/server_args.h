// The argument list a client hands to its server, and how a server reads an
// argument list from a connection (protected arguments, module requests).
#pragma once
#include <cstddef>
#include "flist/flist.h" // RL_EOL_NULLS, RL_DUMP_COMMENTS, RL_CONVERT

// Room of a command vector, terminating null entry included.
constexpr int MAX_SERVER_ARGS = 1000;

// Appends the server's arguments to args at *argc_p and stores the new count.
// With --protect-args (and not a local copy) a null entry separates the words
// that stay on the remote command line from those sent as protected list.
void server_options(char **args, int *argc_p);

// Reads one line (see RL_*) into buf, NUL-terminated; returns its length,
// 0 at end of input. Bytes of an over-long line beyond size - 1 are dropped.
int read_line(int fd, char *buf, size_t size, int flags);

// Server-side expansion of a requested path. Returns 1 when wildcards
// produced names, 0 when the argument itself was added; a null arg frees the
// state (-1).
int glob_expand(const char *arg, char ***argv_p, int *argc_p, int *maxargs_p);
// The same for a daemon module's argument, which may hold several paths each
// starting with the module name.
void glob_expand_module(const char *base, const char *arg, char ***argv_p, int *argc_p, int *maxargs_p);

// Reads an argument list ending with an empty line. Words up to "." are
// options and are copied as they are; the words after it are paths, expanded
// for the module (module non-null) or locally. *request_p (when given) gets
// the first path word. The vector is null-terminated.
void read_args(int f_in, const char *module, char *buf, size_t bufsiz, int nul_terminated, char ***argv_p,
               int *argc_p, char **request_p);
