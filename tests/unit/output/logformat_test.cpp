// Per-file output: escapes, the itemized-change string and mode strings.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/logformat.h"
#include "support/util.h"
#include "wire/compat.h"

namespace {

// Settings the formatting reads; saved and given known values per test.
class LogFormat : public ::testing::Test {
  protected:
    // stats_counters is saved because ByteCountsByDirection changes it. The preserve flags are set
    // so %U and %G print the ids and not DEFAULT.
    void SetUp() override
    {
        s_stats = stats_counters;
        reset_settings();
        reset_process_state();
        settings_rw().preserve_times = 1;
        settings_rw().preserve_uid = 1;
        settings_rw().preserve_gid = 1;
        item = log_item{};
        item.name = "dir/file.txt";
        item.mode = S_IFREG | 0644;
        item.length = 12345;
        item.modtime = 1000000000;
        item.uid = 1000;
        item.gid = 100;
    }
    void TearDown() override
    {
        reset_settings();
        reset_process_state();
        stats_counters = s_stats;
        log_client_addr_hook = nullptr;
        log_module_name_hook = nullptr;
        peer_sets_symlink_times = 0;
    }
    std::string fmt(const char *format, int iflags = 0, const char *fname = nullptr,
                    const char *hlink = nullptr, const stats_counters_rec *initial = nullptr,
                    const char *op = "recv")
    {
        // format_log_line returns the length. The checks make sure it matches strlen and that the
        // line ends in '\n', which is stripped before comparing.
        char buf[5120];
        int len = format_log_line(buf, sizeof buf, format, op, &item, fname, initial, iflags, hlink);
        EXPECT_EQ(len, static_cast<int>(strlen(buf)));
        std::string s(buf, len);
        EXPECT_EQ(s.back(), '\n');
        s.pop_back();
        return s;
    }
    log_item item;
    stats_counters_rec s_stats;
};

struct itemize_case {
    int iflags;
    mode_t mode;
    const char *op;
    int local;
    int times;
    const char *text;
};

class Itemize : public LogFormat, public ::testing::WithParamInterface<itemize_case> {};

TEST_P(Itemize, ChangeString)
{
    const itemize_case &c = GetParam();
    proc_set_local_copy(c.local);
    settings_rw().preserve_times = c.times;
    // 11 flag characters plus the terminating NUL.
    char buf[12];
    itemize_string(buf, c.iflags, c.mode, c.op);
    EXPECT_STREQ(buf, c.text) << "iflags 0x" << std::hex << c.iflags;
}

constexpr mode_t REG = S_IFREG | 0644, DIR_ = S_IFDIR | 0755, LNK = S_IFLNK | 0777;
// First character: '>' for a transfer on "recv", '<' on "send" (but '>' for a local copy), '.' for
// no transfer, 'h' or 'c' for local changes, '*' followed by "deleting" for deletes. Second
// character: the file type (f, d, L, D, S). The remaining nine are '+' when new, '?' for missing
// data, one letter per reported attribute and '.' otherwise, or spaces when nothing is transferred
// or reported. 'T' replaces 't' when preserve_times is 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Itemize,
    ::testing::Values(
        itemize_case{IT_TRANSFER | IT_IS_NEW, REG, "recv", 0, 1, ">f+++++++++"},
        itemize_case{IT_TRANSFER | IT_REPORT_SIZE | IT_REPORT_TIME, REG, "recv", 0, 1, ">f.st......"},
        itemize_case{IT_REPORT_TIME, DIR_, "recv", 0, 1, ".d..t......"},
        itemize_case{0, REG, "recv", 0, 1, ".f         "},
        itemize_case{IT_DELETED | IT_TRANSFER, REG, "del.", 0, 1, "*deleting  "},
        itemize_case{IT_TRANSFER | IT_REPORT_CHANGE, REG, "send", 0, 1, "<fc........"},
        itemize_case{IT_TRANSFER | IT_REPORT_TIME, REG, "send", 1, 1, ">f..t......"}, // local copy
        itemize_case{IT_REPORT_TIME, REG, "recv", 0, 0, ".f..T......"},
        itemize_case{IT_LOCAL_CHANGE | IT_XNAME_FOLLOWS, REG, "recv", 0, 1, "hf         "},
        itemize_case{IT_LOCAL_CHANGE | IT_IS_NEW, LNK, "recv", 0, 1, "cL+++++++++"},
        itemize_case{IT_TRANSFER | IT_MISSING_DATA, REG, "recv", 0, 1, ">f?????????"},
        itemize_case{IT_TRANSFER | IT_REPORT_CHANGE | IT_REPORT_SIZE | IT_REPORT_TIME | IT_REPORT_PERMS |
                         IT_REPORT_OWNER | IT_REPORT_GROUP | IT_REPORT_ATIME | IT_REPORT_ACL |
                         IT_REPORT_XATTR,
                     REG, "recv", 0, 1, ">fcstpoguax"},
        itemize_case{IT_REPORT_PERMS, S_IFCHR | 0600, "recv", 0, 1, ".D...p....."},
        itemize_case{IT_REPORT_OWNER, S_IFIFO | 0600, "recv", 0, 1, ".S....o...."},
        itemize_case{IT_REPORT_GROUP, S_IFSOCK | 0600, "recv", 0, 1, ".S.....g..."},
        // A symlink never shows a size, and its time shows 'T' when the
        // receiving side does not set symlink times.
        itemize_case{IT_REPORT_SIZE | IT_REPORT_TIME, LNK, "recv", 0, 1, ".L..T......"},
        // Transfer flag alone keeps the dots (Y is not '.').
        itemize_case{IT_TRANSFER, REG, "recv", 0, 1, ">f........."}));

