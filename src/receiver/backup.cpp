// Backups of replaced files. Naming exists; making backups does not yet.
#include "receiver/receiver.h"

#include <cstring>

#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "support/util.h"

// Builds the backup path in one static buffer, so each call overwrites the last result. With
// backup_dir "bak", fname "a/b" and suffix "~", the result is "bak/a/b~"; a slash is added only
// when backup_dir lacks one at its end.
char *backup_name_for(const char *fname)
{
    static char buf[MAXPATHLEN];
    const char *suffix = opt.backup_suffix ? opt.backup_suffix : "";
    size_t len;
    if (opt.backup_dir && *opt.backup_dir) {
        size_t dlen = strlen(opt.backup_dir);
        bool slash = opt.backup_dir[dlen - 1] == '/';
        len = join_strings(buf, sizeof buf, opt.backup_dir, slash ? "" : "/", fname, suffix, nullptr);
    } else {
        len = join_strings(buf, sizeof buf, fname, suffix, nullptr);
    }
    // A length that reaches the buffer size means the name did not fit, so the caller gets null
    // rather than a cut-off path.
    if (len >= sizeof buf) {
        emit_msg(MC_ERROR, "backup filename too long\n");
        return nullptr;
    }
    return buf;
}

int make_backup(const char *)
{
    not_built("making backups (--backup)");
}
