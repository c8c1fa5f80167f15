// Message routing by class and role, escaping of terminal output, the
// formatting front ends and the log file.
#include "output/log.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Output of body on one standard descriptor (1 or 2).
std::string capture(int fd, const std::function<void()> &body)
{
    // The stream is flushed before the swap so text already buffered is not captured, and flushed
    // again before the restore so everything body printed reaches tmp. Each call saves and
    // restores its own descriptor, so captures of 1 and 2 can be nested.
    FILE *stream = fd == 1 ? stdout : stderr;
    fflush(stream);
    FILE *tmp = tmpfile();
    int saved = dup(fd);
    dup2(fileno(tmp), fd);
    body();
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

// write_escaped writes into an open_memstream buffer. Only fclose makes mem and size final, so the
// copy into out comes after it and the buffer is freed last.
std::string escaped(const std::string &in, int check_printable)
{
    char *mem = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&mem, &size);
    write_escaped(f, in.data(), in.size(), check_printable);
    fclose(f);
    std::string out(mem, size);
    free(mem);
    return out;
}

// One entry per call to fake_send_message, so the tests can check tag, bytes and the convert flag
// in order.
struct sent_msg {
    int tag;
    std::string text;
    int convert;
};
std::vector<sent_msg> sent;
// Value fake_send_message reports as its result; false makes sending fail, as when the peer cannot
// take messages yet.
bool peer_accepts = true;

// Installed as msg_route.send_message by the server tests.
int fake_send_message(int tag, const char *buf, int len, int convert)
{
    sent.push_back({tag, std::string(buf, len), convert});
    return peer_accepts;
}

class Messages : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    // close_log_file runs before reset, which nulls log_file_fp; in the other order an open log
    // file would be lost without being closed.
    void TearDown() override
    {
        close_log_file();
        reset();
    }
    // Clears every global these tests change, both before and after each test, so no test depends
    // on the ones run earlier.
    static void reset()
    {
        reset_process_state();
        reset_settings();
        xfer_error_seen = 0;
        msg_route = {};
        set_message_router(rwrite); // as the program entry does
        sent.clear();
        peer_accepts = true;
        log_file_fp = nullptr;
        log_initialised = log_file_was_closed = 0;
    }
};

TEST(WriteEscaped, ControlBytesBackslashesAndPrintability)
{
    struct {
        std::string in;
        int check_printable;
        std::string out;
    } cases[] = {
        {"plain name", 1, "plain name"},
        {"a\nb", 1, "a\\#012b"},
        {"a\nb", 0, "a\\#012b"},
        {std::string("nul\0x", 5), 0, "nul\\#000x"},
        {"tab\tstays", 0, "tab\tstays"}, // the one control byte kept as is
        {"tab\tkept", 1, "tab\tkept"},   // tab stays readable on a terminal too
        {"esc\x1b[2J", 0, "esc\\#033[2J"},
        {"lit\\#123", 1, "lit\\#134#123"}, // would read as an escape: escape the backslash
        {"lit\\#12", 1, "lit\\#12"},       // too short to be one
        {"lit\\#12x", 1, "lit\\#12x"},
        {"trail\\", 1, "trail\\"},
        {"caf\xc3\xa9", 1, "caf\\#303\\#251"}, // not printable in the C locale
        {"caf\xc3\xa9", 0, "caf\xc3\xa9"},     // --8-bit-output
        {"del\x7f", 1, "del\\#177"},
    };
    // An escape is a backslash, '#' and three octal digits, as with newline -> \#012. A literal
    // backslash is escaped (as \#134) only when '#' and three digits follow it, so the output
    // cannot be misread as an escape.
    for (const auto &c : cases)
        EXPECT_EQ(escaped(c.in, c.check_printable), c.out) << c.in;
}

