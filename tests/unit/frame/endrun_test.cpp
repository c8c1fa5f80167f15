// End of a run: the counters a sending server hands to a receiving client,
// the final end marker, and the exit code of a waited-for child.
#include "support/exit.h"
#include "support/process.h"
#include "frame/main.h"
#include "support/settings.h"
#include "output/progress.h"
#include "wire/io.h"
#include <gtest/gtest.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class EndRun : public ::testing::Test {
  protected:
    int sp[2] = {-1, -1};
    // Each test gets a connected socket pair and zeroed counters, process state and I/O state.
    // TearDown closes both ends and clears the same state again.
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        io_reset_state();
        reset_settings();
        reset_process_state();
        stats_counters = {};
    }
    void TearDown() override
    {
        close(sp[0]);
        close(sp[1]);
        io_reset_state();
        reset_settings();
        reset_process_state();
        stats_counters = {};
    }
};

TEST_F(EndRun, ReceivingClientReadsTheSendingServersCountersReversed)
{
    for (int proto : {30, 29, 28}) {
        SCOPED_TRACE(proto);
        settings_rw().proto_version = proto;
        // The sending server's side.
        proc_set_is_server(1);
        proc_set_am_sender(1);
        stats_counters = {};
        stats_counters.total_read = 111;
        stats_counters.total_written = 5000000000LL; // needs more than 32 bits
        stats_counters.total_size = 333;
        stats_counters.flist_buildtime = 44;
        stats_counters.flist_xfertime = 55;
        // Both sides run in one process. The server's counters wait in the socket buffer until the
        // client side reads them from sp[1].
        exchange_stats(sp[0]);

        // The receiving client's side.
        proc_set_is_server(0);
        proc_set_am_sender(0);
        stats_counters = {};
        exchange_stats(sp[1]);
        // The roles are swapped on receipt: the server's total_read becomes the client's
        // total_written_at_end, and its total_written becomes total_read_at_end. 5000000000 is
        // above 2^32 = 4294967296, so it only survives if more than 32 bits are carried. The two
        // list times arrive only from protocol 29 on.
        EXPECT_EQ(total_written_at_end, 111);
        EXPECT_EQ(total_read_at_end, 5000000000LL);
        EXPECT_EQ(stats_counters.total_size, 333);
        EXPECT_EQ(stats_counters.flist_buildtime, proto >= 29 ? 44 : 0);
        EXPECT_EQ(stats_counters.flist_xfertime, proto >= 29 ? 55 : 0);

        // nothing more was sent than was read
        char c;
        // A nonblocking recv that finds nothing shows the reader consumed exactly what the writer
        // sent.
        EXPECT_EQ(recv(sp[1], &c, 1, MSG_DONTWAIT), -1);
    }
}

TEST_F(EndRun, GeneratorAndSendingClientExchangeNothing)
{
    settings_rw().proto_version = 30;
    proc_set_is_generator(1);
    // Neither the generator nor a sending client writes counters, so the peer end must stay empty.
    exchange_stats(sp[0]);
    proc_set_is_generator(0);
    proc_set_am_sender(1); // a sending client
    exchange_stats(sp[0]);
    char c;
    EXPECT_EQ(recv(sp[1], &c, 1, MSG_DONTWAIT), -1);
}

TEST_F(EndRun, GoodbyeIsTheEndIndex)
{
    settings_rw().proto_version = 30;
    // The goodbye is NDX_DONE at protocol 30 and the integer -1 at protocol 28. Either one lets
    // await_goodbye return.
    write_ndx(sp[0], NDX_DONE);
    await_goodbye(sp[1]); // returns

    settings_rw().proto_version = 28;
    write_int(sp[0], -1);
    await_goodbye(sp[1]);
}

using EndRunDeath = EndRun;

TEST_F(EndRunDeath, AnythingElseAtTheEndIsAProtocolError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings_rw().proto_version = 28;
    // Any other value, here 5, ends the process with XC_PROTOCOL and the value in the message.
    write_int(sp[0], 5);
    EXPECT_EXIT(await_goodbye(sp[1]), ::testing::ExitedWithCode(XC_PROTOCOL),
                "Invalid packet at end of run \\(5\\)");
}

pid_t child_that(void (*body)())
{
    // The child runs body and exits with 0 if body returns.
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

TEST(WaitChild, ExitCodesOfNormalAndKilledChildren)
{
    struct {
        void (*body)();
        int code;
    } cases[] = {
        {[] { _exit(0); }, 0},
        {[] { _exit(23); }, 23},
        {[] { raise(SIGKILL); }, XC_TERMINATED},
        {[] {
             usleep(100000);
             _exit(7);
         },
         7}, // still running at the first look
    };
    for (const auto &c : cases) {
        pid_t pid = child_that(c.body);
        int code = -1;
        wait_child(pid, &code);
        EXPECT_EQ(code, c.code);
    }
}

TEST(WaitChild, StatusAlreadyReapedByTheSignalHandlerIsStillFound)
{
    // sigchld_handler may reap the child before wait_child runs. wait_child must still report that
    // child's own code.
    set_signal_handler(SIGCHLD, sigchld_handler);
    pid_t pid = child_that([] { _exit(9); });
    // Let the handler take it first.
    for (int i = 0; i < 200 && !waitpid(pid, nullptr, WNOHANG | WNOWAIT); i++)
        usleep(5000);
    // The WNOWAIT poll above sees the exit without reaping it and gives up after 200 × 5 ms = 1 s.
    // This extra 50 ms gives the handler time to reap first.
    usleep(50000);
    int code = -1;
    wait_child(pid, &code);
    EXPECT_EQ(code, 9);
    signal(SIGCHLD, SIG_DFL);
}

} // namespace
