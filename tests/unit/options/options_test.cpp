// Option parsing: checks after the loop, derived settings, refusals, size
// arguments, format escapes and the help/version texts.
#include <gtest/gtest.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "filter/filter.h"
#include "support/process.h"
#include "options/options.h"
#include "support/util.h"

namespace {

class Options : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // parse_arguments writes global state in opt, proc and the filter lists, so every reset
        // must run before each parse, not only once per test.
        reset_option_settings();
        reset_process_state();
        reset_filter_state();
        sanitize_paths = 0;
        // The module refusal and charset texts are globals read during parsing; clearing them
        // keeps one case's refusals out of the next.
        module_refuse_text = "";
        module_charset_text = "";
        // These variables supply defaults for --iconv and --partial-dir, as the tests below show,
        // so a value left in the environment would change the derived settings.
        unsetenv("TAVRO_ICONV");
        unsetenv("TAVRO_PARTIAL_DIR");
    }
    void TearDown() override
    {
        // Descriptor 0 is what "--files-from=-" stores, so only a descriptor above 0 is one the
        // parse opened and must be closed here.
        if (proc.files_from_fd > 0)
            close(proc.files_from_fd);
        module_refuse_text = "";
        reset_option_settings();
        reset_process_state();
        reset_filter_state();
    }

    // Runs parse_arguments over "tavro" + words; keeps the remaining words.
    int parse(const std::vector<std::string> &words)
    {
        // storage_ owns the strings so the c_str pointers in argv_ stay valid during the parse;
        // "tavro" fills the program-name slot and the trailing null ends the vector as argv does.
        storage_ = words;
        storage_.insert(storage_.begin(), "tavro");
        argv_.clear();
        for (auto &s : storage_)
            argv_.push_back(s.c_str());
        argv_.push_back(nullptr);
        argc_ = (int)storage_.size();
        // parse_arguments may move argc_ and argv to the words left after the options, so rest_ is
        // read through the returned pointer, and only when the parse succeeded.
        const char **argv = argv_.data();
        int rc = parse_arguments(&argc_, &argv);
        rest_.clear();
        if (rc)
            for (int i = 0; i < argc_; i++)
                rest_.push_back(argv[i]);
        return rc;
    }

    std::vector<std::string> storage_;
    std::vector<const char *> argv_;
    int argc_ = 0;
    std::vector<std::string> rest_;
};

// Creates an empty scratch file and returns its name; callers remove it with unlink.
std::string temp_file()
{
    char name[] = "/tmp/tavro-opt-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    return name;
}

// ---- checks that reject a combination ----

struct failing_case {
    std::vector<std::string> args;
    int server;
    // Compared with STREQ, so the text must match exactly, trailing newline included.
    const char *message; // exact option_error_text
};

TEST_F(Options, EachCheckRejectsItsCombinationWithItsMessage)
{
    // Each long argument exceeds the limit its message names; the batch name is 257 characters,
    // one past the 256 allowed.
    std::string long_batch(257, 'b');
    std::string long_temp(4086, 't');
    std::string long_backup(4070, 'k');
    const failing_case cases[] = {
        {{"--max-size=1x", "a", "b"}, 0, "--max-size value is invalid: 1x\n"},
        {{"--min-size=0", "a", "b"}, 0, "--min-size value is invalid: 0\n"},
        {{"--max-size=-5", "a", "b"}, 0, "--max-size value is invalid: -5\n"},
        {{"--compress-level=10", "a", "b"}, 0, "--compress-level value is invalid: 10\n"},
        {{"--compress-level=-2", "a", "b"}, 0, "--compress-level value is invalid: -2\n"},
        {{"--delete", "a", "b"}, 0, "--delete does not work without -r or -d.\n"},
        {{"--delete-excluded", "a", "b"}, 0, "--delete does not work without -r or -d.\n"},
        {{"--no-r", "--delete-after", "a", "b"}, 0, "--delete does not work without -r or -d.\n"},
        {{"-rb", "--suffix=a/b", "a", "b"}, 0, "--suffix cannot contain slashes: a/b\n"},
        {{"-rb", "--suffix=", "a", "b"}, 0, "--suffix cannot be a null string without --backup-dir\n"},
        {{"--compare-dest=x", "--link-dest=y", "a", "b"},
         0,
         "You may not mix --compare-dest, --copy-dest, and --link-dest.\n"},
        {{"--copy-dest=x", "--compare-dest=y", "a", "b"},
         0,
         "You may not mix --compare-dest, --copy-dest, and --link-dest.\n"},
        {{"--sparse", "--inplace", "a", "b"}, 0, "--sparse cannot be used with --inplace\n"},
        {{"--append", "-W", "a", "b"}, 0, "--append cannot be used with --whole-file\n"},
        {{"-r", "--delete-before", "--delete-after", "a", "b"},
         0,
         "You may not combine multiple --delete-WHEN options.\n"},
        {{"-r", "--delete-delay", "--delete-before", "a", "b"},
         0,
         "You may not combine multiple --delete-WHEN options.\n"},
        {{"-r", "--del", "--delete-after", "a", "b"},
         0,
         "You may not combine multiple --delete-WHEN options.\n"},
        {{"--fake-super", "-XX", "a", "b"}, 0, "--fake-super conflicts with -XX\n"},
        {{"--write-batch=x", "--read-batch=y", "a"},
         0,
         "--write-batch and --read-batch can not be used together\n"},
        {{"--read-batch=x", "--files-from=y", "a"}, 0, "--read-batch cannot be used with --files-from\n"},
        {{"--write-batch=" + long_batch, "a", "b"},
         0,
         "the batch-file name must be 256 characters or less.\n"},
        {{"--temp-dir=" + long_temp, "a", "b"}, 0, "the --temp-dir path is WAY too long.\n"},
        {{"--backup-dir=" + long_backup, "a", "b"}, 0, "the --backup-dir path is WAY too long.\n"},
        {{"--inplace", "--partial-dir=p", "a", "b"}, 0, "--inplace cannot be used with --partial-dir\n"},
        {{"--append", "--delay-updates", "a", "b"}, 0, "--append cannot be used with --delay-updates\n"},
        {{"--chmod=u+q", "a", "b"}, 0, "Invalid argument passed to --chmod (u+q)\n"},
        {{"--files-from=host:-", "a", "b"}, 0, "Invalid --files-from remote filename\n"},
        {{"--files-from=host:/list", ".", "b"},
         1,
         "The --files-from sent to the server cannot specify a host.\n"},
        {{"--files-from=/nonexistent/list", "a", "b"},
         0,
         "failed to open files-from file /nonexistent/list: No such file or directory\n"},
    };
    // One fixture runs every row, so SetUp is called by hand to clear the previous row's globals,
    // and SCOPED_TRACE labels a failure with the row's first word.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        SetUp();
        // Server mode must be set before parsing because some checks, such as a host in
        // --files-from, only fail on the server side.
        proc_set_is_server(c.server);
        EXPECT_EQ(parse(c.args), 0);
        EXPECT_STREQ(option_error_text, c.message);
    }
}

