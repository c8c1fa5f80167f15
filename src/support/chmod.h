// Permission modifiers: the symbolic rule language of --chmod and the daemon's
// incoming/outgoing chmod, and applying a rule list to a mode.
#pragma once
#include <cstdint>

enum { CHMOD_X_IF_EXEC = 0x1, CHMOD_DIRS_ONLY = 0x2, CHMOD_FILES_ONLY = 0x4 };

struct chmod_rule {
    chmod_rule *next;
    int mode_and;
    int mode_or;
    uint8_t flags;
};

// Appends the parsed rules to *root_p and returns the first new one, or null
// (with nothing appended) when the text is invalid.
chmod_rule *parse_chmod(const char *modestr, chmod_rule **root_p);
int tweak_mode(int mode, const chmod_rule *list);
void free_chmod_list(chmod_rule *list);
