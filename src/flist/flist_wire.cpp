// Coding of file-list entries on the wire, in both directions, and the
// reading of whole lists.
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/filter.h"
#include "flist/flist.h"
#include "flist/flist_int.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/chmod.h"
#include "support/pool.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/msgs.h"

// Codes file-list entries to the wire and decodes them back, keeping both sides' "same as the
// previous entry" memory in flist_tx and flist_rx. An entry is sent as a flags word, then a name
// that shares a prefix with the previous name, then only the attributes the flags do not mark as
// repeated. The receiving path splits one entry into steps in wire order: name, hard-link
// reference, attributes, group and checksum, then storing. decode_list loops over entries until a
// zero flags byte, then reads the trailer and seals or remaps the list. The stream readers end the
// run on any refused value, while recv_file_list_from_buffer returns the error instead.
flist_send_state flist_tx;
flist_recv_state flist_rx;
flist_meta_hooks flist_acl_xattr;
flist_xfer_extra flist_scratch;
// Set once the end-of-lists marker is seen; after that, receiver_flist_marker and
// gen_recv_dir_flist refuse any further list.
int flist_eof;
static int dirs_transmitted; // directories coded so far (protocol 30)

// Destroys and rebuilds both coding states in place, so the previous-entry memory and the
// hard-link maps start empty. Both peers must reset at the same point, or "same as before" flags
// would refer to different values.
void flist_reset_coding()
{
    flist_tx.~flist_send_state();
    new (&flist_tx) flist_send_state();
    flist_rx.~flist_recv_state();
    new (&flist_rx) flist_recv_state();
    dirs_transmitted = 0;
}

// ---------------------------------------------------------------------------
// Sending.

int flist_sum_len()
{
    // Before protocol 21 only two checksum bytes go on the wire; the receiver pads the rest with
    // zeros.
    return opt.proto_version < 21 ? 2 : FLIST_SUM_LEN;
}

namespace {

// Device numbers are coded only for character and block devices under preserve_devices, and for
// sockets and FIFOs under preserve_specials; every other mode gets none.
bool devspec_wanted(unsigned mode)
{
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return opt.preserve_devices;
    if (S_ISSOCK(mode) || S_ISFIFO(mode))
        return opt.preserve_specials;
    return false;
}

int sum_wire_len()
{
    return flist_sum_len();
}

// Owner or group of one entry: the "same as before" flag, or the new id
// remembered in `last`; returns the name to send behind the entry (only under
// incremental recursion, where no name list follows the file list).
template <class Id> const char *owner_xflags(int preserve, uint32_t id, uint32_t &last, bool have_prev,
                                             const char *(*register_id)(Id), int same_flag, int name_flag,
                                             int &xflags)
{
    // have_prev is false until some name has been sent (lastname still empty), so the first entry
    // always carries its id even if it matches the initial `last`.
    if (!preserve || (id == last && have_prev)) {
        xflags |= same_flag;
        return nullptr;
    }
    last = id;
    // Under numeric ids no name is looked up or sent.
    if (opt.numeric_ids > 0)
        return nullptr;
    const char *name = register_id((Id)id);
    if (!flist_inc_recursion() || !name)
        return nullptr;
    xflags |= name_flag;
    return name;
}

// Before protocol 28, with hard links preserved, every regular file carries device and inode; from
// 28 on, only entries the caller marked with has_hlink do.
bool has_hlink_data(unsigned mode, const flist_xfer_extra &x)
{
    if (!opt.preserve_hard_links)
        return false;
    if (opt.proto_version < 28)
        return S_ISREG(mode);
    return x.has_hlink;
}

} // namespace

