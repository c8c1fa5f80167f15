// Role state, the table of forked children and the reaping protocol between
// the SIGCHLD handler and the code that waits for a child.
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
process_state state;
} // namespace

const process_state &proc = state;

void proc_set_am_sender(int v)
{
    state.am_sender = v;
}

void proc_set_is_server(int v)
{
    state.is_server = v;
}

void proc_set_is_daemon(int v)
{
    state.is_daemon = v;
}

void proc_set_is_generator(int v)
{
    state.is_generator = v;
}

void proc_set_am_receiver(int v)
{
    state.am_receiver = v;
}

void proc_set_local_copy(int v)
{
    state.local_copy = v;
}

void proc_set_daemon_via_shell(int v)
{
    state.daemon_via_shell = v;
}

void proc_set_in_startup(int v)
{
    state.in_startup = v;
}

void proc_set_start_time(time_t v)
{
    state.start_time = v;
}

void proc_set_end_time(time_t v)
{
    state.end_time = v;
}

void proc_set_effective_uid(uid_t v)
{
    state.effective_uid = v;
}

void proc_set_is_root(int v)
{
    state.is_root = v;
}

void proc_set_saved_umask(mode_t v)
{
    state.saved_umask = v;
}

void proc_set_child_pid_for_cleanup(pid_t v)
{
    state.child_pid_for_cleanup = v;
}

void proc_set_files_from_fd(int v)
{
    state.files_from_fd = v;
}

void proc_set_files_from_host(char *v)
{
    state.files_from_host = v;
}

void proc_set_batch_fd(int v)
{
    state.batch_fd = v;
}

void proc_set_batch_generator_fd(int v)
{
    state.batch_generator_fd = v;
}

void proc_set_gen_msgs_to_sender(int v)
{
    state.gen_msgs_to_sender = v;
}

void reset_process_state()
{
    state = process_state{};
}

stats_counters_rec stats_counters;
reaped_status reaped_status_table[MAX_REAPED];

namespace {

pid_t child_pids[MAX_CHILD_PIDS];
int child_pid_count = 0;

// Takes the stored status of pid (any stored child for pid -1) out of the
// table; false when there is none. SIGCHLD is held off while the table is read.
bool take_reaped_status(pid_t pid, pid_t *found, int *status)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    bool ok = false;
    for (auto &slot : reaped_status_table) {
        if (slot.pid != 0 && (slot.pid == pid || pid == -1)) {
            *found = slot.pid;
            if (status)
                *status = slot.status;
            slot.pid = 0;
            ok = true;
            break;
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

} // namespace

const char *role_name()
{
    if (state.in_startup)
        return state.is_server ? "server" : "client";
    if (state.am_sender)
        return "sender";
    // The receiving side is one process until it forks; the parent then
    // becomes the generator and the child stays the receiver.
    return state.is_generator ? "generator" : "receiver";
}

pid_t fork_child()
{
    if (child_pid_count >= MAX_CHILD_PIDS) {
        errno = EAGAIN;
        return -1;
    }
    pid_t pid = fork();
    if (pid > 0)
        child_pids[child_pid_count++] = pid;
    return pid;
}

void record_child(pid_t pid)
{
    if (child_pid_count < MAX_CHILD_PIDS)
        child_pids[child_pid_count++] = pid;
}

pid_t last_child_pid()
{
    return child_pid_count > 0 ? child_pids[child_pid_count - 1] : -1;
}

void signal_children(int sig)
{
    pid_t self = getpid();
    for (int i = 0; i < child_pid_count; i++) {
        if (child_pids[i] > 0 && child_pids[i] != self)
            kill(child_pids[i], sig);
    }
}

pid_t waitpid_retry(pid_t pid, int *status, int flags)
{
    for (;;) {
        pid_t got = waitpid(pid, status, flags);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno == ECHILD) {
            // The SIGCHLD handler may have reaped it first.
            pid_t found;
            if (take_reaped_status(pid, &found, status))
                return found;
            errno = ECHILD;
        }
        return -1;
    }
}

void msleep(int ms)
{
    struct timeval start, now;
    gettimeofday(&start, nullptr);
    long left_us = (long)ms * 1000;
    while (left_us > 0) {
        struct timeval tv = {left_us / 1000000, left_us % 1000000};
        select(0, nullptr, nullptr, nullptr, &tv);
        gettimeofday(&now, nullptr);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_usec - start.tv_usec);
        if (elapsed < 0)
            break; // clock stepped backwards; do not sleep forever
        left_us = (long)ms * 1000 - elapsed;
    }
}

unsigned long msdiff(const struct timeval *then, const struct timeval *now)
{
    long long ms = (static_cast<long long>(now->tv_sec) - then->tv_sec) * 1000LL +
                   (static_cast<long long>(now->tv_usec) - then->tv_usec) / 1000;
    return static_cast<unsigned long>(ms);
}

void sigchld_handler(int)
{
    int saved_errno = errno;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto &slot : reaped_status_table) {
            if (slot.pid == 0) {
                slot.pid = pid;
                slot.status = status;
                break;
            }
        }
        // All slots in use: the status is dropped.
    }
    errno = saved_errno;
}

void set_signal_handler(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(sig, &sa, nullptr);
}
