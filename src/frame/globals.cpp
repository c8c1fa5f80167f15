#include "frame/globals.h"

int am_sender = 0;
int is_server = 0;
int is_daemon = 0;
int is_generator = 0;
int local_copy = 0;
int daemon_via_shell = 0;
int in_startup = 1;
time_t start_time = 0, end_time = 0;
uid_t effective_uid = 0;
int is_root = 0;
mode_t saved_umask = 022;
pid_t child_pid_for_cleanup = -1;
int files_from_fd = -1;
char *files_from_host = nullptr;
int batch_fd = -1;
int batch_generator_fd = -1;
int gen_msgs_to_sender = 0;
int am_receiver = 0;

const char *role_name()
{
    if (in_startup)
        return is_server ? "server" : "client";
    if (am_sender)
        return "sender";
    // The receiving side is one process until it forks; the parent then
    // becomes the generator and the child stays the receiver.
    return is_generator ? "generator" : "receiver";
}
