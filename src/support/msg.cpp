// The formatting front ends of every message and the hand-over to the router.
#include "support/msg.h"
#include "support/exit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

message_router router = nullptr;

// Without a router (start-up of tests and tools): information to stdout,
// problems to stderr, log-only text nowhere.
void plain_write(int mclass, const char *buf, int len)
{
    FILE *f;
    switch (mclass) {
    case MC_LOG:
        return;
    case MC_INFO:
    case MC_CLIENT:
        f = stdout;
        break;
    case MC_ERROR_XFER:
        xfer_error_seen = 1;
        f = stderr;
        break;
    default:
        f = stderr;
        break;
    }
    if (fwrite(buf, 1, (size_t)len, f) != (size_t)len || fflush(f) != 0)
        exit_cleanup(XC_MESSAGEIO);
}

} // namespace

void set_message_router(message_router r)
{
    router = r;
}

void write_message(int mclass, const char *buf, int len, int from_peer)
{
    if (len < 0)
        exit_cleanup(XC_MESSAGEIO);
    if (router)
        router(mclass, buf, len, from_peer);
    else
        plain_write(mclass, buf, len);
}

void emit_msg(int mclass, const char *format, ...)
{
    char buf[MSG_BUF_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0)
        exit_cleanup(XC_MESSAGEIO);
    if (n >= MSG_BUF_SIZE) {
        // Keep the head and mark the cut; keep the line end the format asked for.
        static const char cut[] = "[...]";
        n = MSG_BUF_SIZE - 7;
        memcpy(buf + n, cut, sizeof cut - 1);
        n += sizeof cut - 1;
        size_t flen = strlen(format);
        if (flen && format[flen - 1] == '\n')
            buf[n++] = '\n';
    }
    write_message(mclass, buf, n, 0);
}

void emit_sys_msg(int mclass, int errcode, const char *format, ...)
{
    char buf[MSG_BUF_SIZE];
    static const char prefix[] = "tavro: ";
    size_t n = sizeof prefix - 1;
    memcpy(buf, prefix, n);
    va_list ap;
    va_start(ap, format);
    int r = vsnprintf(buf + n, sizeof buf - n, format, ap);
    va_end(ap);
    if (r < 0 || n + r >= sizeof buf)
        exit_cleanup(XC_MESSAGEIO);
    n += r;
    r = snprintf(buf + n, sizeof buf - n, ": %s (%d)\n", strerror(errcode), errcode);
    if (r < 0 || n + r >= sizeof buf)
        exit_cleanup(XC_MESSAGEIO);
    n += r;
    write_message(mclass, buf, (int)n, 0);
}