// Builds the flags from comparisons with flist_tx, writes flags, name and the fields the flags do
// not suppress, and then updates lastname so the next entry can share its prefix. The receiver's
// decode_entry reads the same fields in the same order and keeps the same state, so any change
// here needs the matching change there.
int encode_entry(wire_writer &w, file_list *list, file_entry *file, const flist_xfer_extra &x)
{
    flist_send_state &st = flist_tx;
    const int proto = opt.proto_version;
    const unsigned mode = file->mode;
    char fname[MAXPATHLEN_FLIST];
    entry_path(file, fname);

    int xflags;
    // From protocol 30, directories say whether their contents follow; one without contents
    // carries XF_TOP_DIR only when it is an implied directory.
    if (S_ISDIR(mode) && proto >= 30) {
        if (file->flags & FE_CONTENT_DIR)
            xflags = file->flags & FE_TOP_DIR;
        else
            xflags = XF_NO_CONTENT_DIR | ((file->flags & FE_IMPLIED_DIR) ? XF_TOP_DIR : 0);
        dirs_transmitted++;
    } else {
        xflags = file->flags & FE_TOP_DIR;
    }

    // The mode is sent only when it differs from the previous entry's; a run of regular files with
    // equal modes costs no mode bytes.
    if (mode == st.mode)
        xflags |= XF_SAME_MODE;
    else
        st.mode = mode;

    const bool devspec = devspec_wanted(mode);
    if (devspec) {
        // Before protocol 28 the whole device number is compared with the previous one; later only
        // the major is, and the minor is always sent.
        if (proto < 28) {
            if (x.rdev == st.rdev)
                xflags |= XF_SAME_RDEV_OLD;
            else
                st.rdev = x.rdev;
        } else {
            st.rdev = x.rdev;
            uint32_t maj = major(x.rdev);
            if (maj == st.rdev_major)
                xflags |= XF_SAME_RDEV_MAJOR;
            else
                st.rdev_major = maj;
            // Below protocol 30 a minor of 255 or less fits in one byte, which XF_RDEV_MINOR_8
            // announces; for example minor 3 takes one byte, minor 300 takes four.
            if (proto < 30 && minor(x.rdev) <= 0xFF)
                xflags |= XF_RDEV_MINOR_8;
        }
    } else if (proto < 28) {
        // Before protocol 28 a non-device entry clears the remembered device, so the next device
        // compares against 0; decode_rdev_and_link clears it on the same entries.
        st.rdev = 0;
    }

    // A nonempty lastname shows that an earlier entry was sent, which is when "same owner" may be
    // used.
    const char *user_name = owner_xflags(opt.preserve_uid, f_owner(file), st.uid, *st.lastname, register_uid,
                                         XF_SAME_UID, XF_USER_NAME_FOLLOWS, xflags);
    const char *group_name = owner_xflags(opt.preserve_gid, f_group(file), st.gid, *st.lastname, register_gid,
                                          XF_SAME_GID, XF_GROUP_NAME_FOLLOWS, xflags);

    if (file->modtime == st.modtime)
        xflags |= XF_SAME_TIME;
    else
        st.modtime = file->modtime;

    const bool hl = has_hlink_data(mode, x);
    int32_t first_ndx = -1;
    if (hl) {
        if (proto >= 30) {
            // The key is the device and inode pair. The value is the first entry's list index plus
            // one, so a new group is told apart from one already seen.
            auto [it, fresh] = st.hlinks.try_emplace({x.hl_dev, x.hl_ino}, 0);
            if (fresh) {
                // The index this entry will get once appended: ndx_start plus the entries already
                // used. For example, with ndx_start 1 and used 4 the entry is 5, stored as 6.
                it->second = list->ndx_start + list->used + 1;
                xflags |= XF_HLINK_FIRST;
            } else {
                first_ndx = it->second - 1;
            }
        } else if (x.hl_dev == st.hl_dev) {
            if (proto >= 28)
                xflags |= XF_SAME_DEV;
        } else {
            st.hl_dev = x.hl_dev;
        }
        xflags |= XF_HLINKED;
    }

    int len = (int)strlen(fname);
    int l1 = 0;
    // The shared prefix is capped at 255 because it goes out as one byte. For example, after
    // "dir/a.txt" the name "dir/b.txt" shares 4 bytes and sends 5.
    if (*st.lastname) {
        while (l1 < 255 && fname[l1] && fname[l1] == st.lastname[l1])
            l1++;
    }
    int l2 = len - l1;
    if (l1 > 0)
        xflags |= XF_SAME_NAME;
    // A suffix longer than 255 bytes needs the long length form: a varint from protocol 30, a
    // 32-bit integer before.
    if (l2 > 255)
        xflags |= XF_LONG_NAME;

    if (proto >= 28) {
        // A zero flags byte ends the list, so a non-directory with no flags gets XF_TOP_DIR to
        // make the byte nonzero.
        if (!xflags && !S_ISDIR(mode))
            xflags |= XF_TOP_DIR;
        // Flags with bits in the high byte, or still zero, go as two bytes with XF_EXTENDED_FLAGS
        // set; decode_list then reads the second byte as the high half.
        if ((xflags & 0xFF00) || !xflags) {
            xflags |= XF_EXTENDED_FLAGS;
            w.shortint((uint16_t)xflags);
        } else {
            w.byte((uint8_t)xflags);
        }
    } else {
        // Before protocol 28 there is no second flags byte, so an empty low byte gets a harmless
        // bit. A directory gets XF_LONG_NAME, which just sends its length as a 32-bit integer, and
        // the reader follows the flag.
        if (!(xflags & 0xFF))
            xflags |= S_ISDIR(mode) ? XF_LONG_NAME : XF_TOP_DIR;
        w.byte((uint8_t)xflags);
    }

    if (xflags & XF_SAME_NAME)
        w.byte((uint8_t)l1);
    if (xflags & XF_LONG_NAME) {
        if (proto >= 30)
            w.varint(l2);
        else
            w.int32(l2);
    } else {
        w.byte((uint8_t)l2);
    }
    w.bytes(fname + l1, l2);

    const int64_t size = f_length(file);
    bool skip_fields = false;
    // A protocol 30 follower names its group's first entry by index instead of carrying its own
    // device and inode.
    if (hl && proto >= 30 && !(xflags & XF_HLINK_FIRST)) {
        w.varint(first_ndx);
        // Attributes are left out only when the first entry is in this list, where the receiver
        // can copy them; a first entry in an earlier list leaves the follower sending everything.
        skip_fields = first_ndx >= list->ndx_start;
    }

    if (!skip_fields) {
        // The varlong minimum byte counts (3 for the size, 4 for the time) must match the reader's
        // varlong calls.
        if (proto >= 30)
            w.varlong(size, 3);
        else
            w.longint(size);
        if (!(xflags & XF_SAME_TIME)) {
            if (proto >= 30)
                w.varlong(file->modtime, 4);
            else
                w.int32(file->modtime);
        }
        if (!(xflags & XF_SAME_MODE))
            w.int32((int32_t)mode);
        if (opt.preserve_uid && !(xflags & XF_SAME_UID)) {
            // The uid and gid written are the ones owner_xflags just stored in the state, which
            // equal the entry's own.
            if (proto >= 30)
                w.varint((int32_t)st.uid);
            else
                w.int32((int32_t)st.uid);
            if (user_name) { // the flag bit means something else before 30
                size_t n = strnlen(user_name, 255);
                w.byte((uint8_t)n);
                w.bytes(user_name, n);
            }
        }
        if (opt.preserve_gid && !(xflags & XF_SAME_GID)) {
            if (proto >= 30)
                w.varint((int32_t)st.gid);
            else
                w.int32((int32_t)st.gid);
            if (group_name) {
                size_t n = strnlen(group_name, 255);
                w.byte((uint8_t)n);
                w.bytes(group_name, n);
            }
        }
        if (devspec) {
            if (proto >= 28) {
                if (!(xflags & XF_SAME_RDEV_MAJOR)) {
                    if (proto >= 30)
                        w.varint((int32_t)major(x.rdev));
                    else
                        w.int32((int32_t)major(x.rdev));
                }
                // From protocol 28 the minor is always sent, even when the major is repeated.
                uint32_t mi = minor(x.rdev);
                if (proto >= 30)
                    w.varint((int32_t)mi);
                else if (xflags & XF_RDEV_MINOR_8)
                    w.byte((uint8_t)mi);
                else
                    w.int32((int32_t)mi);
            } else if (!(xflags & XF_SAME_RDEV_OLD)) {
                w.int32((int32_t)x.rdev);
            }
        }
        if (opt.preserve_links && S_ISLNK(mode)) {
            const char *target = f_symlink(file);
            int tlen = (int)strlen(target);
            if (proto >= 30)
                w.varint(tlen);
            else
                w.int32(tlen);
            w.bytes(target, tlen);
        }
        // Before protocol 30 each hard-linked entry carries its device and inode: as two 32-bit
        // values below 26, as 64-bit values from 26 with the device left out when it repeats.
        if (hl && proto < 30) {
            if (proto < 26) {
                w.int32((int32_t)x.hl_dev);
                w.int32((int32_t)x.hl_ino);
            } else {
                if (!(xflags & XF_SAME_DEV))
                    w.longint(x.hl_dev);
                w.longint(x.hl_ino);
            }
        }
        // With --checksum, regular files send their sum. Before protocol 28 other entries send
        // zeros of the same length, which the reader consumes and drops.
        if (opt.checksum_mode && (S_ISREG(mode) || proto < 28)) {
            static const char zeros[FLIST_SUM_LEN] = {};
            w.bytes(S_ISREG(mode) ? x.sum : zeros, sum_wire_len());
        }
    }

    // ACL and xattr data go through hooks and follow the coded fields, even for followers whose
    // fields were skipped.
    if (opt.preserve_acls && !S_ISLNK(mode) && flist_acl_xattr.send_acl)
        flist_acl_xattr.send_acl(w, x.acl_state, file);
    if (opt.preserve_xattrs && flist_acl_xattr.send_xattr) {
        int ndx = flist_acl_xattr.send_xattr(w, x.xattr_state);
        if (xattrs_ndx)
            f_xattr(file) = ndx;
    }

    // lastname takes the full name only after coding, so the next entry's prefix is measured
    // against this one.
    memcpy(st.lastname, fname, len + 1);
    if (S_ISREG(mode) || S_ISLNK(mode))
        // A peer may announce sizes whose sum does not fit: wrap, never overflow.
        stats_counters.total_size = (int64_t)((uint64_t)stats_counters.total_size + (uint64_t)size);
    return 0;
}

void encode_list_end(wire_writer &w)
{
    // The zero byte is the flags value decode_list takes as the end of the list.
    w.byte(0);
    encode_list_trailer(w);
}

