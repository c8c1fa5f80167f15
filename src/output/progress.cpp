/*
 * Tracks and prints transfer progress and end-of-run totals. progress_update samples the offset
 * and time at most once a second into a five-slot ring, and print_progress_line takes the rate
 * from the oldest sample. progress_finish prints the final line with the whole file's elapsed time
 * and clears progress_start, so the next file starts a fresh ring. num_text and fnum_text write
 * into four rotating static buffers, so up to four results can appear in one message.
 * print_summary and print_heap_report write the statistics and totals.
 */
#include "output/progress.h"

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

#include "flist/flist.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"

int64_t total_read_at_end = 0;
int64_t total_written_at_end = 0;

// A zero time means no file is in progress; progress_update uses it to tell a file's first update
// from later ones.
progress_point progress_start;
progress_point progress_history[5];
// Ring indexes into progress_history; after each advance, newest sits just before oldest.
int newest_hpos = 0, oldest_hpos = 0;
int current_entry_index = 0;
// -1 until the first update caches the process group used by the foreground check.
static int progress_pgrp = -1;
int progress_line_open = 0;

namespace {
constexpr int NUM_BUFS = 4;
constexpr int NUM_BUF_SIZE = 128;
// A fifth call overwrites the first result, so no more than four num_text results may be live at
// once.
char num_bufs[NUM_BUFS][NUM_BUF_SIZE];
unsigned num_buf_ndx = 0;

char *next_num_buf()
{
    num_buf_ndx = (num_buf_ndx + 1) % NUM_BUFS;
    return num_bufs[num_buf_ndx];
}

// Writes a whole line to the terminal without the writer first closing an
// open progress line: progress lines replace each other in place.
void emit_progress_text(const char *fmt_line)
{
    progress_line_open = 0;
    emit_msg(MC_CLIENT, "%s", fmt_line);
}
} // namespace

// Values strictly above a unit get two decimals and the unit letter. With human_readable 1,
// 1500000 gives "1.50M"; with 2, 1536 gives "1.50K"; exactly 1000 stays "1000".
const char *num_text(int64_t num)
{
    char *buf = next_num_buf();
    if (opt.human_readable) {
        double k, m, g;
        if (opt.human_readable == 1)
            k = 1000.0, m = 1000000.0, g = 1000000000.0;
        else
            k = 1024.0, m = 1048576.0, g = 1073741824.0;
        double v = static_cast<double>(num);
        char unit = 0;
        if (v > g)
            v /= g, unit = 'G';
        else if (v > m)
            v /= m, unit = 'M';
        else if (v > k)
            v /= k, unit = 'K';
        if (unit) {
            snprintf(buf, NUM_BUF_SIZE, "%.2f%c", v, unit);
            return buf;
        }
    }
    snprintf(buf, NUM_BUF_SIZE, "%lld", static_cast<long long>(num));
    return buf;
}

// Reuses the buffer num_text just chose. If num_text printed plain digits, the number is printed
// again with decimal_digits decimals, e.g. 512.25 with 2 gives "512.25". A unit result such as
// "1.50K" is returned as is.
const char *fnum_text(double num, int decimal_digits)
{
    const char *s = num_text(static_cast<int64_t>(num));
    size_t len = strlen(s);
    if (len && s[len - 1] >= '0' && s[len - 1] <= '9') {
        // Same rotating buffer, now with the decimals.
        char *buf = num_bufs[num_buf_ndx];
        snprintf(buf, NUM_BUF_SIZE, "%.*f", decimal_digits, num);
        return buf;
    }
    return s;
}

void note_current_entry(const file_entry *file, int ndx)
{
    if (!flist_cur) {
        current_entry_index = ndx;
        return;
    }
    if (opt.use_iconv && file) {
        int pos = file_list_search(flist_cur, file);
        // With iconv the entry's position is searched for in the current list instead of taken
        // from ndx.
        current_entry_index = pos + flist_cur->ndx_start - flist_cur->list_num;
    } else
        current_entry_index = ndx - flist_cur->list_num;
}