TEST_F(LogFormat, SymlinkTimeWhenPeerSetsThem)
{
    char buf[12];
    proc_set_am_sender(1);
    peer_sets_symlink_times = 1;
    // As sender, with the peer setting symlink times, a symlink time shows 't'. Adding
    // IT_REPORT_SIZE turns it back to 'T'.
    itemize_string(buf, IT_REPORT_TIME, LNK, "send");
    EXPECT_STREQ(buf, ".L..t......");
    itemize_string(buf, IT_REPORT_TIME | IT_REPORT_SIZE, LNK, "send");
    EXPECT_STREQ(buf, ".L..T......");
}

struct mode_case {
    mode_t mode;
    const char *text;
};

class ModeString : public ::testing::TestWithParam<mode_case> {};

TEST_P(ModeString, LsStyle)
{
    // Ten mode characters plus NUL.
    char buf[11];
    mode_string(buf, GetParam().mode);
    EXPECT_STREQ(buf, GetParam().text);
}

// A set-id or sticky bit shows lowercase (s, t) when the matching execute bit is set and uppercase
// (S, T) when it is not.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeString,
    ::testing::Values(mode_case{S_IFREG | 0755, "-rwxr-xr-x"}, mode_case{S_IFDIR | 0755, "drwxr-xr-x"},
                      mode_case{S_IFREG | 04755, "-rwsr-xr-x"}, mode_case{S_IFREG | 04644, "-rwSr--r--"},
                      mode_case{S_IFDIR | 02750, "drwxr-s---"}, mode_case{S_IFDIR | 02740, "drwxr-S---"},
                      mode_case{S_IFDIR | 01777, "drwxrwxrwt"}, mode_case{S_IFDIR | 01776, "drwxrwxrwT"},
                      mode_case{S_IFLNK | 0777, "lrwxrwxrwx"}, mode_case{S_IFIFO | 0600, "prw-------"},
                      mode_case{S_IFCHR | 0620, "crw--w----"}, mode_case{S_IFBLK | 0660, "brw-rw----"},
                      mode_case{S_IFSOCK | 0755, "srwxr-xr-x"}, mode_case{S_IFREG, "----------"}));

TEST_F(LogFormat, BasicEscapes)
{
    EXPECT_EQ(fmt("%n"), "dir/file.txt");
    EXPECT_EQ(fmt("%l"), "12345");
    // %B is the nine permission characters without the type letter. For a regular file with no
    // hard-link name, %L is empty.
    EXPECT_EQ(fmt("%B"), "rw-r--r--");
    EXPECT_EQ(fmt("%U %G"), "1000 100");
    EXPECT_EQ(fmt("%o"), "recv");
    EXPECT_EQ(fmt("[%i] %n%L", IT_TRANSFER | IT_IS_NEW), "[>f+++++++++] dir/file.txt");
    EXPECT_EQ(fmt("%p"), std::to_string(getpid()));
    EXPECT_EQ(fmt("no escapes at all"), "no escapes at all");
}

