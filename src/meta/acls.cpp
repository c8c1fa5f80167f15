/*
 * Keeps file ACLs in step between the two ends of a transfer. It reads them from the system, or
 * from xattr storage under fake-super, into tavro_acl. A sender lists each distinct ACL per type
 * in sent, so a repeat travels as an index. The receiver appends new ACLs to recvd in the same
 * order, so an index names the same ACL on both ends. recv_entry_acl or cache_entry_acl store
 * those indices in file entries, remap_acl_ids can later rewrite ids, and apply_entry_acl compares
 * a file's current ACLs with the wanted ones and writes those that differ.
 */
#include "meta/acls.h"

#include <acl/libacl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "flist/flist.h"
#include "wire/coder.h"
#include "support/exit.h"
#include "support/process.h"
#include "meta/meta_int.h"
#include "meta/sysmeta.h"
#include "meta/xattrs.h"
#include "support/settings.h"
#include "output/log.h"
#include "support/fsops.h"
#include "support/util.h"

using namespace meta_detail;

namespace {

// A received ACL and the system ACL built from it on first use, which
// every later file with the same ACL reuses.
struct acl_duo {
    // The ACL as received or read; later ACLs are compared against it.
    tavro_acl racl;
    // Built lazily by pack_smb_acl inside set_acl and owned by this object, which frees it.
    acl_t sacl = nullptr;