void encode_id_lists(wire_writer &w)
{
    // Pass 0 sends the user list and pass 1 the group list, each when its ids or ACLs are
    // preserved; each list ends with id 0.
    for (int groups = 0; groups < 2; groups++) {
        bool wanted =
            groups ? (opt.preserve_gid || opt.preserve_acls) : (opt.preserve_uid || opt.preserve_acls);
        if (!wanted)
            continue;
        const id_name_ref *ids;
        int n = id_names_to_send(groups, &ids);
        for (int i = 0; i < n; i++) {
            if (opt.proto_version >= 30)
                w.varint((int32_t)ids[i].id);
            else
                w.int32((int32_t)ids[i].id);
            // Names are cut to 255 bytes to fit the one-byte length, matching read_id_name's
            // 256-byte buffer.
            size_t len = strnlen(ids[i].name, 255);
            w.byte((uint8_t)len);
            w.bytes(ids[i].name, len);
        }
        if (opt.proto_version >= 30)
            w.varint(0);
        else
            w.int32(0);
    }
}

void encode_list_trailer(wire_writer &w)
{
    // Under incremental recursion names travel inside the entries, and numeric ids send no names,
    // so no lists go here in those cases.
    if (!flist_inc_recursion() && opt.numeric_ids <= 0)
        encode_id_lists(w);
    // With --ignore-errors the peer is told of no error.
    int errs = opt.ignore_errors ? 0 : io_error;
    // Below protocol 30 the error word is part of the list and is always written; from 30 it goes
    // as a message, and only when it changed since last sent.
    if (opt.proto_version < 30)
        w.int32(errs);
    else if (errs && w.fd() >= 0 && errs != flist_io_error_sent)
        send_message_int(TAG_IO_ERROR, errs);
    flist_io_error_sent = errs;
}

bool am_daemon_old_peer()
{
    return proc.is_daemon && remote_protocol < 28;
}

int send_file_entry(int f, file_list *list, file_entry *file, const flist_xfer_extra &x)
{
    wire_writer w = wire_writer::stream(f);
    return encode_entry(w, list, file, x);
}

void send_file_list_end(int f)
{
    wire_writer w = wire_writer::stream(f);
    encode_list_end(w);
}

// ---------------------------------------------------------------------------
// Receiving.

namespace {

// Refuse a name that would escape the destination or cannot be stored.
int check_received_name(wire_reader &r, const char *name)
{
    // Refuses an empty name, an absolute name unless --relative is on, and any path element that
    // is exactly "..". For example "a/../b" is refused while "a/..b" is kept.
    if (!*name) {
        return r.fail(FLR_EMPTY_NAME, XC_PROTOCOL, "ERROR: received an empty file name [%s]\n", role_name());
    }
    if (*name == '/' && opt.relative_paths <= 0) {
        return r.fail(FLR_ABSOLUTE_NAME, XC_PROTOCOL, "ERROR: received an absolute file name: %s [%s]\n",
                      name, role_name());
    }
    // Walks the name one slash-separated element at a time, skipping runs of slashes, so
    // "a//..//b" still finds its ".." element.
    for (const char *p = name; *p;) {
        const char *e = strchr(p, '/');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') {
            return r.fail(FLR_DOTDOT_NAME, XC_PROTOCOL,
                          "ERROR: received a file name with a \"..\" element: %s [%s]\n", name, role_name());
        }
        p += n;
        while (*p == '/')
            p++;
    }
    return FLR_OK;
}

// Under incremental recursion directories live in dir_index_list's pool, which outlives the list
// being read.
mem_pool *entry_pool(file_list *list, unsigned mode)
{
    if (S_ISDIR(mode) && flist_inc_recursion() && dir_index_list)
        return dir_index_list->pool;
    return list->pool;
}

// Returns a pooled copy of the directory part, reusing the previous entry's copy when the
// directory is the same and the list matches. For example "d/a" and "d/b" in a row share one "d"
// string and its depth.
const char *share_dirname(file_list *list, const char *name, int dlen, int *depth)
{
    flist_recv_state &st = flist_rx;
    if (st.lastdir && st.lastdir_list == list && st.lastdir_len == dlen && !memcmp(st.lastdir, name, dlen)) {
        *depth = st.lastdir_depth;
        return st.lastdir;
    }
    auto *d = static_cast<char *>(pool_get(list->pool, dlen + 1, "recv_file_entry"));
    if (!d)
        out_of_memory("recv_file_entry");
    memcpy(d, name, dlen);
    d[dlen] = '\0';
    st.lastdir = d;
    st.lastdir_len = dlen;
    st.lastdir_list = list;
    st.lastdir_depth = count_path_elements(d);
    *depth = st.lastdir_depth;
    return d;
}

// Directory bits before protocol 30, which the sender does not send.
void derive_dir_flags(file_entry *file, int xflags, const char *name, int depth)
{
    // Before protocol 30 top directories are flagged and their subtree is remembered. Later
    // directories under that subtree get FE_CONTENT_DIR; the first one outside it ends the run.
    flist_recv_state &st = flist_rx;
    if (xflags & XF_TOP_DIR) {
        file->flags |= FE_TOP_DIR | FE_CONTENT_DIR;
        if (opt.recurse) {
            st.in_del_hier = true;
            // A top directory at depth 0 gives an empty prefix, which matches everything; under
            // --relative a trailing "/." is dropped, so "src/." is remembered as "src".
            int len = depth == 0 ? 0 : (int)strlen(name);
            if (opt.relative_paths > 0 && len >= 2 && !strcmp(name + len - 2, "/."))
                len -= 2;
            st.del_hier_len = len;
            memcpy(st.del_hier_name, name, len);
            st.del_hier_name[len] = '\0';
        }
    } else if (st.in_del_hier) {
        int n = st.del_hier_len;
        if (opt.relative_paths <= 0 || n == 0 || (!strncmp(name, st.del_hier_name, n) && name[n] == '/'))
            file->flags |= FE_CONTENT_DIR;
        else
            st.in_del_hier = false;
    }
}

// Reads a one-byte length and that many bytes; buf must hold 256 bytes, since the length may be up
// to 255 plus the terminator.
int read_id_name(wire_reader &r, char *buf)
{
    int n = r.byte();
    r.bytes(buf, n);
    buf[n] = '\0';
    return n;
}

} // namespace

