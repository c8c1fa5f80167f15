// Byte-exact forms of the value encodings, their decoders, and the decoder
// failures on impossible input.
#include "wire_test_util.h"
#include "support/exit.h"
#include <climits>
#include <random>
#include "support/settings.h"

using namespace wiretest;

namespace {

// Fixture that resets the wire state for each test and gives helpers that run an encoder or
// decoder against one end of a fresh socket pair.
class Encoding : public ::testing::Test {
  protected:
    // reset_all runs before every test, so settings and index state left by an earlier test cannot
    // change the bytes produced.
    void SetUp() override { reset_all(); }
    void TearDown() override { io_reset_state(); }
    // Bytes that fn writes to the connection.
    bytes written(const std::function<void(int)> &fn)
    {
        // The encoder writes on sp.a and drain collects what reached sp.b, so the result is
        // exactly the bytes fn put on the connection.
        sock_pair sp;
        fn(sp.a);
        return drain(sp.b);
    }
    // Feeds raw bytes and runs a decoder on them.
    template <class T> T decoded(const bytes &in, const std::function<T(int)> &fn)
    {
        // The input is placed on sp.b before the decoder runs. A decoder that reads past the
        // supplied bytes therefore blocks or fails instead of seeing extra data.
        sock_pair sp;
        put(sp.b, in);
        return fn(sp.a);
    }
};

struct int_case {
    int64_t value;
    bytes wire;
};

// The cases show the form: the number of leading 1-bits in the first byte is the number of extra
// bytes. The rest of the first byte holds the top of the value. The extra bytes follow low byte
// first. For 300 (0x12C) there is one extra byte: the first byte is 0x80|0x01 and the extra byte
// is 0x2C. Values that need all 32 bits, negatives included, take the 0xF0 prefix and four full
// bytes.
TEST_F(Encoding, VarintGoldenBytesAtEveryLengthBoundary)
{
    const int_case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x80}},
        {300, {0x81, 0x2C}},
        {0x3FFF, {0xBF, 0xFF}},
        {0x4000, {0xC0, 0x00, 0x40}},
        {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
        {0x200000, {0xE0, 0x00, 0x00, 0x20}},
        {0x0FFFFFFF, {0xEF, 0xFF, 0xFF, 0xFF}},
        {0x10000000, {0xF0, 0x00, 0x00, 0x00, 0x10}},
        {INT32_MAX, {0xF0, 0xFF, 0xFF, 0xFF, 0x7F}},
        {-1, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The value is cast to int32_t on both sides, so -1 is written and compared as a 32-bit
        // quantity.
        EXPECT_EQ(written([&](int fd) { write_varint(fd, (int32_t)c.value); }), c.wire);
        EXPECT_EQ(decoded<int32_t>(c.wire, [](int fd) { return read_varint(fd); }), (int32_t)c.value);
    }
}

