/*
 * Turns symbolic permission text such as "Dg+rX,o-w" into a linked list of and/or masks, and
 * applies such a list to a mode. parse_chmod reads the text one character at a time, gathering
 * each comma-separated clause in a clause_state until finish_clause builds its rule. The new rules
 * are added to the caller's list only if every clause parsed. tweak_mode then folds the rules over
 * the permission bits in list order.
 */
#include "support/chmod.h"

#include <sys/stat.h>
#include <new>

#include "support/process.h"
#include "support/pool.h"

namespace {
constexpr int ALL_BITS = 07777;

struct clause_state {
    int who = 0;         // execute position of each named class
    int special_cls = 0; // set-id bits of the named classes
    int what = 0;
    int special = 0;
    int flags = 0;
    char op = 0;
    bool any = false; // a letter after the operator (or the operator itself)
};

// Builds the rule for one finished clause; null when the clause is invalid.
chmod_rule *finish_clause(const clause_state &c)
{
    if (!c.op)
        return nullptr;
    if ((c.flags & CHMOD_DIRS_ONLY) && (c.flags & CHMOD_FILES_ONLY))
        return nullptr;
    // With no class letter the clause covers all three classes, less the saved umask; e.g. "+w"
    // with umask 022 gives 2*0111=0222, masked to 0200.
    int who = c.who, bits;
    if (!who) {
        who = 0111;
        bits = (c.what * who) & ~static_cast<int>(proc.saved_umask);
    } else
        bits = c.what * who;
    int special = c.special;
    // The 0x10000 marker holds "s" until the class letters are known: u gives S_ISUID, g gives
    // S_ISGID, and neither gives S_ISUID.
    if (special & 0x10000) {
        // "s" with its class resolved now that all class letters are known.
        special &= ~0x10000;
        special |= c.special_cls ? c.special_cls : S_ISUID;
    }
    auto *r = new (std::nothrow) chmod_rule{};
    if (!r)
        out_of_memory("parse_chmod");
    switch (c.op) {
    case '+':
        r->mode_and = ALL_BITS;
        r->mode_or = bits + special;
        break;
    case '-':
        r->mode_and = ALL_BITS - bits - special;
        r->mode_or = 0;
        break;
    // "=" clears all three bits of each named class; e.g. "g=r" has who 0010, so mode_and is
    // 07777-070=07707 and mode_or is 040.
    default: // '='
        r->mode_and = ALL_BITS - 7 * who;
        if (special)
            r->mode_and &= ~c.special_cls;
        r->mode_or = bits + special;
        break;
    }
    r->flags = static_cast<uint8_t>(c.flags);
    return r;
}
} // namespace

void free_chmod_list(chmod_rule *list)
{
    while (list) {
        chmod_rule *next = list->next;
        delete list;
        list = next;
    }
}

chmod_rule *parse_chmod(const char *modestr, chmod_rule **root_p)
{
    // Empty or null text returns null and leaves *root_p alone, just as invalid text does.
    if (!modestr || !*modestr)
        return nullptr;
    chmod_rule *first = nullptr, *last = nullptr;
    clause_state c;
    bool ok = true;

    for (const char *p = modestr;; p++) {
        char ch = *p;
        if (ch == ',' || ch == '\0') {
            chmod_rule *r = finish_clause(c);
            if (!r) {
                ok = false;
                break;
            }
            if (last)
                last->next = r;
            else
                first = r;
            last = r;
            if (!ch)
                break;
            c = clause_state{};
            continue;
        }
        // Before the operator only class letters and D/F are accepted, and after it only
        // permission letters. A second operator makes the clause invalid.
        if (!c.op) {
            switch (ch) {
            case 'D':
                c.flags |= CHMOD_DIRS_ONLY;
                continue;
            case 'F':
                c.flags |= CHMOD_FILES_ONLY;
                continue;
            case 'u':
                c.who |= 0100;
                c.special_cls |= S_ISUID;
                continue;
            case 'g':
                c.who |= 0010;
                c.special_cls |= S_ISGID;
                continue;
            case 'o':
                c.who |= 0001;
                continue;
            case 'a':
                c.who |= 0111;
                continue;
            case '+':
            case '-':
            case '=':
                c.op = ch;
                continue;
            default:
                ok = false;
                break;
            }
        } else {
            switch (ch) {
            case 'r':
                c.what |= 4;
                continue;
            case 'w':
                c.what |= 2;
                continue;
            case 'x':
                c.what |= 1;
                continue;
            case 'X':
                c.what |= 1;
                c.flags |= CHMOD_X_IF_EXEC;
                continue;
            case 's':
                c.special |= 0x10000;
                continue;
            case 't':
                c.special |= S_ISVTX;
                continue;
            default:
                ok = false;
                break;
            }
        }
        // Reached only from a default case, whose break leaves the switch but not the loop.
        break;
    }

    // Rules built from earlier clauses are freed, so a bad clause anywhere appends nothing.
    if (!ok) {
        free_chmod_list(first);
        return nullptr;
    }
    if (!*root_p)
        *root_p = first;
    else {
        chmod_rule *tail = *root_p;
        while (tail->next)
            tail = tail->next;
        tail->next = first;
    }
    return first;
}

int tweak_mode(int mode, const chmod_rule *list)
{
    // X is judged on the mode as it came in, so an earlier rule that adds x does not enable a
    // later X.
    bool had_exec = mode & 0111;
    bool is_dir = S_ISDIR(mode);
    int result = mode & ALL_BITS;
    for (const chmod_rule *r = list; r; r = r->next) {
        if ((r->flags & CHMOD_DIRS_ONLY) && !is_dir)
            continue;
        if ((r->flags & CHMOD_FILES_ONLY) && is_dir)
            continue;
        int mode_or = r->mode_or;
        if ((r->flags & CHMOD_X_IF_EXEC) && !is_dir && !had_exec)
            mode_or &= ~0111;
        result = (result & r->mode_and) | mode_or;
    }
    // Bits above 07777, such as the file type, pass through from the input unchanged.
    return (mode & ~ALL_BITS) | (result & ALL_BITS);
}