TEST_F(Options, ParserErrorsNameTheOptionAndNeverCrash)
{
    // The "--server" row shows that once --server has been read, an error is prefixed with "on
    // remote machine: ".
    struct {
        std::vector<std::string> args;
        int server;
        const char *message;
    } cases[] = {
        {{"--no-such-option", "a", "b"}, 0, "--no-such-option: unknown option\n"},
        {{"-Q", "a", "b"}, 0, "-Q: unknown option\n"},
        {{"a", "b", "--timeout"}, 0, "--timeout: missing argument\n"},
        {{"--timeout=abc", "a", "b"}, 0, "--timeout=abc: invalid numeric value\n"},
        {{"--port=99999999999999", "a", "b"}, 0, "--port=99999999999999: number too large or too small\n"},
        {{"--block-size=12x", "a", "b"}, 0, "--block-size=12x: invalid numeric value\n"},
        {{"--server", "--bogus", "."}, 0, "on remote machine: --bogus: unknown option\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        SetUp();
        proc_set_is_server(c.server);
        EXPECT_EQ(parse(c.args), 0);
        EXPECT_STREQ(option_error_text, c.message);
    }
}

TEST_F(Options, TwentyOneBasisDirsAreTooMany)
{
    // Twenty --link-dest options fill the basis list exactly: the count is 20, the last slot holds
    // "d19" and dest_option records which option was used.
    std::vector<std::string> args;
    for (int i = 0; i < 20; i++)
        args.push_back("--link-dest=d" + std::to_string(i));
    args.push_back("a");
    args.push_back("b");
    ASSERT_EQ(parse(args), 1);
    EXPECT_EQ(opt.basis_dir_cnt, 20);
    EXPECT_STREQ(opt.basis_dir[19], "d19");
    EXPECT_STREQ(opt.dest_option, "--link-dest");

    SetUp();
    // Adding one more at the front makes 21, which is refused with the limit named in the message.
    args.insert(args.begin(), "--link-dest=extra");
    EXPECT_EQ(parse(args), 0);
    EXPECT_STREQ(option_error_text, "ERROR: at most 20 --link-dest args may be specified\n");
}

TEST_F(Options, FirstErrorWinsAndReportFillsAGenericText)
{
    // No reset runs between these two parses, so the text from the first failure survives the
    // second one unchanged.
    ASSERT_EQ(parse({"--compress-level=11", "a", "b"}), 0);
    std::string first = option_error_text;
    ASSERT_EQ(parse({"--max-size=zz", "a", "b"}), 0);
    EXPECT_EQ(first, option_error_text);

    // With the text emptied, report_option_error falls back to its generic message on standard
    // error.
    option_error_text[0] = '\0';
    testing::internal::CaptureStderr();
    report_option_error();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tavro: Error parsing options: option may be supported on client but not on server?"),
              std::string::npos)
        << err;
}

// ---- derived settings ----

struct int_expect {
    // The name is the stringized expression, used only to label a failed comparison.
    const char *name;
    // Points at the live global, so the value is read after the parse, not when the table is
    // built.
    const int *var;
    int want;
};

struct deriving_case {
    std::vector<std::string> args;
    int server;
    std::vector<int_expect> expect;
};

// clang-format off
#define E(var, want) int_expect{#var, &(var), (want)}
// clang-format on

