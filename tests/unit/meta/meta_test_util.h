// Shared helpers of the ACL and xattr tests: a scratch directory with real
// files, the receiving-side state with the metadata hooks, and the memory
// coders the file list uses.
#pragma once
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <string>

#include "../receiver/recv_test_util.h"
#include "meta/meta.h"
#include "support/pool.h"
#include "meta/sysmeta.h"
#include "output/logformat.h"
#include "support/fsops.h"

namespace metatest {

using bytes = std::string;
using recvtest::put_file;
using recvtest::scratch_dir;
using recvtest::stat_of;

// Receiving-side settings with ACLs and/or xattrs preserved, the hooks in
// place and every list of the run forgotten.
inline void reset(int proto, bool acls, bool xattrs)
{
    recvtest::reset_receiver_state(proto);
    settings_rw().preserve_acls = acls;
    settings_rw().preserve_xattrs = xattrs;
    settings_rw().preserve_uid = settings_rw().preserve_gid = 1;
    proc_set_is_root(1);
    settings_rw().numeric_ids = 1;
    flist_setup_slots();
    meta_reset();
    meta_install_hooks();
}

// Output of a shell command (the independent tools: getfacl, getfattr).
inline std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The ACL entries of a path as getfacl prints them, numeric, no header.
inline std::string facl(const std::string &path)
{
    return sh("getfacl -c -n -p '" + path + "'");
}

// Every attribute of a path as getfattr prints it, values in hex.
inline std::string fattrs(const std::string &path)
{
    return sh("getfattr -h -d -m - -e hex --absolute-names '" + path + "' | tail -n +2");
}

inline std::string hex(const bytes &b)
{
    std::string s;
    char t[4];
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02x ", c);
        s += t;
    }
    return s;
}

inline wire_reader reader(const bytes &b)
{
    return wire_reader::memory(b.data(), b.size());
}

// An entry as the receiving side holds it (with the slots of its type: a
// directory's default ACL, a device's numbers), for path. No ACL or
// attribute set until one is decoded into it.
inline file_entry *entry_for(file_list *list, const std::string &path, unsigned mode, uint32_t uid = 0,
                             uint32_t gid = 0, dev_t rdev = 0)
{
    const char *p = path.c_str();
    const char *slash = strrchr(p, '/');
    const char *base = slash ? slash + 1 : p;
    int nslots = entry_slot_total(mode, 0, false, false);
    file_entry *f = new_entry(list->pool, nslots, base, strlen(base), nullptr, 0, "test");
    if (slash) {
        size_t dlen = (size_t)(slash - p);
        auto *d = static_cast<char *>(pool_get(list->pool, dlen + 1, "test"));
        memcpy(d, p, dlen);
        d[dlen] = '\0';
        f->dirname = d;
    }
    f->mode = (uint16_t)mode;
    if (uid_ndx)
        f_owner(f) = uid;
    if (gid_ndx)
        f_group(f) = gid;
    if (acls_ndx)
        f_acl(f) = -1;
    if (xattrs_ndx)
        f_xattr(f) = -1;
    if (S_ISDIR(mode) && opt.preserve_acls)
        f_dir_defacl(f) = -1;
    if (f_has_rdev(f)) {
        f_rdev_major(f) = major(rdev);
        f_rdev_minor(f) = minor(rdev);
    }
    flist_expand(list, 1);
    list->files[list->used++] = f;
    return f;
}

// A ramfs mount: a file system without ACLs or user attributes. Empty
// path when mounting is not possible here.
struct plain_fs {
    std::string path;
    explicit plain_fs(const std::string &where)
    {
        mkdir(where.c_str(), 0755);
        if (mount("none", where.c_str(), "ramfs", 0, nullptr) == 0)
            path = where;
    }
    ~plain_fs()
    {
        if (!path.empty())
            umount2(path.c_str(), MNT_DETACH);
    }
};

} // namespace metatest
