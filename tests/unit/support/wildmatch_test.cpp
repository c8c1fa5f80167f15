/*
 * Table-driven checks of the glob matcher. One table tests wildcard_match on a single string: '*'
 * and '?' stop at '/', '**' crosses it, backslash escapes, bracket sets take ranges, negation and
 * POSIX classes, and malformed brackets make the match fail. wildcard_match_folded folds only the
 * text. A second table joins pieces of text as if they were one string. It compares
 * wildcard_match_array with literal_match_array, with start choosing how much of the path must
 * match.
 */
#include "support/wildmatch.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// One row: pattern, text and whether they should match.
struct plain_case {
    const char *pattern;
    const char *text;
    bool match;
};

// Some rows pin edge cases. A trailing backslash never matches. '/' is never matched by a bracket
// set, negated or not. "[[:digit]" lacks its closing ":]", so it is read as a plain set holding
// '[', ':', 'd' and so on: it matches '[' and 'd' but not '5'. An unknown class or an unclosed '['
// after '*' fails the whole match instead of trying later positions.
const plain_case plain_cases[] = {
    {"", "", true},
    {"", "a", false},
    {"abc", "abc", true},
    {"abc", "abd", false},
    {"abc", "ab", false},
    {"ab", "abc", false},
    // single star stays inside one element
    {"*", "", true},
    {"*", "abc", true},
    {"*", "a/b", false},
    {"*.c", "x.c", true},
    {"*.c", "dir/x.c", false},
    {"a*b*c", "axxbyyc", true},
    {"a*b*c", "axxbyy", false},
    {"*a", "bbba", true},
    {"a*/b", "axx/b", true},
    {"a*/b", "a/x/b", false},
    {"a*", "ab/", false},
    // double star crosses '/'
    {"**", "a/b/c", true},
    {"**.c", "x.c", true},
    {"**.c", "dir/x.c", true},
    {"foo/**", "foo/", true},
    {"foo/**", "foo/a/b", true},
    {"foo/**", "foo", false},
    {"foo/*", "foo/a", true},
    {"foo/*", "foo/a/b", false},
    {"**/b", "a/x/b", true},
    {"**/b", "b", false},
    {"a/**/b", "a/x/y/b", true},
    {"a/**/b", "a/b", false},
    {"a**b/c", "axx/yyb/c", true},
    // question mark
    {"?", "a", true},
    {"?", "/", false},
    {"?", "", false},
    {"a?c", "abc", true},
    {"a?c", "a/c", false},
    // escapes
    {"\\*", "*", true},
    {"\\*", "a", false},
    {"a\\", "a", false},
    {"a\\", "a\\", false},
    {"\\a\\?", "a?", true},
    // bracket expressions
    {"[]a]", "]", true},
    {"[]a]", "a", true},
    {"[]a]", "b", false},
    {"[!]a]", "b", true},
    {"[!]a]", "]", false},
    {"[!a]", "a", false},
    {"[^a]", "b", true},
    {"[!/]", "/", false},
    {"[/]", "/", false},
    {"[a-]", "-", true},
    {"[a-]", "a", true},
    {"[-a]", "-", true},
    {"[a-c]", "b", true},
    {"[a-c]", "d", false},
    {"[a-c-e]", "-", true},
    {"[a-c-e]", "d", false},
    {"[a-\\z]", "m", true},
    {"[\\]]", "]", true},
    {"[\\]", "\\", false},
    {"[a", "a", false},
    {"[[:digit:]]", "5", true},
    {"[[:digit:]]", "a", false},
    {"[![:digit:]]", "a", true},
    {"[[:bogus:]]", "a", false},
    {"[[:digit]", "[", true},
    {"[[:digit]", "d", true},
    {"[[:digit]", "5", false},
    {"[[:alpha:][:digit:]]x", "7x", true},
    {"[[:upper:]]*", "Abc", true},
    {"[[:upper:]]*", "abc", false},
    {"[[:lower:]]", "a", true},
    {"[[:space:]]", " ", true},
    {"[[:blank:]]", "\t", true},
    {"[[:xdigit:]]", "f", true},
    {"[[:xdigit:]]", "g", false},
    {"[[:punct:]]", ".", true},
    {"[[:alnum:]]", "_", false},
    {"[[:cntrl:]]", "\x01", true},
    {"[[:graph:]]", " ", false},
    {"[[:print:]]", " ", true},
    // an abort inside a star search ends the whole search
    {"*[", "abc", false},
    {"*[[:bogus:]]", "abc", false},
};