TEST_F(Options, OptionsDeriveTheirSettings)
{
    // Notable rows: -a sets preserve_times to 2 and recurse to 1, but a prior -r makes recurse 2,
    // and --no-r after -a clears both recurse and dirs_mode; -P implies verbose 1 unless -i is
    // given; a single non-option word turns on list_only 1 while --list-only gives 2; a negative
    // --max-delete becomes 0 and the unset value is INT_MIN; --bwlimit=1 gives a chunk maximum of
    // 512 and 100 gives 12800; --only-write-batch without -n gives write_batch -1.
    const deriving_case cases[] = {
        {{"-a", "s", "d"},
         0,
         {E(opt.recurse, 1), E(opt.preserve_links, 1), E(opt.preserve_perms, 1), E(opt.preserve_gid, 1),
          E(opt.preserve_uid, 1), E(opt.preserve_devices, 1), E(opt.preserve_specials, 1),
          E(opt.preserve_times, 2), E(opt.dirs_mode, 1), E(opt.preserve_hard_links, 0),
          E(opt.preserve_acls, 0), E(opt.preserve_xattrs, 0)}},
        {{"-a", "--no-D", "s", "d"},
         0,
         {E(opt.preserve_devices, 0), E(opt.preserve_specials, 0), E(opt.preserve_links, 1),
          E(opt.preserve_times, 2), E(opt.preserve_uid, 1)}},
        {{"--no-r", "-a", "s", "d"}, 0, {E(opt.recurse, 1)}},
        {{"-r", "-a", "s", "d"}, 0, {E(opt.recurse, 2)}},
        {{"-a", "--no-r", "s", "d"}, 0, {E(opt.recurse, 0), E(opt.dirs_mode, 0)}},
        {{"-D", "s", "d"}, 0, {E(opt.preserve_devices, 1), E(opt.preserve_specials, 1)}},
        {{"-D", "--no-specials", "s", "d"}, 0, {E(opt.preserve_devices, 1), E(opt.preserve_specials, 0)}},
        {{"-A", "s", "d"}, 0, {E(opt.preserve_acls, 1), E(opt.preserve_perms, 1)}},
        {{"-P", "s", "d"},
         0,
         {E(opt.progress, 1), E(opt.partial_mode, 1), E(opt.verbose, 1), E(opt.log_early, 1)}},
        {{"-P", "-i", "s", "d"}, 0, {E(opt.progress, 1), E(opt.verbose, 0), E(opt.out_format_has_i, 1)}},
        {{"-vvv", "-q", "s", "d"}, 0, {E(opt.verbose, 3), E(opt.quiet, 1)}},
        {{"-XX", "-HH", "-xx", "s", "d"},
         0,
         {E(opt.preserve_xattrs, 2), E(opt.preserve_hard_links, 2), E(opt.one_file_system, 2)}},
        {{"-z", "s", "d"}, 0, {E(opt.compress_mode, 1), E(opt.compress_level, -1)}},
        {{"-z", "--compress-level=0", "s", "d"}, 0, {E(opt.compress_mode, 0)}},
        {{"--compress-level=0", "-z", "s", "d"}, 0, {E(opt.compress_mode, 0)}},
        {{"--compress-level=9", "s", "d"}, 0, {E(opt.compress_mode, 1), E(opt.compress_level, 9)}},
        {{"-z", "--no-z", "s", "d"}, 0, {E(opt.compress_mode, 0)}},
        {{"-r", "--delete", "s", "d"},
         0,
         {E(opt.delete_mode, 1), E(opt.delete_during, 0), E(opt.delete_before, 0), E(opt.delete_after, 0)}},
        {{"-d", "--delete-delay", "s", "d"}, 0, {E(opt.delete_mode, 1), E(opt.delete_during, 2)}},
        {{"-r", "--delete-excluded", "s", "d"}, 0, {E(opt.delete_mode, 1), E(opt.delete_excluded, 1)}},
        {{"--old-dirs", "s", "d"}, 0, {E(opt.dirs_mode, 1), E(opt.recurse, 1)}},
        {{"onlyone"}, 0, {E(opt.list_only, 1), E(opt.dirs_mode, 1)}},
        {{"--list-only", "s", "d"}, 0, {E(opt.list_only, 2), E(opt.dirs_mode, 1)}},
        {{"s", "d"},
         0,
         {E(opt.list_only, 0), E(opt.dirs_mode, 0), E(opt.relative_paths, 0), E(opt.implied_dirs, 0)}},
        {{"-R", "s", "d"}, 0, {E(opt.relative_paths, 1), E(opt.implied_dirs, 1)}},
        {{"--append", "--append", "s", "d"},
         0,
         {E(opt.append_mode, 1), E(opt.inplace, 1), E(opt.partial_mode, 0)}},
        {{"--server", "--append", "--append", "."},
         0,
         {E(opt.append_mode, 2), E(opt.inplace, 1), E(proc.is_server, 1)}},
        {{"--append-verify", "s", "d"}, 0, {E(opt.append_mode, 2), E(opt.inplace, 1)}},
        {{"-O", "-t", "s", "d"}, 0, {E(opt.preserve_times, 1)}},
        {{"-b", "-t", "-O", "s", "d"}, 0, {E(opt.preserve_times, 1), E(opt.omit_dir_times, 0)}},
        {{"-b", "--backup-dir=bk", "-t", "-O", "s", "d"},
         0,
         {E(opt.preserve_times, 1), E(opt.omit_dir_times, 1)}},
        {{"-t", "s", "d"}, 0, {E(opt.preserve_times, 2)}},
        {{"--max-delete=-5", "s", "d"}, 0, {E(opt.max_delete, 0)}},
        {{"s", "d"}, 0, {E(opt.max_delete, INT_MIN), E(opt.transfer_data, 1), E(opt.whole_file, -1)}},
        {{"--max-delete=0", "s", "d"}, 0, {E(opt.max_delete, 0)}},
        {{"-n", "s", "d"}, 0, {E(opt.dry_run, 1), E(opt.transfer_data, 0)}},
        {{"-i", "s", "d"},
         0,
         {E(opt.out_format_has_i, 1), E(opt.log_early, 1), E(opt.out_format_has_o_or_i, 1)}},
        {{"-ii", "s", "d"}, 0, {E(opt.out_format_has_i, 2), E(opt.itemize_changes, 2)}},
        {{"--server", "-i", "."}, 0, {E(opt.out_format_has_i, 1), E(opt.log_early, 0)}},
        {{"--out-format=%b %n", "s", "d"},
         0,
         {E(opt.log_early, 0), E(opt.out_format_has_i, 0), E(opt.out_format_has_o_or_i, 0)}},
        {{"--out-format=%-10o", "s", "d"}, 0, {E(opt.log_early, 1), E(opt.out_format_has_o_or_i, 1)}},
        {{"-i", "--out-format=%i", "s", "d"}, 0, {E(opt.out_format_has_i, 1)}},
        {{"--server", "--log-format=%i%I", "."}, 0, {E(opt.out_format_has_i, 2)}},
        {{"--bwlimit=1", "s", "d"}, 0, {E(opt.bwlimit, 1), E(opt.bwlimit_chunk_max, 512)}},
        {{"--bwlimit=100", "s", "d"}, 0, {E(opt.bwlimit, 100), E(opt.bwlimit_chunk_max, 12800)}},
        {{"--delay-updates", "s", "d"}, 0, {E(opt.partial_mode, 1)}},
        {{"--partial-dir=.", "s", "d"}, 0, {E(opt.partial_mode, 1)}},
        {{"--write-batch=x", "-n", "s", "d"}, 0, {E(opt.write_batch, 0)}},
        {{"--only-write-batch=x", "-n", "s", "d"}, 0, {E(opt.write_batch, 0)}},
        {{"--only-write-batch=x", "s", "d"}, 0, {E(opt.write_batch, -1)}},
        {{"--server", "--write-batch=x", "."}, 0, {E(opt.write_batch, 0), E(opt.read_batch, 0)}},
        {{"-h", "s", "d"}, 0, {E(opt.human_readable, 1)}},
        {{"-hh", "--no-h", "s", "d"}, 0, {E(opt.human_readable, 0)}},
        {{"--super", "s", "d"}, 0, {E(proc.is_root, 2)}},
        {{"--fake-super", "-X", "s", "d"}, 0, {E(proc.is_root, -1), E(opt.preserve_xattrs, 1)}},
        {{"-4", "s", "d"}, 0, {E(opt.address_family, 2)}},
        {{"-6", "s", "d"}, 0, {E(opt.address_family, 10)}},
        {{"-B", "700", "--timeout=30", "--port=8730", "s", "d"},
         0,
         {E(opt.io_timeout, 30), E(opt.daemon_port, 8730)}},
        {{"--modify-window=2", "s", "d"}, 0, {E(opt.modify_window, 2), E(opt.modify_window_set, 1)}},
        {{"--remove-source-files", "s", "d"},
         0,
         {E(opt.remove_source_files, 1), E(proc.gen_msgs_to_sender, 1)}},
        {{"--remove-sent-files", "s", "d"}, 0, {E(opt.remove_source_files, 2)}},
        {{"--protocol=29", "s", "d"}, 0, {E(opt.proto_version, 29)}},
        {{"--no-inc-recursive", "s", "d"}, 0, {E(opt.allow_inc_recursive, 0)}},
        {{"--server", "--sender", "-v", "."},
         0,
         {E(proc.am_sender, 1), E(proc.is_server, 1), E(opt.list_only, 0)}},
        // Options before --server are read again after the restart, once.
        {{"-v", "--server", "-v", "."}, 0, {E(opt.verbose, 2)}},
        {{"--append", "--server", "--append", "."}, 0, {E(opt.append_mode, 2)}},
        {{"-vv", "--protocol=29", "--server", "."},
         0,
         {E(opt.verbose, 2), E(opt.proto_version, 29), E(proc.is_server, 1)}},
    };
    // The label joins every word of the row so a failure shows the full command line.
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        SetUp();
        proc_set_is_server(c.server);
        // ASSERT stops the row on a failed parse so the expectations never read values left from
        // an earlier row; the error text explains the failure.
        ASSERT_EQ(parse(c.args), 1) << option_error_text;
        for (const auto &e : c.expect)
            EXPECT_EQ(*e.var, e.want) << e.name;
    }
}

