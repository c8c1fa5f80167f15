// Block signatures: sizing, generation from a basis file, the header on the
// wire and reading a signature sent by the peer.
#include "delta/sums.h"
#include "delta/fileio.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "support/pool.h"
#include "wire/io.h"
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unistd.h>

// switch_redo_settings switches this to SUM_DIGEST_LEN for the redo pass and back to 2 afterwards.
int default_sum2_len = 2;

namespace {

int32_t sizing_block_length(int64_t len)
{
    if (opt.block_size)
        return (int32_t)opt.block_size;
    if (len <= BLOCKSUM_SQRT_THRESHOLD)
        return BLOCK_SIZE_MIN;

    // c ends as the power of two near the square root of len.
    int64_t c = 1;
    int shifts = 0;
    for (int64_t l = len >> 2; l; l >>= 2) {
        c <<= 1;
        shifts++;
    }
    // The cap is reached before c is used, so the bit loop never starts above BLOCK_SIZE_MAX.
    if (c >= BLOCK_SIZE_MAX || shifts > 30)
        return BLOCK_SIZE_MAX;

    // Largest multiple of 8 whose square does not exceed len, bits c..8.
    int64_t b = 0;
    do {
        b |= c;
        if (len < b * b)
            b &= ~c;
        c >>= 1;
    } while (c >= 8);
    return (int32_t)std::max<int64_t>(b, BLOCK_SIZE_MIN);
}

int32_t sizing_sum2_length(int64_t len, int32_t blength)
{
    if (opt.proto_version < 27)
        return default_sum2_len;
    if (default_sum2_len == SUM_DIGEST_LEN)
        return SUM_DIGEST_LEN;

    // b grows by 2 per bit of len and shrinks by 1 per bit of blength. For example, len = 2^30
    // with blength 32768 gives 10 + 60 - 15 = 55, so s2length = (55 - 24) / 8 = 3.
    int b = BLOCKSUM_BIAS;
    for (int64_t l = len; l >>= 1;)
        b += 2;
    for (int32_t c = blength; (c >>= 1) && b;)
        b--;
    int32_t s2length = (b - 24) / 8; // truncates toward zero
    s2length = std::max<int32_t>(s2length, default_sum2_len);
    return std::min<int32_t>(s2length, SUM_DIGEST_LEN);
}

[[noreturn]] void bad_head(const char *format, long value)
{
    emit_msg(MC_ERROR, format, value, role_name());
    exit_cleanup(XC_PROTOCOL);
}

// A copy of the basis for the in-place backup; its write errors do not stop
// the signature.
void copy_out(int fd, const char *buf, int32_t len)
{
    // A partial write continues from where it stopped, and EINTR is retried. Any other error, or a
    // zero-byte write, abandons the copy silently.
    while (len > 0) {
        ssize_t n = write(fd, buf, (size_t)len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        buf += n;
        len -= (int32_t)n;
    }
}

int64_t covered_length(const sum_head *s)
{
    // Only the last block can be short. For example, count 3, blength 700 and remainder 100 give
    // 2100 - 600 = 1500.
    int64_t len = (int64_t)s->count * s->blength;
    if (s->remainder)
        len -= s->blength - s->remainder;
    return len;
}

} // namespace

void sum_sizing(int64_t len, sum_head *head)
{
    int32_t blength = sizing_block_length(len);
    head->blength = blength;
    head->s2length = sizing_sum2_length(len, blength);
    // A zero length gives blength 700, remainder 0 and count 0.
    head->remainder = (int32_t)(len % blength);
    head->count = (int32_t)(len / blength + (head->remainder != 0));
}

void send_sum_head(int fd, const sum_head *head)
{
    static const sum_head zero_head;
    if (!head)
        head = &zero_head;
    write_int(fd, head->count);
    write_int(fd, head->blength);
    // The strong-sum length is on the wire only from protocol 27. Older peers take
    // default_sum2_len instead, as recv_sum_head does.
    if (opt.proto_version >= 27)
        write_int(fd, head->s2length);
    write_int(fd, head->remainder);
}

void recv_sum_head(int fd, sum_head *head)
{
    head->sums = nullptr;
    head->count = read_int(fd);
    if (head->count < 0)
        bad_head("Invalid checksum count %ld [%s]\n", (long)head->count);
    head->blength = read_int(fd);
    // The unsigned comparison rejects negative values too.
    if ((uint32_t)head->blength > (uint32_t)BLOCK_SIZE_MAX)
        bad_head("Invalid block length %ld [%s]\n", (long)head->blength);
    head->s2length = opt.proto_version < 27 ? default_sum2_len : read_int(fd);
    if ((uint32_t)head->s2length > (uint32_t)SUM_DIGEST_LEN) {
        emit_msg(MC_ERROR, "Invalid checksum length %d [%s]\n", head->s2length, role_name());
        exit_cleanup(XC_PROTOCOL);
    }
    head->remainder = read_int(fd);
    // A remainder equal to blength is accepted; covered_length then subtracts nothing.
    if (head->remainder < 0 || head->remainder > head->blength)
        bad_head("Invalid remainder length %ld [%s]\n", (long)head->remainder);
    head->flength = covered_length(head);
}

void send_block_sums(int f_out, int basis_fd, int64_t basis_len, int copy_fd)
{
    sum_head sum;
    sum_sizing(basis_len, &sum);
    if (sum.count && opt.verbose > 2) {
        emit_msg(MC_INFO, "count=%.0f rem=%ld blength=%ld s2length=%d flength=%.0f\n", (double)sum.count,
                 (long)sum.remainder, (long)sum.blength, sum.s2length, (double)basis_len);
    }
    send_sum_head(f_out, &sum);

    // In append mode without a copy, only the header goes out.
    if (opt.append_mode > 0 && copy_fd < 0)
        return;

    file_map *mapbuf =
        basis_len > 0 ? map_file(basis_fd, basis_len, MAP_WINDOW_DEFAULT, sum.blength) : nullptr;
    int64_t offset = 0;
    for (int32_t i = 0; i < sum.count; i++) {
        // Only the last block is short, at basis_len - offset bytes.
        int32_t n = (int32_t)std::min<int64_t>(sum.blength, basis_len - offset);
        const char *buf = map_ptr(mapbuf, offset, n);
        offset += n;
        if (copy_fd >= 0)
            copy_out(copy_fd, buf, n);
        // In append mode, a copy still receives every block, but no records are sent.
        if (opt.append_mode > 0)
            continue;

        uint32_t sum1 = rolling_checksum(buf, n);
        char sum2[SUM_DIGEST_LEN];
        get_checksum2(buf, n, sum2);
        if (opt.verbose > 3) {
            emit_msg(MC_INFO, "chunk[%.0f] offset=%.0f len=%ld sum1=%08lx\n", (double)i, (double)(offset - n),
                     (long)n, (unsigned long)sum1);
        }
        write_int(f_out, (int32_t)sum1);
        // Only the first s2length bytes of the strong sum go on the wire.
        write_buf(f_out, sum2, (size_t)sum.s2length);
    }
    if (mapbuf)
        release_map(mapbuf);
}

sum_head *receive_sums(int fd)
{
    sum_head *s = new (std::nothrow) sum_head;
    if (!s)
        out_of_memory("receive_sums");
    recv_sum_head(fd, s);
    s->sums = nullptr;
    if (opt.verbose > 3)
        emit_msg(MC_INFO, "count=%.0f n=%ld rem=%ld\n", (double)s->count, (long)s->blength,
                 (long)s->remainder);

    // In append mode no block records follow the header, so flength comes from the header
    // arithmetic.
    if (opt.append_mode > 0) {
        s->flength = covered_length(s);
        return s;
    }
    if (s->count == 0) {
        s->flength = 0;
        return s;
    }

    // The count comes from the peer: the records are stored as they arrive,
    // so a count that the peer never backs with records costs no memory
    // (and alloc_array refuses 1 GiB or more in any case).
    size_t room = std::min<size_t>((size_t)s->count, 65536);
    s->sums = new_array<sum_buf>(room);
    if (!s->sums) {
        delete s;
        out_of_memory("receive_sums");
    }

    // Idle keepalives are sent every five keepalive intervals' worth of records, so a long
    // signature does not look like a stalled link.
    int keepalive_every = keepalive_interval() * 5;
    int64_t offset = 0;
    for (int32_t i = 0; i < s->count; i++) {
        // The array doubles, capped at count. For example, count 200000 grows from 65536 to 131072
        // and then to 200000.
        if ((size_t)i == room) {
            room = std::min<size_t>(room * 2, (size_t)s->count);
            sum_buf *grown = realloc_array_of(s->sums, room);
            if (!grown) {
                free_sums(s);
                out_of_memory("receive_sums");
            }
            s->sums = grown;
        }
        sum_buf *b = &s->sums[i];
        b->sum1 = (uint32_t)read_int(fd);
        read_buf(fd, b->sum2, (size_t)s->s2length);
        b->offset = offset;
        b->flags = 0;
        b->chain = -1;
        // Offsets run back to back, so flength ends as the sum of every block length.
        b->len = (i == s->count - 1 && s->remainder) ? s->remainder : s->blength;
        offset += b->len;
        if (keepalive_every > 0 && i % keepalive_every == 0)
            keepalive_if_idle();
        if (opt.verbose > 3) {
            emit_msg(MC_INFO, "chunk[%d] len=%d offset=%.0f sum1=%08x\n", (int)i, (int)b->len,
                     (double)b->offset, (unsigned)b->sum1);
        }
    }
    s->flength = offset;
    return s;
}

void free_sums(sum_head *head)
{
    // Null is accepted, so a deleter can run on an empty pointer.
    if (!head)
        return;
    free(head->sums);
    delete head;
}
