// The end of a run: byte counters exchanged between the two sides, the final
// end marker, and waiting for a child while output keeps flowing.
#include "support/exit.h"
#include "support/process.h"
#include "frame/main.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/progress.h"
#include "wire/compat.h"
#include "wire/io.h"
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

void exchange_stats(int f)
{
    proc_set_end_time(time(nullptr));
    total_read_at_end = stats_counters.total_read;
    total_written_at_end = stats_counters.total_written;

    if (opt.stats && opt.verbose > 1)
        print_heap_report();

    if (proc.is_generator)
        return;
    if (proc.is_daemon && !(proc.am_sender && f >= 0))
        return;

    // The counters in the fixed order; the receiving client reverses the
    // direction of the first two (the peer's reads are its writes).
    auto put = [f](int64_t v) {
        if (opt.proto_version >= 30)
            write_varlong(f, v, 3);
        else
            write_longint(f, v);
    };
    auto get = [f]() -> int64_t {
        int64_t v = opt.proto_version >= 30 ? read_varlong(f, 3) : read_longint(f);
        return v;
    };

    if (proc.is_server && proc.am_sender) {
        put(total_read_at_end);
        put(total_written_at_end);
        put(stats_counters.total_size);
        if (opt.proto_version >= 29) {
            put(stats_counters.flist_buildtime);
            put(stats_counters.flist_xfertime);
        }
        return;
    }
    if (!proc.is_server && !proc.am_sender && f >= 0) {
        total_written_at_end = get();
        total_read_at_end = get();
        stats_counters.total_size = get();
        if (opt.proto_version >= 29) {
            stats_counters.flist_buildtime = get();
            stats_counters.flist_xfertime = get();
        }
        return;
    }
    // A sending client records the same counters only when writing a batch,
    // which has no writer yet (batch mode is refused at start-up).
}

void await_goodbye(int f_in)
{
    int32_t v = opt.proto_version <= 28 ? read_int(f_in) : read_ndx(f_in);
    if (v != NDX_DONE) {
        emit_msg(MC_ERROR, "Invalid packet at end of run (%d) [%s]\n", (int)v, role_name());
        exit_cleanup(XC_PROTOCOL);
    }
}

void wait_child(pid_t pid, int *code_p)
{
    int status = 0;
    pid_t got;
    while ((got = waitpid_retry(pid, &status, WNOHANG)) == 0) {
        msleep(20);
        flush_output(1); // a child blocked on our input can then finish
    }
    if (got < 0) {
        emit_sys_msg(MC_ERROR, errno, "waitpid");
        exit_cleanup(XC_WAITCHILD);
    }
    if (WIFEXITED(status))
        *code_p = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        *code_p = WCOREDUMP(status) ? XC_CRASHED : XC_TERMINATED;
    else
        *code_p = XC_WAITCHILD;
}
