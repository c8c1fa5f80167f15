// Permission modifier rules: parsing and applying.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/process.h"
#include "support/chmod.h"

namespace {

// The modes include the type bits, so the D and F prefixes can pick which rules apply.
struct tweak_case {
    const char *rules;
    int mode_in;
    int mode_out;
};

class TweakMode : public ::testing::TestWithParam<tweak_case> {
  protected:
    // The process state is reset on both sides, so each row sees the same umask, including the one
    // the "+w" row depends on.
    void SetUp() override { reset_process_state(); }
    void TearDown() override { reset_process_state(); }
};

TEST_P(TweakMode, AppliesRules)
{
    const tweak_case &c = GetParam();
    chmod_rule *list = nullptr;
    // Parsing must succeed (a non-null result). On a mismatch, the message prints both modes in
    // octal.
    ASSERT_NE(parse_chmod(c.rules, &list), nullptr) << c.rules;
    EXPECT_EQ(tweak_mode(c.mode_in, list), c.mode_out)
        << c.rules << " on 0" << std::oct << c.mode_in << " gave 0" << tweak_mode(c.mode_in, list);
    free_chmod_list(list);
}

constexpr int F = S_IFREG, D = S_IFDIR;
// Here is how X works in "a+X": a directory always gains x; F|0744 already has an x bit, so all
// three gain it and the result is 0755; F|0644 has none and stays as it is. In "u=rw" on 04755,
// "=" sets only u's rwx to rw and leaves set-user-id in place, which gives 04655.
INSTANTIATE_TEST_SUITE_P(
    Table, TweakMode,
    ::testing::Values(tweak_case{"u+x", F | 0644, F | 0744}, tweak_case{"go-w", F | 0666, F | 0644},
                      tweak_case{"a=r", F | 0755, F | 0444},
                      tweak_case{"+w", F | 0444, F | 0644}, // umask 022 masks group/other
                      tweak_case{"=r", F | 0777, F | 0444}, tweak_case{"=w", F | 0777, F | 0200},
                      tweak_case{"a+X", D | 0644, D | 0755}, tweak_case{"a+X", F | 0744, F | 0755},
                      tweak_case{"a+X", F | 0644, F | 0644}, tweak_case{"Dg+s", D | 0755, D | 02755},
                      tweak_case{"Dg+s", F | 0755, F | 0755}, tweak_case{"F-x", F | 0755, F | 0644},
                      tweak_case{"F-x", D | 0755, D | 0755}, tweak_case{"u=rwxs", F | 0755, F | 04755},
                      tweak_case{"u=rw", F | 04755, F | 04655}, // set-user-id stays
                      tweak_case{"+t", D | 0755, D | 01755}, tweak_case{"+st", F | 0755, F | 05755},
                      tweak_case{"+ts", F | 0755, F | 05755}, tweak_case{"+s", F | 0755, F | 04755},
                      tweak_case{"g+s", F | 0755, F | 02755}, tweak_case{"ug-s", F | 06755, F | 0755},
                      tweak_case{"o=", F | 0757, F | 0750}, tweak_case{"ug=rw,o=", F | 0777, F | 0660},
                      tweak_case{"u+x,g-r", F | 0644, F | 0704}, tweak_case{"a-rwx", F | 0777, F | 0},
                      tweak_case{"uuggoo+r", F | 0, F | 0444}, tweak_case{"D+x,F-w", D | 0644, D | 0755},
                      tweak_case{"D+x,F-w", F | 0644, F | 0444},
                      // X looks at the incoming mode, not at what earlier rules made of it.
                      tweak_case{"u+x,go+X", F | 0644, F | 0744}, tweak_case{"+", F | 0640, F | 0640}));

// The second parse appends after the existing rule and returns its own first rule. "a-w,o+r"
// becomes two rules. On 0444, u+w gives 0644, a-w gives 0444, and o+r leaves 0444.
TEST(ParseChmod, AppendsToExistingListInOrder)
{
    chmod_rule *list = nullptr;
    chmod_rule *first = parse_chmod("u+w", &list);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(list, first);
    chmod_rule *second = parse_chmod("a-w,o+r", &list);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(list->next, second);
    ASSERT_NE(second->next, nullptr);
    EXPECT_EQ(second->next->next, nullptr);
    // The later list (as a daemon's module rules would be) acts last.
    EXPECT_EQ(tweak_mode(S_IFREG | 0444, list), S_IFREG | 0444);
    free_chmod_list(list);
}

TEST(ParseChmod, ParsedFieldsAndFlags)
{
    chmod_rule *list = nullptr;
    ASSERT_NE(parse_chmod("Dgo=rX", &list), nullptr);
    // "go=" clears the group and other bits, so mode_and is 07700. mode_or is 055: r for g and o
    // gives 044, and X adds 011 to it, keeping X as CHMOD_X_IF_EXEC.
    EXPECT_EQ(list->mode_and, 07777 - 077);
    EXPECT_EQ(list->mode_or, 055);
    EXPECT_EQ(list->flags, CHMOD_DIRS_ONLY | CHMOD_X_IF_EXEC);
    free_chmod_list(list);
}

class InvalidChmod : public ::testing::TestWithParam<const char *> {};

// A rejected string, even "a+r,b+w" whose first rule is valid, returns null and appends nothing to
// the list that is already there.
TEST_P(InvalidChmod, RejectedAndListUnchanged)
{
    chmod_rule *list = nullptr;
    ASSERT_NE(parse_chmod("u+r", &list), nullptr);
    chmod_rule *before = list;
    EXPECT_EQ(parse_chmod(GetParam(), &list), nullptr) << GetParam();
    EXPECT_EQ(list, before);
    EXPECT_EQ(list->next, nullptr);
    free_chmod_list(list);
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidChmod,
                         ::testing::Values(",u+x", "u+x,", "u+x,,g+w", "u+-x", "u+x=r", "ux", "u", "u+y", "",
                                           "DF+x", "644", "u+7", "u +x", "U+x", "a+r,b+w"));

} // namespace
