// Applying delta data to the output file.
#include "receiver/receive_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/progress.h"
#include "support/fsops.h"
#include "support/util.h"
#include "wire/io.h"

// Set by recv_files for each file. It is nonzero when writing in place over the basis itself, so a
// matched block already at its own offset is seeked over instead of rewritten.
int updating_basis_or_equal = 0;

namespace {

// Chunk size for checksumming the kept prefix in append mode.
constexpr int32_t PIECE = 32768;
// Size of the buffer make_temp_name fills.
constexpr int TEMP_BUF_LEN = 4096;

[[noreturn]] void write_failed(const char *fname)
{
    emit_sys_msg(MC_ERROR_XFER, errno, "write failed on %s", full_fname(fname));
    exit_cleanup(XC_FILEIO);
}

// A short write with errno still zero is reported as ENOSPC, so the message always gives a cause.
void write_all_or_die(int fd, const char *buf, int32_t len, const char *fname)
{
    errno = 0;
    if (write_file(fd, buf, len) != len) {
        if (!errno)
            errno = ENOSPC;
        write_failed(fname);
    }
}

// want is the absolute position expected after the seek. For SEEK_CUR it differs from arg, which
// is only the distance moved.
void seek_or_die(int fd, int64_t want, int whence, int64_t arg, const char *fname)
{
    off_t got = lseek(fd, arg, whence);
    if (got != want) {
        emit_sys_msg(MC_ERROR_XFER, errno, "lseek of %s returned %.0f, not %.0f", full_fname(fname),
                     (double)got, (double)want);
        exit_cleanup(XC_FILEIO);
    }
}

} // namespace

// Tokens come from next_token: a positive value is a run of literal bytes, a negative one names
// basis block -(token+1), and zero ends the file. Every byte of the rebuilt file goes into the
// transfer checksum. At the end that checksum is compared with the digest the sender sends after
// the tokens.
int apply_delta(int f_in, const char *fname_r, int fd_r, int64_t size_r, const char *fname, int fd,
                int64_t total_size)
{
    sum_head sum;
    char file_sum1[SUM_DIGEST_LEN], file_sum2[SUM_DIGEST_LEN];
    file_map *mapbuf = nullptr;
    int64_t offset = 0;

    recv_sum_head(f_in, &sum);

    if (fd_r >= 0 && size_r > 0) {
        // The map window is at least 16384 bytes and at least two blocks.
        int32_t window = std::max(2 * sum.blength, (int32_t)16384);
        mapbuf = map_file(fd_r, size_r, window, sum.blength);
        if (opt.verbose > 2)
            emit_msg(MC_INFO, "recv mapped %s of size %.0f\n", fname_r, (double)size_r);
    }

    xfer_sum_begin(opt.csum_seed);

    if (opt.append_mode > 0) {
        // The bytes already present in append mode are the full signature length less the
        // shortfall of its last block. With count 3, blength 700 and remainder 100, that is 2100 -
        // 600 = 1500.
        int64_t kept = (int64_t)sum.count * sum.blength;
        if (sum.remainder)
            kept -= sum.blength - sum.remainder;
        // In the second append mode the kept prefix is read from the basis into the checksum, so
        // the final comparison covers the whole file.
        if (opt.append_mode == 2 && mapbuf) {
            for (int64_t j = 0; j < kept; j += PIECE) {
                int32_t n1 = (int32_t)std::min<int64_t>(PIECE, kept - j);
                if (opt.progress)
                    progress_update(j, total_size);
                xfer_sum_update(map_ptr(mapbuf, j, n1), n1);
            }
        }
        // Output continues right after the kept bytes, and offset starts there.
        if (fd >= 0)
            seek_or_die(fd, kept, SEEK_SET, kept, fname);
        offset = kept;
    }

    for (;;) {
        const char *data;
        int64_t token = next_token(f_in, &data);
        if (token == 0)
            break;
        if (opt.progress)
            progress_update(offset, total_size);

        if (token > 0) {
            int32_t n = (int32_t)token;
            if (opt.verbose > 3)
                emit_msg(MC_INFO, "data recv %d at %.0f\n", n, (double)offset);
            stats_counters.literal_data += n;
            cleanup_literal_seen(true);
            xfer_sum_update(data, n);
            if (fd >= 0)
                write_all_or_die(fd, data, n, fname);
            offset += n;
            continue;
        }

        // Token -1 names block 0; token -5 names block 4.
        int64_t i = -(token + 1);
        // A reference outside the signature would read before or past the
        // basis data the generator described; the stream is broken.
        if (i >= sum.count) {
            emit_msg(MC_ERROR, "Invalid block index %lld in token stream (%d blocks) [%s]\n", (long long)i,
                     (int)sum.count, role_name());
            exit_cleanup(XC_STREAMIO);
        }
        int64_t offset2 = i * sum.blength;
        int32_t len = sum.blength;
        // Only the last block can be short, and only when remainder is nonzero.
        if (i == sum.count - 1 && sum.remainder != 0)
            len = sum.remainder;
        stats_counters.matched_data += len;
        if (opt.verbose > 3)
            emit_msg(MC_INFO, "chunk[%d] of size %ld at %.0f offset=%.0f\n", (int)i, (long)len,
                     (double)offset2, (double)offset);

        const char *map = nullptr;
        // Without a mapped basis, as when skipping, a matched block only advances offset and the
        // counters.
        if (mapbuf && len > 0) {
            map = map_ptr(mapbuf, offset2, len);
            absorb_matched_block(map, len);
            xfer_sum_update(map, len);
        }
        // The block is already in place: pending output is flushed first, then the file position
        // moves forward by len. seek_or_die checks that it lands at the new offset.
        if (updating_basis_or_equal && fd >= 0 && offset2 == offset) {
            if (write_file_flush(fd) < 0)
                write_failed(fname);
            offset += len;
            seek_or_die(fd, offset, SEEK_CUR, len, fname);
            continue;
        }
        if (fd >= 0 && map)
            write_all_or_die(fd, map, len, fname);
        offset += len;
    }

    if (fd >= 0 && write_file_flush(fd) < 0)
        write_failed(fname);
    // In-place output can start longer than the new file, so its tail is cut at the final offset.
    if (opt.inplace && fd >= 0 && ftruncate(fd, offset) != 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "ftruncate failed on %s", full_fname(fname));
        exit_cleanup(XC_FILEIO);
    }
    if (opt.progress)
        progress_finish(total_size);
    if (fd >= 0 && offset > 0 && finish_sparse(fd) < 0)
        write_failed(fname);

    xfer_sum_finish(file_sum1);
    if (mapbuf)
        release_map(mapbuf);

    // The sender's digest is always read, even when discarding, to keep the stream in step.
    read_buf(f_in, file_sum2, SUM_DIGEST_LEN);
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "got file_sum\n");
    // Discarded data is always accepted.
    if (fd < 0)
        return 1;
    return memcmp(file_sum1, file_sum2, SUM_DIGEST_LEN) == 0 ? 1 : 0;
}

