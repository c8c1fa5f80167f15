// The generator's bookkeeping of the receiver's notices: the redo and
// hard-link queues, the counts of a list, and indexes that name no entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flist/flist.h"
#include "generator/generator.h"
#include "support/exit.h"
#include "support/settings.h"
#include "../flist/flist_test_util.h"
#include "../wire/wire_test_util.h"

namespace {

using flisttest::item;

// Pops until the queue answers -1, its empty mark, so indexes left by one test cannot show up in
// the next test's expectations.
void drain(ndx_list *q)
{
    while (ndx_queue_pop(q) != -1) {}
}

// Encodes v as four bytes, lowest first: 2 becomes 02 00 00 00. The cast to uint32_t makes the
// shift of a negative value well defined, so -1 gives four 0xff bytes.
std::string le32(int32_t v)
{
    char b[4];
    for (int i = 0; i < 4; i++)
        b[i] = (char)((uint32_t)v >> (8 * i));
    return std::string(b, 4);
}

class EntryStatus : public ::testing::Test {
  protected:
    file_list *list = nullptr;
    void SetUp() override
    {
        flisttest::reset_state(30);
        // The redo and hard-link queues are global, so they are drained both before and after each
        // test.
        drain(&redo_queue);
        drain(&hlink_queue);
        list = file_list_create(false, "test");
        for (const char *name : {"a", "b", "c"})
            flisttest::add_item(list, item{name, S_IFREG | 0644, 100});
        // low and high span exactly the three entries just added (0 to 2), which puts index 3 past
        // the list in the later test.
        list->low = 0;
        list->high = list->used - 1;
    }
    void TearDown() override
    {
        drain(&redo_queue);
        drain(&hlink_queue);
        flisttest::release_all_lists();
    }
};

TEST(NdxQueue, IsFirstInFirstOut)
{
    ndx_list q;
    EXPECT_EQ(ndx_queue_pop(&q), -1);
    for (int i : {5, 0, 7, 3})
        ndx_queue_push(&q, i);
    EXPECT_EQ(ndx_queue_pop(&q), 5);
    ndx_queue_push(&q, 9);
    for (int i : {0, 7, 3, 9})
        EXPECT_EQ(ndx_queue_pop(&q), i);
    EXPECT_EQ(ndx_queue_pop(&q), -1);
}

TEST_F(EntryStatus, RedoNoticesQueueTheIndexAndCountItUnderIncrementalRecursion)
{
    incremental_mode = 1;
    list->in_progress = 2;
    // Both notices lower in_progress from 2 to 0. Only the one with code 1 queues its index for
    // redo and raises to_redo, and neither reaches the hard-link queue.
    got_flist_entry_status(1, le32(2).c_str());
    got_flist_entry_status(0, le32(0).c_str());
    EXPECT_EQ(ndx_queue_pop(&redo_queue), 2);
    EXPECT_EQ(ndx_queue_pop(&redo_queue), -1);
    EXPECT_EQ(list->to_redo, 1);
    EXPECT_EQ(list->in_progress, 0);
    EXPECT_EQ(ndx_queue_pop(&hlink_queue), -1);
    incremental_mode = 0;
}

TEST_F(EntryStatus, NoticeForAnIndexWithoutAnEntryEndsWithTheStreamError)
{
    // Index 3 and index 9 lie past high, and -1 lies below low. Each one must end the process, so
    // it runs in a child whose exit code and output are checked.
    for (int32_t ndx : {3, 9, -1}) {
        auto r = wiretest::run_in_child([&] { got_flist_entry_status(0, le32(ndx).c_str()); });
        EXPECT_EQ(r.exit_code, XC_STREAMIO) << ndx;
        EXPECT_NE(r.output.find("Internal error: flist != ((void *)0)"), std::string::npos) << r.output;
    }
}

} // namespace
