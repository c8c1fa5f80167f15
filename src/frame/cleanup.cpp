// Temporary minimal exit path so that every subsystem can link; replaced by the
// staged cleanup.
#include "frame/cleanup.h"
#include <cstdlib>

int io_error = 0;
int xfer_error_seen = 0;

const char *exit_code_text(int)
{
    return "unexplained error";
}

void _exit_cleanup(int code, const char *, int)
{
    exit(code);
}
