// The fixed order of set-up steps on each side of a transfer, and the split
// of the receiving side into generator and receiver.
#include "delta/sender.h"
#include "filter/filter.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "frame/main.h"
#include "generator/generator.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/progress.h"
#include "receiver/receiver.h"
#include "support/fsops.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/requests.h"
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

[[noreturn]] void fail(int code, const char *file, int line)
{
    _exit_cleanup(code, file, line);
}
#define FAIL(code) fail((code), __FILE__, __LINE__)

} // namespace

void start_connection(int f_in, int f_out)
{
    set_socket_fds(f_in, f_out);
    negotiate_protocol(f_out, f_in);
    // What the agreed protocol means beyond the stream.
    flist_setup_slots();
    exclude_partial_dir();
}

namespace {

// The file-list sender ends its own output buffering; the multiplexed (or
// plain buffered) output that this side uses afterwards is set up again.
void resume_buffered_output(int f_out)
{
    io_start_buffering_out(f_out);
}

// Hard-link groups are resolved on the receiving side before the split.
void resolve_hard_links_first_list()
{
    if (opt.preserve_hard_links)
        not_built("hard-link preservation (-H)");
}

[[noreturn]] void server_sender(int f_in, int f_out, int argc, char *argv[])
{
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "server_sender starting pid=%ld\n", (long)getpid());

    if (proc.is_daemon)
        not_built("the daemon module checks of a sending server");

    if (argc > 0) {
        const char *dir = argv[0];
        if (!opt.relative_paths && !change_dir(dir, 0)) {
            emit_sys_msg(MC_ERROR, errno, "change_dir#3 %s failed", full_fname(dir));
            FAIL(XC_FILESELECT);
        }
        argc--;
        argv++;
    }
    static char dot[] = ".";
    static char *dot_args[] = {dot, nullptr};
    if (argc == 0 && (opt.recurse || opt.dirs_mode > 0 || opt.list_only)) {
        argc = 1;
        argv = dot_args;
    }

    file_list *flist = send_file_list(f_out, argc, argv);
    if (!flist || flist->used == 0)
        exit_cleanup(XC_OK);
    resume_buffered_output(f_out);

    io_start_buffering_in(f_in);
    send_files(f_in, f_out);
    flush_output(1);
    exchange_stats(f_out);
    if (opt.proto_version >= 24)
        await_goodbye(f_in);
    flush_output(1);
    exit_cleanup(XC_OK);
}

[[noreturn]] void server_recv(int f_in, int f_out, int argc, char *argv[])
{
    std::optional<verbose_hold> hold;
    if (proc.files_from_fd >= 0)
        hold.emplace(); // forwarding the list: quiet until the file list is in
    else if (opt.verbose > 2)
        emit_msg(MC_INFO, "server_recv(%d) starting pid=%ld\n", argc, (long)getpid());

    if (proc.is_daemon)
        not_built("the daemon module checks of a receiving server");

    if (argc > 0) {
        char *dir = argv[0];
        argc--;
        argv++;
        if (!proc.is_daemon && !change_dir(dir, 0)) {
            emit_sys_msg(MC_ERROR, errno, "change_dir#4 %s failed", full_fname(dir));
            FAIL(XC_FILESELECT);
        }
    }

    if (opt.proto_version >= 30)
        io_start_mux_in();
    else
        io_start_buffering_in(f_in);
    recv_rules(f_in);
    if (proc.files_from_fd >= 0) {
        start_files_from_forward(proc.files_from_fd, f_out);
        proc_set_files_from_fd(-1);
    }

    file_list *flist = recv_file_list(f_in);
    if (!flist) {
        emit_msg(MC_ERROR, "server_recv: recv_file_list error\n");
        FAIL(XC_FILESELECT);
    }
    if (incremental_mode && flist->used == 1)
        recv_additional_file_list(f_in);
    hold.reset();

    char *local_name = nullptr;
    if (argc > 0)
        local_name = get_local_name(flist, argv[0]);

    if (sanitize_paths) {
        // Confine the directories the client named to the module.
        for (int i = 0; i < opt.basis_dir_cnt; i++)
            settings_replace_basis_dir(
                i, sanitize_path(nullptr, opt.basis_dir[i], nullptr, current_dir_depth, 0));
        if (opt.partial_dir)
            settings_replace_partial_dir(
                sanitize_path(nullptr, opt.partial_dir, nullptr, current_dir_depth, 0));
    }
    check_alt_basis_dirs();

    if (module_rules.head) {
        size_t root_len = module_dir ? strlen(module_dir) : 0;
        auto rejected = [root_len](const char *dir) {
            if (*dir == '/' && root_len && strncmp(dir, module_dir, root_len) == 0)
                dir += root_len;
            return filter_verdict(&module_rules, MC_LOG, dir, 1) < 0;
        };
        bool bad = false;
        for (int i = 0; i < opt.basis_dir_cnt; i++)
            bad |= rejected(opt.basis_dir[i]);
        if (opt.partial_dir && *opt.partial_dir == '/')
            bad |= rejected(opt.partial_dir);
        if (bad) {
            emit_msg(MC_ERROR, "Your options have been rejected by the server.\n");
            FAIL(XC_SYNTAX);
        }
    }

    exit_cleanup(do_recv(f_in, f_out, local_name));
}

} // namespace

