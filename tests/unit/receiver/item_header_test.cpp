// The item header between generator, sender and receiver: what each
// protocol carries, the protocol-29 idle item, and the requests a reader
// must refuse.
#include "recv_test_util.h"

#include "wire/item_header.h"
#include "flist/flist.h"
#include "wire/io.h"

using namespace recvtest;

namespace {

// Holds everything read_item_header reports. Zeroed defaults keep fields that the protocol does
// not send at known values.
struct header_read {
    int ndx = 0, iflags = 0, xlen = 0;
    uint8_t type = 0;
    char xname[ITEM_XNAME_SIZE] = {};
};

// Returns the header with the index read from the wire in ndx.
header_read read_one(int fd)
{
    header_read h;
    h.ndx = read_item_header(fd, -1, &h.iflags, &h.type, h.xname, &h.xlen);
    return h;
}

// Index 1 is a directory, which the refusal table uses for a data request on a non-regular file.
std::vector<item> three_files()
{
    return {{"a", S_IFREG | 0644, 10}, {"d", S_IFDIR | 0755}, {"d/b", S_IFREG | 0600, 5}};
}

// Values written by the sender, and what the reader must see for the row's protocol.
struct round_trip_case {
    int proto;
    int ndx;
    int iflags;
    uint8_t type;
    const char *xname; // null: none
    // expected on the reading side
    int want_iflags;
    uint8_t want_type;
    int want_xlen;
};

class ItemHeaderRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(ItemHeaderRoundTrip, ReaderSeesWhatTheProtocolCarries)
{
    const auto &c = GetParam();
    reset_receiver_state(c.proto);
    make_list(three_files());
    flisttest::sock_pair sp;
    // -1 means no alternate name. An empty name is sent with length 0, which the table tells apart
    // from -1.
    int xlen = c.xname ? (int)strlen(c.xname) : -1;
    write_item_header(sp.a, c.ndx, c.iflags, "x", nullptr, c.type, c.xname ? c.xname : "", xlen);
    write_item_header(sp.a, NDX_DONE, 0, nullptr, nullptr, BT_FNAME, "", -1);

