// The argument list a client builds for its server, from real command lines.
#include "filter/filter.h"
#include "support/process.h"
#include "options/options.h"
#include "options/server_args.h"
#include "support/util.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using words = std::vector<std::string>;

// Each test starts and ends with the option, filter and process state cleared, because parsing and
// server_options() read and write globals that would otherwise carry from one test into the next.
class ServerOptions : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        // A positive descriptor left in proc.files_from_fd is closed so it does not outlive the
        // test; zero and negative values are left alone.
        if (proc.files_from_fd > 0)
            close(proc.files_from_fd);
        reset();
    }
    // Shared by SetUp, TearDown and the table loop; the two environment variables are removed so
    // every parse sees the same environment whatever the runner exported.
    static void reset()
    {
        reset_option_settings();
        reset_filter_state();
        reset_process_state();
        unsetenv("TAVRO_ICONV");
        unsetenv("TAVRO_PARTIAL_DIR");
    }

    // Parses "tavro" + opts + two paths as a client, then lists what the
    // server would be given. A null entry shows as "<null>".
    words server_args_for(const words &opts, bool sender)
    {
        // store owns the strings and is complete before argv takes pointers into it, so no later
        // growth can move them while parse_arguments and server_options run.
        std::vector<std::string> store = {"tavro"};
        store.insert(store.end(), opts.begin(), opts.end());
        store.push_back("src");
        store.push_back("dst");
        std::vector<const char *> argv;
        for (auto &s : store)
            argv.push_back(s.c_str());
        // The trailing null mirrors a real argv but is not counted: for opts {"-a"} argc is 4
        // (tavro -a src dst).
        argv.push_back(nullptr);
        int argc = (int)store.size();
        const char **av = argv.data();
        // EXPECT rather than ASSERT, so a failed parse still yields a list for the caller's
        // comparison; option_error_text explains the failure.
        EXPECT_EQ(parse_arguments(&argc, &av), 1) << option_error_text;
        // The role is set after parsing and changes the output: "-r -k" gives "-kre.i" when the
        // flag is false but "-re.i" when it is true.
        proc_set_am_sender(sender);

        // The array is zeroed and filled from index 0 with count entries; a null entry is turned
        // into "<null>" because a std::string cannot be built from a null pointer.
        char *args[MAX_SERVER_ARGS] = {};
        int count = 0;
        server_options(args, &count);
        words out;
        for (int i = 0; i < count; i++)
            out.push_back(args[i] ? args[i] : "<null>");
        return out;
    }
};

// Brackets make word boundaries visible in failure text, e.g. {"-e", "ssh -p 2222"} shows as "[-e]
// [ssh -p 2222] ".
std::string show(const words &w)
{
    std::string s;
    for (auto &x : w)
        s += "[" + x + "] ";
    return s;
}