TEST(WriteEscaped, LongInputCrossesTheChunkBoundary)
{
    std::string in(3000, 'x');
    // Index 1021 plus the 5-byte escape ends at 1026, past 1024.
    in[1021] = '\n'; // escape straddles the 1024-byte working buffer
    // substr(1022) starts just after the newline, so the expected text is 3000 - 1 + 5 = 3004
    // bytes.
    std::string want = in.substr(0, 1021) + "\\#012" + in.substr(1022);
    EXPECT_EQ(escaped(in, 1), want);
}

TEST_F(Messages, EmitMsgCutsLongTextAndKeepsTheLineEnd)
{
    std::string big(6000, 'a');
    std::string out = capture(1, [&] { emit_msg(MC_INFO, "%s\n", big.c_str()); });
    // Output is capped at 5119 bytes: 5113 bytes of text, then "[...]" (5) and the kept "\n" (1).
    ASSERT_EQ(out.size(), 5119u);
    EXPECT_EQ(out.substr(0, 5113), big.substr(0, 5113));
    EXPECT_EQ(out.substr(5113), "[...]\n");

    out = capture(1, [&] { emit_msg(MC_INFO, "%s", big.c_str()); });
    // With no newline to keep, the cut is the same and the total is one byte shorter.
    ASSERT_EQ(out.size(), 5118u);
    EXPECT_EQ(out.substr(5113), "[...]");

    // 5119 bytes still fit.
    std::string fits(5118, 'b');
    out = capture(1, [&] { emit_msg(MC_INFO, "%s\n", fits.c_str()); });
    EXPECT_EQ(out, fits + "\n");
}

TEST_F(Messages, EmitSysMsgAppendsTheSystemError)
{
    // Format: program prefix, the message, ": ", strerror text and the error number in
    // parentheses.
    std::string err = capture(2, [] { emit_sys_msg(MC_ERROR, ENOENT, "open %s", "x"); });
    EXPECT_EQ(err, std::string("tavro: open x: ") + strerror(ENOENT) + " (2)\n");
}

TEST_F(Messages, LocalClassesGoToTheirStreams)
{
    std::string out, err;
    err = capture(2, [&] {
        // MC_INFO and MC_CLIENT go to stdout; the error, warning and socket classes go to stderr.
        // MC_LOG reaches neither stream.
        out = capture(1, [] {
            emit_msg(MC_INFO, "info\n");
            emit_msg(MC_CLIENT, "client\n");
            emit_msg(MC_ERROR, "error\n");
            emit_msg(MC_WARNING, "warning\n");
            emit_msg(MC_ERROR_SOCKET, "socket\n");
            emit_msg(MC_LOG, "log only\n");
        });
    });
    EXPECT_EQ(out, "info\nclient\n");
    EXPECT_EQ(err, "error\nwarning\nsocket\n");
    // Only MC_ERROR_XFER sets xfer_error_seen; MC_ERROR and MC_ERROR_SOCKET leave it at 0.
    EXPECT_EQ(xfer_error_seen, 0);
    err = capture(2, [] { emit_msg(MC_ERROR_XFER, "file failed\n"); });
    EXPECT_EQ(err, "file failed\n");
    EXPECT_EQ(xfer_error_seen, 1);
}

