// The peer's command vector: remote-shell word splitting, login, host,
// program path, limits; and the protected list written ahead of the protocol.
#include "filter/filter.h"
#include "support/process.h"
#include "frame/pipe.h"
#include "options/options.h"
#include "wire/io.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using words = std::vector<std::string>;

// reset() clears the option, process and filter state, makes this process the sender and turns
// incremental recursion off. It also removes TAVRO_RSH so the environment cannot supply the shell.
class Command : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        reset_option_settings();
        reset_process_state();
        reset_filter_state();
        proc_set_am_sender(1);
        settings_rw().allow_inc_recursive = 0;
        unsetenv("TAVRO_RSH");
    }

    // build_command fills args, and argc is the number of entries it returns.
    char *args[MAX_CMD_ARGS] = {};
    int argc = 0;

    // The whole vector up to the terminating null (a protected-args null
    // inside it shows as "<null>").
    words build(const char *cmd, const char *host, const char *user, words remote = {"dst"})
    {
        // keep is static because args still points into these strings after build() returns. A
        // later test writes them out with send_protected_list.
        static std::vector<std::string> keep;
        keep = remote;
        std::vector<char *> rv;
        for (auto &s : keep)
            rv.push_back(s.data());
        argc = build_command(cmd, host, user, rv.data(), (int)rv.size(), args);
        words out;
        for (int i = 0; i < argc; i++)
            out.push_back(args[i] ? args[i] : "<null>");
        // The vector must end with a null entry at args[argc].
        EXPECT_EQ(args[argc], nullptr);
        return out;
    }

    // Only the words the remote-shell command contributed.
    words shell_words(const char *cmd)
    {
        // "HOST" acts as a marker: every word before the host belongs to the shell command. A
        // shell word spelled "HOST" would cut the result short.
        words all = build(cmd, "HOST", nullptr);
        words out;
        for (auto &w : all) {
            if (w == "HOST")
                break;
            out.push_back(w);
        }
        return out;
    }
};

TEST_F(Command, RemoteShellWordSplitting)
{
    struct {
        const char *cmd;
        words expect;
    } cases[] = {
        {"ssh", {"ssh"}},
        {"  ssh   -x  ", {"ssh", "-x"}},
        {"ssh -p 2222 -o 'ProxyCommand nc %h %p'", {"ssh", "-p", "2222", "-o", "ProxyCommand nc %h %p"}},
        {"ssh -o \"a b\"c", {"ssh", "-o", "a bc"}},
        {"x 'it''s'", {"x", "it's"}},
        {"x \"say \"\"hi\"\"\"", {"x", "say \"hi\""}},
        {"x 'a \"b\" c'", {"x", "a \"b\" c"}},
        {"x \"it's\"", {"x", "it's"}},
        {"x a''b", {"x", "ab"}},
        {"x ''", {"x", ""}},
        {"bash\t-c", {"bash\t-c"}}, // only the space separates
    };
    for (const auto &c : cases) {
        reset();
        EXPECT_EQ(shell_words(c.cmd), c.expect) << c.cmd;
    }
}

TEST_F(Command, WholeVectorForAPushAndAPull)
{
    // The push runs as sender, so the remote side is a plain server. The pull adds --sender, and
    // recurse adds 'r' to the option word ("-re."). tavro_path replaces the program name, and user
    // "bob" becomes "-l bob" before the host.
    EXPECT_EQ(build("ssh -p 22", "host", nullptr, {"dst/"}),
              (words{"ssh", "-p", "22", "host", "tavro", "--server", "-e.", ".", "dst/"}));
    reset();
    proc_set_am_sender(0);
    settings_rw().recurse = 1;
    settings_rw().tavro_path = "/opt/bin/tavro";
    EXPECT_EQ(
        build("ssh", "host", "bob", {"a", "b"}),
        (words{"ssh", "-l", "bob", "host", "/opt/bin/tavro", "--server", "--sender", "-re.", ".", "a", "b"}));
}

TEST_F(Command, ShellCommandComesFromOptionEnvironmentOrDefault)
{
    setenv("TAVRO_RSH", "rsh -v", 1);
    EXPECT_EQ(shell_words(nullptr), (words{"rsh", "-v"}));
    EXPECT_EQ(shell_words("myssh"), (words{"myssh"}));
    unsetenv("TAVRO_RSH");
    EXPECT_EQ(shell_words(nullptr), (words{"ssh"}));
}