TEST_F(Options, RulesBeforeServerAreKeptOnce)
{
    // Rules given before --server are read again after the restart, yet the list holds "*.o" only
    // once, ahead of the rule given after --server.
    ASSERT_EQ(parse({"--exclude=*.o", "--server", "--include=keep", "."}), 1) << option_error_text;
    std::vector<std::string> patterns;
    // Walks the rule list from its head in the order the rules were added.
    for (filter_rule *r = main_rules.head; r; r = r->next)
        patterns.push_back(r->pattern);
    EXPECT_EQ(patterns, (std::vector<std::string>{"*.o", "keep"}));
}

TEST_F(Options, DerivedStringSettings)
{
    ASSERT_EQ(parse({"-i", "s", "d"}), 1);
    // -i supplies the default format "%i %n%L", and the backup suffix defaults to "~".
    EXPECT_STREQ(opt.out_format, "%i %n%L");
    EXPECT_STREQ(opt.backup_suffix, "~");

    SetUp();
    ASSERT_EQ(parse({"-v", "s", "d"}), 1);
    // -v alone yields "%n%L" and still sets log_early.
    EXPECT_STREQ(opt.out_format, "%n%L");
    EXPECT_EQ(opt.log_early, 1);

    SetUp();
    ASSERT_EQ(parse({"s", "d"}), 1);
    // With neither -v nor -i no format is set at all.
    EXPECT_EQ(opt.out_format, nullptr);
    EXPECT_EQ(opt.log_file_format, nullptr);

    SetUp();
    ASSERT_EQ(parse({"--delay-updates", "s", "d"}), 1);
    // --delay-updates without --partial-dir picks the default directory ".~tmp~".
    EXPECT_STREQ(opt.partial_dir, ".~tmp~");

    SetUp();
    ASSERT_EQ(parse({"--partial-dir=a//b/./c/", "s", "d"}), 1);
    // The partial directory is cleaned: doubled slashes, "." elements and the trailing slash are
    // removed, so "a//b/./c/" becomes "a/b/c".
    EXPECT_STREQ(opt.partial_dir, "a/b/c");

    SetUp();
    ASSERT_EQ(parse({"--partial-dir=.", "s", "d"}), 1);
    // "." cleans down to nothing and leaves partial_dir null, although partial_mode is still set,
    // as the derived-settings table shows.
    EXPECT_EQ(opt.partial_dir, nullptr);

    SetUp();
    setenv("TAVRO_PARTIAL_DIR", ".part", 1);
    ASSERT_EQ(parse({"--partial", "s", "d"}), 1);
    // --partial without a directory takes TAVRO_PARTIAL_DIR when it is set.
    EXPECT_STREQ(opt.partial_dir, ".part");
    unsetenv("TAVRO_PARTIAL_DIR");

    SetUp();
    ASSERT_EQ(parse({"-b", "--backup-dir=old", "s", "d"}), 1);
    // A trailing slash is added to the backup directory, and without --suffix the suffix becomes
    // empty when a backup directory is given.
    EXPECT_STREQ(opt.backup_dir, "old/");
    EXPECT_STREQ(opt.backup_suffix, "");

    SetUp();
    ASSERT_EQ(parse({"-b", "--backup-dir=old/", "--suffix=.bak", "s", "d"}), 1);
    // A slash that is already present is not doubled, and an explicit suffix is kept.
    EXPECT_STREQ(opt.backup_dir, "old/");
    EXPECT_STREQ(opt.backup_suffix, ".bak");

    SetUp();
    ASSERT_EQ(parse({"--server", "--write-batch=x", "."}), 1);
    // A server does not keep the batch name given by --write-batch.
    EXPECT_EQ(opt.batch_name, nullptr);

    SetUp();
    // -e and --tavro-path each take the next word or their value, so only the source and the host
    // destination are left.
    ASSERT_EQ(parse({"-e", "ssh -p 22", "--tavro-path=/opt/tavro", "s", "host:d"}), 1);
    EXPECT_STREQ(opt.shell_cmd, "ssh -p 22");
    EXPECT_STREQ(opt.tavro_path, "/opt/tavro");
    ASSERT_EQ(rest_.size(), 2u);
    EXPECT_EQ(rest_[0], "s");
    EXPECT_EQ(rest_[1], "host:d");
}

