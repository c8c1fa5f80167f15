// The one coder of peer values: the memory reader and writer agree byte for
// byte with the stream's, and a memory reader reports refused input the one
// way (reason, exit code, message; first failure wins, later reads give zeros).
#include "wire_test_util.h"
#include "support/exit.h"
#include "wire/coder.h"

#include <climits>
#include <string>

using namespace wiretest;

namespace {

// Resets all wire state before each test and the io state after it, so buffered bytes or a
// recorded refusal cannot carry into the next test.
class Coder : public ::testing::Test {
  protected:
    void SetUp() override { reset_all(); }
    void TearDown() override { io_reset_state(); }
};

// One value of each kind, written through the stream and through memory.
struct value_case {
    const char *what;
    std::function<void(wire_writer &)> write;
    std::function<bool(wire_reader &)> read_back; // true when the value came back
};

// The values sit on both sides of 2^7, 2^14, 2^21 and 2^28 for varint, 2^23 for varlong and 2^31
// for longint, plus extremes and negatives.
std::vector<value_case> value_cases()
{
    std::vector<value_case> v;
    for (int32_t x : {0, 127, 128, 0x3FFF, 0x4000, 0x1FFFFF, 0x200000, 0x0FFFFFFF, 0x10000000, INT32_MAX, -1})
        v.push_back({"varint", [x](wire_writer &w) { w.varint(x); },
                     [x](wire_reader &r) { return r.varint() == x; }});
    // The reader must be given the same min as the writer, so each lambda captures it.
    for (int min : {3, 4})
        for (int64_t x :
             {(int64_t)0, (int64_t)0x7FFFFF, (int64_t)0x800000, (int64_t)1 << 40, INT64_MAX, (int64_t)-5})
            v.push_back({"varlong", [x, min](wire_writer &w) { w.varlong(x, min); },
                         [x, min](wire_reader &r) { return r.varlong(min) == x; }});
    for (int64_t x : {(int64_t)0, (int64_t)0x7FFFFFFF, (int64_t)0x80000000, (int64_t)-1, INT64_MIN})
        v.push_back({"longint", [x](wire_writer &w) { w.longint(x); },
                     [x](wire_reader &r) { return r.longint() == x; }});
    for (int32_t x : {0, 1, -1, INT32_MIN})
        v.push_back(
            {"int32", [x](wire_writer &w) { w.int32(x); }, [x](wire_reader &r) { return r.int32() == x; }});
    v.push_back({"shortint", [](wire_writer &w) { w.shortint(0xBEEF); },
                 [](wire_reader &r) { return r.shortint() == 0xBEEF; }});
    // The lengths straddle 2^7 and go up to 0x7FFF. The 0x8000-byte buffer holds the longest
    // string plus a terminator. buf.c_str() == s compares only up to the first NUL, so the read
    // must also terminate the copy.
    for (size_t len : {(size_t)0, (size_t)0x7F, (size_t)0x80, (size_t)0x7FFF}) {
        std::string s(len, 'v');
        v.push_back({"vstring", [s](wire_writer &w) { w.vstring(s.data(), (int)s.size()); },
                     [s](wire_reader &r) {
                         std::string buf(0x8000, '\0');
                         return r.vstring(buf.data(), (int)buf.size()) == (int)s.size() && buf.c_str() == s;
                     }});
    }
    return v;
}

// Each value goes through both writers, and the two byte strings must be equal. A memory reader
// must then use up every byte with no error. A stream reader fed the same bytes must consume
// exactly as many.
TEST_F(Coder, MemoryAndStreamFormsAreTheSameBytes)
{
    for (const auto &c : value_cases()) {
        SCOPED_TRACE(c.what);
        std::string mem;
        wire_writer m = wire_writer::memory(mem);
        c.write(m);

        sock_pair sp;
        wire_writer s = wire_writer::stream(sp.a);
        c.write(s);
        bytes got = drain(sp.b);
        EXPECT_EQ(std::string(got.begin(), got.end()), mem);

        wire_reader r = wire_reader::memory(mem.data(), mem.size());
        EXPECT_TRUE(c.read_back(r));
        EXPECT_EQ(r.error(), PEER_OK) << r.error_text();
        EXPECT_EQ(r.left(), 0u);

        sock_pair back;
        put(back.b, got);
        wire_reader sr = wire_reader::stream(back.a);
        EXPECT_TRUE(c.read_back(sr));
        EXPECT_EQ(sr.consumed(), mem.size());
    }
}

// Each row trips one refusal. The test checks the reason, the exit code and the text. It then
// checks that later reads return 0 without taking more input, and that a second fail() leaves the
// first refusal in place.
TEST_F(Coder, RefusedInputIsReportedOnceAndLaterReadsGiveZeros)
{
    struct bad_case {
        const char *what;
        std::string in;
        std::function<void(wire_reader &)> read;
        int code;
        int exit_code;
        const char *text;
    };
    // A vstring of length 8 needs a ninth byte for its terminator in this 8-byte buffer, hence "8
    // > 7".
    char buf[8];
    // The length row needs no input, because length() is handed the value to check: 4096 lies
    // outside 0..4095, so it returns 0. The exit code differs per row: XC_PROTOCOL for the
    // vstring, XC_STREAMIO for the rest.
    const bad_case cases[] = {
        {"varint cut short", std::string("\xC0\x01", 2), [](wire_reader &r) { r.varint(); }, PEER_SHORT,
         XC_STREAMIO, "peer data ended inside a value\n"},
        {"varint of six bytes", std::string("\xF8\0\0\0\0\0", 6), [](wire_reader &r) { r.varint(); },
         PEER_OVERFLOW, XC_STREAMIO, "Overflow in read_varint()\n"},
        {"varlong too long for min 4", std::string("\xFC\0\0\0\0\0\0\0\0\0", 10),
         [](wire_reader &r) { r.varlong(4); }, PEER_OVERFLOW, XC_STREAMIO, "Overflow in read_varlong()\n"},
        {"vstring longer than its buffer",
         std::string("\x08"
                     "abcdefgh",
                     9),
         [&](wire_reader &r) { EXPECT_EQ(r.vstring(buf, sizeof buf), -1); }, PEER_BAD_LENGTH, XC_PROTOCOL,
         "over-long vstring received (8 > 7)\n"},
        {"length out of bounds", std::string(),
         [](wire_reader &r) { EXPECT_EQ(r.length(4096, 0, 4095, "name length"), 0); }, PEER_BAD_LENGTH,
         XC_STREAMIO, "name length: invalid length 4096 from peer [receiver]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // More input behind the bad value (a short one is short because nothing follows).
        std::string in = c.code == PEER_SHORT ? c.in : c.in + std::string("\x7F\x01\x02\x03", 4);
        wire_reader r = wire_reader::memory(in.data(), in.size());
        c.read(r);
        EXPECT_EQ(r.error(), c.code);
        EXPECT_EQ(r.exit_code(), c.exit_code);
        EXPECT_STREQ(r.error_text(), c.text);
        // Saved so the test can show that reads after a refusal consume nothing.
        size_t left = r.left();
        EXPECT_EQ(r.byte(), 0);
        EXPECT_EQ(r.int32(), 0);
        EXPECT_EQ(r.left(), left) << "a failed reader consumed more input";
        // A second refusal does not replace the first.
        r.fail(PEER_FIRST_OWN, XC_PROTOCOL, "second\n");
        EXPECT_EQ(r.error(), c.code);
        EXPECT_STREQ(r.error_text(), c.text);
    }
}

// By first-failure-wins, the later fail() could only set this text if the short bytes() read
// recorded no refusal of its own. The caller can then name what it was decoding. The two bytes
// that were there still count as consumed.
TEST_F(Coder, DecoderMaySayWhereShortInputEnded)
{
    std::string in("\x01\x02", 2);
    wire_reader r = wire_reader::memory(in.data(), in.size());
    char b[4];
    EXPECT_FALSE(r.bytes(b, 4));
    r.fail(PEER_SHORT, XC_STREAMIO, "token stream ended inside a token\n");
    EXPECT_EQ(r.error(), PEER_SHORT);
    EXPECT_STREQ(r.error_text(), "token stream ended inside a token\n");
    EXPECT_EQ(r.consumed(), 2u);
}

// In a child process, a stream reader hits the varint overflow. finish() must then end the process
// with XC_STREAMIO and print the recorded text. The exit(0) only runs if finish() returns.
TEST_F(Coder, StreamBoundaryEndsTheProcessWithTheRecordedCode)
{
    sock_pair sp;
    put(sp.b, bytes{0xF8, 0, 0, 0, 0, 0});
    auto r = run_in_child([&] {
        wire_reader rd = wire_reader::stream(sp.a);
        rd.varint();
        rd.finish();
        exit(0); // not reached
    });
    EXPECT_EQ(r.exit_code, XC_STREAMIO);
    EXPECT_NE(r.output.find("Overflow in read_varint()"), std::string::npos) << r.output;
}

} // namespace
