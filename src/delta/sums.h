// Block signatures of a basis file: choosing the block and strong-sum lengths,
// sending the header and the block records, and reading them back with every
// value from the peer checked.
#pragma once
#include <cstdint>
#include <memory>
#include "delta/checksum.h"

constexpr int32_t BLOCK_SIZE_MIN = 700;
constexpr int32_t BLOCK_SIZE_MAX = 131072;
constexpr int64_t BLOCKSUM_SQRT_THRESHOLD = 490000; // BLOCK_SIZE_MIN squared
constexpr int BLOCKSUM_BIAS = 10;
constexpr int32_t MAP_WINDOW_DEFAULT = 262144;

constexpr uint16_t SB_SAME_OFFSET = 1 << 0;

struct sum_buf {
    int64_t offset;            // offset of the block in the basis file
    int32_t len;               // blength, or remainder for a short last block
    uint32_t sum1;             // rolling_checksum of the block
    int32_t chain;             // next block in the same hash bucket, -1 at the end
    uint16_t flags;            // SB_*
    char sum2[SUM_DIGEST_LEN]; // only the first s2length bytes are meaningful
};

struct sum_head {
    int64_t flength = 0;     // length covered by the blocks (set by the reader)
    sum_buf *sums = nullptr; // count records, or none
    int32_t count = 0;
    int32_t blength = 0;
    int32_t remainder = 0;
    int32_t s2length = 0;
};

// 2 normally, SUM_DIGEST_LEN while a file is handled on the redo pass.
extern int default_sum2_len;

void sum_sizing(int64_t len, sum_head *head);

// Without a head an all-zero header is sent.
void send_sum_head(int fd, const sum_head *head);
// Reads and checks a header; a bad value ends the process (protocol error).
void recv_sum_head(int fd, sum_head *head);

// Computes and streams the whole signature of an open basis file. copy_fd is
// -1 or a descriptor that gets a byte-for-byte copy of the basis while it is read.
void send_block_sums(int f_out, int basis_fd, int64_t basis_len, int copy_fd);

// Reads a header and its block records (the sender's side). Never null.
sum_head *receive_sums(int fd);
void free_sums(sum_head *head);

struct sum_head_deleter {
    void operator()(sum_head *h) const { free_sums(h); }
};
using sum_head_ptr = std::unique_ptr<sum_head, sum_head_deleter>;