// Each line leaves in one write: two processes of a run share one terminal,
// and a line written in pieces can be split by the other's. A datagram-like
// socket keeps the writes apart so that they can be counted.
TEST_F(Messages, EveryLineIsWrittenWithOneCall)
{
    struct {
        int mclass;
        int fd;
        std::string text;
    } cases[] = {
        {MC_ERROR, 2, "tavro: an error\n"},
        {MC_WARNING, 2, "a warning with a name: a\nb\n"},
        {MC_INFO, 1, "information\n"},
        {MC_ERROR, 2, std::string(3000, 'e') + "\n"},
    };
    for (const auto &c : cases) {
        int sv[2];
        // SOCK_SEQPACKET keeps record boundaries, so every write() becomes one record that recv
        // returns whole.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        FILE *stream = c.fd == 1 ? stdout : stderr;
        fflush(stream);
        int saved = dup(c.fd);
        dup2(sv[0], c.fd);
        emit_msg(c.mclass, "%s", c.text.c_str());
        fflush(stream);
        dup2(saved, c.fd);
        close(saved);
        // Closing sv[0] only after the descriptor is restored leaves sv[1] as the sole open end to
        // drain.
        close(sv[0]);
        std::vector<std::string> writes;
        char buf[8192];
        ssize_t n;
        // MSG_DONTWAIT makes recv return -1 once the queue is empty, ending the loop instead of
        // blocking. An 8192-byte buffer holds the 3001-byte case whole.
        while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            writes.emplace_back(buf, n);
        close(sv[1]);
        ASSERT_EQ(writes.size(), 1u) << c.text;
        EXPECT_EQ(writes[0].back(), '\n');
    }
}

TEST_F(Messages, QuietDropsOnlyInformation)
{
    // quiet drops MC_INFO only; errors still reach stderr.
    settings_rw().quiet = 1;
    std::string out, err;
    err = capture(2, [&] {
        out = capture(1, [] {
            emit_msg(MC_INFO, "info\n");
            emit_msg(MC_ERROR, "still here\n");
        });
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "still here\n");
}

TEST_F(Messages, EightBitOutputKeepsHighBytesButNotControls)
{
    // By default bytes above 0x7f are escaped, as are control bytes. With eight_bit_output the
    // high bytes pass through unchanged, but \x01 is still escaped.
    std::string out = capture(1, [] { emit_msg(MC_INFO, "caf\xc3\xa9\x01\n"); });
    EXPECT_EQ(out, "caf\\#303\\#251\\#001\n");
    settings_rw().eight_bit_output = 1;
    out = capture(1, [] { emit_msg(MC_INFO, "caf\xc3\xa9\x01\n"); });
    EXPECT_EQ(out, "caf\xc3\xa9\\#001\n");
}

TEST_F(Messages, ServerSendsToThePeerWithOldProtocolTags)
{
    proc_set_is_server(1);
    msg_route.send_message = fake_send_message;
    // At protocol 30 tags pass through unchanged. At 29, errors and socket errors are sent as
    // MC_ERROR_XFER, and warnings and client text as MC_INFO.
    struct {
        int proto;
        int mclass;
        int tag;
    } cases[] = {
        {30, MC_ERROR, MC_ERROR},      {30, MC_WARNING, MC_WARNING},
        {30, MC_INFO, MC_INFO},        {30, MC_ERROR_XFER, MC_ERROR_XFER},
        {29, MC_ERROR, MC_ERROR_XFER}, {29, MC_WARNING, MC_INFO},
        {29, MC_INFO, MC_INFO},        {29, MC_ERROR_SOCKET, MC_ERROR_XFER},
        {29, MC_CLIENT, MC_INFO},
    };
    for (const auto &c : cases) {
        settings_rw().proto_version = c.proto;
        sent.clear();
        // rwrite's last argument 0 means local text, which is sent with convert = 1; stderr is
        // captured to show nothing is printed once the send succeeds.
        std::string err = capture(2, [&] { rwrite(c.mclass, "text\n", 5, 0); });
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].tag, c.tag) << "proto " << c.proto << " class " << c.mclass;
        EXPECT_EQ(sent[0].text, "text\n");
        EXPECT_EQ(sent[0].convert, 1); // local text is converted
        EXPECT_EQ(err, "");            // sent, so not shown locally
    }
    sent.clear();
    // Text marked as coming from the peer (last argument 1) is sent with convert = 0.
    rwrite(MC_INFO, "from peer\n", 10, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].convert, 0);

    // Nowhere to send it (no multiplexing yet): a server shows it on stderr.
    peer_accepts = false;
    // With send_message returning false, emit_msg falls back to printing the line on stderr.
    std::string err = capture(2, [] { emit_msg(MC_INFO, "early\n"); });
    EXPECT_EQ(err, "early\n");
}

