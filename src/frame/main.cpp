// Program entry: start-up sequence, choice of run mode and the client's
// classification of its path arguments.
#include "frame/main.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "frame/signals.h"
#include "options/hostarg.h"
#include "frame/pipe.h"
#include "delta/checksum.h"
#include "meta/meta.h"
#include "delta/fileio.h"
#include "options/server_args.h"
#include "generator/generator.h"
#include "receiver/receiver.h"
#include "options/options.h"
#include "output/log.h"
#include "output/logformat.h"
#include "output/progress.h"
#include "support/util.h"
#include "wire/io.h"
#include "wire/msgs.h"
#include "support/pool.h"
#include <malloc.h>
#include <clocale>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lets the verbose trace print an absent command, machine, user or path as a visible marker
// instead of handing null to the formatter.
const char *or_null(const char *s)
{
    return s ? s : "<NULL>";
}

// Reports the message with at most one string argument, then exits with the syntax code, recording
// the file and line that the caller passes in.
[[noreturn]] void syntax_error(const char *file, int line, const char *format, const char *arg)
{
    emit_msg(MC_ERROR, format, arg);
    _exit_cleanup(XC_SYNTAX, file, line);
}
// The trailing null fills the argument slot, so the macro suits only formats without conversions.
#define SYNTAX_ERROR(...) syntax_error(__FILE__, __LINE__, __VA_ARGS__, nullptr)

// The message and exit stages of the lower layers that live in higher ones.
void connect_subsystems()
{
    // Called once from tavro_main before option parsing, so that messages and exit cleanup from
    // every later step reach these handlers.
    set_message_router(rwrite);
    msg_route.msg_pipe_open = msg_fd_out_open;
    msg_route.send_message = send_message;
    // The stages are gathered in a local set and registered as a whole only after the receiver has
    // added its own.
    exit_stage_set stages;
    stages.progress_line_open = [] { return progress_line_open != 0; };
    stages.flush_all_output = [] { flush_output(1); };
    stages.write_file_flush = write_file_flush;
    // Partial-file keeping on an interrupted receive.
    receiver_exit_stages(&stages);
    register_exit_stages(stages);
    // Directory lists that arrive while the transfer runs, and the
    // receiver's notices to the generator.
    flist_install_hooks();
    generator_install_hooks();
    wire_hooks.report_deleted = report_delete;
    flist_use_file_digest(file_digest);
    // ACLs and xattrs in the file list, xattr data after item headers, and
    // the stat records of fake super-user mode.
    meta_install_hooks();
    item_xattr.send_xattr_request = meta_send_xattr_request;
    item_xattr.recv_xattr_request = meta_recv_xattr_request;
}

// Each listed signal gets the handler and is added to set, so the caller can unblock everything it
// collected with one sigprocmask call.
void install_signal_handlers(sigset_t *set, std::initializer_list<int> sigs, void (*handler)(int))
{
    for (int sig : sigs) {
        set_signal_handler(sig, handler);
        sigaddset(set, sig);
    }
}

// Every argument is duplicated first, so that path parts can point into them.
char **duplicate_args(int argc, char **argv)
{
    // Path parts point into the copies until the process ends, whichever way.
    char **copy = keep_until_exit((char **)calloc(argc + 1, sizeof *copy));
    // The array has argc + 1 zeroed slots, so the copy stays null-terminated; a failed strdup
    // nulls copy, which stops the loop and leads to the out-of-memory exit below.
    for (int i = 0; copy && i < argc; i++) {
        if (!(copy[i] = strdup(argv[i])))
            copy = nullptr;
    }
    if (!copy) {
        // Only the base name of this source file goes into the message.
        const char *file = strrchr(__FILE__, '/');
        emit_msg(MC_ERROR, "out of memory at %s(%d)\n", file ? file + 1 : __FILE__, __LINE__);
        exit_cleanup(XC_MALLOC);
    }
    return copy;
}

// The further sources of a pull must name the first source's host and port.
void check_pull_sources(char **argv, int remote_argc, const char *machine, int cmdline_port)
{
    // Starts at 1 because the caller already parsed argv[0]; each accepted entry is replaced in
    // place by its path part.
    for (int i = 1; i < remote_argc; i++) {
        char *host;
        int port = cmdline_port;
        const char *path = parse_host_spec(argv[i], &host, &port);
        if (!path) {
            emit_msg(MC_ERROR, "Unexpected local arg: %s\n", argv[i]);
            SYNTAX_ERROR("If arg is a remote file/dir, prefix it with a colon (:).\n");
        }
        // An empty host is accepted, so a later source may leave out the machine and use the first
        // one's.
        if (*host && strcmp(host, machine) != 0)
            SYNTAX_ERROR("All source args must come from the same machine.\n");
        // Ports are compared against the first source's: 873 against 874 reports differing port
        // numbers, while 873 against 0 reports a mixed hostspec format.
        if (port != opt.daemon_port) {
            if (port && opt.daemon_port)
                SYNTAX_ERROR("All source args must use the same port number.\n");
            SYNTAX_ERROR("All source args must use the same hostspec format.\n");
        }
        free(host);
        argv[i] = (char *)path;
    }
}

} // namespace

