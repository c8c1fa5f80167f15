// Version exchange and its outcomes for a matrix of local and peer versions,
// compatibility flags, checksum seed, and version-dependent refusals.
#include "wire_test_util.h"
#include "wire/compat.h"
#include "support/exit.h"
#include "support/settings.h"
#include "support/process.h"

using namespace wiretest;

namespace {

// Each test that calls negotiate_protocol runs it in a forked child, because refusals end the
// process with an exit code. SetUp puts the globals that the printed outcome and the refusal
// checks read into a known state.
class Negotiate : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // reset_all clears the stream, settings and process state. The lines after it then pin the
        // values these tests depend on: allow_inc_recursive = 1 lets a peer's incremental flag be
        // accepted, and csum_seed = 0 is the case that picks the current time.
        reset_all();
        remote_protocol = 0;
        compat_flags = 0;
        incremental_mode = 0;
        settings_rw().csum_seed = 0;
        settings_rw().recurse = 0;
        settings_rw().allow_inc_recursive = 1;
        settings_rw().delete_mode = settings_rw().delete_before = settings_rw().delete_during =
            settings_rw().delete_after = 0;
        settings_rw().preserve_acls = settings_rw().preserve_xattrs = 0;
        settings_rw().fuzzy_basis = settings_rw().prune_empty_dirs = 0;
        settings_rw().basis_dir_cnt = 0;
        settings_rw().inplace = 0;
        settings_rw().append_mode = 0;
        settings_rw().partial_dir = nullptr;
        settings_rw().shell_cmd = nullptr;
        proc_set_local_copy(0);
        client_info = "";
    }
    void TearDown() override { io_reset_state(); }

    // Negotiates in a child against the bytes the peer has already sent;
    // the child prints the outcome.
    child_result negotiate(int fd)
    {
        // The lambda captures fd by value and runs in the child. exit(0) rather than _exit flushes
        // the buffered printf line into the capture pipe, so the parent sees it.
        return run_in_child([fd] {
            set_socket_fds(fd, fd);
            negotiate_protocol(fd, fd);
            // Prints the state after negotiation on one line. Tests match substrings of it, so the
            // field order here must stay as the expected strings spell it.
            printf("proto=%d remote=%d seed=%d inc=%d flags=%d before=%d during=%d append=%d\n",
                   opt.proto_version, remote_protocol, opt.csum_seed, incremental_mode, compat_flags,
                   opt.delete_before, opt.delete_during, opt.append_mode);
            exit(0);
        });
    }
    // Little-endian 32-bit encoding as it goes on the wire, for example 30 gives {0x1e, 0, 0, 0}
    // and -1 gives four 0xff bytes.
    static bytes le(int32_t v)
    {
        return {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                (unsigned char)(v >> 24)};
    }
    static bool has(const child_result &r, const std::string &s)
    {
        return r.output.find(s) != std::string::npos;
    }
};

TEST_F(Negotiate, ClientAgainstEveryPeerVersion)
{
    const int locals[] = {20, 25, 29, 30};
    const int32_t remotes[] = {0, 19, 20, 24, 25, 28, 29, 30, 31, 40, 41, 0x72766174 /* "tavr" */, -1};
    for (int local : locals) {
        for (int32_t remote : remotes) {
            SCOPED_TRACE(testing::Message() << "local " << local << " remote " << remote);
            sock_pair sp;
            settings_rw().proto_version = local;
            // The expected negotiated version is the lower of the two, for example local 29 and
            // remote 31 give 29, so no flag byte is sent or expected.
            int neg = std::min(local, (int)remote);
            bytes in = le(remote);
            // The peer's compatibility-flag byte exists only at 30 or above and sits between its
            // version and its seed.
            if (neg >= 30)
                in.push_back(CF_INCREMENTAL);
            bytes seed = le(0x01020304);
            in.insert(in.end(), seed.begin(), seed.end());
            // The peer's whole reply is queued in the socket before the child starts, so the child
            // can read it without a live peer.
            put(sp.b, in);
            auto r = negotiate(sp.a);
            // We announce our version first, whatever the peer says.
            EXPECT_EQ(drain(sp.b), le(local));
            // This covers peers 0, 19, 41, the large value and -1. They are refused whatever the
            // local version.
            if (remote < 20 || remote > 40) {
                EXPECT_EQ(r.exit_code, XC_PROTOCOL);
                EXPECT_TRUE(has(r, "protocol version mismatch -- is your shell clean?\n")) << r.output;
                EXPECT_TRUE(has(r, "(see the tavro man page for an explanation)\n")) << r.output;
                continue;
            }
            ASSERT_EQ(r.exit_code, 0) << r.output;
            char expect[200];
            snprintf(expect, sizeof expect, "proto=%d remote=%d seed=%d inc=%d flags=%d", neg, remote,
                     0x01020304, neg >= 30 ? 1 : 0, neg >= 30 ? CF_INCREMENTAL : 0);
            EXPECT_TRUE(has(r, expect)) << r.output;
            // The old-version warning must appear for peers 20 and 24, and for no other accepted
            // peer.
            EXPECT_EQ(has(r, "Server is very old version of tavro, upgrade recommended.\n"), remote < 25);
        }
    }
}

