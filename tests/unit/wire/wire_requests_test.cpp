// The table of outstanding item requests: the receiver accepts from the
// sender only what the generator asked for, once, with the basis it named.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "support/exit.h"
#include "output/logformat.h"
#include "wire/item_header.h"
#include "wire/requests.h"

namespace {

// A short alias so the case tables stay narrow.
constexpr int XFER = IT_TRANSFER;

class Requests : public ::testing::Test {
  protected:
    // Each test gets a fresh table with 100 slots. Checks of an index beyond the slots do nothing,
    // as RequestsAbsent shows.
    void SetUp() override { item_requests_create(100); }
    void TearDown() override { item_requests_release(); }
};

TEST_F(Requests, AnsweredRequestsAreConsumed)
{
    item_request_note(7, XFER, BT_FNAME);
    item_request_note(8, IT_IS_NEW, BT_FNAME); // an itemized, data-less header
    // Answers may come in another order than the notes. Each check consumes the matching request.
    item_request_check(8, IT_IS_NEW, BT_FNAME, "");
    item_request_check(7, XFER, BT_FNAME, "");
    // Asked again (the redo pass): answered again.
    item_request_note(7, XFER, BT_FUZZY);
    item_request_check(7, XFER, BT_FUZZY, "similar.txt");
}

// The note is made in the child after fork, so this passes only if the table is shared across fork
// rather than copied.
TEST_F(Requests, TheGeneratorsNotesReachTheForkedReceiver)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        item_request_note(3, XFER, 0x81);
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    item_request_check(3, XFER, 0x81, "");
}

using RequestsDeath = Requests;

// EXPECT_EXIT runs each failing check in a forked child, so the parent's requests for 5 and 6 are
// not consumed. That is why the check of 5 below still succeeds.
TEST_F(RequestsDeath, AnswersNobodyAskedForEndTheRun)
{
    item_request_note(5, XFER, BT_FNAME);
    item_request_note(6, IT_IS_NEW, BT_FNAME);
    const struct {
        const char *what;
        int ndx, iflags, type;
        const char *xname;
    } cases[] = {
        {"an index never asked for", 4, XFER, BT_FNAME, ""},
        {"data where only an itemized header was asked for", 6, XFER, BT_FNAME, ""},
        {"another basis than the one asked for", 5, XFER, BT_FUZZY, "x"},
        {"an alternate basis directory not asked for", 5, XFER, 3, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EXIT(item_request_check(c.ndx, c.iflags, c.type, c.xname),
                    ::testing::ExitedWithCode(XC_PROTOCOL), "request that was not made")
            << c.what;
    }
    // The same answer twice: the second one has no request left.
    item_request_check(5, XFER, BT_FNAME, "");
    EXPECT_EXIT(item_request_check(5, XFER, BT_FNAME, ""), ::testing::ExitedWithCode(XC_PROTOCOL),
                "no request is outstanding");
}

TEST_F(RequestsDeath, AFuzzyBasisMustBeInTheFilesOwnDirectory)
{
    // Names with a slash, "..", "." and the empty name are refused. The parent then consumes the
    // request with "ok", so the next iteration's note starts clean.
    for (const char *xname : {"../../etc/passwd", "sub/file", "..", ".", ""}) {
        item_request_note(9, XFER, BT_FUZZY);
        EXPECT_EXIT(item_request_check(9, XFER, BT_FUZZY, xname), ::testing::ExitedWithCode(XC_PROTOCOL),
                    "fuzzy basis")
            << xname;
        item_request_check(9, XFER, BT_FUZZY, "ok");
    }
}

// With no table, or an index past its end, a check returns without ending the run.
TEST(RequestsAbsent, WithoutATableNothingIsChecked)
{
    item_requests_release();
    item_request_check(1, XFER, BT_FNAME, "");
    item_requests_create(2);
    item_request_check(50, XFER, BT_FNAME, ""); // beyond the table
    item_requests_release();
}

} // namespace
