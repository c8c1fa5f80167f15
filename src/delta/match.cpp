// Sender block matching.
//
// The search keeps the rolling sum of the window [offset, offset + k) and
// probes the block hash table at every offset. Most probes find nothing
// usable, so the common stretch runs in a tight loop straight over the file
// window's buffer (scan_misses); every offset where some block has the same
// full sum1, and every offset where the window, the end of the file or the
// literal-flush limit needs attention, goes through the general step, which
// follows the matching rules one offset at a time.
#include "delta/match.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/progress.h"
#include "support/pool.h"
#include "wire/io.h"

int updating_basis_in_place = 0;
// Offset up to which the current file has been emitted.
static int64_t last_match = 0;
// Chain heads of the block hash table; kept between files.
static int32_t *sum_hash_table = nullptr;
match_counters match_file;
static match_counters match_total; // process totals

namespace {

constexpr uint32_t TABLE_SIZE_MIN = 65536;

uint32_t tablesize = 0;
uint32_t tablealloc = 0;
// sum1 % tablesize without a division (Lemire's fastmod), for big tables.
uint64_t table_mod_magic = 0;

// Second-level filter over the full 32-bit sum1 of every block: two bits of
// one 64-bit word per block (a small Bloom filter). A miss proves that no
// block of any chain can match, so the chain walk, with its unpredictable
// branches and cache misses, is skipped. It changes no result or counter.
std::vector<uint64_t> sum1_filter;
int filter_shift = 64;
// One bit per hash-table bucket, set when its chain is not empty: the scan
// counts hash hits from this 8 KiB map instead of the table itself.
std::vector<uint64_t> bucket_used;

struct filter_probe {
    uint64_t word;
    uint64_t mask;
};

inline filter_probe filter_of(uint32_t sum1)
{
    uint64_t h = (uint64_t)sum1 * 0x9E3779B97F4A7C15ull;
    return {h >> filter_shift, (1ull << (h & 63)) | (1ull << ((h >> 6) & 63))};
}

inline uint32_t bucket_of(uint32_t s1, uint32_t s2)
{
    if (tablesize == TABLE_SIZE_MIN)
        return (s1 + s2) & 0xffff;
    return ((s1 & 0xffff) | (s2 << 16)) % tablesize;
}

void build_hash_table(sum_head *s)
{
    uint32_t want = std::max<uint32_t>(TABLE_SIZE_MIN, (uint32_t)(s->count / 8) * 10 + 11);
    if (want > tablealloc || want + 16384 < tablealloc) {
        free(sum_hash_table);
        sum_hash_table = (int32_t *)malloc((size_t)want * sizeof(int32_t));
        if (!sum_hash_table)
            out_of_memory("build_hash_table");
        tablealloc = want;
    }
    tablesize = want;
    table_mod_magic = UINT64_MAX / tablesize + 1;
    memset(sum_hash_table, 0xff, (size_t)tablesize * sizeof(int32_t));

    int word_bits = 10;
    while (word_bits < 26 && (1L << word_bits) < (long)s->count)
        word_bits++;
    filter_shift = 64 - word_bits;
    sum1_filter.assign((size_t)1 << word_bits, 0);
    bucket_used.assign((tablesize + 63) / 64, 0);

    for (int32_t i = 0; i < s->count; i++) {
        uint32_t sum1 = s->sums[i].sum1;
        uint32_t t = bucket_of(sum1 & 0xffff, sum1 >> 16);
        s->sums[i].chain = sum_hash_table[t];
        sum_hash_table[t] = i;
        bucket_used[t >> 6] |= (uint64_t)1 << (t & 63);
        filter_probe f = filter_of(sum1);
        sum1_filter[f.word] |= f.mask;
    }
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "built hash table\n");
}

inline uint32_t fast_mod(uint32_t a)
{
    uint64_t low = table_mod_magic * a;
    return (uint32_t)(((unsigned __int128)low * tablesize) >> 64);
}

// Rolls the window over offsets [*offset, stop) as long as no block can
// match there, counting hash hits as the general step would. Needs the bytes
// [*offset, stop + k) in memory at p (p points at *offset) and k constant.
// Returns at stop or at the first offset whose sum1 some block carries.
// The only branch taken per byte is the loop's own: the table probe just
// feeds the counter, and the filter rarely says yes.
template <bool SMALL_TABLE> void scan_misses(const signed char *p, int64_t *offset, int64_t stop, int32_t k,
                                             uint32_t *s1p, uint32_t *s2p, int *hits)
{
    uint32_t s1 = *s1p, s2 = *s2p;
    const int64_t n = stop - *offset;
    int64_t i = 0;
    int h = 0;
    const uint64_t *used = bucket_used.data();
    const uint64_t *filter = sum1_filter.data();
    const int shift = filter_shift;
    const uint32_t uk = (uint32_t)k;
    for (; i < n; i++) {
        uint32_t sum = (s1 & 0xffff) | (s2 << 16);
        uint64_t hh = (uint64_t)sum * 0x9E3779B97F4A7C15ull;
        uint64_t w = filter[hh >> shift];
        if (__builtin_expect((w >> (hh & 63)) & (w >> ((hh >> 6) & 63)) & 1, 0))
            break;
        uint32_t t = SMALL_TABLE ? ((s1 + s2) & 0xffff) : fast_mod(sum);
        h += (int)((used[t >> 6] >> (t & 63)) & 1);
        int32_t x = p[i], y = p[i + k];
        s1 += (uint32_t)(y - x);
        s2 += s1 - uk * (uint32_t)x;
    }
    *s1p = s1;
    *s2p = s2;
    *offset += i;
    *hits += h;
}