TEST_F(Options, IconvFromEnvironmentAndDash)
{
    // TAVRO_ICONV is used as the --iconv value when the option is not given.
    setenv("TAVRO_ICONV", "utf8,latin1", 1);
    ASSERT_EQ(parse({"s", "d"}), 1);
    EXPECT_STREQ(opt.iconv_opt, "utf8,latin1");
    EXPECT_EQ(opt.use_iconv, 1);

    SetUp();
    setenv("TAVRO_ICONV", "utf8", 1);
    // "--iconv=-" overrides the environment and turns conversion off, as does --no-iconv below.
    ASSERT_EQ(parse({"--iconv=-", "s", "d"}), 1);
    EXPECT_EQ(opt.iconv_opt, nullptr);
    EXPECT_EQ(opt.use_iconv, 0);

    SetUp();
    setenv("TAVRO_ICONV", "utf8", 1);
    ASSERT_EQ(parse({"--no-iconv", "s", "d"}), 1);
    EXPECT_EQ(opt.iconv_opt, nullptr);
    unsetenv("TAVRO_ICONV");
}

TEST_F(Options, SizeOptionsStoreBytesAndRewriteTheirArgument)
{
    // "1.5k" is 1.5 times 1024 = 1536 and left as written; "1kb" is decimal, 1000, and the stored
    // argument is rewritten to "1000".
    ASSERT_EQ(parse({"--max-size=1.5k", "--min-size=1kb", "s", "d"}), 1);
    EXPECT_EQ(opt.max_size, 1536);
    EXPECT_EQ(opt.min_size, 1000);
    EXPECT_STREQ(opt.max_size_arg, "1.5k");
    EXPECT_STREQ(opt.min_size_arg, "1000");
}

TEST_F(Options, BackupWithDeleteProtectsBackupsOnClientOnly)
{
    // With a backup suffix of "~", -b and --delete add a rule that matches "file.txt~" with -1
    // (the same verdict an exclude gives) and leaves "file.txt" unmatched.
    ASSERT_EQ(parse({"-rb", "--delete", "s", "d"}), 1);
    ASSERT_NE(main_rules.head, nullptr);
    EXPECT_EQ(filter_verdict(&main_rules, 0, "file.txt~", 0), -1);
    EXPECT_EQ(filter_verdict(&main_rules, 0, "file.txt", 0), 0);

    SetUp();
    ASSERT_EQ(parse({"-rb", "--delete", "--delete-excluded", "s", "d"}), 1);
    // --delete-excluded leaves the backup rule out, and a server never adds it.
    EXPECT_EQ(main_rules.head, nullptr);

    SetUp();
    ASSERT_EQ(parse({"--server", "-rb", "--delete", "."}), 1);
    EXPECT_EQ(main_rules.head, nullptr);
}

TEST_F(Options, FilterOptionsAddRules)
{
    // --exclude=*.o decides before --include=keep.o, so "a.o" is excluded and an unmatched name
    // gives 0.
    ASSERT_EQ(parse({"--exclude=*.o", "--include=keep.o", "s", "d"}), 1);
    // First matching rule decides.
    EXPECT_EQ(filter_verdict(&main_rules, 0, "a.o", 0), -1);
    EXPECT_EQ(filter_verdict(&main_rules, 0, "a.c", 0), 0);

    SetUp();
    ASSERT_EQ(parse({"--include=keep.o", "--exclude=*.o", "s", "d"}), 1);
    // In the other order the include wins for "keep.o", giving verdict 1.
    EXPECT_EQ(filter_verdict(&main_rules, 0, "keep.o", 0), 1);

    SetUp();
    ASSERT_EQ(parse({"-FF", "s", "d"}), 1);
    // -F twice adds a rule that excludes the per-directory filter file itself.
    EXPECT_EQ(filter_verdict(&main_rules, 0, ".tavro-filter", 0), -1);

    SetUp();
    std::string file = temp_file();
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("*.tmp\n", f);
    fclose(f);
    // Each line of the file becomes an exclude pattern.
    ASSERT_EQ(parse({"--exclude-from=" + file, "s", "d"}), 1);
    EXPECT_EQ(filter_verdict(&main_rules, 0, "x.tmp", 0), -1);
    unlink(file.c_str());
}

TEST_F(Options, FilesFromOpensTheListAndImpliesRelative)
{
    std::string file = temp_file();
    // --files-from opens the list and turns -a's recursion off while implying relative paths and
    // dirs_mode.
    ASSERT_EQ(parse({"-a", "--files-from=" + file, "src", "dst"}), 1);
    EXPECT_GE(proc.files_from_fd, 0);
    EXPECT_EQ(opt.recurse, 0);
    EXPECT_EQ(opt.relative_paths, 1);
    EXPECT_EQ(opt.dirs_mode, 1);
    unlink(file.c_str());

    SetUp();
    ASSERT_EQ(parse({"--files-from=-", "src", "dst"}), 1);
    // "-" reads from descriptor 0 and records no host on the client.
    EXPECT_EQ(proc.files_from_fd, 0);
    EXPECT_EQ(proc.files_from_host, nullptr);

    SetUp();
    proc_set_is_server(1);
    ASSERT_EQ(parse({"--files-from=-", ".", "dest"}), 1);
    EXPECT_EQ(proc.files_from_fd, 0);
    ASSERT_NE(proc.files_from_host, nullptr);
    // On a server the same "-" records an empty host string instead of null.
    EXPECT_STREQ(proc.files_from_host, "");

    SetUp();
    ASSERT_EQ(parse({"--files-from=remote:/list", "src", "dst"}), 1);
    // A "host:path" value is split: the path stays in opt.files_from, the host goes to
    // files_from_host, and no local descriptor is opened.
    EXPECT_STREQ(opt.files_from, "/list");
    ASSERT_NE(proc.files_from_host, nullptr);
    EXPECT_STREQ(proc.files_from_host, "remote");
    EXPECT_EQ(proc.files_from_fd, -1);
}