namespace {

// What one received entry says, gathered before it is stored.
struct decoded_entry {
    // Holds the assembled name after cleaning; basename and dirname point into it or at pooled
    // copies.
    char name[MAXPATHLEN_FLIST];
    const char *basename = nullptr;
    int blen = 0;
    const char *dirname = nullptr;
    int dir_depth = 0;
    int64_t size = 0;
    int64_t modtime = 0;
    unsigned mode = 0;
    uint32_t uid = 0, gid = 0;
    bool skip_group = false;
    dev_t rdev = 0;
    char link[MAXPATHLEN_FLIST];
    // -1 means no symlink target was received, and store_entry checks for that.
    int linklen = -1;
    // Zeroed so a short sum (two bytes before protocol 21) is padded with zeros.
    char sum[FLIST_SUM_LEN] = {};
    bool have_sum = false;
    int32_t first_ndx = -1;            // protocol 30: the group's first entry
    const file_entry *first = nullptr; // ... when it is in this list
    bool hlinked = false;
    // Group numbers are counted from 0 in the order their device and inode pairs first appear.
    int32_t gnum = -1; // before protocol 30: the group number
};

// The name, sharing a prefix with the previous one; refused when it would
// escape the destination or cannot be stored.
int decode_name(wire_reader &r, file_list *list, int xflags, decoded_entry &d)
{
    // The prefix comes from the previous raw name, and l2 bytes follow. For example, after
    // "dir/a.txt" the values l1 4, l2 5 and "b.txt" give "dir/b.txt".
    flist_recv_state &st = flist_rx;
    int l1 = 0, l2;
    if (xflags & XF_SAME_NAME)
        l1 = r.byte();
    if (xflags & XF_LONG_NAME)
        l2 = opt.proto_version >= 30 ? r.varint() : r.int32();
    else
        l2 = r.byte();
    if (r.error())
        return r.error();
    int lastlen = (int)strnlen(st.lastname, sizeof st.lastname);
    // A prefix longer than the previous name would copy past its end, so it is refused.
    if (l1 > lastlen) {
        return r.fail(FLR_PREFIX_TOO_LONG, XC_PROTOCOL,
                      "ERROR: shared name prefix %d is longer than the previous name (%d) [%s]\n", l1,
                      lastlen, role_name());
    }
    // l1 + l2 must leave room for the terminator in the name buffer.
    if (l2 < 0 || l2 >= MAXPATHLEN_FLIST - l1) {
        return r.fail(FLR_NAME_OVERFLOW, XC_PROTOCOL, "overflow: xflags=0x%x l1=%d l2=%d lastname=%s [%s]\n",
                      xflags, l1, l2, st.lastname, role_name());
    }
    char *name = d.name;
    memcpy(name, st.lastname, l1);
    r.bytes(name + l1, l2);
    if (r.error())
        return r.error();
    name[l1 + l2] = '\0';
    // lastname takes the raw name before cleaning or sanitizing, because the sender's next prefix
    // counts bytes of what it sent.
    memcpy(st.lastname, name, l1 + l2 + 1);

    // An empty name goes straight to check_received_name, which refuses it.
    if (!name[0])
        return check_received_name(r, name);
    clean_path(name, 0);
    if (sanitize_paths) {
        char tmp[MAXPATHLEN_FLIST];
        // A name sanitizing rejects becomes empty, and the check below then refuses it.
        if (!sanitize_path(tmp, name, "", 0, 0))
            tmp[0] = '\0';
        strcpy(name, tmp);
    }
    if (int e = check_received_name(r, name))
        return e;

    d.basename = name;
    if (const char *slash = strrchr(name, '/')) {
        d.basename = slash + 1;
        int dlen = (int)(slash - name);
        // "/x" (only accepted under --relative) has an empty directory part
        // until cleaning drops it.
        d.dirname = share_dirname(list, name, dlen, &d.dir_depth);
    }
    d.blen = (int)strlen(d.basename);
    return FLR_OK;
}

// Protocol 30: a hard-linked follower names the first entry of its group,
// whose attributes it shares.
int decode_hlink_ref(wire_reader &r, file_list *list, int xflags, decoded_entry &d)
{
    // Only protocol 30 followers carry a reference; first entries and older protocols return at
    // once.
    if (opt.proto_version < 30 || !(xflags & XF_HLINKED) || (xflags & XF_HLINK_FIRST))
        return FLR_OK;
    d.first_ndx = r.varint();
    if (r.error())
        return r.error();
    // The current entry is not appended yet, so the reference must name an entry already received
    // in this list or an earlier one.
    int limit = list->ndx_start + list->used;
    if (d.first_ndx < 0 || d.first_ndx >= limit) {
        return r.fail(FLR_HLINK_RANGE, XC_PROTOCOL, "hard-link reference out of range: %d (%d)\n",
                      d.first_ndx, limit);
    }
    // A first entry in an earlier list leaves d.first null, and the follower's own attributes are
    // read as usual.
    if (d.first_ndx >= list->ndx_start)
        d.first = list->files[d.first_ndx - list->ndx_start];
    return FLR_OK;
}

// A follower's attributes are those of the group's first entry.
void copy_from_first(decoded_entry &d)
{
    // Also sets the previous-entry state from the first entry, as the sender's state moved to
    // these values while coding the follower.
    flist_recv_state &st = flist_rx;
    const file_entry *first = d.first;
    d.size = f_length(first);
    d.modtime = st.modtime = first->modtime;
    d.mode = st.mode = first->mode;
    if (uid_ndx)
        d.uid = st.uid = f_owner(first);
    if (gid_ndx) {
        d.gid = st.gid = f_group(first);
        d.skip_group = st.skip_group = first->flags & FE_SKIP_GROUP;
    }
    // Device numbers are copied only when the first entry has an rdev slot, and they also update
    // the remembered major.
    if (f_has_rdev(first)) {
        d.rdev = makedev(f_rdev_major(first), f_rdev_minor(first));
        st.rdev = d.rdev;
        st.rdev_major = major(d.rdev);
    }
    if (S_ISLNK(d.mode) && opt.preserve_links) {
        const char *t = f_symlink(first);
        d.linklen = (int)strlen(t);
        memcpy(d.link, t, d.linklen + 1);
    }
    if (char *s = f_sum(first)) {
        memcpy(d.sum, s, FLIST_SUM_LEN);
        d.have_sum = true;
    }
}

// Owner and group, each with its name when one follows.
int decode_owner(wire_reader &r, int xflags, decoded_entry &d)
{
    // Under incremental recursion, names come inside the entry and are registered at once;
    // otherwise ids are mapped here or later in decode_id_lists.
    flist_recv_state &st = flist_rx;
    const int proto = opt.proto_version;
    if (opt.preserve_uid && !(xflags & XF_SAME_UID)) {
        d.uid = (uint32_t)(proto >= 30 ? r.varint() : r.int32());
        if (proto >= 30 && (xflags & XF_USER_NAME_FOLLOWS)) {
            char name[256];
            read_id_name(r, name);
            if (r.error())
                return r.error();
            d.uid = add_uid_name(d.uid, name);
        } else if (proto >= 30 && flist_inc_recursion() && proc.is_root && opt.numeric_ids <= 0) {
            d.uid = map_uid(d.uid);
        }
        st.uid = d.uid;
    }
    if (opt.preserve_gid && !(xflags & XF_SAME_GID)) {
        d.gid = (uint32_t)(proto >= 30 ? r.varint() : r.int32());
        uint16_t gflags = 0;
        if (proto >= 30 && (xflags & XF_GROUP_NAME_FOLLOWS)) {
            char name[256];
            read_id_name(r, name);
            if (r.error())
                return r.error();
            d.gid = add_gid_name(d.gid, name, &gflags);
        } else if (proto >= 30 && flist_inc_recursion() && !(proc.is_root && opt.numeric_ids > 0)) {
            d.gid = map_gid(d.gid, &gflags);
        }
        st.gid = d.gid;
        // The skip-group bit comes from the group mapping; it stays clear when no name or mapping
        // sets it.
        d.skip_group = st.skip_group = gflags & FE_SKIP_GROUP;
    }
    return FLR_OK;
}

// Device numbers of a device or special file, a symlink's target.
int decode_rdev_and_link(wire_reader &r, int xflags, decoded_entry &d)
{
    flist_recv_state &st = flist_rx;
    const int proto = opt.proto_version;
    // Device and special entries take their numbers in the same forms the sender chose, and their
    // size is forced to 0.
    if (devspec_wanted(d.mode)) {
        if (proto >= 28) {
            uint32_t maj = st.rdev_major;
            if (!(xflags & XF_SAME_RDEV_MAJOR))
                maj = (uint32_t)(proto >= 30 ? r.varint() : r.int32());
            uint32_t mi;
            if (proto >= 30)
                mi = (uint32_t)r.varint();
            else if (xflags & XF_RDEV_MINOR_8)
                mi = r.byte();
            else
                mi = (uint32_t)r.int32();
            d.rdev = makedev(maj, mi);
            st.rdev_major = major(d.rdev);
        } else if (!(xflags & XF_SAME_RDEV_OLD)) {
            d.rdev = (dev_t)(uint32_t)r.int32();
        } else {
            d.rdev = st.rdev;
        }
        st.rdev = d.rdev;
        d.size = 0;
    } else if (proto < 28) {
        st.rdev = 0;
    }
    if (opt.preserve_links && S_ISLNK(d.mode)) {
        d.linklen = proto >= 30 ? r.varint() : r.int32();
        if (r.error())
            return r.error();
        // A negative or too-long target length is refused before any bytes go into the link
        // buffer.
        if (d.linklen < 0 || d.linklen >= MAXPATHLEN_FLIST)
            return r.fail(FLR_BAD_LENGTH, XC_PROTOCOL, "overflow: linkname_len=%d\n", d.linklen);
        r.bytes(d.link, d.linklen);
        d.link[d.linklen] = '\0';
    }
    return r.error();
}

// Everything an entry that is not a follower carries itself.
int decode_attrs(wire_reader &r, int xflags, decoded_entry &d)
{
    flist_recv_state &st = flist_rx;
    const int proto = opt.proto_version;
    // Size is always present for an entry that is not a follower; the time and mode follow only
    // when their flags are clear.
    d.size = proto >= 30 ? r.varlong(3) : r.longint();
    if (!(xflags & XF_SAME_TIME)) {
        if (proto >= 30) {
            d.modtime = r.varlong(4);
            // The stored time is 32 bits, so a larger protocol 30 value is cut, and the receiver
            // reports it.
            if (d.modtime != (int32_t)d.modtime && proc.am_receiver)
                emit_msg(MC_ERROR_XFER, "Time value of %s truncated on receiver.\n", d.name);
        } else {
            d.modtime = r.int32();
        }
        d.modtime = (int32_t)d.modtime;
        st.modtime = d.modtime;
    }
    if (!(xflags & XF_SAME_MODE)) {
        // Only the low 16 bits of the mode are kept, which is the width file_entry stores.
        d.mode = (unsigned)r.int32() & 0xFFFF;
        if (opt.chmod_modes && !S_ISLNK(d.mode))
            d.mode = (unsigned)tweak_mode((int)d.mode, opt.chmod_modes) & 0xFFFF;
        st.mode = d.mode;
    }
    if (r.error())
        return r.error();
    // A negative size cannot come from a real file, so the entry is refused.
    if (d.size < 0) {
        return r.fail(FLR_BAD_LENGTH, XC_PROTOCOL, "ERROR: invalid size %lld received for %s [%s]\n",
                      (long long)d.size, d.name, role_name());
    }
    if (int e = decode_owner(r, xflags, d))
        return e;
    return decode_rdev_and_link(r, xflags, d);
}

// Before protocol 30 a hard-linked entry carries its device and inode, which
// name its group; with --checksum, the file's checksum follows.
int decode_group_and_sum(wire_reader &r, int xflags, decoded_entry &d)
{
    flist_recv_state &st = flist_rx;
    const int proto = opt.proto_version;
    // Before protocol 28 every regular file carries hard-link data under --hard-links, with no
    // flag for it.
    if (proto < 28 && opt.preserve_hard_links && S_ISREG(d.mode))
        xflags |= XF_HLINKED;
    // Before protocol 28 hard-link data only exists with --hard-links.
    d.hlinked = (xflags & XF_HLINKED) && opt.preserve_hard_links;
    if (d.hlinked && proto < 30 && !d.first) {
        int64_t dev, ino;
        if (proto < 26) {
            dev = r.int32();
            ino = r.int32();
        } else {
            dev = (xflags & XF_SAME_DEV) ? st.hl_dev : r.longint();
            ino = r.longint();
        }
        st.hl_dev = dev;
        if (r.error())
            return r.error();
        // Each new device and inode pair gets the next group number. For example (5,100), (5,200),
        // (5,100) give 0, 1, 0.
        auto [it, fresh] = st.hl_groups.try_emplace({dev, ino}, st.next_gnum);
        if (fresh)
            st.next_gnum++;
        d.gnum = it->second;
    }
    // Followers with a known first entry carry no sum; before protocol 28 non-regular entries send
    // a sum that is read and dropped.
    if (!d.first && opt.checksum_mode && (S_ISREG(d.mode) || proto < 28)) {
        char buf[FLIST_SUM_LEN] = {};
        r.bytes(buf, sum_wire_len());
        if (S_ISREG(d.mode)) {
            memcpy(d.sum, buf, FLIST_SUM_LEN);
            d.have_sum = true;
        }
    }
    if (r.error())
        return r.error();
    // The hooks are checked before store_entry calls them, so a missing hook gives an error
    // instead of a null call.
    if ((opt.preserve_acls && !S_ISLNK(d.mode) && !flist_acl_xattr.recv_acl) ||
        (opt.preserve_xattrs && !flist_acl_xattr.recv_xattr)) {
        return r.fail(FLR_NO_META, XC_UNSUPPORTED,
                      "ERROR: ACL or xattr data cannot be received: not built [%s]\n", role_name());
    }
    return FLR_OK;
}

// A directory string for an entry kept in dir_index_list's pool, which
// outlives the list.
const char *dirname_in_pool(mem_pool *pool, const char *dirname)
{
    flist_recv_state &st = flist_rx;
    size_t dl = strlen(dirname);
    // Reuses the previous copy in the same pool when the directory repeats, so each run of one
    // directory costs one string.
    if (!(st.dirpool_lastdir && st.dirpool == pool && st.dirpool_lastdir_len == dl &&
          !memcmp(st.dirpool_lastdir, dirname, dl))) {
        auto *copy = static_cast<char *>(pool_get(pool, dl + 1, "recv_file_entry"));
        if (!copy)
            out_of_memory("recv_file_entry");
        memcpy(copy, dirname, dl + 1);
        st.dirpool_lastdir = copy;
        st.dirpool_lastdir_len = dl;
        st.dirpool = pool;
    }
    return st.dirpool_lastdir;
}

// Makes the entry from what was decoded and appends it to the list; null
// when its ACL or xattr data is refused (the reason is in the reader).
file_entry *store_entry(wire_reader &r, file_list *list, int xflags, decoded_entry &d)
{
    const int proto = opt.proto_version;
    unsigned fflags = 0;
    // Sizes above 32 bits set FE_LEN64, and their high half goes in an extra slot after the entry
    // is made.
    if (S_ISREG(d.mode) && (uint64_t)d.size > 0xFFFFFFFFu)
        fflags |= FE_LEN64;
    if (d.hlinked)
        fflags |= FE_HLINKED;
    if (d.skip_group && gid_ndx)
        fflags |= FE_SKIP_GROUP;
    // A symlink target is sanitized with the entry's directory depth; a rejected target becomes
    // empty.
    if (sanitize_paths && d.linklen >= 0) {
        char tmp[MAXPATHLEN_FLIST];
        if (!sanitize_path(tmp, d.link, "", d.dir_depth, 0))
            tmp[0] = '\0';
        strcpy(d.link, tmp);
        d.linklen = (int)strlen(d.link);
    }
    // The slot count depends on mode and flags, so the flags must be final before new_entry.
    int nslots = entry_slot_total(d.mode, fflags, false, false);
    mem_pool *pool = entry_pool(list, d.mode);
    file_entry *file = new_entry(pool, nslots, d.basename, d.blen, d.linklen >= 0 ? d.link : nullptr,
                                 d.linklen, "recv_file_entry");
    const char *dirname = d.dirname;
    // Entries stored in the directory pool take a directory string from that pool too, as
    // list->pool may be released first.
    if (dirname && pool != list->pool)
        dirname = dirname_in_pool(pool, dirname);
    file->dirname = dirname;
    file->modtime = (int32_t)d.modtime;
    file->len = (uint32_t)d.size;
    file->mode = (uint16_t)d.mode;
    file->flags = (uint16_t)fflags;
    if (fflags & FE_LEN64)
        fe_slot(file, f_len_high_ndx(file)) = (uint32_t)((uint64_t)d.size >> 32);
    if (uid_ndx)
        f_owner(file) = d.uid;
    if (gid_ndx)
        f_group(file) = d.gid;
    if (xmit_order_ndx)
        f_xmit_order(file) = list->ndx_start + list->used;
    // Depth is the directory's depth plus one, or 1 at top level; a "." directory counts one less,
    // so a top-level "." has depth 0.
    int depth = dirname ? d.dir_depth + 1 : 1;
    if (S_ISDIR(d.mode) && d.basename[0] == '.' && !d.basename[1])
        depth--;
    f_depth(file) = depth;

    if (S_ISDIR(d.mode)) {
        // From protocol 30 the flags say directly whether contents follow; older protocols derive
        // it from the run of top directories.
        if (proto >= 30) {
            if (xflags & XF_NO_CONTENT_DIR) {
                if (xflags & XF_TOP_DIR)
                    file->flags |= FE_IMPLIED_DIR;
            } else {
                if (xflags & XF_TOP_DIR)
                    file->flags |= FE_TOP_DIR;
                file->flags |= FE_CONTENT_DIR;
            }
        } else {
            derive_dir_flags(file, xflags, d.name, depth);
        }
    }
    if (f_has_rdev(file)) {
        f_rdev_major(file) = major(d.rdev);
        f_rdev_minor(file) = minor(d.rdev);
    }
    // From protocol 30 a first entry uses its own index and a follower the first's index; before
    // 30 both use the group number, and both fields get the same value.
    if (d.hlinked) {
        int32_t v =
            proto >= 30 ? ((xflags & XF_HLINK_FIRST) ? list->ndx_start + list->used : d.first_ndx) : d.gnum;
        f_hl_gnum(file) = v;
        f_hl_link(file) = v;
    }
    if (d.have_sum && f_has_sum(file))
        memcpy(f_sum(file), d.sum, FLIST_SUM_LEN);
    // A hook that refuses its data ends the entry here, before it is counted or appended, and the
    // reason stays in the reader.
    if (opt.preserve_acls && !S_ISLNK(d.mode) && flist_acl_xattr.recv_acl(file, r))
        return nullptr;
    if (opt.preserve_xattrs && flist_acl_xattr.recv_xattr(file, r))
        return nullptr;

    if (S_ISREG(d.mode) || S_ISLNK(d.mode))
        // A peer may announce sizes whose sum does not fit: wrap, never overflow.
        stats_counters.total_size = (int64_t)((uint64_t)stats_counters.total_size + (uint64_t)d.size);
    // decode_list has already grown the list by one, so this slot exists.
    list->files[list->used++] = file;
    // Under incremental recursion each directory is also added to the directory index that later
    // lists refer to.
    if (flist_inc_recursion() && S_ISDIR(d.mode) && dir_index_list) {
        flist_expand(dir_index_list, 1);
        dir_index_list->files[dir_index_list->used++] = file;
    }
    if (opt.verbose >= 3)
        emit_msg(MC_INFO, "recv_file_name(%s)\n", entry_path(file, nullptr));
    return file;
}

} // namespace

