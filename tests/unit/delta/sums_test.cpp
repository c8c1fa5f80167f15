// Signature sizing, the header on the wire with its checks, and a signature
// generated from a basis file read back record by record.
#include "delta/checksum.h"
#include "delta/sums.h"
#include "support/settings.h"
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Protocol, block size, sum length and append mode are process-wide: each
// test starts from the defaults and leaves them behind.
class SumsTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // default_sum2_len is reset on its own next to reset_settings, both before and after each
    // test.
    static void reset()
    {
        reset_settings();
        default_sum2_len = 2;
    }
};

// A pipe preloaded with little-endian 32-bit values, write end closed.
int pipe_with_ints(std::initializer_list<int32_t> values)
{
    // Writes each value as four little-endian bytes by shifting, whatever the host order. Closing
    // the write end lets the reader hit end of file after the last value. Returns -1 if the pipe
    // cannot be made or filled.
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    for (int32_t v : values) {
        unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                              (unsigned char)((uint32_t)v >> 24)};
        if (write(fds[1], b, 4) != 4)
            return -1;
    }
    close(fds[1]);
    return fds[0];
}

std::vector<unsigned char> slurp(int fd)
{
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    // Rewinds first, so a file just written through the same descriptor can be read back whole.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

int32_t le32(const unsigned char *p)
{
    // Assembles a little-endian 32-bit value from four bytes.
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

// A named temporary file under /tmp, closed and removed when it goes out of scope.
struct temp_file {
    std::string path;
    int fd = -1;
    temp_file()
    {
        char name[] = "/tmp/dsums_sig.XXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~temp_file()
    {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
};

} // namespace

// len, proto, sum2 and bsize are inputs; the four int32 fields are the expected sum_head values.
struct sizing_case {
    int64_t len;
    int proto;
    int sum2;
    long bsize;
    int32_t blength, s2length, count, remainder;
};

TEST_F(SumsTest, SizingTable)
{
    // 2^34 bytes; its square root, 131072, is the largest block length in the table.
    const int64_t G16 = 17179869184LL;
    // 490000 = 700*700 gives 700 blocks and no remainder, and one more byte adds a 701st block of
    // 1 byte. For 500000 the block length is 704, since 704^2 = 495616 fits and 712^2 = 506944
    // does not. 710*704 = 499840 then leaves 160 bytes in block 711.
    static const sizing_case cases[] = {
        {0, 30, 2, 0, 700, 2, 0, 0},
        {1, 30, 2, 0, 700, 2, 1, 1},
        {700, 30, 2, 0, 700, 2, 1, 0},
        {490000, 30, 2, 0, 700, 2, 700, 0},
        {490001, 30, 2, 0, 700, 2, 701, 1},
        {500000, 30, 2, 0, 704, 2, 711, 160},
        {1000000, 30, 2, 0, 1000, 2, 1000, 0},
        {1000000, 30, 16, 0, 1000, 16, 1000, 0},
        {1000000, 26, 2, 0, 1000, 2, 1000, 0},
        // Below protocol 27 the sum length is default_sum2_len, whatever it is.
        {1000000, 26, 16, 0, 1000, 16, 1000, 0},
        {G16 - 1, 30, 2, 0, 131064, 4, 131081, 63},
        // b = 10 + 2*34 - 17 = 61, (61 - 24) / 8 = 4
        {G16, 30, 2, 0, 131072, 4, 131072, 0},
        // b = 10 + 2*44 - 17 = 81, (81 - 24) / 8 = 7
        {G16 * 1024, 30, 2, 0, 131072, 7, 134217728, 0},
        {G16, 29, 16, 0, 131072, 16, 131072, 0},
        // --block-size is taken as given, even beyond the maximum.
        {1000000, 30, 2, 123, 123, 2, 8131, 10},
        {1000000, 30, 2, 200000, 200000, 2, 5, 0},
    };
    // Each row sets protocol, default sum length and block size before sizing, since sum_sizing
    // takes them from the globals. For example, block size 123 on 1000000 bytes gives 8130*123 =
    // 999990 and a 10-byte block 8131.
    for (const auto &c : cases) {
        settings_rw().proto_version = c.proto;
        default_sum2_len = c.sum2;
        settings_rw().block_size = c.bsize;
        sum_head h;
        sum_sizing(c.len, &h);
        EXPECT_EQ(h.blength, c.blength) << "len " << c.len;
        EXPECT_EQ(h.s2length, c.s2length) << "len " << c.len << " proto " << c.proto;
        EXPECT_EQ(h.count, c.count) << "len " << c.len;
        EXPECT_EQ(h.remainder, c.remainder) << "len " << c.len;
    }
}

TEST_F(SumsTest, ComputedBlockLengthIsLargestMultipleOf8WithinSquareRoot)
{
    std::mt19937_64 rng(5);
    settings_rw().block_size = 0;
    for (int i = 0; i < 20000; i++) {
        // Lengths run from 490001 up to about twice G16, all above 700^2 = 490000, where the 700
        // minimum stops deciding.
        int64_t len = 490001 + (int64_t)(rng() % (int64_t)(17179869184LL * 2));
        sum_head h;
        sum_sizing(len, &h);
        // Block length 131072 is accepted only once len reaches 131064^2.
        if (h.blength == 131072) {
            ASSERT_GE(len, 131064LL * 131064) << len;
            continue;
        }
        ASSERT_EQ(h.blength % 8, 0) << len;
        ASSERT_GE(h.blength, 700);
        ASSERT_LE(h.blength, 131064);
        ASSERT_LE((int64_t)h.blength * h.blength, len);
        // Above 700 the next multiple of 8 must be too large: for len 500000, 704 is right because
        // 712^2 exceeds it.
        if (h.blength > 700) {
            ASSERT_GT((int64_t)(h.blength + 8) * (h.blength + 8), len) << len;
        }
    }
}

TEST_F(SumsTest, HeaderWireFormatByProtocol)
{
    sum_head h;
    h.count = 3;
    h.blength = 700;
    h.s2length = 5;
    h.remainder = 12;
    for (int proto : {26, 27, 30}) {
        settings_rw().proto_version = proto;
        temp_file f;
        send_sum_head(f.fd, &h);
        // A null head writes the same number of fields, all zero.
        send_sum_head(f.fd, nullptr);
        auto bytes = slurp(f.fd);
        // Below protocol 27 s2length is not sent, so there are three fields instead of four.
        int fields = proto >= 27 ? 4 : 3;
        ASSERT_EQ(bytes.size(), (size_t)(2 * 4 * fields)) << proto;
        std::vector<int32_t> want =
            proto >= 27 ? std::vector<int32_t>{3, 700, 5, 12} : std::vector<int32_t>{3, 700, 12};
        for (int i = 0; i < fields; i++) {
            EXPECT_EQ(le32(&bytes[4 * i]), want[i]) << proto;
            EXPECT_EQ(le32(&bytes[4 * (fields + i)]), 0) << proto;
        }
    }
}

TEST_F(SumsTest, HeaderAcceptsBoundaryValues)
{
    settings_rw().proto_version = 30;
    struct {
        int32_t count, blength, s2length, remainder;
        int64_t flength;
    } ok[] = {
        {0, 0, 0, 0, 0},
        {2, 131072, 16, 131072, 262144}, // remainder may equal blength
        {3, 700, 2, 1, 1401},
    };
    // flength is expected as (count-1)*blength + remainder: 2*700 + 1 = 1401, 131072 + 131072 =
    // 262144, and 0 when there are no blocks.
    for (auto &c : ok) {
        int fd = pipe_with_ints({c.count, c.blength, c.s2length, c.remainder});
        sum_head h;
        recv_sum_head(fd, &h);
        close(fd);
        EXPECT_EQ(h.count, c.count);
        EXPECT_EQ(h.blength, c.blength);
        EXPECT_EQ(h.s2length, c.s2length);
        EXPECT_EQ(h.remainder, c.remainder);
        EXPECT_EQ(h.flength, c.flength);
    }
    // Protocol 26: three fields, the sum length is the local default.
    settings_rw().proto_version = 26;
    // Only three values go out, so 5 lands in remainder and s2length comes from default_sum2_len.
    default_sum2_len = 16;
    int fd = pipe_with_ints({4, 800, 5});
    sum_head h;
    recv_sum_head(fd, &h);
    close(fd);
    EXPECT_EQ(h.count, 4);
    EXPECT_EQ(h.blength, 800);
    EXPECT_EQ(h.s2length, 16);
    EXPECT_EQ(h.remainder, 5);
}

struct bad_head_case {
    int32_t count, blength, s2length, remainder;
    const char *message;
};

TEST_F(SumsTest, HeaderRejectsBadValuesWithProtocolError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each value lies just past a limit the accepting cases reach: 131073 against 131072, checksum
    // length 17 against 16, remainder 701 against blength 700, plus negatives. The \\[ matches a
    // literal bracket after each number.
    static const bad_head_case cases[] = {
        {-1, 700, 2, 0, "Invalid checksum count -1 \\["},
        {INT32_MIN, 700, 2, 0, "Invalid checksum count -2147483648"},
        {1, 131073, 2, 0, "Invalid block length 131073 \\["},
        {1, -1, 2, 0, "Invalid block length -1 \\["},
        {1, 700, 17, 0, "Invalid checksum length 17 \\["},
        {1, 700, -1, 0, "Invalid checksum length -1 \\["},
        {1, 700, 2, -1, "Invalid remainder length -1 \\["},
        {1, 700, 2, 701, "Invalid remainder length 701 \\["},
    };
    settings_rw().proto_version = 30;
    for (const auto &c : cases) {
        // A bad header ends the process with exit code 2 and the matching message instead of
        // returning.
        EXPECT_EXIT(
            {
                int fd = pipe_with_ints({c.count, c.blength, c.s2length, c.remainder});
                sum_head h;
                recv_sum_head(fd, &h);
                _exit(0);
            },
            ::testing::ExitedWithCode(2), c.message);
    }
}

TEST_F(SumsTest, HugeCountFromPeerCostsNoMemoryUntilItsRecordsArrive)
{
    // Two billion blocks announced, none sent: with 256 MiB of address space
    // the reader must get as far as the end of the stream.
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings_rw().proto_version = 30;
    settings_rw().append_mode = 0;
    // The child caps its address space at 256 << 20 = 256 MiB and is promised INT32_MAX blocks of
    // 700 with no records. It must fail with exit code 12 at end of stream, not while allocating.
    EXPECT_EXIT(
        {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = 256 << 20;
            setrlimit(RLIMIT_AS, &lim);
            int fd = pipe_with_ints({INT32_MAX, 700, 2, 0});
            receive_sums(fd);
            _exit(0);
        },
        ::testing::ExitedWithCode(12), "connection unexpectedly closed");
}

namespace {

// A local generator keyed by seed; each case seeds it with its own length.
std::vector<char> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<char> v(n);
    for (auto &c : v)
        c = (char)rng();
    return v;
}

void fill_file(int fd, const std::vector<char> &data)
{
    // Truncates before pwrite at offset 0, so a reused file holds exactly data. pwrite leaves the
    // descriptor's offset where it was.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
}

} // namespace

TEST_F(SumsTest, GeneratedSignatureReadsBackBlockByBlock)
{
    struct {
        int proto;
        size_t len;
        int32_t seed;
        int sum2;
    } cases[] = {
        {30, 1000000, 0, 2},      // blength 1000, no remainder
        {30, 777777, 0x1234, 16}, // redo pass, short last block
        {29, 300001, 99, 2},
        {26, 1400, 0, 2}, // three-field header
        {30, 5, 0, 2},    // one short block
    };
    // For 777777 bytes the block length is 880 (880^2 = 774400, while 888^2 is too big). 883
    // blocks of 880 cover 777040, leaving 737 bytes for block 884.
    for (const auto &c : cases) {
        settings_rw().proto_version = c.proto;
        settings_rw().csum_seed = c.seed;
        default_sum2_len = c.sum2;
        auto data = random_bytes(c.len, (unsigned)c.len);
        temp_file basis, wire, copy;
        fill_file(basis.fd, data);
        // copy.fd receives every byte of the basis while the sums are written to wire.fd.
        send_block_sums(wire.fd, basis.fd, (int64_t)c.len, copy.fd);

        // The copy descriptor received the basis byte for byte.
        auto copied = slurp(copy.fd);
        ASSERT_EQ(copied.size(), data.size());
        EXPECT_EQ(memcmp(copied.data(), data.data(), data.size()), 0);

        sum_head expect;
        sum_sizing((int64_t)c.len, &expect);
        lseek(wire.fd, 0, SEEK_SET);
        sum_head_ptr s(receive_sums(wire.fd));
        ASSERT_EQ(s->count, expect.count);
        ASSERT_EQ(s->blength, expect.blength);
        // Below protocol 27 the header has no s2length, so the reader uses default_sum2_len, here
        // c.sum2.
        ASSERT_EQ(s->s2length, c.proto >= 27 ? expect.s2length : c.sum2);
        ASSERT_EQ(s->remainder, expect.remainder);
        EXPECT_EQ(s->flength, (int64_t)c.len);
        // Nothing may follow the last record.
        char extra;
        EXPECT_EQ(read(wire.fd, &extra, 1), 0);

        int64_t off = 0;
        // The records must tile the file: each offset is the sum of the earlier lengths, and each
        // length is blength except possibly the last. Flags start at 0, and only the first
        // s2length bytes of the strong sum are compared.
        for (int32_t i = 0; i < s->count; i++) {
            const sum_buf &b = s->sums[i];
            int32_t n = (int32_t)std::min<int64_t>(s->blength, (int64_t)c.len - off);
            ASSERT_EQ(b.offset, off);
            ASSERT_EQ(b.len, n);
            ASSERT_EQ(b.flags, 0);
            ASSERT_EQ(b.sum1, rolling_checksum(data.data() + off, n)) << "block " << i;
            char sum2[SUM_DIGEST_LEN];
            get_checksum2(data.data() + off, n, sum2);
            ASSERT_EQ(memcmp(b.sum2, sum2, (size_t)s->s2length), 0) << "block " << i;
            off += n;
        }
    }
}

TEST_F(SumsTest, EmptyBasisSendsHeaderOnly)
{
    settings_rw().proto_version = 30;
    temp_file basis, wire;
    // A zero-length basis sends only the 16-byte header, still with block length 700 as in the
    // first sizing row.
    send_block_sums(wire.fd, basis.fd, 0, -1);
    auto bytes = slurp(wire.fd);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(le32(&bytes[0]), 0);   // count
    EXPECT_EQ(le32(&bytes[4]), 700); // blength
    EXPECT_EQ(le32(&bytes[12]), 0);  // remainder
}

TEST_F(SumsTest, AppendModeSendsHeaderOnlyAndReaderDerivesLength)
{
    settings_rw().proto_version = 30;
    settings_rw().append_mode = 1;
    auto data = random_bytes(5000, 1);
    temp_file basis, wire, copy;
    fill_file(basis.fd, data);

    send_block_sums(wire.fd, basis.fd, 5000, -1);
    EXPECT_EQ(slurp(wire.fd).size(), 16u);

    // With a copy descriptor the basis is still read through and copied,
    // but no records go out.
    ASSERT_EQ(ftruncate(wire.fd, 0), 0);
    lseek(wire.fd, 0, SEEK_SET);
    send_block_sums(wire.fd, basis.fd, 5000, copy.fd);
    EXPECT_EQ(slurp(wire.fd).size(), 16u);
    EXPECT_EQ(slurp(copy.fd).size(), 5000u);

    lseek(wire.fd, 0, SEEK_SET);
    sum_head_ptr s(receive_sums(wire.fd));
    // No records are kept, yet count is derived: 7 blocks of 700 make 4900 and the last 100 bytes
    // make block 8, so flength is 5000.
    EXPECT_EQ(s->sums, nullptr);
    EXPECT_EQ(s->count, 8);
    EXPECT_EQ(s->flength, 5000);
}
