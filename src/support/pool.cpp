/*
 * Provides the process's allocation helpers: size-checked array allocation, a keep-alive list for
 * blocks that must outlive their owners, growable counted arrays, extent pools and sparse bit
 * sets. A pool carves pieces from the high end of its newest extent downward and opens a new
 * extent when the current one lacks room. Memory goes back only in whole extents, through
 * pool_release_before or pool_delete. pool_boundary marks a point in that sequence, so that a
 * later release can drop what was allocated before it. A bit bag allocates a 4096-word slot the
 * first time a bit in it is set, so unset regions cost only a null pointer.
 */
#include "support/pool.h"
#include <vector>

#include <cstdlib>
#include <cstring>
#include <new>

#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"

namespace {
constexpr size_t MAX_ALLOC_BYTES = 0x40000000; // 1 GiB
constexpr size_t DEFAULT_EXTENT = 32768;
constexpr size_t DEFAULT_QUANTUM = 4;

// Compares count against the limit divided by size instead of multiplying, so count * size cannot
// overflow; with size 8, any count of 134217728 or more is refused.
bool too_big(size_t count, size_t size)
{
    if (size == 0)
        size = 1;
    return count >= MAX_ALLOC_BYTES / size;
}
} // namespace

void *alloc_array(size_t count, size_t size, bool zero)
{
    if (too_big(count, size))
        return nullptr;
    // Zero sizes and counts become 1, so the caller always gets a real block; count 0 of size 8
    // yields 8 bytes.
    if (size == 0)
        size = 1;
    if (count == 0)
        count = 1;
    return zero ? calloc(count, size) : malloc(count * size);
}

void *realloc_array(void *old, size_t count, size_t size)
{
    if (too_big(count, size))
        return nullptr;
    if (size == 0)
        size = 1;
    if (count == 0)
        count = 1;
    return old ? realloc(old, count * size) : malloc(count * size);
}

const void *keep_until_exit(const void *p)
{
    // Never freed itself, so that what it holds is reachable to the end.
    static auto *kept = new std::vector<const void *>;
    // Null is returned without being stored; a pointer passed twice is stored twice.
    if (p)
        kept->push_back(p);
    return p;
}

void *expand_item_list(item_list *lp, size_t item_size, const char *desc, int incr)
{
    // Grows only when every slot is used. A negative incr always adds -incr, a positive incr
    // larger than the capacity is added once, and otherwise the capacity doubles: with malloced
    // 100, incr 100 gives 200 and incr 300 gives 400.
    if (lp->count >= lp->malloced) {
        size_t new_size = lp->malloced;
        if (incr < 0)
            new_size += static_cast<size_t>(-static_cast<long>(incr));
        else if (static_cast<size_t>(incr) > new_size)
            new_size += static_cast<size_t>(incr);
        else
            new_size *= 2;
        // An empty list with incr 0 stays at size 0 here and, like a wrapped size, ends the
        // process through overflow_exit.
        if (new_size < lp->malloced || new_size == 0)
            overflow_exit("expand_item_list");
        void *new_ptr = realloc_array(lp->items, new_size, item_size);
        if (!new_ptr)
            out_of_memory("expand_item_list");
        if (opt.verbose > 3) {
            emit_msg(MC_INFO, "[%s] expand %s to %.0f bytes, did%s move\n", role_name(), desc,
                     static_cast<double>(new_size) * static_cast<double>(item_size),
                     new_ptr == lp->items ? " not" : "");
        }
        lp->items = new_ptr;
        lp->malloced = new_size;
    }
    // Returns the slot at the old count and then counts it; the slot's contents are not
    // initialised.
    return static_cast<char *>(lp->items) + item_size * lp->count++;
}

// ---- extent pools ----

namespace {
constexpr size_t HDR_SIZE = sizeof(pool_extent);

void apply_alignment(mem_pool *pool, pool_extent *ext)
{
    if (!(pool->flags & PL_ALIGN_EXTENTS) || pool->quantum <= 1)
        return;
    // Allocation runs down from start + size, so lowering free by skew makes the first returned
    // address a multiple of quantum, and the skipped bytes go into bound. If start + size is 2
    // past a multiple of 4 with quantum 4, skew is 2.
    size_t skew = (reinterpret_cast<uintptr_t>(ext->start) + pool->size) % pool->quantum;
    ext->free -= skew;
    ext->bound += skew;
}

void free_extent(mem_pool *pool, pool_extent *ext)
{
    // start is read first because, with PL_HEADER_INSIDE, the header lives inside the block that
    // free releases.
    char *start = ext->start;
    if (!(pool->flags & PL_HEADER_INSIDE))
        delete ext;
    free(start);
    pool->e_freed++;
}

void free_extent_chain(mem_pool *pool, pool_extent *ext)
{
    while (ext) {
        pool_extent *next = ext->next;
        free_extent(pool, ext);
        ext = next;
    }
}

void *pool_fail(mem_pool *pool, const char *name)
{
    if (pool->bomb)
        pool->bomb(name);
    return nullptr;
}
} // namespace

