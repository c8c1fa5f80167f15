// Signal handlers of a transfer process.
#include "frame/signals.h"
#include "output/progress.h"
#include "support/exit.h"
#include "support/process.h"
#include <unistd.h>

// Only a process that is itself ending with an error sends SIGUSR1 to its
// children, and it reports that error: a line about the signal would only
// bury it.
void sigusr1_handler(int)
{
    exit_cleanup_reported(XC_SIGNAL1);
}

// The generator ends the receiver this way once the run is over. _exit, so
// that output the receiver already flushed is not written a second time.
void sigusr2_handler(int)
{
    if (!proc.is_server)
        print_summary();
    _exit(xfer_error_seen ? XC_PARTIAL : XC_OK);
}

void sigterm_handler(int)
{
    msleep(400);
    exit_cleanup(XC_SIGNAL);
}