class PlainMatch : public ::testing::TestWithParam<plain_case> {};

TEST_P(PlainMatch, MatchesAsExpected)
{
    const plain_case &c = GetParam();
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match)
        << "pattern '" << c.pattern << "' text '" << c.text << "'";
}

INSTANTIATE_TEST_SUITE_P(Table, PlainMatch, ::testing::ValuesIn(plain_cases));

// Only the text is lowercased. A pattern with capitals can therefore never match: "*.JPG" fails
// even against "A.JPG". "[a-c]x" matches "Bx" because 'B' folds to 'b'.
TEST(WildcardFolded, FoldsOnlyTheText)
{
    EXPECT_TRUE(wildcard_match_folded("*.jpg", "A.JPG"));
    EXPECT_TRUE(wildcard_match_folded("*.jpg", "a.jpg"));
    EXPECT_FALSE(wildcard_match_folded("*.JPG", "a.jpg"));
    EXPECT_FALSE(wildcard_match_folded("*.JPG", "A.JPG"));
    EXPECT_TRUE(wildcard_match_folded("[a-c]x", "Bx"));
    EXPECT_FALSE(wildcard_match("*.jpg", "A.JPG"));
}

// One row: pattern, the text pieces, start, and the expected results of the wildcard and literal
// matchers.
struct array_case {
    const char *pattern;
    std::vector<const char *> pieces;
    // Taken from the rows: 0 matches the whole joined text, and n > 0 matches only the last n
    // '/'-separated elements. 4 against three elements fails. -1 tries the whole text, then the
    // text after each '/'.
    int start;
    bool wild;
    bool literal;
};

// literal_match_array expects true only when a pattern without wildcards equals the chosen part
// exactly. Empty pieces add nothing, so {"", "", "x", ""} reads as "x".
const array_case array_cases[] = {
    // pieces are matched as if joined
    {"dir/*.c", {"dir", "/", "name.c"}, 0, true, false},
    {"dir/name.c", {"dir", "/", "name.c"}, 0, true, true},
    {"dir/name.c", {"dir", "/", "name.cc"}, 0, false, false},
    {"dir/name", {"dir", "/", "name.c"}, 0, false, false},
    {"a*c", {"ab", "c"}, 0, true, false},
    {"a*", {"a", "/", "b"}, 0, false, false},
    {"a**", {"a", "/", "b"}, 0, true, false},
    {"foo/**", {"foo", "/"}, 0, true, false},
    {"?", {"", "x"}, 0, true, false},
    {"x", {"", "", "x", ""}, 0, true, true},
    // the last n elements only
    {"b/c", {"a/b/c"}, 2, true, true},
    {"b/c", {"a/b/c"}, 0, false, false},
    {"b/*", {"a/b/c"}, 2, true, false},
    {"a/b/c", {"a/b/c"}, 3, true, true},
    {"a/b/c", {"a/b/c"}, 4, false, false},
    {"b/c", {"a", "/", "b/c"}, 2, true, true},
    {"b/c", {"x/a", "/", "b", "/", "c"}, 2, true, true},
    {"c", {"a/b/c"}, 1, true, true},
    {"b", {"a/b/c"}, 1, false, false},
    // -1: the whole text, then after every '/'
    {"b/*", {"x/b/c"}, -1, true, false},
    {"b/*", {"x/b/c"}, 0, false, false},
    {"c/**", {"a/b", "/", "c/d/e"}, -1, true, false},
    {"q/**", {"a/b", "/", "c/d/e"}, -1, false, false},
    {"b*/z", {"a/bb/z"}, -1, true, false},
};

class ArrayMatch : public ::testing::TestWithParam<array_case> {};

// The matchers take a null-terminated array, hence the appended nullptr. The literal form is
// checked only for start of 0 or more; no row gives -1 an expected literal result.
TEST_P(ArrayMatch, WildAndLiteral)
{
    const array_case &c = GetParam();
    std::vector<const char *> v = c.pieces;
    v.push_back(nullptr);
    EXPECT_EQ(wildcard_match_array(c.pattern, v.data(), c.start), c.wild)
        << c.pattern << " start " << c.start;
    if (c.start >= 0) {
        EXPECT_EQ(literal_match_array(c.pattern, v.data(), c.start), c.literal)
            << c.pattern << " start " << c.start;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ArrayMatch, ::testing::ValuesIn(array_cases));

} // namespace
