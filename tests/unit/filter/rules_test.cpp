/*
 * Table-driven tests of filter rule parsing, matching and the short prefix form of rules.
 * ParseRules passes each text, with a template and parse flags, to parse_filter_rules and compares
 * the pattern and flags of each resulting rule. InvalidRule checks that malformed texts exit with
 * XC_SYNTAX and a message, or return -1 under PF_NO_EXIT. Verdict adds rules in order and checks
 * filter_verdict for one name. The remaining tests cover side-only rules, clearing, CVS ignore
 * lists from HOME and CVSIGNORE, and rule_prefix_text across protocol versions, roles and
 * delete_excluded.
 */
#include "filter_test_util.h"

#include "support/exit.h"
#include "support/util.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include "support/settings.h"
#include "support/process.h"

namespace {

// ---- parsed form of rule texts ----

struct parse_case {
    const char *text;
    // Template flag set passed to the parser; pflags holds the parse flags.
    uint32_t tmpl;
    int pflags;
    // An empty patterns list means the text must be rejected with -1.
    std::vector<std::string> patterns; // one per resulting rule
    std::vector<uint32_t> flags;
};

constexpr uint32_t W = RF_WILDCARDS, DS = RF_DOUBLESTAR, LDS = RF_LEADING_DOUBLESTAR,
                   TTS = RF_TRAILING_TRIPLESTAR;
// Flags that every dir-merge rule carries in the table.
constexpr uint32_t DIRMERGE = RF_MERGE | RF_DIR_MERGE | RF_NEEDS_ANCESTORS;
// Flags that the C modifier sets: CVS mode, bare patterns, not inherited and split words.
constexpr uint32_t CVS = RF_CVS_MODE | RF_BARE_PATTERNS | RF_NOT_INHERITED | RF_SPLIT_WORDS;

const parse_case parse_cases[] = {
    {"- foo", 0, 0, {"foo"}, {0}},
    {"+ foo", 0, 0, {"foo"}, {RF_INCLUDE}},
    {"exclude foo", 0, 0, {"foo"}, {0}},
    {"include foo", 0, 0, {"foo"}, {RF_INCLUDE}},
    {"exclude,/ foo", 0, 0, {"foo"}, {RF_ABS_PATH}},
    {"-/ foo", 0, 0, {"foo"}, {RF_ABS_PATH}},
    {"-,/ foo", 0, 0, {"foo"}, {RF_ABS_PATH}},
    {"-/_foo", 0, 0, {"foo"}, {RF_ABS_PATH}},
    {"exclude_foo", 0, 0, {"foo"}, {0}},
    {"- foo bar", 0, 0, {"foo bar"}, {0}},
    {"- foo/", 0, 0, {"foo"}, {RF_DIR_ONLY}},
    {"- /", 0, 0, {"/"}, {0}},
    {"- /foo/bar", 0, 0, {"/foo/bar"}, {0}},
    {"-! *.c", 0, 0, {"*.c"}, {RF_INVERT | W}},
    {"hide foo", 0, 0, {"foo"}, {RF_SENDER_ONLY}},
    {"H foo", 0, 0, {"foo"}, {RF_SENDER_ONLY}},
    {"show foo", 0, 0, {"foo"}, {RF_INCLUDE | RF_SENDER_ONLY}},
    {"S foo", 0, 0, {"foo"}, {RF_INCLUDE | RF_SENDER_ONLY}},
    {"protect foo", 0, 0, {"foo"}, {RF_RECEIVER_ONLY}},
    {"P foo", 0, 0, {"foo"}, {RF_RECEIVER_ONLY}},
    {"risk foo", 0, 0, {"foo"}, {RF_INCLUDE | RF_RECEIVER_ONLY}},
    {"R foo", 0, 0, {"foo"}, {RF_INCLUDE | RF_RECEIVER_ONLY}},
    {"H!p foo", 0, 0, {"foo"}, {RF_SENDER_ONLY | RF_INVERT | RF_PERISHABLE}},
    {"-s foo", 0, 0, {"foo"}, {RF_SENDER_ONLY}},
    {"-r foo", 0, 0, {"foo"}, {RF_RECEIVER_ONLY}},
    {"-p foo", 0, 0, {"foo"}, {RF_PERISHABLE}},
    {"+sr foo", 0, 0, {"foo"}, {RF_INCLUDE | RF_SENDER_ONLY | RF_RECEIVER_ONLY}},
    {"- **/bar", 0, 0, {"**/bar"}, {W | DS | LDS}},
    {"- foo/***", 0, 0, {"foo/***"}, {W | DS | TTS}},
    {"- a**b", 0, 0, {"a**b"}, {W | DS}},
    {"- ***", 0, 0, {"***"}, {W | DS | LDS | TTS}},
    {"- **", 0, 0, {"**"}, {W | DS | LDS}},
    {"- a?", 0, 0, {"a?"}, {W}},
    {"- [ab]", 0, 0, {"[ab]"}, {W}},
    {"+ - foo", 0, 0, {"- foo"}, {RF_INCLUDE}},
    {": .f", 0, 0, {".f"}, {DIRMERGE}},
    {"dir-merge .f", 0, 0, {".f"}, {DIRMERGE}},
    {":n- .f", 0, 0, {".f"}, {DIRMERGE | RF_NOT_INHERITED | RF_BARE_PATTERNS}},
    {"dir-merge,+w .f", 0, 0, {".f"}, {DIRMERGE | RF_BARE_PATTERNS | RF_INCLUDE | RF_SPLIT_WORDS}},
    {":e /x/.f", 0, 0, {".f", "/x/.f"}, {0, DIRMERGE}},
    {":C", 0, 0, {".cvsignore"}, {DIRMERGE | CVS}},
    {":/!sp .f", 0, 0, {".f"}, {DIRMERGE | RF_ABS_PATH | RF_INVERT | RF_SENDER_ONLY | RF_PERISHABLE}},
    {"-C", 0, 0, {""}, {CVS}},
    // several rules in one text when words are split
    {"- a + b", RF_SPLIT_WORDS, 0, {"a", "b"}, {0, RF_INCLUDE}},
    {"- a -", RF_SPLIT_WORDS, 0, {}, {}},
    {"-_a +_b", RF_SPLIT_WORDS, 0, {"a", "b"}, {0, RF_INCLUDE}},
    {"  -_a\t+/_b  ", RF_SPLIT_WORDS, 0, {"a", "b"}, {0, RF_INCLUDE | RF_ABS_PATH}},
    // bare patterns take the template's type, whole words
    {"a b", RF_BARE_PATTERNS | RF_SPLIT_WORDS | RF_INCLUDE, 0, {"a", "b"}, {RF_INCLUDE, RF_INCLUDE}},
    {"+ a", RF_BARE_PATTERNS, 0, {"+ a"}, {0}},
    {"!x", RF_BARE_PATTERNS, 0, {"!x"}, {0}},
    {"a ! b", CVS, 0, {"b"}, {0}},
    // the --exclude/--include forms
    {"- foo", 0, PF_OLD_PREFIXES, {"foo"}, {0}},
    {"+ foo", 0, PF_OLD_PREFIXES, {"foo"}, {RF_INCLUDE}},
    {"foo", 0, PF_OLD_PREFIXES, {"foo"}, {0}},
    {"foo", RF_INCLUDE, PF_OLD_PREFIXES, {"foo"}, {RF_INCLUDE}},
    {"- foo", RF_INCLUDE, PF_OLD_PREFIXES, {"foo"}, {0}},
    {"-foo", 0, PF_OLD_PREFIXES, {"-foo"}, {0}},
    {"!foo", 0, PF_OLD_PREFIXES, {"!foo"}, {0}},
    {"H foo", 0, PF_OLD_PREFIXES, {"H foo"}, {0}},
    {"dir/", RF_INCLUDE, PF_OLD_PREFIXES, {"dir"}, {RF_INCLUDE | RF_DIR_ONLY}},
    // template bits copied into full-syntax rules
    {"- foo",
     RF_RECEIVER_ONLY | RF_PERISHABLE | RF_NOT_INHERITED,
     0,
     {"foo"},
     {RF_RECEIVER_ONLY | RF_PERISHABLE}},
    // daemon-style anchoring
    {"- a/b", 0, PF_ABS_IF_SLASH, {"a/b"}, {RF_ABS_PATH}},
    {"- ab", 0, PF_ABS_IF_SLASH, {"ab"}, {0}},
    {"- dir/", 0, PF_DIR_TO_TRIPLESTAR, {"dir/***"}, {W | DS | TTS}},
    {"+ dir/", 0, PF_DIR_TO_TRIPLESTAR, {"dir"}, {RF_INCLUDE | RF_DIR_ONLY}},
};

class ParseRules : public FilterTest, public ::testing::WithParamInterface<parse_case> {};

TEST_P(ParseRules, ParsedForm)
{
    const parse_case &c = GetParam();
    // PF_NO_EXIT is added so rejected texts return -1 instead of ending the test process.
    int r = parse_filter_rules(&main_rules, c.text, c.tmpl, c.pflags | PF_NO_EXIT);
    if (c.patterns.empty()) {
        EXPECT_EQ(r, -1) << c.text;
        return;
    }
    ASSERT_EQ(r, 0) << c.text;
    std::vector<std::string> pats;
    std::vector<uint32_t> flags;
    // Walking the list shows both how many rules one text produced and their order, e.g. '- a + b'
    // with split words gives a and then b.
    for (const filter_rule *f = main_rules.head; f; f = f->next) {
        pats.push_back(f->pattern);
        flags.push_back(f->rflags);
    }
    EXPECT_EQ(pats, c.patterns) << c.text;
    ASSERT_EQ(flags.size(), c.flags.size()) << c.text;
    // Compared one by one so a mismatch prints the rule index and the flags in hex.
    for (size_t i = 0; i < flags.size(); i++)
        EXPECT_EQ(flags[i], c.flags[i]) << c.text << " rule " << i << std::hex << " got 0x" << flags[i];
}

INSTANTIATE_TEST_SUITE_P(Table, ParseRules, ::testing::ValuesIn(parse_cases));

// With PF_ANCHOR_ABS, a rule starting with '/' gets the base directory in front and RF_ABS_PATH
// set, and its slash count covers the joined path: '/top/sub/x/y' has four slashes. '- z' has no
// leading slash and stays as it is.
TEST_F(FilterTest, SlashCountIncludesAnchoringPrefix)
{
    set_filter_base_dir("/top/sub", 8);
    add("- /x/y", 0, PF_ANCHOR_ABS);
    add("- z", 0, PF_ANCHOR_ABS);
    ASSERT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- /top/sub/x/y", "- z"}));
    EXPECT_EQ(main_rules.head->rflags, (uint32_t)RF_ABS_PATH);
    EXPECT_EQ(main_rules.head->u.slash_cnt, 4);
    EXPECT_EQ(main_rules.tail->rflags, 0u);
}

// Under PF_ANCHOR_ABS or PF_ABS_IF_SLASH, rules only for the other side are dropped. As sender '-r
// a' goes while '-sr c' stays, and without those flags '-r d' is kept; as receiver '-s b' goes.
TEST_F(FilterTest, OtherSideRulesFromRuleFilesAreDropped)
{
    proc_set_am_sender(1);
    add("-r a", 0, PF_ANCHOR_ABS);
    add("-s b", 0, PF_ANCHOR_ABS);
    add("-sr c", 0, PF_ANCHOR_ABS);
    add("-r d");
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"-s b", "-sr c", "-r d"}));
    reset_filter_globals();
    proc_set_am_sender(0);
    add("-r a", 0, PF_ABS_IF_SLASH);
    add("-s b", 0, PF_ABS_IF_SLASH);
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"-r a"}));
}

