// Rule text parsing, rule lists and the decision for one path.
#include "filter/filter.h"
#include "filter/filter_internal.h"
#include "support/wildmatch.h"

#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/pool.h"
#include "support/util.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

// The labels are appended to trace lines to show which list a rule came from.
filter_rule_list main_rules = {nullptr, nullptr, ""};
filter_rule_list cvs_rules = {nullptr, nullptr, " [global CVS]"};
filter_rule_list module_rules = {nullptr, nullptr, " [daemon]"};

int skip_perishable = 0;
int filter_chrooted_module = 0;

// Slots are never reordered, so a saved state's index keeps naming the same rule.
filter_rule **mergelist_parents = nullptr;
int mergelist_cnt = 0;
static int mergelist_size = 0;
// Set by the first CVS-mode rule, so the global CVS list is loaded once; reset_filter_state clears
// it.
static int cvs_rules_loaded = 0;

// Parsed as words with the first C rule's flags, like the HOME file and CVSIGNORE after it.
static const char default_cvsignore[] =
    "RCS SCCS CVS CVS.adm RCSLOG cvslog.* tags TAGS .make.state .nse_depinfo *~ #* .#* ,* _$* "
    "*$ *.old *.bak *.BAK *.orig *.rej .del-* *.a *.olb *.o *.obj *.so *.exe *.Z *.elc *.ln "
    "core .svn/ .git/ .bzr/";

// Longer tokens are reported and skipped, which also bounds the stack copy in parse_filter_rules.
constexpr unsigned MAX_PATTERN = 4095;

// ---- rule storage ----

void trim_mergelist()
{
    while (mergelist_cnt > 0 && !mergelist_parents[mergelist_cnt - 1])
        mergelist_cnt--;
}

// A dir-merge rule clears its slot (searching from the top), trims empty slots off the end and
// frees its whole list with the label string.
void free_rule(filter_rule *r)
{
    if (r->rflags & RF_DIR_MERGE) {
        for (int i = mergelist_cnt; i-- > 0;) {
            if (mergelist_parents[i] == r) {
                mergelist_parents[i] = nullptr;
                break;
            }
        }
        trim_mergelist();
        filter_rule_list *lp = r->u.mergelist;
        if (lp) {
            // Deeper levels are always dropped before the rule itself goes, so
            // the whole chain belongs to it.
            free_rule_range(lp->head, nullptr);
            free(const_cast<char *>(lp->debug_label));
            free(lp);
        }
    }
    free(r->pattern);
    free(r);
}

// A null last, or one not in the chain, frees everything to the end.
void free_rule_range(filter_rule *head, filter_rule *last)
{
    while (head) {
        filter_rule *next = head->next;
        bool done = head == last;
        free_rule(head);
        if (done)
            break;
        head = next;
    }
}

void empty_rule_list(filter_rule_list *list)
{
    // Only this level's rules belong to the list; rules inherited from a
    // parent directory (after the tail) stay owned by the saved state.
    if (list->tail)
        free_rule_range(list->head, list->tail);
    list->head = list->tail = nullptr;
}

static void append_merge_rule(filter_rule *r)
{
    // Grows by five slots when full.
    if (mergelist_cnt == mergelist_size) {
        mergelist_size += 5;
        auto *n =
            static_cast<filter_rule **>(realloc(mergelist_parents, mergelist_size * sizeof(filter_rule *)));
        if (!n)
            out_of_memory("add_rule");
        mergelist_parents = n;
    }
    mergelist_parents[mergelist_cnt++] = r;
}

static const char *last_element(const char *s)
{
    const char *p = strrchr(s, '/');
    return p ? p + 1 : s;
}

