/*
 * Connects the ACL and xattr code to the file-list coder and to the generator. The installed hooks
 * read an entry's ACLs and attributes into two file-scope holders, code them, and empty the
 * holders through free_state, so only one sending entry is held at a time. On the destination,
 * dest_meta reads a path's current ACLs and attributes once, on first use. The single
 * generator_record keeps that read between the itemize comparison (meta_item_changes) and the
 * apply steps (meta_set_early_attrs, meta_set_acls) for the same path. A running byte count
 * charges what peers make the process keep against flist_mem_limit.
 */
#include "meta/meta.h"

#include <unistd.h>

#include <cstdint>

#include "flist/flist.h"
#include "wire/coder.h"
#include "support/exit.h"
#include "support/process.h"
#include "meta/meta_int.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/logformat.h"
#include "support/fsops.h"
#include "support/pool.h"
#include "wire/compat.h"

namespace meta_detail {

namespace {
size_t charged = 0;
} // namespace

// The ceiling is set on first use: half of physical memory, or 4 GiB when sysconf cannot say. For
// example, 4194304 pages of 4096 bytes (16 GiB) give 8 GiB. The sum is tested before it is added,
// so a refused charge leaves the count as it was.
bool charge(wire_reader &r, size_t bytes)
{
    if (!flist_mem_limit) {
        long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        flist_mem_limit = pages > 0 && page > 0 ? (int64_t)pages * page / 2 : (int64_t)4 << 30;
    }
    if ((int64_t)(charged + bytes) > flist_mem_limit) {
        r.fail(FLR_TOO_BIG, XC_MALLOC,
               "ERROR: the received ACLs and attributes need more than %lld bytes of memory [%s]\n",
               (long long)flist_mem_limit, role_name());
        return false;
    }
    charged += bytes;
    return true;
}

// Only meta_reset calls this here, and it makes the full ceiling available again.
void uncharge_all()
{
    charged = 0;
}

const char *entry_name(const file_entry *file)
{
    const char *n = f_name(file, nullptr);
    return n ? n : "";
}

bool abbreviation_on()
{
    return opt.proto_version >= 29;
}

} // namespace meta_detail

namespace {

// The entry being sent: its ACLs and attributes between reading them and
// coding them (one entry at a time).
acl_stat send_acls;
xattr_set send_xattrs;

int read_acl_hook(const char *path, const struct stat *st, void **state)
{
    if (get_acl(path, st->st_mode, send_acls) < 0)
        return -1;
    *state = &send_acls;
    return 0;
}

int read_xattr_hook(const char *path, const struct stat *, void **state)
{
    if (tavro_xal_get(path, send_xattrs) < 0)
        return -1;
    *state = &send_xattrs;
    return 0;
}

// A null state means no ACL was read for this entry, so the empty static is sent. It stays empty
// because send_entry_acl empties what it is given.
void send_acl_hook(wire_writer &w, void *state, const file_entry *file)
{
    static acl_stat none;
    acl_stat &sx = state ? *static_cast<acl_stat *>(state) : none;
    send_entry_acl(w, sx, file->mode);
}

// The empty fallback is cleared before every use because send_xattr moves a set it has not seen
// before into its list, which leaves the static in a moved-from state.
int send_xattr_hook(wire_writer &w, void *state)
{
    static xattr_set none;
    xattr_set &set = state ? *static_cast<xattr_set *>(state) : (none.clear(), none);
    return send_xattr(w, set);
}

// Ignores its arguments and empties both file-scope holders, ready for the next entry's reads.
void free_state_hook(void *, void *)
{
    send_acls.clear();
    send_xattrs.clear();
}

int recv_acl_hook(file_entry *file, wire_reader &r)
{
    return recv_entry_acl(r, file);
}

int recv_xattr_hook(file_entry *file, wire_reader &r)
{
    return receive_xattr(r, file);
}

// read_stat_xattr takes the real status and the one to fill separately. The copy lets st receive
// the fake-super view while the real values stay available for the lookup.
void fake_stat(const char *path, int fd, bool follow, struct stat *st)
{
    struct stat real = *st;
    read_stat_xattr(path, fd, &real, st, follow);
}

// Bad data from the peer ends the run with the reason the reader recorded.
[[noreturn]] void refuse_peer_data(const wire_reader &r)
{
    // A memory refusal leaves through out_of_memory after printing the recorded text. Every other
    // failure leaves through r.finish().
    if (r.error() == FLR_TOO_BIG) {
        emit_msg(MC_ERROR, "%s", r.error_text());
        out_of_memory("recv_xattr_request");
    }
    r.finish();
    exit_cleanup(XC_STREAMIO); // finish() ends the process; a reader without a failure cannot get here
}

// The single destination record that dest_meta_for hands out and dest_meta_forget clears.
dest_meta generator_record;

} // namespace

