// Shared helpers of the stream tests: socket pairs, raw byte capture and
// running code that is expected to end the process in a forked child.
#pragma once
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wire/io.h"
#include "wire/io_internal.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/progress.h"
#include "support/exit.h"

namespace wiretest {

using bytes = std::vector<unsigned char>;

struct sock_pair {
    int a = -1, b = -1;
    sock_pair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~sock_pair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    sock_pair(const sock_pair &) = delete;
    sock_pair &operator=(const sock_pair &) = delete;
};

// Everything readable on fd right now (fd is drained non-blockingly).
inline bytes drain(int fd)
{
    bytes out;
    unsigned char buf[4096];
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    fcntl(fd, F_SETFL, fl);
    return out;
}

inline void put(int fd, const bytes &b)
{
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            usleep(1000);
            continue;
        }
        if (n <= 0)
            break;
        done += n;
    }
}

inline bytes frame(int tag, const std::string &payload)
{
    uint32_t h = ((uint32_t)(MPLEX_BASE + tag) << 24) | (uint32_t)payload.size();
    bytes b = {(unsigned char)h, (unsigned char)(h >> 8), (unsigned char)(h >> 16), (unsigned char)(h >> 24)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline bytes header(int tag, uint32_t len)
{
    uint32_t h = ((uint32_t)(MPLEX_BASE + tag) << 24) | len;
    return {(unsigned char)h, (unsigned char)(h >> 8), (unsigned char)(h >> 16), (unsigned char)(h >> 24)};
}

// Fresh stream and option state for one test.
inline void reset_all()
{
    io_reset_state();
    reset_settings();
    reset_process_state();
    proc_set_in_startup(0);
    apply_io_timeout(0);
    io_error = 0;
    memset(&stats_counters, 0, sizeof stats_counters);
}

struct child_result {
    int exit_code = -1; // -1: killed by a signal or did not exit
    std::string output; // standard output and standard error of the child
};

// Runs fn in a forked child with stdout/stderr captured; fn is expected to
// end the process itself (a return counts as exit code 99).
inline child_result run_in_child(const std::function<void()> &fn, int timeout_sec = 30)
{
    fflush(stdout);
    fflush(stderr);
    int p[2];
    child_result r;
    if (pipe(p) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[1]);
        alarm(timeout_sec);
        fn();
        fflush(stdout);
        _exit(99);
    }
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        r.output.append(buf, n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    return r;
}

} // namespace wiretest
