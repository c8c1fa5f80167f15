// Wildcard matcher over a text given as pieces. Results inside the matcher:
// 1 match, 0 no match here, -1 no match at any later start either, -2 a
// single '*' hit a '/': only an enclosing "**" may keep trying.
#include "support/wildmatch.h"

#include <cctype>
#include <cstring>

namespace {

using uchar = unsigned char;

constexpr int MATCH = 1;
constexpr int NOMATCH = 0;
constexpr int ABORT_ALL = -1;
constexpr int ABORT_TO_STARSTAR = -2;

// An empty list of further pieces, so a single-string call is one piece with nothing after it.
const uchar *const no_pieces[] = {nullptr};

// Tests a "[:name:]" class; -1 for an unknown name.
int class_match(const uchar *name, size_t len, uchar c)
{
    // Names must match in full, so "alp" is unknown; the tests use <cctype> on the text byte.
    auto is = [&](const char *s) { return strlen(s) == len && memcmp(s, name, len) == 0; };
    if (is("alnum"))
        return isalnum(c) != 0;
    if (is("alpha"))
        return isalpha(c) != 0;
    if (is("blank"))
        return isblank(c) != 0;
    if (is("cntrl"))
        return iscntrl(c) != 0;
    if (is("digit"))
        return isdigit(c) != 0;
    if (is("graph"))
        return isgraph(c) != 0;
    if (is("lower"))
        return islower(c) != 0;
    if (is("print"))
        return isprint(c) != 0;
    if (is("punct"))
        return ispunct(c) != 0;
    if (is("space"))
        return isspace(c) != 0;
    if (is("upper"))
        return isupper(c) != 0;
    if (is("xdigit"))
        return isxdigit(c) != 0;
    return -1;
}

// Bracket expression starting just after '['; on return *pp is at the
// closing ']'.
int bracket_match(const uchar **pp, uchar t_ch)
{
    const uchar *p = *pp;
    uchar p_ch = *p;
    bool negated = false, matched = false;
    // A leading '!' or '^' negates the set.
    if (p_ch == '!' || p_ch == '^') {
        negated = true;
        p_ch = *++p;
    }
    uchar prev_ch = 0;
    // ']' ends the set only from the second member on, so "[]a]" and "[!]]" list ']' as an
    // ordinary member.
    do {
        // The pattern ends inside the bracket; no later start can do better, hence ABORT_ALL.
        if (!p_ch)
            return ABORT_ALL;
        if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch)
                return ABORT_ALL;
            if (t_ch == p_ch)
                matched = true;
        } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
                p_ch = *++p;
                if (!p_ch)
                    return ABORT_ALL;
            }
            if (t_ch >= prev_ch && t_ch <= p_ch)
                matched = true;
            p_ch = 0; // a range end cannot start another range
        } else if (p_ch == '[' && p[1] == ':') {
            const uchar *s = p + 2;
            const uchar *e = s;
            while (*e && *e != ']')
                e++;
            if (!*e)
                return ABORT_ALL;
            if (e - s < 1 || e[-1] != ':') {
                // Not closed by ":]": the '[' is an ordinary member.
                if (t_ch == '[')
                    matched = true;
            } else {
                int r = class_match(s, e - s - 1, t_ch);
                // An unknown class name aborts the whole match.
                if (r < 0)
                    return ABORT_ALL;
                if (r)
                    matched = true;
                // p lands on the ']' of ":]" for the step below to pass; p_ch 0 keeps a following
                // '-' from starting a range.
                p = e;
                p_ch = 0;
            }
        } else if (t_ch == p_ch) {
            matched = true;
        }
        prev_ch = p_ch;
        p_ch = *++p;
    } while (p_ch != ']');
    *pp = p;
    // A bracket never matches '/', even negated: "[!a]" fails on '/'.
    if (matched == negated || t_ch == '/')
        return NOMATCH;
    return MATCH;
}