// Builds one rule and links it after the list's tail: drops rules for the other side, turns a
// trailing '/' into RF_DIR_ONLY, anchors, derives the match flags and, for a dir-merge rule, gives
// it a slot and its own list unless one for the same file name exists.
void add_rule(filter_rule_list *list, const char *pat, unsigned len, uint32_t flags, int pflags)
{
    if (opt.verbose > 2) {
        emit_msg(MC_INFO, "[%s] add_rule(%s%.*s%s)%s\n", role_name(),
                 rule_prefix_text(flags, pat, 0, nullptr), (int)len, pat, flags & RF_DIR_ONLY ? "/" : "",
                 list->debug_label);
    }

    // Rules from per-directory files and a daemon that concern only the other
    // side never take effect here.
    if (pflags & (PF_ANCHOR_ABS | PF_ABS_IF_SLASH)) {
        // Only a rule limited to the other side alone is dropped; a rule with both side bits
        // stays.
        uint32_t side = flags & RF_SIDES;
        if (proc.am_sender ? side == RF_RECEIVER_ONLY : side == RF_SENDER_ONLY)
            return;
    }

    // "build/" becomes "build" with RF_DIR_ONLY; "/" alone is kept as it is.
    if (len > 1 && pat[len - 1] == '/') {
        len--;
        flags |= RF_DIR_ONLY;
    }

    const char *prefix = "";
    unsigned prefix_len = 0;
    // PF_ANCHOR_ABS anchors a leading '/', PF_ABS_IF_SLASH any '/'. A leading '/' gets the base
    // directory below the module root in front. Example: module root length 2, base "/m/a/b/",
    // pattern "/x" gives "/a/b/x"; at the module root itself nothing is added.
    if (!(flags & (RF_ABS_PATH | RF_MERGE))) {
        bool lead = len && pat[0] == '/';
        if (((pflags & (PF_ANCHOR_ABS | PF_ABS_IF_SLASH)) && lead) ||
            ((pflags & PF_ABS_IF_SLASH) && memchr(pat, '/', len))) {
            flags |= RF_ABS_PATH;
            if (lead && filter_base_dir_len > (int)module_root_len + 1) {
                prefix = filter_base_dir + module_root_len;
                prefix_len = filter_base_dir_len - module_root_len - 1;
            }
        }
    }

    bool to_triplestar =
        (pflags & PF_DIR_TO_TRIPLESTAR) && !(flags & (RF_INCLUDE | RF_MERGE)) && (flags & RF_DIR_ONLY);
    if (to_triplestar)
        flags &= ~RF_DIR_ONLY;

    auto *r = static_cast<filter_rule *>(calloc(1, sizeof(filter_rule)));
    size_t total = prefix_len + len + (to_triplestar ? 4 : 0);
    char *p = r ? static_cast<char *>(malloc(total + 1)) : nullptr;
    if (!p)
        out_of_memory("add_rule");
    memcpy(p, prefix, prefix_len);
    memcpy(p + prefix_len, pat, len);
    if (to_triplestar)
        memcpy(p + prefix_len + len, "/***", 4);
    p[total] = '\0';
    r->pattern = p;

    // "**" implies a wildcard, so RF_DOUBLESTAR is checked only inside; a "**" at the very start
    // adds RF_LEADING_DOUBLESTAR.
    if (const char *w = strpbrk(p, "*?[")) {
        (void)w;
        flags |= RF_WILDCARDS;
        if (const char *ds = strstr(p, "**")) {
            flags |= RF_DOUBLESTAR;
            if (ds == p)
                flags |= RF_LEADING_DOUBLESTAR;
        }
    }
    // total > 2 keeps the three-byte check inside the pattern.
    if (total > 2 && memcmp(p + total - 3, "***", 3) == 0)
        flags |= RF_TRAILING_TRIPLESTAR;

    // Duplicates are found by last element across every slot, not just this list: a second ":.f"
    // or ":sub/.f" anywhere is dropped. RF_NEEDS_ANCESTORS defers the ancestor scan to the first
    // push.
    if (flags & RF_DIR_MERGE) {
        const char *name = last_element(p);
        for (int i = 0; i < mergelist_cnt; i++) {
            filter_rule *m = mergelist_parents[i];
            if (m && strcmp(last_element(m->pattern), name) == 0) {
                free(p);
                free(r);
                return;
            }
        }
        auto *lp = static_cast<filter_rule_list *>(calloc(1, sizeof(filter_rule_list)));
        if (!lp)
            out_of_memory("add_rule");
        std::string label = std::string(" [per-dir ") + name + "]";
        lp->debug_label = strdup(label.c_str());
        if (!lp->debug_label)
            out_of_memory("add_rule");
        r->u.mergelist = lp;
        flags |= RF_NEEDS_ANCESTORS;
        r->rflags = flags;
        append_merge_rule(r);
    } else {
        // Counts every '/' of the stored pattern, prefix included; rule_matches uses it to choose
        // how much of a name to compare.
        int slashes = 0;
        for (const char *c = p; *c; c++)
            slashes += *c == '/';
        r->u.slash_cnt = slashes;
        r->rflags = flags;
    }

    // Inserting after the tail keeps rules inherited from parent directories
    // behind the ones read at this level.
    if (list->tail) {
        r->next = list->tail->next;
        list->tail->next = r;
    } else {
        r->next = list->head;
        list->head = r;
    }
    list->tail = r;
}