// Fields the flags mark as repeated start from the previous entry's values. The steps then read in
// wire order, so their order must not change.
int decode_entry(wire_reader &r, file_list *list, int xflags, file_entry **out)
{
    *out = nullptr;
    decoded_entry d;
    const flist_recv_state &st = flist_rx;
    // Attributes the flags do not announce are those of the previous entry.
    d.modtime = st.modtime;
    d.mode = st.mode;
    d.uid = st.uid;
    d.gid = st.gid;
    d.skip_group = st.skip_group;
    if (int e = decode_name(r, list, xflags, d))
        return e;
    if (int e = decode_hlink_ref(r, list, xflags, d))
        return e;
    if (d.first)
        copy_from_first(d);
    else if (int e = decode_attrs(r, xflags, d))
        return e;
    if (int e = decode_group_and_sum(r, xflags, d))
        return e;
    *out = store_entry(r, list, xflags, d);
    // A null entry means a hook refused its data, and the reader's error is returned.
    return *out ? FLR_OK : r.error();
}

int decode_id_lists(wire_reader &r, file_list *list)
{
    char name[256];
    // Every name belongs to an owner of some entry: a longer list of names
    // can only be a peer trying to exhaust our memory.
    auto too_many = [list, &r](int &seen, const char *what) {
        // Every name must belong to some entry's owner, so more names than entries are refused.
        if (++seen <= list->used)
            return false;
        r.fail(FLR_BAD_LENGTH, XC_PROTOCOL, "ERROR: more %s names than file-list entries (%d) [%s]\n", what,
               list->used, role_name());
        return true;
    };
    int seen = 0;
    if ((opt.preserve_uid || opt.preserve_acls) && opt.numeric_ids <= 0) {
        while (true) {
            int32_t id = opt.proto_version >= 30 ? r.varint() : r.int32();
            if (r.error())
                return r.error();
            // Id 0 ends each list.
            if (!id)
                break;
            if (too_many(seen, "user"))
                return FLR_BAD_LENGTH;
            read_id_name(r, name);
            if (r.error())
                return r.error();
            // With negative numeric_ids the id is registered with an empty name.
            add_uid_name((uint32_t)id, opt.numeric_ids < 0 ? "" : name);
        }
    }
    seen = 0;
    if ((opt.preserve_gid || opt.preserve_acls) && opt.numeric_ids <= 0) {
        while (true) {
            int32_t id = opt.proto_version >= 30 ? r.varint() : r.int32();
            if (r.error())
                return r.error();
            if (!id)
                break;
            if (too_many(seen, "group"))
                return FLR_BAD_LENGTH;
            read_id_name(r, name);
            if (r.error())
                return r.error();
            add_gid_name((uint32_t)id, opt.numeric_ids < 0 ? "" : name, nullptr);
        }
    }
    // Ids inside ACLs are remapped only when numeric_ids is exactly 0.
    if (opt.preserve_acls && opt.numeric_ids == 0 && flist_acl_xattr.remap_acl_ids)
        flist_acl_xattr.remap_acl_ids();
    // Once the names are known, every entry's owner and group are mapped; only group mapping
    // updates the skip-group flag.
    if (proc.is_root && opt.preserve_uid && opt.numeric_ids <= 0) {
        for (int i = 0; i < list->used; i++)
            f_owner(list->files[i]) = map_uid(f_owner(list->files[i]));
    }
    if (opt.preserve_gid && !(proc.is_root && opt.numeric_ids > 0)) {
        for (int i = 0; i < list->used; i++) {
            file_entry *fp = list->files[i];
            uint16_t fl = 0;
            f_group(fp) = map_gid(f_group(fp), &fl);
            fp->flags = (uint16_t)((fp->flags & ~FE_SKIP_GROUP) | (fl & FE_SKIP_GROUP));
        }
    }
    return FLR_OK;
}

