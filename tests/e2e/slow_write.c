// Test shim, preloaded into tavro by claims about interrupted writes: every
// write of at least SLOW_WRITE_MIN bytes (default 65536) to a regular file
// pauses SLOW_WRITE_MS milliseconds (default 500) after the data reached
// the file and before the caller learns so. A signal that arrives then finds
// the data written but not yet counted.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

ssize_t write(int fd, const void *buf, size_t n)
{
    static ssize_t (*real_write)(int, const void *, size_t);
    static long min_len = -1, pause_ms;
    if (!real_write)
        real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (min_len < 0) {
        const char *e = getenv("SLOW_WRITE_MIN");
        min_len = e ? atol(e) : 65536;
        e = getenv("SLOW_WRITE_MS");
        pause_ms = e ? atol(e) : 500;
    }
    ssize_t ret = real_write(fd, buf, n);
    struct stat st;
    if (ret > 0 && (long)n >= min_len && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        struct timespec ts = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
        nanosleep(&ts, NULL);
    }
    return ret;
}
