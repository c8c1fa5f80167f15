// What this build can do, as the version block reports it.
#include <cstdio>
#include "options/options.h"

// One row per capability, in the order the version block names them. Flip
// `built` in the same change that makes a feature work: the version text
// must never promise something that ends in "not built yet".
static const capability capability_rows[] = {
    {"socketpairs", true, 1, true},
    {"hardlinks", false, 1, true},
    {"symlinks", true, 1, true},
    // IPv6 sockets come with the daemon's connection code.
    {"IPv6", false, 1, true},
    {"batchfiles", false, 1, true},
    {"inplace", true, 1, true},
    {"append", true, 2, true},
    {"ACLs", true, 2, true},
    {"xattrs", true, 2, true},
    {"iconv", false, 2, true},
    // The receiving side never announces that it sets symlink times, so this
    // one stays missing by design.
    {"symtimes", false, 2, true},
    // The classic block has no place for the daemon: it is named only while
    // it is missing, so a complete build prints the classic text unchanged.
    {"daemon", false, 2, false},
};

std::span<const capability> capability_table()
{
    return capability_rows;
}

size_t format_capability_line(std::span<const capability> rows, int line, char *buf, size_t size)
{
    size_t len = 0;
    bool first = true, more_lines = false;
    auto put = [&](const char *prefix, const char *text) {
        // Past the end only the length is counted.
        int n = len < size ? snprintf(buf + len, size - len, "%s%s", prefix, text)
                           : snprintf(nullptr, 0, "%s%s", prefix, text);
        if (n > 0)
            len += (size_t)n;
    };
    put("    ", "");
    for (const capability &c : rows) {
        if (c.line > line)
            more_lines = true;
        if (c.line != line || (c.built && !c.named_when_built))
            continue;
        put(first ? "" : ", ", c.built ? "" : "no ");
        put("", c.name);
        first = false;
    }
    // Every line but the last ends with a comma: the list goes on below.
    if (more_lines)
        put(",", "");
    return len;
}