void hash_search(int f, sum_head *s, file_map *buf, int64_t len)
{
    const int32_t blength = s->blength;
    const int32_t s2length = s->s2length;
    sum_buf *const sums = s->sums;
    char sum2[SUM_DIGEST_LEN];

    if (opt.verbose > 2)
        emit_msg(MC_INFO, "hash search b=%ld len=%.0f\n", (long)blength, (double)len);

    int32_t k = (int32_t)std::min<int64_t>(len, blength);
    const char *map = map_ptr(buf, 0, k);
    uint32_t sum = rolling_checksum(map, k);
    uint32_t s1 = sum & 0xffff, s2 = sum >> 16;
    if (opt.verbose > 3)
        emit_msg(MC_INFO, "sum=%.8x k=%ld\n", sum, (long)k);

    const int64_t end = len + 1 - sums[s->count - 1].len;
    int64_t offset = 0;
    int32_t want_i = 0;

    if (opt.verbose > 3)
        emit_msg(MC_INFO, "hash search s->blength=%ld len=%.0f count=%.0f\n", (long)blength, (double)len,
                 (double)s->count);

    while (offset < end) {
        // Fast stretch: full-size window with a byte to enter, inside the
        // current file window, and short of the literal-flush limit.
        if (k == blength && opt.verbose <= 4) {
            int64_t win_end = buf->win_offset + buf->window_len;
            int64_t stop = std::min({end, len - k, win_end - k});
            if (offset < end - LITERAL_PIECE_MAX)
                stop = std::min(stop, std::max(offset, last_match + blength + LITERAL_PIECE_MAX));
            if (offset >= buf->win_offset && offset < stop) {
                const signed char *p = (const signed char *)buf->buffer + (offset - buf->win_offset);
                if (tablesize == TABLE_SIZE_MIN)
                    scan_misses<true>(p, &offset, stop, k, &s1, &s2, &match_file.hash_hits);
                else
                    scan_misses<false>(p, &offset, stop, k, &s1, &s2, &match_file.hash_hits);
                if (offset >= end)
                    break;
            }
        }

        if (opt.verbose > 4)
            emit_msg(MC_INFO, "offset=%.0f sum=%04x%04x\n", (double)offset, s2 & 0xffff, s1 & 0xffff);

        int32_t i = sum_hash_table[bucket_of(s1, s2)];
        if (i >= 0) {
            match_file.hash_hits++;
            sum = (s1 & 0xffff) | (s2 << 16);
            bool done_csum2 = false;
            for (; i >= 0; i = sums[i].chain) {
                if (sum != sums[i].sum1)
                    continue;
                int32_t l = (int32_t)std::min<int64_t>(blength, len - offset);
                if (l != sums[i].len)
                    continue;
                if (updating_basis_in_place && sums[i].offset < offset && !(sums[i].flags & SB_SAME_OFFSET))
                    continue;
                if (opt.verbose > 3)
                    emit_msg(MC_INFO, "potential match at %.0f i=%ld sum=%08x\n", (double)offset, (long)i,
                             sum);
                if (!done_csum2) {
                    get_checksum2(map_ptr(buf, offset, l), l, sum2);
                    done_csum2 = true;
                }
                if (memcmp(sum2, sums[i].sum2, s2length) != 0) {
                    match_file.false_alarms++;
                    continue;
                }

                bool taken = false;
                if (updating_basis_in_place) {
                    if (sums[i].offset == offset) {
                        sums[i].flags |= SB_SAME_OFFSET;
                        taken = true;
                    } else {
                        int32_t j = i;
                        while (j >= 0 && sums[j].offset != offset)
                            j = sums[j].chain;
                        if (j >= 0 &&
                            (j == i || (sums[j].sum1 == sum && memcmp(sum2, sums[j].sum2, s2length) == 0))) {
                            i = j;
                            sums[i].flags |= SB_SAME_OFFSET;
                            taken = true;
                        }
                    }
                }
                // The block after the previous match is preferred, so an
                // unchanged stretch becomes one run of consecutive blocks.
                // It must also have this window's length: a short last block
                // with equal sums would otherwise rebuild a wrong file.
                if (!taken && want_i != i && want_i < s->count &&
                    (!updating_basis_in_place || sums[want_i].offset >= offset ||
                     (sums[want_i].flags & SB_SAME_OFFSET)) &&
                    sums[want_i].len == l && sum == sums[want_i].sum1 &&
                    memcmp(sum2, sums[want_i].sum2, s2length) == 0)
                    i = want_i;

                want_i = i + 1;
                flush_match(f, s, buf, offset, i);
                offset += sums[i].len - 1;
                k = (int32_t)std::min<int64_t>(blength, len - offset);
                sum = rolling_checksum(map_ptr(buf, offset, k), k);
                s1 = sum & 0xffff;
                s2 = sum >> 16;
                match_file.matches++;
                break;
            }
        }

        // Roll one byte on; the window is asked from the oldest unsent
        // literal byte so that nothing is read from the file twice.
        int64_t backup64 = offset - last_match;
        int32_t backup = backup64 < 0 ? 0 : (int32_t)backup64;
        int32_t more = offset + k < len;
        const signed char *p = (const signed char *)map_ptr(buf, offset - backup, k + more + backup) + backup;
        int32_t x = p[0];
        s1 -= (uint32_t)x;
        s2 -= (uint32_t)k * (uint32_t)x;
        if (more) {
            s1 += (uint32_t)(int32_t)p[k];
            s2 += s1;
        } else {
            k--;
        }

        if (backup >= blength + LITERAL_PIECE_MAX && end - offset > LITERAL_PIECE_MAX)
            flush_match(f, s, buf, offset - blength, -2);
        offset++;
    }

    flush_match(f, s, buf, len, -1);
    map_ptr(buf, len - 1, 1);
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "done hash search\n");
}

} // namespace