// Each row is compared as an exact, ordered list; the flag is passed to proc_set_am_sender, and
// when it is false the expected list carries "--sender".
TEST_F(ServerOptions, CommandLinesGiveTheExactServerList)
{
    struct {
        words opts;
        bool sender;
        words expect;
    } cases[] = {
        // archive letters in their fixed order; "i" while incremental recursion is allowed
        {{"-a"}, true, {"--server", "-logDtpre.i"}},
        {{"-avz"}, true, {"--server", "-vlogDtprze.i"}},
        {{"-vv", "-a"}, true, {"--server", "-vvlogDtpre.i"}},
        {{"-a"}, false, {"--server", "--sender", "-logDtpre.i"}},
        // the remote shell is the client's business
        {{"-a", "-e", "ssh -p 2222"}, true, {"--server", "-logDtpre.i"}},
        // deletion timing goes only to a receiving server
        {{"-r", "--delete"}, true, {"--server", "-re.i", "--delete"}},
        {{"-r", "--delete-before"}, true, {"--server", "-re.i", "--delete-before"}},
        {{"-r", "--delete-during"}, true, {"--server", "-re.i", "--delete-during"}},
        {{"-r", "--delete-delay"}, true, {"--server", "-re.i", "--delete-delay"}},
        {{"-r", "--delete-after"}, true, {"--server", "-re.i", "--delete-after"}},
        {{"-r", "--delete", "--delete-excluded"}, true, {"--server", "-re.i", "--delete-excluded"}},
        {{"-r", "--delete-after", "--delete-excluded"},
         true,
         {"--server", "-re.i", "--delete-after", "--delete-excluded"}},
        {{"-r", "--delete-after", "--force"}, false, {"--server", "--sender", "-re."}},
        {{"--delete", "-d"}, true, {"--server", "-de.", "--no-r", "--delete"}},
        {{"--max-delete=0", "-r", "--delete"}, true, {"--server", "-re.i", "--max-delete=-1", "--delete"}},
        {{"--max-delete=7"}, true, {"--server", "-e.", "--max-delete=7"}},
        {{"--max-delete=7"}, false, {"--server", "--sender", "-e."}},
        // receiver-only and sender-only letters
        {{"-r", "-L", "-K", "-m", "-O"}, false, {"--server", "--sender", "-Lre."}},
        {{"-r", "-k"}, false, {"--server", "--sender", "-kre.i"}},
        {{"-r", "-k"}, true, {"--server", "-re.i"}},
        {{"-r", "-L", "-K", "-m", "-O"}, true, {"--server", "-KmOre.i"}},
        {{"-E"}, true, {"--server", "-Ee."}},
        {{"-E", "-p"}, true, {"--server", "-pe."}},
        {{"-E"}, false, {"--server", "--sender", "-e."}},
        {{"-nHHcCIxxSW"}, true, {"--server", "-nWHHcCIxxSe."}},
        {{"-b", "--backup-dir=bak"}, true, {"--server", "-be.", "--backup-dir", "bak/"}},
        {{"-b", "--suffix=.old"}, true, {"--server", "-be.", "--suffix=.old"}},
        {{"-b"}, true, {"--server", "-be."}},
        {{"--partial-dir=.p"}, true, {"--server", "-e.", "--partial-dir", ".p"}},
        {{"--partial-dir=.p"}, false, {"--server", "--sender", "-e."}},
        {{"--delay-updates"}, true, {"--server", "-e.", "--delay-updates"}},
        {{"--delay-updates"}, false, {"--server", "--sender", "-e."}},
        {{"--partial"}, true, {"--server", "-e.", "--partial"}},
        {{"--compare-dest=/x"}, true, {"--server", "-e.", "--compare-dest", "/x"}},
        {{"--link-dest=/x", "--link-dest=../y"},
         true,
         {"--server", "-e.", "--link-dest", "/x", "--link-dest", "../y"}},
        {{"--copy-dest=/x"}, false, {"--server", "--sender", "-e."}},
        {{"-z", "--compress-level=5"}, true, {"--server", "-ze.", "--compress-level=5"}},
        {{"--timeout=30", "--bwlimit=100"}, true, {"--server", "-e.", "--timeout=30", "--bwlimit=100"}},
        {{"-B", "2048"}, true, {"--server", "-e.", "-B2048"}},
        {{"--append-verify"}, true, {"--server", "-e.", "--append", "--append"}},
        {{"--append"}, true, {"--server", "-e.", "--append"}},
        {{"--inplace"}, true, {"--server", "-e.", "--inplace"}},
        {{"--skip-compress=gz/jpg"}, false, {"--server", "--sender", "-e.", "--skip-compress=gz/jpg"}},
        {{"--skip-compress=gz/jpg"}, true, {"--server", "-e."}},
        {{"--modify-window=2", "--checksum-seed=9"},
         true,
         {"--server", "-e.", "--modify-window=2", "--checksum-seed=9"}},
        {{"--numeric-ids", "--safe-links", "--ignore-errors"},
         true,
         {"--server", "-e.", "--ignore-errors", "--safe-links", "--numeric-ids"}},
        {{"--ignore-existing", "--existing", "--fuzzy", "--size-only"},
         true,
         {"--server", "-e.", "--size-only", "--ignore-existing", "--existing", "--fuzzy"}},
        {{"--ignore-existing", "--fuzzy"}, false, {"--server", "--sender", "-e."}},
        {{"--remove-source-files"}, true, {"--server", "-e.", "--remove-source-files"}},
        {{"--remove-sent-files"}, true, {"--server", "-e.", "--remove-sent-files"}},
        {{"--min-size=1k", "--max-size=2k"},
         true,
         {"--server", "-e.", "--min-size", "1k", "--max-size", "2k"}}, // as the user wrote them
        {{"-D", "--no-specials"}, true, {"--server", "-De.", "--no-specials"}},
        {{"--specials"}, true, {"--server", "-e.", "--specials"}},
        // what the server's sender reports
        {{"-i"}, true, {"--server", "-e.", "--log-format=%i"}},
        {{"--out-format=%o %n"}, true, {"--server", "-e.", "--log-format=%o"}},
        {{"--out-format=%n"}, true, {"--server", "-e.", "--log-format=X"}},
        {{"-i"}, false, {"--server", "--sender", "-e."}},
        // --protocol itself is never passed on; it changes what is
        {{"-R", "--no-implied-dirs"}, true, {"--server", "-Re.", "--no-implied-dirs"}},
        {{"-R", "--no-implied-dirs", "--protocol=29"}, true, {"--server", "-Re."}},
        {{"-R", "--no-implied-dirs", "--protocol=29"},
         false,
         {"--server", "--sender", "-Re.", "--no-implied-dirs"}},
        // files-from: a receiving client forwards its own list
        {{"--files-from=/dev/null"}, false, {"--server", "--sender", "-Re.", "--files-from=-", "--from0"}},
        {{"--files-from=/dev/null", "--no-R"},
         false,
         {"--server", "--sender", "-e.", "--files-from=-", "--from0", "--no-relative"}},
        {{"--files-from=/dev/null"}, true, {"--server", "-Re."}},
        {{"--files-from=host:/list", "--from0"},
         true,
         {"--server", "-Re.", "--files-from", "/list", "--from0"}},
        // protected arguments: everything after the null entry travels separately
        {{"-s", "-a", "--timeout=5"}, true, {"--server", "-slogDtpre.i", "<null>", "--timeout=5"}},
    };
    // The fixture's SetUp runs once for the whole test, so each row resets the globals itself
    // before parsing.
    for (const auto &c : cases) {
        reset();
        words got = server_args_for(c.opts, c.sender);
        EXPECT_EQ(got, c.expect) << "options: " << show(c.opts) << (c.sender ? "(sender)" : "(receiver)")
                                 << "\n got: " << show(got);
        // Closed per row, since TearDown would only see the descriptor left by the last row.
        if (proc.files_from_fd > 0)
            close(proc.files_from_fd);
    }
}