void print_progress_line(int64_t offset, int64_t size, const struct timeval *now, int is_last)
{
    // offset equal to size gives 100 without dividing, which also covers a zero-length file; 512
    // of 2048 gives 25.
    int pct = offset == size
                  ? 100
                  : static_cast<int>(100.0 * static_cast<double>(offset) / static_cast<double>(size));
    double rate, shown_time;
    if (is_last) {
        unsigned long diff = 0;
        if (progress_start.time.tv_sec || progress_start.time.tv_usec)
            diff = msdiff(&progress_start.time, now);
        if (!diff)
            diff = 1;
        // Over the whole file since progress_start, in kB/s: bytes*1000/ms/1024. For example,
        // 4194304 bytes in 2000 ms is 2048, later shown as "2.00MB/s". A zero diff becomes 1 ms to
        // avoid dividing by zero.
        rate = static_cast<double>(offset - progress_start.offset) * 1000.0 / diff / 1024.0;
        shown_time = diff / 1000.0;
    } else {
        const progress_point &oldest = progress_history[oldest_hpos];
        unsigned long diff = msdiff(&oldest.time, now);
        if (!diff)
            diff = 1;
        // Measured against the oldest ring sample, so the rate covers up to the last five samples;
        // the time shown is then the remaining bytes divided by that rate.
        rate = static_cast<double>(offset - oldest.offset) * 1000.0 / diff / 1024.0;
        shown_time = rate != 0.0 ? static_cast<double>(size - offset) / rate / 1000.0 : 0.0;
    }

    const char *units;
    if (rate > 1048576.0)
        rate /= 1048576.0, units = "GB/s";
    else if (rate > 1024.0)
        rate /= 1024.0, units = "MB/s";
    else
        units = "kB/s";

    char timebuf[64];
    if (shown_time < 0)
        snprintf(timebuf, sizeof timebuf, "  ??:??:??");
    else {
        // Whole seconds as h:mm:ss, e.g. 3725 gives "   1:02:05".
        long t = static_cast<long>(shown_time);
        snprintf(timebuf, sizeof timebuf, "%4d:%02d:%02d", static_cast<int>(t / 3600),
                 static_cast<int>((t / 60) % 60), static_cast<int>(t % 60));
    }

    char eol[128];
    // The final line ends with counts and a newline. Others end in "\r", so the next update
    // overwrites them; to-check counts the entries after the current one.
    if (is_last) {
        snprintf(eol, sizeof eol, " (xfer#%d, to-check=%d/%d)\n", stats_counters.num_transferred_files,
                 stats_counters.num_files - current_entry_index - 1, stats_counters.num_files);
    } else
        snprintf(eol, sizeof eol, "\r");

    char line[512];
    snprintf(line, sizeof line, "%12s %3d%% %7.2f%s %s%s", num_text(offset), pct, rate, units, timebuf, eol);
    emit_progress_text(line);
    // Set after printing because emit_progress_text clears the flag.
    progress_line_open = is_last ? 0 : 1;
}

void progress_update(int64_t offset, int64_t size)
{
    if (proc.is_server)
        return;
    if (progress_pgrp < 0)
        progress_pgrp = getpgrp();

    struct timeval now;
    gettimeofday(&now, nullptr);

    // Mid-file: updates within 1000 ms of the newest sample are dropped. Otherwise the oldest slot
    // is reused as the newest and oldest moves on.
    if (progress_start.time.tv_sec || progress_start.time.tv_usec) {
        if (msdiff(&progress_history[newest_hpos].time, &now) < 1000)
            return;
        newest_hpos = oldest_hpos;
        oldest_hpos = (oldest_hpos + 1) % 5;
        progress_history[newest_hpos] = progress_point{now, offset};
    } else {
        // On a file's first update, a newest sample older than 1.5 s starts timing now at this
        // offset; otherwise timing continues from that sample's time at offset 0. Every slot is
        // then filled so the oldest equals the start.
        if (msdiff(&progress_history[newest_hpos].time, &now) > 1500)
            progress_start = progress_point{now, offset};
        else
            progress_start = progress_point{progress_history[newest_hpos].time, 0};
        for (auto &h : progress_history)
            h = progress_start;
    }

    pid_t fg = tcgetpgrp(STDOUT_FILENO);
    // Prints only when stdout's foreground group is ours, or when tcgetpgrp fails, as on a
    // non-terminal.
    if (fg == -1 || fg == progress_pgrp)
        print_progress_line(offset, size, &now, 0);
}

void progress_finish(int64_t size)
{
    if (!proc.is_server) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        print_progress_line(size, size, &now, 1);
    }
    // Cleared even on a server, so the next progress_update treats its file as new.
    progress_start = progress_point{};
}

