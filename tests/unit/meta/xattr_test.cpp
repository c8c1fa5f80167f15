// Extended attributes on real files: reading a set, its wire form, what a
// receiver keeps by namespace, refusing bad data from a peer, the request
// for long values between generator, sender and receiver, applying a set,
// and fake-super stat records; checked with getfattr.
#include "meta_test_util.h"

#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <ctime>

using namespace metatest;

namespace {

// One hundred bytes: long enough to be abbreviated to a digest at protocol 30, as the tests below
// show, but still sent whole at protocol 28.
const std::string LONG_L(100, 'L');

// Sets the attribute without following a symlink at path, and fails the current test if the call
// returns anything but 0.
void setx(const std::string &path, const std::string &name, const std::string &value)
{
    ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

// The digest form a long value takes in a set, so a test can compare it with the abbreviated datum
// byte for byte.
std::string digest_of(const std::string &v)
{
    char d[XATTR_DIGEST_LEN];
    xattr_digest(v.data(), v.size(), d);
    return std::string(d, XATTR_DIGEST_LEN);
}

// The names of a set in the set's own order, which is sorted order in every case the tests check.
std::vector<std::string> names_of(const xattr_set &set)
{
    std::vector<std::string> out;
    for (const tavro_xa &xa : set)
        out.push_back(xa.name);
    return out;
}

// Each test runs as a receiver at protocol 30 with xattrs preserved and ACLs not preserved, and
// has an empty file list that recv_into appends entries to.
class Xattr : public ::testing::Test {
  protected:
    scratch_dir dir;
    file_list *list = nullptr;
    void SetUp() override
    {
        reset(30, false, true);
        list = recvtest::make_list({});
    }

    // The sender's bytes for path's set, and the set's index.
    static bytes send_of(const std::string &path, int *ndx = nullptr)
    {
        // The role is saved and restored, so a caller that is acting as receiver is still the
        // receiver after it builds the sender's bytes.
        int save = proc.am_sender;
        proc_set_am_sender(1);
        xattr_set set;
        EXPECT_EQ(tavro_xal_get(path.c_str(), set), 0) << path;
        bytes out;
        wire_writer w = wire_writer::memory(out);
        // send_xattr returns the index of the set it registered. A set equal to one already sent
        // is written only as a reference to that set.
        int i = send_xattr(w, set);
        if (ndx)
            *ndx = i;
        proc_set_am_sender(save);
        return out;
    }
    // Each call adds a new regular-file entry to the shared list. A return of 0 must consume the
    // whole input, so trailing bytes fail the test.
    int recv_into(const bytes &b, file_entry **out, const std::string &path = "x")
    {
        *out = entry_for(list, path, S_IFREG | 0644);
        wire_reader r = reader(b);
        int e = receive_xattr(r, *out);
        // On refusal the reader keeps the message, and it is written to stderr so the
        // child-process tests can find it in the captured output.
        if (e)
            fputs(r.error_text(), stderr); // the refusal's message, as the stream's boundary writes it
        if (!e) {
            EXPECT_EQ(r.left(), 0u) << "bytes left over in " << hex(b);
        }
        return e;
    }
};

// Sorted order puts security.s, trusted.t, user.a, user.b at indexes 0..3 with numbers 1..4. This
// makes set[2] the 100-byte user.a and set[3] the 10-byte user.b.
TEST_F(Xattr, SenderReadsEveryNamespaceButSystemSortedAndNumbered)
{
    put_file("f", "x");
    setx("f", "user.b", "0123456789");
    setx("f", "user.a", LONG_L);
    setx("f", "trusted.t", "T");
    setx("f", "security.s", "S");
    setx("f", "user.tavro.%stat", "100644 0,0 0:0");
    // setfacl leaves a system.* attribute on the file, and that name must not appear in the
    // sender's set.
    ASSERT_EQ(system("setfacl -m u:7:r f"), 0); // a system.* name
    proc_set_am_sender(1);
    xattr_set set;
    ASSERT_EQ(tavro_xal_get("f", set), 0);
    // The user.tavro.%stat record is also left out at preserve level 1.
    EXPECT_EQ(names_of(set), (std::vector<std::string>{"security.s", "trusted.t", "user.a", "user.b"}));
    for (size_t i = 0; i < set.size(); i++)
        EXPECT_EQ(set[i].num, (int)i + 1);
    // Long values become their digest; short ones stay whole.
    EXPECT_TRUE(set[2].abbrev);
    // datum_len keeps the real length, 100, while datum holds only the digest.
    EXPECT_EQ(set[2].datum_len, 100u);
    EXPECT_EQ(set[2].datum, digest_of(LONG_L));
    EXPECT_FALSE(set[3].abbrev);
    EXPECT_EQ(set[3].datum, "0123456789");
    // -XX sends our own records too.
    settings_rw().preserve_xattrs = 2;
    ASSERT_EQ(tavro_xal_get("f", set), 0);
    EXPECT_EQ(set.size(), 5u);
}

TEST_F(Xattr, UnprivilegedReceiverSeesOnlyUserNames)
{
    put_file("f", "x");
    setx("f", "user.u", "U");
    setx("f", "trusted.t", "T");
    // With is_root 0 only the user namespace is read, so trusted.t is left out even though the
    // file has it.
    proc_set_is_root(0);
    xattr_set set;
    ASSERT_EQ(tavro_xal_get("f", set), 0);
    EXPECT_EQ(names_of(set), std::vector<std::string>{"user.u"});
}

TEST_F(Xattr, OlderProtocolsSendEveryValueWhole)
{
    // reset is called again to rebuild the state at protocol 28. There no value is abbreviated, so
    // the full 100 bytes stay in datum.
    reset(28, false, true);
    put_file("f", "x");
    setx("f", "user.a", LONG_L);
    proc_set_am_sender(1);
    xattr_set set;
    ASSERT_EQ(tavro_xal_get("f", set), 0);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_FALSE(set[0].abbrev);
    EXPECT_EQ(set[0].datum, LONG_L);
}

TEST_F(Xattr, WireBytesAndTheSetReference)
{
    put_file("short", "x");
    put_file("short2", "x");
    put_file("long", "x");
    for (const char *p : {"short", "short2"})
        setx(p, "user.x", "0123456789");
    setx("long", "user.x", LONG_L);
    // New set: 0x00, count 1, name length 7 (six characters plus the NUL), value length 10. Then
    // come the name with its NUL and the value.
    bytes want = {0x00, 0x01, 0x07, 0x0a};
    want += std::string("user.x\0", 7) + "0123456789";
    EXPECT_EQ(hex(send_of("short")), hex(want));
    // The same set again is its number: index 0 + 1.
    EXPECT_EQ(hex(send_of("short2")), hex({0x01}));
    // The value length is still 100 (0x64) on the wire, but what follows the name is the digest
    // and not the value.
    bytes want_long = {0x00, 0x01, 0x07, 0x64};
    want_long += std::string("user.x\0", 7) + digest_of(LONG_L);
    EXPECT_EQ(hex(send_of("long")), hex(want_long));
    // short and long make two distinct sets, while short2 reused the first.
    EXPECT_EQ(xattr_list_size(), 2);
}

TEST_F(Xattr, FakeSuperSenderSendsPrefixedNamesAsWhatTheyStandFor)
{
    put_file("f", "x");
    setx("f", "user.tavro.trusted.t", "T");
    setx("f", "user.tavro.%stat", "100644 0,0 0:0");
    // is_root -1 is the fake-super mode. Here a user.tavro.-prefixed name is sent as the name
    // after the prefix, and the stat record is not sent at all.
    proc_set_is_root(-1);
    // Name length 0x0a counts the nine characters of trusted.t plus the NUL.
    bytes want = {0x00, 0x01, 0x0a, 0x01};
    want += std::string("trusted.t\0", 10) + "T";
    EXPECT_EQ(hex(send_of("f")), hex(want));
}

// What a receiver keeps of one set, by who it is.
struct ns_case {
    // Case label, also used as the instance name in the test output.
    const char *name;
    // is_root as passed to proc_set_is_root (1, 0 or -1), and level as the preserve_xattrs value.
    int is_root, level;
    // Names expected in the received set, in sorted order.
    std::vector<std::string> kept;
};

class XattrNamespaces : public Xattr, public ::testing::WithParamInterface<ns_case> {};

TEST_P(XattrNamespaces, Kept)
{
    const ns_case &c = GetParam();
    proc_set_is_root(c.is_root);
    settings_rw().preserve_xattrs = c.level;
    // A new set (0x00) of six items. Each item has its name length with the NUL, value length 1,
    // the name and NUL, then the one-byte value "v".
    bytes b = {0x00, 0x06};
    for (const char *n : {"user.u", "trusted.t", "security.s", "system.posix_acl_access", "user.tavro.%stat",
                          "user.tavro.x"}) {
        b += (char)(strlen(n) + 1);
        b += (char)1;
        b += std::string(n) + '\0' + "v";
    }
    file_entry *e;
    ASSERT_EQ(recv_into(b, &e), 0);
    xattr_set *set = entry_xattr_set(e);
    ASSERT_TRUE(set);
    // Comparing against c.kept checks both which names are dropped and that the kept ones come out
    // sorted.
    EXPECT_EQ(names_of(*set), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XattrNamespaces,
    ::testing::Values(
        ns_case{"root", 1, 1, {"security.s", "trusted.t", "user.tavro.x", "user.u"}},
        ns_case{"root_XX", 1, 2, {"security.s", "trusted.t", "user.tavro.%stat", "user.tavro.x", "user.u"}},
        ns_case{"unprivileged", 0, 1, {"user.tavro.x", "user.u"}},
        ns_case{"fake_super",
                -1,
                1,
                {"user.tavro.security.s", "user.tavro.system.posix_acl_access", "user.tavro.trusted.t",
                 "user.tavro.x", "user.u"}}),
    [](const auto &i) { return std::string(i.param.name); });

// One malformed input for receive_xattr. want is the expected return, which the child passes on as
// its exit code. message is a fragment that must appear in the output, or nullptr when none is
// checked.
struct bad_case {
    const char *name;
    bytes data;
    int want;
    const char *message;
};

class XattrRefuses : public Xattr, public ::testing::WithParamInterface<bad_case> {};

TEST_P(XattrRefuses, Data)
{
    const bad_case &c = GetParam();
    // The run is done in a child process so that the refusal's exit, or any other end of the
    // process, leaves the test process running. The flushes make sure the captured output holds
    // the message before _exit.
    auto r = recvtest::run_in_child([&] {
        file_entry *e;
        int got = recv_into(c.data, &e);
        fflush(stdout);
        fflush(stderr);
        _exit(got);
    });
    EXPECT_EQ(r.exit_code, c.want) << r.output;
    if (c.message) {
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

// Writes an item header with its two lengths as varints and appends rest as the raw bytes that
// follow. This lets a length disagree with the bytes actually given.
bytes item(int name_len, int datum_len, const std::string &rest)
{
    bytes b;
    wire_writer w = wire_writer::memory(b);
    w.varint(name_len);
    w.varint(datum_len);
    return b + rest;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XattrRefuses,
    ::testing::Values(
        bad_case{"index_past_list", {0x03}, FLR_BAD_META, "receive_xattr: xa index 3 out of range for x"},
        bad_case{"negative_index",
                 {(char)0xf0, (char)0xff, (char)0xff, (char)0xff, (char)0xff},
                 FLR_BAD_META,
                 "receive_xattr: xa index -1 out of range for x"},
        bad_case{"count_huge",
                 {0x00, (char)0xf0, (char)0xff, (char)0xff, (char)0xff, 0x7f},
                 FLR_BAD_META,
                 "receive_xattr: invalid attribute count"},
        bad_case{"empty_name", bytes{0x00, 0x01} + item(1, 1, std::string("\0v", 2)), FLR_BAD_META,
                 "receive_xattr: invalid name length 1"},
        bad_case{"name_too_long", bytes{0x00, 0x01} + item(300, 1, ""), FLR_BAD_META,
                 "receive_xattr: invalid name length 300"},
        bad_case{"value_too_long", bytes{0x00, 0x01} + item(7, 70000, ""), FLR_BAD_META,
                 "receive_xattr: invalid name length 7 or value length 70000"},
        bad_case{"value_negative", bytes{0x00, 0x01} + item(7, -5, ""), FLR_BAD_META, "value length -5"},
        bad_case{"names_over_list_limit",
                 bytes{0x00} +
                     [] {
                         // 257 names of 255 characters: more than one file can list.
                         bytes all;
                         // The list starts with 0x00 for a new set and then a count of 257.
                         wire_writer w = wire_writer::memory(all);
                         w.varint(257);
                         std::string n = "user." + std::string(250, 'n');
                         for (int i = 0; i < 257; i++) {
                             // Changing the characters at offsets 6 and 7 gives each of the 257
                             // names of 255 characters its own spelling. The expected refusal
                             // names length 256, which is the 255 characters plus the NUL.
                             n[6] = (char)('A' + i % 26);
                             n[7] = (char)('A' + i / 26);
                             all += item(256, 0, n + '\0');
                         }
                         return all;
                     }(),
                 FLR_BAD_META, "invalid name length 256"},
        bad_case{"name_without_terminator", bytes{0x00, 0x01} + item(7, 1, "user.xyv"), FLR_BAD_META,
                 "receive_xattr: malformed attribute name"},
        bad_case{"name_with_inner_nul", bytes{0x00, 0x01} + item(7, 1, std::string("us\0r.x\0v", 8)),
                 FLR_BAD_META, "receive_xattr: malformed attribute name"},
        bad_case{"cut_short", bytes{0x00, 0x01} + item(7, 1, "user"), FLR_SHORT, nullptr}),
    [](const auto &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Long values: the generator asks for what the destination lacks, the sender
// answers with the values, the receiver applies them. Each role starts from
// its own lists, as its process would.

struct request_flow {
    // Each field holds the bytes one role hands to the next, so every stage can be checked and
    // replayed on its own.
    bytes list_bytes; // the sender's set
    bytes request;    // generator -> sender
    bytes values;     // sender -> receiver
};

class XattrRequest : public Xattr {
  protected:
    void SetUp() override
    {
        // Sorted, src's attributes are user.long (#1, 100 bytes), user.other (#2, 40 bytes) and
        // user.short (#3, 1 byte). The tests refer to them by these numbers.
        Xattr::SetUp();
        put_file("src", "data");
        setx("src", "user.long", LONG_L);
        setx("src", "user.other", std::string(40, 'o'));
        setx("src", "user.short", "s");
    }
    // Generator: the set received, compared with dst; the request bytes.
    bytes generator_request(const bytes &list_bytes, const std::string &dst)
    {
        // meta_reset empties the lists, so the generator decodes the set as new, as its own
        // process would.
        meta_reset();
        file_entry *e;
        EXPECT_EQ(recv_into(list_bytes, &e), 0);
        xattr_set cur;
        EXPECT_EQ(tavro_xal_get(dst.c_str(), cur), 0);
        // Compares the received set with what dst holds. send_xattr_request then writes the
        // numbers still needed, with nullptr given as the path.
        xattr_diff(e, cur, true);
        bytes out;
        wire_writer w = wire_writer::memory(out);
        send_xattr_request(w, nullptr, e);
        return out;
    }
    // Sender: its set again, the request read, the values written.
    bytes sender_values(const bytes &request)
    {
        // The sender's lists are rebuilt from scratch. send_of registers src's set again and
        // yields the index that the entry must carry for the request to be resolved against it.
        meta_reset();
        int ndx;
        send_of("src", &ndx);
        proc_set_am_sender(1);
        file_entry *e = entry_for(list, "src", S_IFREG | 0644);
        f_xattr(e) = ndx;
        wire_reader r = reader(request);
        EXPECT_EQ(recv_xattr_request(r, e), 0);
        bytes out;
        wire_writer w = wire_writer::memory(out);
        // Given the path src, this writes the requested values, where the generator's call above
        // wrote requests.
        send_xattr_request(w, "src", e);
        proc_set_am_sender(0);
        return out;
    }
    // Receiver: the set, then the values; applied to path from basis.
    int receiver_apply(const bytes &list_bytes, const bytes &values, const char *path, const char *basis)
    {
        meta_reset();
        file_entry *e;
        EXPECT_EQ(recv_into(list_bytes, &e), 0);
        wire_reader r = reader(values);
        EXPECT_EQ(recv_xattr_request(r, e), 0);
        // basis is where values that were not sent are taken from when applying to path. The
        // result is tavro_xal_set's return value.
        return tavro_xal_set(path, e, basis, nullptr);
    }
};

TEST_F(XattrRequest, OnlyTheValuesTheDestinationLacksTravel)
{
    put_file("dst", "old");
    setx("dst", "user.other", std::string(40, 'o')); // same long value
    setx("dst", "user.stale", "z");
    bytes list_bytes = send_of("src");
    bytes request = generator_request(list_bytes, "dst");
    // user.long is number 1; user.other (2) is there already.
    EXPECT_EQ(hex(request), hex({0x01, 0x00}));
    bytes values = sender_values(request);
    // Number 1, the length 100 (0x64), the full value, and then 0 to end the list.
    EXPECT_EQ(hex(values), hex(bytes{0x01, 0x64} + LONG_L + '\0'));
    // The new file is a temporary one; the old destination is its basis.
    put_file("tmp", "data");
    // tmp gets user.other from the basis dst, because only user.long was sent.
    EXPECT_EQ(receiver_apply(list_bytes, values, "tmp", "dst"), 0);
    EXPECT_EQ(fattrs("tmp"), fattrs("src"));
    // Applied to the destination itself, the stale name goes.
    EXPECT_EQ(receiver_apply(list_bytes, values, "dst", "dst"), 0);
    EXPECT_EQ(fattrs("dst"), fattrs("src"));
}

TEST_F(XattrRequest, AValueNeitherSentNorInTheBasisIsReported)
{
    put_file("dst", "old");
    bytes list_bytes = send_of("src");
    put_file("tmp", "data");
    auto r = recvtest::run_in_child(
        [&] { _exit(receiver_apply(list_bytes, {0x00}, "tmp", "dst") == -1 ? 0 : 1); });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Missing abbreviated xattr value, user.long, for"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Missing abbreviated xattr value, user.other, for"), std::string::npos)
        << r.output;
}

// Files sharing a set: a value the first destination already had must still
// be asked for by a later file whose destination lacks it, and a value asked
// for once is not asked for again.
TEST_F(XattrRequest, SharedSetsAskForEachValueWhenFirstNeeded)
{
    put_file("has", "x");
    setx("has", "user.long", LONG_L);
    setx("has", "user.other", std::string(40, 'o'));
    put_file("lacks", "x");
    put_file("lacks2", "x");
    bytes list_bytes = send_of("src");
    meta_reset();
    file_entry *e1, *e2, *e3;
    // e1 decodes the full set. e2 and e3 use the one-byte reference to it, so all three entries
    // share a single set.
    ASSERT_EQ(recv_into(list_bytes, &e1), 0);
    ASSERT_EQ(recv_into({0x01}, &e2), 0);
    ASSERT_EQ(recv_into({0x01}, &e3), 0);
    auto request_for = [](file_entry *e, const char *dst) {
        xattr_set cur;
        EXPECT_EQ(tavro_xal_get(dst, cur), 0);
        xattr_diff(e, cur, true);
        bytes out;
        wire_writer w = wire_writer::memory(out);
        send_xattr_request(w, nullptr, e);
        return out;
    };
    // has already holds both long values, so nothing is requested.
    EXPECT_EQ(hex(request_for(e1, "has")), hex({0x00}));
    // The numbers are sent as differences: 1, then 1 more giving 2. This asks for user.long and
    // user.other.
    EXPECT_EQ(hex(request_for(e2, "lacks")), hex({0x01, 0x01, 0x00}));
    // Both values were already asked for on e2's behalf, so e3 asks for nothing even though lacks2
    // lacks them.
    EXPECT_EQ(hex(request_for(e3, "lacks2")), hex({0x00}));
}

// One varint alone, for writing a negative or large number into a request.
bytes vint(int32_t v)
{
    bytes b;
    wire_writer w = wire_writer::memory(b);
    w.varint(v);
    return b;
}

struct bad_request {
    const char *name;
    // true reads the data as the sender, checking requests; false reads it as the receiver,
    // checking values.
    bool sender;
    bytes data; // one or more requests
    const char *message;
};

class XattrBadRequest : public XattrRequest, public ::testing::WithParamInterface<bad_request> {};

TEST_P(XattrBadRequest, Refused)
{
    const bad_request &c = GetParam();
    bytes list_bytes = send_of("src");
    auto r = recvtest::run_in_child([&] {
        meta_reset();
        file_entry *e = entry_for(list, "x", S_IFREG | 0644);
        if (c.sender) {
            send_of("src");
            // meta_reset left the list empty, so the set that send_of just registered has index 0.
            f_xattr(e) = 0;
        } else {
            // The receiver's entry carries the decoded src set, the one the values refer to.
            recv_into(list_bytes, &e);
        }
        proc_set_am_sender(c.sender);
        wire_reader rd = reader(c.data);
        // Requests are read until the input runs out. A later request can then fail where the
        // first one passed, as in asked_twice.
        while (rd.left()) {
            if (int got = recv_xattr_request(rd, e)) {
                fputs(rd.error_text(), stderr);
                fflush(stderr);
                _exit(got);
            }
        }
        _exit(0);
    });
    EXPECT_EQ(r.exit_code, FLR_BAD_META) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XattrBadRequest,
    ::testing::Values(
        bad_request{"unknown_number", true, {0x05, 0x00}, "could not find xattr #5 for x"},
        bad_request{"number_zero", true, bytes{0x01} + vint(-1) + bytes{0x00},
                    "could not find xattr #0 for x"},
        bad_request{"short_value", true, {0x03, 0x00}, "internal abbrev error!"},
        bad_request{"asked_twice", true, {0x01, 0x00, 0x01, 0x00}, "internal abbrev error!"},
        bad_request{
            "value_after_completion", false, {0x01, 0x01, 0x41, 0x00, 0x01, 0x00}, "internal abbrev error!"},
        bad_request{"value_too_long", false, bytes{0x01} + vint(70001), "invalid value length 70001"},
        bad_request{"value_negative", false, bytes{0x01} + vint(-3), "invalid value length -3"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Xattr, RequestForAnEntryWithoutASetIsRefused)
{
    auto r = recvtest::run_in_child([&] {
        file_entry *e = entry_for(list, "x", S_IFREG | 0644);
        // -1 marks the entry as having no set, so the request has no set to look a number up in.
        f_xattr(e) = -1;
        wire_reader rd = reader({0x01, 0x00});
        int got = recv_xattr_request(rd, e);
        fputs(rd.error_text(), stderr);
        fflush(stderr);
        _exit(got);
    });
    EXPECT_EQ(r.exit_code, FLR_BAD_META);
    EXPECT_NE(r.output.find("recv_xattr_request: internal data error!"), std::string::npos) << r.output;
}

TEST_F(Xattr, ApplyingRemovesOnlyHandledNames)
{
    put_file("src", "x");
    setx("src", "user.keep", "k");
    put_file("dst", "x");
    setx("dst", "user.keep", "old");
    setx("dst", "user.gone", "g");
    setx("dst", "trusted.t", "t");
    file_entry *e;
    ASSERT_EQ(recv_into(send_of("src"), &e), 0);
    // With is_root 0 the trusted.t attribute on dst is neither removed nor changed. user.gone goes
    // and user.keep takes the source's value.
    proc_set_is_root(0); // an unprivileged receiver leaves other namespaces alone
    EXPECT_EQ(tavro_xal_set("dst", e, "dst", nullptr), 0);
    // getfattr prints the values in hex (0x74 is "t", 0x6b is "k") and ends with a blank line.
    EXPECT_EQ(fattrs("dst"), "trusted.t=0x74\nuser.keep=0x6b\n\n");
    // As root, the destination's set becomes the source's.
    proc_set_is_root(1);
    EXPECT_EQ(tavro_xal_set("dst", e, "dst", nullptr), 0);
    EXPECT_EQ(fattrs("dst"), fattrs("src"));
    // A dry run changes nothing.
    setx("dst", "user.more", "m");
    settings_rw().dry_run = 1;
    // In a dry run tavro_xal_set returns 1, and user.more, which is not in the source set, stays
    // on dst.
    EXPECT_EQ(tavro_xal_set("dst", e, "dst", nullptr), 1);
    EXPECT_NE(fattrs("dst").find("user.more"), std::string::npos);
}

TEST_F(Xattr, ItemFlagsForNewAndExistingItems)
{
    put_file("src", "x");
    setx("src", "user.a", "1");
    put_file("dst", "x");
    file_entry *e;
    ASSERT_EQ(recv_into(send_of("src"), &e), 0);
    struct stat st = stat_of("dst");
    // dst has no user.a, so the existing item is reported as an xattr change.
    EXPECT_EQ(meta_item_changes("dst", e, &st), IT_REPORT_XATTR);
    dest_meta_forget();
    EXPECT_EQ(meta_new_item_changes(e), IT_REPORT_XATTR);
    setx("dst", "user.a", "1");
    // Once dst holds the same user.a the item is reported unchanged. st is the stat of dst taken
    // before.
    EXPECT_EQ(meta_item_changes("dst", e, &st), 0);
    dest_meta_forget();
    // Nothing to send for a new item without attributes.
    put_file("bare", "x");
    file_entry *none;
    ASSERT_EQ(recv_into(send_of("bare"), &none), 0);
    // bare has no attributes, so its set is empty and a new item is given no xattr flag.
    EXPECT_EQ(meta_new_item_changes(none), 0);
}

TEST_F(Xattr, ConfinedPathsDoNotFollowSymlinks)
{
    mkdir("outside", 0755);
    put_file("outside/victim", "v");
    mkdir("dst", 0755);
    ASSERT_EQ(symlink("../outside", "dst/evil"), 0);
    ASSERT_EQ(symlink("../outside/victim", "dst/flink"), 0);
    ASSERT_EQ(chdir("dst"), 0);
    // The confinement gets a deadline five seconds from now. Inside it, paths resolve only under
    // the current directory, here dst.
    dest_confine_begin(time(nullptr) + 5);
    // evil is a symlinked directory and flink is a symlink to a file. Setting an attribute through
    // either path must fail.
    EXPECT_NE(sys_lsetxattr("evil/victim", "user.pwned", "1", 1), 0);
    EXPECT_NE(sys_lsetxattr("flink", "user.pwned", "1", 1), 0);
    dest_confine_end();
    ASSERT_EQ(chdir(".."), 0);
    // The target outside the confined tree must end with no attributes at all.
    EXPECT_EQ(fattrs("outside/victim"), "");
}

// ---------------------------------------------------------------------------
// Fake super-user: the stat record.

class FakeSuper : public Xattr {
  protected:
    void SetUp() override
    {
        // ACLs and xattrs are off, and fake super is set last.
        reset(30, false, false);
        settings_rw().preserve_devices = settings_rw().preserve_specials = 1;
        // Slots are set up again after devices and specials are turned on, so that device entries
        // get their rdev slots. reset had set up the slots before these settings changed.
        flist_setup_slots();
        list = recvtest::make_list({});
        proc_set_is_root(-1);
    }
    file_entry *entry(const std::string &path, unsigned mode, uint32_t uid, uint32_t gid, dev_t rdev = 0)
    {
        return entry_for(list, path, mode, uid, gid, rdev);
    }
    static std::string record(const std::string &path)
    {
        char buf[300];
        ssize_t n = lgetxattr(path.c_str(), XSTAT_NAME, buf, sizeof buf);
        return n < 0 ? "<none>" : std::string(buf, (size_t)n);
    }
};

TEST_F(FakeSuper, DeviceStandInRecordsTypeNumbersAndOwner)
{
    put_file("cdev", "", 0600);
    file_entry *e = entry("cdev", S_IFCHR | 0640, 1234, 5678, makedev(4, 5));
    ASSERT_EQ(set_stat_xattr("cdev", e, e->mode), 0);
    // The record holds the octal mode with its file type, the device numbers as major,minor, and
    // the owner as uid:gid.
    EXPECT_EQ(record("cdev"), "20640 4,5 1234:5678");
    // The file itself stays a file we can read and write.
    EXPECT_EQ(stat_of("cdev").st_mode, (mode_t)(S_IFREG | 0640));
    // The stat calls report what it stands for.
    struct stat st;
    ASSERT_EQ(fs_lstat("cdev", &st), 0);
    EXPECT_EQ(st.st_mode, (mode_t)(S_IFCHR | 0640));
    EXPECT_EQ(st.st_rdev, makedev(4, 5));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    // Nothing changed: the record is left alone (its change time too).
    struct stat before = stat_of("cdev");
    // Setting the same stat a second time must not rewrite the record, and the equal change times
    // show that.
    ASSERT_EQ(set_stat_xattr("cdev", e, e->mode), 0);
    struct stat after = stat_of("cdev");
    EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
}

TEST_F(FakeSuper, SetIdBitsLiveOnlyInTheRecord)
{
    put_file("f", "x", 0600);
    file_entry *e = entry("f", S_IFREG | 04755, 0, 0);
    ASSERT_EQ(set_stat_xattr("f", e, e->mode), 0);
    // The record keeps the setuid bit, 04755, but the real file gets only 0755.
    EXPECT_EQ(record("f"), "104755 0,0 0:0");
    EXPECT_EQ(stat_of("f").st_mode, (mode_t)(S_IFREG | 0755));
}

TEST_F(FakeSuper, ARecordTheFileMakesNeedlessIsRemoved)
{
    put_file("f", "x", 0644);
    // The file holds a record from before that disagrees with what the entry now asks for.
    setx("f", XSTAT_NAME, "100600 0,0 7:7");
    struct stat real = stat_of("f");
    file_entry *e = entry("f", S_IFREG | 0644, real.st_uid, real.st_gid);
    // The real mode and owner already match the entry, so the record is not needed and is taken
    // away.
    ASSERT_EQ(set_stat_xattr("f", e, e->mode), 0);
    EXPECT_EQ(record("f"), "<none>");
}

TEST_F(FakeSuper, DirectoriesStaySearchableByTheOwner)
{
    mkdir("d", 0755);
    file_entry *e = entry("d", S_IFDIR | 0440, 3, 3);
    ASSERT_EQ(set_stat_xattr("d", e, e->mode), 0);
    // The record keeps 0440, while the real directory gets 0740, so that its owner can still enter
    // it and write in it.
    EXPECT_EQ(stat_of("d").st_mode & 07777, 0740u);
    EXPECT_EQ(record("d"), "40440 0,0 3:3");
}

TEST_F(FakeSuper, ACorruptRecordEndsTheRunWithCode11)
{
    put_file("f", "x");
    // The owner part has no ":gid", so the record cannot be parsed.
    setx("f", XSTAT_NAME, "100644 0,0 0");
    // fs_lstat ends the process on a corrupt record, so the call is made in a child and its exit
    // code and output are checked.
    auto r = recvtest::run_in_child([] {
        struct stat st;
        fs_lstat("f", &st);
        _exit(0);
    });
    EXPECT_EQ(r.exit_code, 11) << r.output;
    EXPECT_NE(r.output.find("Corrupt user.tavro.%stat xattr attached to"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"100644 0,0 0\""), std::string::npos) << r.output;
}

TEST_F(FakeSuper, StatThroughASymlinkReadsTheTargetsRecord)
{
    put_file("f", "x", 0644);
    setx("f", XSTAT_NAME, "20600 9,9 5:6");
    ASSERT_EQ(symlink("f", "link"), 0);
    struct stat st;
    // fs_stat follows the link to f and applies f's record: a character device with uid 5.
    ASSERT_EQ(fs_stat("link", &st), 0);
    EXPECT_EQ(st.st_mode, (mode_t)(S_IFCHR | 0600));
    EXPECT_EQ(st.st_uid, 5u);
    // fs_lstat looks at the link itself, which has no record, so the real type and owner come
    // back.
    ASSERT_EQ(fs_lstat("link", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(FakeSuper, RecordsAreReadOnlyInFakeSuperMode)
{
    put_file("f", "x", 0644);
    setx("f", XSTAT_NAME, "20644 1,2 3:4");
    // With is_root 1 the record is not used, so fs_lstat reports the real regular file and its
    // real owner.
    proc_set_is_root(1);
    struct stat st;
    ASSERT_EQ(fs_lstat("f", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
}

} // namespace