// With the daemon-over-shell flag set, every option, even "-avz --delete", collapses to the two
// marker words.
TEST_F(ServerOptions, DaemonOverShellSendsOnlyTheDaemonMarker)
{
    proc_set_daemon_via_shell(1);
    EXPECT_EQ(server_args_for({"-avz", "--delete"}, true), (words{"--server", "--daemon"}));
}

// Unlike the last table row, no null separator appears: "-s" stays in the letter string and
// "--timeout=5" follows directly.
TEST_F(ServerOptions, LocalCopyKeepsProtectedOptionsInline)
{
    proc_set_local_copy(1);
    EXPECT_EQ(server_args_for({"-s", "--timeout=5"}, true), (words{"--server", "-se.", "--timeout=5"}));
}

// For "local,remote" the part after the comma is sent ("utf8,latin1" gives "--iconv=latin1"); a
// single charset is sent unchanged.
TEST_F(ServerOptions, IconvSendsTheRemoteCharset)
{
    // Parsing refuses --iconv while conversion is not built, so set it directly.
    settings_rw().iconv_opt = "utf8,latin1";
    EXPECT_EQ(server_args_for({}, true), (words{"--server", "-e.", "--iconv=latin1"}));
    // Reset between the two checks, because settings_rw() changed the settings directly and
    // parsing would not undo it.
    reset();
    settings_rw().iconv_opt = "utf8";
    EXPECT_EQ(server_args_for({}, true), (words{"--server", "-e.", "--iconv=utf8"}));
}

// ---------------------------------------------------------------- read_line / read_args

