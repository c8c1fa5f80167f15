/*
 * Tests merge-file handling of the filter rules against a real temporary directory tree. It covers
 * per-directory files read as a walk enters directories, one-time merge files read while parsing,
 * and the path resolution behind both. Each MergeTree test writes files with put, adds a rule to
 * main_rules, then calls enter in walk order so change_local_filter_dir pushes and pops
 * per-directory rules. verdict then checks names relative to the starting directory: -1 means
 * excluded, 1 included and 0 that no rule matched. Fatal paths run in a forked child so their exit
 * code and messages can be checked without ending the test process.
 */
#include "filter_test_util.h"

#include "support/exit.h"
#include "support/util.h"

#include <filesystem>
#include <fstream>
#include <string>
#include "support/settings.h"

namespace fs = std::filesystem;

namespace {

// A real temporary tree; the walk is simulated with change_local_filter_dir
// exactly as the directory walkers drive it.
class MergeTree : public FilterTest {
  protected:
    // Absolute path of the temporary tree; every MergeTree test works inside it.
    std::string root;
    std::string saved_cwd;

    void SetUp() override
    {
        FilterTest::SetUp();
        // mkdtemp fills in the XXXXXX in place, so root takes the created name; the process then
        // works from inside the tree so relative merge-file names resolve there.
        char tmpl[] = "/tmp/tavro-merge-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // Recorded before the directory change so TearDown can return here before deleting the
        // tree.
        saved_cwd = fs::current_path();
        ASSERT_TRUE(change_dir(root.c_str(), 0));
    }
    void TearDown() override
    {
        FilterTest::TearDown();
        // Leaves the tree before remove_all deletes it.
        change_dir(saved_cwd.c_str(), 0);
        fs::remove_all(root);
    }
    void put(const std::string &rel, const std::string &content)
    {
        // Missing parent directories are created, and binary mode keeps bytes such as '\r' and
        // '\0' unchanged, which OneTimeMergeFile and FromZeroSeparatesAtNulOnly depend on.
        fs::path p = fs::path(root) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void enter(const std::string &rel, int depth)
    {
        // An empty rel means the tree root. The directory is created if absent so a walk can pass
        // through directories holding no merge file. The tests rely on entering at a depth no
        // deeper than before dropping the rules of directories left behind, as when c is entered
        // at depth 1 after a/b at depth 2.
        std::string d = rel.empty() ? root : root + "/" + rel;
        fs::create_directories(d);
        change_local_filter_dir(d.c_str(), (int)d.size(), depth);
    }
};

// The root has no .f, so x gives 0. a/.f excludes x in a and in a/b below it, and entering c at
// depth 1 drops a's rules again.
TEST_F(MergeTree, PerDirectoryRulesApplyBelowAndStopWhenLeft)
{
    put("a/.f", "- x\n");
    add(": .f");
    enter("", 0);
    EXPECT_EQ(verdict("x", false), 0);
    enter("a", 1);
    EXPECT_EQ(verdict("a/x", false), -1);
    enter("a/b", 2);
    EXPECT_EQ(verdict("a/b/x", false), -1);
    enter("c", 1);
    EXPECT_EQ(verdict("c/x", false), 0);
}

// a/b/.f's '+ *.o' goes in front of a's '- *.o', so it wins in a/b. In a, '- *.o' comes before '+
// keep.o', so keep.o is excluded because the first match decides.
TEST_F(MergeTree, NestedFilesAddInFrontOfInheritedRules)
{
    put("a/.f", "- *.o\n+ keep.o\n");
    put("a/b/.f", "+ *.o\n");
    add(": .f");
    enter("", 0);
    enter("a", 1);
    EXPECT_EQ(verdict("a/keep.o", false), -1);
    EXPECT_EQ(verdict("a/x.o", false), -1);
    enter("a/b", 2);
    EXPECT_EQ(verdict("a/b/x.o", false), 1);
    enter("a/c", 2);
    EXPECT_EQ(verdict("a/c/x.o", false), -1);
    enter("d", 1);
    EXPECT_EQ(verdict("d/x.o", false), 0);
}

// With :n, a/.f's rules apply in a only, not in a/b; entering a again at depth 1 reads them again.
TEST_F(MergeTree, NotInheritedRulesStayInTheirDirectory)
{
    put("a/.f", "- x\n");
    add(":n .f");
    enter("", 0);
    enter("a", 1);
    EXPECT_EQ(verdict("a/x", false), -1);
    enter("a/b", 2);
    EXPECT_EQ(verdict("a/b/x", false), 0);
    enter("a", 1);
    EXPECT_EQ(verdict("a/x", false), -1);
}

// With :- every line is a bare exclude pattern, so '+ y' is a pattern named '+ y' rather than an
// include of y.
TEST_F(MergeTree, BarePatternFile)
{
    put("a/.f", "x\n+ y\n");
    add(":- .f");
    enter("", 0);
    enter("a", 1);
    EXPECT_EQ(verdict("a/x", false), -1);
    EXPECT_EQ(verdict("a/+ y", false), -1);
    EXPECT_EQ(verdict("a/y", false), 0);
}

// '/y' in a/.f is anchored at a, so it matches a/y but neither y at the root nor a/b/y; a's rule
// still applies to a/y while in a/b.
TEST_F(MergeTree, LeadingSlashAnchorsAtTheFilesDirectory)
{
    put("a/.f", "- /y\n");
    add(": .f");
    enter("", 0);
    enter("a", 1);
    EXPECT_EQ(verdict("a/y", false), -1);
    EXPECT_EQ(verdict("y", false), 0);
    enter("a/b", 2);
    EXPECT_EQ(verdict("a/b/y", false), 0);
    EXPECT_EQ(verdict("a/y", false), -1);
}

// The rule names the root's .f by absolute path while the walk starts in top/src at depth 0. On
// first use the .f files in root, top and top/src are read, but other/.f is not on that path and
// sub/.f is read only once sub is entered.
TEST_F(MergeTree, AncestorFilesAreReadOnFirstUse)
{
    put(".f", "- r1\n");
    put("top/.f", "- r2\n");
    put("top/src/.f", "- r3\n");
    put("top/src/sub/.f", "- r4\n");
    put("other/.f", "- r5\n");
    std::string rule = ": " + root + "/.f";
    add(rule.c_str());
    ASSERT_TRUE(change_dir((root + "/top/src").c_str(), 0));
    enter("top/src", 0);
    EXPECT_EQ(verdict("r1", false), -1);
    EXPECT_EQ(verdict("r2", false), -1);
    EXPECT_EQ(verdict("r3", false), -1);
    EXPECT_EQ(verdict("r4", false), 0);
    EXPECT_EQ(verdict("r5", false), 0);
    enter("top/src/sub", 1);
    EXPECT_EQ(verdict("sub/r4", false), -1);
    EXPECT_EQ(verdict("sub/r1", false), -1);
    // The rule now names just the file.
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{": .f"}));
}

