// Bringing a path's attributes in line with its file-list entry, the
// permission rule for created files, and moving a received file into place.
#include "receiver/receiver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "meta/meta.h"
#include "output/log.h"
#include "support/fsops.h"
#include "support/util.h"
#include "wire/compat.h"

namespace {

int stat_for_attrs(const char *fname, struct stat *st)
{
    return opt.copy_links ? fs_stat(fname, st) : fs_lstat(fname, st);
}

// Owner and group; -1 on a reported failure, else whether anything changed.
int set_owner_and_group(const char *fname, file_entry *file, struct stat *st)
{
    bool change_uid = proc.is_root && opt.preserve_uid && uid_ndx && st->st_uid != (uid_t)f_owner(file);
    bool change_gid =
        opt.preserve_gid && gid_ndx && !(file->flags & FE_SKIP_GROUP) && st->st_gid != (gid_t)f_group(file);
    if (!change_uid && !change_gid)
        return 0;
    if (opt.verbose > 2) {
        if (change_uid)
            emit_msg(MC_INFO, "set uid of %s from %u to %u\n", fname, (unsigned)st->st_uid,
                     (unsigned)f_owner(file));
        if (change_gid)
            emit_msg(MC_INFO, "set gid of %s from %u to %u\n", fname, (unsigned)st->st_gid,
                     (unsigned)f_group(file));
    }
    uid_t uid = change_uid ? (uid_t)f_owner(file) : st->st_uid;
    gid_t gid = change_gid ? (gid_t)f_group(file) : st->st_gid;
    if (proc.is_root < 0) {
        // Fake super-user: the stat record already holds the new owner.
        st->st_uid = uid;
        st->st_gid = gid;
        return 1;
    }
    if (fs_lchown(fname, uid, gid) != 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "%s %s failed", change_uid ? "chown" : "chgrp", full_fname(fname));
        return -1;
    }
    // A change of owner may clear the set-id bits; see what is there now.
    if (st->st_mode & (S_ISUID | S_ISGID))
        stat_for_attrs(fname, st);
    st->st_uid = uid;
    st->st_gid = gid;
    return 1;
}

} // namespace

mode_t choose_dest_mode(mode_t flist_mode, mode_t stat_mode, mode_t dflt_perms, bool exists)
{
    mode_t new_mode;
    if (!exists)
        return (flist_mode & S_IFMT) | (flist_mode & dflt_perms & ALLPERMS);
    new_mode = (flist_mode & S_IFMT) | (stat_mode & ALLPERMS);
    if (opt.preserve_executability && S_ISREG(flist_mode)) {
        if (!(flist_mode & 0111))
            new_mode &= ~0111;
        else if (!(stat_mode & 0111))
            new_mode |= (new_mode & 0444) >> 2;
    }
    return new_mode;
}

int apply_file_attrs(const char *fname, file_entry *file, struct stat *st_given, const char *fnamecmp,
                     int flags)
{
    struct stat st_local;
    struct stat *st = st_given;
    mode_t new_mode = file->mode;
    int updated = 0;

    if (!st) {
        if (opt.dry_run)
            return 1;
        st = &st_local;
        if (stat_for_attrs(fname, st) != 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "stat %s failed", full_fname(fname));
            return 0;
        }
        if (!opt.preserve_perms && S_ISDIR(new_mode) && (st->st_mode & S_ISGID))
            new_mode |= S_ISGID;
    } else if (!opt.preserve_perms && S_ISDIR(new_mode) && (file->flags & FE_SENT) &&
               (st->st_mode & S_ISGID)) {
        new_mode |= S_ISGID;
    }

    // The generator keeps what it read of the destination for its item
    // flags; a path stat'ed here is read afresh.
    dest_meta fresh;
    dest_meta &dm = st_given ? dest_meta_for(fname) : (fresh.reset(fname), fresh);
    // Without item flags (older protocols, local copies only) nothing asks
    // the receiver to set the attributes of items the generator handles,
    // so it sets them itself; every value then travels whole.
    const char *xattr_basis =
        fnamecmp ? fnamecmp : (proc.is_generator && opt.proto_version < 29 ? fname : nullptr);
    meta_set_early_attrs(fname, file, dm, new_mode, xattr_basis);

    bool skip_time =
        !opt.preserve_times || (S_ISDIR(st->st_mode) && opt.omit_dir_times) || (flags & ATTRS_SKIP_MTIME);
    if (!skip_time && llabs((long long)st->st_mtime - (long long)file->modtime) > opt.modify_window) {
        int ret = set_file_mtime(fname, file->modtime, st->st_mode);
        if (ret < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "failed to set times on %s", full_fname(fname));
            return 0;
        }
        if (ret == 0)
            updated = 1;
        else
            file->flags |= FE_TIME_FAILED;
    }

    int owner = set_owner_and_group(fname, file, st);
    if (owner < 0)
        return 0;
    updated |= owner;

    if (meta_set_acls(fname, file, dm, st, new_mode) == 0)
        updated = 1;

    if ((st->st_mode & ALLPERMS) != (new_mode & ALLPERMS) && proc.is_root < 0) {
        updated = 1; // the stat record holds the mode
    } else if ((st->st_mode & ALLPERMS) != (new_mode & ALLPERMS)) {
        int ret = fs_chmod(fname, new_mode);
        if (ret < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "failed to set permissions on %s", full_fname(fname));
            return 0;
        }
        if (ret == 0) // 1: a symbolic link, whose mode cannot be set
            updated = 1;
    }

    if (opt.verbose > 1 && (flags & ATTRS_REPORT))
        emit_msg(MC_CLIENT, updated ? "%s\n" : "%s is uptodate\n", fname);
    return updated;
}

int finish_file(const char *fname, const char *fnametmp, const char *fnamecmp, const char *partialptr,
                file_entry *file, int ok_to_set_time, int overwriting_basis)
{
    const int attr_flags = ok_to_set_time ? 0 : ATTRS_SKIP_MTIME;
    // A cross-device rename copies into the partial directory first, so the
    // destination never shows a half-copied file.
    const char *temp_copy_name = partialptr && *partialptr != '/' && !opt.inplace ? partialptr : nullptr;
    const char *final_tmp;

    if (opt.inplace) {
        if (opt.verbose > 2)
            emit_msg(MC_INFO, "finishing %s\n", fname);
        apply_file_attrs(fname, file, nullptr, fnamecmp, attr_flags);
        return 1;
    }

    if (opt.backup_mode > 0 && overwriting_basis && !make_backup(fname))
        return 0;

    apply_file_attrs(fnametmp, file, nullptr, fnamecmp, attr_flags);
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "renaming %s to %s\n", fnametmp, fname);

    int ret = rename_or_copy(fnametmp, fname, temp_copy_name, file->mode);
    if (ret < 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "%s %s -> \"%s\"", ret == -2 ? "copy" : "rename",
                     full_fname(fnametmp), fname);
        if (!partialptr || (ret == -2 && temp_copy_name) ||
            rename_or_copy(fnametmp, partialptr, nullptr, file->mode) < 0)
            fs_unlink(fnametmp);
        return 0;
    }
    if (ret == 0)
        return 1;

    final_tmp = temp_copy_name ? temp_copy_name : fname;
    apply_file_attrs(final_tmp, file, nullptr, fnamecmp, attr_flags);
    if (temp_copy_name) {
        if (fs_rename(temp_copy_name, fname) != 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "rename %s -> \"%s\"", full_fname(temp_copy_name), fname);
            return 0;
        }
        manage_partial_dir(temp_copy_name, false);
    }
    return 1;
}