int64_t flist_mem_limit = 0;

namespace {

// Counts the pool's allocated bytes plus the entry pointer array.
int64_t list_memory(const file_list *list)
{
    return (int64_t)list->pool->b_allocated + (int64_t)list->allocated * (int64_t)sizeof(file_entry *);
}

// Whether the lists received so far, this one included, stay under the limit.
bool within_memory_limit(wire_reader &r, const file_list *list)
{
    // With no limit set, half of physical memory is used, or 4 GiB when the system does not report
    // it.
    if (!flist_mem_limit) {
        long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        flist_mem_limit = pages > 0 && page > 0 ? (int64_t)pages * page / 2 : (int64_t)4 << 30;
    }
    int64_t total = list_memory(list);
    // Every list on flist_head counts, and a separately owned directory index too, but this list
    // only once.
    for (const file_list *l = flist_head; l; l = l->next) {
        if (l != list)
            total += list_memory(l);
    }
    if (dir_index_list && dir_index_list != list && dir_index_list->owns_pool)
        total += list_memory(dir_index_list);
    if (total <= flist_mem_limit)
        return true;
    r.fail(FLR_TOO_BIG, XC_MALLOC,
           "ERROR: the received file list needs more than %lld bytes of memory [%s]\n",
           (long long)flist_mem_limit, role_name());
    return false;
}

} // namespace