    acl_duo() = default;
    // Takes ownership of the source's system ACL and nulls it there, so only one destructor frees
    // it.
    acl_duo(acl_duo &&o) noexcept : racl(std::move(o.racl)), sacl(o.sacl) { o.sacl = nullptr; }
    acl_duo &operator=(acl_duo &&o) noexcept
    {
        // Swapping hands this object's old system ACL to o, which frees it when it is destroyed.
        std::swap(racl, o.racl);
        std::swap(sacl, o.sacl);
        return *this;
    }
    // A copy would share the system ACL, and both copies would free it.
    acl_duo(const acl_duo &) = delete;
    ~acl_duo() { drop_sacl(); }
    // Also used by remap_acl_ids, so that the system ACL gets rebuilt from the changed ids.
    void drop_sacl()
    {
        if (sacl)
            acl_free(sacl);
        sacl = nullptr;
    }
};

// Every distinct ACL sent, per type, with the place the last search matched.
struct sent_list {
    // Index i goes on the wire as i + 1, so the receiver can look it up in recvd.
    std::vector<tavro_acl> items;
    // The index where the last search matched, or -1 after a miss.
    int pos = -1;
};

// Sender-side lists, indexed by kind_of.
sent_list sent[2];
// Receiver-side lists. Each side appends an ACL only when it is new, so indices agree with sent.
std::vector<acl_duo> recvd[2];

// Default ACLs use slot 1, and every other type uses slot 0.
int kind_of(acl_type_t type)
{
    return type == ACL_TYPE_DEFAULT ? 1 : 0;
}

const char *type_name(acl_type_t type)
{
    return type == ACL_TYPE_DEFAULT ? "ACL_TYPE_DEFAULT" : "ACL_TYPE_ACCESS";
}

// A negative is_root means ACLs are stored as xattrs under XACC_ACL_NAME or XDEF_ACL_NAME rather
// than set as system ACLs.
bool fake_super()
{
    return proc.is_root < 0;
}

// Only the three mode triplets are set, with no mask or names. Example: mode 0754 gives user 7,
// group 5, other 4.
void access_from_mode(tavro_acl &acl, mode_t mode)
{
    acl.clear();
    acl.user_obj = (mode >> 6) & 7;
    acl.group_obj = (mode >> 3) & 7;
    acl.other_obj = mode & 7;
}

// Named users sort before named groups, each by ascending id. Received and locally read ACLs both
// use this order, so equal ACLs compare equal.
bool names_before(const id_access &a, const id_access &b)
{
    bool au = a.access & IDA_USER_BIT, bu = b.access & IDA_USER_BIT;
    if (au != bu)
        return au;
    return a.id < b.id;
}

// Walks backward from pos (or from the last item), wrapping round, and checks each item once.
// Example: with n = 5 and pos = 2 it checks 2, 1, 0, 4, 3. A miss sets pos to -1, so the next
// search starts at the end.
int find_matching_acl(const tavro_acl &acl, sent_list &list)
{
    const int n = (int)list.items.size();
    if (n) {
        const int start = list.pos >= 0 && list.pos < n ? list.pos : n - 1;
        int i = start;
        do {
            if (list.items[i] == acl) {
                list.pos = i;
                return i;
            }
            i = i ? i - 1 : n - 1;
        } while (i != start);
    }
    list.pos = -1;
    return -1;
}

// Sends the index plus one, where 0 means a new ACL follows. A new ACL goes as a flags byte, the
// set fixed entries as varints in the order user, group, mask, other, then a name count with id
// and bits for each name. acl is left empty in both branches.
void send_one_acl(wire_writer &w, tavro_acl &acl, acl_type_t type)
{
    sent_list &list = sent[kind_of(type)];
    int i = find_matching_acl(acl, list);
    w.varint(i + 1);
    if (i >= 0) {
        acl.clear();
        return;
    }
    uint8_t flags = 0;
    if (acl.user_obj != ACL_UNSET)
        flags |= ACLF_USER_OBJ;
    if (acl.group_obj != ACL_UNSET)
        flags |= ACLF_GROUP_OBJ;
    if (acl.mask_obj != ACL_UNSET)
        flags |= ACLF_MASK;
    if (acl.other_obj != ACL_UNSET)
        flags |= ACLF_OTHER;
    if (!acl.names.empty())
        flags |= ACLF_NAMES;
    w.byte(flags);
    for (uint8_t v : {acl.user_obj, acl.group_obj, acl.mask_obj, acl.other_obj}) {
        if (v != ACL_UNSET)
            w.varint(v);
    }
    if (!acl.names.empty()) {
        w.varint((int32_t)acl.names.size());
        for (const id_access &ida : acl.names) {
            const bool user = ida.access & IDA_USER_BIT;
            // Under --numeric-ids no names travel, as for owners.
            const char *name = nullptr;
            if (opt.numeric_ids <= 0)
                name = user ? register_uid((uid_t)ida.id) : register_gid((gid_t)ida.id);
            // The rwx bits sit above two flag bits, which mark a user entry and a following name.
            uint32_t bits = (ida.access & ~IDA_USER_BIT) << 2 | (user ? (uint32_t)IDA_IS_USER : 0u);
            w.varint((int32_t)ida.id);
            // A name travels only under incremental recursion and when one was registered. It is
            // capped at 255 bytes, so its length fits the single byte before it.
            if (flist_inc_recursion() && name) {
                size_t len = strnlen(name, 255);
                w.varint((int32_t)(bits | IDA_NAME_FOLLOWS));
                w.byte((uint8_t)len);
                w.bytes(name, len);
            } else {
                w.varint((int32_t)bits);
            }
        }
    }
    // Moving it into the list lets later equal ACLs go as an index only.
    list.items.push_back(std::move(acl));
    acl.clear();
}

// One access value of a new ACL; names carry two flag bits below the rwx.
int recv_acl_access(wire_reader &r, bool name, uint32_t *out)
{
    int32_t v = r.varint();
    if (r.error())
        return r.error();
    // A fake-super receiver only stores what it gets.
    if (!fake_super() && (uint32_t)v >= (name ? 32u : 8u)) {
        return r.fail(FLR_BAD_META, XC_STREAMIO, "recv_acl_access: value out of range: %x\n", (unsigned)v);
    }
    *out = (uint32_t)v;
    return FLR_OK;
}

int recv_ida_entries(wire_reader &r, tavro_acl &acl, uint32_t *access_or)
{
    int32_t count = r.varint();
    if (r.error())
        return r.error();
    // The count is bounded before any entry is read, so MAX_ACL_NAMES caps the work done and
    // memory used.
    if (count < 0 || count > MAX_ACL_NAMES) {
        return r.fail(FLR_BAD_META, XC_STREAMIO, "recv_ida_entries: invalid number of names %d [%s]\n", count,
                      role_name());
    }
    for (int32_t i = 0; i < count; i++) {
        uint32_t id = (uint32_t)r.varint();
        uint32_t bits;
        if (int e = recv_acl_access(r, true, &bits))
            return e;
        const bool user = bits & IDA_IS_USER;
        if (bits & IDA_NAME_FOLLOWS) {
            char name[256];
            int len = r.byte();
            r.bytes(name, (size_t)len);
            if (r.error())
                return r.error();
            name[len] = '\0';
            // Every name becomes a map entry for the rest of the run.
            if (!charge(r, 64 + (size_t)len))
                return FLR_TOO_BIG;
            // With numeric_ids negative, the id is recorded with an empty name.
            const char *use = opt.numeric_ids < 0 ? "" : name;
            id = user ? add_uid_name(id, use) : add_gid_name(id, use, nullptr);
        } else if (flist_inc_recursion()) {
            if (user) {
                if (proc.is_root && opt.numeric_ids <= 0)
                    id = map_uid(id);
            } else if (!proc.is_root || opt.numeric_ids <= 0) {
                id = map_gid(id, nullptr);
            }
        }
        // Shifting drops the two flag bits, leaving rwx.
        uint32_t access = bits >> 2;
        *access_or |= access;
        acl.names.push_back({id, access | (user ? IDA_USER_BIT : 0)});
    }
    return FLR_OK;
}

// A new ACL or the number of one received before; *ndx gets its index.
int recv_one_acl(wire_reader &r, acl_type_t type, int32_t *ndx)
{
    std::vector<acl_duo> &list = recvd[kind_of(type)];
    int32_t k = r.varint();
    if (r.error())
        return r.error();
    // k is 0 for a new ACL, or the 1-based index of one already received, so it may equal the list
    // size.
    if (k < 0 || k > (int32_t)list.size()) {
        return r.fail(FLR_BAD_META, XC_STREAMIO, "recv_acl_index: %s ACL index %d > %d\n", type_name(type), k,
                      (int)list.size());
    }
    if (k > 0) {
        *ndx = k - 1;
        return FLR_OK;
    }
    acl_duo duo;
    tavro_acl &acl = duo.racl;
    uint8_t flags = r.byte();
    if (r.error())
        return r.error();
    uint8_t *slots[] = {&acl.user_obj, &acl.group_obj, &acl.mask_obj, &acl.other_obj};
    const uint8_t bits[] = {ACLF_USER_OBJ, ACLF_GROUP_OBJ, ACLF_MASK, ACLF_OTHER};
    for (int i = 0; i < 4; i++) {
        if (!(flags & bits[i]))
            continue;
        uint32_t v;
        if (int e = recv_acl_access(r, false, &v))
            return e;
        *slots[i] = (uint8_t)v;
    }
    uint32_t access_or = 0;
    if (flags & ACLF_NAMES) {
        if (int e = recv_ida_entries(r, acl, &access_or))
            return e;
    }
    // Example: with no names, group 7 and mask 5, group becomes 5 and the mask is unset. With
    // names r-- and -w- and group 1 but no mask, the mask becomes 4|2|1 = 7.
    if (acl.names.empty()) {
        // Without names a mask only narrows the group entry.
        if (acl.mask_obj != ACL_UNSET) {
            if (acl.group_obj != ACL_UNSET)
                acl.group_obj &= acl.mask_obj;
            acl.mask_obj = ACL_UNSET;
        }
    } else if (acl.mask_obj == ACL_UNSET) {
        acl.mask_obj = (uint8_t)((access_or | acl.group_obj) & 0x7f);
    }
    // The order the local reader gives, so that equal ACLs compare equal.
    std::stable_sort(acl.names.begin(), acl.names.end(), names_before);
    // Counts the duo and its names against the same limit as the names.
    if (!charge(r, sizeof(acl_duo) + acl.names.size() * sizeof(id_access)))
        return FLR_TOO_BIG;
    // The new index is the list position, matching the sender's list.
    list.push_back(std::move(duo));
    *ndx = (int32_t)list.size() - 1;
    return FLR_OK;
}

// Used for entries read locally rather than received. It searches from the newest entry, and on a
// miss it moves acl in and leaves it empty. It returns the index either way.
int find_or_add_received(tavro_acl &acl, acl_type_t type)
{
    std::vector<acl_duo> &list = recvd[kind_of(type)];
    for (size_t i = list.size(); i-- > 0;) {
        if (list[i].racl == acl)
            return (int)i;
    }
    acl_duo duo;
    duo.racl = std::move(acl);
    acl.clear();
    list.push_back(std::move(duo));
    return (int)list.size() - 1;
}

bool store_access_in_entry(uint32_t access, acl_entry_t entry)
{
    acl_permset_t ps;
    // Clears the permission set, adds read for 4, write for 2 and execute for 1, and writes the
    // set back. The first failure stops the chain.
    if (acl_get_permset(entry, &ps) < 0 || acl_clear_perms(ps) < 0 ||
        ((access & 4) && acl_add_perm(ps, ACL_READ) < 0) ||
        ((access & 2) && acl_add_perm(ps, ACL_WRITE) < 0) ||
        ((access & 1) && acl_add_perm(ps, ACL_EXECUTE) < 0) || acl_set_permset(entry, ps) < 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "store_access_in_entry sys_acl_set_access_bits()");
        return false;
    }
    return true;
}