// With delete_excluded set, plain include and exclude rules become sender-only and the protect
// rule stays receiver-only. A dir-merge of full-syntax rules is untouched, while a bare-pattern
// dir-merge becomes sender-only.
TEST_F(FilterTest, DeleteExcludedMakesRulesSenderOnly)
{
    settings_rw().delete_excluded = 1;
    add("- a");
    add("+ b");
    add("P c");
    add(": .f");
    add(":- .g");
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"-s a", "+s b", "-r c", ": .f", ":-s .g"}));
}

// '!' and 'clear' both empty main_rules, and a lone '!' still clears under PF_OLD_PREFIXES.
TEST_F(FilterTest, ClearEmptiesTheList)
{
    add("- a");
    add("!");
    add("- b");
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- b"}));
    add("clear");
    EXPECT_TRUE(rule_texts(main_rules).empty());
    add("- c");
    add("!", 0, PF_OLD_PREFIXES);
    EXPECT_TRUE(rule_texts(main_rules).empty());
}

// A dir-merge naming the same file as an earlier one is discarded, even with another directory or
// other modifiers.
TEST_F(FilterTest, DuplicateDirMergeNameIsDiscarded)
{
    add(": .f");
    add(":n /other/.f");
    add(": .g");
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{": .f", ": .g"}));
}

