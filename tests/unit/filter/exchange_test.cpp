/*
 * Tests how send_rules and recv_rules exchange filter rules over a pipe whose two ends both belong
 * to this process. Each test sets the role with proc_set_am_sender and options through
 * settings_rw, adds rules to main_rules, then either decodes what was written with wire_items or
 * switches roles with become_peer and reads it back with recv_rules. On the wire each item is a
 * 4-byte length and that many bytes, and a zero length ends the list. Cases that must end the
 * process run in a child through run_in_child and are judged by exit code and output.
 */
#include "filter_test_util.h"

#include "support/exit.h"
#include "wire/io.h"

#include <fcntl.h>
#include <poll.h>
#include <string>
#include "support/settings.h"
#include "support/process.h"

namespace {

class Exchange : public FilterTest {
  protected:
    int fds[2] = {-1, -1};
    void SetUp() override
    {
        FilterTest::SetUp();
        io_reset_state();
        // Nothing drains the pipe until send_rules returns, so whatever one test writes has to fit
        // in the pipe's buffer.
        ASSERT_EQ(pipe(fds), 0);
    }
    void TearDown() override
    {
        close(fds[0]);
        close(fds[1]);
        FilterTest::TearDown();
    }
    bool pipe_empty()
    {
        // A zero timeout makes poll only check; it returns 0 when nothing is waiting to be read.
        pollfd p{fds[0], POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    // Items on the wire, decoded independently of recv_rules.
    std::vector<std::string> wire_items()
    {
        std::vector<std::string> items;
        for (;;) {
            // Reads until a zero length; a list without that terminator would block here.
            int32_t len = read_int(fds[0]);
            if (len == 0)
                return items;
            std::string s(len, '\0');
            read_buf(fds[0], s.data(), len);
            items.push_back(s);
        }
    }
    // Switch this process to the peer's role with a clean rule state.
    void become_peer(int sender)
    {
        // Only rule state and role change; settings such as proto_version and delete_mode carry
        // over to the peer.
        reset_filter_state();
        proc_set_am_sender(sender);
    }
};

TEST_F(Exchange, ReceivingClientSendsAndKeepsTheRightRulesProtocol30)
{
    proc_set_am_sender(0);
    settings_rw().delete_mode = 1;
    settings_rw().delete_excluded = 1;
    // With delete_excluded on, the expectations show excludes, includes and the hide rule all sent
    // with the s modifier and dropped locally, while P becomes a local -r rule that is never sent.
    add("- *.tmp");
    add("H secret");
    add("P keep");
    add(": .f");
    add("+ dir/");
    add("-p cache");
    send_rules(fds[1]);
    // Hide rules leave the receiving side; protect rules never leave it.
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"-r keep", ": .f"}));
    EXPECT_EQ(wire_items(),
              (std::vector<std::string>{"-s *.tmp", "-s secret", ": .f", "+s dir/", "-sp cache"}));
}

TEST_F(Exchange, RoundTripThroughThePeerProtocol30)
{
    proc_set_am_sender(1);
    settings_rw().delete_mode = 1;
    add("- *.o");
    add("P keep");
    add("S show");
    add(":n- .f");
    add("-! /only/");
    send_rules(fds[1]);
    // The sender keeps its sender-only rules and sends the rest: the S rule stays as +s, the P
    // rule leaves.
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- *.o", "+s show", ":n- .f", "-! /only/"}));
    become_peer(0);
    recv_rules(fds[0]);
    // The receiver holds the P rule as -r keep and lacks the sender-only rule.
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- *.o", "-r keep", ":n- .f", "-! /only/"}));
    EXPECT_EQ(verdict("a/x.o", false), -1);
    EXPECT_EQ(verdict("keep", false), -1);
    // The -! rule refuses names that do not match /only/, so the directory other is excluded while
    // only is not.
    EXPECT_EQ(verdict("other", true), -1);
    EXPECT_EQ(verdict("only", true), 0);
}