bool pack_smb_acl(acl_t *out, const tavro_acl &racl)
{
    const bool has_mask = racl.mask_obj != ACL_UNSET;
    // Room for the names plus user, group and other, and one more when there is a mask.
    acl_t a = acl_init((int)racl.names.size() + 3 + (has_mask ? 1 : 0));
    if (!a) {
        emit_sys_msg(MC_ERROR_XFER, errno, "pack_smb_acl: sys_acl_init()");
        return false;
    }
    const char *failed = nullptr;
    // After the first failure later adds do nothing, and failed names the step that broke.
    auto add = [&](acl_tag_t tag, uint32_t access, const uint32_t *id) {
        if (failed)
            return;
        acl_entry_t e;
        if (acl_create_entry(&a, &e) < 0) {
            failed = "sys_acl_create_entry";
            return;
        }
        if (acl_set_tag_type(e, tag) < 0 || (id && acl_set_qualifier(e, id) < 0) ||
            !store_access_in_entry(access & 7, e))
            failed = "sys_acl_set_info";
    };
    // Entries are added in the order: owner, named users, group, named groups, mask, other.
    add(ACL_USER_OBJ, racl.user_obj, nullptr);
    for (const id_access &ida : racl.names) {
        if (ida.access & IDA_USER_BIT)
            add(ACL_USER, ida.access, &ida.id);
    }
    add(ACL_GROUP_OBJ, racl.group_obj, nullptr);
    for (const id_access &ida : racl.names) {
        if (!(ida.access & IDA_USER_BIT))
            add(ACL_GROUP, ida.access, &ida.id);
    }
    if (has_mask)
        add(ACL_MASK, racl.mask_obj, nullptr);
    add(ACL_OTHER, racl.other_obj, nullptr);
    // On failure the partial ACL is freed and *out is left untouched.
    if (failed) {
        emit_sys_msg(MC_ERROR_XFER, errno, "pack_smb_acl %s()", failed);
        acl_free(a);
        return false;
    }
    *out = a;
    return true;
}

