// Transfer counters, the per-file progress line, the end-of-run summary and
// the number formatting shared by all of them.
#pragma once
#include <cstdint>
#include <sys/time.h>
#include "support/process.h" // stats_counters

struct file_entry;

// Set when the run ends (exchange of the counters between the two sides).
extern int64_t total_read_at_end;
extern int64_t total_written_at_end;

// Progress state.
struct progress_point {
    struct timeval time;
    int64_t offset;
};
extern progress_point progress_start;
extern progress_point progress_history[5];
extern int newest_hpos, oldest_hpos;
extern int current_entry_index;
extern int progress_line_open;

// Value as shown to the user, per --human-readable; four rotating static buffers.
const char *num_text(int64_t num);
const char *fnum_text(double num, int decimal_digits);

void note_current_entry(const file_entry *file, int ndx);
void progress_update(int64_t offset, int64_t size);
void progress_finish(int64_t size);
void print_progress_line(int64_t offset, int64_t size, const struct timeval *now, int is_last);

void print_summary();
// The allocator report of --stats with verbose above 1.
void print_heap_report();