mem_pool *pool_new(size_t extent_size, size_t quantum, pool_fail_fn bomb, int flags)
{
    if (!extent_size)
        extent_size = DEFAULT_EXTENT;
    if (!quantum)
        quantum = DEFAULT_QUANTUM;
    // Rounds up to a multiple of 4, so 5 becomes 8. With the header inside, its size is then taken
    // off and the rest rounded down to the header's alignment, so the header placed at start +
    // size is aligned.
    extent_size = (extent_size + 3) & ~static_cast<size_t>(3);
    if (flags & PL_HEADER_INSIDE) {
        if (extent_size <= HDR_SIZE)
            return nullptr;
        // The header sits right behind the usable bytes, so keep it aligned.
        extent_size = (extent_size - HDR_SIZE) & ~(alignof(pool_extent) - 1);
        if (!extent_size)
            return nullptr;
    }
    if (extent_size >= MAX_ALLOC_BYTES)
        return nullptr;
    mem_pool *pool = new (std::nothrow) mem_pool{};
    if (!pool)
        return nullptr;
    pool->size = extent_size;
    pool->quantum = quantum;
    pool->bomb = bomb;
    pool->flags = flags;
    return pool;
}

void pool_delete(mem_pool *pool)
{
    if (!pool)
        return;
    free_extent_chain(pool, pool->extents);
    delete pool;
}

void *pool_get(mem_pool *pool, size_t len, const char *name)
{
    if (!pool)
        return nullptr;
    // A zero length takes one quantum, and other lengths round up to a multiple of it; with
    // quantum 4, a request of 5 takes 8, and later addresses stay aligned.
    if (!len)
        len = pool->quantum;
    else if (pool->quantum > 1 && len % pool->quantum)
        len += pool->quantum - len % pool->quantum;
    if (len > pool->size)
        return pool_fail(pool, name);

    // Free bytes left in the previous extent are abandoned, not searched again; the new extent
    // goes to the front of the list.
    if (!pool->extents || len > pool->extents->free) {
        bool inside = pool->flags & PL_HEADER_INSIDE;
        size_t asize = pool->size + (inside ? HDR_SIZE : 0);
        char *start = static_cast<char *>(pool->flags & PL_ZERO ? calloc(1, asize) : malloc(asize));
        if (!start)
            return pool_fail(pool, name);
        pool_extent *ext;
        if (inside)
            ext = new (start + pool->size) pool_extent{};
        else if (!(ext = new (std::nothrow) pool_extent{})) {
            free(start);
            return pool_fail(pool, name);
        }
        ext->start = start;
        ext->free = pool->size;
        ext->bound = 0;
        apply_alignment(pool, ext);
        ext->next = pool->extents;
        pool->extents = ext;
        pool->e_created++;
        // Alignment may leave less than len free; the new extent stays in the list even though
        // this request fails.
        if (len > ext->free)
            return pool_fail(pool, name);
    }

    pool_extent *ext = pool->extents;
    pool->n_allocated++;
    pool->b_allocated += len;
    ext->free -= len;
    return ext->start + ext->free;
}

void *pool_boundary(mem_pool *pool, size_t len)
{
    if (!pool || !pool->extents)
        return nullptr;
    pool_extent *ext = pool->extents;
    // When fewer than len bytes remain, the rest of the extent is given up, so the next pool_get
    // of len opens a new extent. The returned address is the extent's current low end, where its
    // newest piece starts.
    if (ext->free < len) {
        ext->bound += ext->free;
        ext->free = 0;
    }
    return ext->start + ext->free;
}

