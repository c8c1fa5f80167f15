// A received file list cannot grow past the memory ceiling: a peer whose
// list never ends meets a refusal, not a machine out of memory.
#include "flist_test_util.h"

namespace {

using flisttest::bytes;

// n regular files "fNNNNNNN" with every field sent (size 0, time 0, mode
// 0100644, uid 0, gid 0), then the end of the list.
bytes many_files(int n)
{
    bytes b;
    for (int i = 0; i < n; i++) {
        char name[16];
        snprintf(name, sizeof name, "f%07d", i);
        b.push_back(0x01);
        b.push_back(8);
        b.insert(b.end(), name, name + 8);
        b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 0xA4, 0x81, 0, 0, 0, 0});
    }
    b.push_back(0);
    return b;
}

class FlistLimit : public ::testing::Test {
  protected:
    void SetUp() override
    {
        flisttest::reset_state();
        saved = flist_mem_limit;
    }
    void TearDown() override
    {
        flist_mem_limit = saved;
        flisttest::release_all_lists();
    }
    int64_t saved;
};

TEST_F(FlistLimit, AListPastTheCeilingIsRefused)
{
    flist_mem_limit = 2 << 20;
    const bytes big = many_files(100000);
    file_list *got = reinterpret_cast<file_list *>(1);
    EXPECT_EQ(recv_file_list_from_buffer(big.data(), big.size(), &got, nullptr), FLR_TOO_BIG);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(flist_head, nullptr);
}

TEST_F(FlistLimit, AListBelowTheCeilingIsTaken)
{
    flist_mem_limit = 2 << 20;
    const bytes small = many_files(5000);
    file_list *got = nullptr;
    ASSERT_EQ(recv_file_list_from_buffer(small.data(), small.size(), &got, nullptr), FLR_OK);
    EXPECT_EQ(got->used, 5000);
}

TEST_F(FlistLimit, TheDefaultCeilingIsHalfThePhysicalMemory)
{
    flist_mem_limit = 0;
    const bytes small = many_files(2000);
    file_list *got = nullptr;
    ASSERT_EQ(recv_file_list_from_buffer(small.data(), small.size(), &got, nullptr), FLR_OK);
    EXPECT_EQ(flist_mem_limit, (int64_t)sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE) / 2);
}

} // namespace