TEST_F(FilterTest, OverlongPatternIsDroppedAndParsingGoesOn)
{
    // The child exits 0 only if the 4096-byte pattern was dropped with a warning and the later '-
    // ok' was still added.
    auto r2 = run_in_child([&] {
        std::string one = "- " + std::string(4096, 'a');
        parse_filter_rules(&main_rules, one.c_str(), 0, 0);
        parse_filter_rules(&main_rules, "- ok", 0, 0);
        _exit(rule_texts(main_rules) == std::vector<std::string>{"- ok"} ? 0 : 9);
    });
    EXPECT_EQ(r2.exit_code, 0) << r2.output;
    EXPECT_NE(r2.output.find("discarding over-long filter: aaaa"), std::string::npos) << r2.output;
    // 4095 bytes is still fine.
    std::string max = "- " + std::string(4095, 'b');
    add(max.c_str());
    EXPECT_EQ(main_rules.head->pattern, std::string(4095, 'b'));
}

// ---- invalid rules ----

struct error_case {
    const char *text;
    int pflags;
    // Text expected somewhere in the child's captured output.
    const char *message;
};

// An unknown rule name is reported whole. An invalid modifier names its first bad character: 'e'
// on hide or plain exclude rules, '+' after '-', '-' after C, or a second C. Text after '!' or
// 'clear' is rejected, and a prefix with no pattern after it is reported as an unexpected end.
const error_case error_cases[] = {
    {"x foo", 0, "Unknown filter rule: `x foo'\n"},
    {"excludes foo", 0, "Unknown filter rule: `excludes foo'\n"},
    {"-x foo", 0, "invalid modifier sequence at 'x' in filter rule: -x foo\n"},
    {"He foo", 0, "invalid modifier sequence at 'e' in filter rule: He foo\n"},
    {"-e foo", 0, "invalid modifier sequence at 'e' in filter rule: -e foo\n"},
    {"-+ foo", 0, "invalid modifier sequence at '+' in filter rule: -+ foo\n"},
    {":-+ .f", 0, "invalid modifier sequence at '+' in filter rule: :-+ .f\n"},
    {":C- .f", 0, "invalid modifier sequence at '-' in filter rule: :C- .f\n"},
    {".CC", 0, "invalid modifier sequence at 'C' in filter rule: .CC\n"},
    {"!x", 0, "invalid modifier sequence at 'x' in filter rule: !x\n"},
    {"! x", 0, "'!' rule has trailing characters: ! x\n"},
    {"clear x", 0, "'!' rule has trailing characters: clear x\n"},
    {"-", 0, "unexpected end of filter rule: -\n"},
    {"- ", 0, "unexpected end of filter rule: - \n"},
    {"exclude", 0, "unexpected end of filter rule: exclude\n"},
    {": ", 0, "unexpected end of filter rule: : \n"},
    {"- ", PF_OLD_PREFIXES, "unexpected end of filter rule: - \n"},
};