int decode_list(wire_reader &r, file_list *list)
{
    // This list's directories join dir_index_list as one batch.
    file_list *dl = flist_inc_recursion() && dir_index_list != list ? dir_index_list : nullptr;
    const int batch_start = dl ? dl->used : 0;
    while (true) {
        // The limit is checked once per 1024 entries, at 1023, 2047 and so on, not per entry.
        if ((list->used & 1023) == 1023 && !within_memory_limit(r, list))
            return FLR_TOO_BIG;
        int xflags = r.byte();
        if (r.error())
            return r.error();
        if (!xflags)
            break;
        // From protocol 28 the extended flag brings a second byte holding the high half of the
        // flags.
        if (opt.proto_version >= 28 && (xflags & XF_EXTENDED_FLAGS))
            xflags |= r.byte() << 8;
        // Room for one more entry is made before decoding, since store_entry writes files[used].
        flist_expand(list, 1);
        file_entry *file;
        if (int e = decode_entry(r, list, xflags, &file))
            return e;
    }
    entries_known += list->used;
    if (opt.verbose >= 3)
        emit_msg(MC_INFO, "received %d names\n", list->used);
    list->sorted = list->files;
    // Directories appended while reading this list are sorted as one batch, and dir_batch_start
    // marks where the batch begins.
    if (dl && dl->used > batch_start) {
        // Sorted among itself, as the sender appends it.
        dl->sorted = dl->files;
        dl->dir_batch_start = batch_start;
        file_list_sort(dl->files + batch_start, dl->used - batch_start);
    }
    // Name lists follow only without incremental recursion; otherwise the list is sealed here.
    if (!flist_inc_recursion()) {
        if (int e = decode_id_lists(r, list))
            return e;
    } else {
        file_list_seal(list);
    }
    clean_file_list(list, opt.relative_paths > 0);
    // Below protocol 30 the sender's error word ends the list and is merged into io_error unless
    // --ignore-errors is set.
    if (opt.proto_version < 30) {
        int32_t errs = r.int32();
        if (r.error())
            return r.error();
        if (!opt.ignore_errors)
            io_error |= errs;
    } else if (flist_inc_recursion() && list->ndx_start == 1) {
        list->parent_ndx = (list->used && list->sorted[0]->basename[0] == '.' &&
                            !list->sorted[0]->basename[1] && !list->sorted[0]->dirname)
                               ? 0
                               : -1;
    }
    return FLR_OK;
}

// The end of a list the stream reader refused: a value the coder itself
// refused ends the run with the stream's own code, a list it could not hold
// with the memory exit, and anything else (a broken or hostile peer) with
// the protocol error; nothing of the list is used.
[[noreturn]] static void refuse_list(const wire_reader &r)
{
    // finish() runs only for errors that are neither protocol errors nor a list too big.
    if (r.exit_code() != XC_PROTOCOL && r.error() != FLR_TOO_BIG)
        r.finish();
    emit_msg(MC_ERROR, "%s", r.error_text());
    if (r.error() == FLR_TOO_BIG)
        out_of_memory("recv_file_list");
    emit_msg(MC_ERROR, "ERROR: refusing the received file list [%s]\n", role_name());
    exit_cleanup(XC_PROTOCOL);
}

// ACLs or xattrs need both the send and receive hooks; with either missing the run stops before
// any list is read.
static void check_meta_built()
{
    if ((opt.preserve_acls && !(flist_acl_xattr.send_acl && flist_acl_xattr.recv_acl)) ||
        (opt.preserve_xattrs && !(flist_acl_xattr.send_xattr && flist_acl_xattr.recv_xattr))) {
        not_built(opt.preserve_acls ? "the transfer of ACLs" : "the transfer of extended attributes");
    }
}

void flist_check_meta_built()
{
    check_meta_built();
}

// Any refused entry ends the run through refuse_list, so a returned entry is never null.
file_entry *recv_file_entry(int f, file_list *list, int xflags)
{
    wire_reader r = wire_reader::stream(f);
    file_entry *file;
    if (decode_entry(r, list, xflags, &file))
        refuse_list(r);
    return file;
}

void recv_id_lists(int f, file_list *list)
{
    wire_reader r = wire_reader::stream(f);
    if (decode_id_lists(r, list))
        refuse_list(r);
}