// ---- rule text ----

namespace {

// pat points into the rule text and is not terminated; len bounds it.
struct rule_token {
    const char *pat;
    unsigned len;
    uint32_t flags;
};

// 1 a rule, 0 end of text, -1 invalid (already reported).
int next_rule(const char **sp, uint32_t tmpl, int pflags, rule_token *out)
{
    const char *s = *sp;
    bool split = tmpl & RF_SPLIT_WORDS;
    if (split)
        while (isspace((unsigned char)*s))
            s++;
    if (!*s)
        return 0;
    const char *rule_start = s;
    // Only the template's copyable bits carry over; the rest come from the rule's own prefix and
    // modifiers.
    uint32_t nf = tmpl & RF_TEMPLATE_COPY;
    auto word_end = [&](const char *w) {
        if (!split)
            return w + strlen(w);
        while (*w && !isspace((unsigned char)*w))
            w++;
        return w;
    };

    // Bare-pattern templates take each word as a pattern with no prefix parsing; in CVS mode a
    // lone "!" clears the list.
    if (tmpl & RF_BARE_PATTERNS) {
        const char *e = word_end(s);
        if ((tmpl & RF_CVS_MODE) && e - s == 1 && *s == '!')
            nf |= RF_CLEAR;
        out->pat = s;
        out->len = e - s;
        out->flags = nf;
        *sp = e;
        return 1;
    }

    // "+ *.c" is an include of "*.c", "- x" an exclude, any other text a pattern in the template's
    // sense; a token that is just "!" clears.
    if (pflags & PF_OLD_PREFIXES) {
        if ((s[0] == '-' || s[0] == '+') && s[1] == ' ') {
            nf = s[0] == '+' ? nf | RF_INCLUDE : nf & ~RF_INCLUDE;
            s += 2;
        }
        const char *e = word_end(s);
        if (e - s == 1 && *s == '!' && s == rule_start)
            nf |= RF_CLEAR;
        if (e == s) {
            emit_msg(MC_ERROR, "unexpected end of filter rule: %s\n", rule_start);
            return -1;
        }
        out->pat = s;
        out->len = e - s;
        out->flags = nf;
        *sp = e;
        return 1;
    }

    // mods lists the modifiers each kind accepts after its name or prefix character.
    struct kind {
        const char *name;
        char prefix;
        uint32_t flags;
        const char *mods;
    };
    static const kind kinds[] = {
        {"exclude", '-', 0, "/!Crsp"},
        {"include", '+', RF_INCLUDE, "/!Crsp"},
        {"merge", '.', RF_MERGE, "/!Crsp-+Cenw"},
        {"dir-merge", ':', RF_MERGE | RF_DIR_MERGE, "/!Crsp-+Cenw"},
        {"hide", 'H', RF_SENDER_ONLY, "/!p"},
        {"show", 'S', RF_INCLUDE | RF_SENDER_ONLY, "/!p"},
        {"protect", 'P', RF_RECEIVER_ONLY, "/!p"},
        {"risk", 'R', RF_INCLUDE | RF_RECEIVER_ONLY, "/!p"},
        {"clear", '!', RF_CLEAR, ""},
    };
    const kind *k = nullptr;
    // A long name ends at whitespace, '_' or ','. Example: "exclude,/ foo" matches "exclude",
    // skips the comma and reads modifier '/'; "-/ foo" matches no name, so its first character
    // selects exclude.
    size_t nlen = strcspn(s, " \t\n\r\f\v_,");
    for (const kind &c : kinds)
        if (strlen(c.name) == nlen && memcmp(c.name, s, nlen) == 0)
            k = &c;
    if (k) {
        s += nlen;
        if (*s == ',')
            s++;
    } else {
        for (const kind &c : kinds)
            if (*s == c.prefix)
                k = &c;
        if (!k) {
            emit_msg(MC_ERROR, "Unknown filter rule: `%s'\n", rule_start);
            return -1;
        }
        s++;
        if (*s == ',')
            s++;
    }
    // An explicit rule type replaces the container's include/exclude sense.
    nf = (nf & ~RF_INCLUDE) | k->flags;

    // Only one of '-', '+' and 'C' may appear, since each sets the sense of the merged patterns.
    bool have_bare = false;
    for (; *s && *s != ' ' && *s != '_' && !(split && isspace((unsigned char)*s)); s++) {
        char c = *s;
        bool ok = c && strchr(k->mods, c);
        if (ok && (c == '-' || c == '+' || c == 'C')) {
            if (have_bare)
                ok = false;
            have_bare = true;
        }
        if (!ok) {
            emit_msg(MC_ERROR, "invalid modifier sequence at '%c' in filter rule: %s\n", c, rule_start);
            return -1;
        }
        switch (c) {
        case '/':
            nf |= RF_ABS_PATH;
            break;
        case '!':
            nf |= RF_INVERT;
            break;
        case 'C':
            // CVS mode also makes patterns bare, split into words and not inherited.
            nf |= RF_CVS_MODE | RF_BARE_PATTERNS | RF_NOT_INHERITED | RF_SPLIT_WORDS;
            break;
        case 's':
            nf |= RF_SENDER_ONLY;
            break;
        case 'r':
            nf |= RF_RECEIVER_ONLY;
            break;
        case 'p':
            nf |= RF_PERISHABLE;
            break;
        case '-':
            nf |= RF_BARE_PATTERNS;
            break;
        case '+':
            nf |= RF_BARE_PATTERNS | RF_INCLUDE;
            break;
        case 'e':
            nf |= RF_HIDE_MERGE_FILE;
            break;
        case 'n':
            nf |= RF_NOT_INHERITED;
            break;
        case 'w':
            nf |= RF_SPLIT_WORDS;
            break;
        }
    }
    // One ' ' or '_' separates modifiers from the pattern; without split words the pattern is the
    // rest of the text, so "-  x" yields " x".
    if (*s == ' ' || *s == '_')
        s++;
    const char *e = word_end(s);
    if ((nf & RF_CLEAR) && e != s) {
        emit_msg(MC_ERROR, "'!' rule has trailing characters: %s\n", rule_start);
        return -1;
    }
    // An empty pattern is allowed only for a clear rule and a CVS-mode rule such as "-C" or ":C".
    if (e == s && !(nf & (RF_CLEAR | RF_CVS_MODE))) {
        emit_msg(MC_ERROR, "unexpected end of filter rule: %s\n", rule_start);
        return -1;
    }
    out->pat = s;
    out->len = e - s;
    out->flags = nf;
    *sp = e;
    return 1;
}

// Fills cvs_rules from the built-in words, then the .cvsignore in HOME, then CVSIGNORE, all with
// the C rule's flags; a missing home file and an unset CVSIGNORE add nothing.
void load_cvs_rules(uint32_t cvs_flags)
{
    cvs_rules_loaded = 1;
    // Perishable only from protocol 30 on, so skip_perishable then hides these rules too.
    uint32_t tmpl = cvs_flags | (opt.proto_version >= 30 ? (uint32_t)RF_PERISHABLE : 0u);
    parse_filter_rules(&cvs_rules, default_cvsignore, tmpl, 0);
    const char *home = filter_chrooted_module ? "/" : getenv("HOME");
    if (home) {
        std::string path = home;
        if (path.empty() || path.back() != '/')
            path += '/';
        path += ".cvsignore";
        if (path.size() < MAXPATHLEN)
            parse_filter_file(&cvs_rules, path.c_str(), tmpl, 0);
    }
    parse_filter_rules(&cvs_rules, getenv("CVSIGNORE"), tmpl, 0);
}

} // namespace