void meta_install_hooks()
{
    flist_acl_xattr.read_acl = read_acl_hook;
    flist_acl_xattr.read_xattr = read_xattr_hook;
    flist_acl_xattr.send_acl = send_acl_hook;
    flist_acl_xattr.send_xattr = send_xattr_hook;
    flist_acl_xattr.free_state = free_state_hook;
    flist_acl_xattr.recv_acl = recv_acl_hook;
    flist_acl_xattr.recv_xattr = recv_xattr_hook;
    flist_acl_xattr.remap_acl_ids = remap_acl_ids;
    fake_stat_hook = fake_stat;
}

void meta_reset()
{
    acl_lists_reset();
    xattr_lists_reset();
    dest_meta_forget();
    send_acls.clear();
    send_xattrs.clear();
    meta_detail::uncharge_all();
}

// ---------------------------------------------------------------------------

void dest_meta::reset(const char *path)
{
    // Clearing the done flags makes the next acls() or xattrs() call read the path again.
    path_ = path ? path : "";
    acl_done_ = acl_ok_ = xal_done_ = xal_ok_ = false;
    acl_.clear();
    xal_.clear();
}

const acl_stat *dest_meta::acls(mode_t mode)
{
    // The first call's result is kept, failure included, so later calls return that first read
    // even when they pass another mode.
    if (!acl_done_) {
        acl_done_ = true;
        acl_ok_ = get_acl(path_.c_str(), mode, acl_) == 0;
    }
    return acl_ok_ ? &acl_ : nullptr;
}

const xattr_set *dest_meta::xattrs()
{
    if (!xal_done_) {
        xal_done_ = true;
        xal_ok_ = tavro_xal_get(path_.c_str(), xal_) == 0;
    }
    return xal_ok_ ? &xal_ : nullptr;
}

dest_meta &dest_meta_for(const char *path)
{
    // Paths are compared as strings, so asking again for the same path keeps what was already
    // read, while another path starts a fresh record.
    if (generator_record.path() != path)
        generator_record.reset(path);
    return generator_record;
}

void dest_meta_forget()
{
    generator_record.reset(nullptr);
}

int meta_item_changes(const char *path, file_entry *file, const struct stat *st)
{
    int iflags = 0;
    if (!opt.preserve_acls && !opt.preserve_xattrs)
        return 0;
    // For ACLs, apply_entry_acl with a null path only compares, and 0 means the entry's ACL
    // differs. Symlinks are not compared. xattr_diff runs with find_all, so it keeps going past
    // the first difference and marks every missing digest for the request that follows the flags.
    dest_meta &dm = dest_meta_for(path);
    if (opt.preserve_acls && !f_is_lnk(file) &&
        apply_entry_acl(nullptr, file, dm.acls(st->st_mode), nullptr, file->mode) == 0)
        iflags |= IT_REPORT_ACL;
    if (opt.preserve_xattrs) {
        static const xattr_set none;
        const xattr_set *cur = dm.xattrs();
        if (xattr_diff(file, cur ? *cur : none, true))
            iflags |= IT_REPORT_XATTR;
    }
    return iflags;
}

int meta_new_item_changes(file_entry *file)
{
    static const xattr_set none;
    return opt.preserve_xattrs && xattr_diff(file, none, true) ? IT_REPORT_XATTR : 0;
}

void meta_set_early_attrs(const char *path, file_entry *file, dest_meta &dm, mode_t new_mode,
                          const char *xattr_basis)
{
    // proc.is_root < 0 is the fake-super state, the same test fake_super() makes in xattrs.cpp.
    if (proc.is_root < 0)
        set_stat_xattr(path, file, new_mode);
    if (opt.preserve_xattrs && xattr_basis)
        tavro_xal_set(path, file, xattr_basis, dm.xattrs());
}

int meta_set_xattrs(const char *path, file_entry *file)
{
    // The path serves as its own basis because the values the generator asked for have now arrived
    // whole. A null cur makes tavro_xal_set read the path's current attributes.
    return tavro_xal_set(path, file, path, nullptr);
}

int meta_set_acls(const char *path, file_entry *file, dest_meta &dm, struct stat *st, mode_t new_mode)
{
    // Returns 1, unchanged, without touching anything when ACLs are not kept or when either side
    // is a symlink.
    if (!opt.preserve_acls || S_ISLNK(st->st_mode) || f_is_lnk(file))
        return 1;
    return apply_entry_acl(path, file, dm.acls(st->st_mode), st, new_mode);
}

void meta_send_xattr_request(int f_out, const char *fname, file_entry *file)
{
    wire_writer w = wire_writer::stream(f_out);
    // Only the sender has the file to re-read values from. The generator passes a null path and
    // sends only the numbers it asks for.
    send_xattr_request(w, proc.am_sender ? fname : nullptr, file);
}

void meta_recv_xattr_request(int f_in, file_entry *file)
{
    wire_reader r = wire_reader::stream(f_in);
    if (recv_xattr_request(r, file))
        refuse_peer_data(r);
}
