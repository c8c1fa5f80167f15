// Temporary minimal output path so that every subsystem can link; replaced by
// the full routing of message classes.
#include "output/log.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void rwrite(int mclass, const char *buf, int len, int)
{
    int fd = mclass == MC_INFO || mclass == MC_CLIENT ? 1 : 2;
    if (len > 0 && write(fd, buf, len) < 0) {
    }
}

void emit_msg(int mclass, const char *format, ...)
{
    char buf[5120];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n >= (int)sizeof buf)
        n = sizeof buf - 1;
    rwrite(mclass, buf, n, 0);
}

void emit_sys_msg(int mclass, int errcode, const char *format, ...)
{
    char buf[5120];
    int n = snprintf(buf, sizeof buf, "tavro: ");
    va_list ap;
    va_start(ap, format);
    n += vsnprintf(buf + n, sizeof buf - n, format, ap);
    va_end(ap);
    if (n < (int)sizeof buf)
        n += snprintf(buf + n, sizeof buf - n, ": %s (%d)\n", strerror(errcode), errcode);
    if (n >= (int)sizeof buf)
        n = sizeof buf - 1;
    rwrite(mclass, buf, n, 0);
}