// Writes the mode's permission bits into the owner, group (when the ACL
// leaves it to the mode), mask and other entries. While a set-id bit is
// being removed (or a directory gains its sticky bit), group and other get
// nothing until the mode change that follows.
bool change_sacl_perms(acl_t sacl, const tavro_acl &racl, mode_t old_mode, mode_t new_mode, mode_t *written)
{
    mode_t perms = new_mode;
    // Example: a file going from 04755 to 0755 loses set-uid, so perms becomes 0700. A directory
    // going from 0777 to 01777 gains sticky, so perms becomes 01700.
    if (S_ISDIR(new_mode) ? (new_mode & S_ISVTX) && !(old_mode & S_ISVTX)
                          : (old_mode & (S_ISUID | S_ISGID) & ~new_mode) != 0)
        perms = new_mode & ~(mode_t)077;
    acl_entry_t e;
    int rc;
    for (rc = acl_get_entry(sacl, ACL_FIRST_ENTRY, &e); rc == 1;
         rc = acl_get_entry(sacl, ACL_NEXT_ENTRY, &e)) {
        acl_tag_t tag;
        if (acl_get_tag_type(e, &tag) < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "change_sacl_perms: %s()", "sys_acl_get_tag_type");
            return false;
        }
        bool ok = true;
        // The cached system ACL is changed in place. The owner, mask and other entries are
        // rewritten on every call, so values from an earlier file don't carry over.
        if (tag == ACL_USER_OBJ)
            ok = store_access_in_entry((perms >> 6) & 7, e);
        else if (tag == ACL_GROUP_OBJ && racl.group_obj == ACL_UNSET)
            ok = store_access_in_entry((perms >> 3) & 7, e);
        else if (tag == ACL_MASK)
            ok = store_access_in_entry((perms >> 3) & 7, e);
        else if (tag == ACL_OTHER)
            ok = store_access_in_entry(perms & 7, e);
        if (!ok)
            return false;
    }
    if (rc < 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "change_sacl_perms: %s()", "sys_acl_get_entry");
        return false;
    }
    *written = perms;
    return true;
}

