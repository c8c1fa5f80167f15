// Feeds bytes as the peer's multiplexed stream into the frame reader and the
// value decoders. A protocol error would normally end the process; here the
// exit interceptor throws back to the entry point instead (unwinding every
// frame on the way), so one input's error does not end the fuzzer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "wire/io.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"

namespace {

struct input_rejected {
    int code;
};
[[noreturn]] void fuzz_exit(int code)
{
    throw input_rejected{code};
}
void drop_text(int, const char *, int) {}

// Decoders driven by the first input byte, reading the demultiplexed data.
void consume(int fd, unsigned mode)
{
    char buf[4096];
    for (int i = 0; i < 10000; i++) {
        switch ((mode + i) % 7) {
        case 0:
            read_buf(fd, buf, 1 + (i % 3000));
            break;
        case 1:
            read_varint(fd);
            break;
        case 2:
            read_varlong(fd, 3 + (i & 1));
            break;
        case 3:
            read_longint(fd);
            break;
        case 4:
            read_ndx(fd);
            break;
        case 5:
            read_vstring(fd, buf, sizeof buf);
            break;
        case 6:
            read_text_line(fd, buf, 256);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialised = false;
    if (!initialised) {
        initialised = true;
        set_exit_interceptor(fuzz_exit);
        wire_text_sink = drop_text;
    }
    if (size == 0)
        return 0;
    int fd = memfd_create("wire_frames", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data + 1, size - 1) != (ssize_t)(size - 1) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return 0;
    }
    unsigned mode = data[0];
    io_reset_state();
    reset_settings();
    reset_process_state();
    proc_set_in_startup(0);
    settings_rw().proto_version = mode & 0x80 ? 29 : 30;
    proc_set_am_sender(mode & 0x40 ? 1 : 0);
    settings_rw().list_only = mode & 0x20 ? 1 : 0;
    set_socket_fds(fd, fd);
    io_start_mux_in();
    try {
        consume(fd, mode);
    } catch (const input_rejected &) {
        // the stream refused this input, as it should for most
    }
    io_reset_state();
    close(fd);
    return 0;
}
