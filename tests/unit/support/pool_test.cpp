// Bounded allocation, counted arrays, extent pools and bit bags.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/pool.h"

namespace {

// The limit sits at 1 GiB: 268435456 * 4 is exactly 0x40000000 bytes and is refused. The same
// limit holds with zero-fill and through realloc_array.
TEST(AllocArray, RefusesOneGibibyteOrMore)
{
    EXPECT_EQ(alloc_array(268435456, 4, false), nullptr);
    EXPECT_EQ(alloc_array(0x40000000, 1, true), nullptr);
    EXPECT_EQ(realloc_array(nullptr, 268435456, 4), nullptr);
    EXPECT_EQ(alloc_array(SIZE_MAX / 2, 16, false), nullptr); // count * size would wrap
    // 268435455 * 4 = 1073741820 bytes, four under the limit, so this one must succeed.
    void *p = alloc_array(268435455, 4, false);
    EXPECT_NE(p, nullptr);
    free(p);
}

TEST(AllocArray, ZeroFillsAndReallocKeepsData)
{
    // The true flag asks for zero-fill, so all 100 ints must read 0 before anything is written.
    int *a = static_cast<int *>(alloc_array(100, sizeof(int), true));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(a[i], 0);
    for (int i = 0; i < 100; i++)
        a[i] = i;
    // Growing from 100 to 1000 ints must keep the first 100 values. Only those are checked,
    // because realloc_array takes no fill flag.
    a = static_cast<int *>(realloc_array(a, 1000, sizeof(int)));
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(a[i], i);
    free(a);
}

// Both fatal paths exit with code 22 and print the given label. The regex escapes the brackets so
// that "[client]" is matched literally.
TEST(FatalExits, OutOfMemoryAndOverflowExitWith22)
{
    EXPECT_EXIT(out_of_memory("unit_label"), ::testing::ExitedWithCode(22),
                "ERROR: out of memory in unit_label \\[client\\]");
    EXPECT_EXIT(overflow_exit("other_label"), ::testing::ExitedWithCode(22),
                "ERROR: buffer overflow in other_label \\[client\\]");
}

// One row of the growth table: the list's state before the checked element is added, the increment
// passed to the expander, and the capacity expected afterwards.
struct growth_case {
    size_t start_count; // elements added before the checked one
    // Read against the table rows: a positive increment is added when it exceeds the capacity,
    // otherwise the capacity doubles. A negative one adds its magnitude.
    int incr;
    size_t capacity_after;
};

class ItemListGrowth : public ::testing::TestWithParam<growth_case> {};

// The list is built by hand with capacity equal to count, so the checked expansion always has to
// grow. Growing must keep the old values and put the new slot at index start_count.
TEST_P(ItemListGrowth, GrowsByRule)
{
    const growth_case &c = GetParam();
    item_list lst;
    // Grow to exactly start_count elements in one step first.
    if (c.start_count) {
        lst.items = malloc(c.start_count * sizeof(int));
        lst.malloced = c.start_count;
        for (size_t i = 0; i < c.start_count; i++)
            static_cast<int *>(lst.items)[i] = static_cast<int>(i);
        lst.count = c.start_count;
    }
    // EXPAND_ITEM_LIST returns the new slot and raises count by one. Here -1 marks that slot so
    // its position can be checked.
    int *e = EXPAND_ITEM_LIST(&lst, int, c.incr);
    *e = -1;
    EXPECT_EQ(lst.malloced, c.capacity_after);
    EXPECT_EQ(lst.count, c.start_count + 1);
    int *items = static_cast<int *>(lst.items);
    for (size_t i = 0; i < c.start_count; i++)
        ASSERT_EQ(items[i], static_cast<int>(i));
    EXPECT_EQ(items[c.start_count], -1);
    // The block came from malloc and may have been reallocated by the expander, so it is released
    // with free.
    free(lst.items);
}

INSTANTIATE_TEST_SUITE_P(Table, ItemListGrowth,
                         ::testing::Values(growth_case{0, 100, 100},
                                           growth_case{100, 100, 200}, // increment not above capacity: double
                                           growth_case{100, 1000, 1100},
                                           growth_case{100, -10, 110})); // negative: grow by exactly that

// With capacity 0 and increment 0, doubling still gives 0. expand_item_list must therefore take
// the overflow exit (code 22) and name itself in the message.
TEST(ItemList, ZeroIncrementOnEmptyListIsOverflow)
{
    // Doubling an empty list gives nothing: the growth rule cannot make room.
    item_list lst;
    EXPECT_EXIT(expand_item_list(&lst, sizeof(int), "int", 0), ::testing::ExitedWithCode(22),
                "buffer overflow in expand_item_list");
}

// The first call reserves 10 slots and the next nine fit inside them. The block must not move, and
// the pointer to the first element stays valid.
TEST(ItemList, FillsWithinCapacityWithoutMoving)
{
    item_list lst;
    int *first = EXPAND_ITEM_LIST(&lst, int, 10);
    void *block = lst.items;
    for (int i = 1; i < 10; i++)
        EXPAND_ITEM_LIST(&lst, int, 10);
    EXPECT_EQ(lst.items, block);
    EXPECT_EQ(first, static_cast<int *>(block));
    EXPECT_EQ(lst.count, 10u);
    free(lst.items);
}

// ---- pools ----

struct PoolDeleter {
    // Lets unique_ptr hand a pool and its extents to pool_delete when a test ends.
    void operator()(mem_pool *p) const { pool_delete(p); }
};
using pool_ptr = std::unique_ptr<mem_pool, PoolDeleter>;

// With quantum 4, a size of 101 rounds up to 104. A 105-byte request cannot fit in any extent, so
// it fails before an extent is created. 104 fits exactly.
TEST(Pool, ExtentSizeRoundsUpAndOversizeRequestFails)
{
    // A null failure handler makes a failed pool_get return nullptr instead of exiting.
    pool_ptr pool(pool_new(101, 4, nullptr, 0));
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->size, 104u);
    EXPECT_EQ(pool_get(pool.get(), 105, "test"), nullptr);
    EXPECT_EQ(pool->e_created, 0u);
    EXPECT_NE(pool_get(pool.get(), 104, "test"), nullptr);
}