int skip_file_data(int f_in, int64_t total_size)
{
    // With no basis and no output, tokens and the checksum are read and dropped.
    return apply_delta(f_in, nullptr, -1, 0, nullptr, -1, total_size);
}

// Gives a dir prefix (temp_dir, or the destination's own directory), then ".", the base name and
// ".XXXXXX" with its terminator. The base is capped so that this last component stays within 254
// bytes. Example: "data.bin" with no dir gives len 1, room 4088 capped to 247, take 8:
// ".data.bin.XXXXXX".
bool make_temp_name(char *buf, const char *fname)
{
    size_t len = 0;
    const char *slash = strrchr(fname, '/');
    const char *base = slash ? slash + 1 : fname;

    auto fail = [&] {
        emit_msg(MC_ERROR_XFER, "temporary filename too long: %s\n", fname);
        buf[0] = '\0';
        return false;
    };

    if (opt.temp_dir && *opt.temp_dir) {
        len = strlen(opt.temp_dir);
        // Two bytes for the added slash and the dot.
        if (len + 2 > (size_t)TEMP_BUF_LEN)
            return fail();
        memcpy(buf, opt.temp_dir, len);
        buf[len++] = '/';
    } else if (slash) {
        len = (size_t)(slash - fname) + 1;
        if (len + 1 > (size_t)TEMP_BUF_LEN)
            return fail();
        memcpy(buf, fname, len);
    }
    buf[len++] = '.';

    // Seven bytes are kept for ".XXXXXX"; the copy takes at most room-1 bytes of the base.
    long room = (long)TEMP_BUF_LEN - 7 - (long)len;
    if (room > 247)
        room = 247;
    if (room <= 0)
        return fail();
    size_t take = std::min(strlen(base), (size_t)(room - 1));
    memcpy(buf + len, base, take);
    len += take;
    memcpy(buf + len, ".XXXXXX", 8);
    return true;
}

int open_temp_file(char *buf, const char *fname, const file_entry *file)
{
    if (!make_temp_name(buf, fname))
        return -1;
    // Mode comes from the entry's owner permission bits only.
    int fd = fs_mkstemp(buf, file->mode & 0700);
    if (fd < 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "mkstemp %s failed", full_fname(buf));
        return -1;
    }
    return fd;
}