class InvalidRule : public FilterTest, public ::testing::WithParamInterface<error_case> {};

TEST_P(InvalidRule, ExitsWithSyntaxErrorAndMessage)
{
    const error_case &c = GetParam();
    // Parsing runs in a child because a syntax error ends the process with XC_SYNTAX.
    auto r = run_in_child([&] { parse_filter_rules(&main_rules, c.text, 0, c.pflags); });
    EXPECT_EQ(r.exit_code, XC_SYNTAX) << c.text;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << "got: " << r.output;
}

TEST_P(InvalidRule, ReportsFailureWithoutExitingWhenAsked)
{
    const error_case &c = GetParam();
    auto r = run_in_child([&] {
        // Under PF_NO_EXIT the same texts must return -1; the child exits 0 only then.
        int rc = parse_filter_rules(&main_rules, c.text, 0, c.pflags | PF_NO_EXIT);
        _exit(rc == -1 ? 0 : 9);
    });
    EXPECT_EQ(r.exit_code, 0) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidRule, ::testing::ValuesIn(error_cases));

// ---- verdicts ----

struct verdict_case {
    // Rule texts added to main_rules in this order, so the first matching one decides.
    std::vector<const char *> rules;
    const char *name;
    bool is_dir;
    int verdict;
};

const verdict_case verdict_cases[] = {
    {{"- *.o"}, "a.o", false, -1},
    {{"- *.o"}, "x/y/a.o", false, -1},
    {{"- *.o"}, "a.c", false, 0},
    {{"- /*.o"}, "a.o", false, -1},
    {{"- /*.o"}, "x/a.o", false, 0},
    {{"- /*.o"}, "/a.o", false, -1},
    {{"- foo/"}, "foo", true, -1},
    {{"- foo/"}, "a/foo", true, -1},
    {{"- foo/"}, "foo", false, 0},
    {{"+ */", "- *"}, "dir", true, 1},
    {{"+ */", "- *"}, "a/b", true, 1},
    {{"+ */", "- *"}, "file", false, -1},
    {{"+ */", "- *"}, "a/file", false, -1},
    {{"- **/bar"}, "bar", false, -1},
    {{"- **/bar"}, "a/b/bar", false, -1},
    {{"- **/bar"}, "abar", false, 0},
    {{"- foo/***"}, "foo", true, -1},
    {{"- foo/***"}, "foo/x/y", false, -1},
    {{"- foo/***"}, "a/foo/x", false, -1},
    {{"- foo/***"}, "foo", false, 0},
    {{"- foo/***"}, "foox", true, 0},
    {{"-! *.c"}, "a.c", false, 0},
    {{"-! *.c"}, "a.h", false, -1},
    {{"-! *.c"}, "dir", true, -1},
    {{"-! foo/"}, "x", false, -1},
    {{"-! foo/"}, "foo", false, -1},
    {{"-! foo/"}, "foo", true, 0},
    {{"-! foo/"}, "bar", true, -1},
    {{"- a/b"}, "a/b", false, -1},
    {{"- a/b"}, "x/a/b", false, -1},
    {{"- a/b"}, "xa/b", false, 0},
    {{"- a/b"}, "a/b/c", false, 0},
    {{"- /a/b"}, "a/b", false, -1},
    {{"- /a/b"}, "x/a/b", false, 0},
    {{"- b"}, "a/b", false, -1},
    {{"- b"}, "ab", false, 0},
    {{"- /b"}, "b", false, -1},
    {{"- /b"}, "a/b", false, 0},
    {{"- b/*.c"}, "x/b/y.c", false, -1},
    {{"- b/*.c"}, "b/y.c", false, -1},
    {{"- b/*.c"}, "xb/y.c", false, 0},
    {{"- b/*.c"}, "b/z/y.c", false, 0},
    {{"- a*/b"}, "axx/b", false, -1},
    {{"- a*/b"}, "a/x/b", false, 0},
    {{"- x/**/y"}, "p/x/q/r/y", false, -1},
    {{"- *"}, "", false, 0},
    {{"-! x"}, "", false, 0},
    {{"-! x"}, "/", false, 0},
    {{"+ a", "- a"}, "a", false, 1},
    {{"- a", "+ a"}, "a", false, -1},
    {{"H a"}, "a", false, -1},
    {{"S a"}, "a", false, 1},
};