// Objects are carved from the high end of the extent. 16 bytes land at start+240, 5 rounds to 8 at
// start+232, and 0 rounds up to one quantum at start+224. That leaves free at 224, and b_allocated
// sums the rounded sizes: 16+8+8 = 32.
TEST(Pool, AllocatesDownwardFromExtentEndInQuanta)
{
    pool_ptr pool(pool_new(256, 8, nullptr, 0));
    char *a = static_cast<char *>(pool_get(pool.get(), 16, "t"));
    char *b = static_cast<char *>(pool_get(pool.get(), 5, "t")); // rounds to 8
    char *c = static_cast<char *>(pool_get(pool.get(), 0, "t")); // one quantum
    ASSERT_NE(a, nullptr);
    pool_extent *ext = pool->extents;
    EXPECT_EQ(a, ext->start + 256 - 16);
    EXPECT_EQ(b, a - 8);
    EXPECT_EQ(c, b - 8);
    EXPECT_EQ(ext->free, 256u - 32u);
    EXPECT_EQ(pool->n_allocated, 3u);
    EXPECT_EQ(pool->b_allocated, 32u);
}

// 40 + 40 bytes exceed a 64-byte extent, so the second request opens a second extent.
// pool->extents holds the newest one, which links to the older one through next.
TEST(Pool, OpensNewExtentWhenNewestIsTooFull)
{
    pool_ptr pool(pool_new(64, 8, nullptr, 0));
    char *a = static_cast<char *>(pool_get(pool.get(), 40, "t"));
    char *b = static_cast<char *>(pool_get(pool.get(), 40, "t"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool->e_created, 2u);
    EXPECT_NE(pool->extents->next, nullptr);
    memset(a, 'a', 40);
    memset(b, 'b', 40);
    EXPECT_EQ(a[39], 'a'); // objects of different extents do not overlap
}

// With out_of_memory as the failure handler, a 100-byte request against 64-byte extents calls it
// with the operation name. The process then exits 22 with that name in the message.
TEST(Pool, FailureCallsBombWithName)
{
    EXPECT_EXIT(
        {
            mem_pool *pool = pool_new(64, 4, out_of_memory, 0);
            pool_get(pool, 100, "my_pool_op");
        },
        ::testing::ExitedWithCode(22), "out of memory in my_pool_op");
}

// Requesting all 128 bytes covers the whole extent, so PL_ZERO must have cleared every byte of it.
TEST(Pool, ZeroFlagGivesZeroedMemory)
{
    pool_ptr pool(pool_new(128, 4, nullptr, PL_ZERO));
    unsigned char *p = static_cast<unsigned char *>(pool_get(pool.get(), 128, "t"));
    for (int i = 0; i < 128; i++)
        ASSERT_EQ(p[i], 0);
}

// With PL_HEADER_INSIDE, the extent header shares the 1024-byte block. The usable size shrinks by
// sizeof(pool_extent), and the header starts right after the last usable byte. A full-size request
// takes the extent from start and leaves free at 0.
TEST(Pool, HeaderInsideSitsBehindUsableBytes)
{
    pool_ptr pool(pool_new(1024, 8, nullptr, PL_HEADER_INSIDE));
    EXPECT_EQ(pool->size, 1024 - sizeof(pool_extent));
    char *p = static_cast<char *>(pool_get(pool.get(), pool->size, "t"));
    ASSERT_NE(p, nullptr);
    pool_extent *ext = pool->extents;
    EXPECT_EQ(reinterpret_cast<char *>(ext), ext->start + pool->size);
    memset(p, 0xff, pool->size); // filling every usable byte leaves the header intact
    EXPECT_EQ(ext->free, 0u);
    EXPECT_EQ(ext->start, p);
}

// Sizes 7 to 26 with quantum 16 and PL_ALIGN_EXTENTS: every returned address must be a multiple of
// 16, even though 1001 is not.
TEST(Pool, AlignExtentsAlignsEveryObject)
{
    pool_ptr pool(pool_new(1001, 16, nullptr, PL_ALIGN_EXTENTS));
    for (int i = 0; i < 20; i++) {
        void *p = pool_get(pool.get(), 7 + i, "t");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << i;
    }
}

// An empty pool has no extent to mark, so there is no boundary.
TEST(Pool, BoundaryOnEmptyPoolIsNull)
{
    pool_ptr pool(pool_new(64, 4, nullptr, 0));
    EXPECT_EQ(pool_boundary(pool.get(), 0), nullptr);
}

// Asking for 48 bytes of room when only 32 are free closes the extent. free drops to 0, bound
// keeps the 32 unused bytes, and the boundary returned is the extent's low end. The next pool_get
// then has to open a fresh extent.
TEST(Pool, BoundaryWithoutRoomClosesExtent)
{
    pool_ptr pool(pool_new(64, 8, nullptr, 0));
    pool_get(pool.get(), 32, "t");
    pool_extent *first = pool->extents;
    void *b = pool_boundary(pool.get(), 48);
    EXPECT_EQ(b, first->start);
    EXPECT_EQ(first->free, 0u);
    EXPECT_EQ(first->bound, 32u);
    pool_get(pool.get(), 8, "t");
    EXPECT_NE(pool->extents, first); // the next allocation opened a new extent
}

// Generation 1 fills extent 1 completely, so its boundary is that extent's start. Releasing before
// it frees only extent 1, and the data in extent 2 survives.
TEST(Pool, ReleaseBeforeFreesOlderGenerations)
{
    pool_ptr pool(pool_new(64, 8, nullptr, 0));
    pool_get(pool.get(), 64, "t");                                   // generation 1 fills extent 1
    void *b1 = pool_boundary(pool.get(), 0);                         // low end of extent 1
    char *keep = static_cast<char *>(pool_get(pool.get(), 16, "t")); // generation 2: extent 2
    memcpy(keep, "generation-two!", 16);
    EXPECT_EQ(pool->e_created, 2u);

    pool_release_before(pool.get(), b1);
    EXPECT_EQ(pool->e_freed, 1u);
    ASSERT_NE(pool->extents, nullptr);
    EXPECT_EQ(pool->extents->next, nullptr);
    EXPECT_STREQ(keep, "generation-two!");
}

// Here the boundary lies inside extent 2, with a newer object below it. Only the wholly older
// extent 1 is freed. Extent 2 keeps both objects, so its free count stays at 64 - 32.
TEST(Pool, ReleaseBeforeKeepsExtentSharedWithNewerObjects)
{
    pool_ptr pool(pool_new(64, 8, nullptr, 0));
    pool_get(pool.get(), 64, "t");                                    // extent 1, full
    pool_get(pool.get(), 16, "t");                                    // extent 2
    void *b = pool_boundary(pool.get(), 0);                           // inside extent 2
    char *newer = static_cast<char *>(pool_get(pool.get(), 16, "t")); // still extent 2
    memcpy(newer, "newer", 6);
    pool_release_before(pool.get(), b);
    EXPECT_EQ(pool->e_freed, 1u); // only extent 1 went
    ASSERT_NE(pool->extents, nullptr);
    EXPECT_EQ(pool->extents->next, nullptr);
    EXPECT_EQ(pool->extents->free, 64u - 32u); // extent 2 untouched
    EXPECT_STREQ(newer, "newer");
}

// Nothing was allocated after the boundary in the newest extent. Releasing therefore frees extent
// 1 and resets extent 2 to fully free, zero-filled again under PL_ZERO. The next 8-byte object
// lands at the top, start+56.
TEST(Pool, ReleaseAtNewestLowEndResetsIt)
{
    pool_ptr pool(pool_new(64, 8, nullptr, PL_ZERO));
    pool_get(pool.get(), 64, "t");
    char *p = static_cast<char *>(pool_get(pool.get(), 24, "t"));
    memset(p, 0x55, 24);
    void *b = pool_boundary(pool.get(), 0);
    pool_release_before(pool.get(), b);
    ASSERT_NE(pool->extents, nullptr);
    EXPECT_EQ(pool->extents->next, nullptr);
    EXPECT_EQ(pool->extents->free, 64u);
    EXPECT_EQ(pool->e_freed, 1u);
    EXPECT_EQ(p[0], 0); // zero-filled again
    char *q = static_cast<char *>(pool_get(pool.get(), 8, "t"));
    EXPECT_EQ(q, pool->extents->start + 56);
}

// ---- bit bags ----

struct BagDeleter {
    // Lets unique_ptr release a bag with bitbag_free.
    void operator()(bit_bag *b) const { bitbag_free(b); }
};

// The test expects 131072 bits per slot, so 300000 bits need 3 slots. Bits 31 and 32 straddle a
// 32-bit word, and 131071 and 131072 straddle a slot. next_bit returns the first set bit above its
// argument, or -1 when none is left; -1 as the argument starts at bit 0.
TEST(BitBag, NextBitWalksSlotsAndWords)
{
    std::unique_ptr<bit_bag, BagDeleter> bag(bitbag_create(300000));
    EXPECT_EQ(bag->slot_cnt, 3);
    EXPECT_EQ(bitbag_next_bit(bag.get(), -1), -1);
    for (int n : {299999, 131072, 5, 31, 32, 131071})
        bitbag_set_bit(bag.get(), n);
    EXPECT_NE(bag->bits[0], nullptr);
    EXPECT_NE(bag->bits[1], nullptr); // 131071 and 131072 lie in different slots
    int expect[] = {5, 31, 32, 131071, 131072, 299999};
    int n = -1;
    for (int e : expect) {
        n = bitbag_next_bit(bag.get(), n);
        EXPECT_EQ(n, e);
    }
    EXPECT_EQ(bitbag_next_bit(bag.get(), n), -1);
}

// Storage is made only for slots that hold a set bit, so 2 of the 8 slots for a million bits are
// allocated. The search from 3 must skip the empty slots in between and reach 900000.
TEST(BitBag, SkipsMissingSlotsAndOnlyAllocatesUsedOnes)
{
    std::unique_ptr<bit_bag, BagDeleter> bag(bitbag_create(1000000));
    bitbag_set_bit(bag.get(), 3);
    bitbag_set_bit(bag.get(), 900000);
    int allocated = 0;
    for (int i = 0; i < bag->slot_cnt; i++)
        allocated += bag->bits[i] != nullptr;
    EXPECT_EQ(allocated, 2);
    EXPECT_EQ(bitbag_next_bit(bag.get(), 3), 900000);
    EXPECT_EQ(bitbag_next_bit(bag.get(), 2), 3);
}

// After bit 10 is cleared, a search from the start must land on 11.
TEST(BitBag, ClearAndCheck)
{
    std::unique_ptr<bit_bag, BagDeleter> bag(bitbag_create(100));
    bitbag_set_bit(bag.get(), 10);
    bitbag_set_bit(bag.get(), 11);
    EXPECT_TRUE(bitbag_check_bit(bag.get(), 10));
    bitbag_clear_bit(bag.get(), 10);
    EXPECT_FALSE(bitbag_check_bit(bag.get(), 10));
    EXPECT_EQ(bitbag_next_bit(bag.get(), -1), 11);
}

// A 10-bit bag has a single slot, so bit 131072 falls outside it, and setting it takes the fatal
// overflow exit with code 22.
TEST(BitBag, SettingBeyondCreatedRangeIsFatal)
{
    EXPECT_EXIT(
        {
            bit_bag *bag = bitbag_create(10);
            bitbag_set_bit(bag, 131072);
        },
        ::testing::ExitedWithCode(22), "buffer overflow in bitbag_set_bit");
}

} // namespace
