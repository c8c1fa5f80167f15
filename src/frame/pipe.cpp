// Starting the peer process: a remote shell, or the forked server child of a
// local copy; and the protected argument list sent ahead of the protocol.
#include "frame/pipe.h"
#include "support/exit.h"
#include "support/process.h"
#include "frame/main.h"
#include "support/settings.h"
#include "output/log.h"
#include "support/fsops.h"
#include "wire/compat.h"
#include "wire/io.h"
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void ipc_failure(const char *what, const char *file, int line)
{
    emit_sys_msg(MC_ERROR, errno, "%s", what);
    _exit_cleanup(XC_IPC, file, line);
}
#define IPC_FAILURE(what) ipc_failure((what), __FILE__, __LINE__)

// Character-set conversion of names is not part of the program yet.
void iconv_setup()
{
    if (opt.use_iconv) {
        not_built("character-set conversion (--iconv)");
    }
}

// Two socket pairs, one per direction, and a recorded fork. In the child,
// the first pair's reading end becomes stdin and the second's writing end
// stdout; in the parent *f_in_p / *f_out_p get the other two ends.
pid_t fork_with_pipes(int *f_in_p, int *f_out_p)
{
    int to_child[2], from_child[2];
    if (fd_socket_pair(to_child) < 0)
        IPC_FAILURE("pipe");
    if (fd_socket_pair(from_child) < 0)
        IPC_FAILURE("pipe");

    pid_t pid = fork_child();
    if (pid < 0)
        IPC_FAILURE("fork");

    if (pid == 0) {
        if (dup2(to_child[0], STDIN_FILENO) < 0 || close(to_child[1]) < 0 || close(from_child[0]) < 0 ||
            dup2(from_child[1], STDOUT_FILENO) < 0)
            IPC_FAILURE("Failed to dup/close");
        if (to_child[0] != STDIN_FILENO)
            close(to_child[0]);
        if (from_child[1] != STDOUT_FILENO)
            close(from_child[1]);
        umask(proc.saved_umask);
        set_blocking(STDIN_FILENO);
        if (opt.blocking_io > 0)
            set_blocking(STDOUT_FILENO);
        return 0;
    }

    if (close(from_child[1]) < 0 || close(to_child[0]) < 0)
        IPC_FAILURE("Failed to close");
    *f_in_p = from_child[0];
    *f_out_p = to_child[1];
    return pid;
}

bool plain_word(const char *word)
{
    for (const char *p = word; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (!isascii(c) || (!isalnum(c) && !strchr(",.-_=+@/", c)))
            return false;
    }
    return true;
}

} // namespace

void show_child_argv(const char *prefix, char **args)
{
    emit_msg(MC_CLIENT, "%s ", prefix);
    for (; *args; args++)
        emit_msg(MC_CLIENT, plain_word(*args) ? "%s " : "\"%s\" ", *args);
    emit_msg(MC_CLIENT, "\n");
}

pid_t shell_child(char **args, int *f_in_p, int *f_out_p)
{
    if (opt.verbose > 1)
        show_child_argv("opening connection using:", args);
    pid_t pid = fork_with_pipes(f_in_p, f_out_p);
    if (pid == 0) {
        execvp(args[0], args);
        emit_sys_msg(MC_ERROR, errno, "Failed to exec %s", args[0]);
        exit_cleanup(XC_IPC);
    }
    return pid;
}

pid_t local_child(int argc, char **argv, int *f_in_p, int *f_out_p, void (*entry)(int argc, char **argv))
{
    if (!proc.am_sender) {
        // Programming error: the local server child always receives.
        emit_msg(MC_ERROR, "internal: local_child called on the receiving side [%s]\n", role_name());
        exit_cleanup(XC_UNSUPPORTED);
    }
    pid_t pid = fork_with_pipes(f_in_p, f_out_p);
    if (pid == 0) {
        proc_set_am_sender(0);
        proc_set_is_server(1);
        proc_set_files_from_fd(-1);
        bool client_log = log_file_fp != nullptr;
        if (client_log)
            close_log_file();
        settings_for_local_child(client_log);
        iconv_setup();
        entry(argc, argv);
        exit_cleanup(XC_OK); // the entry ends the process itself
    }
    return pid;
}

void send_protected_list(int f_out, char **args)
{
    if (opt.use_iconv)
        iconv_setup(); // conversion of the list is not built yet

    int i = 0;
    while (args[i])
        i++;
    args[i] = const_cast<char *>("tavro");
    if (opt.verbose > 1)
        show_child_argv("protected args:", args + i + 1);
    for (; args[i]; i++)
        write_buf(f_out, args[i], strlen(args[i]) + 1);
    write_byte(f_out, 0);
}

pid_t do_cmd(const char *cmd, const char *machine, const char *user, char **remote_argv, int remote_argc,
             int *f_in_p, int *f_out_p)
{
    static char *args[MAX_CMD_ARGS];
    int argc = build_command(cmd, machine, user, remote_argv, remote_argc, args);

    if (opt.read_batch)
        not_built("replaying a batch file (--read-batch)");

    // Refused before any peer exists, so that no peer has to be told to stop.
    iconv_setup();

    pid_t pid;
    if (proc.local_copy) {
        settings_whole_file_for_local_copy();
        set_allow_inc_recursive();
        pid = local_child(argc, args, f_in_p, f_out_p, local_server_entry);
    } else {
        pid = shell_child(args, f_in_p, f_out_p);
        if (opt.protect_args && !proc.daemon_via_shell)
            send_protected_list(*f_out_p, args);
    }
    return pid;
}