TEST_F(Messages, ReceiverHandsEverythingToItsGenerator)
{
    proc_set_is_server(1);
    settings_rw().quiet = 1; // does not apply: the generator decides
    // While msg_pipe_open returns true, every class, MC_CLIENT and MC_ERROR_SOCKET included, goes
    // to send_message with its own tag. Nothing is printed, and quiet does not drop MC_INFO.
    msg_route.msg_pipe_open = [] { return true; };
    msg_route.send_message = fake_send_message;
    std::string out = capture(2, [] {
        emit_msg(MC_CLIENT, "to client\n");
        emit_msg(MC_INFO, "info\n");
        emit_msg(MC_ERROR_SOCKET, "sock\n");
    });
    EXPECT_EQ(out, "");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].tag, MC_CLIENT);
    EXPECT_EQ(sent[1].tag, MC_INFO);
    EXPECT_EQ(sent[2].tag, MC_ERROR_SOCKET);
    EXPECT_EQ(sent[0].convert, 0);
}

TEST_F(Messages, LogFileGetsTimestampedLinesButNotClientText)
{
    char path[] = "/tmp/log_test.XXXXXX";
    // mkstemp gives a unique file; its descriptor is closed so the logger opens the file by path.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    settings_rw().log_file = path;
    std::string out = capture(1, [] {
        emit_msg(MC_LOG, "only logged\n");
        emit_msg(MC_INFO, "both\n");
        emit_msg(MC_CLIENT, "terminal only\n");
    });
    EXPECT_EQ(out, "both\nterminal only\n");
    // Closing flushes the log before it is read back.
    close_log_file();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string logged = ss.str();
    unlink(path);

    // Each log line is a 19-byte timestamp and a space (20 bytes), then "[pid] ", then the text;
    // getline strips the newline.
    std::string pid = "[" + std::to_string(getpid()) + "] ";
    std::istringstream lines(logged);
    std::string line;
    std::vector<std::string> msgs;
    while (std::getline(lines, line)) {
        // "YYYY/MM/DD HH:MM:SS [pid] text"
        ASSERT_GE(line.size(), 20u) << line;
        EXPECT_EQ(line[4], '/');
        EXPECT_EQ(line[7], '/');
        EXPECT_EQ(line[13], ':');
        EXPECT_EQ(line.compare(20, pid.size(), pid), 0) << line;
        msgs.push_back(line.substr(20 + pid.size()));
    }
    // MC_CLIENT text is shown on the terminal but never logged; MC_LOG is only logged.
    EXPECT_EQ(msgs, (std::vector<std::string>{"only logged", "both"}));
}

TEST_F(Messages, ClosedLogFileIsReopenedForTheNextLine)
{
    char path[] = "/tmp/log_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    settings_rw().log_file = path;
    emit_msg(MC_LOG, "one\n");
    close_log_file();
    // close_log_file nulls log_file_fp, and the next message reopens the file by path.
    EXPECT_EQ(log_file_fp, nullptr);
    emit_msg(MC_LOG, "two\n");
    close_log_file();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    // "one" surviving the reopen shows the file is opened for appending, not truncated.
    EXPECT_NE(ss.str().find("] one\n"), std::string::npos) << ss.str();
    EXPECT_NE(ss.str().find("] two\n"), std::string::npos) << ss.str();
}

TEST(FormatTimestamp, LocalTimeLayout)
{
    // Setting TZ and calling tzset makes the local-time conversion UTC, so the result is fixed.
    setenv("TZ", "UTC", 1);
    tzset();
    // 1970 has 365 days, so 86400 * 365 is 1971/01/01 00:00:00, and 3661 s adds 1 h 1 min 1 s.
    EXPECT_STREQ(format_timestamp(86400 * 365 + 3661), "1971/01/01 01:01:01");
}

} // namespace
