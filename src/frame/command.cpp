// The peer's command vector: remote-shell words, login, host, the program
// path, the server options and the remote paths.
#include "support/exit.h"
#include "support/process.h"
#include "frame/pipe.h"
#include "support/settings.h"
#include "options/server_args.h"
#include "output/log.h"
#include "support/pool.h"
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void args_overflow(const char *file, int line)
{
    emit_msg(MC_ERROR, "internal: args[] overflowed in do_cmd()\n");
    _exit_cleanup(XC_SYNTAX, file, line);
}
#define ARGS_OVERFLOW() args_overflow(__FILE__, __LINE__)

// Splits cmd in place into words at runs of spaces. A quote opens a stretch
// in which spaces belong to the word; the quotes are dropped, the other kind
// of quote is ordinary inside, and the opening quote doubled is one literal.
int split_shell_words(char *cmd, char **args)
{
    int argc = 0;
    char *f = cmd;
    for (;;) {
        while (*f == ' ')
            f++;
        if (!*f)
            break;
        if (argc >= MAX_RSH_ARGS)
            ARGS_OVERFLOW();
        char *t = f;
        args[argc++] = t;
        char in_quote = 0;
        for (; *f && (in_quote || *f != ' '); f++) {
            if (*f == '\'' || *f == '"') {
                if (!in_quote) {
                    in_quote = *f;
                    continue;
                }
                if (*f == in_quote) {
                    if (f[1] == in_quote) {
                        *t++ = *f++; // doubled: one literal quote
                        continue;
                    }
                    in_quote = 0;
                    continue;
                }
            }
            *t++ = *f;
        }
        if (in_quote) {
            emit_msg(MC_ERROR, "Missing trailing-%c in remote-shell command.\n", in_quote);
            exit_cleanup(XC_SYNTAX);
        }
        // t never passes f, so ending the word may overwrite the separator.
        bool more = *f != '\0';
        *t = '\0';
        if (!more)
            break;
        f++;
    }
    return argc;
}

// "-l NAME" among the command's words (NAME not starting with '-').
bool names_login(char **args, int argc)
{
    for (int i = 0; i + 1 < argc; i++) {
        if (strcmp(args[i], "-l") == 0 && args[i + 1][0] != '-')
            return true;
    }
    return false;
}

const char *base_name_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

int build_command(const char *cmd, const char *machine, const char *user, char **remote_argv, int remote_argc,
                  char **args)
{
    int argc = 0;

    if (!opt.read_batch && !proc.local_copy) {
        if (!cmd)
            cmd = getenv("TAVRO_RSH");
        if (!cmd)
            cmd = "ssh";
        char *copy = keep_until_exit(strdup(cmd)); // the words point into it for the life of the run
        if (!copy)
            out_of_memory("do_cmd");
        argc = split_shell_words(copy, args);
        if (argc == 0) {
            // An empty command cannot be executed; say so instead of exec'ing nothing.
            emit_msg(MC_ERROR, "The remote-shell command is empty.\n");
            exit_cleanup(XC_SYNTAX);
        }

        bool has_login = names_login(args, argc);
        if (user && !(proc.daemon_via_shell && has_login)) {
            args[argc++] = const_cast<char *>("-l");
            args[argc++] = const_cast<char *>(user);
        }
        args[argc++] = const_cast<char *>(machine);
        args[argc++] = const_cast<char *>(opt.tavro_path);

        const char *base = base_name_of(args[0]);
        if (strcmp(base, "rsh") == 0 || strcmp(base, "remsh") == 0)
            settings_blocking_io_for_shell();

        server_options(args, &argc);
        if (argc > MAX_CMD_ARGS - 3)
            ARGS_OVERFLOW();
    }

    args[argc++] = const_cast<char *>(".");

    if (!proc.daemon_via_shell) {
        for (int i = 0; i < remote_argc; i++) {
            if (argc >= MAX_CMD_ARGS - 1)
                ARGS_OVERFLOW();
            args[argc++] = remote_argv[i];
        }
    }
    args[argc] = nullptr;

    if (opt.verbose > 3) {
        for (int i = 0; i < argc; i++)
            emit_msg(MC_CLIENT, "cmd[%d]=%s ", i, args[i] ? args[i] : "<NULL>");
        emit_msg(MC_CLIENT, "\n");
    }
    return argc;
}