// Takes the text rule by rule: a clear empties the list, a one-time merge file is read in place, a
// dir-merge rule is stored for reading per directory, and anything else is added, the first C rule
// also loading the global CVS list.
int parse_filter_rules(filter_rule_list *list, const char *text, uint32_t tmpl, int pflags)
{
    if (!text)
        return 0;
    const char *s = text;
    for (;;) {
        rule_token tok;
        int r = next_rule(&s, tmpl, pflags, &tok);
        if (r == 0)
            return 0;
        if (r < 0) {
            if (pflags & PF_NO_EXIT)
                return -1;
            exit_cleanup(XC_SYNTAX);
        }
        uint32_t flags = tok.flags;

        // With opt.delete_excluded a rule without side bits becomes sender-only; a dir-merge rule
        // stays unchanged unless it has bare patterns.
        if (opt.delete_excluded && !(flags & RF_SIDES) &&
            (flags & (RF_DIR_MERGE | RF_BARE_PATTERNS)) != RF_DIR_MERGE)
            flags |= RF_SENDER_ONLY;

        if (tok.len > MAX_PATTERN) {
            emit_msg(MC_ERROR, "discarding over-long filter: %.*s\n", (int)tok.len, tok.pat);
            continue;
        }

        if (flags & RF_CLEAR) {
            if (opt.verbose > 2)
                emit_msg(MC_INFO, "[%s] clearing filter list%s\n", role_name(), list->debug_label);
            empty_rule_list(list);
            continue;
        }

        // The pattern is not terminated inside a word list.
        char pat[MAX_PATTERN + 1];
        memcpy(pat, tok.pat, tok.len);
        pat[tok.len] = '\0';
        unsigned len = tok.len;

        if (flags & RF_MERGE) {
            // next_rule lets an empty name through only in CVS mode, so ":C" reads ".cvsignore".
            if (!len) {
                // Only a CVS-mode merge rule may come without a name.
                strcpy(pat, ".cvsignore");
                len = strlen(pat);
            }
            // The 'e' modifier adds an exclude of the rule file's last element in front of the
            // merge, and is not kept on the rule.
            if (flags & RF_HIDE_MERGE_FILE) {
                const char *name = last_element(pat);
                add_rule(list, name, strlen(name), 0, 0);
                flags &= ~RF_HIDE_MERGE_FILE;
            }
            // A one-time merge file is read at once into this list, always as fatal;
            // PF_NO_MERGE_READ skips it.
            if (!(flags & RF_DIR_MERGE)) {
                if (pflags & PF_NO_MERGE_READ)
                    continue;
                char *path = merge_file_path(pat, 0, &len);
                if (!path)
                    continue;
                // The nested read keeps the anchoring and check-only flags of this text.
                int fp =
                    PF_FATAL | (pflags & (PF_ANCHOR_ABS | PF_ABS_IF_SLASH | PF_NO_EXIT | PF_NO_MERGE_READ));
                std::string copy(path, len); // the resolved path lives in a shared buffer
                if (parse_filter_file(list, copy.c_str(), flags, fp) < 0)
                    return -1;
                continue;
            }
            // A dir-merge rule inside an ancestor's file is stored with its absolute path, module
            // root skipped, so its first push scans from that ancestor.
            if (scanning_ancestors) {
                char *path = merge_file_path(pat, module_root_len, &len);
                if (path)
                    add_rule(list, path, len, flags, 0);
                continue;
            }
            add_rule(list, pat, len, flags, pflags);
            continue;
        }

        add_rule(list, pat, len, flags, pflags);
        if ((flags & RF_CVS_MODE) && !cvs_rules_loaded)
            load_cvs_rules(flags);
    }
}