void print_summary()
{
    if (opt.stats) {
        emit_msg(MC_CLIENT, "\n");
        emit_msg(MC_INFO, "Number of files: %d\n", stats_counters.num_files);
        emit_msg(MC_INFO, "Number of files transferred: %d\n", stats_counters.num_transferred_files);
        emit_msg(MC_INFO, "Total file size: %s bytes\n", num_text(stats_counters.total_size));
        emit_msg(MC_INFO, "Total transferred file size: %s bytes\n",
                 num_text(stats_counters.total_transferred_size));
        emit_msg(MC_INFO, "Literal data: %s bytes\n", num_text(stats_counters.literal_data));
        emit_msg(MC_INFO, "Matched data: %s bytes\n", num_text(stats_counters.matched_data));
        emit_msg(MC_INFO, "File list size: %s\n", num_text(stats_counters.flist_size));
        if (stats_counters.flist_buildtime) {
            emit_msg(MC_INFO, "File list generation time: %.3f seconds\n",
                     static_cast<double>(stats_counters.flist_buildtime) / 1000);
            emit_msg(MC_INFO, "File list transfer time: %.3f seconds\n",
                     static_cast<double>(stats_counters.flist_xfertime) / 1000);
        }
        emit_msg(MC_INFO, "Total bytes sent: %s\n", num_text(total_written_at_end));
        emit_msg(MC_INFO, "Total bytes received: %s\n", num_text(total_read_at_end));
    }

    if (opt.verbose || opt.stats) {
        emit_msg(MC_CLIENT, "\n");
        double moved = static_cast<double>(total_written_at_end + total_read_at_end);
        // The added half second keeps the divisor above zero when start and end times are equal.
        double secs = 0.5 + static_cast<double>(proc.end_time - proc.start_time);
        emit_msg(MC_INFO, "sent %s bytes  received %s bytes  %s bytes/sec\n", num_text(total_written_at_end),
                 num_text(total_read_at_end), fnum_text(moved / secs, 2));
        const char *suffix = opt.write_batch < 0 ? " (BATCH ONLY)" : opt.dry_run ? " (DRY RUN)" : "";
        // No bytes moved (e.g. nothing to do) would divide by zero: show 0.00.
        double speedup = moved > 0 ? static_cast<double>(stats_counters.total_size) / moved : 0.0;
        emit_msg(MC_INFO, "total size is %s  speedup is %.2f%s\n", num_text(stats_counters.total_size),
                 speedup, suffix);
    }

    fflush(stdout);
    fflush(stderr);
}

void print_heap_report()
{
    // mallinfo2 is the glibc allocator query; all values are cast to long for printing.
    struct mallinfo2 mi = mallinfo2();
    emit_msg(MC_CLIENT, "\n");
    emit_msg(MC_INFO, "tavro[%d] (%s%s%s) heap statistics:\n", static_cast<int>(getpid()),
             proc.is_server ? "server " : "", proc.is_daemon ? "daemon " : "", role_name());
    emit_msg(MC_INFO, "  arena:     %10ld   (bytes from sbrk)\n", static_cast<long>(mi.arena));
    emit_msg(MC_INFO, "  ordblks:   %10ld   (chunks not in use)\n", static_cast<long>(mi.ordblks));
    emit_msg(MC_INFO, "  smblks:    %10ld\n", static_cast<long>(mi.smblks));
    emit_msg(MC_INFO, "  hblks:     %10ld   (chunks from mmap)\n", static_cast<long>(mi.hblks));
    emit_msg(MC_INFO, "  hblkhd:    %10ld   (bytes from mmap)\n", static_cast<long>(mi.hblkhd));
    emit_msg(MC_INFO, "  allmem:    %10ld   (bytes from sbrk + mmap)\n",
             static_cast<long>(mi.arena + mi.hblkhd));
    emit_msg(MC_INFO, "  usmblks:   %10ld\n", static_cast<long>(mi.usmblks));
    emit_msg(MC_INFO, "  fsmblks:   %10ld\n", static_cast<long>(mi.fsmblks));
    emit_msg(MC_INFO, "  uordblks:  %10ld   (bytes used)\n", static_cast<long>(mi.uordblks));
    emit_msg(MC_INFO, "  fordblks:  %10ld   (bytes free)\n", static_cast<long>(mi.fordblks));
    emit_msg(MC_INFO, "  keepcost:  %10ld   (bytes in releasable chunk)\n", static_cast<long>(mi.keepcost));
}
