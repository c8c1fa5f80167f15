// The exit path: code table, staged cleanup with re-entry, derived codes,
// the final line, the harness interceptor, and reaping through the SIGCHLD table.
#include "support/exit.h"
#include "support/process.h"
#include "options/options.h"
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct child_result {
    int exit_code;   // -1 when the child did not exit normally
    std::string err; // what it wrote to standard error
};

// Runs body in a forked child whose standard error is captured; the body is
// expected to end the process itself.
child_result run_in_child(const std::function<void()> &body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        body();
        _exit(99); // the body did not exit
    }
    close(fds[1]);
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        err.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

int count_of(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1))
        n++;
    return n;
}

TEST(ExitCodeText, TableRowsAndUnknownCodes)
{
    struct {
        int code;
        const char *text;
    } cases[] = {
        {1, "syntax or usage error"},
        {12, "error in tavro protocol data stream"},
        {20, "received SIGINT, SIGTERM, or SIGHUP"},
        {23, "some files could not be transferred"},
        {24, "some files vanished before they could be transferred"},
        {25, "the --max-delete limit stopped deletions"},
        {35, "timeout waiting for daemon connection"},
        {127, "remote command not found"},
        {0, "unexplained error"},
        {17, "unexplained error"},
        {128, "unexplained error"},
        {-1, "unexplained error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(exit_code_text(c.code), c.text) << "code " << c.code;
}

// A stage that itself ends the process (a write error while flushing, say)
// must continue with the following stage, not start over, and the process
// must end once with the code of the first call.
TEST(ExitCleanup, ReentryFromAStageResumesAtTheNextStage)
{
    static int flush_calls;
    auto r = run_in_child([] {
        flush_calls = 0;
        exit_stage_set stages;
        stages.flush_all_output = [] {
            if (++flush_calls > 1) {
                fprintf(stderr, "flush stage ran twice\n");
                _exit(98);
            }
            exit_cleanup(XC_STREAMIO);
        };
        register_exit_stages(stages);
        _exit_cleanup(XC_PARTIAL, "first.cpp", 11);
    });
    EXPECT_EQ(r.exit_code, 23) << r.err;
    EXPECT_EQ(count_of(r.err, "tavro error:"), 1) << r.err;
    EXPECT_NE(r.err.find("tavro error: some files could not be transferred (code 23) at exit_test.cpp("),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("flush stage ran twice"), std::string::npos);
}

// A code that another process of the run has reported ends this one
// without a final line; once this process's own cleanup has begun, a later
// "reported" exit (a failed write while flushing) must not hide that line.
TEST(ExitCleanup, ReportedCodeAddsNoFinalLineOfItsOwn)
{
    auto quiet = run_in_child([] { _exit_cleanup_reported(XC_FILEIO, "peer.cpp", 5); });
    EXPECT_EQ(quiet.exit_code, 11) << quiet.err;
    EXPECT_EQ(quiet.err, "");

    auto own = run_in_child([] {
        exit_stage_set stages;
        stages.flush_all_output = [] { exit_cleanup_reported(XC_STREAMIO); };
        register_exit_stages(stages);
        _exit_cleanup(XC_FILESELECT, "first.cpp", 7);
    });
    EXPECT_EQ(own.exit_code, 3) << own.err;
    EXPECT_EQ(count_of(own.err, "tavro error: errors selecting input/output files, dirs (code 3)"), 1)
        << own.err;
}

TEST(ExitCleanup, ReentryReplacesAZeroFirstCode)
{
    auto r = run_in_child([] {
        exit_stage_set stages;
        stages.flush_all_output = [] { exit_cleanup(XC_STREAMIO); };
        register_exit_stages(stages);
        _exit_cleanup(0, "first.cpp", 11);
    });
    EXPECT_EQ(r.exit_code, 12) << r.err;
    EXPECT_EQ(count_of(r.err, "tavro error: error in tavro protocol data stream (code 12)"), 1) << r.err;
}

TEST(ExitCleanup, CodeDerivedFromIoErrorBits)
{
    struct {
        int bits;
        int xfer_seen;
        int want;
        const char *line; // expected final line start, or nullptr for none
    } cases[] = {
        {0, 0, 0, nullptr},
        {IOE_VANISHED, 0, 24,
         "tavro warning: some files vanished before they could be transferred (code 24) at "
         "site.cpp(7) [client=3.0.3pre1]\n"},
        {IOE_VANISHED | IOE_GENERAL, 0, 23,
         "tavro error: some files could not be transferred (code 23) at site.cpp(7)"},
        {IOE_VANISHED, 1, 23, "tavro error: some files could not be transferred (code 23)"},
        {IOE_DEL_LIMIT, 0, 25, "tavro error: the --max-delete limit stopped deletions (code 25)"},
        {IOE_DEL_LIMIT | IOE_VANISHED, 0, 24, "tavro warning: some files vanished"},
        {IOE_DEL_LIMIT | IOE_GENERAL, 0, 23, "tavro error: some files could not be transferred"},
    };
    for (const auto &c : cases) {
        auto r = run_in_child([&] {
            io_error = c.bits;
            xfer_error_seen = c.xfer_seen;
            _exit_cleanup(0, "/some/dir/site.cpp", 7);
        });
        EXPECT_EQ(r.exit_code, c.want) << "bits " << c.bits;
        if (c.line) {
            EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << "bits " << c.bits << ": " << r.err;
            EXPECT_EQ(count_of(r.err, "\n"), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(ExitCleanup, ServerThatBeganCleanlyLeavesTheReportToTheClient)
{
    auto r = run_in_child([] {
        proc_set_is_server(1);
        io_error = IOE_GENERAL;
        exit_cleanup(0);
    });
    EXPECT_EQ(r.exit_code, 23);
    EXPECT_EQ(r.err, "");

    r = run_in_child([] {
        proc_set_is_server(1);
        exit_cleanup(XC_FILEIO);
    });
    EXPECT_EQ(r.exit_code, 11);
    EXPECT_NE(r.err.find("tavro error: error in file IO (code 11) at exit_test.cpp("), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[server=3.0.3pre1]\n"), std::string::npos) << r.err;
}

TEST(ExitCleanup, ChildExitStatusRaisesTheCode)
{
    auto r = run_in_child([] {
        pid_t pid = fork();
        if (pid == 0)
            _exit(30);
        // Let it become a zombie so the non-blocking reap finds it.
        siginfo_t info;
        waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
        proc_set_child_pid_for_cleanup(pid);
        exit_cleanup(XC_STREAMIO);
    });
    EXPECT_EQ(r.exit_code, 30) << r.err;
    EXPECT_NE(r.err.find("(code 30)"), std::string::npos) << r.err;
}

TEST(ExitCleanup, TemporaryFileIsRemovedOnAnErrorExit)
{
    char dir[] = "/tmp/cleanup_test.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string tmp = std::string(dir) + "/.file.AbCdEf";
    std::string final_name = std::string(dir) + "/file";
    FILE *f = fopen(tmp.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("partial data", f);
    fclose(f);
    auto r = run_in_child([&] {
        settings_rw().partial_mode = 1; // no receiver here to keep it: it still goes
        cleanup_set(tmp.c_str(), final_name.c_str(), nullptr, -1, -1);
        cleanup_literal_seen(true);
        exit_cleanup(XC_SIGNAL);
    });
    EXPECT_EQ(r.exit_code, 20);
    struct stat st;
    EXPECT_NE(stat(tmp.c_str(), &st), 0) << "temporary file left behind";
    rmdir(dir);
}

class Reaping : public ::testing::Test {
  protected:
    void SetUp() override
    {
        memset(reaped_status_table, 0, sizeof reaped_status_table);
        set_signal_handler(SIGCHLD, sigchld_handler);
    }
    void TearDown() override
    {
        signal(SIGCHLD, SIG_DFL);
        memset(reaped_status_table, 0, sizeof reaped_status_table);
    }
};

TEST_F(Reaping, WaitpidRetryReturnsStatusTheHandlerAlreadyReaped)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(7);
    ASSERT_GT(pid, 0);
    bool stored = false;
    for (int i = 0; i < 500 && !stored; i++) {
        for (const auto &slot : reaped_status_table)
            stored = stored || slot.pid == pid;
        if (!stored)
            msleep(2);
    }
    ASSERT_TRUE(stored) << "SIGCHLD handler did not record the child";

    int status = 0;
    EXPECT_EQ(waitpid_retry(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The slot was freed: a second wait finds nothing.
    EXPECT_EQ(waitpid_retry(pid, &status, 0), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Msleep, SleepsAtLeastTheRequestedTime)
{
    struct timeval a, b;
    gettimeofday(&a, nullptr);
    msleep(60);
    gettimeofday(&b, nullptr);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_usec - a.tv_usec) / 1000;
    EXPECT_GE(ms, 60);
    EXPECT_LT(ms, 2000);
}

TEST(Children, SignalChildrenSkipsTheCallerItself)
{
    auto r = run_in_child([] {
        // A child that inherited a table holding its own pid must not kill itself.
        record_child(getpid());
        pid_t sibling = fork_child();
        if (sibling == 0) {
            pause();
            _exit(0);
        }
        signal_children(SIGTERM);
        int status;
        waitpid(sibling, &status, 0);
        _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 1);
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A harness gets every fatal end back as its own exception, before any stage
// runs; the program itself never installs one.
TEST(ExitCleanup, InterceptorRunsInsteadOfTheStages)
{
    struct intercepted {
        int code;
    };
    static int flushes;
    flushes = 0;
    exit_stage_set stages;
    stages.flush_all_output = [] { flushes++; };
    register_exit_stages(stages);
    set_exit_interceptor([](int code) { throw intercepted{code}; });
    int got = -1;
    try {
        exit_cleanup(XC_PROTOCOL);
    } catch (const intercepted &e) {
        got = e.code;
    }
    set_exit_interceptor(nullptr);
    register_exit_stages({});
    EXPECT_EQ(got, XC_PROTOCOL);
    EXPECT_EQ(flushes, 0);
}

TEST(NotBuilt, NamesThePieceAndEndsWithCodeFour)
{
    auto r = run_in_child([] { not_built("teleportation (--beam)"); });
    EXPECT_EQ(r.exit_code, XC_UNSUPPORTED);
    EXPECT_EQ(r.err.rfind("tavro: teleportation (--beam) is not built yet [client]\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("tavro error: requested action not supported (code 4) at exit_test.cpp("),
              std::string::npos)
        << r.err;
}

} // namespace