// ---- deciding about one path ----

static bool rule_matches(const char *fname, const filter_rule *r, int is_dir)
{
    // Assembles the name from pieces: only the last element for a rule without '/' or "**", the
    // current directory below the module root in front for an anchored rule and a relative name,
    // and a leading "/" for a leading "**". Example: "*.o" against "src/a.o" compares "a.o".
    const char *strings[5];
    int sc = 0;
    const char *pattern = r->pattern;
    bool name_is_abs = *fname == '/';
    if (name_is_abs)
        fname++;
    // A name of "/" becomes empty and matches nothing, inverted or not.
    if (!*fname)
        return false; // never applies, not even inverted

    bool invert = r->rflags & RF_INVERT;
    if (!r->u.slash_cnt && !(r->rflags & RF_DOUBLESTAR)) {
        strings[sc++] = last_element(fname);
    } else if ((r->rflags & RF_ABS_PATH) && !name_is_abs && current_dir_len > module_root_len + 1) {
        strings[sc++] = current_dir + module_root_len + 1;
        strings[sc++] = "/";
        strings[sc++] = fname;
    } else if ((r->rflags & RF_LEADING_DOUBLESTAR) && !name_is_abs) {
        strings[sc++] = "/";
        strings[sc++] = fname;
    } else {
        strings[sc++] = fname;
    }
    // A directory gets a trailing "/" for patterns ending in "***"; a dir-only rule against a file
    // is a non-match, so an inverted one matches.
    if (is_dir && (r->rflags & RF_TRAILING_TRIPLESTAR))
        strings[sc++] = "/";
    else if (!is_dir && (r->rflags & RF_DIR_ONLY))
        return invert;
    strings[sc] = nullptr;

    // start tells the array matchers where to begin: 0 for an anchored or leading-"**" pattern,
    // slash count plus one for a pattern with '/' and no "**" ("a/b" gives 2), and -1 for an inner
    // "**".
    int start;
    bool anchored = *pattern == '/';
    if (anchored) {
        pattern++;
        start = 0;
    } else if (!(r->rflags & RF_DOUBLESTAR) && r->u.slash_cnt) {
        start = r->u.slash_cnt + 1;
    } else if ((r->rflags & RF_DOUBLESTAR) && !(r->rflags & RF_LEADING_DOUBLESTAR)) {
        start = -1;
    } else {
        start = 0;
    }

    bool m;
    if (r->rflags & RF_WILDCARDS) {
        m = wildcard_match_array(pattern, strings, start);
    } else if (sc > 1) {
        m = literal_match_array(pattern, strings, start);
    } else {
        // Without wildcards a single string must equal an anchored pattern, or else end with the
        // pattern right after a '/'. Example: "b/c" matches "a/b/c" and "b/c" but not "ab/c".
        const char *name = strings[0];
        if (anchored) {
            m = strcmp(name, pattern) == 0;
        } else {
            size_t l = strlen(name), lp = strlen(pattern);
            m = l >= lp && strcmp(name + l - lp, pattern) == 0 && (l == lp || name[l - lp - 1] == '/');
        }
    }
    return m != invert;
}

