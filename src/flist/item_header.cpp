// Item headers read and written against the file lists: which list holds an
// index, directory lists announced between items, and the attribute data
// that follows a header.
#include "flist/flist.h"

#include "support/exit.h"
#include "support/msg.h"
#include "support/process.h"
#include "support/settings.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/item_header.h"
#include "wire/requests.h"

item_xattr_hooks item_xattr;

namespace {

[[noreturn]] void invalid_file_index(int ndx, int iflags)
{
    int first = -1, last = -1;
    if (flist_head) {
        file_list *tail = flist_head;
        while (tail->next)
            tail = tail->next;
        first = flist_head->ndx_start - 1;
        last = tail->ndx_start + tail->used - 1;
    }
    emit_msg(MC_ERROR, "Invalid file index: %d (%d - %d) with iflags %x [%s]\n", ndx, first, last, iflags,
             role_name());
    exit_cleanup(XC_PROTOCOL);
}

} // namespace

int read_item_header(int f_in, int f_out, int *iflag_p, uint8_t *type_p, char *xname, int *xlen_p)
{
    int ndx, iflags;

    for (;;) {
        ndx = read_ndx(f_in);
        if (ndx == NDX_DONE)
            return ndx;
        if (ndx < 0) {
            // Directory lists and their end only come under incremental
            // recursion, and never towards a sender.
            if (!incremental_mode || proc.am_sender || !receiver_flist_marker(f_in, ndx))
                invalid_file_index(ndx, 0);
            continue;
        }
        iflags = read_item_iflags(f_in);
        if (opt.proto_version < 29)
            break;
        // A protocol-29 peer idles with a "new item" one past the list's end.
        if (opt.proto_version == 29 && iflags == IT_IS_NEW && flist_cur &&
            ndx == flist_cur->ndx_start + flist_cur->used) {
            if (proc.am_sender && f_out >= 0)
                keepalive_if_idle();
            continue;
        }
        break;
    }

    file_list *list = flist_for_ndx(ndx);
    // The index in front of a list names its directory, which only a list
    // of a directory has (not the first list unless it starts with ".").
    if (!list || (ndx < list->ndx_start && (list->parent_ndx < 0 || !dir_index_list)))
        invalid_file_index(ndx, iflags);
    flist_cur = list;

    read_item_basis(f_in, iflags, type_p, xname, xlen_p);

    // The receiver takes from the sender only what the generator asked for.
    if (proc.am_receiver)
        item_request_check(ndx, iflags, *type_p, xname);

    if (iflags & IT_TRANSFER) {
        file_entry *file = ndx < list->ndx_start ? nullptr : list->files[ndx - list->ndx_start];
        if (!file || !f_is_reg(file)) {
            emit_msg(MC_ERROR, "received request to transfer non-regular file: %d [%s]\n", ndx, role_name());
            exit_cleanup(XC_PROTOCOL);
        }
    }

    *iflag_p = iflags;
    return ndx;
}

void write_item_header(int f_out, int ndx, int iflags, const char *fname, file_entry *file,
                       uint8_t fnamecmp_type, const char *xname, int xlen)
{
    write_item_fields(f_out, ndx, iflags, fnamecmp_type, xname, xlen);
    if (opt.proto_version >= 29 && opt.preserve_xattrs && (iflags & IT_REPORT_XATTR) && !opt.dry_run) {
        if (!item_xattr.send_xattr_request)
            not_built("extended-attribute transfer");
        item_xattr.send_xattr_request(f_out, fname, file);
    }
}
