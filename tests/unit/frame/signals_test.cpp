// The frame's signal handlers: each ends the process with its own code, the
// ones that run the exit stages after their own delay.
#include "frame/signals.h"
#include "support/exit.h"
#include "support/process.h"
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct child_result {
    int exit_code;   // -1 when the child did not exit normally
    std::string err; // what it wrote to standard error
};

// Runs body in a forked child whose standard error is captured; the body is
// expected to end the process itself.
child_result run_in_child(const std::function<void()> &body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        body();
        _exit(99); // the body did not exit
    }
    close(fds[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        err.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST(SignalHandlers, EndTheProcessWithTheirCodes)
{
    struct {
        int sig;
        void (*handler)(int);
        int xfer_seen;
        int want;
        long min_ms;     // the handler's own delay
        bool final_line; // printed a final line of its own
    } cases[] = {
        // SIGUSR1 comes from a parent that is ending with an error it reports itself.
        {SIGTERM, sigterm_handler, 0, 20, 400, true}, {SIGINT, sigterm_handler, 0, 20, 400, true},
        {SIGUSR1, sigusr1_handler, 0, 19, 0, false},  {SIGUSR2, sigusr2_handler, 0, 0, 0, false},
        {SIGUSR2, sigusr2_handler, 1, 23, 0, false},
    };
    for (const auto &c : cases) {
        struct timeval a, b;
        gettimeofday(&a, nullptr);
        auto r = run_in_child([&] {
            proc_set_is_server(1); // no end-of-run summary from the receiver here
            xfer_error_seen = c.xfer_seen;
            set_signal_handler(c.sig, c.handler);
            raise(c.sig);
            pause();
        });
        gettimeofday(&b, nullptr);
        long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_usec - a.tv_usec) / 1000;
        EXPECT_EQ(r.exit_code, c.want) << "signal " << c.sig;
        EXPECT_GE(ms, c.min_ms) << "signal " << c.sig;
        EXPECT_EQ(r.err.find("tavro error: received SIG") != std::string::npos, c.final_line)
            << "signal " << c.sig << ": " << r.err;
    }
}

} // namespace