static void report_filter_result(int log_class, const char *name, const filter_rule *r, int is_dir,
                                 const char *label)
{
    // First index 0 for a role name starting with 's', second 1 for an exclude, so lines read
    // "hiding", "showing", "protecting" or "risking".
    static const char *const actions[2][2] = {{"show", "hid"}, {"risk", "protect"}};
    const char *who = role_name();
    const char *act = actions[*who != 's'][!(r->rflags & RF_INCLUDE)];
    emit_msg(log_class, "[%s] %sing %s %s because of pattern %s%s%s\n", who, act,
             is_dir ? "directory" : "file", name, r->pattern, r->rflags & RF_DIR_ONLY ? "/" : "", label);
}

// The first matching rule decides. A dir-merge rule stands for its per-directory list at its own
// place, a CVS-mode rule for the global CVS list; when the nested list decides nothing the walk
// goes on. Perishable rules count only while skip_perishable is off.
int filter_verdict(filter_rule_list *list, int log_class, const char *name, int is_dir)
{
    for (const filter_rule *r = list->head; r; r = r->next) {
        if ((r->rflags & RF_PERISHABLE) && skip_perishable)
            continue;
        if (r->rflags & RF_DIR_MERGE) {
            if (int v = filter_verdict(r->u.mergelist, log_class, name, is_dir))
                return v;
            continue;
        }
        if (r->rflags & RF_CVS_MODE) {
            if (int v = filter_verdict(&cvs_rules, log_class, name, is_dir))
                return v;
            continue;
        }
        if (rule_matches(name, r, is_dir)) {
            if (opt.verbose > 1)
                report_filter_result(log_class, name, r, is_dir, list->debug_label);
            return r->rflags & RF_INCLUDE ? 1 : -1;
        }
    }
    return 0;
}

