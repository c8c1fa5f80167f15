// The sliding read window over an open file and the receiver's file writer,
// which can turn runs of zero bytes into holes.
#pragma once
#include <cstdint>

struct file_map {
    int64_t length;         // length of the file as known to the caller
    char *buffer;           // window memory, grown on demand, never shrunk
    int32_t buffer_size;    // bytes allocated
    int64_t win_offset;     // file offset of the first byte in the window
    int64_t fd_position;    // where the descriptor's offset is; -1: positional reads
    int32_t window_len;     // valid bytes in the window
    int32_t default_window; // preferred window size
    int fd;                 // owned by the caller
    int read_error;         // 0, or the first errno seen (ENODATA: file ended early)
};

// No I/O yet. The window is raised to a multiple of block_size if needed.
file_map *map_file(int fd, int64_t length, int32_t window_size, int32_t block_size);
// Pointer to len bytes at offset, valid until the next call on the map;
// nullptr for len 0. Unreadable bytes come back as zeros.
const char *map_ptr(file_map *map, int64_t offset, int32_t len);
// Frees the map, returns its read_error.
int release_map(file_map *map);
inline int unmap_file(file_map *map)
{
    return release_map(map);
}

// Sparse writing of file data (--sparse, sparse_files).
// Bytes accepted (may be short on error), or a negative value.
int write_file(int fd, const char *buf, int len);
// Writes out the non-sparse buffer; negative on error.
int write_file_flush(int fd);
// Writes the final byte of a file that ends in a hole; 0 or -1.
int finish_sparse(int fd);
// Forget pending buffered bytes and seek state (a new file, or in tests).
void reset_write_file_state();