int do_recv(int f_in, int f_out, char *local_name)
{
    // Sender settings; on this side they would only confuse the decisions.
    settings_for_receiving_side();

    if (!incremental_mode)
        resolve_hard_links_first_list();

    // From here on every name comes from the peer: keep the file operations
    // of both processes inside the destination, and let the receiver check
    // each answer of the sender against the generator's requests.
    dest_confine_begin(proc.start_time);
    item_requests_create(entries_known);

    // A listing error the sender met follows the list; the generator must
    // know of it before it deletes anything before or during the walk.
    // Under incremental recursion it waits for each next list instead.
    if (opt.proto_version >= 30 && !incremental_mode && (opt.delete_before || opt.delete_during) &&
        !opt.ignore_errors && !io_error && !opt.list_only)
        await_sender_past_list();

    int error_pipe[2];
    if (fd_socket_pair(error_pipe) < 0) {
        emit_sys_msg(MC_ERROR, errno, "pipe failed in do_recv");
        FAIL(XC_IPC);
    }
    flush_output(1);

    pid_t pid = fork_child();
    if (pid < 0) {
        emit_sys_msg(MC_ERROR, errno, "fork failed in do_recv");
        FAIL(XC_IPC);
    }

    if (pid == 0) {
        // The receiver: reads everything the sender writes, reports to the
        // generator over the pipe only.
        proc_set_am_receiver(1);
        close(error_pipe[0]);
        if (f_in != f_out)
            close(f_out);
        io_stop_mux_out();
        io_stop_buffering_out();
        set_msg_fd_out(error_pipe[1]);
        io_start_buffering_out(error_pipe[1]);

        recv_files(f_in, local_name);
        flush_output(1);
        exchange_stats(f_in);

        // The final done message carries the bytes this side read.
        flush_output(1);
        send_message(TAG_DONE, "", 1, 0);
        write_varlong(error_pipe[1], stats_counters.total_read, 3);
        flush_output(1);

        if (opt.proto_version >= 29) {
            // Only the generator's SIGUSR2 may end this process now.
            set_eof_mode(-1);
            int ndx = read_ndx(f_in);
            emit_msg(MC_ERROR, "Invalid packet at end of run [%s]\n", role_name());
            (void)ndx;
            FAIL(XC_PROTOCOL);
        }
        for (;;)
            msleep(20);
    }

    // The generator.
    proc_set_is_generator(1);
    io_stop_mux_in();
    close(error_pipe[1]);
    if (f_in != f_out)
        close(f_in);
    io_start_buffering_out(f_out);
    set_msg_pipe_in(error_pipe[0]);
    io_start_buffering_in(error_pipe[0]);

    generate_files(f_out, local_name);

    exchange_stats(-1);
    flush_output(1);
    if (opt.proto_version >= 24)
        write_ndx(f_out, NDX_DONE);
    flush_output(1);

    set_msg_pipe_in(-1);
    kill(pid, SIGUSR2);
    int code = 0;
    wait_child(pid, &code);
    return code;
}