class ReadArgs : public ::testing::Test {
  protected:
    // fds[0] is the read end and fds[1] the write end; feed() sets fds[1] to -1 after closing it
    // so TearDown does not close it twice.
    int fds[2] = {-1, -1};
    void SetUp() override
    {
        reset_option_settings();
        sanitize_paths = 0;
        ASSERT_EQ(pipe(fds), 0);
    }
    void TearDown() override
    {
        close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    // Writing everything and then closing the write end lets the reader see end of input after the
    // last byte; writer and reader share one thread, so the inputs are kept small enough for the
    // pipe to hold.
    void feed(const std::string &bytes)
    {
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fds[1]);
        fds[1] = -1;
    }
    // The words read_args made belong to its caller.
    static void free_args(char **argv, char *request)
    {
        for (char **p = argv; p && *p; p++)
            free(*p);
        free(argv);
        free(request);
    }
};

TEST_F(ReadArgs, ReadLineEndsAndSkips)
{
    // With RL_DUMP_COMMENTS, the two blank lines and the "#" and ";" lines are skipped; the 10
    // returned is strlen("first line"), so the '\r' is neither stored nor counted.
    feed("\n\n# note\n;x\nfirst line\r\nsecond\n");
    char buf[64];
    EXPECT_EQ(read_line(fds[0], buf, sizeof buf, RL_DUMP_COMMENTS), 10);
    EXPECT_STREQ(buf, "first line");
    // without skipping, the '\n' after '\r' is an empty line
    EXPECT_EQ(read_line(fds[0], buf, sizeof buf, 0), 0);
    EXPECT_EQ(read_line(fds[0], buf, sizeof buf, 0), 6);
    EXPECT_STREQ(buf, "second");
    // End of input also returns 0, the same value as the empty line above.
    EXPECT_EQ(read_line(fds[0], buf, sizeof buf, 0), 0); // end of input
}

TEST_F(ReadArgs, OverlongLineKeepsItsStartAndDropsTheRest)
{
    // A 10-byte buffer keeps 9 characters plus the terminator; "jklmnopqrst" up to the newline is
    // discarded, so the next call starts at "next".
    feed("abcdefghijklmnopqrst\nnext\n");
    char buf[10];
    EXPECT_EQ(read_line(fds[0], buf, sizeof buf, 0), 9);
    EXPECT_STREQ(buf, "abcdefghi");
    EXPECT_EQ(read_line(fds[0], buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "next");
}

TEST_F(ReadArgs, NulTerminatedProtectedList)
{
    // newlines inside a word survive: only NUL ends one
    static const char list[] = "tavro\0-r\0--timeout=5\0.\0with space\0new\nline\0\0ignored\0";
    // Subtracting one drops only the literal's implicit terminator; the explicit double NUL after
    // "new\nline" is an empty word that ends the list, so "ignored" is never returned.
    feed(std::string(list, sizeof list - 1));
    char buf[4096];
    char **argv = nullptr;
    int argc = 0;
    char *request = nullptr;
    // This call passes no module name and 1, and the words then end only at NUL bytes.
    read_args(fds[0], nullptr, buf, sizeof buf, 1, &argv, &argc, &request);
    ASSERT_EQ(argc, 6);
    const char *want[] = {"tavro", "-r", "--timeout=5", ".", "with space", "new\nline"};
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(argv[i], want[i]) << i;
    EXPECT_EQ(argv[6], nullptr);
    // The request is the word following ".": here "with space".
    ASSERT_NE(request, nullptr);
    EXPECT_STREQ(request, "with space");
    free_args(argv, request);
}

TEST_F(ReadArgs, ModuleRequestStartsWithTheDaemonName)
{
    // The words are newline-separated and the empty line ends them; "mod/dir" follows ".", but
    // only the first four entries and the null terminator are checked.
    feed("--server\n-v\n.\nmod/dir\n\n");
    char buf[4096];
    char **argv = nullptr;
    int argc = 0;
    read_args(fds[0], "mod", buf, sizeof buf, 0, &argv, &argc, nullptr);
    ASSERT_GE(argc, 5);
    // With a module name given, argv[0] is "tavrod" rather than a word read from the input.
    EXPECT_STREQ(argv[0], "tavrod");
    EXPECT_STREQ(argv[1], "--server");
    EXPECT_STREQ(argv[2], "-v");
    EXPECT_STREQ(argv[3], ".");
    EXPECT_EQ(argv[argc], nullptr);
    free_args(argv, nullptr);
}

} // namespace
