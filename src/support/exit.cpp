// The one exit path of every process, the fixed table of exit codes and the
// fatal helpers.
#include "support/exit.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/process.h"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/wait.h>
#include <unistd.h>

int io_error = 0;
int xfer_error_seen = 0;

namespace {

int cleanup_stage = 0; // 0..7, only grows
int cleanup_first_code = 0;
int cleanup_exit_code = 0;
int literal_seen = 0;                   // literal data of the current file has arrived
const char *cleanup_tmp_name = nullptr; // temporary file being written (caller's storage)
const char *cleanup_final_name = nullptr;
file_entry *cleanup_file = nullptr;
int cleanup_basis_fd = -1, cleanup_tmp_fd = -1;
pid_t cleanup_pidfile_owner = 0; // 0 when this process owns no pid file

exit_stage_set stages;
void (*interceptor)(int code) = nullptr;

// Set when the code this process ends with was reported by another process.
bool final_line_reported = false;
// The flush stage ran to its end (a failed flush re-enters at the next stage).
bool output_flushed = false;

struct exit_code_row {
    int code;
    const char *text;
};

// Lookup is a linear scan in this order; 25 was added last and stays last.
const exit_code_row exit_code_table[] = {
    {XC_SYNTAX, "syntax or usage error"},
    {XC_PROTOCOL, "protocol incompatibility"},
    {XC_FILESELECT, "errors selecting input/output files, dirs"},
    {XC_UNSUPPORTED, "requested action not supported"},
    {XC_STARTCLIENT, "error starting client-server protocol"},
    {XC_SOCKETIO, "error in socket IO"},
    {XC_FILEIO, "error in file IO"},
    {XC_STREAMIO, "error in tavro protocol data stream"},
    {XC_MESSAGEIO, "errors with program diagnostics"},
    {XC_IPC, "error in IPC code"},
    {XC_CRASHED, "sibling process crashed"},
    {XC_TERMINATED, "sibling process terminated abnormally"},
    {XC_SIGNAL1, "received SIGUSR1"},
    {XC_SIGNAL, "received SIGINT, SIGTERM, or SIGHUP"},
    {XC_WAITCHILD, "waitpid() failed"},
    {XC_MALLOC, "error allocating core memory buffers"},
    {XC_PARTIAL, "some files could not be transferred"},
    {XC_VANISHED, "some files vanished before they could be transferred"},
    {XC_TIMEOUT, "timeout in data send/receive"},
    {XC_CONTIMEOUT, "timeout waiting for daemon connection"},
    {XC_CMD_FAILED, "remote shell failed"},
    {XC_CMD_KILLED, "remote shell killed"},
    {XC_CMD_RUN, "remote command could not be run"},
    {XC_CMD_NOTFOUND, "remote command not found"},
    {XC_DEL_LIMIT, "the --max-delete limit stopped deletions"},
    {0, nullptr},
};

const char *base_name(const char *file)
{
    if (!file)
        return "";
    const char *slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

// Stage 1: a closed connection usually means the peer process is exiting; its
// own code (a remote shell's 255, a missing remote command's 127) may be the
// one to report.
void reap_peer(int *exit_code)
{
    if (proc.child_pid_for_cleanup == -1)
        return;
    int status;
    pid_t got = waitpid_retry(proc.child_pid_for_cleanup, &status, WNOHANG);
    // Its end of the connection closes before it can be reaped: give it a moment.
    for (int tries = 0; got == 0 && *exit_code == XC_STREAMIO && tries < 50; tries++) {
        msleep(10);
        got = waitpid_retry(proc.child_pid_for_cleanup, &status, WNOHANG);
    }
    if (got == proc.child_pid_for_cleanup) {
        status = WEXITSTATUS(status);
        if (status > *exit_code)
            cleanup_exit_code = *exit_code = status;
    }
}

// Stage 2: with --partial, a file that already received literal data is kept
// (under its own name or in the partial directory) instead of being removed.
void keep_partial_file()
{
    if (!literal_seen || !cleanup_tmp_name || !cleanup_final_name || !opt.partial_mode)
        return;
    if (!stages.manage_partial_dir || !stages.finish_partial)
        return; // no receiver in this process: nothing can be finished
    // Taking the file over must not be cut short by another signal (a
    // second Ctrl-C, the SIGTERM that follows): the exit it starts would
    // resume past this stage with the file half finished.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (!stages.manage_partial_dir(cleanup_final_name)) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    const char *tmp = cleanup_tmp_name;
    cleanup_tmp_name = nullptr;
    if (cleanup_basis_fd >= 0) {
        close(cleanup_basis_fd);
        cleanup_basis_fd = -1;
    }
    if (cleanup_tmp_fd >= 0) {
        if (stages.write_file_flush)
            stages.write_file_flush(cleanup_tmp_fd);
        close(cleanup_tmp_fd);
        cleanup_tmp_fd = -1;
    }
    stages.finish_partial(cleanup_final_name, tmp, cleanup_file);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void remove_pid_file()
{
    if (cleanup_pidfile_owner != getpid() || !stages.pid_file_name)
        return;
    const char *name = stages.pid_file_name();
    if (name && *name)
        unlink(name); // failure ignored: nothing left to report it to
}

// The code of a run that ended without a fatal error.
int derive_exit_code()
{
    int code = 0;
    if (io_error & IOE_DEL_LIMIT)
        code = XC_DEL_LIMIT;
    if (io_error & IOE_VANISHED)
        code = XC_VANISHED;
    if ((io_error & IOE_GENERAL) || xfer_error_seen)
        code = XC_PARTIAL;
    return code;
}

} // namespace

const char *exit_code_text(int code)
{
    for (const exit_code_row *row = exit_code_table; row->text; row++) {
        if (row->code == code)
            return row->text;
    }
    return "unexplained error";
}

void log_final_line(int code, const char *file, int line)
{
    if (code == 0) {
        emit_msg(MC_LOG, "sent %.0f bytes  received %.0f bytes  total size %.0f\n",
                 (double)stats_counters.total_written, (double)stats_counters.total_read,
                 (double)stats_counters.total_size);
        return;
    }
    if (proc.is_server == 2)
        return; // a server whose cleanup began cleanly leaves the report to the client
    const char *text = exit_code_text(code);
    if (code == XC_VANISHED) {
        emit_msg(MC_WARNING, "tavro warning: %s (code %d) at %s(%d) [%s=%s]\n", text, code, base_name(file),
                 line, role_name(), TAVRO_VERSION);
    } else {
        emit_msg(MC_ERROR, "tavro error: %s (code %d) at %s(%d) [%s=%s]\n", text, code, base_name(file), line,
                 role_name(), TAVRO_VERSION);
    }
}

void _exit_cleanup(int code, const char *file, int line)
{
    if (interceptor) {
        interceptor(code);
        abort(); // an interceptor that returns has broken its contract
    }
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);

    int exit_code = cleanup_exit_code ? cleanup_exit_code : code;
    if (exit_code == 0 && proc.is_server)
        proc_set_is_server(2);

    // Each stage advances cleanup_stage first, so that a call made from inside
    // a stage (a write error while flushing, say) resumes with the next stage.
    switch (cleanup_stage) {
    case 0:
        cleanup_stage++;
        cleanup_first_code = cleanup_exit_code = exit_code;
        if (exit_code && !proc.is_server && stages.progress_line_open && stages.progress_line_open())
            emit_msg(MC_INFO, "\n");
        if (opt.verbose > 3) {
            emit_msg(MC_INFO, "_exit_cleanup(code=%d, file=%s, line=%d): entered\n", code, base_name(file),
                     line);
        }
        [[fallthrough]];
    case 1:
        cleanup_stage++;
        reap_peer(&exit_code);
        [[fallthrough]];
    case 2:
        cleanup_stage++;
        keep_partial_file();
        [[fallthrough]];
    case 3:
        cleanup_stage++;
        if (stages.flush_all_output)
            stages.flush_all_output();
        output_flushed = true;
        [[fallthrough]];
    case 4:
        cleanup_stage++;
        if (cleanup_tmp_name)
            unlink(cleanup_tmp_name);
        if (exit_code)
            signal_children(SIGUSR1);
        remove_pid_file();
        if (!exit_code)
            exit_code = derive_exit_code();
        if (final_line_reported && exit_code == cleanup_first_code)
            ; // another process of the run has said it
        else if (exit_code || proc.is_daemon ||
                 (opt.log_file && *opt.log_file && (proc.is_server || !opt.verbose)))
            log_final_line(exit_code, file, line);
        // The final line of a process whose messages are buffered for its
        // generator must not stay in the buffer.
        if (exit_code && output_flushed && stages.flush_all_output)
            stages.flush_all_output();
        [[fallthrough]];
    case 5:
        cleanup_stage++;
        if (opt.verbose > 2) {
            emit_msg(MC_INFO, "_exit_cleanup(code=%d, file=%s, line=%d): about to call exit(%d)\n",
                     cleanup_first_code, base_name(file), line, exit_code);
        }
        [[fallthrough]];
    case 6:
        cleanup_stage++;
        if (proc.is_server && exit_code)
            msleep(100); // let the last messages reach the client
        exit(exit_code);
    default:
        exit(exit_code);
    }
}

void _exit_cleanup_reported(int code, const char *file, int line)
{
    if (cleanup_stage == 0)
        final_line_reported = true;
    _exit_cleanup(code, file, line);
}

void out_of_memory(const char *label)
{
    emit_msg(MC_ERROR, "ERROR: out of memory in %s [%s]\n", label, role_name());
    exit_cleanup(XC_MALLOC);
}

void overflow_exit(const char *label)
{
    emit_msg(MC_ERROR, "ERROR: buffer overflow in %s [%s]\n", label, role_name());
    exit_cleanup(XC_MALLOC);
}

void _not_built(const char *what, const char *file, int line)
{
    if (proc.is_daemon && !proc.is_server)
        fprintf(stderr, "tavro: %s is not built yet\n", what);
    emit_msg(MC_ERROR, "tavro: %s is not built yet [%s]\n", what, role_name());
    _exit_cleanup(XC_UNSUPPORTED, file, line);
}

void cleanup_set(const char *fname, const char *new_fname, file_entry *file, int fd_r, int fd_w)
{
    cleanup_tmp_name = fname;
    cleanup_final_name = new_fname;
    cleanup_file = file;
    cleanup_basis_fd = fd_r;
    cleanup_tmp_fd = fd_w;
}

void cleanup_disable()
{
    cleanup_tmp_name = cleanup_final_name = nullptr;
    literal_seen = 0;
}

void cleanup_literal_seen(bool seen)
{
    literal_seen = seen;
}

void cleanup_set_pid(pid_t pid)
{
    cleanup_pidfile_owner = pid;
}

void set_exit_interceptor(void (*fn)(int code))
{
    interceptor = fn;
}

void register_exit_stages(const exit_stage_set &s)
{
    stages = s;
}

const exit_stage_set &exit_stages()
{
    return stages;
}
