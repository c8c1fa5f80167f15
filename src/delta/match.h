// The sender's block matcher: finds the receiver's basis blocks in the source
// file and turns the file into a token stream plus its transfer checksum.
#pragma once
#include <cstdint>

struct file_map;
struct sum_head;

constexpr int32_t LITERAL_PIECE_MAX = 32768;

// True while the receiver writes into the basis file itself; then an earlier
// basis block is usable only where it was matched at its own offset.
extern int updating_basis_in_place;

struct match_counters {
    int false_alarms = 0;
    int hash_hits = 0;
    int matches = 0;
    int64_t literal = 0;
};
extern match_counters match_file; // the file just matched

// Emits the token stream of one file (literal runs, block references, end
// marker) and then its 16-byte transfer checksum, raw, on f.
void match_sums(int f, sum_head *s, file_map *buf, int64_t len);

// The one place that emits tokens: literal data [last_match, offset), then
// block i (i >= 0), nothing (-2) or the end marker (-1).
void flush_match(int f, sum_head *s, file_map *buf, int64_t offset, int32_t i);

// "total: matches=..." at verbosity above 1; end of the sender loop.
void match_report();