TEST_F(LogFormat, WidthAndJustification)
{
    EXPECT_EQ(fmt("%10l|"), "     12345|");
    EXPECT_EQ(fmt("%-10l|"), "12345     |");
    EXPECT_EQ(fmt("%-15n|"), "dir/file.txt   |");
    EXPECT_EQ(fmt("%15n|"), "   dir/file.txt|");
    EXPECT_EQ(fmt("%6U|"), "  1000|");
    EXPECT_EQ(fmt("%-8G|"), "100     |");
    // An overlong width or precision leaves the escape alone.
    EXPECT_EQ(fmt("%00000000000000000000000001n"), "%00000000000000000000000001n");
}

TEST_F(LogFormat, UnknownAndUnavailableEscapesStay)
{
    // "%%" is not collapsed to one '%', and a lone trailing '%' is kept as is.
    EXPECT_EQ(fmt("%%"), "%%");
    EXPECT_EQ(fmt("%q %a %h %m %P %u"), "%q %a %h %m %P %u");
    EXPECT_EQ(fmt("100%"), "100%");
    log_client_addr_hook = [] { return "127.0.0.1"; };
    log_module_name_hook = [] { return "mod"; };
    // %a and %m expand only once their hooks are set; %h stays literal even then.
    EXPECT_EQ(fmt("%a %m %h"), "127.0.0.1 mod %h");
}

TEST_F(LogFormat, IdsFollowPreserveSettings)
{
    settings_rw().preserve_gid = 0;
    // The group prints as DEFAULT when preserve_gid is 0 or the item has skip_group set, and width
    // padding still applies; with preserve_uid 0, %U prints 0.
    EXPECT_EQ(fmt("%G"), "DEFAULT");
    settings_rw().preserve_gid = 1;
    item.skip_group = true;
    EXPECT_EQ(fmt("%G"), "DEFAULT");
    EXPECT_EQ(fmt("%9G|"), "  DEFAULT|");
    settings_rw().preserve_uid = 0;
    EXPECT_EQ(fmt("%U"), "0");
}

TEST_F(LogFormat, NamesOfDirectoriesAndOverrides)
{
    item.mode = S_IFDIR | 0755;
    item.name = "sub";
    // Directories get a trailing '/', also when the name comes from fname.
    EXPECT_EQ(fmt("%n"), "sub/");
    EXPECT_EQ(fmt("%n", 0, "other"), "other/");
    item.mode = S_IFREG | 0644;
    EXPECT_EQ(fmt("%n", 0, "other"), "other");
}

TEST_F(LogFormat, LinkSuffix)
{
    item.mode = S_IFLNK | 0777;
    item.link_target = "../target";
    // A symlink adds " -> target" and a hard-link name adds " => name".
    EXPECT_EQ(fmt("%n%L"), "dir/file.txt -> ../target");
    EXPECT_EQ(fmt("%n%L", 0, "given"), "given"); // an explicit name drops the target
    item.mode = S_IFREG | 0644;
    EXPECT_EQ(fmt("%n%L", 0, nullptr, "first/name"), "dir/file.txt => first/name");
    EXPECT_EQ(fmt("%L|"), "|");
    EXPECT_EQ(fmt("%5L|"), "         |"); // four spaces, then the padded empty value
}

TEST_F(LogFormat, ByteCountsByDirection)
{
    stats_counters.total_read = 500;
    stats_counters.total_written = 70;
    stats_counters_rec initial{};
    initial.total_read = 100;
    initial.total_written = 20;
    // Deltas from initial are 500 - 100 = 400 read and 70 - 20 = 50 written. A receiver's %b is
    // the read count; a sender's %b is the written count.
    EXPECT_EQ(fmt("%b %c", 0, nullptr, nullptr, &initial), "400 50");
    proc_set_am_sender(1);
    EXPECT_EQ(fmt("%b %c", 0, nullptr, nullptr, &initial, "send"), "50 400");
    EXPECT_EQ(fmt("%6b|", 0, nullptr, nullptr, &initial, "send"), "    50|");
}