TEST_F(Encoding, VarlongGoldenBytesForMinimumLengthsThreeAndFour)
{
    struct vl_case {
        int min;
        int64_t value;
        bytes wire;
    };
    // With a minimum length, min-1 low bytes follow the first byte: 0x123456 at min 3 is 0x12,
    // then 0x56, 0x34. When the high part needs its top bit, leading 1-bits in the first byte add
    // extra bytes, so 0x800000 grows to four bytes. Full 64-bit values and negatives take the 0xFC
    // prefix and eight bytes.
    const vl_case cases[] = {
        {3, 0, {0x00, 0x00, 0x00}},
        {3, 0x123456, {0x12, 0x56, 0x34}},
        {3, 0x7FFFFF, {0x7F, 0xFF, 0xFF}},
        {3, 0x800000, {0x80, 0x00, 0x00, 0x80}},
        {3, 0x01000000, {0x81, 0x00, 0x00, 0x00}},
        {3, 0x3FFFFFFF, {0xBF, 0xFF, 0xFF, 0xFF}},
        {3, 0x40000000, {0xC0, 0x00, 0x00, 0x00, 0x40}},
        {3, INT64_MAX, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {3, -1, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {4, 0, {0x00, 0x00, 0x00, 0x00}},
        {4, 0x7FFFFFFF, {0x7F, 0xFF, 0xFF, 0xFF}},
        {4, 0x80000000LL, {0x80, 0x00, 0x00, 0x00, 0x80}},
        {4, 0x123456789ALL, {0x92, 0x9A, 0x78, 0x56, 0x34}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "min " << c.min << " value " << c.value);
        EXPECT_EQ(written([&](int fd) { write_varlong(fd, c.value, c.min); }), c.wire);
        EXPECT_EQ(decoded<int64_t>(c.wire, [&](int fd) { return read_varlong(fd, c.min); }), c.value);
    }
}

TEST_F(Encoding, LongintUsesFourBytesOnlyForNonNegative31BitValues)
{
    // Non-negative values up to 0x7FFFFFFF take four little-endian bytes. Any other value is four
    // 0xFF bytes followed by the eight-byte little-endian value, so -1 becomes twelve 0xFF bytes
    // and 0x80000000 cannot use the short form.
    const int_case cases[] = {
        {5, {0x05, 0, 0, 0}},
        {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {-5, {0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0x80000000LL, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(written([&](int fd) { write_longint(fd, c.value); }), c.wire);
        EXPECT_EQ(decoded<int64_t>(c.wire, [](int fd) { return read_longint(fd); }), c.value);
    }
    // A plain negative int other than -1 is a value, sign-extended.
    EXPECT_EQ(decoded<int64_t>({0xFE, 0xFF, 0xFF, 0xFF}, [](int fd) { return read_longint(fd); }), -2);
}

TEST_F(Encoding, FixedWidthIntegersAreLittleEndian)
{
    EXPECT_EQ(written([](int fd) { write_int(fd, -2); }), (bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(written([](int fd) { write_shortint(fd, 0x2000); }), (bytes{0x00, 0x20}));
    EXPECT_EQ(decoded<int32_t>({0x78, 0x56, 0x34, 0x12}, [](int fd) { return read_int(fd); }), 0x12345678);
    // The expected 0xFFFF shows that a short is read without sign extension.
    EXPECT_EQ(decoded<int32_t>({0xFF, 0xFF}, [](int fd) { return (int32_t)read_shortint(fd); }), 0xFFFF);
}

TEST_F(Encoding, RandomValuesSurviveARoundTrip)
{
    // The fixed seed gives the same sequence on every run, so a failure can be repeated from its
    // index i.
    std::mt19937_64 rng(12345);
    sock_pair sp;
    for (int i = 0; i < 300; i++) {
        // Shifting by i%64 spreads magnitudes from full 64-bit values down to 0 or 1, and every
        // third value is negated. This makes the values fall into every length of each encoding.
        int shift = i % 64;
        int64_t v = (int64_t)(rng() >> shift) * (i % 3 == 0 ? -1 : 1);
        // All three encodings share one stream and are read back in the same order. The varint
        // gets only the low 32 bits, and the varlong minimum alternates between 3 and 4.
        write_varint(sp.a, (int32_t)v);
        write_varlong(sp.a, v, 3 + i % 2);
        write_longint(sp.a, v);
        ASSERT_EQ(read_varint(sp.b), (int32_t)v) << i;
        ASSERT_EQ(read_varlong(sp.b, 3 + i % 2), v) << i;
        ASSERT_EQ(read_longint(sp.b), v) << i;
    }
}

TEST_F(Encoding, VstringLengthPrefixHasOneOrTwoBytes)
{
    // The lengths straddle the 127/128 boundary where the prefix grows to two bytes, and they end
    // at 32767, the largest length the writer accepts.
    for (int len : {0, 1, 127, 128, 300, 32767}) {
        SCOPED_TRACE(len);
        std::string s(len, 'x');
        bytes w = written([&](int fd) { write_vstring(fd, s.data(), len); });
        ASSERT_EQ(w.size(), (size_t)len + (len > 127 ? 2 : 1));
        if (len > 127) {
            // For 300 the prefix is 0x81, 0x2C: the high part with the top bit set, then the low
            // byte.
            EXPECT_EQ(w[0], 0x80 | (len >> 8));
            EXPECT_EQ(w[1], len & 0xFF);
        } else
            EXPECT_EQ(w[0], len);
        // Room for 32767 bytes plus the terminating NUL, which the comparison through
        // std::string(buf) relies on.
        char buf[40000];
        EXPECT_EQ(decoded<int>(w, [&](int fd) { return read_vstring(fd, buf, sizeof buf); }), len);
        EXPECT_EQ(std::string(buf), s);
    }
}

TEST_F(Encoding, OverlongIncomingVstringIsRefusedWithoutOverrunningTheBuffer)
{
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    // Length 8 does not fit an 8-byte buffer (a NUL follows the text).
    bytes in = {0x08, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    // Runs in a child so the diagnostic is captured in r.output. The child exits 0 itself, so the
    // exit code of 0 shows the refusal is reported but not fatal.
    auto r = run_in_child([&] {
        int n = decoded<int>(in, [&](int fd) { return read_vstring(fd, buf, sizeof buf); });
        printf("result %d untouched %d\n", n, buf[0] == 'Z');
        exit(0);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("over-long vstring received (8 > 7)"), std::string::npos) << r.output;
    // -1 is the returned length, and "untouched 1" confirms that no byte landed in buf.
    EXPECT_NE(r.output.find("result -1 untouched 1"), std::string::npos) << r.output;
}

TEST_F(Encoding, OverlongOutgoingVstringEndsWithProtocolError)
{
    // 32768 is one past the largest length accepted, and the writer ends the process with
    // XC_PROTOCOL instead of sending.
    auto r = run_in_child([&] {
        std::string s(32768, 'x');
        sock_pair sp;
        write_vstring(sp.a, s.data(), (int)s.size());
    });
    EXPECT_EQ(r.exit_code, XC_PROTOCOL);
    EXPECT_NE(r.output.find("attempting to send over-long vstring (32768 > 32767)"), std::string::npos);
}

TEST_F(Encoding, ImpossibleVariableLengthFormsEndWithStreamError)
{
    struct bad_case {
        const char *what;
        bytes in;
        std::function<void(int)> read;
        const char *message;
    };
    // Each input names more extra bytes than the type can hold, or, in the index case, gives a
    // value that overflows. There the first read takes the absolute form FE FF FF FF FF, which is
    // 0x7FFFFFFF. The second read adds a one-byte difference of 5, which goes past 31 bits.
    const bad_case cases[] = {
        {"varint F8", {0xF8, 0, 0, 0, 0, 0}, [](int fd) { read_varint(fd); }, "Overflow in read_varint()"},
        {"varint FF", {0xFF, 0, 0, 0, 0, 0, 0}, [](int fd) { read_varint(fd); }, "Overflow in read_varint()"},
        {"varlong min4 FC",
         {0xFC, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         [](int fd) { read_varlong(fd, 4); },
         "Overflow in read_varlong()"},
        {"ndx past 31 bits",
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x05},
         [](int fd) {
             read_ndx(fd);
             read_ndx(fd);
         },
         "invalid file index received"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs in its own child because the decoder ends the process. Only the child's
        // exit code and output are checked.
        auto r = run_in_child([&] {
            sock_pair sp;
            put(sp.b, c.in);
            c.read(sp.a);
        });
        EXPECT_EQ(r.exit_code, XC_STREAMIO);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

TEST_F(Encoding, TruncatedValueEndsWithConnectionClosed)
{
    auto r = run_in_child([&] {
        sock_pair sp;
        set_socket_fds(sp.a, sp.a);
        put(sp.b, {0xC0, 0x00}); // promises two more bytes, delivers one
        // Closing the writing end makes the decoder meet end of file partway through the value.
        close(sp.b);
        sp.b = -1;
        read_varint(sp.a);
    });
    EXPECT_EQ(r.exit_code, XC_STREAMIO);
    EXPECT_NE(r.output.find("connection unexpectedly closed (1 bytes received so far)"), std::string::npos)
        << r.output;
}

TEST_F(Encoding, FileIndexDeltaFormFromProtocol30)
{
    struct seq_case {
        std::vector<int32_t> ndx;
        bytes wire;
    };
    // Each index is sent as its difference from the previous index in the same sign direction. The
    // previous positive starts at -1 and the previous negative at 1, so 0 goes as 0x01 and -101 as
    // 0xFF then 0x64. Differences of 1 to 253 take one byte. 0xFE starts a two-byte big-endian
    // difference; if the next byte has its top bit set, it starts instead an absolute value with
    // its top 7 bits there and three little-endian bytes after. A zero difference is FE 00 00.
    // Backward steps and differences over 32767 use the absolute form.
    const seq_case cases[] = {
        {{0, 1, 2, 5, 300}, {0x01, 0x01, 0x01, 0x03, 0xFE, 0x01, 0x27}},
        {{-1}, {0x00}},
        {{-101}, {0xFF, 0x64}},
        {{-2, -101, -102}, {0xFF, 0x01, 0xFF, 0x63, 0xFF, 0x01}},
        {{0x12345678}, {0xFE, 0x92, 0x78, 0x56, 0x34}},
        {{252, 253 + 252}, {0xFD, 0xFD}},                         // differences of 253
        {{253, 253 + 254}, {0xFE, 0x00, 0xFE, 0xFE, 0x00, 0xFE}}, // 254
        {{7, 7}, {0x08, 0xFE, 0x00, 0x00}},                       // repeating takes FE 00 00
        {{10, 4}, {0x0B, 0xFE, 0x80, 0x04, 0x00, 0x00}},          // backwards: absolute
        {{0, 32767}, {0x01, 0xFE, 0x7F, 0xFF}},
        {{0, 32768}, {0x01, 0xFE, 0x80, 0x00, 0x80, 0x00}},
        {{5, -1, 6}, {0x06, 0x00, 0x01}}, // -1 leaves the positive state alone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ndx));
        // The index state persists between calls, so it is reset before writing and again before
        // reading. Otherwise each case would encode relative to the previous case's last index.
        reset_ndx_state();
        bytes w = written([&](int fd) {
            for (int32_t n : c.ndx)
                write_ndx(fd, n);
        });
        EXPECT_EQ(w, c.wire);
        reset_ndx_state();
        sock_pair sp;
        put(sp.b, c.wire);
        for (int32_t n : c.ndx)
            EXPECT_EQ(read_ndx(sp.a), n);
    }
}

TEST_F(Encoding, FileIndexIsAPlainIntBeforeProtocol30)
{
    // Protocol 30 is included to show where the form switches. Below it each index is a plain
    // 4-byte little-endian int; at 30 it uses the delta form.
    for (int v = 20; v <= 30; v++) {
        SCOPED_TRACE(v);
        settings_rw().proto_version = v;
        reset_ndx_state();
        bytes w = written([](int fd) {
            write_ndx(fd, 5);
            write_ndx(fd, NDX_DONE);
            write_ndx(fd, NDX_FLIST_OFFSET - 3);
        });
        bytes expect = v < 30 ? bytes{5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x98, 0xFF, 0xFF, 0xFF}
                              : bytes{0x06, 0x00, 0xFF, 0x67};
        EXPECT_EQ(w, expect);
        reset_ndx_state();
        sock_pair sp;
        put(sp.b, w);
        EXPECT_EQ(read_ndx(sp.a), 5);
        EXPECT_EQ(read_ndx(sp.a), NDX_DONE);
        EXPECT_EQ(read_ndx(sp.a), NDX_FLIST_OFFSET - 3);
    }
}

TEST_F(Encoding, RandomIndexSequencesRoundTripWithSeparateDirectionState)
{
    std::mt19937 rng(7);
    sock_pair sp;
    std::vector<int32_t> seq;
    for (int i = 0; i < 2000; i++) {
        // Mixing small positives, negatives below -1, NDX_DONE and full 31-bit values exercises
        // both direction states and every length form.
        int kind = rng() % 4;
        int32_t v = kind == 0   ? (int32_t)(rng() % 100000)
                    : kind == 1 ? -(int32_t)(rng() % 5000) - 2
                    : kind == 2 ? NDX_DONE
                                : (int32_t)(rng() & 0x7FFFFFFF);
        seq.push_back(v);
    }
    // Interleave writes and reads so both states run at once.
    size_t r = 0;
    // Reading only after every seventh write keeps the reads behind the writes. Decoding comes out
    // right only if the writer's and the reader's index state are kept apart.
    for (size_t i = 0; i < seq.size(); i++) {
        write_ndx(sp.a, seq[i]);
        if (i % 7 == 6) {
            for (; r <= i; r++)
                ASSERT_EQ(read_ndx(sp.b), seq[r]) << r;
        }
    }
    for (; r < seq.size(); r++)
        ASSERT_EQ(read_ndx(sp.b), seq[r]) << r;
}

TEST_F(Encoding, TextLinesDropCarriageReturnsAndStopAtNulOrFullBuffer)
{
    sock_pair sp;
    put(sp.b, {'@', 'T', '\r', '\n', 'a', 'b', 'c', 'd', 'e', 'f', '\n', 'x', '\0', 'y', '\n'});
    char buf[5];
    // The return value is 1 when a newline ended the line and 0 when the buffer filled or a NUL
    // stopped it. The \r before the \n is dropped, and buf holds at most four characters plus a
    // NUL.
    EXPECT_EQ(read_text_line(sp.a, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "@T");
    EXPECT_EQ(read_text_line(sp.a, buf, sizeof buf), 0); // truncated
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(read_text_line(sp.a, buf, sizeof buf), 1); // rest of that line
    EXPECT_STREQ(buf, "ef");
    EXPECT_EQ(read_text_line(sp.a, buf, sizeof buf), 0); // NUL
    EXPECT_STREQ(buf, "x");
    char one[1];
    // A one-byte buffer has room only for the NUL, so the result is the empty string and 0.
    EXPECT_EQ(read_text_line(sp.a, one, 1), 0);
    EXPECT_STREQ(one, "");
}

TEST_F(Encoding, BoundedLengthReaderRefusesImpossibleLengths)
{
    sock_pair sp;
    write_varint(sp.b, 4095);
    EXPECT_EQ(read_len_varint(sp.a, 4095, "name length"), 4095);
    // 4095, the limit itself, was accepted above; the child sends one more than the limit. The
    // child inherits sp, so its write and its read use the same socket pair.
    auto r = run_in_child([&] {
        write_varint(sp.b, 4096);
        read_len_varint(sp.a, 4095, "name length");
    });
    EXPECT_EQ(r.exit_code, XC_STREAMIO);
    EXPECT_NE(r.output.find("name length: invalid length 4096 from peer"), std::string::npos) << r.output;
    r = run_in_child([&] {
        // A negative length read as a plain int is refused too, and the report carries the
        // caller's label.
        write_int(sp.b, -1);
        read_len_int(sp.a, 100, "count");
    });
    EXPECT_EQ(r.exit_code, XC_STREAMIO);
    EXPECT_NE(r.output.find("count: invalid length -1 from peer"), std::string::npos) << r.output;
}

} // namespace