// push_local_filters and drop_local_filters are called directly for a/b. The pushed file's rules
// go in front of a's, and its nested ': .g' reads a/b/.g at once, so four is excluded. Dropping
// must restore both the rule texts and the very same head and tail pointers.
TEST_F(MergeTree, LeavingRestoresExactlyThePreviousRules)
{
    put("a/.f", "- one\n- two\n");
    put("a/b/.f", "- three\n: .g\n");
    put("a/b/.g", "- four\n");
    add(": .f");
    enter("", 0);
    enter("a", 1);
    // The first rule of main_rules is the ': .f' rule; its mergelist holds the rules read from .f
    // files.
    filter_rule_list *lp = main_rules.head->u.mergelist;
    auto before = rule_texts(*lp);
    filter_rule *head = lp->head, *tail = lp->tail;
    std::string b = root + "/a/b";
    local_filter_state *st = push_local_filters(b.c_str(), b.size());
    EXPECT_EQ(rule_texts(*lp), (std::vector<std::string>{"- three", ": .g", "- one", "- two"}));
    EXPECT_EQ(verdict("a/b/four", false), -1);
    drop_local_filters(st);
    EXPECT_EQ(rule_texts(*lp), before);
    EXPECT_EQ(lp->head, head);
    EXPECT_EQ(lp->tail, tail);
    // the nested dir-merge rule went away with its directory
    put("c/.g", "- five\n");
    // c/.g has no effect in c, so the ': .g' rule from a/b/.f did not outlive the drop.
    enter("c", 1);
    EXPECT_EQ(verdict("c/five", false), 0);
}

// ': .g' inside a/.f reads a/.g in a and a/b/.g in a/b, and in_a's rule is inherited into a/b; in
// c, outside a, neither .g rule applies.
TEST_F(MergeTree, NestedDirMergeRuleLivesForItsSubtree)
{
    put("a/.f", ": .g\n");
    put("a/.g", "- in_a\n");
    put("a/b/.g", "- in_b\n");
    put("c/.g", "- in_c\n");
    add(": .f");
    enter("", 0);
    enter("a", 1);
    EXPECT_EQ(verdict("a/in_a", false), -1);
    enter("a/b", 2);
    EXPECT_EQ(verdict("a/b/in_b", false), -1);
    EXPECT_EQ(verdict("a/b/in_a", false), -1);
    enter("c", 1);
    EXPECT_EQ(verdict("c/in_c", false), 0);
    EXPECT_EQ(verdict("c/in_a", false), 0);
}

