// The sliding read window and the receiver's (optionally sparse) file writer.
#include "delta/fileio.h"
#include "support/exit.h"
#include "support/settings.h"
#include "output/log.h"
#include "support/pool.h"
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

file_map *map_file(int fd, int64_t length, int32_t window_size, int32_t block_size)
{
    file_map *map = new (std::nothrow) file_map{};
    if (!map)
        out_of_memory("map_file");
    if (block_size > 0 && window_size % block_size)
        window_size += block_size - window_size % block_size;
    map->fd = fd;
    // Reads are positional (pread), so wherever the descriptor's offset is
    // does not matter and costs no seek. -1 marks that mode; unseekable
    // input falls back to sequential reads from its start.
    map->fd_position = -1;
    map->length = length;
    map->default_window = window_size;
    return map;
}

const char *map_ptr(file_map *map, int64_t offset, int32_t len)
{
    if (len == 0)
        return nullptr;
    if (len < 0) {
        emit_msg(MC_ERROR, "invalid len passed to map_ptr: %ld\n", (long)len);
        exit_cleanup(XC_FILEIO);
    }

    int64_t old_end = map->win_offset + map->window_len;
    if (offset >= map->win_offset && offset + len <= old_end)
        return map->buffer + (offset - map->win_offset);

    int64_t window_start = offset;
    int64_t window_size = map->default_window;
    if (window_start + window_size > map->length)
        window_size = map->length - window_start;
    if (window_size < len)
        window_size = len;

    if (window_size > map->buffer_size) {
        char *grown = realloc_array_of(map->buffer, (size_t)window_size);
        if (!grown)
            out_of_memory("map_ptr");
        map->buffer = grown;
        map->buffer_size = (int32_t)window_size;
    }

    // Moving forward within or just past the window keeps the bytes still held.
    int64_t read_start, read_size;
    int32_t read_offset;
    if (offset >= map->win_offset && offset < old_end && window_start + window_size >= old_end) {
        read_start = old_end;
        read_size = window_start + window_size - old_end;
        read_offset = (int32_t)(old_end - offset);
        memmove(map->buffer, map->buffer + (offset - map->win_offset), (size_t)read_offset);
    } else {
        read_start = window_start;
        read_size = window_size;
        read_offset = 0;
    }

    if (read_size <= 0) {
        emit_msg(MC_ERROR, "invalid read_size of %ld in map_ptr\n", (long)read_size);
        exit_cleanup(XC_FILEIO);
    }

    if (map->fd_position >= 0 && map->fd_position != read_start) {
        off_t ret = lseek(map->fd, read_start, SEEK_SET);
        if (ret != read_start) {
            emit_sys_msg(MC_ERROR, errno, "lseek returned %.0f, not %.0f", (double)ret, (double)read_start);
            exit_cleanup(XC_FILEIO);
        }
        map->fd_position = read_start;
    }
    map->win_offset = window_start;
    map->window_len = (int32_t)window_size;

    while (read_size > 0) {
        ssize_t n;
        if (map->fd_position < 0) {
            n = pread(map->fd, map->buffer + read_offset, (size_t)read_size, map->win_offset + read_offset);
            if (n < 0 && errno == ESPIPE) {
                if (map->win_offset + read_offset != 0) {
                    emit_sys_msg(MC_ERROR, errno, "lseek returned -1, not %.0f",
                                 (double)(map->win_offset + read_offset));
                    exit_cleanup(XC_FILEIO);
                }
                map->fd_position = 0;
                continue;
            }
        } else
            n = read(map->fd, map->buffer + read_offset, (size_t)read_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Unreadable data becomes zeros; the caller learns of it at release.
            if (!map->read_error)
                map->read_error = n == 0 ? ENODATA : errno;
            memset(map->buffer + read_offset, 0, (size_t)read_size);
            break;
        }
        if (map->fd_position >= 0)
            map->fd_position += n;
        read_offset += (int32_t)n;
        read_size -= n;
    }
    return map->buffer;
}

int release_map(file_map *map)
{
    int err = map->read_error;
    free(map->buffer);
    delete map;
    return err;
}

namespace {

constexpr int SPARSE_PIECE = 1024;
constexpr size_t WRITE_BUF_SIZE = 262144;

int64_t sparse_seek = 0; // zeros owed to the file, not yet seeked over
char *wf_buf = nullptr;
size_t wf_buf_cnt = 0;
// Set while a flush writes. The exit path flushes again, possibly from a
// signal handler that interrupted this very flush after a write had landed
// but before it was counted: it must not write those bytes a second time.
volatile sig_atomic_t wf_flushing = 0;

int write_sparse(int fd, const char *buf, int len)
{
    int l1, l2;
    for (l1 = 0; l1 < len && buf[l1] == 0; l1++) {}
    for (l2 = 0; l2 < len - l1 && buf[len - (l2 + 1)] == 0; l2++) {}

    sparse_seek += l1;
    if (l1 == len)
        return len;

    // A failed seek would put the data at the wrong offset: report it.
    if (sparse_seek && lseek(fd, sparse_seek, SEEK_CUR) < 0)
        return -1;
    sparse_seek = l2;

    int want = len - (l1 + l2);
    ssize_t ret;
    while ((ret = write(fd, buf + l1, (size_t)want)) <= 0) {
        if (ret < 0 && errno == EINTR)
            continue;
        return (int)ret;
    }
    if (ret != want)
        return l1 + (int)ret;
    return len;
}

int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

} // namespace

int write_file(int fd, const char *buf, int len)
{
    int ret = 0;
    while (len > 0) {
        int r1;
        if (opt.sparse_files > 0) {
            r1 = write_sparse(fd, buf, len < SPARSE_PIECE ? len : SPARSE_PIECE);
        } else {
            if (!wf_buf) {
                wf_buf = new_array<char>(WRITE_BUF_SIZE);
                if (!wf_buf)
                    out_of_memory("write_file");
            }
            size_t room = WRITE_BUF_SIZE - wf_buf_cnt;
            r1 = (int)((size_t)len < room ? (size_t)len : room);
            memcpy(wf_buf + wf_buf_cnt, buf, (size_t)r1);
            wf_buf_cnt += (size_t)r1;
            if (wf_buf_cnt == WRITE_BUF_SIZE && write_file_flush(fd) < 0)
                return -1;
        }
        if (r1 <= 0)
            return ret > 0 ? ret : r1;
        len -= r1;
        buf += r1;
        ret += r1;
    }
    return ret;
}

int write_file_flush(int fd)
{
    // Interrupted inside a flush: what reached the file is a true prefix of
    // the data, and the rest is given up rather than risk writing a block
    // twice.
    if (!wf_buf_cnt || wf_flushing)
        return 0;
    wf_flushing = 1;
    int ret = write_all(fd, wf_buf, wf_buf_cnt);
    // A failed write may have written part of the buffer: never again.
    wf_buf_cnt = 0;
    wf_flushing = 0;
    return ret < 0 ? -1 : 0;
}

int finish_sparse(int fd)
{
    if (!sparse_seek)
        return 0;
    int64_t skip = sparse_seek - 1;
    sparse_seek = 0;
    if (skip && lseek(fd, skip, SEEK_CUR) < 0)
        return -1;
    ssize_t ret;
    while ((ret = write(fd, "", 1)) < 0 && errno == EINTR) {}
    return ret == 1 ? 0 : -1;
}

void reset_write_file_state()
{
    sparse_seek = 0;
    wf_buf_cnt = 0;
    wf_flushing = 0;
}
