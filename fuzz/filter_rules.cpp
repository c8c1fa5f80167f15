// Rule text as it arrives from a peer or a rule file: parse it in every
// reading mode, then run the resulting rules against a few names and render
// their short forms. Invalid rules report failure instead of ending the
// process, and one-time merge files are never opened.
#include "filter/filter.h"
#include "support/settings.h"
#include "output/log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include "support/process.h"

// Rejected rules are reported on every run; keep them off the terminal.
static bool swallow_output(FILE *, const char *, size_t, int)
{
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    output_convert_write = swallow_output;
    if (size == 0)
        return 0;
    // First byte: reading mode and side.
    uint8_t mode = data[0];
    uint32_t tmpl = 0;
    if (mode & 1)
        tmpl |= RF_SPLIT_WORDS;
    if (mode & 2)
        tmpl |= RF_BARE_PATTERNS;
    if (mode & 4)
        tmpl |= RF_CVS_MODE;
    if (mode & 8)
        tmpl |= RF_INCLUDE;
    int pflags = PF_NO_EXIT | PF_NO_MERGE_READ;
    if (mode & 16)
        pflags |= PF_OLD_PREFIXES;
    if (mode & 32)
        pflags |= PF_ABS_IF_SLASH | PF_DIR_TO_TRIPLESTAR;
    reset_settings();
    reset_process_state();
    proc_set_am_sender((mode >> 6) & 1);
    settings_rw().proto_version = mode & 128 ? 28 : 30;

    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    parse_filter_rules(&main_rules, text.c_str(), tmpl, pflags);

    std::string own_name = text.substr(0, 4095);
    const char *names[] = {"a", "a/b", "dir/x.c", "/abs", "", own_name.c_str()};
    for (const char *n : names) {
        filter_verdict(&main_rules, 2, n, 0);
        filter_verdict(&main_rules, 2, n, 1);
    }
    unsigned len;
    for (const filter_rule *r = main_rules.head; r; r = r->next) {
        rule_prefix_text(r->rflags, r->pattern, 0, &len);
        rule_prefix_text(r->rflags, r->pattern, 1, &len);
    }
    reset_filter_state();
    return 0;
}