void flush_match(int f, sum_head *s, file_map *buf, int64_t offset, int32_t i)
{
    int32_t n = (int32_t)(offset - last_match);
    int32_t blen = i >= 0 ? s->sums[i].len : 0;

    if (opt.verbose > 2 && i >= 0)
        emit_msg(MC_INFO, "match at %.0f last_match=%.0f j=%d len=%ld n=%ld\n", (double)offset,
                 (double)last_match, i, (long)blen, (long)n);

    emit_token(f, i, buf, last_match, n, blen);
    match_file.literal += n;
    if (i >= 0) {
        stats_counters.matched_data += blen;
        n += blen;
    }
    for (int32_t j = 0; j < n; j += LITERAL_PIECE_MAX) {
        int32_t n1 = std::min(LITERAL_PIECE_MAX, n - j);
        xfer_sum_update(map_ptr(buf, last_match + j, n1), n1);
    }
    last_match = i >= 0 ? offset + blen : offset;
    if (buf && opt.progress)
        progress_update(last_match, buf->length);
}

void match_sums(int f, sum_head *s, file_map *buf, int64_t len)
{
    char file_sum[SUM_DIGEST_LEN];

    last_match = 0;
    match_file = match_counters();
    xfer_sum_begin(opt.csum_seed);

    if (opt.append_mode > 0) {
        if (opt.append_mode == 2) {
            for (int64_t j = 0; j < s->flength; j += LITERAL_PIECE_MAX) {
                int32_t n1 = (int32_t)std::min<int64_t>(LITERAL_PIECE_MAX, s->flength - j);
                if (buf && opt.progress)
                    progress_update(j, len);
                xfer_sum_update(map_ptr(buf, j, n1), n1);
            }
        }
        last_match = s->flength;
        s->count = 0;
    }

    if (len > 0 && s->count > 0) {
        build_hash_table(s);
        hash_search(f, s, buf, len);
    } else {
        for (int64_t j = last_match + LITERAL_PIECE_MAX; j < len; j += LITERAL_PIECE_MAX)
            flush_match(f, s, buf, j, -2);
        flush_match(f, s, buf, len, -1);
    }

    xfer_sum_finish(file_sum);
    if (buf && buf->read_error)
        file_sum[0]++;
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "sending file_sum\n");
    write_buf(f, file_sum, SUM_DIGEST_LEN);

    if (opt.verbose > 2)
        emit_msg(MC_INFO, "false_alarms=%d hash_hits=%d matches=%d\n", match_file.false_alarms,
                 match_file.hash_hits, match_file.matches);

    match_total.false_alarms += match_file.false_alarms;
    match_total.hash_hits += match_file.hash_hits;
    match_total.matches += match_file.matches;
    match_total.literal += match_file.literal;
    stats_counters.literal_data += match_file.literal;
}

void match_report()
{
    if (opt.verbose <= 1)
        return;
    emit_msg(MC_INFO, "total: matches=%d  hash_hits=%d  false_alarms=%d data=%.0f\n", match_total.matches,
             match_total.hash_hits, match_total.false_alarms, (double)match_total.literal);
}