int set_acl(const char *path, acl_duo &duo, acl_type_t type, struct stat *st, mode_t new_mode)
{
    // A default ACL with no owner entry means "no default ACL", so it is removed. Under fake-super
    // a missing xattr (ENODATA) is not an error.
    const char *xname = type == ACL_TYPE_DEFAULT ? XDEF_ACL_NAME : XACC_ACL_NAME;
    if (type == ACL_TYPE_DEFAULT && duo.racl.user_obj == ACL_UNSET) {
        int ret = fake_super() ? sys_lremovexattr(path, xname) : sys_acl_delete_def_file(path);
        if (ret < 0 && !(fake_super() && errno == ENODATA)) {
            emit_sys_msg(MC_ERROR_XFER, errno, "set_acl: sys_acl_delete_def_file(%s)", full_fname(path));
            return -1;
        }
        return 0;
    }
    if (fake_super()) {
        std::vector<char> bytes = acl_storage_bytes(duo.racl);
        if (sys_lsetxattr(path, xname, bytes.data(), bytes.size()) < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "set_xattr_acl: lsetxattr(\"%s\",\"%s\") failed",
                         full_fname(path), xname);
            return -1;
        }
        return 0;
    }
    // Built once per duo and reused by every later file that has the same ACL.
    if (!duo.sacl && !pack_smb_acl(&duo.sacl, duo.racl))
        return -1;
    mode_t written = new_mode;
    if (type == ACL_TYPE_ACCESS &&
        !change_sacl_perms(duo.sacl, duo.racl, st ? st->st_mode : new_mode, new_mode, &written))
        return 0;
    if (sys_acl_set_file(path, type, duo.sacl) < 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "set_acl: sys_acl_set_file(%s, %s)", full_fname(path),
                     type_name(type));
        return -1;
    }
    if (type == ACL_TYPE_ACCESS && st)
        st->st_mode = (st->st_mode & ~(mode_t)ACCESSPERMS) | (written & ACCESSPERMS);
    return 0;
}

// The access ACL that comes over the wire leaves to the mode what the mode
// says, so only the parts it carries are compared.
bool access_differs(const tavro_acl &want, const tavro_acl &have, mode_t entry_mode)
{
    // What fake-super stored is exactly what arrived.
    if (fake_super())
        return !(want == have);
    // The owner and other entries are not compared, since the mode carries them. Mask presence
    // must match, then the group entry if there is a mask, then the names.
    const bool wm = want.mask_obj != ACL_UNSET, hm = have.mask_obj != ACL_UNSET;
    if (wm != hm)
        return true;
    if (wm) {
        // An unset group means the mode's group bits. Example: entry_mode 0750 gives 5.
        uint8_t wg = want.group_obj == ACL_UNSET ? (uint8_t)((entry_mode >> 3) & 7) : want.group_obj;
        if (wg != have.group_obj)
            return true;
    }
    return want.names != have.names;
}

} // namespace

// ---------------------------------------------------------------------------
// Reading.

std::vector<char> acl_storage_bytes(const tavro_acl &acl)
{
    // Four 32-bit words for the fixed entries, then an id word and an access word for each name,
    // in native byte order. Two names make 16 + 2 × 8 = 32 bytes.
    std::vector<uint32_t> words{acl.user_obj, acl.group_obj, acl.mask_obj, acl.other_obj};
    for (const id_access &ida : acl.names) {
        words.push_back(ida.id);
        words.push_back(ida.access);
    }
    std::vector<char> out(words.size() * 4);
    memcpy(out.data(), words.data(), out.size());
    return out;
}

