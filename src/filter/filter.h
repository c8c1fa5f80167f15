// Filter rules: parsing, matching, merge files, per-directory rule files and
// the exchange of rules with the peer.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
    RF_WILDCARDS = 0x1,
    RF_DOUBLESTAR = 0x2,
    RF_LEADING_DOUBLESTAR = 0x4,
    RF_TRAILING_TRIPLESTAR = 0x8,
    RF_ABS_PATH = 0x10,
    RF_INCLUDE = 0x20,
    RF_DIR_ONLY = 0x40,
    RF_SPLIT_WORDS = 0x80,
    RF_NOT_INHERITED = 0x100,
    RF_BARE_PATTERNS = 0x200,
    RF_MERGE = 0x400,
    RF_DIR_MERGE = 0x800,
    RF_HIDE_MERGE_FILE = 0x1000,
    RF_NEEDS_ANCESTORS = 0x2000,
    RF_INVERT = 0x4000,
    RF_CVS_MODE = 0x8000,
    RF_SENDER_ONLY = 0x10000,
    RF_RECEIVER_ONLY = 0x20000,
    RF_CLEAR = 0x40000,
    RF_PERISHABLE = 0x80000,
};
constexpr uint32_t RF_SIDES = RF_SENDER_ONLY | RF_RECEIVER_ONLY;
// Template bits copied into every rule parsed from a text.
constexpr uint32_t RF_TEMPLATE_COPY = 0xb4070;

enum : int {
    PF_FATAL = 0x1,              // a rule file that cannot be opened ends the process
    PF_OLD_PREFIXES = 0x2,       // only "- " and "+ " prefixes (--exclude/--include forms)
    PF_ANCHOR_ABS = 0x4,         // leading '/' anchors at the reading directory
    PF_ABS_IF_SLASH = 0x8,       // any '/' in the pattern anchors it at the root
    PF_DIR_TO_TRIPLESTAR = 0x10, // exclude "dir/" becomes "dir/***"
    // Not used by the program itself: checking untrusted text without side
    // effects on the process (syntax errors return -1 instead of exiting, and
    // one-time merge files are not opened).
    PF_NO_EXIT = 0x100,
    PF_NO_MERGE_READ = 0x200,
};

struct filter_rule_list;

struct filter_rule {
    filter_rule *next;
    char *pattern; // owned
    uint32_t rflags;
    union {
        int slash_cnt;               // '/' characters in the pattern
        filter_rule_list *mergelist; // RF_DIR_MERGE rules: their own list
    } u;
};

struct filter_rule_list {
    filter_rule *head;
    filter_rule *tail;       // last rule of this level; inherited rules follow it
    const char *debug_label; // appended to log lines; owned for per-dir lists
};

// Process-wide lists: user rules, the CVS-ignore rules, a daemon module's rules.
extern filter_rule_list main_rules;   // label ""
extern filter_rule_list cvs_rules;    // label " [global CVS]"
extern filter_rule_list module_rules; // label " [daemon]"

// Set by the deletion pass: perishable rules are ignored while it is on.
extern int skip_perishable;
// Directory whose per-directory files are being read: absolute, cleaned,
// ending in '/'.
extern char filter_base_dir[4096];
extern int filter_base_dir_len;
// True while the rule files of a starting directory's ancestors are read.
extern int scanning_ancestors;
// Set by the daemon for a module with "use chroot": the CVS home ignore file
// is then "/.cvsignore" instead of the one under HOME.
extern int filter_chrooted_module;

// How the option parser feeds the main list:
//   --filter=R          parse_filter_rules(&main_rules, R, 0, 0)
//   --exclude=P         parse_filter_rules(&main_rules, P, 0, PF_OLD_PREFIXES)
//   --include=P         parse_filter_rules(&main_rules, P, RF_INCLUDE, PF_OLD_PREFIXES)
//   --exclude-from=F    parse_filter_file(&main_rules, F, 0, PF_FATAL | PF_OLD_PREFIXES)
//   --include-from=F    parse_filter_file(&main_rules, F, RF_INCLUDE, PF_FATAL | PF_OLD_PREFIXES)
//   -F                  ": /.tavro-filter", a second -F "- .tavro-filter"
//   --cvs-exclude       nothing here: send_rules/recv_rules add ":C" and "-C".
// Parse one rule text (or several words with RF_SPLIT_WORDS in the template)
// into `list`. Returns 0; -1 only with PF_NO_EXIT when the text is invalid
// (otherwise syntax errors end the process with exit code 1).
int parse_filter_rules(filter_rule_list *list, const char *text, uint32_t template_flags, int parse_flags);
void add_rule(filter_rule_list *list, const char *pattern, unsigned len, uint32_t flags, int parse_flags);
// Frees the rules of the list's own level and empties it.
void empty_rule_list(filter_rule_list *list);

// 1 included, -1 excluded, 0 no rule decided. `log_class` is the message
// class used for the "hiding/showing" trace.
int filter_verdict(filter_rule_list *list, int log_class, const char *name, int is_dir);

// Short form of a rule's prefix ("-", "+!", ":n- "...), followed by one blank,
// or nullptr when the peer cannot express it. With for_peer false it is the
// form used in log lines. The text lives in a static buffer.
const char *rule_prefix_text(uint32_t flags, const char *pattern, int for_peer, unsigned *plen);

// Merge files and per-directory rule files.
// Returns 0; -1 only with PF_NO_EXIT when a line held an invalid rule.
int parse_filter_file(filter_rule_list *list, const char *path, uint32_t template_flags, int parse_flags);
// Resolved path in a shared buffer, or nullptr (reported) on overflow.
char *merge_file_path(const char *name, int skip, unsigned *plen);
void set_filter_base_dir(const char *dir, unsigned len);

struct local_filter_state; // saved (head, tail, label) of every dir-merge list
local_filter_state *push_local_filters(const char *dir, unsigned len);
void drop_local_filters(local_filter_state *saved);
// Keeps the per-directory stack in step with a walk: dir == nullptr resets it.
void change_local_filter_dir(const char *dir, int len, int depth);

// After protocol negotiation: a relative --partial-dir on a client or local
// child is excluded as a directory (perishable, except on a sender below
// protocol 30), so partial files are neither sent nor deleted.
void exclude_partial_dir();

// Exchange with the peer. `f_out` may be -1 (prune only) or -2 (check only).
void send_filter_rules(int f_out, filter_rule_list *list);
void send_rules(int f_out);
void recv_rules(int f_in);

// Frees every list and the per-directory state; for tests and fuzzing.
void reset_filter_state();