TEST_F(Command, LoginNameIsAddedUnlessTheDaemonShellAlreadyHasOne)
{
    struct {
        const char *cmd;
        int via_shell;
        words expect;
    } cases[] = {
        {"ssh -l alice", 1, {"ssh", "-l", "alice", "h", "tavro", "--server", "--daemon", "."}},
        {"ssh -l alice", 0, {"ssh", "-l", "alice", "-l", "bob", "h", "tavro", "--server", "-e.", ".", "p"}},
        // "-l" last, or followed by an option, names no login
        {"ssh -l", 1, {"ssh", "-l", "-l", "bob", "h", "tavro", "--server", "--daemon", "."}},
        {"ssh -l -x", 1, {"ssh", "-l", "-x", "-l", "bob", "h", "tavro", "--server", "--daemon", "."}},
    };
    for (const auto &c : cases) {
        reset();
        proc_set_daemon_via_shell(c.via_shell);
        EXPECT_EQ(build(c.cmd, "h", "bob", {"p"}), c.expect) << c.cmd << " via_shell=" << c.via_shell;
    }
}

TEST_F(Command, RshAndRemshTurnBlockingOutputOnUnlessChosen)
{
    struct {
        const char *cmd;
        int preset;
        int expect;
    } cases[] = {
        {"rsh", -1, 1},  {"/usr/bin/remsh -x", -1, 1},
        {"ssh", -1, -1}, {"/usr/bin/rshx", -1, -1},
        {"rsh", 0, 0},   {"ssh", 1, 1},
    };
    for (const auto &c : cases) {
        reset();
        settings_rw().blocking_io = c.preset;
        build(c.cmd, "h", nullptr);
        EXPECT_EQ(opt.blocking_io, c.expect) << c.cmd << " preset " << c.preset;
    }
}

TEST_F(Command, LocalCopyHasNoShellPart)
{
    proc_set_local_copy(1);
    EXPECT_EQ(build("ssh", nullptr, nullptr, {"dst"}), (words{".", "dst"}));
}

TEST_F(Command, ProtectedArgsSplitTheVector)
{
    // protect_args adds 's' to the option word and places a null entry. The words after the null,
    // including the remote path "my dst" with its space, are sent separately instead of on the
    // command line.
    settings_rw().protect_args = 1;
    settings_rw().io_timeout = 5;
    EXPECT_EQ(build("ssh", "h", nullptr, {"my dst"}),
              (words{"ssh", "h", "tavro", "--server", "-se.", "<null>", "--timeout=5", ".", "my dst"}));
}

TEST_F(Command, SendProtectedListWritesTheWordsAfterTheNull)
{
    settings_rw().protect_args = 1;
    build("ssh", "h", nullptr, {"my dst"});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    send_protected_list(fds[1], args);
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        got.append(buf, n);
    close(fds[0]);
    // Each word after the null is written with its terminating NUL, and one more NUL ends the
    // list: "tavro\0" (6) + ".\0" (2) + "my dst\0" (7) + "\0" (1) = 16 bytes.
    EXPECT_EQ(got, std::string("tavro\0.\0my dst\0\0", 16));
    // The command line itself still ends at the options' null entry.
    EXPECT_STREQ(args[4], "-se.");
    EXPECT_STREQ(args[5], "tavro");
}

using CommandDeath = Command;

TEST_F(CommandDeath, UnclosedQuoteAndOverflowsAreSyntaxErrors)
{
    // The death test style is set to threadsafe, so each expected exit runs in a freshly started
    // child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build("ssh -o 'open", "h", nullptr), ::testing::ExitedWithCode(1),
                "Missing trailing-' in remote-shell command.");
    EXPECT_EXIT(build("ssh \"open", "h", nullptr), ::testing::ExitedWithCode(1),
                "Missing trailing-\" in remote-shell command.");

    // 860 words from the shell command are fine, one more is not
    std::string many = "w";
    for (int i = 1; i < 860; i++)
        many += " w";
    EXPECT_EQ(shell_words(many.c_str()).size(), 860u);
    std::string too_many = many + " w";
    EXPECT_EXIT(build(too_many.c_str(), "h", nullptr), ::testing::ExitedWithCode(1),
                "internal: args\\[\\] overflowed in do_cmd\\(\\)");

    // the vector may reach 999 words, not 1000
    proc_set_local_copy(1);
    EXPECT_EQ(build("ssh", nullptr, nullptr, words(998, "p")).size(), 999u);
    EXPECT_EXIT(build("ssh", nullptr, nullptr, words(999, "p")), ::testing::ExitedWithCode(1),
                "internal: args\\[\\] overflowed in do_cmd\\(\\)");
}

TEST(ShowChildArgv, QuotesWordsWithOtherCharacters)
{
    // Words with characters other than letters, digits and ".,+=_/-@" are quoted with double
    // quotes. Each printed word is followed by a space, so the line ends in " \n".
    char w0[] = "ssh", w1[] = "user@host.example", w2[] = "a b", w3[] = "x$y", w4[] = "-e.,+=_/";
    char *argv[] = {w0, w1, w2, w3, w4, nullptr};
    testing::internal::CaptureStdout();
    show_child_argv("opening connection using:", argv);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "opening connection using: ssh user@host.example \"a b\" \"x$y\" -e.,+=_/ \n");
}

} // namespace