bool acl_from_storage(const char *data, size_t len, tavro_acl &acl)
{
    acl.clear();
    // Anything shorter than the four fixed words, or not ending on a whole id/access pair, is
    // rejected.
    if (len < 16 || len % 8)
        return false;
    uint32_t w[4];
    memcpy(w, data, sizeof w);
    acl.user_obj = (uint8_t)w[0];
    acl.group_obj = (uint8_t)w[1];
    acl.mask_obj = (uint8_t)w[2];
    acl.other_obj = (uint8_t)w[3];
    for (size_t off = 16; off < len; off += 8) {
        id_access ida;
        memcpy(&ida.id, data + off, 4);
        memcpy(&ida.access, data + off + 4, 4);
        acl.names.push_back(ida);
    }
    return true;
}

// Each fixed entry is taken once, and duplicates or unknown tags only warn. Names are sorted with
// names_before so they compare equal to received ones.
bool unpack_smb_acl(acl_t sacl, tavro_acl &acl)
{
    acl.clear();
    std::vector<id_access> names;
    acl_entry_t e;
    int rc;
    for (rc = acl_get_entry(sacl, ACL_FIRST_ENTRY, &e); rc == 1;
         rc = acl_get_entry(sacl, ACL_NEXT_ENTRY, &e)) {
        acl_tag_t tag;
        acl_permset_t ps;
        if (acl_get_tag_type(e, &tag) < 0 || acl_get_permset(e, &ps) < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "unpack_smb_acl: %s()", "sys_acl_get_info");
            acl.clear();
            return false;
        }
        uint32_t access = (acl_get_perm(ps, ACL_READ) == 1 ? 4 : 0) |
                          (acl_get_perm(ps, ACL_WRITE) == 1 ? 2 : 0) |
                          (acl_get_perm(ps, ACL_EXECUTE) == 1 ? 1 : 0);
        uint8_t *fixed = nullptr;
        const char *what = nullptr;
        switch (tag) {
        case ACL_USER_OBJ:
            fixed = &acl.user_obj, what = "USER_OBJ";
            break;
        case ACL_GROUP_OBJ:
            fixed = &acl.group_obj, what = "GROUP_OBJ";
            break;
        case ACL_MASK:
            fixed = &acl.mask_obj, what = "MASK";
            break;
        case ACL_OTHER:
            fixed = &acl.other_obj, what = "OTHER";
            break;
        case ACL_USER:
        case ACL_GROUP: {
            void *q = acl_get_qualifier(e);
            if (!q) {
                emit_sys_msg(MC_ERROR_XFER, errno, "unpack_smb_acl: %s()", "sys_acl_get_info");
                acl.clear();
                return false;
            }
            uint32_t id = *static_cast<id_t *>(q);
            // The qualifier is freed once the id has been copied out.
            acl_free(q);
            names.push_back({id, access | (tag == ACL_USER ? IDA_USER_BIT : 0)});
            continue;
        }
        default:
            emit_msg(MC_WARNING, "unpack_smb_acl: warning: entry with unrecognized tag type ignored\n");
            continue;
        }
        if (*fixed != ACL_UNSET)
            emit_msg(MC_WARNING, "unpack_smb_acl: warning: duplicate %s entry ignored\n", what);
        else
            *fixed = (uint8_t)access;
    }
    if (rc < 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "unpack_smb_acl: %s()", "sys_acl_get_entry");
        acl.clear();
        return false;
    }
    std::sort(names.begin(), names.end(), names_before);
    acl.names = std::move(names);
    return true;
}