// The local forced version must lie within 20..30. The message names the side, Client or Server,
// from proc_set_is_server.
TEST_F(Negotiate, ForcedProtocolOutsideOurRangeIsRefused)
{
    struct forced_case {
        int local, remote, server;
        const char *message;
    };
    const forced_case cases[] = {
        {19, 30, 0, "--protocol must be at least 20 on the Client.\n"},
        {31, 35, 0, "--protocol must be no more than 30 on the Client.\n"},
        {19, 30, 1, "--protocol must be at least 20 on the Server.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        sock_pair sp;
        settings_rw().proto_version = c.local;
        proc_set_is_server(c.server);
        put(sp.b, le(c.remote));
        auto r = negotiate(sp.a);
        EXPECT_EQ(r.exit_code, XC_PROTOCOL);
        EXPECT_TRUE(has(r, c.message)) << r.output;
    }
}

// The server announces 30 here. Then come a flag byte, but only for clients at 30 or above, and
// its 4-byte seed, in that order.
TEST_F(Negotiate, ServerSendsFlagsAndSeedAfterItsVersion)
{
    struct server_case {
        int client_version;
        const char *info;
        int recurse;
        int seed;
        bytes flags; // expected flag byte (absent below 30)
    };
    // The client's info string is carried in shell_cmd in these tests. A missing 'i' or a recurse
    // of 0 clears the incremental flag but still sends the byte.
    const server_case cases[] = {
        {30, ".i", 2, 777, {CF_INCREMENTAL}},
        {30, ".", 2, 777, {0}},  // client disallows incremental recursion
        {30, ".i", 0, 777, {0}}, // no recursion
        {29, ".i", 2, 777, {}},  // no flag byte before 30
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.client_version << " " << c.info);
        sock_pair sp;
        proc_set_is_server(1);
        settings_rw().shell_cmd = c.info;
        settings_rw().recurse = c.recurse;
        settings_rw().csum_seed = c.seed;
        put(sp.b, le(c.client_version));
        auto r = negotiate(sp.a);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // Expected length is 9 bytes with the flag byte and 8 without it.
        bytes expect = le(30);
        expect.insert(expect.end(), c.flags.begin(), c.flags.end());
        bytes seed = le(c.seed);
        expect.insert(expect.end(), seed.begin(), seed.end());
        EXPECT_EQ(drain(sp.b), expect);
    }
}

// A configured seed of 0 makes the server send the current time, taken after `before` was read.
TEST_F(Negotiate, ZeroChecksumSeedMeansTheCurrentTime)
{
    sock_pair sp;
    proc_set_is_server(1);
    settings_rw().csum_seed = 0;
    put(sp.b, le(30));
    time_t before = time(nullptr);
    auto r = negotiate(sp.a);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    bytes w = drain(sp.b);
    // The bytes are 4 of version, 1 of flags and 4 of seed. The seed at offsets 5..8 is put back
    // together little-endian. The cast on the top byte keeps the shift by 24 out of signed int.
    ASSERT_EQ(w.size(), 9u);
    int32_t seed = (int32_t)(w[5] | w[6] << 8 | w[7] << 16 | (uint32_t)w[8] << 24);
    EXPECT_GE(seed, (int32_t)before);
    EXPECT_LE(seed, (int32_t)time(nullptr));
}

// Client info "30.1" makes the server drop to 29. It announces 29 while still reporting the peer
// as 30.
TEST_F(Negotiate, PrereleaseClientIsTreatedAsThePreviousVersion)
{
    sock_pair sp;
    proc_set_is_server(1);
    settings_rw().shell_cmd = "30.1";
    put(sp.b, le(30));
    auto r = negotiate(sp.a);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r, "proto=29 remote=30")) << r.output;
    bytes w = drain(sp.b);
    EXPECT_EQ(bytes(w.begin(), w.begin() + 4), le(29));
}

// The peer is at 30 and sets the incremental flag, but this side has allow_inc_recursive = 0. That
// is an option conflict, XC_SYNTAX, not a protocol refusal.
TEST_F(Negotiate, IncrementalFlagThatThisSideDoesNotAllowEndsWithCodeOne)
{
    sock_pair sp;
    settings_rw().allow_inc_recursive = 0;
    bytes in = le(30);
    in.push_back(CF_INCREMENTAL);
    put(sp.b, in);
    auto r = negotiate(sp.a);
    EXPECT_EQ(r.exit_code, XC_SYNTAX);
    EXPECT_TRUE(has(r, "Incompatible options specified for inc-recursive connection.\n")) << r.output;
}