// 'clear' in a/.f empties the inherited rules for a, so the root's '- x' stops applying there.
// Sibling c keeps '- x' and never sees a's '- y'.
TEST_F(MergeTree, ClearInAFileHidesInheritedRulesOnlyBelowIt)
{
    put(".f", "- x\n");
    put("a/.f", "clear\n- y\n");
    add(": .f");
    enter("", 0);
    EXPECT_EQ(verdict("x", false), -1);
    enter("a", 1);
    EXPECT_EQ(verdict("a/x", false), 0);
    EXPECT_EQ(verdict("a/y", false), -1);
    enter("c", 1);
    EXPECT_EQ(verdict("c/x", false), -1);
    EXPECT_EQ(verdict("c/y", false), 0);
}

TEST_F(MergeTree, CvsIgnoreStyleFiles)
{
    put("a/.cvsignore", "*.q  *.r\nlast\n");
    put("b/.cvsignore", "*.q ! *.s\n");
    add(":C");
    enter("", 0);
    enter("a", 1);
    EXPECT_EQ(verdict("a/z.q", false), -1);
    EXPECT_EQ(verdict("a/z.r", false), -1);
    EXPECT_EQ(verdict("a/last", false), -1);
    enter("a/sub", 2);
    EXPECT_EQ(verdict("a/sub/z.q", false), 0);
    enter("b", 1);
    EXPECT_EQ(verdict("b/z.q", false), 0);
    EXPECT_EQ(verdict("b/z.s", false), -1);
}

// Entering a at depth 0 makes a the starting directory, so names are relative to it; a null path
// empties the stack and the rule goes with it.
TEST_F(MergeTree, ResetEmptiesTheStack)
{
    put("a/.f", "- x\n");
    add(": .f");
    enter("a", 0);
    EXPECT_EQ(verdict("x", false), -1);
    change_local_filter_dir(nullptr, 0, 0);
    EXPECT_EQ(verdict("x", false), 0);
}

TEST_F(MergeTree, OneTimeMergeFile)
{
    // Lines starting with # or ; and empty lines are skipped, and '\r' ends a line as '\n' does.
    // The trailing slash of '- c/' becomes the directory-only flag, which rule_texts shows as '/'.
    put("rules", "# comment\n; other comment\n\n- a\r+ b\n- c/\n");
    add(". rules");
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- a", "+ b", "- c/"}));
}

TEST_F(MergeTree, OneTimeMergeWithHideAndModifiers)
{
    put("sub/rules", "a\nb\n");
    // With .e- the file's lines become bare excludes, and an exclude of the file's own name,
    // 'rules', is added before them.
    add(".e- sub/rules");
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- rules", "- a", "- b"}));
    // Reset between parts so each expectation sees only its own file's rules.
    reset_filter_globals();
    put("w", "-_a +_b\n-_c");
    // With .w each line is split into words, so '_'-separated prefixes give one rule per word.
    add(".w w");
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- a", "+ b", "- c"}));
    reset_filter_globals();
    put("w2", "a b\tc\n");
    // With .w+ each word becomes a bare include, and tabs separate words like spaces do.
    add(".w+ w2");
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"+ a", "+ b", "+ c"}));
}

TEST_F(MergeTree, FromZeroSeparatesAtNulOnly)
{
    // The explicit length 16 keeps the embedded NULs, where a C string would stop. With from0 set
    // only NUL ends a rule, so the space and the newline stay inside patterns, and the empty entry
    // between the two NULs adds no rule.
    put("z", std::string("- a b\0+ c\nd\0\0- e", 16));
    settings_rw().from0 = 1;
    add(". z");
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"- a b", "+ c\nd", "- e"}));
}

TEST_F(MergeTree, RuleFileTemplateAndOldPrefixes)
{
    put("inc", "foo\n- bar\n");
    // RF_INCLUDE as template with PF_OLD_PREFIXES turns the unprefixed 'foo' into an include,
    // while '- bar' keeps its exclude prefix.
    ASSERT_EQ(parse_filter_file(&main_rules, (root + "/inc").c_str(), RF_INCLUDE, PF_OLD_PREFIXES | PF_FATAL),
              0);
    EXPECT_EQ(rule_texts(main_rules), (std::vector<std::string>{"+ foo", "- bar"}));
}

