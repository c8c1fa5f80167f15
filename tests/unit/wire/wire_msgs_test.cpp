// Messages on the pipe from the receiver to the generator.
#include "wire_test_util.h"
#include "wire/compat.h"
#include "wire/msgs.h"
#include "support/exit.h"
#include "output/progress.h"
#include "support/process.h"
#include <cstring>
#include <utility>
#include <vector>

using namespace wiretest;

namespace {

// What the handlers of the file-list and generator code were told.
int lists_ended_calls;
// Each pair records the status the entry_status hook received and the index decoded from its four
// payload bytes.
std::vector<std::pair<int, int>> entry_notices; // (status, index)

// Fixture where this process is the generator. It reads framed messages from pipe_.a and can
// forward them to the peer through multiplexed output on peer.a.
class PipeMsgs : public ::testing::Test {
  protected:
    sock_pair pipe_, peer;
    void SetUp() override
    {
        reset_all();
        proc_set_is_generator(1);
        incremental_mode = 0;
        msgdone_count = 0;
        io_error = 0;
        lists_ended_calls = 0;
        entry_notices.clear();
        // Hooks are cleared first and then set to recording lambdas, so no hook left by another
        // test can run.
        wire_hooks = msg_hooks{};
        wire_hooks.lists_ended = [] { lists_ended_calls++; };
        wire_hooks.entry_status = [](int status, const char *ndx_bytes) {
            int32_t ndx;
            // The hook gets the four raw payload bytes, and memcpy copies them in host byte order.
            // Expectations such as 258 for 02 01 00 00 therefore assume a little-endian host.
            memcpy(&ndx, ndx_bytes, 4);
            entry_notices.emplace_back(status, ndx);
        };
        set_socket_fds(peer.a, peer.a);
        io_start_mux_out();
        io_start_buffering_in(pipe_.a);
        set_msg_pipe_in(pipe_.a);
    }
    void TearDown() override
    {
        io_reset_state();
        wire_hooks = msg_hooks{};
    }
    static bool has(const child_result &r, const std::string &s)
    {
        return r.output.find(s) != std::string::npos;
    }
};

TEST_F(PipeMsgs, DoneIoErrorAndListsEndedUpdateTheGeneratorState)
{
    put(pipe_.b, frame(TAG_DONE, ""));
    put(pipe_.b, frame(TAG_IO_ERROR, std::string("\x04\0\0\0", 4)));
    put(pipe_.b, frame(TAG_IO_ERROR, std::string("\x01\0\0\0", 4)));
    incremental_mode = 1;
    put(pipe_.b, frame(TAG_FLIST_EOF, ""));
    // The final done carries the receiver's byte count behind the frame.
    bytes fin = frame(TAG_DONE, std::string("\0", 1));
    for (unsigned char b : {0x81, 0x00, 0x00, 0x00}) // varlong(0x01000000, 3)
        fin.push_back(b);
    put(pipe_.b, fin);
    // One read per queued frame: two dones, two io-errors and one FLIST_EOF.
    for (int i = 0; i < 5; i++)
        read_msg_fd();
    EXPECT_EQ(msgdone_count, 2);
    // Each IO_ERROR payload is OR'd into io_error, so the values 4 and 1 combine.
    EXPECT_EQ(io_error, IOE_GENERAL | IOE_DEL_LIMIT);
    EXPECT_EQ(lists_ended_calls, 1);
    EXPECT_EQ(stats_counters.total_read, 0x01000000);
    EXPECT_EQ(msg_pipe_in, pipe_.a); // restored after each message
    EXPECT_EQ(nested_writes, 0);
    EXPECT_EQ(msg_flush_defer, 0);
}

TEST_F(PipeMsgs, EntryNoticesReachTheGeneratorWithTheirStatus)
{
    put(pipe_.b, frame(TAG_SUCCESS, std::string("\x07\0\0\0", 4)));
    put(pipe_.b, frame(TAG_REDO, std::string("\x02\x01\0\0", 4)));
    put(pipe_.b, frame(TAG_NO_SEND, std::string("\0\0\0\0", 4)));
    for (int i = 0; i < 3; i++)
        read_msg_fd();
    // Statuses 0, 1 and 2 follow SUCCESS, REDO and NO_SEND in order; 258 is 0x0102 from the REDO
    // payload.
    EXPECT_EQ(entry_notices, (std::vector<std::pair<int, int>>{{0, 7}, {1, 258}, {2, 0}}));
}

TEST_F(PipeMsgs, DeletedNamesArePassedOnToThePeer)
{
    put(pipe_.b, frame(TAG_DELETED, std::string("sub/dir\0", 8)));
    put(pipe_.b, frame(TAG_DELETED, "sub/file"));
    read_msg_fd();
    read_msg_fd();
    bytes expect = frame(TAG_DELETED, std::string("sub/dir\0", 8));
    bytes f2 = frame(TAG_DELETED, "sub/file");
    expect.insert(expect.end(), f2.begin(), f2.end());
    // Both frames reach the peer unchanged, the first still carrying its trailing NUL, and nothing
    // else is written.
    EXPECT_EQ(drain(peer.b), expect);
}

TEST_F(PipeMsgs, TextMessagesAreOutputWithTheirClass)
{
    std::string longtext(5000, 'L');
    put(pipe_.b, frame(TAG_ERROR, "receiver error text\n"));
    put(pipe_.b, frame(TAG_INFO, longtext));
    auto r = run_in_child([&] {
        read_msg_fd();
        read_msg_fd();
        exit(0);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(has(r, "receiver error text\n")) << r.output;
    // Long texts arrive in pieces but complete.
    std::string ls;
    // Counting only 'L' characters ignores anything printed around or between the pieces.
    for (char ch : r.output)
        if (ch == 'L')
            ls.push_back(ch);
    EXPECT_EQ(ls.size(), longtext.size());
}

TEST_F(PipeMsgs, MalformedOrMisdirectedMessagesEndWithStreamError)
{
    struct bad_case {
        const char *what;
        bytes in;
        int generator;
        int inc;
        int code;
        const char *message;
    };
    // Reports give "tag:length", then the role, with "/inc" added in incremental mode. Tags above
    // 102 or not known on the pipe are "unknown". Known tags with a wrong length, wrong role or
    // wrong mode are "invalid".
    const bad_case cases[] = {
        {"done with 2 bytes", frame(TAG_DONE, "ab"), 1, 0, XC_STREAMIO, "invalid message 86:2 [generator]"},
        {"done with 2 bytes, inc", frame(TAG_DONE, "ab"), 1, 1, XC_STREAMIO,
         "invalid message 86:2 [generator/inc]"},
        {"unknown tag", header(50, 0), 1, 0, XC_STREAMIO, "unknown message 50:0 [generator]"},
        {"data tag on the pipe", frame(TAG_DATA, "x"), 1, 0, XC_STREAMIO, "unknown message 0:1 [generator]"},
        {"noop on the pipe", header(TAG_NOOP, 0), 1, 0, XC_STREAMIO, "invalid message 42:0"},
        {"tag above 102", header(103, 4), 1, 0, XC_STREAMIO, "unknown message 103:4"},
        {"redo of 3 bytes", frame(TAG_REDO, "abc"), 1, 0, XC_STREAMIO, "invalid message 9:3"},
        {"success to a non-generator", frame(TAG_SUCCESS, "abcd"), 0, 0, XC_STREAMIO,
         "invalid message 100:4"},
        {"client text to a non-generator", frame(TAG_CLIENT, "t"), 0, 0, XC_STREAMIO, "invalid message 7:1"},
        {"flist without incremental recursion", frame(TAG_FLIST, "abcd"), 1, 0, XC_STREAMIO,
         "invalid message 20:4"},
        {"flist eof with payload", frame(TAG_FLIST_EOF, "a"), 1, 1, XC_STREAMIO, "invalid message 21:1"},
        {"deleted over 2047", header(TAG_DELETED, 2048), 1, 0, XC_STREAMIO, "invalid message 101:2048"},
        {"io-error of 8 bytes", frame(TAG_IO_ERROR, "abcdefgh"), 1, 0, XC_STREAMIO, "invalid message 22:8"},
        {"truncated header", {0x01, 0x02}, 1, 0, XC_STREAMIO, "connection unexpectedly closed"},
        {"forwarded list without its reader", frame(TAG_FLIST, std::string("\0\0\0\0", 4)), 1, 1,
         XC_UNSUPPORTED, "not built yet"},
        {"entry notice without its handler", frame(TAG_REDO, std::string("\0\0\0\0", 4)), 1, 0,
         XC_UNSUPPORTED, "not built yet"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sock_pair p;
        put(p.b, c.in);
        // The write end is closed before reading, so a short header meets end of file instead of
        // waiting.
        close(p.b);
        p.b = -1;
        auto r = run_in_child([&] {
            proc_set_is_generator(c.generator);
            incremental_mode = c.inc;
            // With no entry_status hook, an otherwise valid REDO ends with XC_UNSUPPORTED.
            wire_hooks.entry_status = nullptr;
            // Input buffering moves from the fixture's pipe to this case's socket before that
            // socket becomes the message pipe.
            io_stop_buffering_in();
            io_start_buffering_in(p.a);
            set_msg_pipe_in(p.a);
            read_msg_fd();
            exit(0);
        });
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_TRUE(has(r, c.message)) << r.output;
    }
}

TEST_F(PipeMsgs, WriterServicesThePipeWhileBlockedOnThePeer)
{
    // Fill the connection so the next write blocks; the done message waiting
    // on the pipe must be handled meanwhile, and the write completes once the
    // peer drains.
    sock_pair conn;
    io_reset_state();
    proc_set_is_generator(1);
    // Non-blocking, so a full socket buffer leaves write_buf waiting inside the I/O loop, where
    // the pipe can be serviced.
    set_nonblocking(conn.a);
    set_socket_fds(conn.a, conn.a);
    io_start_buffering_in(pipe_.a);
    set_msg_pipe_in(pipe_.a);
    put(pipe_.b, frame(TAG_DONE, ""));
    pid_t pid = fork();
    if (pid == 0) {
        close(conn.a);
        alarm(60); // a lost byte must fail the test, not hang it
        // The delay lets the parent fill the socket and become blocked first, so the done message
        // is handled while it waits.
        usleep(300000);
        char buf[65536];
        size_t total = 0;
        ssize_t n;
        // Stop at the expected count rather than at end of file: any stray copy
        // of the writer's descriptor would otherwise keep the read waiting.
        while (total < 2000000 && (n = read(conn.b, buf, sizeof buf)) > 0)
            total += n;
        _exit(total == 2000000 ? 0 : 1);
    }
    // The parent closes its copy of the child's end, so only the child reads from conn.b.
    close(conn.b);
    conn.b = -1;
    std::string big(2000000, 'q');
    write_buf(conn.a, big.data(), big.size());
    // Pushes out anything still buffered before the connection is closed and the child's count is
    // checked.
    flush_output(1);
    close(conn.a);
    conn.a = -1;
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Exactly one done was on the pipe, and it was handled during the blocked write.
    EXPECT_EQ(msgdone_count, 1);
}

} // namespace