[[noreturn]] void run_server(int f_in, int f_out, int argc, char *argv[])
{
    set_nonblocking(f_in);
    set_nonblocking(f_out);
    start_connection(f_in, f_out);
    if (opt.proto_version >= 23)
        io_start_mux_out();

    if (proc.am_sender) {
        settings_for_sending_side();
        if (proc.gen_msgs_to_sender)
            io_start_mux_in();
        recv_rules(f_in);
        server_sender(f_in, f_out, argc, argv);
    }
    server_recv(f_in, f_out, argc, argv);
}

void local_server_entry(int argc, char **argv)
{
    run_server(STDIN_FILENO, STDOUT_FILENO, argc, argv);
}

int client_run(int f_in, int f_out, pid_t pid, int argc, char *argv[])
{
    proc_set_child_pid_for_cleanup(pid);
    if (!opt.read_batch) {
        set_nonblocking(f_in);
        set_nonblocking(f_out);
    }
    start_connection(f_in, f_out);
    set_blocking(STDERR_FILENO);

    int exit_code = 0;
    if (proc.am_sender) {
        settings_for_sending_side();
        if (opt.proto_version >= 30)
            io_start_mux_out();
        else
            io_start_buffering_out(f_out);
        // The peer's messages are read while the file list goes out.
        if (!proc.files_from_host)
            set_msg_pipe_in(f_in);

        send_rules(f_out);
        if (proc.files_from_host)
            proc_set_files_from_fd(f_in);

        if (opt.write_batch)
            not_built("writing a batch file (--write-batch)");

        send_file_list(f_out, argc, argv);
        set_msg_pipe_in(-1);
        resume_buffered_output(f_out);
        if (opt.verbose > 3)
            emit_msg(MC_INFO, "file list sent\n");

        if (opt.proto_version >= 23)
            io_start_mux_in();
        flush_output(0);
        send_files(f_in, f_out);
        flush_output(1);

        exchange_stats(-1);
        if (opt.proto_version >= 24)
            await_goodbye(f_in);
        if (pid != -1) {
            if (opt.verbose > 3)
                emit_msg(MC_INFO, "client_run waiting on %d\n", (int)pid);
            flush_output(1);
            wait_child(pid, &exit_code);
        }
        print_summary();
        flush_output(1);
        exit_cleanup(exit_code);
    }

    if (opt.proto_version >= 23)
        io_start_mux_in();
    if (proc.gen_msgs_to_sender)
        io_start_mux_out();

    send_rules(opt.read_batch ? -1 : f_out);
    if (proc.files_from_fd >= 0) {
        start_files_from_forward(proc.files_from_fd, f_out);
        proc_set_files_from_fd(-1);
    }
    if (opt.write_batch)
        not_built("writing a batch file (--write-batch)");

    file_list *flist = recv_file_list(f_in);
    if (flist && incremental_mode && flist->used == 1)
        recv_additional_file_list(f_in);

    int result = 0;
    if (flist && flist->used > 0) {
        char *local_name = get_local_name(flist, argc > 0 ? argv[0] : nullptr);
        check_alt_basis_dirs();
        result = do_recv(f_in, f_out, local_name);
    } else {
        exchange_stats(-1);
        print_summary();
    }

    if (pid != -1) {
        if (opt.verbose > 3)
            emit_msg(MC_INFO, "client_run2 waiting on %d\n", (int)pid);
        flush_output(1);
        wait_child(pid, &exit_code);
    }
    return result > exit_code ? result : exit_code;
}