template <bool Fold> int dowild(const uchar *p, const uchar *text, const uchar *const *a)
{
    uchar p_ch;
    for (; (p_ch = *p) != '\0'; text++, p++) {
        uchar t_ch;
        // Empty pieces are skipped. If the text is used up while the pattern wants a character,
        // later starts have even less text, hence ABORT_ALL; a '*' goes on with t_ch NUL since it
        // may match nothing.
        while ((t_ch = *text) == '\0') {
            if (!*a) {
                if (p_ch != '*')
                    return ABORT_ALL;
                break;
            }
            text = *a++;
        }
        if (Fold && isupper(t_ch))
            t_ch = (uchar)tolower(t_ch);
        switch (p_ch) {
        case '\\':
            // t_ch is never NUL here, so a trailing '\\' simply fails.
            if (t_ch != p[1])
                return NOMATCH;
            // Skips the escaped character, which the loop's p++ then passes.
            p++;
            continue;
        case '?':
            if (t_ch == '/')
                return NOMATCH;
            continue;
        case '*': {
            bool dbl = false;
            // Any run of two or more stars acts as "**".
            if (*++p == '*') {
                while (*++p == '*') {}
                dbl = true;
            }
            // A trailing "**" takes what is left; a trailing single '*' does so only if no '/'
            // remains in this piece or any later one.
            if (!*p) {
                if (dbl)
                    return MATCH;
                if (strchr((const char *)text, '/'))
                    return NOMATCH;
                for (const uchar *const *r = a; *r; r++)
                    if (strchr((const char *)*r, '/'))
                        return NOMATCH;
                return MATCH;
            }
            // Tries the rest of the pattern at each position, crossing into later pieces; that
            // rest begins with a non-star, so at the very end of the text it cannot match and
            // ABORT_ALL is returned.
            for (;;) {
                if (t_ch == '\0') {
                    if (!*a)
                        return ABORT_ALL;
                    text = *a++;
                    t_ch = *text;
                    continue;
                }
                int matched = dowild<Fold>(p, text, a);
                // "**" keeps going past an ABORT_TO_STARSTAR raised by a single '*' further on;
                // every other result except NOMATCH is returned at once.
                if (matched != NOMATCH) {
                    if (!dbl || matched != ABORT_TO_STARSTAR)
                        return matched;
                } else if (!dbl && t_ch == '/') {
                    return ABORT_TO_STARSTAR;
                }
                t_ch = *++text;
            }
        }
        case '[': {
            // p is moved past '[' for bracket_match, which leaves it on ']' for the loop's p++.
            int r = bracket_match(&++p, t_ch);
            if (r != MATCH)
                return r;
            continue;
        }
        default:
            if (t_ch != p_ch)
                return NOMATCH;
            continue;
        }
    }
    // With the pattern used up, the match holds only if this piece and every later one are empty.
    for (;;) {
        if (*text)
            return NOMATCH;
        if (!*a)
            return MATCH;
        text = *a++;
    }
}

// Start of the last n path elements of the joined pieces; *pa is set to the
// pieces after the one holding the start. nullptr when there are fewer.
const uchar *trailing_n_elements(const uchar *const **pa, int n)
{
    // Scans backwards from the end of the last piece counting '/'; the n-th one marks the start.
    // Pieces "a/b/" and "c" with n 2 give "b/", with *pa on "c".
    const uchar *const *first = *pa;
    const uchar *const *a = first;
    while (*a)
        a++;
    while (a-- > first) {
        const uchar *s = *a + strlen((const char *)*a);
        while (s-- > *a) {
            if (*s == '/' && --n == 0) {
                *pa = a + 1;
                return s + 1;
            }
        }
    }
    // Exactly n - 1 slashes were found, so the whole text is n elements.
    if (n == 1 && *first) {
        *pa = first + 1;
        return *first;
    }
    return nullptr;
}

const uchar *choose_start(const uchar *const **pa, int where)
{
    // A zero or negative where starts at the first piece, taken off the list; no pieces gives
    // null.
    if (where > 0)
        return trailing_n_elements(pa, where);
    const uchar *t = **pa;
    if (t)
        (*pa)++;
    return t;
}

} // namespace

bool wildcard_match(const char *pattern, const char *text)
{
    return dowild<false>((const uchar *)pattern, (const uchar *)text, no_pieces) == MATCH;
}

bool wildcard_match_folded(const char *pattern, const char *text)
{
    return dowild<true>((const uchar *)pattern, (const uchar *)text, no_pieces) == MATCH;
}

bool wildcard_match_array(const char *pattern, const char *const *texts, int where)
{
    const uchar *p = (const uchar *)pattern;
    const uchar *const *a = (const uchar *const *)texts;
    const uchar *text = choose_start(&a, where);
    if (!text)
        return false;
    int matched = dowild<false>(p, text, a);
    // Retries just after each '/' across pieces; NOMATCH and ABORT_TO_STARSTAR move on, while
    // MATCH or ABORT_ALL stop. An ABORT_ALL from the first try skips the retries.
    if (matched != MATCH && where < 0 && matched != ABORT_ALL) {
        for (;;) {
            if (*text == '\0') {
                if (!*a)
                    return false;
                text = *a++;
                continue;
            }
            if (*text++ == '/') {
                matched = dowild<false>(p, text, a);
                if (matched != NOMATCH && matched != ABORT_TO_STARSTAR)
                    break;
            }
        }
    }
    return matched == MATCH;
}

bool literal_match_array(const char *pattern, const char *const *texts, int where)
{
    const uchar *p = (const uchar *)pattern;
    const uchar *const *a = (const uchar *const *)texts;
    // A negative where compares the whole text once, with no retries after '/'.
    const uchar *text = where > 0 ? trailing_n_elements(&a, where) : choose_start(&a, 0);
    if (!text)
        return false;
    for (;;) {
        while (!*text) {
            // Text exhausted: a match only if the pattern is too; a longer text fails against the
            // pattern's NUL.
            if (!*a)
                return *p == '\0';
            text = *a++;
        }
        if (*p++ != *text++)
            return false;
    }
}