    header_read h = read_one(sp.b);
    EXPECT_EQ(h.ndx, c.ndx);
    EXPECT_EQ(h.iflags, c.want_iflags);
    EXPECT_EQ(h.type, c.want_type);
    EXPECT_EQ(h.xlen, c.want_xlen);
    if (c.want_xlen > 0) {
        EXPECT_STREQ(h.xname, c.xname);
    }
    // Reading a plain index must not move flist_cur off the first list.
    EXPECT_EQ(flist_cur, flist_head);
    // The stream stays in step: the next header is the end marker.
    EXPECT_EQ(read_one(sp.b).ndx, NDX_DONE);
}

constexpr int TR = IT_TRANSFER;
// Protocol 30 carries iflags, basis type and name. Protocol 29 carries iflags. Below 29 only the
// index is sent, so the reader supplies TR | IT_MISSING_DATA with BT_FNAME and drops the name
// "ignored".
INSTANTIATE_TEST_SUITE_P(
    Protocols, ItemHeaderRoundTrip,
    ::testing::Values(
        round_trip_case{30, 0, TR, BT_FNAME, nullptr, TR, BT_FNAME, -1},
        round_trip_case{30, 2, TR | IT_BASIS_TYPE_FOLLOWS, BT_PARTIAL_DIR, nullptr,
                        TR | IT_BASIS_TYPE_FOLLOWS, BT_PARTIAL_DIR, -1},
        round_trip_case{30, 2, TR | IT_BASIS_TYPE_FOLLOWS | IT_XNAME_FOLLOWS, BT_FUZZY, "similar.txt",
                        TR | IT_BASIS_TYPE_FOLLOWS | IT_XNAME_FOLLOWS, BT_FUZZY, 11},
        round_trip_case{29, 1, IT_REPORT_TIME | IT_REPORT_PERMS, BT_FNAME, nullptr,
                        IT_REPORT_TIME | IT_REPORT_PERMS, BT_FNAME, -1},
        round_trip_case{30, 0, IT_XNAME_FOLLOWS, BT_FNAME, "", IT_XNAME_FOLLOWS, BT_FNAME, 0},
        // Before 29 only the index travels, and every index asks for data.
        round_trip_case{28, 2, TR | IT_BASIS_TYPE_FOLLOWS, 3, nullptr, TR | IT_MISSING_DATA, BT_FNAME, -1},
        round_trip_case{25, 0, IT_REPORT_TIME, BT_FNAME, "ignored", TR | IT_MISSING_DATA, BT_FNAME, -1}));

TEST(ItemHeader, Protocol30BytesOnTheWire)
{
    reset_receiver_state(30);
    make_list(three_files());
    flisttest::sock_pair sp;
    write_item_header(sp.a, 2, IT_TRANSFER | IT_BASIS_TYPE_FOLLOWS | IT_XNAME_FOLLOWS, "x", nullptr, BT_FUZZY,
                      "ab", 2);
    // ndx 2 as a delta of 3 from -1, iflags 0x9800 little-endian, type, vstring.
    std::vector<unsigned char> want = {0x03, 0x00, 0x98, 0x83, 0x02, 'a', 'b'};
    std::vector<unsigned char> got(want.size());
    // The read must return all seven bytes in a single call for the comparison to hold.
    ASSERT_EQ(read(sp.b, got.data(), got.size()), (ssize_t)want.size());
    EXPECT_EQ(got, want);
}

// Under protocol 29 the reader skips the idle item with index list->used (3 here) and returns the
// next real header.
TEST(ItemHeader, Protocol29IdleItemIsSkipped)
{
    reset_receiver_state(29);
    file_list *list = make_list(three_files());
    flisttest::sock_pair sp;
    // The idle form: IT_IS_NEW alone with an index one past the list.
    write_item_header(sp.a, list->used, IT_IS_NEW, nullptr, nullptr, BT_FNAME, "", -1);
    write_item_header(sp.a, 0, IT_TRANSFER, nullptr, nullptr, BT_FNAME, "", -1);
    header_read h = read_one(sp.b);
    EXPECT_EQ(h.ndx, 0);
    EXPECT_EQ(h.iflags, IT_TRANSFER);
}

// The same idle form under protocol 30 is an invalid index. The child ends with XC_PROTOCOL, and
// the message shows the index and the iflags it came with.
TEST(ItemHeader, Protocol30HasNoIdleItem)
{
    reset_receiver_state(30);
    file_list *list = make_list(three_files());
    int used = list->used;
    auto r = run_in_child([used] {
        flisttest::sock_pair sp;
        write_item_header(sp.a, used, IT_IS_NEW, nullptr, nullptr, BT_FNAME, "", -1);
        read_one(sp.b);
    });
    EXPECT_EQ(r.exit_code, XC_PROTOCOL);
    EXPECT_NE(r.output.find("Invalid file index: 3 (-1 - 2) with iflags 2000"), std::string::npos)
        << r.output;
}

// what names the case and also becomes the generated test name.
struct refusal_case {
    const char *what;
    int ndx;
    int iflags;
    const char *message;
};

class ItemHeaderRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ItemHeaderRefusal, EndsWithProtocolError)
{
    const auto &c = GetParam();
    reset_receiver_state(30);
    make_list(three_files());
    auto r = run_in_child([&c] {
        flisttest::sock_pair sp;
        write_item_header(sp.a, c.ndx, c.iflags, nullptr, nullptr, BT_FNAME, "", -1);
        read_one(sp.b);
    });
    EXPECT_EQ(r.exit_code, XC_PROTOCOL) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
}

// Test names may hold only letters, digits and underscores, so every other character of what is
// replaced with '_'.
INSTANTIATE_TEST_SUITE_P(Cases, ItemHeaderRefusal,
                         ::testing::Values(refusal_case{"index past the list", 7, IT_TRANSFER,
                                                        "Invalid file index: 7 (-1 - 2) with iflags 8000"},
                                           refusal_case{"data for a directory", 1, IT_TRANSFER,
                                                        "received request to transfer non-regular file: 1"},
                                           refusal_case{"directory-list marker without incremental recursion",
                                                        NDX_FLIST_OFFSET - 1, 0, "Invalid file index: -102"},
                                           refusal_case{"list end without incremental recursion",
                                                        NDX_FLIST_EOF, 0, "Invalid file index: -2"}),
                         [](const auto &info) {
                             std::string s = info.param.what;
                             for (auto &ch : s)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return s;
                         });

// A name of exactly ITEM_XNAME_SIZE bytes leaves no room for the terminator in header_read::xname,
// so the reader refuses it with a protocol error.
TEST(ItemHeader, OverlongAlternateNameIsRefused)
{
    reset_receiver_state(30);
    make_list(three_files());
    auto r = run_in_child([] {
        flisttest::sock_pair sp;
        std::string big(ITEM_XNAME_SIZE, 'n');
        write_item_header(sp.a, 0, IT_XNAME_FOLLOWS, nullptr, nullptr, BT_FNAME, big.c_str(),
                          (int)big.size());
        read_one(sp.b);
    });
    EXPECT_EQ(r.exit_code, XC_PROTOCOL) << r.output;
}

} // namespace