TEST_F(Exchange, OldProtocolUsesBarePatternsAndShortPrefixes)
{
    settings_rw().proto_version = 28;
    proc_set_am_sender(1);
    settings_rw().delete_mode = 1;
    add("- foo");
    add("+ foo");
    add("- - x");
    add("- + y");
    add("- dir/");
    add("H hidden");
    // Protocol 28 has no modifiers: excludes go bare unless the pattern itself starts like a
    // prefix, so "- - x" and "- + y" keep theirs, and includes keep "+ ".
    send_rules(fds[1]);
    // The hide rule stays local on the sending side.
    EXPECT_EQ(wire_items(), (std::vector<std::string>{"foo", "+ foo", "- - x", "- + y", "dir/"}));

    // Same again, decoded by the peer with the old prefixes.
    become_peer(1);
    proc_set_am_sender(1);
    add("- foo");
    add("+ bar");
    add("- - x");
    add("- dir/");
    send_rules(fds[1]);
    become_peer(0);
    recv_rules(fds[0]);
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- foo", "+ bar", "- - x", "- dir/"}));
}

TEST_F(Exchange, OldProtocolCannotCarryDirMergeOrModifiers)
{
    struct fatal_case {
        const char *rule;
        int proto;
        int sender;
    };
    const fatal_case cases[] = {
        {": .f", 28, 1},
        {"-! x", 28, 1},
        {"-p x", 29, 1},
    };
    for (const fatal_case &c : cases) {
        close(fds[0]);
        close(fds[1]);
        // A fresh pipe per case keeps a child's bytes out of the next case.
        ASSERT_EQ(pipe(fds), 0);
        // Changes made in the child stay there, so the parent's settings are untouched for the
        // part after the loop.
        auto r = run_in_child([&] {
            settings_rw().proto_version = c.proto;
            proc_set_am_sender(c.sender);
            settings_rw().delete_mode = 1;
            parse_filter_rules(&main_rules, c.rule, 0, 0);
            send_rules(fds[1]);
        });
        EXPECT_EQ(r.exit_code, XC_PROTOCOL) << c.rule;
        EXPECT_NE(r.output.find("filter rules are too modern for remote tavro.\n"), std::string::npos)
            << r.output;
    }
    // A perishable rule from the receiving side just loses the modifier.
    settings_rw().proto_version = 29;
    add("-p x");
    send_rules(fds[1]);
    EXPECT_EQ(wire_items(), (std::vector<std::string>{"- x"}));
}

TEST_F(Exchange, SendingClientWithoutDeletionSendsNothing)
{
    proc_set_am_sender(1);
    add("- a");
    add("P b");
    send_rules(fds[1]);
    // Nothing is there to read, not even the zero terminator.
    EXPECT_TRUE(pipe_empty());
    // the list is still pruned for this side
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- a"}));
    // The receiving server reads nothing. It needs no CVS rules of its own
    // from protocol 29 on (the sender applies them); an older one adds the
    // per-directory part.
    become_peer(0);
    settings_rw().cvs_exclude = 1;
    // The pipe is empty and its write end open, so a read would block; returning shows the
    // receiving server reads nothing.
    recv_rules(fds[0]);
    EXPECT_TRUE(rule_texts(main_rules).empty());
    reset_filter_state();
    settings_rw().proto_version = 28;
    recv_rules(fds[0]);
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{":C .cvsignore"}));
    // A sending server adds both whatever the protocol.
    reset_filter_state();
    proc_set_am_sender(1);
    // A sending server does read, so a zero length is written first as an empty list.
    write_int(fds[1], 0);
    recv_rules(fds[0]);
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{":C .cvsignore", "-C "}));
}

TEST_F(Exchange, PruneEmptyDirsMakesTheReceiverWantRules)
{
    proc_set_am_sender(1);
    settings_rw().prune_empty_dirs = 1;
    add("- a");
    send_rules(fds[1]);
    EXPECT_EQ(wire_items(), (std::vector<std::string>{"- a"}));
}

