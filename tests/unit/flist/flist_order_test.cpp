// Name order, search over removed entries, duplicate cleaning and pruning.
#include "flist_test_util.h"

#include "filter/filter.h"
#include "support/settings.h"
#include "support/process.h"

using namespace flisttest;

namespace {

// Fixture for synthetic lists: every list made here is recorded in lists and released by
// release(), which runs between table cases and again in TearDown.
class FlistOrder : public ::testing::Test {
  protected:
    void SetUp() override { reset_state(); }
    void TearDown() override
    {
        release();
        reset_filter_state();
        reset_state();
    }
    file_list *make_list(const std::vector<item> &items)
    {
        // sorted is the same array as files, so sorting reorders the entries in place, and f[i] in
        // a test is an index in insertion order only until a sort.
        file_list *l = file_list_create(true, "test");
        for (const auto &it : items)
            add_item(l, it);
        l->sorted = l->files;
        lists.push_back(l);
        return l;
    }
    std::vector<std::string> names(file_list *l)
    {
        std::vector<std::string> out;
        for (int i = 0; i < l->used; i++) {
            const char *p = entry_path(l->sorted[i], nullptr);
            out.push_back(p ? p : "<blank>");
        }
        return out;
    }
    std::vector<file_list *> lists;
    void release()
    {
        for (auto *l : lists)
            file_list_release(l);
        lists.clear();
    }
};

// Directories get size 0, files size 1, and both get mtime 1.
item D(const std::string &p)
{
    return {p, S_IFDIR | 0755, 0, 1};
}
item F(const std::string &p)
{
    return {p, S_IFREG | 0644, 1, 1};
}

const std::vector<item> mixed = {F("b"),     D("a"),       F("a/x"),     D("."),      D("c"),  F("a.txt"),
                                 D("a/sub"), F("a/sub/y"), F(".hidden"), F("a/.dot"), F("c/z")};

// From 29 on, the files of a directory come before its subdirectories, so ".hidden", "a.txt" and
// "b" come ahead of a and c. At 28, "a" < "a.txt" because it is a prefix, and "a.txt" < "a/.dot"
// because '.' (0x2E) sorts below '/' (0x2F).
TEST_F(FlistOrder, SortOrderTable)
{
    struct {
        int proto;
        std::vector<std::string> want;
    } cases[] = {
        // Files of a directory come before its subdirectories, a directory
        // before its contents, "." before everything.
        {30, {".", ".hidden", "a.txt", "b", "a", "a/.dot", "a/x", "a/sub", "a/sub/y", "c", "c/z"}},
        {29, {".", ".hidden", "a.txt", "b", "a", "a/.dot", "a/x", "a/sub", "a/sub/y", "c", "c/z"}},
        // Before 29: plain byte order of the full paths.
        {28, {".", ".hidden", "a", "a.txt", "a/.dot", "a/sub", "a/sub/y", "a/x", "b", "c", "c/z"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proto);
        // The protocol is read from the settings at sort time, so each case sets it before sorting
        // a new copy.
        settings_rw().proto_version = c.proto;
        file_list *l = make_list(mixed);
        file_list_sort(l->sorted, l->used);
        EXPECT_EQ(names(l), c.want);
        release();
    }
}

TEST_F(FlistOrder, DirectoryComparesAsNameWithSlash)
{
    file_list *l = make_list({D("a"), D("a b"), F("a-c")});
    file_list_sort(l->sorted, l->used);
    // "a b" < "a-c"... but files first; then dirs "a b" (' ' < '/') before "a".
    EXPECT_EQ(names(l), (std::vector<std::string>{"a-c", "a b", "a"}));
}

TEST_F(FlistOrder, EntryWithinFollowsPathPrefixes)
{
    // a.txt and ab share the letter "a" with a/ but not the "a/" prefix.
    file_list *l = make_list({D("a"), F("a/sub/y"), F("a.txt"), D("ab")});
    file_entry **f = l->files;
    EXPECT_TRUE(entry_within(f[1], f[0]));  // a/sub/y is inside a/
    EXPECT_FALSE(entry_within(f[2], f[0])); // a.txt is not inside a/
    EXPECT_FALSE(entry_within(f[3], f[0])); // ab/ is not inside a/
    EXPECT_FALSE(entry_within(f[0], f[1]));
}

TEST_F(FlistOrder, SearchSkipsRemovedEntriesOnBothSides)
{
    std::vector<item> items;
    for (char c = 'a'; c <= 'l'; c++)
        items.push_back(F(std::string(1, c)));
    file_list *l = make_list(items);
    file_list_sort(l->sorted, l->used);
    // make_list never runs clean_file_list, so the search bounds are set here by hand.
    l->low = 0;
    l->high = l->used - 1;
    for (int i = 3; i <= 8; i++) // d..i removed
        entry_blank(l->sorted[i]);
    for (int round = 0; round < 2; round++) { // the second round uses stored skips
        SCOPED_TRACE(round);
        for (char c : std::string("abcjkl"))
            EXPECT_EQ(flist_find_name(l, std::string(1, c).c_str(), false), c - 'a');
        for (char c : std::string("defghi"))
            EXPECT_EQ(flist_find_name(l, std::string(1, c).c_str(), false), -1);
    }
    // An empty list comes out of cleaning as low 0, high -1, and any search returns -1.
    file_list *empty = make_list({});
    clean_file_list(empty, false);
    EXPECT_EQ(empty->low, 0);
    EXPECT_EQ(empty->high, -1);
    EXPECT_EQ(flist_find_name(empty, "a", false), -1);
}

TEST_F(FlistOrder, ReceiverBlanksDuplicatesSenderKeepsIndexes)
{
    item top_d = D("d");
    top_d.flags = FE_TOP_DIR | FE_CONTENT_DIR;
    item implied_d = D("d");
    implied_d.flags = FE_IMPLIED_DIR;
    // This list holds three pairs of one name each: x twice, d as implied and as top directory, y
    // as file and as directory.
    const std::vector<item> dup = {F("x"), implied_d, F("x"), top_d, F("y"), D("y")};

    proc_set_am_sender(0);
    file_list *l = make_list(dup);
    // On the receiver, each pair collapses to one live entry and 3 blanks, and low/high move to
    // live entries at both ends.
    clean_file_list(l, false);
    std::vector<std::string> got = names(l);
    EXPECT_EQ(std::count(got.begin(), got.end(), "x"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "d"), 1);
    ASSERT_EQ(std::count(got.begin(), got.end(), "y"), 1);
    int y = flist_find_name(l, "y", true);
    ASSERT_GE(y, 0);
    EXPECT_TRUE(S_ISDIR(l->sorted[y]->mode)); // a directory beats a file of its name
    int d = flist_find_name(l, "d", true);
    ASSERT_GE(d, 0);
    // The surviving directory takes the top/content bits and loses "implied".
    EXPECT_EQ(l->sorted[d]->flags & (FE_TOP_DIR | FE_CONTENT_DIR | FE_IMPLIED_DIR),
              FE_TOP_DIR | FE_CONTENT_DIR);
    EXPECT_EQ(std::count(got.begin(), got.end(), "<blank>"), 3);
    EXPECT_TRUE(l->sorted[l->low]->basename[0]);
    EXPECT_TRUE(l->sorted[l->high]->basename[0]);

    proc_set_am_sender(1);
    // The sender keeps every entry and the full 0..used-1 range, so the indexes it has already
    // given out stay valid.
    file_list *s = make_list(dup);
    clean_file_list(s, false);
    got = names(s);
    EXPECT_EQ(std::count(got.begin(), got.end(), "<blank>"), 0);
    EXPECT_EQ(s->low, 0);
    EXPECT_EQ(s->high, s->used - 1);
}

TEST_F(FlistOrder, PruneEmptyDirectoriesOnReceipt)
{
    settings_rw().prune_empty_dirs = 1;
    parse_filter_rules(&main_rules, "- keep/", 0, 0);
    // The tree is coded as a sender would code it and decoded under the receiver role that the
    // fixture leaves set.
    const std::vector<item> tree = {D("."),         D("a"),    D("a/b"),        D("c"), D("c/d"),
                                    F("c/d/f.txt"), D("keep"), D("keep/inner"), D("z")};
    bytes b = encode_items(tree);
    file_list *got = nullptr;
    ASSERT_EQ(recv_file_list_from_buffer(b.data(), b.size(), &got, nullptr), FLR_OK);
    std::vector<std::string> live;
    for (int i = got->low; i <= got->high; i++)
        if (got->sorted[i]->basename[0])
            live.push_back(entry_path(got->sorted[i], nullptr));
    // a/b held nothing, so a held nothing; keep/ is excluded on this side and
    // stays; its empty child goes.
    EXPECT_EQ(live, (std::vector<std::string>{".", "c", "c/d", "c/d/f.txt", "keep"}));
}

TEST_F(FlistOrder, PointerArrayGrowth)
{
    file_list *l = make_list({});
    flist_expand(l, 1);
    // A first request gets 32768 slots, and filling them doubles the size to 65536.
    EXPECT_EQ(l->allocated, 32768);
    l->used = 32768;
    flist_expand(l, 1);
    EXPECT_EQ(l->allocated, 65536);
    flist_expand(l, 100000);
    // Used 32768 plus 100000 comes to 132768, more than twice 65536, so the new size is exactly
    // that sum.
    EXPECT_EQ(l->allocated, 32768 + 100000);
    // used goes back to 0 because none of the counted slots ever held an entry.
    l->used = 0;
}

TEST_F(FlistOrder, LargeSizesKeepTheHighWordInASlot)
{
    // 5<<30 is 0x140000000, above 32 bits, so add_item sets FE_LEN64: len keeps the low word
    // 0x40000000 (1<<30), and the high word 1 goes in its slot.
    file_list *l = make_list({{"big", S_IFREG | 0644, 5LL << 30, 1}});
    const file_entry *f = l->files[0];
    EXPECT_TRUE(f->flags & FE_LEN64);
    EXPECT_EQ(f->len, 1u << 30);
    EXPECT_EQ(f_length(f), 5LL << 30);
}

} // namespace