int launch_client(int argc, char **argv)
{
    // Copies first, so that path parts taken from the arguments stay valid until exit.
    argv = duplicate_args(argc, argv);

    char *shell_machine = nullptr; // [USER@]HOST of the transfer, null when local
    char **remote_argv;
    int remote_argc;
    char **local_argv = argv; // the client's own paths (sources, or the destination)
    int local_argc = 0;
    // Kept apart from opt.daemon_port, which a pull's host spec may change; each later parse
    // starts again from the command-line port.
    const int cmdline_port = opt.daemon_port;
    bool spec_had_port = false;

    // With --read-batch the last argument is the only word passed on, and it must not be a host
    // spec.
    if (opt.read_batch) {
        proc_set_local_copy(1);
        char *host;
        int port = cmdline_port;
        if (parse_host_spec(argv[argc - 1], &host, &port))
            SYNTAX_ERROR("remote destination is not allowed with --read-batch\n");
        remote_argv = argv + argc - 1;
        remote_argc = 1;
    } else if (int pull_port = cmdline_port;
               const char *path = parse_host_spec(argv[0], &shell_machine, &pull_port)) {
        // Pull: the client receives.
        settings_use_daemon_port(pull_port);
        proc_set_am_sender(0);
        argv[0] = (char *)path;
        // A nonzero daemon port after the spec means the spec carried a port, which later selects
        // the daemon protocol.
        spec_had_port = opt.daemon_port != 0;
        remote_argv = argv;
        // A single argument, or a last argument starting with ':', makes every argument remote and
        // leaves no local destination; otherwise the last argument is the local destination and
        // must not be remote.
        if (argc == 1 || argv[argc - 1][0] == ':') {
            remote_argc = argc; // all remote: a listing
        } else {
            remote_argc = argc - 1;
            char *host;
            int port = cmdline_port;
            if (parse_host_spec(argv[argc - 1], &host, &port))
                SYNTAX_ERROR("The source and destination cannot both be remote.\n");
        }
        check_pull_sources(argv, remote_argc, shell_machine, cmdline_port);
        // Example: argc 3 with remote_argc 2 leaves local_argc 1, the destination; a listing
        // leaves local_argc 0.
        local_argv = argv + remote_argc;
        local_argc = argc - remote_argc;
    } else {
        // Push or local copy: the client sends.
        proc_set_am_sender(1);
        // With one argument the destination defaults to "." and argc stays 1; with "a b host:dir"
        // the decrement leaves argc 2 sources and dest "host:dir".
        char *dest = argc > 1 ? argv[--argc] : (char *)".";
        int port = cmdline_port;
        if (const char *dest_path = parse_host_spec(dest, &shell_machine, &port)) {
            settings_use_daemon_port(port);
            spec_had_port = port != 0;
            dest = (char *)dest_path;
        } else {
            // A destination without a host spec means both ends are local.
            proc_set_local_copy(1);
        }
        // Two zeroed slots keep the one-word vector null-terminated.
        remote_argv = (char **)calloc(2, sizeof *remote_argv);
        if (!remote_argv)
            out_of_memory("launch_client");
        remote_argv[0] = dest;
        remote_argc = 1;
        local_argv = argv;
        local_argc = argc;
        // Every source of a push must be local; the direct call puts the offending argument into
        // the message, which the macro cannot.
        for (int i = 0; i < argc; i++) {
            char *host;
            int src_port = cmdline_port;
            if (parse_host_spec(argv[i], &host, &src_port))
                syntax_error(__FILE__, __LINE__, "Unexpected remote arg: %s\n", argv[i]);
        }
    }

    // A --files-from host must match the transfer host, though an empty host string passes.
    if (shell_machine) {
        if (proc.files_from_host && *proc.files_from_host && strcmp(proc.files_from_host, shell_machine) != 0)
            SYNTAX_ERROR("--files-from hostname is not the same as the transfer hostname\n");
    } else if (proc.local_copy && !opt.read_batch && proc.files_from_host) {
        SYNTAX_ERROR("--files-from cannot be remote when the transfer is local\n");
    }
    // A port in the host spec selects the daemon protocol: over the remote shell when a shell
    // command was given (1), otherwise over TCP (-1).
    if (spec_had_port)
        proc_set_daemon_via_shell(opt.shell_cmd ? 1 : -1);

    if (proc.daemon_via_shell < 0)
        not_built("connecting to a daemon over TCP");
    if (opt.password_file && proc.daemon_via_shell != 1) {
        SYNTAX_ERROR("The --password-file option may only be used when accessing an tavro daemon.\n");
    }
    // Any nonzero --contimeout ends the run here.
    if (opt.connect_timeout) {
        SYNTAX_ERROR("The --contimeout option may only be used when connecting to an tavro daemon.\n");
    }

    const char *user = nullptr;
    if (shell_machine) {
        // The last '@' splits [USER@]HOST in place: "a@b@h" gives user "a@b" and host "h".
        if (char *at = strrchr(shell_machine, '@')) {
            *at = '\0';
            user = shell_machine;
            shell_machine = at + 1;
        }
    }
    if (opt.verbose > 3) {
        emit_msg(MC_INFO, "cmd=%s machine=%s user=%s path=%s\n", or_null(opt.shell_cmd),
                 or_null(shell_machine), or_null(user), or_null(remote_argv[0]));
    }

    // Starting the peer and running the transfer over it.
    if (opt.read_batch)
        not_built("replaying a batch file (--read-batch)");
    if (proc.daemon_via_shell > 0)
        not_built("the daemon protocol over a remote shell");

    // do_cmd starts the remote shell or the local server child; client_run returns the larger of
    // the transfer result and the child's exit code, or ends the process itself when sending.
    int f_in, f_out;
    pid_t pid = do_cmd(opt.shell_cmd, shell_machine, user, remote_argv, remote_argc, &f_in, &f_out);
    int ret = client_run(f_in, f_out, pid, local_argc, local_argv);
    fflush(stdout);
    fflush(stderr);
    return ret;
}

