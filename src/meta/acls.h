// Access control lists: the record the transfer works with, reading it from a
// file (or, under --fake-super, from the file's xattrs), its wire form with
// one reference list per type so that an ACL already sent costs one number,
// and comparing and applying it on the receiving side.
#pragma once
#include "wire/coder.h"
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

struct file_entry;

// One of the four fixed entries not present.
constexpr uint8_t ACL_UNSET = 0x80;
// In id_access::access: the id names a user (else a group).
constexpr uint32_t IDA_USER_BIT = 0x80000000u;

// Wire flags of a new ACL, and the two low bits of a named entry's value
// (access << 2 | flags).
enum : uint8_t {
    ACLF_USER_OBJ = 0x01,
    ACLF_GROUP_OBJ = 0x02,
    ACLF_MASK = 0x04,
    ACLF_OTHER = 0x08,
    ACLF_NAMES = 0x10,
};
enum : uint32_t {
    IDA_NAME_FOLLOWS = 0x1,
    IDA_IS_USER = 0x2,
};

// Largest number of named entries accepted from a peer: a system ACL is
// stored in one attribute value of at most 64 KiB, 8 bytes per entry.
constexpr int MAX_ACL_NAMES = 8191;

struct id_access {
    uint32_t id;
    uint32_t access; // rwx in the low 3 bits, IDA_USER_BIT for a named user
    bool operator==(const id_access &) const = default;
};

// Named users (by id, unsigned) before named groups (by id); the four fixed
// entries are rwx bits or ACL_UNSET.
struct tavro_acl {
    std::vector<id_access> names;
    uint8_t user_obj = ACL_UNSET, group_obj = ACL_UNSET, mask_obj = ACL_UNSET, other_obj = ACL_UNSET;

    bool operator==(const tavro_acl &) const = default;
    void clear()
    {
        names.clear();
        user_obj = group_obj = mask_obj = other_obj = ACL_UNSET;
    }
};

// A file's ACLs as they are now (the ACL part of a status record).
struct acl_stat {
    tavro_acl acc, def;
    bool have_acc = false, have_def = false;
    void clear()
    {
        acc.clear();
        def.clear();
        have_acc = have_def = false;
    }
};

// ---- reading ----
// One ACL of path into acl (0), or -1 (reported). On a file system without
// ACLs an access ACL is made from mode and a default ACL stays empty.
int get_tavro_acl(const char *path, acl_type_t type, tavro_acl &acl, mode_t mode);
// The access ACL and, for a directory, the default ACL; -1 leaves sx empty.
int get_acl(const char *path, mode_t mode, acl_stat &sx);
bool unpack_smb_acl(acl_t sacl, tavro_acl &acl);
// The storage form under --fake-super ("user.tavro.%aacl"/"%dacl").
std::vector<char> acl_storage_bytes(const tavro_acl &acl);
bool acl_from_storage(const char *data, size_t len, tavro_acl &acl);

// ---- the wire (after a file-list entry that is not a symlink) ----
// Sender: the access ACL reduced to what the mode does not say, and for a
// directory its default ACL. sx is emptied (the lists keep new ACLs).
void send_entry_acl(wire_writer &w, acl_stat &sx, mode_t mode);
// Receiving side: the entry's ACL slots. 0, or an error code of the file-list
// reader (FLR_*) with the message emitted; r.error() when the input ended.
int recv_entry_acl(wire_reader &r, file_entry *file);
// After the user and group names arrived as lists: named ids mapped to the
// local ids of the same names.
void remap_acl_ids();
// A locally read ACL into the receive-side lists and the entry's slots.
void cache_entry_acl(file_entry *file, acl_stat &sx);
// Number of ACLs held per type (tests); forget them all (tests, fuzzing).
int acl_list_size(bool sender_side, acl_type_t type);
void acl_lists_reset();

// ---- comparing and applying ----
// Brings path's ACLs in line with the entry: 1 unchanged, 0 changed (or
// would change), -1 error (reported). cur is what path has now, null when it
// could not be read; a null path only compares. new_mode is the mode the
// file gets; st (may be null) receives the permission bits the access ACL
// now grants.
int apply_entry_acl(const char *path, file_entry *file, const acl_stat *cur, struct stat *st,
                    mode_t new_mode);
// Permission bits of a new file in dir ("." when null) when permissions are
// not preserved: its default ACL's, else 0777 minus the start umask.
mode_t default_perms_for_dir(const char *dir);
