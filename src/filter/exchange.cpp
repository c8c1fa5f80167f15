// Exchanging the user's rules with the peer: each side drops the rules that
// concern only itself, and every rule sent must be expressible in the peer's
// protocol.
#include "filter/filter.h"
#include "filter/filter_internal.h"

#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/pool.h"
#include "wire/io.h"

#include <cstdint>
#include <cstring>

// Size of the receive buffer including the terminating NUL, so one rule item holds at most 5119
// bytes.
constexpr int32_t MAX_RULE_ITEM = 5120;

// The receiver needs the sender's rules when it prunes empty directories or deletes, except when
// delete_excluded is set before protocol 29.
static bool receiver_wants_list()
{
    return opt.prune_empty_dirs || (opt.delete_mode && (!opt.delete_excluded || opt.proto_version >= 29));
}

// The prefix is computed before the f_out check, so a rule the peer cannot express ends the run
// even when nothing is written (f_out -1 or -2). An item is the prefix, the pattern and a '/' for
// directory-only rules; a 2-byte prefix with "tmp" gives length 6.
static void send_one_rule(int f_out, const filter_rule *ent)
{
    unsigned plen;
    const char *p = rule_prefix_text(ent->rflags, ent->pattern, 1, &plen);
    if (!p) {
        emit_msg(MC_ERROR, "filter rules are too modern for remote tavro.\n");
        exit_cleanup(XC_PROTOCOL);
    }
    if (f_out < 0)
        return;
    size_t patlen = strlen(ent->pattern);
    bool dir = ent->rflags & RF_DIR_ONLY;
    size_t len = plen + patlen + dir;
    if (!len)
        return;
    write_int(f_out, (int32_t)len);
    if (plen)
        write_buf(f_out, p, plen);
    write_buf(f_out, ent->pattern, patlen);
    if (dir)
        write_buf(f_out, "/", 1);
}

// Decides for each rule whether this side keeps it and whether the peer gets it. s is 0 for rules
// that are not sender-only, 1 for sender-only rules on the sender and -1 on the receiver. Rules
// this side does not keep are unlinked and freed after sending, except with f_out -2, which only
// checks the rules and keeps them all.
void send_filter_rules(int f_out, filter_rule_list *list)
{
    filter_rule *prev = nullptr;
    for (filter_rule *ent = list->head, *next; ent; ent = next) {
        next = ent->next;
        uint32_t fl = ent->rflags;
        int s = !(fl & RF_SENDER_ONLY) ? 0 : proc.am_sender ? 1 : -1;
        bool keep, send;
        if ((fl & RF_RECEIVER_ONLY) && s) {
            keep = send = true;
        } else if (fl & RF_RECEIVER_ONLY) {
            keep = !proc.am_sender;
            send = proc.am_sender;
        } else if (s || !opt.delete_excluded || (fl & (RF_DIR_MERGE | RF_BARE_PATTERNS)) == RF_DIR_MERGE) {
            keep = s >= 0;
            send = s <= 0;
        } else {
            keep = proc.am_sender;
            send = !proc.am_sender;
        }

        if (send) {
            if ((fl & RF_CVS_MODE) && !(fl & RF_MERGE)) {
                // The "-C" rule: an old peer or the receiving peer gets the
                // words themselves instead of the rule.
                if (proc.am_sender || opt.proto_version < 29) {
                    send_filter_rules(f_out, &cvs_rules);
                } else {
                    send_filter_rules(-2, &cvs_rules);
                    send_one_rule(f_out, ent);
                }
            } else {
                send_one_rule(f_out, ent);
            }
        }

        if (keep || f_out == -2) {
            prev = ent;
            continue;
        }
        if (prev)
            prev->next = next;
        else
            list->head = next;
        if (list->tail == ent)
            list->tail = prev;
        free_rule(ent);
    }
    // tail ends on the last rule kept.
    list->tail = prev;
}

static void add_cvs_rule(const char *text)
{
    parse_filter_rules(&main_rules, text, 0, 0);
}

// A relative partial dir is excluded as a directory-only bare pattern. It is perishable except on
// a sender speaking protocol 29 or older.
void exclude_partial_dir()
{
    if (!opt.partial_dir || *opt.partial_dir == '/' || (proc.is_server && !proc.local_copy))
        return;
    uint32_t flags = RF_DIR_ONLY | RF_BARE_PATTERNS;
    if (!(proc.am_sender && opt.proto_version <= 29))
        flags |= RF_PERISHABLE;
    parse_filter_rules(&main_rules, opt.partial_dir, flags, 0);
}

// With no peer reading, f_out becomes -1: rules are still filtered and checked, but nothing is
// written. The sender adds the CVS rules before sending so the peer gets them, and the trailing 0
// ends the list.
void send_rules(int f_out)
{
    if (proc.local_copy || (proc.am_sender && !receiver_wants_list()))
        f_out = -1;
    if (opt.cvs_exclude && proc.am_sender) {
        if (opt.proto_version >= 29)
            add_cvs_rule(":C");
        add_cvs_rule("-C");
    }
    send_filter_rules(f_out, &main_rules);
    if (f_out >= 0)
        write_int(f_out, 0);
    // Added after sending: these stay local.
    if (opt.cvs_exclude) {
        if (!proc.am_sender || opt.proto_version < 29)
            add_cvs_rule(":C");
        if (!proc.am_sender)
            add_cvs_rule("-C");
    }
}

// Reads length-prefixed items until a zero length. The unsigned compare also rejects negative
// lengths.
void recv_rules(int f_in)
{
    if (!proc.local_copy && (proc.am_sender || receiver_wants_list())) {
        char line[MAX_RULE_ITEM];
        int pflags = opt.proto_version < 29 ? PF_OLD_PREFIXES : 0;
        for (;;) {
            int32_t len = read_int(f_in);
            if (len == 0)
                break;
            if ((uint32_t)len >= (uint32_t)MAX_RULE_ITEM)
                overflow_exit("recv_rules");
            read_buf(f_in, line, len);
            line[len] = '\0';
            parse_filter_rules(&main_rules, line, 0, pflags);
        }
    }
    if (opt.cvs_exclude) {
        if (proc.local_copy || proc.am_sender || opt.proto_version < 29)
            add_cvs_rule(":C");
        if (proc.local_copy || proc.am_sender)
            add_cvs_rule("-C");
    }
    // A local copy exchanged nothing, so the list is filtered here with nothing written.
    if (proc.local_copy)
        send_filter_rules(-1, &main_rules);
}
