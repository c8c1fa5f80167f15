// Path-aware wildcard matching: '*' and '?' stop at '/', "**" crosses it, and
// a text may be given as several pieces matched as if they were joined, so a
// directory prefix and a name can be tested together without copying.
#pragma once

// Plain string against a pattern.
bool wildcard_match(const char *pattern, const char *text);
// Same, with each text character folded to lower case (the pattern is not).
bool wildcard_match_folded(const char *pattern, const char *text);

// `texts` is a null-terminated array of pieces, matched as one string.
// `start`: n > 0 matches against the last n path elements only; 0 the whole
// text; -1 the whole text, then from after every '/' in turn.
bool wildcard_match_array(const char *pattern, const char *const *texts, int start);
// Byte-for-byte comparison with the same start choice.
bool literal_match_array(const char *pattern, const char *const *texts, int start);