// Returns 0 with acl filled, or left empty when there is none, and -1 on error. Under fake-super a
// missing xattr gives an empty ACL.
int get_tavro_acl(const char *path, acl_type_t type, tavro_acl &acl, mode_t mode)
{
    acl.clear();
    if (fake_super()) {
        size_t len = 0;
        std::unique_ptr<char[]> data =
            get_xattr_data(path, type == ACL_TYPE_DEFAULT ? XDEF_ACL_NAME : XACC_ACL_NAME, &len, true);
        if (!data)
            return 0;
        return acl_from_storage(data.get(), len, acl) ? 0 : -1;
    }
    // Most files have no ACL of their own: then the access ACL is what the
    // mode says (as the library would build it) and there is no default
    // ACL, which one look at the attribute that holds it tells.
    if (sys_lgetxattr(path, type == ACL_TYPE_DEFAULT ? "system.posix_acl_default" : "system.posix_acl_access",
                      nullptr, 0) < 0 &&
        errno == ENODATA) {
        if (type == ACL_TYPE_ACCESS)
            access_from_mode(acl, mode);
        return 0;
    }
    acl_t sacl = sys_acl_get_file(path, type);
    if (sacl) {
        bool ok = unpack_smb_acl(sacl, acl);
        acl_free(sacl);
        return ok ? 0 : -1;
    }
    // Errors that mean the system has no ACL support count as "no ACL".
    if (no_acl_syscall_error(errno)) {
        if (type == ACL_TYPE_ACCESS)
            access_from_mode(acl, mode);
        return 0;
    }
    emit_sys_msg(MC_ERROR_XFER, errno, "get_acl: sys_acl_get_file(%s, %s)", full_fname(path),
                 type_name(type));
    return -1;
}

