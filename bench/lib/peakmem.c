/* Preloaded into every process of a measured run (LD_PRELOAD).  When a
 * process ends it appends one line to the file named by BENCH_PROCLOG:
 *
 *   pid ppid comm maxrss_kib user_us sys_us
 *
 * maxrss is the process's own peak resident set, VmHWM of /proc/self/status
 * (getrusage's ru_maxrss is no use here: it keeps the peak of the image the
 * process had before exec, i.e. of the harness that forked it); user/sys
 * are its own CPU time.  The record is taken at
 * exit() (destructor) and at _exit()/_Exit(), which the measured program
 * uses on its normal and error paths; a process killed by an unhandled
 * signal leaves no record, so the harness counts records against the
 * processes it expects.  Only async-signal-safe calls are used because
 * _exit is often reached from a signal handler. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static int recorded;

static char *put_num(char *p, long long v)
{
    char tmp[24];
    int n = 0;
    if (v < 0) { *p++ = '-'; v = -v; }
    do { tmp[n++] = (char)('0' + v % 10); v /= 10; } while (v && n < 24);
    while (n) *p++ = tmp[--n];
    return p;
}

/* VmHWM in KiB, or -1. */
static long long read_hwm(void)
{
    char buf[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    char *p = strstr(buf, "VmHWM:");
    if (!p)
        return -1;
    p += 6;
    while (*p == ' ' || *p == '\t')
        p++;
    long long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

static void record(void)
{
    if (recorded)
        return;
    recorded = 1;
    const char *path = getenv("BENCH_PROCLOG");
    if (!path || !*path)
        return;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return;
    char comm[32] = "?";
    int cfd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (cfd >= 0) {
        ssize_t n = read(cfd, comm, sizeof comm - 1);
        close(cfd);
        if (n > 0) {
            comm[n] = '\0';
            for (ssize_t i = 0; i < n; i++)
                if (comm[i] == '\n' || comm[i] == ' ') comm[i] = '_';
            if (comm[n - 1] == '_') comm[n - 1] = '\0';
        } else {
            strcpy(comm, "?");
        }
    }
    char line[256], *p = line;
    p = put_num(p, getpid()); *p++ = ' ';
    p = put_num(p, getppid()); *p++ = ' ';
    size_t cl = strlen(comm);
    memcpy(p, comm, cl); p += cl; *p++ = ' ';
    p = put_num(p, read_hwm()); *p++ = ' ';
    p = put_num(p, (long long)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec); *p++ = ' ';
    p = put_num(p, (long long)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec); *p++ = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, (size_t)(p - line));
    (void)ignored;
    close(fd);
}

__attribute__((destructor)) static void at_exit_record(void) { record(); }

void _exit(int status)
{
    record();
    syscall(SYS_exit_group, status);
    for (;;) {}
}

void _Exit(int status)
{
    record();
    syscall(SYS_exit_group, status);
    for (;;) {}
}