TEST_F(MergeTree, OverlongLineIsSkipped)
{
    put("long", "- " + std::string(6000, 'x') + "\n- ok\n");
    // The child exits 0 only if the 6000-byte line was dropped and '- ok' was still read, and 9
    // otherwise.
    auto r = run_in_child([&] {
        parse_filter_rules(&main_rules, ". long", 0, 0);
        _exit(rule_texts(main_rules) == std::vector<std::string>{"- ok"} ? 0 : 9);
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The output layer shortens such a long message; its head is enough.
    EXPECT_NE(r.output.find("discarding over-long filter: - xxxx"), std::string::npos)
        << r.output.substr(0, 300);
}

TEST_F(MergeTree, MissingOneTimeMergeFileIsFatal)
{
    // A missing one-time merge file ends the process with XC_FILEIO and names the file; the '+'
    // modifier changes 'exclude' to 'include' in the message.
    auto r = run_in_child([] { parse_filter_rules(&main_rules, ". nonexistent", 0, 0); });
    EXPECT_EQ(r.exit_code, XC_FILEIO);
    EXPECT_NE(r.output.find("failed to open exclude file nonexistent"), std::string::npos) << r.output;
    auto r2 = run_in_child([] { parse_filter_rules(&main_rules, ".+ nonexistent", 0, 0); });
    EXPECT_EQ(r2.exit_code, XC_FILEIO);
    EXPECT_NE(r2.output.find("failed to open include file nonexistent"), std::string::npos) << r2.output;
    // Missing per-directory files are simply skipped.
    add(": .nothere");
    enter("", 0);
    EXPECT_EQ(verdict("x", false), 0);
}

TEST_F(MergeTree, SelfMergingFileDoesNotRecurseForever)
{
    put("loop", ". loop\n");
    // A file that merges itself stops at a nesting limit with XC_SYNTAX instead of recursing.
    auto r = run_in_child([] { parse_filter_rules(&main_rules, ". loop", 0, 0); });
    EXPECT_EQ(r.exit_code, XC_SYNTAX);
    EXPECT_NE(r.output.find("merge files nested too deeply"), std::string::npos) << r.output;
}

TEST_F(MergeTree, DaemonRulesHideMergeFiles)
{
    put("secret", "- a\n");
    // An exclude of the file's name in module_rules makes reading it fail as a missing file would,
    // with XC_FILEIO.
    ASSERT_EQ(parse_filter_rules(&module_rules, "- secret", 0, 0), 0);
    auto r = run_in_child([] { parse_filter_rules(&main_rules, ". secret", 0, 0); });
    EXPECT_EQ(r.exit_code, XC_FILEIO);
}

TEST(MergeFilePath, ResolvesAgainstBaseDirectory)
{
    reset_filter_globals();
    // set_filter_base_dir stores the directory with a trailing slash.
    set_filter_base_dir("/x/y", 4);
    EXPECT_STREQ(filter_base_dir, "/x/y/");
    unsigned len = 0;
    // A relative name with no slash comes back unchanged. A name with a slash is joined to the
    // base and its '..' resolved, giving '/x/y/.f' with len set to 7. An absolute name is only
    // cleaned.
    EXPECT_STREQ(merge_file_path(".f", 0, &len), ".f");
    len = 0;
    EXPECT_STREQ(merge_file_path("sub/../.f", 0, &len), "/x/y/.f");
    EXPECT_EQ(len, 7u);
    len = 0;
    EXPECT_STREQ(merge_file_path("/a//b/../.f", 0, &len), "/a/.f");
    // A nonzero len limits how many input bytes are used: 4 keeps 'a/bc' of 'a/bcdef'.
    len = 4;
    EXPECT_STREQ(merge_file_path("a/bcdef", 0, &len), "/x/y/a/bc");
    // While scanning_ancestors is set, even a bare name is joined to the base.
    scanning_ancestors = 1;
    len = 0;
    EXPECT_STREQ(merge_file_path(".f", 0, &len), "/x/y/.f");
    scanning_ancestors = 0;
    // The root keeps a single slash, and '.' and '..' components are resolved, so '/x/./y/..'
    // becomes '/x/'.
    set_filter_base_dir("/", 1);
    EXPECT_STREQ(filter_base_dir, "/");
    set_filter_base_dir("/x/./y/..", 9);
    EXPECT_STREQ(filter_base_dir, "/x/");
    reset_filter_globals();
}

} // namespace