// The access ACL is always read, and the default ACL only for directories. On failure sx is
// cleared, so no half-filled result remains.
int get_acl(const char *path, mode_t mode, acl_stat &sx)
{
    sx.clear();
    if (get_tavro_acl(path, ACL_TYPE_ACCESS, sx.acc, mode) < 0)
        return -1;
    sx.have_acc = true;
    if (S_ISDIR(mode)) {
        if (get_tavro_acl(path, ACL_TYPE_DEFAULT, sx.def, mode) < 0) {
            sx.clear();
            return -1;
        }
        sx.have_def = true;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The wire.

void send_entry_acl(wire_writer &w, acl_stat &sx, mode_t mode)
{
    // Strips what the mode conveys. Owner and other always go. Without a mask the group goes too.
    // With a mask, the group goes only when it equals the mask, and the mask goes always. Example:
    // group 7 and mask 5 send group 7 and no mask, and the receiver rebuilds the mask from the
    // names.
    tavro_acl &acc = sx.acc;
    if (!sx.have_acc)
        access_from_mode(acc, mode);
    // What the mode carries does not travel twice.
    acc.user_obj = ACL_UNSET;
    acc.other_obj = ACL_UNSET;
    if (acc.mask_obj == ACL_UNSET) {
        acc.group_obj = ACL_UNSET;
    } else {
        if (acc.group_obj == acc.mask_obj)
            acc.group_obj = ACL_UNSET;
        acc.mask_obj = ACL_UNSET;
    }
    send_one_acl(w, acc, ACL_TYPE_ACCESS);
    if (S_ISDIR(mode)) {
        // An absent default ACL is sent empty, which set_acl treats as removing any default ACL.
        if (!sx.have_def)
            sx.def.clear();
        send_one_acl(w, sx.def, ACL_TYPE_DEFAULT);
    }
    // Both ACLs were consumed by send_one_acl.
    sx.clear();
}

// Must read in the sender's order: access first, then default for directories. The access index is
// stored only when acls_ndx is set.
int recv_entry_acl(wire_reader &r, file_entry *file)
{
    int32_t ndx;
    if (int e = recv_one_acl(r, ACL_TYPE_ACCESS, &ndx))
        return e;
    if (acls_ndx)
        f_acl(file) = ndx;
    if (S_ISDIR(file->mode)) {
        if (int e = recv_one_acl(r, ACL_TYPE_DEFAULT, &ndx))
            return e;
        f_dir_defacl(file) = ndx;
    }
    return FLR_OK;
}

// Runs over every received ACL in both lists. It re-sorts the names because new ids can change
// their order, and drops cached system ACLs so set_acl rebuilds them with the new ids.
void remap_acl_ids()
{
    for (auto &list : recvd) {
        for (acl_duo &duo : list) {
            for (id_access &ida : duo.racl.names) {
                if (ida.access & IDA_USER_BIT)
                    ida.id = map_uid(ida.id);
                else
                    ida.id = map_gid(ida.id, nullptr);
            }
            std::stable_sort(duo.racl.names.begin(), duo.racl.names.end(), names_before);
            duo.drop_sacl();
        }
    }
}

// A missing ACL is recorded as index -1, which apply_entry_acl skips.
void cache_entry_acl(file_entry *file, acl_stat &sx)
{
    if (acls_ndx)
        f_acl(file) = sx.have_acc ? find_or_add_received(sx.acc, ACL_TYPE_ACCESS) : -1;
    if (S_ISDIR(file->mode) && opt.preserve_acls)
        f_dir_defacl(file) = sx.have_def ? find_or_add_received(sx.def, ACL_TYPE_DEFAULT) : -1;
    sx.clear();
}

// Counts distinct ACLs in the sender's or receiver's list of that type.
int acl_list_size(bool sender_side, acl_type_t type)
{
    int k = kind_of(type);
    return sender_side ? (int)sent[k].items.size() : (int)recvd[k].size();
}

// Empties both lists of both types and resets each search position.
void acl_lists_reset()
{
    for (int k = 0; k < 2; k++) {
        sent[k] = sent_list();
        recvd[k].clear();
    }
}

// ---------------------------------------------------------------------------
// Comparing and applying.

int apply_entry_acl(const char *path, file_entry *file, const acl_stat *cur, struct stat *st, mode_t new_mode)
{
    // Returns 1 when nothing differs, 0 when something differed (and was written unless dry_run is
    // set or path is null), and -1 when writing failed.
    if (!opt.dry_run && (read_only || opt.list_only)) {
        errno = EROFS;
        return -1;
    }
    int result = 1;
    const int32_t ai = acls_ndx ? f_acl(file) : -1;
    // Indices that are negative or past the list are ignored.
    if (ai >= 0 && ai < (int32_t)recvd[0].size()) {
        acl_duo &want = recvd[0][ai];
        if (!cur || !cur->have_acc || access_differs(want.racl, cur->acc, file->mode)) {
            result = 0;
            if (path && !opt.dry_run && set_acl(path, want, ACL_TYPE_ACCESS, st, new_mode) < 0)
                result = -1;
        }
    }
    if (S_ISDIR(file->mode) && opt.preserve_acls) {
        const int32_t di = f_dir_defacl(file);
        if (di >= 0 && di < (int32_t)recvd[1].size()) {
            acl_duo &want = recvd[1][di];
            if (!cur || !cur->have_def || !(want.racl == cur->def)) {
                // A -1 from the access ACL is kept.
                if (result > 0)
                    result = 0;
                if (path && !opt.dry_run && set_acl(path, want, ACL_TYPE_DEFAULT, st, new_mode) < 0)
                    result = -1;
            }
        }
    }
    return result;
}

mode_t default_perms_for_dir(const char *dir)
{
    // The umask-based value is returned whenever the default ACL can't be read or has no owner
    // entry.
    mode_t perms = ACCESSPERMS & ~proc.saved_umask;
    if (!dir)
        dir = ".";
    acl_t sacl = sys_acl_get_file(dir, ACL_TYPE_DEFAULT);
    if (!sacl) {
        int e = errno;
        // Under dry_run the directory may not exist yet, so ENOENT falls back without a warning.
        if (no_acl_syscall_error(e) || (e == ENOENT && opt.dry_run))
            return perms;
        emit_msg(MC_WARNING, "default_perms_for_dir: sys_acl_get_file(%s, %s): %s, falling back on umask\n",
                 dir, "ACL_TYPE_DEFAULT", strerror(e));
        return perms;
    }
    tavro_acl acl;
    bool ok = unpack_smb_acl(sacl, acl);
    acl_free(sacl);
    if (!ok) {
        emit_msg(MC_WARNING, "default_perms_for_dir: unpack_smb_acl failed, falling back on umask\n");
        return perms;
    }
    if (acl.user_obj != ACL_UNSET) {
        // The mask, when present, limits the group bits. Example: owner 7, mask 5, other 0 gives
        // 0750.
        uint8_t g = acl.mask_obj != ACL_UNSET ? acl.mask_obj : acl.group_obj;
        perms = (mode_t)((acl.user_obj & 7) << 6 | (g & 7) << 3 | (acl.other_obj & 7));
        if (opt.verbose >= 3)
            emit_msg(MC_INFO, "got ACL-based default perms %o for directory %s\n", (unsigned)perms, dir);
    }
    return perms;
}