TEST_F(Options, DaemonTableParsesItsOwnOptions)
{
    // After --daemon, the daemon option table is used: --port and --config are read there and -v
    // still counts, while daemon_opt ends at 0 and in_startup is cleared.
    ASSERT_EQ(parse({"--daemon", "--no-detach", "--port=8873", "--config=/tmp/x.conf", "-v", "extra"}), 1);
    EXPECT_EQ(proc.is_daemon, 1);
    EXPECT_EQ(opt.daemon_opt, 0);
    EXPECT_EQ(opt.no_detach, 1);
    EXPECT_EQ(opt.daemon_port, 8873);
    EXPECT_EQ(opt.verbose, 1);
    EXPECT_EQ(proc.in_startup, 0);
    EXPECT_STREQ(opt.config_file, "/tmp/x.conf");
    ASSERT_EQ(rest_.size(), 1u);
    EXPECT_EQ(rest_[0], "extra");

    SetUp();
    // A process that is already a daemon refuses a second --daemon arriving after --server.
    proc_set_is_daemon(1);
    EXPECT_EQ(parse({"--server", "--daemon", "."}), 0);
    EXPECT_STREQ(option_error_text, "Attempt to hack tavro thwarted!\n");
}

// ---- exits (help, version, usage errors) ----

using OptionsDeath = Options;