TEST_F(Negotiate, OptionsTheNegotiatedVersionCannotCarry)
{
    struct opt_case {
        int version;
        // Each case's set runs after a fresh SetUp and adjusts only the options it tests.
        std::function<void()> set;
        const char *message; // null: accepted
        const char *outcome;
    };
    // A case with a null message must be accepted and show its outcome. Examples: delete_mode
    // becomes delete_before at 29 and delete_during at 30, and append_mode 1 becomes 2 below 30.
    const opt_case cases[] = {
        {29, [] { settings_rw().preserve_acls = 1; },
         "--acls requires protocol 30 or higher (negotiated 29).\n", nullptr},
        {29, [] { settings_rw().preserve_xattrs = 1; },
         "--xattrs requires protocol 30 or higher (negotiated 29).\n", nullptr},
        {29,
         [] {
             settings_rw().preserve_acls = 1;
             // With a local copy, --acls at 29 is not refused.
             proc_set_local_copy(1);
         },
         nullptr, "proto=29"},
        {28, [] { settings_rw().fuzzy_basis = 1; },
         "--fuzzy requires protocol 29 or higher (negotiated 28).\n", nullptr},
        {28, [] { settings_rw().prune_empty_dirs = 1; },
         "--prune-empty-dirs requires protocol 29 or higher (negotiated 28).\n", nullptr},
        {28,
         [] {
             settings_rw().basis_dir_cnt = 1;
             settings_rw().inplace = 1;
             settings_rw().dest_option = "--link-dest";
         },
         "--link-dest with --inplace requires protocol 29 or higher (negotiated 28).\n", nullptr},
        {28,
         [] {
             settings_rw().basis_dir_cnt = 2;
             settings_rw().dest_option = "--copy-dest";
         },
         "Using more than one --copy-dest option requires protocol 29 or higher (negotiated 28).\n", nullptr},
        {29, [] { settings_rw().fuzzy_basis = 1; }, nullptr, "proto=29"},
        {29, [] { settings_rw().delete_mode = 1; }, nullptr, "before=1 during=0"},
        {30, [] { settings_rw().delete_mode = 1; }, nullptr, "before=0 during=1"},
        {29, [] { settings_rw().append_mode = 1; }, nullptr, "append=2"},
        {30, [] { settings_rw().append_mode = 1; }, nullptr, "append=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message ? c.message : c.outcome);
        // SetUp runs again for each case, so options set by the previous case's closure do not
        // carry over.
        SetUp();
        c.set();
        sock_pair sp;
        bytes in = le(c.version);
        // A flag byte of 0 means the peer offers no compatibility flags.
        if (c.version >= 30)
            in.push_back(0);
        bytes seed = le(1);
        in.insert(in.end(), seed.begin(), seed.end());
        put(sp.b, in);
        auto r = negotiate(sp.a);
        if (c.message) {
            EXPECT_EQ(r.exit_code, XC_PROTOCOL);
            EXPECT_TRUE(has(r, c.message)) << r.output;
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.output;
            EXPECT_TRUE(has(r, c.outcome)) << r.output;
        }
    }
}

// The peer end is closed before negotiation, so the child reads end of stream and must exit with
// XC_STREAMIO.
TEST_F(Negotiate, SilentPeerEndsWithConnectionClosed)
{
    sock_pair sp;
    close(sp.b);
    // Marking it -1 keeps ~sock_pair from closing the descriptor a second time.
    sp.b = -1;
    // Capturing by reference is fine because the child works on its own copy of sp. If
    // negotiate_protocol returned, the exit code would be 99.
    auto r = run_in_child([&] {
        set_socket_fds(sp.a, sp.a);
        // Writing to a closed peer must not kill us with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        negotiate_protocol(sp.a, sp.a);
    });
    EXPECT_EQ(r.exit_code, XC_STREAMIO);
}

// set_allow_inc_recursive only computes a value and does not exit, so it runs in-process.
TEST_F(Negotiate, IncrementalRecursionPermission)
{
    struct inc_case {
        int recurse, qsort, sender, server, local, del_after;
        const char *info;
        int allowed;
    };
    // Incremental recursion is cleared by recurse 0, qsort, or a receiver with delete-after. A
    // non-local server also needs 'i' in the client info.
    const inc_case cases[] = {
        {2, 0, 0, 0, 0, 0, nullptr, 1}, {0, 0, 0, 0, 0, 0, nullptr, 0},
        {2, 1, 0, 0, 0, 0, nullptr, 0}, {2, 0, 0, 0, 0, 1, nullptr, 0}, // receiver with --delete-after
        {2, 0, 1, 0, 0, 1, nullptr, 1},                                 // a sender does not care
        {2, 0, 1, 1, 0, 0, ".", 0},                                     // server, client without 'i'
        {2, 0, 1, 1, 0, 0, ".iL", 1},   {2, 0, 1, 1, 1, 0, ".", 1},     // local child
    };
    for (const auto &c : cases) {
        settings_rw().allow_inc_recursive = 1;
        settings_rw().recurse = c.recurse;
        settings_rw().use_qsort = c.qsort;
        proc_set_am_sender(c.sender);
        proc_set_is_server(c.server);
        proc_set_local_copy(c.local);
        settings_rw().delete_after = c.del_after;
        settings_rw().shell_cmd = c.info;
        set_allow_inc_recursive();
        // &c - cases is the index of the failing case.
        EXPECT_EQ(opt.allow_inc_recursive, c.allowed) << &c - cases;
    }
    settings_rw().use_qsort = 0;
    settings_rw().delete_after = 0;
}

} // namespace
