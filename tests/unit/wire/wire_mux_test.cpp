// The multiplexed stream between two real processes: framing, routing of
// messages by class, time-outs, closed connections, malformed frames.
#include "wire_test_util.h"
#include "wire/msgs.h"
#include "support/exit.h"
#include "output/log.h"
#include "output/progress.h"
#include <chrono>
#include <sys/time.h>
#include "support/settings.h"
#include "support/process.h"

using namespace wiretest;

namespace {

// One routed text message: its class, its text, and how many data bytes the reader had taken when
// it came.
struct routed {
    int mclass;
    std::string text;
    size_t data_pos; // data bytes delivered before the message arrived
};
std::vector<routed> g_routed;
size_t g_data_pos = 0;
// Installed as wire_text_sink, so text read off the stream is recorded instead of printed.
void capture_sink(int mclass, const char *buf, int len)
{
    g_routed.push_back({mclass, std::string(buf, len), g_data_pos});
}

class Mux : public ::testing::Test {
  protected:
    void SetUp() override
    {
        reset_all();
        g_routed.clear();
        g_data_pos = 0;
        wire_text_sink = capture_sink;
    }
    void TearDown() override { io_reset_state(); }

    // Forks a peer that runs fn with the stream set up on its end (multiplexed
    // output at protocol 30), then flushes and exits 0.
    pid_t start_writer(int fd, const std::function<void()> &fn)
    {
        // Flushing before fork keeps buffered stdout from being written twice, once by each
        // process.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            set_nonblocking(fd);
            set_socket_fds(fd, fd);
            proc_set_is_server(1);
            io_start_mux_out();
            fn();
            io_stop_mux_out();
            // _exit skips atexit handlers and stdio flushing in the forked copy.
            _exit(0);
        }
        return pid;
    }
    // Our end as a multiplexed reader.
    void start_reader(int fd)
    {
        set_nonblocking(fd);
        set_socket_fds(fd, fd);
        io_start_mux_in();
    }
    static int wait_exit(pid_t pid)
    {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

TEST_F(Mux, DataArrivesIntactBetweenMessagesOfEveryClass)
{
    sock_pair sp;
    // A data pattern long enough to span many frames, and one frame bigger
    // than the initial input buffer (written with a raw frame below).
    std::string data;
    // The pattern depends on i in two ways, so misplaced or dropped bytes show up as a mismatch
    // instead of repeating cleanly.
    for (int i = 0; i < 50000; i++)
        data.push_back((char)(i * 7 + i / 251));
    std::string big(20000, 'B');
    pid_t pid = start_writer(sp.b, [&] {
        close(sp.a);
        size_t pos = 0;
        int tag = TAG_ERROR_XFER;
        // Data goes out in 3001-byte pieces. Each piece is followed by a message whose class
        // cycles from TAG_ERROR_XFER up to TAG_WARNING.
        while (pos < data.size()) {
            size_t n = std::min<size_t>(3001, data.size() - pos);
            write_buf(sp.b, data.data() + pos, n);
            pos += n;
            char text[64];
            int len = snprintf(text, sizeof text, "class %d after %zu\n", tag, pos);
            send_message(tag, text, len, 0);
            tag = tag == TAG_WARNING ? TAG_ERROR_XFER : tag + 1;
        }
        // Neither of these reaches the sink: the io-error is checked through io_error, and the
        // NOOP has no text.
        send_message_int(TAG_IO_ERROR, IOE_VANISHED);
        send_message(TAG_NOOP, "", 0, 0);
        flush_output(1);
        // One data frame of 20000 bytes (above 8184).
        bytes h = header(TAG_DATA, (uint32_t)big.size());
        h.insert(h.end(), big.begin(), big.end());
        // put bypasses the writer's framing, which never makes data frames larger than 4092 bytes,
        // as the next test shows.
        put(sp.b, h);
    });
    close(sp.b);
    sp.b = -1;
    start_reader(sp.a);
    io_error = 0;
    std::string got;
    char buf[1000];
    // Reading in steps of at most 1000 bytes and updating g_data_pos after each step records where
    // in the data each message was met.
    while (got.size() < data.size()) {
        size_t n = std::min(sizeof buf, data.size() - got.size());
        read_buf(sp.a, buf, n);
        got.append(buf, n);
        g_data_pos = got.size();
    }
    EXPECT_EQ(got, data);
    std::string bigin(big.size(), '\0');
    read_buf(sp.a, bigin.data(), bigin.size());
    EXPECT_EQ(bigin, big);
    // The 20000-byte frame has to be held whole, so the input buffer has grown to at least that
    // size.
    EXPECT_GE(iobuf_in_size, big.size());
    EXPECT_EQ(wait_exit(pid), 0);

    // Every message went out with its class and in order; each arrived no
    // earlier than the data written before it.
    ASSERT_EQ(g_routed.size(), (data.size() + 3000) / 3001);
    size_t pos = 0;
    int tag = TAG_ERROR_XFER;
    for (const auto &m : g_routed) {
        pos = std::min(pos + 3001, data.size());
        EXPECT_EQ(m.mclass, tag);
        EXPECT_EQ(m.text, "class " + std::to_string(tag) + " after " + std::to_string(pos) + "\n");
        // A message is handled during a read, before g_data_pos is updated for that read, so its
        // position may trail by up to one 1000-byte step.
        EXPECT_GE(m.data_pos + 1000, pos);
        tag = tag == TAG_WARNING ? TAG_ERROR_XFER : tag + 1;
    }
    EXPECT_EQ(io_error, IOE_VANISHED);
    // Only data payload is counted: the 50000 pattern bytes and the 20000 bytes of the big frame.
    EXPECT_EQ(stats_counters.total_read, (int64_t)(data.size() + big.size()));
}

TEST_F(Mux, WriterFramesDataInChunksOfAtMost4092Bytes)
{
    sock_pair sp;
    set_socket_fds(sp.a, sp.a);
    io_start_mux_out();
    std::string data(10000, 'd');
    write_buf(sp.a, data.data(), data.size());
    send_message(TAG_INFO, "hi", 2, 0); // flushes pending data first
    bytes w = drain(sp.b);
    bytes expect;
    // The 10000 bytes split as 4092 + 4092 + 1816.
    for (size_t n : {4092, 4092, 1816}) {
        bytes f = frame(TAG_DATA, std::string(n, 'd'));
        expect.insert(expect.end(), f.begin(), f.end());
    }
    bytes m = frame(TAG_INFO, "hi");
    expect.insert(expect.end(), m.begin(), m.end());
    EXPECT_EQ(w, expect);
    EXPECT_EQ(stats_counters.total_written, 10000 + 2 + 4);
}

TEST_F(Mux, SendMessageNeedsMultiplexedOutputAndQueuesWhileDeferred)
{
    sock_pair sp;
    set_socket_fds(sp.a, sp.a);
    // Without multiplexed output no message can be sent, and 0 is returned.
    EXPECT_EQ(send_message(TAG_INFO, "x", 1, 0), 0);
    io_start_mux_out();
    msg_flush_defer = 1;
    // With msg_flush_defer set, the message is accepted (1) but held. Nothing reaches the socket
    // until the flag is cleared and output is flushed.
    EXPECT_EQ(send_message(TAG_WARNING, "later", 5, 0), 1);
    EXPECT_TRUE(drain(sp.b).empty());
    msg_flush_defer = 0;
    flush_output(1);
    EXPECT_EQ(drain(sp.b), frame(TAG_WARNING, "later"));
}

TEST_F(Mux, SilentPeerEndsTheClientWithTimeoutCode)
{
    sock_pair sp;
    auto start = std::chrono::steady_clock::now();
    auto r = run_in_child([&] {
        start_reader(sp.a);
        // sp.b stays open and silent, so only the timeout can end the read.
        apply_io_timeout(2);
        char c;
        read_buf(sp.a, &c, 1);
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, XC_TIMEOUT);
    EXPECT_NE(r.output.find("io timeout after 2 seconds -- exiting"), std::string::npos) << r.output;
    // The bounds allow for scheduling slack around the 2-second timeout.
    EXPECT_GE(secs, 1.5);
    EXPECT_LT(secs, 10);
}

TEST_F(Mux, ServerTimesOutSilently)
{
    sock_pair sp;
    auto r = run_in_child([&] {
        proc_set_is_server(1);
        start_reader(sp.a);
        apply_io_timeout(1);
        char c;
        read_buf(sp.a, &c, 1);
    });
    EXPECT_EQ(r.exit_code, XC_TIMEOUT);
    // The server ends with the same code but prints no timeout report.
    EXPECT_EQ(r.output.find("io timeout"), std::string::npos) << r.output;
}

TEST_F(Mux, TimeoutSettingsDeriveSelectWaitAndKeepaliveLull)
{
    // The cases show select_wait capped at 60 and otherwise equal to the timeout. keepalive_lull
    // is half the timeout rounded up, so 5 gives 3, and it is 0 when read_batch is set.
    apply_io_timeout(100);
    EXPECT_EQ(select_wait, 60);
    EXPECT_EQ(keepalive_lull, 50);
    apply_io_timeout(5);
    EXPECT_EQ(select_wait, 5);
    EXPECT_EQ(keepalive_lull, 3);
    settings_rw().read_batch = 1;
    apply_io_timeout(5);
    EXPECT_EQ(keepalive_lull, 0);
}

TEST_F(Mux, KeepaliveFormDependsOnProtocol)
{
    for (int v : {28, 29, 30}) {
        SCOPED_TRACE(v);
        io_reset_state();
        sock_pair sp;
        set_socket_fds(sp.a, sp.a);
        settings_rw().proto_version = v;
        apply_io_timeout(10);
        if (v >= 30)
            io_start_mux_out();
        // A last output time of 0 makes the connection look idle for far longer than the 10-second
        // timeout.
        last_output_time = 0; // long idle
        keepalive_if_idle();
        bytes w = drain(sp.b);
        // Protocol 28 sends no keepalive; 29 sends a fixed six-byte form without multiplexing, and
        // 30 sends an empty NOOP frame.
        if (v == 28)
            EXPECT_TRUE(w.empty());
        else if (v == 29)
            EXPECT_EQ(w, (bytes{0, 0, 0, 0, 0x00, 0x20}));
        else
            EXPECT_EQ(w, header(TAG_NOOP, 0));
        // Just after output nothing is due.
        last_output_time = time(nullptr);
        keepalive_if_idle();
        EXPECT_TRUE(drain(sp.b).empty());
    }
}

struct bad_stream {
    const char *what;
    bytes in;
    int code;
    const char *message;
};

TEST_F(Mux, MalformedFramesEndWithTheDocumentedError)
{
    bytes truncated_data = header(TAG_DATA, 100);
    truncated_data.insert(truncated_data.end(), 10, 'x');
    bytes truncated_msg = header(TAG_INFO, 50);
    truncated_msg.insert(truncated_msg.end(), 5, 'y');
    // Message frames have a size limit, so 5120 is refused. Tags must be known and allowed from
    // the peer, and fixed-size messages must have their exact length. Every close ends with a
    // stream error, even one right after a complete frame, because the read still wants 200 bytes.
    const bad_stream cases[] = {
        {"message frame of 5120 bytes", header(TAG_INFO, 5120), XC_STREAMIO, "multiplexing overflow 2:5120"},
        {"unknown tag 50", header(50, 0), XC_STREAMIO, "unexpected tag 50"},
        {"top byte below the base", {0, 0, 0, 3}, XC_STREAMIO, "unexpected tag -4"},
        {"pipe-only tag from the peer", frame(TAG_LOG, "log"), XC_STREAMIO, "unexpected tag 6"},
        {"io-error of 3 bytes", frame(TAG_IO_ERROR, "abc"), XC_STREAMIO, "invalid multi-message 22:3"},
        {"no-send of 5 bytes", frame(TAG_NO_SEND, "abcde"), XC_STREAMIO, "invalid multi-message 102:5"},
        {"noop with payload", frame(TAG_NOOP, "z"), XC_STREAMIO, "invalid multi-message 42:1"},
        {"success to a non-sender", frame(TAG_SUCCESS, "abcd"), XC_STREAMIO, "invalid multi-message 100:4"},
        {"deleted name over 5119", header(TAG_DELETED, 6000), XC_STREAMIO, "multiplexing overflow 101:6000"},
        {"closed inside a header", {0x10, 0x00}, XC_STREAMIO, "connection unexpectedly closed"},
        {"closed inside a data frame", truncated_data, XC_STREAMIO, "connection unexpectedly closed"},
        {"closed inside a message", truncated_msg, XC_STREAMIO, "connection unexpectedly closed"},
        {"closed at a frame boundary", frame(TAG_INFO, "bye\n"), XC_STREAMIO,
         "connection unexpectedly closed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sock_pair sp;
        put(sp.b, c.in);
        close(sp.b);
        sp.b = -1;
        auto r = run_in_child([&] {
            // Routed text is discarded; only the exit code and the error report are checked.
            wire_text_sink = [](int, const char *, int) {};
            start_reader(sp.a);
            char buf[200];
            read_buf(sp.a, buf, sizeof buf);
        });
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

TEST_F(Mux, EndOfFileModes)
{
    struct eof_case {
        int mode;
        int code;
    };
    // With eof_mode 1, end of file ends the process with code 0; with mode 0 it is a stream error.
    for (auto c : {eof_case{1, 0}, eof_case{0, XC_STREAMIO}}) {
        SCOPED_TRACE(c.mode);
        sock_pair sp;
        close(sp.b);
        sp.b = -1;
        auto r = run_in_child([&] {
            start_reader(sp.a);
            eof_mode = c.mode;
            char ch;
            read_buf(sp.a, &ch, 1);
        });
        EXPECT_EQ(r.exit_code, c.code);
    }
}

// A peer that failed sends its message and its final line before the
// connection goes: the reader then ends with the peer's code and says
// nothing of its own, whether it finds the end while reading or while
// writing. Anything less than a final line with a fatal code is a broken
// connection (12) with its own report.
TEST_F(Mux, PeerThatReportedItsFailureEndsTheRunWithItsCode)
{
    const std::string io_fail =
        "tavro error: error in file IO (code 11) at receive_data.cpp(35) [receiver=3.0.3pre1]\n";
    struct {
        const char *what;
        std::vector<bytes> frames;
        int code;
    } cases[] = {
        {"final line", {frame(TAG_ERROR, "tavro: write failed\n"), frame(TAG_ERROR, io_fail)}, 11},
        {"final line sent as a transfer error (protocol < 30)", {frame(TAG_ERROR_XFER, io_fail)}, 11},
        {"the first final line counts",
         {frame(TAG_ERROR,
                "tavro error: errors selecting input/output files, dirs (code 3) at x.cpp(1) [x=y]\n"),
          frame(TAG_ERROR, io_fail)},
         3},
        {"no final line", {frame(TAG_ERROR, "tavro: write failed\n")}, XC_STREAMIO},
        {"information, not an error", {frame(TAG_INFO, io_fail)}, XC_STREAMIO},
        {"a completed run's code",
         {frame(TAG_ERROR, "tavro error: some files could not be transferred (code 23) at x.cpp(1) [x=y]\n")},
         XC_STREAMIO},
        {"success", {frame(TAG_ERROR, "tavro error: x (code 0) at x.cpp(1) [x=y]\n")}, XC_STREAMIO},
        {"a code of no meaning",
         {frame(TAG_ERROR, "tavro error: x (code 17) at x.cpp(1) [x=y]\n")},
         XC_STREAMIO},
        {"not the final line's form", {frame(TAG_ERROR, "tavro error: x (code 11)\n")}, XC_STREAMIO},
    };
    for (const auto &c : cases) {
        for (bool writing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (writing ? ", found writing" : ", found reading"));
            sock_pair sp;
            for (const bytes &f : c.frames)
                put(sp.b, f);
            close(sp.b);
            sp.b = -1;
            auto r = run_in_child([&] {
                start_reader(sp.a);
                if (writing) {
                    signal(SIGPIPE, SIG_IGN); // as the program does
                    io_start_mux_out();
                    // A large block followed by a flush makes the write reach the closed
                    // connection, so in this branch the end is found while writing.
                    std::string block(100000, 'x');
                    write_buf(sp.a, block.data(), block.size());
                    flush_output(1);
                }
                char ch;
                read_buf(sp.a, &ch, 1);
            });
            EXPECT_EQ(r.exit_code, c.code) << r.output;
            // Only the stream-error cases print the reader's own reports. In the other cases the
            // peer's code is used with no report of the reader's own.
            bool own_report = c.code == XC_STREAMIO;
            EXPECT_EQ(r.output.find("connection unexpectedly closed") != std::string::npos, own_report)
                << r.output;
            EXPECT_EQ(r.output.find("tavro error:") != std::string::npos, own_report) << r.output;
            EXPECT_EQ(r.output.find("writefd_unbuffered failed") != std::string::npos, own_report && writing)
                << r.output;
        }
    }
}

TEST_F(Mux, NoSendAndIoErrorArePassedOnToTheGenerator)
{
    // A receiver reading the sender's stream forwards both to its generator.
    sock_pair peer, pipe_;
    put(peer.b, frame(TAG_NO_SEND, std::string("\x07\0\0\0", 4)));
    put(peer.b, frame(TAG_IO_ERROR, std::string("\x01\0\0\0", 4)));
    put(peer.b, frame(TAG_DATA, "D"));
    start_reader(peer.a);
    // pipe_.a becomes the pipe to the generator, and the NO_SEND and IO_ERROR frames are copied to
    // it unchanged.
    set_msg_fd_out(pipe_.a);
    io_error = 0;
    char c;
    read_buf(peer.a, &c, 1);
    EXPECT_EQ(c, 'D');
    // The io-error is also OR'd into this side's io_error.
    EXPECT_EQ(io_error, IOE_GENERAL);
    bytes expect = frame(TAG_NO_SEND, std::string("\x07\0\0\0", 4));
    bytes e2 = frame(TAG_IO_ERROR, std::string("\x01\0\0\0", 4));
    expect.insert(expect.end(), e2.begin(), e2.end());
    EXPECT_EQ(drain(pipe_.b), expect);
}

TEST_F(Mux, SuccessReachesTheSenderHookOrFailsClearly)
{
    sock_pair sp, sp2;
    for (int fd : {sp.b, sp2.b}) {
        // Both sockets get the same SUCCESS for index 42 (0x2a), followed by one data byte.
        put(fd, frame(TAG_SUCCESS, std::string("\x2a\0\0\0", 4)));
        put(fd, frame(TAG_DATA, "D"));
    }
    // First, as a sender with no sender_remove_source hook, the SUCCESS ends the child with
    // XC_UNSUPPORTED.
    auto r = run_in_child([&] {
        proc_set_am_sender(1);
        start_reader(sp.a);
        char c;
        read_buf(sp.a, &c, 1);
    });
    EXPECT_EQ(r.exit_code, XC_UNSUPPORTED);
    EXPECT_NE(r.output.find("not built yet"), std::string::npos) << r.output;

    // Static, so the captureless lambda can store the index.
    static int removed = -1;
    wire_hooks.sender_remove_source = [](int ndx) { removed = ndx; };
    proc_set_am_sender(1);
    start_reader(sp2.a);
    char c;
    read_buf(sp2.a, &c, 1);
    wire_hooks.sender_remove_source = nullptr;
    EXPECT_EQ(removed, 42);
    EXPECT_EQ(c, 'D');
}

TEST_F(Mux, OldDashDHintFollowsTheFirstTransferErrorOfAListing)
{
    struct hint_case {
        const char *text;
        bool hint;
    };
    // The cases show the hint only when the rejected option letters include d and every letter up
    // to an 'e' is allowed; an unknown letter such as X prevents it.
    const hint_case cases[] = {
        {"tavro: on remote machine: -vlogDtprd: unknown option\n", true},
        {"tavro: on remote machine: -vlogtpr: unknown option\n", false}, // no d
        {"tavro: on remote machine: -dXv: unknown option\n", false},     // X not allowed
        {"tavro: on remote machine: -de.iLs: unknown option\n", true},   // stops at e
        {"some other error\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        io_reset_state();
        g_routed.clear();
        sock_pair sp;
        // The hint, when given, is sent as a warning right after the first error, so it is the
        // second of three routed messages.
        put(sp.b, frame(TAG_ERROR_XFER, c.text));
        put(sp.b, frame(TAG_ERROR_XFER, c.text)); // only the first is examined
        put(sp.b, frame(TAG_DATA, "D"));
        // The hint is given only with list_only set.
        settings_rw().list_only = 1;
        start_reader(sp.a);
        char ch;
        read_buf(sp.a, &ch, 1);
        ASSERT_EQ(g_routed.size(), c.hint ? 3u : 2u);
        if (c.hint) {
            EXPECT_EQ(g_routed[1].mclass, MC_WARNING);
            EXPECT_EQ(g_routed[1].text, "*** Try using \"--old-d\" if remote tavro is <= 2.6.3 ***\n");
        }
    }
}

TEST_F(Mux, BandwidthLimitSpreadsWritesOverTime)
{
    sock_pair sp;
    // 16 KiB/s: 24 KiB need about 1.5 s, in writes of at most 2048 bytes.
    size_t max_read = 0, total = 0;
    pid_t pid = start_writer(sp.b, [&] {
        close(sp.a);
        settings_rw().bwlimit = 16;
        // 16 * 128 caps each write at 2048 bytes.
        settings_rw().bwlimit_chunk_max = 16 * 128;
        std::string data(24 * 1024, 'w');
        write_buf(sp.b, data.data(), data.size());
    });
    close(sp.b);
    sp.b = -1;
    auto start = std::chrono::steady_clock::now();
    char buf[65536];
    ssize_t n;
    // Reads until the writer's exit closes the socket, recording the largest single read to check
    // that the writes were spread out.
    while ((n = read(sp.a, buf, sizeof buf)) > 0) {
        max_read = std::max(max_read, (size_t)n);
        total += n;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(total, 24 * 1024 + 7 * 4); // six full frames and the rest, with headers
    // One read may join two writes, so up to 4096 bytes is allowed.
    EXPECT_LE(max_read, 2048u * 2);
    EXPECT_GE(secs, 1.0);
    EXPECT_LT(secs, 5.0);
}

TEST_F(Mux, FilesFromListIsForwardedWhileWaitingToRead)
{
    struct ff_case {
        std::string list;
        int from0;
        std::string wire;
    };
    // The cases show empty lines and carriage returns dropped, each name ended by a NUL, and one
    // more NUL marking the end, so an empty list is a single NUL. With from0, names are
    // NUL-separated, newlines are kept as data, and empty names are skipped.
    const ff_case cases[] = {
        {"a\n\nb\n", 0, std::string("a\0b\0\0", 5)},
        {"a\r\nb", 0, std::string("a\0b\0\0", 5)},
        {"\n\nx\n\n\n", 0, std::string("x\0\0", 3)},
        {"", 0, std::string("\0", 1)},
        {std::string("a\0\0b\n", 5), 1, std::string("a\0b\n\0\0", 6)},
    };
    for (const auto &c : cases) {
        // Traced by the size of the wire form because the list itself may contain NULs.
        SCOPED_TRACE(c.wire.size());
        io_reset_state();
        settings_rw().from0 = c.from0;
        sock_pair sp;
        int src[2];
        ASSERT_EQ(pipe(src), 0);
        put(src[1], bytes(c.list.begin(), c.list.end()));
        close(src[1]);
        // The peer echoes what it received once the terminating empty name came.
        pid_t pid = fork();
        if (pid == 0) {
            close(sp.a);
            std::string got;
            char ch;
            while (read(sp.b, &ch, 1) == 1) {
                got.push_back(ch);
                // The list is complete at a NUL that is either the first byte or follows another
                // NUL.
                bool ended =
                    got.size() >= 1 && got.back() == '\0' && (got.size() == 1 || got[got.size() - 2] == '\0');
                if (ended)
                    break;
            }
            // The echo has a one-byte length prefix; every expected list is under 256 bytes.
            unsigned char len = (unsigned char)got.size();
            bytes reply = {len};
            reply.insert(reply.end(), got.begin(), got.end());
            put(sp.b, reply);
            _exit(0);
        }
        set_nonblocking(sp.a);
        // The read below waits on sp.a, and the list has to be forwarded during that wait for the
        // echo to arrive.
        start_files_from_forward(src[0], sp.a);
        unsigned char len = read_byte(sp.a);
        std::string got(len, '\0');
        read_buf(sp.a, got.data(), len);
        EXPECT_EQ(got, c.wire);
        // -1 shows that forwarding ended once the source reached end of file.
        EXPECT_EQ(ff_forward_fd, -1);
        close(src[0]);
        EXPECT_EQ(wait_exit(pid), 0);
    }
    // Restored so later tests read lists as newline-separated.
    settings_rw().from0 = 0;
}

TEST_F(Mux, IoPrintfRefusesTextsThatDoNotFit)
{
    sock_pair sp;
    // Short formatted text goes out unframed, exactly as formatted.
    io_printf(sp.a, "@TAVROD: %d.%d\n", 30, 0);
    bytes w = drain(sp.b);
    EXPECT_EQ(std::string(w.begin(), w.end()), "@TAVROD: 30.0\n");
    auto r = run_in_child([&] {
        std::string s(6000, 'x');
        // 6000 characters do not fit io_printf's buffer, which ends the child with XC_STREAMIO.
        io_printf(sp.a, "%s", s.c_str());
    });
    EXPECT_EQ(r.exit_code, XC_STREAMIO);
    EXPECT_NE(r.output.find("io_printf() was too long for the buffer."), std::string::npos);
}

} // namespace