TEST_F(Exchange, CvsExcludeOnSendingClient)
{
    proc_set_am_sender(1);
    settings_rw().delete_mode = 1;
    settings_rw().cvs_exclude = 1;
    // CVSIGNORE is read during send_rules and removed right after so later tests do not see it.
    setenv("CVSIGNORE", "*.zz", 1);
    send_rules(fds[1]);
    unsetenv("CVSIGNORE");
    auto items = wire_items();
    ASSERT_GE(items.size(), 3u);
    // The dir-merge rule goes as is; "-C" is replaced by the words themselves.
    EXPECT_EQ(items.front(), ":C .cvsignore");
    EXPECT_EQ(items[1], "-p RCS");
    EXPECT_EQ(items.back(), "-p *.zz");
    for (const std::string &s : items)
        EXPECT_NE(s, "-C ");
    // Locally the two rules stay as they were; only the wire carries the expanded words.
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{":C .cvsignore", "-C "}));
}

TEST_F(Exchange, CvsExcludeOnReceivingClientSendsTheRuleItself)
{
    proc_set_am_sender(0);
    settings_rw().delete_mode = 1;
    settings_rw().cvs_exclude = 1;
    add("- a");
    send_rules(fds[1]);
    EXPECT_EQ(wire_items(), (std::vector<std::string>{"- a"}));
    // added afterwards, local only
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- a", ":C .cvsignore", "-C "}));
    // the sending server adds both for itself
    become_peer(1);
    write_int(fds[1], 0);
    recv_rules(fds[0]);
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{":C .cvsignore", "-C "}));
}

TEST_F(Exchange, LocalCopyPrunesWithoutSending)
{
    proc_set_local_copy(1);
    proc_set_am_sender(0);
    settings_rw().delete_mode = 1;
    add("H h");
    add("P p");
    add("- x");
    // In a local copy recv_rules reads nothing from the empty pipe and only prunes: the hide rule
    // goes and P becomes -r p.
    recv_rules(fds[0]);
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"-r p", "- x"}));
    reset_filter_state();
    proc_set_am_sender(1);
    add("H h");
    add("P p");
    send_rules(fds[1]);
    EXPECT_TRUE(pipe_empty());
    // The sending side of a local copy writes nothing and keeps the hide rule as the sender-only
    // -s h.
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"-s h"}));
}

TEST_F(Exchange, BadItemsFromThePeerAreRefused)
{
    struct bad_case {
        std::string payload;
        int32_t len;
        int exit_code;
        const char *message;
    };
    // The first two cases send only a length, which recv_rules refuses with XC_MALLOC; the last
    // two are framed correctly but do not parse and end with XC_SYNTAX.
    const bad_case cases[] = {
        {"", 5120, XC_MALLOC, "ERROR: buffer overflow in recv_rules"},
        {"", -1, XC_MALLOC, "ERROR: buffer overflow in recv_rules"},
        {"x bad", 5, XC_SYNTAX, "Unknown filter rule: `x bad'"},
        {"-z a", 4, XC_SYNTAX, "invalid modifier sequence at 'z' in filter rule: -z a"},
    };
    for (const bad_case &c : cases) {
        close(fds[0]);
        close(fds[1]);
        ASSERT_EQ(pipe(fds), 0);
        // The child writes a length, any payload and a zero terminator, then reads them back as
        // the sending peer, so one process plays both ends.
        auto r = run_in_child([&] {
            proc_set_am_sender(1);
            write_int(fds[1], c.len);
            if (!c.payload.empty())
                write_buf(fds[1], c.payload.data(), c.payload.size());
            write_int(fds[1], 0);
            recv_rules(fds[0]);
        });
        EXPECT_EQ(r.exit_code, c.exit_code) << c.payload << " " << c.len;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

TEST_F(Exchange, OldPeerRulesUseOldPrefixes)
{
    settings_rw().proto_version = 28;
    proc_set_am_sender(1);
    // At protocol 28 a bare pattern is an exclude, and the expectation shows "!" dropping every
    // rule read before it, leaving only the include written after it.
    for (const char *s : {"foo", "+ bar", "- - x", "!", "+ keep"}) {
        write_int(fds[1], strlen(s));
        write_buf(fds[1], s, strlen(s));
    }
    write_int(fds[1], 0);
    recv_rules(fds[0]);
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"+ keep"}));
}

} // namespace