// ---- short form ----

const char *rule_prefix_text(uint32_t flags, const char *pattern, int for_peer, unsigned *plen)
{
    // legal_len caps the prefix: one character for a peer below protocol 29, fifteen otherwise;
    // buf holds every prefix character plus the blank.
    static char buf[32];
    char *op = buf;
    bool old_peer = for_peer && opt.proto_version < 29;
    int legal_len = old_peer ? 1 : 15;

    if (flags & RF_DIR_MERGE) {
        // A peer below protocol 29 cannot take dir-merge rules at all.
        if (old_peer)
            return nullptr;
        *op++ = ':';
    } else if (flags & RF_INCLUDE) {
        *op++ = '+';
    } else if (!old_peer || ((pattern[0] == '-' || pattern[0] == '+') && pattern[1] == ' ')) {
        *op++ = '-';
    } else {
        // A bare exclude goes to an old peer with no prefix, unless the pattern itself starts with
        // "- " or "+ ", when "- " keeps it from being read as a prefix.
        legal_len = 0; // a bare pattern is an exclude for an old peer
    }

    if (flags & RF_INVERT)
        *op++ = '!';
    if (flags & RF_CVS_MODE) {
        *op++ = 'C';
    } else {
        if (flags & RF_NOT_INHERITED)
            *op++ = 'n';
        if (flags & RF_SPLIT_WORDS)
            *op++ = 'w';
        if (flags & RF_BARE_PATTERNS)
            *op++ = flags & RF_INCLUDE ? '+' : '-';
    }
    if (flags & RF_HIDE_MERGE_FILE)
        *op++ = 'e';
    // 's' and 'r' go to protocol 29 on; a sender with opt.delete_excluded sends 'r' to older peers
    // too.
    if ((flags & RF_SENDER_ONLY) && (!for_peer || opt.proto_version >= 29))
        *op++ = 's';
    if ((flags & RF_RECEIVER_ONLY) &&
        (!for_peer || opt.proto_version >= 29 || (proc.am_sender && opt.delete_excluded)))
        *op++ = 'r';
    // A sender cannot pass a perishable rule to a peer below 30 and gives nullptr; a receiver just
    // drops the 'p'.
    if (flags & RF_PERISHABLE) {
        if (!for_peer || opt.proto_version >= 30)
            *op++ = 'p';
        else if (proc.am_sender)
            return nullptr;
    }
    // Example: an inverted exclude for an old peer is "-!", two characters, so nullptr.
    if (op - buf > legal_len)
        return nullptr;
    if (legal_len)
        *op++ = ' ';
    *op = '\0';
    if (plen)
        *plen = op - buf;
    return buf;
}

void reset_filter_state()
{
    // Pops the per-directory stack first, so each list is back to its own level before being
    // emptied.
    change_local_filter_dir(nullptr, 0, 0);
    empty_rule_list(&main_rules);
    empty_rule_list(&cvs_rules);
    empty_rule_list(&module_rules);
    // Dir-merge rules that were pruned out of every list still hold slots.
    for (int i = mergelist_cnt; i-- > 0;)
        if (mergelist_parents[i])
            free_rule(mergelist_parents[i]);
    free(mergelist_parents);
    mergelist_parents = nullptr;
    mergelist_cnt = mergelist_size = 0;
    cvs_rules_loaded = 0;
    skip_perishable = 0;
    scanning_ancestors = 0;
    filter_base_dir[0] = '\0';
    filter_base_dir_len = 0;
}
