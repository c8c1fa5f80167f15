// Memory conventions: bounded array allocation, the fatal memory and overflow
// exits, growable counted arrays, extent pools and sparse bit sets.
#pragma once
#include <cstddef>
#include <cstdint>
#include "support/exit.h" // out_of_memory, overflow_exit

// Refuses (null) a block of 1 GiB or more.
void *alloc_array(size_t count, size_t size, bool zero);
void *realloc_array(void *old, size_t count, size_t size);

template <typename T> inline T *new_array(size_t n)
{
    return static_cast<T *>(alloc_array(n, sizeof(T), false));
}
template <typename T> inline T *new_array0(size_t n)
{
    return static_cast<T *>(alloc_array(n, sizeof(T), true));
}
template <typename T> inline T *realloc_array_of(T *old, size_t n)
{
    return static_cast<T *>(realloc_array(old, n, sizeof(T)));
}

// A block that lives until the process ends (option strings, the remote
// command, words of the server's argument list): owned from here on, so it
// stays owned when whatever pointed at it is replaced, or reset in a test.
// Returns p.
const void *keep_until_exit(const void *p);
template <typename T> inline T *keep_until_exit(T *p)
{
    keep_until_exit(static_cast<const void *>(p));
    return p;
}

// Counted array; zero-initialise before first use.
struct item_list {
    void *items = nullptr;
    size_t count = 0;
    size_t malloced = 0;
};
// Returns a pointer to a new element at the end, growing the list as needed.
void *expand_item_list(item_list *lp, size_t item_size, const char *desc, int incr);
#define EXPAND_ITEM_LIST(lp, type, incr)                                                                     \
    (static_cast<type *>(expand_item_list((lp), sizeof(type), #type, (incr))))

enum { PL_ZERO = 1, PL_ALIGN_EXTENTS = 2, PL_HEADER_INSIDE = 4 };

struct pool_extent {
    char *start;       // the extent's memory
    size_t free;       // bytes still free (allocation runs from the end down)
    size_t bound;      // bytes set aside at the front (alignment, abandoned space)
    pool_extent *next; // older extent
};

using pool_fail_fn = void (*)(const char *);

struct mem_pool {
    size_t size;          // usable bytes per extent
    size_t quantum;       // allocation granularity
    pool_extent *extents; // newest first
    pool_fail_fn bomb;
    int flags;
    uint64_t e_created, e_freed, n_allocated, b_allocated;
};

// extent_size 0 means 32768, quantum 0 means 4.
mem_pool *pool_new(size_t extent_size, size_t quantum, pool_fail_fn bomb, int flags);
void pool_delete(mem_pool *pool);
void *pool_get(mem_pool *pool, size_t len, const char *name);
void *pool_boundary(mem_pool *pool, size_t len);
void pool_release_before(mem_pool *pool, void *boundary);

// Sparse bit set; a slot of 4096 words is allocated when a bit in it is first set.
enum { BB_SLOT_WORDS = 4096, BB_PER_SLOT_BITS = BB_SLOT_WORDS * 32 };
struct bit_bag {
    uint32_t **bits;
    int slot_cnt;
};
bit_bag *bitbag_create(int max_ndx);
void bitbag_free(bit_bag *bb);
void bitbag_set_bit(bit_bag *bb, int ndx);
void bitbag_clear_bit(bit_bag *bb, int ndx);
int bitbag_check_bit(bit_bag *bb, int ndx);
// Next set bit above `after`, or -1.
int bitbag_next_bit(bit_bag *bb, int after);
