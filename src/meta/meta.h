// The metadata subsystem as the rest of the program uses it: ACLs and
// extended attributes of file-list entries compared with and applied to the
// destination, and fake-super mode. The pieces are in acls.h, xattrs.h and
// sysmeta.h.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "meta/acls.h"
#include "meta/xattrs.h"

struct file_entry;

// Connects the file-list coder and the stat calls (fake super-user) to this
// code; the item header's xattr data goes through the two functions at the
// end of this header.
void meta_install_hooks();
// Forget every ACL and attribute set of the run (tests, fuzzing).
void meta_reset();

// What one destination path has now, read on first use.
class dest_meta {
  public:
    dest_meta() = default;
    explicit dest_meta(const char *path) { reset(path); }
    void reset(const char *path);
    const std::string &path() const { return path_; }
    // Null when they cannot be read (reported); mode is the path's mode.
    const acl_stat *acls(mode_t mode);
    const xattr_set *xattrs();

  private:
    std::string path_;
    bool acl_done_ = false, acl_ok_ = false;
    acl_stat acl_;
    bool xal_done_ = false, xal_ok_ = false;
    xattr_set xal_;
};

// The generator compares (itemize) and applies (attribute setting) the same
// destination item; the record of it is kept between the two and forgotten
// when the entry is done.
dest_meta &dest_meta_for(const char *path);
void dest_meta_forget();
struct dest_meta_scope {
    dest_meta_scope() = default;
    dest_meta_scope(const dest_meta_scope &) = delete;
    ~dest_meta_scope() { dest_meta_forget(); }
};

// Item flags for an existing item at path: IT_REPORT_ACL and IT_REPORT_XATTR
// where the entry differs (and the long values the destination lacks are
// marked for the request that follows the flags).
int meta_item_changes(const char *path, file_entry *file, const struct stat *st);
// IT_REPORT_XATTR when a new item's attributes must be sent.
int meta_new_item_changes(file_entry *file);

// The attribute-setting steps that come before times and owners: the
// fake-super stat record, then (with a basis path for long values) the
// extended attributes.
void meta_set_early_attrs(const char *path, file_entry *file, dest_meta &dm, mode_t new_mode,
                          const char *xattr_basis);
// The receiver's part for an item it does not transfer: the generator has
// set everything else; the long values it asked for have just arrived.
int meta_set_xattrs(const char *path, file_entry *file);
// The ACL step: 1 unchanged, 0 changed, -1 error (reported). st is the
// path's status; its permission bits follow what the access ACL grants.
int meta_set_acls(const char *path, file_entry *file, dest_meta &dm, struct stat *st, mode_t new_mode);

// Sender side of an item header's xattr data, and the receiver's: through
// the stream, ending the run on bad data.
void meta_send_xattr_request(int f_out, const char *fname, file_entry *file);
void meta_recv_xattr_request(int f_in, file_entry *file);