TEST_F(LogFormat, FilePathEscape)
{
    item.name = "./x//y";
    // %f drops the leading "./" and collapses doubled slashes. For a sender it prefixes src_dir.
    EXPECT_EQ(fmt("%f"), "x/y");
    proc_set_am_sender(1);
    item.name = "a/b";
    item.src_dir = "/src/root";
    EXPECT_EQ(fmt("%f"), "src/root/a/b"); // one leading '/' removed
}

TEST_F(LogFormat, TimeEscapes)
{
    // %M is the item's modtime in timestamp form with spaces turned into '-'.
    std::string want = format_timestamp(item.modtime);
    for (char &ch : want)
        if (ch == ' ')
            ch = '-';
    EXPECT_EQ(fmt("%M"), want);
    EXPECT_EQ(want.find(' '), std::string::npos);
    std::string t = fmt("%t");
    // %t is the current time, so only its length is checked.
    EXPECT_EQ(t.size(), strlen("2001/09/09 01:46:40"));
}

TEST_F(LogFormat, OverlongFormatIsFatal)
{
    std::string big(4097, 'x');
    // EXPECT_EXIT runs the call in a child process. A 4096-byte format is accepted, while 4097
    // bytes ends the process with code 13 and this message.
    EXPECT_EXIT(fmt(big.c_str()), ::testing::ExitedWithCode(13), "log-format string is WAY too long!");
    std::string ok(4096, 'y');
    EXPECT_EQ(fmt(ok.c_str()), ok);
}

TEST_F(LogFormat, OverflowingExpansionIsFatal)
{
    // 3000 + 3000 bytes exceed the 5120-byte buffer. The message names %l, the escape whose
    // expansion overflows.
    EXPECT_EXIT(fmt("%3000n%3000l"), ::testing::ExitedWithCode(13),
                "buffer overflow expanding %l -- exiting");
}

// Deletions through the terminal path (a client).
class ReportDelete : public LogFormat {
  protected:
    void SetUp() override
    {
        LogFormat::SetUp();
        // These four settings are saved here and restored in TearDown, after the tests change
        // them.
        s_verbose = opt.verbose, s_out = opt.out_format, s_has = opt.out_format_has_o_or_i,
        s_lff = opt.log_file_format;
        settings_rw().verbose = 1;
        settings_rw().out_format = nullptr;
        settings_rw().out_format_has_o_or_i = 0;
        settings_rw().log_file_format = nullptr;
    }
    void TearDown() override
    {
        settings_rw().verbose = s_verbose, settings_rw().out_format = s_out,
        settings_rw().out_format_has_o_or_i = s_has, settings_rw().log_file_format = s_lff;
        LogFormat::TearDown();
    }
    static std::string capture(const char *fname, mode_t mode)
    {
        testing::internal::CaptureStdout();
        report_delete(fname, mode);
        // Flushing makes sure report_delete's buffered output is captured.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    int s_verbose, s_has;
    const char *s_out, *s_lff;
};

TEST_F(ReportDelete, PlainDeletingLine)
{
    // With verbose and no format, a delete prints "deleting " and the name, with '/' added for
    // directories.
    EXPECT_EQ(capture("gone.txt", S_IFREG | 0644), "deleting gone.txt\n");
    EXPECT_EQ(capture("olddir", S_IFDIR | 0755), "deleting olddir/\n");
}

TEST_F(ReportDelete, ItemizedFormat)
{
    settings_rw().out_format = "%i %n%L";
    settings_rw().out_format_has_o_or_i = 1;
    // %i gives the 11-character "*deleting  " and %o gives "del.".
    EXPECT_EQ(capture("gone.txt", S_IFREG | 0644), "*deleting   gone.txt\n");
    settings_rw().out_format = "%o:%n";
    EXPECT_EQ(capture("gone.txt", S_IFREG | 0644), "del.:gone.txt\n");
}

TEST_F(ReportDelete, QuietWithoutVerboseOrFormat)
{
    settings_rw().verbose = 0;
    // With verbose 0 and no output format, nothing is printed.
    EXPECT_EQ(capture("gone.txt", S_IFREG | 0644), "");
}

} // namespace