void pool_release_before(mem_pool *pool, void *boundary)
{
    if (!pool || !boundary)
        return;
    char *b = static_cast<char *>(boundary);
    pool_extent *prev = nullptr, *cur = pool->extents;
    for (; cur; prev = cur, cur = cur->next) {
        // The upper bound is inclusive: a boundary taken before anything was carved from an extent
        // equals start + size.
        if (b >= cur->start && b <= cur->start + pool->size)
            break;
    }
    if (!cur)
        return;

    // Otherwise the boundary is this extent's low end, so no piece newer than the boundary lives
    // in it.
    if (b != cur->start + cur->free) {
        // Newer objects share this extent: keep it, drop everything older.
        free_extent_chain(pool, cur->next);
        cur->next = nullptr;
        return;
    }
    // Newer extents exist, so this extent and every older one are freed, and the newer list is cut
    // off before it.
    if (prev) {
        prev->next = nullptr;
        free_extent_chain(pool, cur);
        return;
    }
    // The newest extent held only older pieces, so it is kept for reuse: emptied, zeroed again
    // under PL_ZERO, and realigned.
    free_extent_chain(pool, cur->next);
    cur->next = nullptr;
    cur->free = pool->size;
    cur->bound = 0;
    if (pool->flags & PL_ZERO)
        memset(cur->start, 0, pool->size);
    apply_alignment(pool, cur);
}

// ---- bit bags ----

bit_bag *bitbag_create(int max_ndx)
{
    bit_bag *bb = new (std::nothrow) bit_bag{};
    if (!bb)
        out_of_memory("bitbag_create");
    if (max_ndx < 0)
        max_ndx = 0;
    // Rounds up to whole slots of 131072 bits, in 64-bit arithmetic so a max_ndx near INT_MAX
    // cannot overflow; 200000 gives 2 slots and allows indexes up to 262143.
    bb->slot_cnt =
        static_cast<int>((static_cast<int64_t>(max_ndx) + BB_PER_SLOT_BITS - 1) / BB_PER_SLOT_BITS);
    bb->bits = static_cast<uint32_t **>(alloc_array(bb->slot_cnt, sizeof(uint32_t *), true));
    if (!bb->bits)
        out_of_memory("bitbag_create");
    return bb;
}

void bitbag_free(bit_bag *bb)
{
    if (!bb)
        return;
    for (int i = 0; i < bb->slot_cnt; i++)
        free(bb->bits[i]);
    free(bb->bits);
    delete bb;
}

void bitbag_set_bit(bit_bag *bb, int ndx)
{
    // An index outside the slots ends the process here, while clear and check ignore it.
    int slot = ndx / BB_PER_SLOT_BITS;
    if (ndx < 0 || slot >= bb->slot_cnt)
        overflow_exit("bitbag_set_bit");
    if (!bb->bits[slot]) {
        bb->bits[slot] = static_cast<uint32_t *>(alloc_array(BB_SLOT_WORDS, sizeof(uint32_t), true));
        if (!bb->bits[slot])
            out_of_memory("bitbag_set_bit");
    }
    // Within the slot, word ndx/32 and bit ndx%32 are used: index 131110 is slot 1, word 1, bit 6.
    ndx %= BB_PER_SLOT_BITS;
    bb->bits[slot][ndx / 32] |= 1u << (ndx % 32);
}

void bitbag_clear_bit(bit_bag *bb, int ndx)
{
    int slot = ndx / BB_PER_SLOT_BITS;
    // Bits in a slot that was never allocated read as clear, so clearing them needs no allocation.
    if (ndx < 0 || slot >= bb->slot_cnt || !bb->bits[slot])
        return;
    ndx %= BB_PER_SLOT_BITS;
    bb->bits[slot][ndx / 32] &= ~(1u << (ndx % 32));
}

int bitbag_check_bit(bit_bag *bb, int ndx)
{
    int slot = ndx / BB_PER_SLOT_BITS;
    if (ndx < 0 || slot >= bb->slot_cnt || !bb->bits[slot])
        return 0;
    ndx %= BB_PER_SLOT_BITS;
    return (bb->bits[slot][ndx / 32] >> (ndx % 32)) & 1;
}

int bitbag_next_bit(bit_bag *bb, int after)
{
    // Computed in 64 bits so that after = INT_MAX cannot overflow; a negative after starts the
    // search at 0.
    int64_t ndx = static_cast<int64_t>(after) + 1;
    if (ndx < 0)
        ndx = 0;
    int slot = static_cast<int>(ndx / BB_PER_SLOT_BITS);
    int bit = static_cast<int>(ndx % BB_PER_SLOT_BITS);
    for (; slot < bb->slot_cnt; slot++, bit = 0) {
        uint32_t *words = bb->bits[slot];
        if (!words)
            continue;
        for (int w = bit / 32; w < BB_SLOT_WORDS; w++) {
            uint32_t word = words[w];
            // Only the first word examined is masked, to drop bits at or below after; after 5
            // masks word 0 with ~0u << 6.
            if (w == bit / 32)
                word &= ~0u << (bit % 32);
            if (word)
                return slot * BB_PER_SLOT_BITS + w * 32 + __builtin_ctz(word);
        }
    }
    return -1;
}
