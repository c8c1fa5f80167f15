// Number formatting, progress lines and the end-of-run summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <sys/time.h>

#include "support/process.h"
#include "support/settings.h"
#include "output/progress.h"

namespace {

// One table row: the human_readable level to set, the value to format and the exact text num_text
// must return.
struct num_case {
    int hr;
    int64_t value;
    const char *text;
};

class NumText : public ::testing::TestWithParam<num_case> {};

TEST_P(NumText, Formats)
{
    const num_case &c = GetParam();
    // Settings are process-wide, so they are reset both before and after the call; otherwise this
    // row's level would leak into later rows and tests.
    reset_settings();
    settings_rw().human_readable = c.hr;
    std::string got = num_text(c.value);
    reset_settings();
    EXPECT_EQ(got, c.text) << "value " << c.value << " at -h level " << c.hr;
}

// The unit step is strict. At level 1 the divisor is 1000, so 1000 stays "1000" and 1001 becomes
// "1.00K". 1000000 is not above 1000*1000, so it is still shown as "1000.00K". At level 2 the
// divisor is 1024, so 1025 gives "1.00K" and 1048577 gives "1.00M". Level 3 matches level 2.
INSTANTIATE_TEST_SUITE_P(Table, NumText,
                         ::testing::Values(num_case{0, 0, "0"}, num_case{1, 0, "0"}, num_case{2, 0, "0"},
                                           num_case{0, 123456789012LL, "123456789012"},
                                           num_case{2, 1024, "1024"}, // comparisons are strict
                                           num_case{2, 1025, "1.00K"}, num_case{1, 1000, "1000"},
                                           num_case{1, 1001, "1.00K"}, num_case{1, 1000000, "1000.00K"},
                                           num_case{1, 1000001, "1.00M"}, num_case{2, 1048577, "1.00M"},
                                           num_case{1, 2500000000LL, "2.50G"},
                                           num_case{2, 1073741825LL, "1.00G"},
                                           num_case{3, 1025, "1.00K"})); // levels above 2 use binary units

// num_text hands back pointers into a rotation of four buffers. Four results can be held at once,
// for example as arguments of one printf, and a fifth call overwrites the first.
TEST(NumTextBuffers, FourResultsStayAlive)
{
    reset_settings();
    const char *a = num_text(1), *b = num_text(22), *c = num_text(333), *d = num_text(4444);
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(b, "22");
    EXPECT_STREQ(c, "333");
    EXPECT_STREQ(d, "4444");
    const char *e = num_text(55555);
    // This compares pointers, not text. Equality shows the fifth call wrote into the buffer that a
    // still points to.
    EXPECT_EQ(e, a); // the fifth reuses the first buffer
}

// Like num_case, but for fnum_text, with the number of decimals to print.
struct fnum_case {
    int hr;
    double value;
    int decimals;
    const char *text;
};

class FnumText : public ::testing::TestWithParam<fnum_case> {};

TEST_P(FnumText, Formats)
{
    const fnum_case &c = GetParam();
    reset_settings();
    settings_rw().human_readable = c.hr;
    std::string got = fnum_text(c.value, c.decimals);
    reset_settings();
    EXPECT_EQ(got, c.text);
}

// 2048000 at level 1 is 2048000/1000/1000 = 2.048, printed as "2.05M". At level 2 it is
// 2048000/1048576 = 1.953, printed as "1.95M". 999.5 at level 1 is below the step and keeps one
// decimal, unscaled.
INSTANTIATE_TEST_SUITE_P(Table, FnumText,
                         ::testing::Values(fnum_case{0, 12.5, 2, "12.50"}, fnum_case{1, 2048000, 2, "2.05M"},
                                           fnum_case{2, 2048000, 2, "1.95M"}, fnum_case{1, 999.5, 1, "999.5"},
                                           fnum_case{0, 0, 2, "0.00"}));

// Progress state and counters are process-wide: each test starts clean.
class Progress : public ::testing::Test {
  protected:
    // Saves the real counters for TearDown and clears the start point, every history sample, both
    // ring positions, the entry index and the open-line flag. Tests can then seed
    // progress_history[0] directly as the oldest sample.
    void SetUp() override
    {
        save_stats = stats_counters;
        progress_start = progress_point{};
        for (auto &h : progress_history)
            h = progress_point{};
        newest_hpos = oldest_hpos = 0;
        current_entry_index = 0;
        progress_line_open = 0;
        reset_settings();
        reset_process_state();
    }
    // Restores the saved counters. History and ring positions are not restored here because the
    // next SetUp clears them.
    void TearDown() override
    {
        stats_counters = save_stats;
        reset_settings();
        reset_process_state();
        progress_start = progress_point{};
        progress_line_open = 0;
    }
    // stdout is flushed before the captured text is collected, so that anything still buffered in
    // stdio is included.
    static std::string capture(const std::function<void()> &fn)
    {
        testing::internal::CaptureStdout();
        fn();
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Copy of stats_counters taken in SetUp, because tests overwrite counts such as num_files.
    stats_counters_rec save_stats;
};

// Start at t=100 and now=102 gives 2048000 bytes over 2 s = 1024000 B/s, shown as 1000.00kB/s
// (divided by 1024). The last argument 1 marks the final line. It shows elapsed time, xfer#2 from
// num_transferred_files, and to-check=6/10 for 10 files at entry index 3. It ends with '\n' and
// closes the line.
TEST_F(Progress, FinalLineShowsRateTimeAndCounts)
{
    stats_counters.num_files = 10;
    stats_counters.num_transferred_files = 2;
    current_entry_index = 3;
    progress_start = progress_point{{100, 0}, 0};
    struct timeval now = {102, 0};
    std::string out = capture([&] { print_progress_line(2048000, 2048000, &now, 1); });
    EXPECT_EQ(out, "     2048000 100% 1000.00kB/s    0:00:02 (xfer#2, to-check=6/10)\n");
    EXPECT_EQ(progress_line_open, 0);
}

// The rate comes from the oldest history sample: 1048576 bytes in 1 s is 1024.00kB/s. The
// remaining 3145728 bytes at that rate take 3 s, so the time shown is 0:00:03. The line ends with
// '\r' and stays open for the next update.
TEST_F(Progress, IntermediateLineEstimatesRemainingAndStaysOpen)
{
    progress_history[0] = progress_point{{100, 0}, 0};
    struct timeval now = {101, 0};
    std::string out = capture([&] { print_progress_line(1048576, 4194304, &now, 0); });
    EXPECT_EQ(out, "     1048576  25% 1024.00kB/s    0:00:03\r");
    EXPECT_EQ(progress_line_open, 1);
}

// 2097152 B/s crosses into MB/s and 2147483648 B/s into GB/s, each with 1 s left. The same sample
// at t=100 is reused because capture does not touch history.
TEST_F(Progress, RateUnitsAndUnknownTime)
{
    progress_history[0] = progress_point{{100, 0}, 0};
    struct timeval now = {101, 0};
    std::string mb = capture([&] { print_progress_line(2097152, 4194304, &now, 0); });
    EXPECT_EQ(mb, "     2097152  50%    2.00MB/s    0:00:01\r");
    std::string gb = capture([&] { print_progress_line(2147483648LL, 4294967296LL, &now, 0); });
    EXPECT_EQ(gb, "  2147483648  50%    2.00GB/s    0:00:01\r");
    // Falling behind the oldest sample gives a negative rate: time unknown.
    progress_history[0].offset = 5000;
    // The sample offset 5000 is ahead of the current offset 1000, which makes the rate negative.
    std::string neg = capture([&] { print_progress_line(1000, 10000, &now, 0); });
    EXPECT_NE(neg.find("  ??:??:??\r"), std::string::npos) << neg;
}

// A zero total is reported as 100% complete rather than 0%.
TEST_F(Progress, EmptyFileIsComplete)
{
    struct timeval now = {100, 0};
    std::string out = capture([&] { print_progress_line(0, 0, &now, 0); });
    EXPECT_NE(out.find("   0 100% "), std::string::npos) << out;
}

// The first update sets progress_start and prints one '\r' line. The second falls within the same
// second and is suppressed. progress_finish prints the final line with a newline and clears both
// progress_start and the open-line flag.
TEST_F(Progress, UpdatesAreRateLimitedAndFinishEndsFile)
{
    stats_counters.num_files = 1;
    std::string out = capture([&] {
        progress_update(0, 1000);
        progress_update(500, 1000); // within a second of the first: no line
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 1) << out;
    EXPECT_NE(progress_start.time.tv_sec, 0);
    EXPECT_EQ(progress_line_open, 1);

    std::string fin = capture([&] { progress_finish(1000); });
    EXPECT_NE(fin.find("1000 100%"), std::string::npos) << fin;
    EXPECT_NE(fin.find("(xfer#"), std::string::npos);
    EXPECT_EQ(fin.back(), '\n');
    EXPECT_EQ(progress_start.time.tv_sec, 0);
    EXPECT_EQ(progress_line_open, 0);
}

// With the process marked as server, neither update nor finish writes anything to stdout.
TEST_F(Progress, NothingOnServer)
{
    proc_set_is_server(1);
    std::string out = capture([&] {
        progress_update(10, 100);
        progress_finish(100);
    });
    EXPECT_EQ(out, "");
}

// 10.900000 to 12.100000 is 1.2 s; the microsecond part borrows from the seconds, giving 1200 ms.
TEST_F(Progress, MsdiffCountsMilliseconds)
{
    struct timeval a = {10, 900000}, b = {12, 100000};
    EXPECT_EQ(msdiff(&a, &b), 1200u);
}

// Adds fixed counters for print_summary and saves the end-of-run byte totals, which Progress does
// not restore.
class Summary : public Progress {
  protected:
    void SetUp() override
    {
        Progress::SetUp();
        save_r = total_read_at_end, save_w = total_written_at_end;
        stats_counters = stats_counters_rec{};
        stats_counters.total_size = 1000000;
        stats_counters.total_transferred_size = 250000;
        stats_counters.literal_data = 200000;
        stats_counters.matched_data = 50000;
        stats_counters.flist_size = 345;
        stats_counters.flist_buildtime = 1234;
        stats_counters.flist_xfertime = 5;
        stats_counters.num_files = 12;
        stats_counters.num_transferred_files = 3;
        total_written_at_end = 200500;
        total_read_at_end = 1500;
        // Start 1000 and end 1002 give the elapsed time the summary rate is based on.
        proc_set_start_time(1000);
        proc_set_end_time(1002);
        settings_rw().stats = 1;
    }
    void TearDown() override
    {
        total_read_at_end = save_r, total_written_at_end = save_w;
        Progress::TearDown();
    }
    int64_t save_r, save_w;
};

TEST_F(Summary, StatsBlockForFixedCounters)
{
    std::string out = capture([] { print_summary(); });
    EXPECT_EQ(out, "\n"
                   "Number of files: 12\n"
                   "Number of files transferred: 3\n"
                   "Total file size: 1000000 bytes\n"
                   "Total transferred file size: 250000 bytes\n"
                   "Literal data: 200000 bytes\n"
                   "Matched data: 50000 bytes\n"
                   "File list size: 345\n"
                   "File list generation time: 1.234 seconds\n"
                   "File list transfer time: 0.005 seconds\n"
                   "Total bytes sent: 200500\n"
                   "Total bytes received: 1500\n"
                   "\n"
                   "sent 200500 bytes  received 1500 bytes  80800.00 bytes/sec\n"
                   "total size is 1000000  speedup is 4.95\n");
}

// At level 1, 1000000 is not above 1000*1000 and stays "1000.00K". 200500 becomes 200.50K, 1500
// becomes 1.50K and the rate 80800 becomes 80.80K.
TEST_F(Summary, HumanReadableNumbers)
{
    settings_rw().human_readable = 1;
    std::string out = capture([] { print_summary(); });
    EXPECT_NE(out.find("Total file size: 1000.00K bytes\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sent 200.50K bytes  received 1.50K bytes  80.80K bytes/sec\n"), std::string::npos)
        << out;
}

// Verbose without stats prints only a blank line and the two trailer lines. With stats but a zero
// build time, both time lines are left out and "Total bytes sent" follows the list size directly.
TEST_F(Summary, VerboseOnlyAndMissingBuildTime)
{
    settings_rw().stats = 0;
    settings_rw().verbose = 1;
    std::string out = capture([] { print_summary(); });
    EXPECT_EQ(out, "\nsent 200500 bytes  received 1500 bytes  80800.00 bytes/sec\n"
                   "total size is 1000000  speedup is 4.95\n");

    settings_rw().stats = 1;
    stats_counters.flist_buildtime = 0;
    out = capture([] { print_summary(); });
    EXPECT_EQ(out.find("File list generation time"), std::string::npos);
    EXPECT_EQ(out.find("File list transfer time"), std::string::npos);
    EXPECT_NE(out.find("File list size: 345\nTotal bytes sent"), std::string::npos) << out;
}

// dry_run stays set when write_batch becomes -1, so the BATCH ONLY suffix takes precedence over
// DRY RUN.
TEST_F(Summary, SuffixForDryRunAndBatchOnly)
{
    settings_rw().stats = 0;
    settings_rw().verbose = 1;
    settings_rw().dry_run = 1;
    std::string out = capture([] { print_summary(); });
    EXPECT_NE(out.find("speedup is 4.95 (DRY RUN)\n"), std::string::npos) << out;
    settings_rw().write_batch = -1;
    out = capture([] { print_summary(); });
    EXPECT_NE(out.find("speedup is 4.95 (BATCH ONLY)\n"), std::string::npos) << out;
}

// With both stats and verbose at 0, print_summary writes nothing, not even the leading blank line.
TEST_F(Summary, SilentWithoutVerboseOrStats)
{
    settings_rw().stats = 0;
    settings_rw().verbose = 0;
    EXPECT_EQ(capture([] { print_summary(); }), "");
}

} // namespace