int tavro_main(int argc, char **argv)
{
    // SIGUSR1, SIGUSR2 and SIGCHLD handlers go in first, the terminate signals only after option
    // parsing; everything collected in sigmask is unblocked at once.
    sigset_t sigmask;
    sigemptyset(&sigmask);
    install_signal_handlers(&sigmask, {SIGUSR1}, sigusr1_handler);
    install_signal_handlers(&sigmask, {SIGUSR2}, sigusr2_handler);
    install_signal_handlers(&sigmask, {SIGCHLD}, sigchld_handler);
    connect_subsystems();
    // File-list pointer arrays are large and mostly untouched under incremental
    // recursion: a fixed threshold keeps each in its own mapping, returned to
    // the system when its list is freed, instead of fragmenting the heap.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    // Identity and counters are set before parsing, which may still change is_root through --super
    // or --fake-super.
    proc_set_start_time(time(nullptr));
    proc_set_effective_uid(geteuid());
    proc_set_is_root(proc.effective_uid == 0);
    stats_counters = {};

    // With no argument besides the program name, the run ends before options are parsed.
    if (argc < 2) {
        usage(MC_ERROR);
        exit_cleanup(XC_SYNTAX);
    }

    // umask(0) returns the previous mask, which is saved for forked children to restore while this
    // process runs with 0.
    proc_set_saved_umask(umask(0));
    setlocale(LC_CTYPE, "");

    // parse_arguments updates argc and args in place, leaving the path arguments for the run mode
    // below.
    const char **args = (const char **)argv;
    if (!parse_arguments(&argc, &args)) {
        report_option_error();
        exit_cleanup(XC_SYNTAX);
    }
    argv = (char **)args;

    install_signal_handlers(&sigmask, {SIGINT, SIGHUP, SIGTERM}, sigterm_handler);
    sigprocmask(SIG_UNBLOCK, &sigmask, nullptr);
    // Writes to a closed peer and oversized files then fail with errors instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    change_dir(nullptr, 0); // records the current directory

    // Batch mode is refused only on the client; a negative write_batch value turns on the
    // batch-only dry-run settings.
    if ((opt.write_batch || opt.read_batch) && !proc.is_server)
        not_built("batch mode (--write-batch, --only-write-batch, --read-batch)");
    if (opt.write_batch < 0)
        settings_dry_run_for_batch_only();

    if (proc.is_server) {
        if (opt.use_iconv)
            not_built("character-set conversion (--iconv)");
        // The server parses a second time: the words read from standard input through a 4096-byte
        // buffer replace argc and argv.
        if (opt.protect_args) {
            // The real argument list follows on standard input.
            settings_begin_protected_args();
            char buf[4096];
            char **pargv;
            int pargc;
            read_args(STDIN_FILENO, nullptr, buf, sizeof buf, 1, &pargv, &pargc, nullptr);
            const char **pargs = (const char **)pargv;
            if (!parse_arguments(&pargc, &pargs)) {
                report_option_error();
                exit_cleanup(XC_SYNTAX);
            }
            argc = pargc;
            argv = (char **)pargs;
        }
    } else if (proc.is_daemon) {
        not_built("the daemon listener (--daemon)");
    }

    // After parsing, at least one path argument must remain.
    if (argc < 1) {
        usage(MC_ERROR);
        exit_cleanup(XC_SYNTAX);
    }

    // Both standard descriptors are made non-blocking, then run_server does the transfer on them
    // and never returns, so launch_client runs only on the client.
    if (proc.is_server) {
        set_nonblocking(0);
        set_nonblocking(1);
        if (proc.is_daemon)
            not_built("the daemon module protocol over a remote shell");
        run_server(STDIN_FILENO, STDOUT_FILENO, argc, argv);
    }

    // -1 from launch_client means the client failed to start and maps to the start-client code;
    // any other value is the exit code itself.
    int ret = launch_client(argc, argv);
    if (ret == -1)
        exit_cleanup(XC_STARTCLIENT);
    exit_cleanup(ret);
}