class Verdict : public FilterTest, public ::testing::WithParamInterface<verdict_case> {};

TEST_P(Verdict, FirstMatchingRuleDecides)
{
    const verdict_case &c = GetParam();
    std::string all;
    for (const char *r : c.rules) {
        add(r);
        // Each rule is also collected in brackets so a failure prints the whole rule list.
        all += std::string("[") + r + "]";
    }
    EXPECT_EQ(verdict(c.name, c.is_dir), c.verdict) << all << " name '" << c.name << "' dir " << c.is_dir;
}

INSTANTIATE_TEST_SUITE_P(Table, Verdict, ::testing::ValuesIn(verdict_cases));

TEST_F(FilterTest, PerishableRulesAreSkippedWhileAsked)
{
    add("-p x");
    EXPECT_EQ(verdict("x", false), -1);
    // While skip_perishable is set, filter_verdict passes over rules carrying p.
    skip_perishable = 1;
    EXPECT_EQ(verdict("x", false), 0);
}

TEST_F(FilterTest, VerdictIsLoggedAtVerbosityTwo)
{
    // At verbosity 2 each match is logged with its action, the entry's type and the pattern as
    // written. The exclude logs as 'protecting' and the include as 'risking' until the process is
    // set as sender and out of startup; the exclude then logs as '[sender] hiding'.
    auto r = run_in_child([] {
        settings_rw().verbose = 2;
        parse_filter_rules(&main_rules, "- foo/", 0, 0);
        parse_filter_rules(&main_rules, "+ *.c", 0, 0);
        filter_verdict(&main_rules, 2, "a/foo", 1);
        filter_verdict(&main_rules, 2, "x.c", 0);
        proc_set_am_sender(1);
        proc_set_in_startup(0);
        filter_verdict(&main_rules, 2, "a/foo", 1);
    });
    EXPECT_NE(r.output.find("protecting directory a/foo because of pattern foo/\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("risking file x.c because of pattern *.c\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[sender] hiding directory a/foo because of pattern foo/\n"), std::string::npos)
        << r.output;
}

TEST_F(FilterTest, AnchoredRuleMatchesAgainstCurrentDirectory)
{
    // An anchored rule from a rule file holds the reading directory's path;
    // names relative to the current directory are matched with it in front.
    char tmpl[] = "/tmp/tavro-filter-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_TRUE(change_dir(root.c_str(), 1));
    // The base is root/a, with a length of root's size plus 2 to cover '/a'. With the current
    // directory at root, '/y' and '/p/q' match a/y and a/p/q, but not y or a/b/y.
    set_filter_base_dir((root + "/a").c_str(), root.size() + 2);
    add("- /y", 0, PF_ANCHOR_ABS);
    add("- /p/q", 0, PF_ANCHOR_ABS);
    EXPECT_EQ(verdict("a/y", false), -1);
    EXPECT_EQ(verdict("y", false), 0);
    EXPECT_EQ(verdict("a/b/y", false), 0);
    EXPECT_EQ(verdict("a/p/q", false), -1);
    rmdir(root.c_str());
}

// ---- CVS ignore rules ----

class CvsRules : public FilterTest {
  protected:
    std::string home;
    std::string old_home;
    // Whether HOME existed decides if TearDown restores the old value or unsets it.
    bool had_home = false;
    void SetUp() override
    {
        FilterTest::SetUp();
        char tmpl[] = "/tmp/tavro-filter-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home = tmpl;
        if (const char *h = getenv("HOME")) {
            had_home = true;
            old_home = h;
        }
        setenv("HOME", home.c_str(), 1);
        // HOME/.cvsignore adds *.yy and CVSIGNORE adds two more words, both read when a -C rule
        // loads the CVS list.
        std::ofstream(home + "/.cvsignore") << "*.yy\n";
        setenv("CVSIGNORE", "*.zz keepme", 1);
    }
    void TearDown() override
    {
        unlink((home + "/.cvsignore").c_str());
        rmdir(home.c_str());
        if (had_home)
            setenv("HOME", old_home.c_str(), 1);
        else
            unsetenv("HOME");
        unsetenv("CVSIGNORE");
        FilterTest::TearDown();
    }
};

TEST_F(CvsRules, DefaultListHomeFileAndVariable)
{
    // The default list excludes a/foo.o, core and x.c~, and .git and CVS only as directories; the
    // home file and the variable add a.yy, b/a.zz and keepme.
    add("-C");
    EXPECT_EQ(verdict("a/foo.o", false), -1);
    EXPECT_EQ(verdict("core", false), -1);
    EXPECT_EQ(verdict("x.c~", false), -1);
    EXPECT_EQ(verdict(".git", true), -1);
    EXPECT_EQ(verdict(".git", false), 0);
    EXPECT_EQ(verdict("CVS", true), -1);
    EXPECT_EQ(verdict("x.c", false), 0);
    EXPECT_EQ(verdict("a.yy", false), -1);   // from HOME/.cvsignore
    EXPECT_EQ(verdict("b/a.zz", false), -1); // from CVSIGNORE
    EXPECT_EQ(verdict("keepme", false), -1);
    // protocol 30 makes the loaded words perishable
    skip_perishable = 1;
    EXPECT_EQ(verdict("core", false), 0);
}

TEST_F(CvsRules, LoadedOncePerProcess)
{
    // cvs_rules is filled by the first -C; more than 30 entries shows the default list was loaded,
    // and a second -C leaves the size unchanged.
    add("-C");
    size_t n = rule_texts(cvs_rules).size();
    EXPECT_GT(n, 30u);
    add("-C");
    EXPECT_EQ(rule_texts(cvs_rules).size(), n);
}

TEST_F(CvsRules, OlderProtocolIsNotPerishable)
{
    // Under protocol 29 the loaded words are not perishable, so skipping perishable rules still
    // leaves core excluded.
    settings_rw().proto_version = 29;
    add("-C");
    skip_perishable = 1;
    EXPECT_EQ(verdict("core", false), -1);
}

// ---- short form of a rule ----

struct prefix_case {
    uint32_t flags;
    const char *pattern;
    // Nonzero for the form sent to the other side; proto, sender and del_excl set the protocol
    // version, the sender role and delete_excluded before the call.
    int for_peer;
    int proto;
    int sender;
    int del_excl;
    const char *expected; // nullptr: cannot be expressed
};

// Modifiers come out in a fixed order, as in '-!srp ' and ':n- '. Under protocol 29 a sender
// cannot send a perishable rule to the peer, and a receiver sends it without p. Protocol 28 allows
// only a bare pattern or a '- ' or '+ ' prefix: a plain exclude goes bare unless its pattern
// itself starts with '- ' or '+ ', and merge or inverted rules give null. The s and r rows show
// which role and delete_excluded combinations drop the flag or give null.
const prefix_case prefix_cases[] = {
    {0, "foo", 0, 30, 0, 0, "- "},
    {RF_INCLUDE, "foo", 0, 30, 0, 0, "+ "},
    {RF_MERGE | RF_DIR_MERGE | RF_NOT_INHERITED | RF_BARE_PATTERNS, ".f", 0, 30, 0, 0, ":n- "},
    {RF_MERGE | RF_DIR_MERGE | RF_BARE_PATTERNS | RF_INCLUDE | RF_SPLIT_WORDS, ".f", 1, 30, 0, 0, ":w+ "},
    {RF_MERGE | RF_DIR_MERGE | CVS, ".cvsignore", 1, 30, 0, 0, ":C "},
    {RF_MERGE | RF_DIR_MERGE | RF_HIDE_MERGE_FILE, ".f", 0, 30, 0, 0, ":e "},
    {RF_INVERT | RF_SENDER_ONLY | RF_RECEIVER_ONLY | RF_PERISHABLE, "x", 0, 30, 0, 0, "-!srp "},
    {RF_INVERT | RF_SENDER_ONLY | RF_RECEIVER_ONLY | RF_PERISHABLE, "x", 1, 30, 1, 0, "-!srp "},
    // protocol 29: no perishable rules from the sending side
    {RF_PERISHABLE, "x", 1, 29, 1, 0, nullptr},
    {RF_PERISHABLE, "x", 1, 29, 0, 0, "- "},
    {RF_PERISHABLE, "x", 0, 29, 1, 0, "-p "},
    {RF_SENDER_ONLY, "x", 1, 29, 0, 0, "-s "},
    // protocol 28: one-character prefixes at most, plain excludes bare
    {0, "foo", 1, 28, 1, 0, ""},
    {0, "- foo", 1, 28, 1, 0, "- "},
    {0, "+ foo", 1, 28, 1, 0, "- "},
    {RF_INCLUDE, "foo", 1, 28, 1, 0, "+ "},
    {RF_MERGE | RF_DIR_MERGE, ".f", 1, 28, 1, 0, nullptr},
    {RF_INVERT, "foo", 1, 28, 1, 0, nullptr},
    {RF_INCLUDE | RF_INVERT, "foo", 1, 28, 1, 0, nullptr},
    {RF_SENDER_ONLY, "foo", 1, 28, 0, 1, ""},
    {RF_RECEIVER_ONLY, "foo", 1, 28, 0, 0, ""},
    {RF_RECEIVER_ONLY, "foo", 1, 28, 1, 1, nullptr},
    {RF_RECEIVER_ONLY | RF_INCLUDE, "foo", 1, 30, 1, 1, "+r "},
};

class PrefixText : public FilterTest, public ::testing::WithParamInterface<prefix_case> {};

TEST_P(PrefixText, ShortForm)
{
    const prefix_case &c = GetParam();
    settings_rw().proto_version = c.proto;
    proc_set_am_sender(c.sender);
    settings_rw().delete_excluded = c.del_excl;
    // Starts at 999 so the check proves the call sets len to the prefix length.
    unsigned len = 999;
    const char *p = rule_prefix_text(c.flags, c.pattern, c.for_peer, &len);
    if (!c.expected) {
        EXPECT_EQ(p, nullptr) << std::hex << c.flags;
        return;
    }
    ASSERT_NE(p, nullptr) << std::hex << c.flags;
    EXPECT_EQ(std::string(p), c.expected);
    EXPECT_EQ(len, strlen(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Table, PrefixText, ::testing::ValuesIn(prefix_cases));

} // namespace