file_list *recv_file_list(int f)
{
    flist_ensure_slots();
    check_meta_built();
    // The first list is the one read while flist_head is still empty; only it prints the opening
    // messages.
    bool first_list = !flist_head;
    if (first_list)
        emit_msg(MC_LOG, "receiving file list\n");
    bool show_progress = opt.verbose && opt.dirs_mode && !proc.is_server && !flist_inc_recursion();
    if (show_progress && first_list)
        emit_msg(MC_CLIENT, "receiving file list ... ");
    else if (first_list && flist_inc_recursion() && opt.verbose && !proc.is_server)
        emit_msg(MC_CLIENT, "receiving incremental file list\n");
    int64_t start_read = stats_counters.total_read;

    file_list *list = file_list_create(false, "recv_file_list");
    // The first incremental list, at index 1, creates the separate directory index; without
    // incremental recursion the list is its own index.
    if (flist_inc_recursion()) {
        if (list->ndx_start == 1 && !dir_index_list)
            dir_index_list = file_list_create(true, "recv_file_list");
    } else {
        dir_index_list = list;
    }
    // Older lists may be released before this one: share no strings with them.
    flist_rx.lastdir = nullptr;
    wire_reader r = wire_reader::stream(f);
    if (decode_list(r, list))
        refuse_list(r);
    if (show_progress && first_list)
        emit_msg(MC_CLIENT, "done\n");
    if (opt.verbose >= 4)
        output_flist(list);
    if (opt.verbose >= 3)
        emit_msg(MC_INFO, "recv_file_list done\n");
    // The list's size in bytes is what the reader took from the stream while decoding it.
    stats_counters.flist_size += stats_counters.total_read - start_read;
    stats_counters.num_files += list->used;
    return list;
}

// Decodes one list from memory and returns an error instead of exiting. consumed is set even on
// failure, and a failed list is released.
int recv_file_list_from_buffer(const unsigned char *data, size_t len, file_list **out, size_t *consumed)
{
    flist_ensure_slots();
    *out = nullptr;
    file_list *list = file_list_create(false, "recv_file_list");
    // Directories go where the stream reader puts them: a separate index
    // under incremental recursion, the list itself otherwise.
    if (!flist_inc_recursion())
        dir_index_list = list;
    else if (!dir_index_list)
        dir_index_list = file_list_create(true, "recv_file_list");
    wire_reader r = wire_reader::memory(data, len);
    int e = decode_list(r, list);
    if (consumed)
        *consumed = r.consumed();
    if (e) {
        // Said as the stream reader says it (running out of input has no message).
        if (e != FLR_SHORT)
            emit_msg(MC_ERROR, "%s", r.error_text());
        file_list_release(list);
        return e;
    }
    *out = list;
    return FLR_OK;
}

namespace {

[[noreturn]] void invalid_dir_index(int ndx)
{
    int used = dir_index_list ? dir_index_list->used : 0;
    // Prints the index range that would be valid, from NDX_FLIST_OFFSET down to one past the last
    // directory.
    emit_msg(MC_ERROR, "[%s] Invalid dir index: %d (%d - %d)\n", role_name(), ndx, NDX_FLIST_OFFSET,
             NDX_FLIST_OFFSET - used + 1);
    exit_cleanup(XC_PROTOCOL);
}

bool valid_dir_ndx(int dir_ndx)
{
    // The index must name a directory already in the directory index.
    return dir_index_list && dir_ndx >= 0 && dir_ndx < dir_index_list->used &&
           S_ISDIR(dir_index_list->files[dir_ndx]->mode);
}

// The list of directory dir_ndx follows on fd: from the sender's stream, or
// (generator) on the message pipe exactly as the sender wrote it.
void gen_recv_dir_flist(int fd, int dir_ndx)
{
    // After the lists have ended, or with a bad index, the run stops.
    if (flist_eof || !valid_dir_ndx(dir_ndx))
        invalid_dir_index(NDX_FLIST_OFFSET - dir_ndx);
    file_list *list = recv_file_list(fd);
    list->parent_ndx = dir_ndx;
}

// Receiver: read the list from the sender's stream (its bytes are being
// forwarded to the generator meanwhile, which does the talking).
void recv_dir_flist(int f_in, int dir_ndx)
{
    file_list *list;
    {
        // Holds back this side's verbose output while the list is read.
        verbose_hold hold; // the generator reports this list
        list = recv_file_list(f_in);
    }
    list->parent_ndx = dir_ndx;
}

} // namespace

void flist_install_hooks()
{
    wire_hooks.gen_recv_dir_flist = gen_recv_dir_flist;
    // The message path sets flist_eof when the lists end.
    wire_hooks.lists_ended = [] { flist_eof = 1; };
    // Lists start at index 0 below protocol 30, the only place this is asked.
    wire_hooks.idle_item_ndx = [] { return flist_cur ? flist_cur->used : 0; };
}

// Returns 1 when ndx was a list marker and was handled, and 0 for an ordinary item index. A
// directory index is coded as NDX_FLIST_OFFSET - dir_ndx, so dir_ndx 3 arrives as NDX_FLIST_OFFSET
// - 3.
int receiver_flist_marker(int f_in, int ndx)
{
    // Nothing about lists may follow their end.
    if (flist_eof && (ndx == NDX_FLIST_EOF || ndx <= NDX_FLIST_OFFSET)) {
        emit_msg(MC_ERROR, "[%s] file list received after the end of the lists: %d\n", role_name(), ndx);
        exit_cleanup(XC_PROTOCOL);
    }
    // The first end marker is passed on to the generator as TAG_FLIST_EOF.
    if (ndx == NDX_FLIST_EOF) {
        flist_eof = 1;
        send_message(TAG_FLIST_EOF, "", 0, 0);
        return 1;
    }
    if (ndx > NDX_FLIST_OFFSET)
        return 0;
    int dir_ndx = NDX_FLIST_OFFSET - ndx;
    int hi = dir_index_list ? dir_index_list->used - 1 : -1;
    if (dir_ndx < 0 || dir_ndx > hi || !dir_index_list->files[dir_ndx] ||
        !f_is_dir(dir_index_list->files[dir_ndx])) {
        emit_msg(MC_ERROR, "[%s] Invalid dir index: %d (%d - %d)\n", role_name(), ndx, NDX_FLIST_OFFSET,
                 NDX_FLIST_OFFSET - hi);
        exit_cleanup(XC_PROTOCOL);
    }
    // The generator is told which directory's list follows, and the bytes are forwarded to it
    // while this side reads them.
    send_message_int(TAG_FLIST, dir_ndx);
    start_flist_forward(f_in);
    recv_dir_flist(f_in, dir_ndx);
    stop_flist_forward();
    return 1;
}

void recv_additional_file_list(int f)
{
    int ndx = read_ndx(f);
    // The first end marker ends the lists and clears the local filter directory. A second marker
    // reaches gen_recv_dir_flist, which refuses it because flist_eof is set.
    if (ndx == NDX_FLIST_EOF && !flist_eof) {
        flist_eof = 1;
        change_local_filter_dir(nullptr, 0, 0);
        return;
    }
    if (opt.verbose > 3)
        emit_msg(MC_INFO, "[%s] receiving flist for dir %d\n", role_name(), NDX_FLIST_OFFSET - ndx);
    gen_recv_dir_flist(f, NDX_FLIST_OFFSET - ndx);
}