TEST_F(OptionsDeath, HelpVersionAndUsageErrorsExit)
{
    // The threadsafe style runs each death test in a freshly started process, so the child does
    // not inherit this process's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(parse({"--help"}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parse({"--version"}), testing::ExitedWithCode(0), "");
    // -h alone shows the help; with other options it means human-readable output, as the
    // derived-settings table shows.
    EXPECT_EXIT(parse({"-h"}), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(parse({"--daemon", "--help"}), testing::ExitedWithCode(0), "");
    // --sender without --server is a usage error with exit code 1.
    EXPECT_EXIT(parse({"--sender", "a", "b"}), testing::ExitedWithCode(1), "Usage: tavro");
    EXPECT_EXIT(parse({"--daemon", "--bogus"}), testing::ExitedWithCode(1),
                "tavro: --bogus: unknown option \\(in daemon mode\\)");
    EXPECT_EXIT(parse({"--config=/x"}), testing::ExitedWithCode(1),
                "Daemon option\\(s\\) used without --daemon");
    std::string file = temp_file();
    // With --files-from, three words or a single word is a usage error.
    EXPECT_EXIT(parse({"--files-from=" + file, "a", "b", "c"}), testing::ExitedWithCode(1), "Usage: tavro");
    EXPECT_EXIT(parse({"--files-from=" + file, "a"}), testing::ExitedWithCode(1), "Usage: tavro");
    unlink(file.c_str());
}

// ---- refusals ----

struct refusal_case {
    // A space-separated list of option names, which may end in "*" to cover every option starting
    // with that name.
    const char *refuse;
    std::vector<std::string> args;
    const char *message; // nullptr: the parse succeeds
};

TEST_F(Options, RefusedOptionsFailWithTheRefusalMessage)
{
    // Notable rows: "delete*" allows --remove-source-files on a client but it is refused as
    // --delete on a sending server; refusing only delete-before leaves --delete usable, while
    // refusing both when-modes refuses it; "z" allows --compress-level=0; "x" allows --no-x but
    // "x*" refuses it; -a is refused through any option it implies, such as -t or -D; "no-iconv"
    // fails whenever no --iconv is given; extra spaces in the list are ignored.
    const refusal_case cases[] = {
        {"delete", {"-r", "--delete", "s", "d"}, "The server is configured to refuse --delete\n"},
        {"delete*",
         {"-r", "--delete-after", "s", "d"},
         "The server is configured to refuse --delete-after\n"},
        {"delete*", {"-r", "--remove-source-files", "s", "d"}, nullptr}, // not a sender
        {"delete",
         {"--server", "--sender", "--remove-source-files", "."},
         "The server is configured to refuse --delete\n"},
        {"delete-before", {"-r", "--delete", "s", "d"}, nullptr},
        {"delete-before delete-during",
         {"-r", "--delete", "s", "d"},
         "The server is configured to refuse --delete-before\n"},
        {"z", {"-z", "s", "d"}, "The server is configured to refuse --compress (-z)\n"},
        {"z", {"--compress", "s", "d"}, "The server is configured to refuse --compress (-z)\n"},
        {"z", {"--compress-level=3", "s", "d"}, "The server is configured to refuse --compress (-z)\n"},
        {"z", {"--compress-level=0", "s", "d"}, nullptr},
        {"x", {"-x", "s", "d"}, "The server is configured to refuse --one-file-system (-x)\n"},
        {"x", {"--no-x", "s", "d"}, nullptr},
        {"x*", {"--no-x", "s", "d"}, "The server is configured to refuse --no-x (-x)\n"},
        {"x*", {"--xattrs", "s", "d"}, "The server is configured to refuse --xattrs (-X)\n"},
        {"a", {"-a", "s", "d"}, "The server is configured to refuse --archive (-a)\n"},
        {"t", {"-a", "s", "d"}, "The server is configured to refuse --times (-t)\n"},
        {"D", {"-a", "s", "d"}, "The server is configured to refuse -D\n"},
        {"partial", {"-P", "s", "d"}, "The server is configured to refuse --partial\n"},
        {"progress", {"-P", "s", "d"}, "The server is configured to refuse --progress\n"},
        {"partial", {"--partial-dir=.", "s", "d"}, "The server is configured to refuse --partial\n"},
        {"partial", {"--inplace", "s", "d"}, "The server is configured to refuse --partial\n"},
        {"inplace", {"--append", "s", "d"}, "The server is configured to refuse --inplace\n"},
        {"motd", {"--motd", "s", "d"}, "The server is configured to refuse --motd\n"},
        {"no-iconv", {"s", "d"}, "The server is configured to refuse --no-iconv\n"},
        {"no-iconv", {"--iconv=utf8", "s", "d"}, nullptr},
        {"nothing-matches-this", {"s", "d"}, nullptr},
        {"  perms   owner ", {"-o", "s", "d"}, "The server is configured to refuse --owner (-o)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.refuse) + " / " + c.args[0]);
        SetUp();
        // Set after SetUp, since SetUp clears the refusal text.
        module_refuse_text = c.refuse;
        int rc = parse(c.args);
        if (c.message) {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(option_error_text, c.message);
        } else {
            EXPECT_EQ(rc, 1) << option_error_text;
        }
    }
}

TEST_F(Options, RefusalFieldsRecordTheirRows)
{
    // A wildcard row marks every matching refusal field and leaves the others, such as partial, at
    // zero.
    apply_refused_options("delete*");
    EXPECT_NE(refused_delete, 0);
    EXPECT_NE(refused_delete_before, 0);
    EXPECT_NE(refused_delete_during, 0);
    EXPECT_EQ(refused_partial, 0);

    reset_option_settings();
    apply_refused_options("delete-during");
    // With delete-during refused, a plain --delete chooses delete_before instead.
    ASSERT_EQ(parse({"-r", "--delete", "s", "d"}), 1);
    EXPECT_EQ(opt.delete_before, 1);
    EXPECT_EQ(opt.delete_during, 0);

    reset_option_settings();
    apply_refused_options("delete-before");
    ASSERT_EQ(parse({"-r", "--delete", "s", "d"}), 1);
    // With delete-before refused, the choice goes to delete_during.
    EXPECT_EQ(opt.delete_during, 1);
    EXPECT_EQ(opt.delete_before, 0);

    // A reset gives back the untouched table.
    reset_option_settings();
    EXPECT_EQ(refused_delete, 0);
    ASSERT_EQ(parse({"-r", "--delete", "s", "d"}), 1);
}

TEST_F(Options, DaemonProcessRefusesLogFileAndUnconfiguredIconv)
{
    proc_set_is_daemon(1);
    // A daemon process refuses --log-file from a client with the refusal message.
    EXPECT_EQ(parse({"--server", "--log-file=/tmp/x", "."}), 0);
    EXPECT_STREQ(option_error_text, "The server is configured to refuse --log-file\n");

    SetUp();
    proc_set_is_daemon(1);
    // --iconv is refused unless the module sets a charset, as the next case shows.
    EXPECT_EQ(parse({"--server", "--iconv=utf8", "."}), 0);
    EXPECT_STREQ(option_error_text, "The server is configured to refuse --iconv\n");

    SetUp();
    proc_set_is_daemon(1);
    module_charset_text = "utf8";
    EXPECT_EQ(parse({"--server", "--iconv=utf8", "."}), 1) << option_error_text;
}

TEST_F(Options, DaemonRulesRejectPathsOnAReceivingServer)
{
    // The module rule excludes the directory /secret/, and on a receiving server a --temp-dir
    // inside it rejects the whole option set.
    parse_filter_rules(&module_rules, "- /secret/", 0, 0);
    proc_set_is_server(1);
    EXPECT_EQ(parse({"--server", "--temp-dir=secret", "."}), 0);
    EXPECT_STREQ(option_error_text, "Your options have been rejected by the server.\n");

    SetUp();
    parse_filter_rules(&module_rules, "- /secret/", 0, 0);
    proc_set_is_server(1);
    EXPECT_EQ(parse({"--server", "--temp-dir=public", "."}), 1) << option_error_text;

    SetUp();
    parse_filter_rules(&module_rules, "- /secret/", 0, 0);
    proc_set_is_server(1);
    // An empty --exclude-from value is rejected the same way.
    EXPECT_EQ(parse({"--server", "--exclude-from=", "."}), 0);
    EXPECT_STREQ(option_error_text, "Your options have been rejected by the server.\n");
}

TEST_F(Options, SanitizedPathsStayInsideTheModule)
{
    sanitize_paths = 1;
    proc_set_is_server(1);
    // With sanitize_paths on a server, path options and arguments are confined: "/tmp/../x"
    // becomes "x", "../../bk" becomes "bk/" and "../../etc" becomes "etc".
    ASSERT_EQ(parse({"--server", "--temp-dir=/tmp/../x", "--backup-dir=../../bk", "../../etc", "dst"}), 1)
        << option_error_text;
    ASSERT_EQ(rest_.size(), 2u);
    EXPECT_EQ(rest_[0], "etc");
    EXPECT_EQ(rest_[1], "dst");
    EXPECT_STREQ(opt.temp_dir, "x");
    EXPECT_STREQ(opt.backup_dir, "bk/");
    sanitize_paths = 0;
}

// ---- size arguments and format escapes ----

TEST(ParseSizeArg, UnitsBasesAndAdjustments)
{
    // The unit letter is the default for a bare number: "10" with 'k' is 10240, while an explicit
    // "b" keeps 10 bytes.
    struct {
        const char *in;
        char unit;
        int64_t want;
        const char *rewritten; // nullptr: argument untouched
    } cases[] = {
        {"1.5k", 'b', 1536, nullptr},
        {"1kb", 'b', 1000, "1000"},
        {"1KB", 'b', 1000, "1000"},
        {"1kib", 'b', 1024, nullptr},
        {"1k+1", 'b', 1025, "1025"},
        {"1k-1", 'b', 1023, "1023"},
        {"2M", 'b', 2097152, nullptr},
        {"1g", 'b', 1073741824, nullptr},
        {"1GB", 'b', 1000000000, "1000000000"},
        {"10", 'b', 10, nullptr},
        {"10", 'k', 10240, nullptr},
        {"10b", 'k', 10, nullptr},
        {"1.5", 'b', 1, nullptr},
        {"0.5k", 'b', 512, nullptr},
        {"1x", 'b', -1, nullptr},
        {"1k+2", 'b', -1, nullptr},
        {"1kbx", 'b', -1, nullptr},
        {"1k1", 'b', -1, nullptr},
        {"1e3", 'b', -1, nullptr},
        {"0", 'b', 0, nullptr},
        {"", 'b', 0, nullptr},
        {"99999999999999g", 'b', -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const char *arg = c.in;
        // The argument is passed by address so parse_size_arg can replace it; an untouched
        // argument is checked by pointer identity.
        EXPECT_EQ(parse_size_arg(&arg, c.unit), c.want);
        if (c.rewritten)
            EXPECT_STREQ(arg, c.rewritten);
        else
            EXPECT_EQ(arg, c.in);
    }
}

TEST(FormatHasEscape, FindsTheLetterAfterPercentFlags)
{
    struct {
        const char *fmt;
        char letter;
        // Per the rows, an escape is "%", an optional single "-", optional digits and then the
        // letter; "%--i", "%5-i" and a trailing "%" find nothing.
        bool want;
    } cases[] = {
        {"%i %n%L", 'i', true},   {"%i %n%L", 'L', true}, {"%i %n%L", 'o', false}, {"%-10n", 'n', true},
        {"%10i", 'i', true},      {"%-i", 'i', true},     {"%--i", 'i', false},    {"%5-i", 'i', false},
        {"i n o", 'i', false},    {"%", 'i', false},      {"abc%", 'c', false},    {"%10", 'i', false},
        {"%b and %c", 'c', true}, {"", 'i', false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(format_has_escape(c.fmt, c.letter), c.want);
    }
}

// ---- help and version texts ----

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(HelpText, VersionBlock)
{
    testing::internal::CaptureStdout();
    // Level 2 prints the version block to standard output, captured here.
    print_version(2); // information
    std::string out = testing::internal::GetCapturedStdout();
    auto lines = lines_of(out);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "tavro  version 3.0.3pre1  protocol version 30");
    EXPECT_EQ(lines[1], "Capabilities:");
    EXPECT_EQ(lines[2], "    64-bit files, 64-bit inums, 32-bit timestamps, 64-bit long ints,");
    // The capability lines come from the live table (its truth is checked
    // end to end against what the binary does).
    char text[160];
    format_capability_line(capability_table(), 1, text, sizeof text);
    EXPECT_EQ(lines[3], text);
    format_capability_line(capability_table(), 2, text, sizeof text);
    EXPECT_EQ(lines[4], text);
    // An empty line ends the block after the two capability lines.
    EXPECT_EQ(lines[5], "");
}

// Fields per row: name, present or not, output line, and a flag; the rows show that a row with the
// flag false appears only when the capability is missing, as "no daemon".
struct capability_case {
    const char *what;
    std::vector<capability> rows;
    const char *line1, *line2;
};

class CapabilityLines : public testing::TestWithParam<capability_case> {};

TEST_P(CapabilityLines, NameMissingOnesWithNo)
{
    const auto &c = GetParam();
    char text[160];
    // The return value is the length of the formatted text, here compared with the expected line.
    EXPECT_EQ(format_capability_line(c.rows, 1, text, sizeof text), strlen(c.line1));
    EXPECT_STREQ(text, c.line1);
    format_capability_line(c.rows, 2, text, sizeof text);
    EXPECT_STREQ(text, c.line2);
}

// A complete build prints the classic block: every capability present but
// symlink times, and no word about the daemon.
const capability_case capability_cases[] = {
    {"complete",
     {{"socketpairs", true, 1, true},
      {"hardlinks", true, 1, true},
      {"symlinks", true, 1, true},
      {"IPv6", true, 1, true},
      {"batchfiles", true, 1, true},
      {"inplace", true, 1, true},
      {"append", true, 2, true},
      {"ACLs", true, 2, true},
      {"xattrs", true, 2, true},
      {"iconv", true, 2, true},
      {"symtimes", false, 2, true},
      {"daemon", true, 2, false}},
     "    socketpairs, hardlinks, symlinks, IPv6, batchfiles, inplace,",
     "    append, ACLs, xattrs, iconv, no symtimes"},
    {"gaps",
     {{"socketpairs", true, 1, true},
      {"hardlinks", false, 1, true},
      {"batchfiles", false, 1, true},
      {"ACLs", false, 2, true},
      {"symtimes", false, 2, true},
      {"daemon", false, 2, false}},
     "    socketpairs, no hardlinks, no batchfiles,",
     "    no ACLs, no symtimes, no daemon"},
};
// Each case is named by its "what" field in the test output.
INSTANTIATE_TEST_SUITE_P(Table, CapabilityLines, testing::ValuesIn(capability_cases),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(CapabilityLineBuffer, LongLineIsCutButTerminated)
{
    char text[12];
    // Like snprintf, the return is the full length even when the buffer is too small: the text is
    // cut to 11 characters plus the terminating null.
    size_t len = format_capability_line(capability_table(), 1, text, sizeof text);
    EXPECT_GT(len, sizeof text);
    EXPECT_EQ(strlen(text), sizeof text - 1);
}

TEST(HelpText, OptionLinesUseATwentyNineColumnField)
{
    testing::internal::CaptureStdout();
    usage(2);
    std::string out = testing::internal::GetCapturedStdout();
    auto lines = lines_of(out);
    size_t opts = 0;
    // The option lines lie between the "Options" header and the two closing lines.
    while (opts < lines.size() && lines[opts] != "Options")
        opts++;
    ASSERT_LT(opts, lines.size());
    ASSERT_GE(lines.size(), opts + 3);
    EXPECT_EQ(lines[lines.size() - 2],
              "Use \"tavro --daemon --help\" to see the daemon-mode command-line options.");
    EXPECT_EQ(lines.back(), "Please see the tavro(1) and tavrod.conf(5) man pages for full documentation.");

    // The cast makes the offset a signed value for iterator arithmetic.
    std::vector<std::string> option_lines(lines.begin() + (long)opts + 1, lines.end() - 2);
    EXPECT_EQ(option_lines.front(), " -v, --verbose               increase verbosity");
    EXPECT_EQ(option_lines.back(),
              "(-h) --help                  show this help (-h works with no other options)");
    // Every option line, continuation lines included, has a space at index 28 and text from index
    // 29, so the description column starts at 29.
    for (const auto &l : option_lines) {
        SCOPED_TRACE(l);
        ASSERT_GT(l.size(), 30u);
        EXPECT_EQ(l[28], ' ');
        EXPECT_NE(l[29], ' ');
    }
    bool saw_suffix = false, saw_f_repeat = false;
    // The -F description continues on the next line, indented to the same column.
    for (size_t i = 0; i < option_lines.size(); i++) {
        if (option_lines[i] == "     --suffix=SUFFIX         set backup suffix (default ~ w/o --backup-dir)")
            saw_suffix = true;
        if (option_lines[i] == " -F                          same as --filter='dir-merge /.tavro-filter'" &&
            i + 1 < option_lines.size() &&
            option_lines[i + 1] == "                             repeated: --filter='- .tavro-filter'")
            saw_f_repeat = true;
    }
    EXPECT_TRUE(saw_suffix);
    EXPECT_TRUE(saw_f_repeat);
    EXPECT_NE(out.find("Usage: tavro [OPTION]... SRC [SRC]... DEST\n"), std::string::npos);
}

} // namespace
