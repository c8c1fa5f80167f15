// The generator's decision for one file-list entry, the quick check and the
// itemized flags that describe each decision.
#include "generator/generator.h"
#include "generator/generator_internal.h"
#include "generator/delete.h"
#include "delta/checksum.h"
#include "delta/sums.h"
#include "filter/filter.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "meta/meta.h"
#include "output/log.h"
#include "output/logformat.h"
#include "output/progress.h"
#include "receiver/receiver.h"
#include "support/fsops.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/msgs.h"
#include "wire/requests.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/sysmacros.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// These are only starting values; generator_setup adjusts them by protocol and role before the
// per-file decision runs, and the walk then changes skip_dir, dry_missing_dir, the retouch flags
// and gen_phase as it goes.
int maybe_attrs_report = ATTRS_REPORT;
const char *single_dest_name = nullptr;
int dir_fixups_on = 0;
// itemize ORs these bits in when an item changed locally but FE_TIME_FAILED is set, so such an
// item reports both time and size.
int significant_flags = IT_REPORT_TIME | IT_REPORT_SIZE;
mode_t default_dir_perms = 0755;
int need_retouch_dir_perms = 0, need_retouch_dir_times = 0;
int gen_phase = 0;
int gen_f_out = -1;
// Both are compared with later entries through is_below and are dropped as soon as an entry
// outside their subtree arrives; generator_reset_walk clears them for a new run.
file_entry *skip_dir = nullptr, *dry_missing_dir = nullptr;

namespace {

// Parent directory of the previous entry; its default permissions are cached.
// A copy: the entry's string goes away with its list.
const char *prior_parent = nullptr;
// Holds a copy of the cached directory name, because the entry's own string is freed with its
// list; snprintf truncates names longer than MAXPATHLEN.
char prior_parent_buf[MAXPATHLEN];

// Bits of the iflags that make an item worth reporting.
constexpr int SIGNIFICANT_ITEM_FLAGS = 0xa7ff;

// When this holds, depth alone does not prove that an entry lies inside a subtree, so is_below
// also asks entry_within.
bool implied_dirs_are_missing()
{
    return opt.relative_paths > 0 && !opt.implied_dirs && opt.proto_version < 30;
}

// A deeper entry met after the subtree counts as inside it. If f_depth gives "a" 1 and "a/b/c" 3,
// then a/b/c is below a; "d" at depth 1 is not, and callers then clear their marker.
bool is_below(const file_entry *file, const file_entry *subtree)
{
    return f_depth(file) > f_depth(subtree) && (!implied_dirs_are_missing() || entry_within(file, subtree));
}

// lstat, but follow a symlink that leads to a directory when asked to.
int link_stat(const char *path, struct stat *st, bool follow_dirlinks)
{
    // If the stat that follows the link fails or finds no directory, the lstat result of the link
    // itself is kept and 0 is still returned.
    if (fs_lstat(path, st) < 0)
        return -1;
    if (follow_dirlinks && S_ISLNK(st->st_mode)) {
        struct stat t;
        if (fs_stat(path, &t) == 0 && S_ISDIR(t.st_mode))
            *st = t;
    }
    return 0;
}

bool is_device(mode_t m)
{
    return S_ISCHR(m) || S_ISBLK(m);
}
bool is_special(mode_t m)
{
    return S_ISSOCK(m) || S_ISFIFO(m);
}

void list_file_entry(const file_entry *file)
{
    char mode_buf[12];
    mode_string(mode_buf, file->mode);
    const char *name = f_name(file, nullptr);
    // The length is printed as a double with %11.0f, so one format serves any 64-bit size.
    double len = (double)f_length(file);
    const char *when = format_timestamp(file->modtime);
    if (opt.preserve_links && f_is_lnk(file))
        emit_msg(MC_INFO, "%s %11.0f %s %s -> %s\n", mode_buf, len, when, name, f_symlink(file));
    else
        emit_msg(MC_INFO, "%s %11.0f %s %s\n", mode_buf, len, when, name);
}

void report_success(int ndx)
{
    // TAG_SUCCESS tells the sender the entry is finished; a dry run sends nothing, so no source
    // file is acted on.
    if (!opt.dry_run)
        send_message_int(TAG_SUCCESS, ndx);
}

// Message name: the entry's own path when the destination is a single file.
const char *msg_name(const char *fname, const file_entry *file)
{
    return single_dest_name ? f_name(file, nullptr) : fname;
}

// Refresh the parent-directory state when an entry of a new directory comes.
// Returns false when the entry cannot be handled (reported).
bool enter_parent(const char *fname, const file_entry *file, bool *treat_missing)
{
    // Entries without a dirname belong to "."; consecutive entries of one directory return at once
    // and skip the stat and the permission lookup.
    const char *dn = file->dirname ? file->dirname : ".";
    if (prior_parent && strcmp(prior_parent, dn) == 0)
        return true;
    // Under --relative without implied directories, a parent may be missing. A dry run treats the
    // entry as missing instead of creating it, and returns before the cache is set, so the next
    // entry checks again.
    if (opt.relative_paths > 0 && !opt.implied_dirs && file->dirname) {
        struct stat st;
        if (fs_stat(dn, &st) < 0) {
            if (opt.dry_run) {
                *treat_missing = true;
                return true;
            }
            if (make_parent_dirs(fname) < 0) {
                emit_sys_msg(MC_ERROR_XFER, errno, "recv_generator: mkdir %s failed", full_fname(dn));
                return false;
            }
        }
    }
    // Computed once per parent; choose_dest_mode uses it for items whose permissions are not
    // preserved.
    if (!opt.preserve_perms)
        default_dir_perms = default_perms_for_dir(dn);
    snprintf(prior_parent_buf, sizeof prior_parent_buf, "%s", dn);
    prior_parent = prior_parent_buf;
    return true;
}

// The directory part of step order: make, reuse or replace a directory.
void generate_dir(char *fname, file_entry *file, int ndx, int is_dir, int itemizing, int code, int f_out,
                  int statret, struct stat *st, int del_opts)
{
    // Implied directories are neither made nor itemized unless --implied-dirs is on.
    if (!opt.implied_dirs && (file->flags & FE_IMPLIED_DIR))
        return;

    // is_dir < 0 marks a directory met in an incremental list other than the one it heads. FE_SENT
    // records that it was made here, so the later full pass itemizes it as new.
    if (is_dir < 0) {
        // Made early for its contents: owner bits only, the rest comes when
        // the directory itself is processed.
        if (statret == 0 && !S_ISDIR(st->st_mode)) {
            if (delete_item(fname, st->st_mode, del_opts | DEL_FOR_DIR) != 0)
                return;
            statret = -1;
        }
        if (statret != 0 && fs_mkdir(fname, file->mode & 0700) == 0)
            file->flags |= FE_SENT;
        return;
    }

    // A non-directory in the way is deleted; if that fails, the directory and everything under it
    // are skipped.
    if (statret == 0 && !S_ISDIR(st->st_mode)) {
        if (delete_item(fname, st->st_mode, del_opts | DEL_FOR_DIR) != 0)
            goto skipping_dir_contents;
        statret = -1;
    }
    // The first missing directory of a dry run is remembered, so recv_generator treats every entry
    // below it as missing instead of stat-ing paths that do not exist.
    if (opt.dry_run && statret != 0) {
        if (!dry_missing_dir)
            dry_missing_dir = file;
        file->flags |= FE_SKIP_CONTENTS;
    }
    {
        // real_st/real_ret keep the true state for mkdir and attribute setting, while statret may
        // be forced to -1 below so that itemizing reports the directory as new.
        struct stat real_st = *st;
        int real_ret = statret;
        // Made early for its contents, or as the destination itself: new.
        if (file->flags & (FE_SENT | FE_DIR_CREATED))
            statret = -1;
        // Passing statret == 0 lets choose_dest_mode keep an existing directory's mode; otherwise
        // it falls back to default_dir_perms.
        if (!opt.preserve_perms)
            file->mode = (uint16_t)choose_dest_mode(file->mode, st->st_mode, default_dir_perms, statret == 0);
        if (itemizing && f_out != -1)
            itemize(fname, file, ndx, statret, st, statret ? IT_LOCAL_CHANGE : 0, 0, nullptr);

        // mkdir runs only when nothing existed; EEXIST counts as success. Under --relative, an
        // ENOENT makes the parents and retries once before the contents are skipped.
        if (real_ret != 0 && fs_mkdir(fname, file->mode & 07777) < 0 && errno != EEXIST) {
            if (opt.relative_paths <= 0 || errno != ENOENT || make_parent_dirs(fname) < 0 ||
                (fs_mkdir(fname, file->mode & 07777) < 0 && errno != EEXIST)) {
                emit_sys_msg(MC_ERROR_XFER, errno, "recv_generator: mkdir %s failed", full_fname(fname));
                goto skipping_dir_contents;
            }
        }
        // A null stat means the directory is new, so every attribute is applied; a true result
        // with verbose output prints "name/".
        if (apply_file_attrs(fname, file, real_ret ? nullptr : &real_st, nullptr, 0) && opt.verbose && code &&
            f_out != -1)
            emit_msg(code, "%s/\n", fname);

        // Files are put into the directory during the walk, so it must stay
        // writable until the final fix-up restores its mode.
        if (!proc.is_root && !(file->mode & S_IWUSR) && dir_fixups_on) {
            // Adding S_IWUSR lets files be created inside during the walk; root is skipped since
            // mode bits do not bind it, and need_retouch_dir_perms makes touch_up_dirs restore the
            // mode later.
            if (fs_chmod(fname, (file->mode | S_IWUSR) & 07777) < 0)
                emit_sys_msg(MC_ERROR_XFER, errno, "failed to modify permissions on %s", full_fname(fname));
            need_retouch_dir_perms = 1;
        }

        // Deletion during the walk happens only in phase 0 of a non-incremental run. A content
        // directory gets delete_in_dir with the existing directory's device (0 when just made);
        // any other directory only moves the local filter state.
        if (!incremental_mode && (opt.delete_during) && f_out != -1 && !gen_phase &&
            !(file->flags & FE_SKIP_CONTENTS)) {
            if (file->flags & FE_CONTENT_DIR)
                delete_in_dir(fname, file, real_ret ? 0 : real_st.st_dev);
            else
                change_local_filter_dir(fname, (int)strlen(fname), f_depth(file));
        }
    }
    return;

// Reached when the directory could not be replaced or made. Marking skip_dir makes recv_generator
// drop every following entry below it.
skipping_dir_contents:
    emit_msg(MC_ERROR, "*** Skipping any contents from this failed directory ***\n");
    skip_dir = file;
    file->flags |= FE_SKIP_CONTENTS;
}

void generate_symlink(char *fname, file_entry *file, int ndx, int itemizing, int code, int statret,
                      struct stat *st, int del_opts)
{
    const char *sl = f_symlink(file);
    // With --safe-links, a target that symlink_escapes judges to point outside the tree is not
    // created at all.
    if (opt.safe_links && symlink_escapes(sl, fname)) {
        if (opt.verbose)
            emit_msg(MC_INFO, "ignoring unsafe symlink %s -> \"%s\"\n", full_fname(msg_name(fname, file)),
                     sl);
        return;
    }
    if (statret == 0) {
        char lnk[MAXPATHLEN];
        ssize_t len;
        // readlink returns no terminator, so both tests are needed: for target "ab" and existing
        // "a", len is 1 and strncmp matches, but sl[1] is 'b', so the link is replaced.
        if (S_ISLNK(st->st_mode) && (len = fs_readlink(fname, lnk, sizeof lnk - 1)) > 0 &&
            strncmp(sl, lnk, len) == 0 && sl[len] == '\0') {
            apply_file_attrs(fname, file, st, nullptr, maybe_attrs_report);
            if (itemizing)
                itemize(fname, file, ndx, 0, st, 0, 0, nullptr);
            if (opt.remove_source_files == 1)
                report_success(ndx);
            return;
        }
        // Anything else at the path is deleted first; if deletion fails, the symlink is left
        // uncreated.
        if (delete_item(fname, st->st_mode, del_opts | DEL_FOR_SYMLINK) != 0)
            return;
    }
    if (fs_symlink(sl, fname) != 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "symlink %s -> \"%s\" failed", full_fname(fname), sl);
        return;
    }
    apply_file_attrs(fname, file, nullptr, nullptr, 0);
    if (itemizing)
        itemize(fname, file, ndx, statret, st, IT_LOCAL_CHANGE | IT_REPORT_CHANGE, 0, nullptr);
    if (code && opt.verbose)
        emit_msg(code, "%s -> %s\n", fname, sl);
    // A symlink counts as sent data for either form of the source removal.
    if (opt.remove_source_files)
        report_success(ndx);
}

void generate_node(char *fname, file_entry *file, int ndx, int itemizing, int code, int statret,
                   struct stat *st, int del_opts)
{
    // Without rdev data in the entry, 0 is used both for the comparison and for mknod.
    dev_t rdev = f_has_rdev(file) ? makedev(f_rdev_major(file), f_rdev_minor(file)) : 0;
    if (statret == 0) {
        // A node is kept only when its kind and S_IFMT match, and, for devices, its rdev; so a
        // block device where a character device is wanted is deleted and made again.
        bool same_kind = is_device(file->mode) ? is_device(st->st_mode) : is_special(st->st_mode);
        if (same_kind && (st->st_mode & S_IFMT) == (file->mode & S_IFMT) &&
            (is_special(st->st_mode) || st->st_rdev == rdev)) {
            apply_file_attrs(fname, file, st, nullptr, maybe_attrs_report);
            if (itemizing)
                itemize(fname, file, ndx, 0, st, 0, 0, nullptr);
            if (opt.remove_source_files == 1)
                report_success(ndx);
            return;
        }
        int del_for = is_device(file->mode) ? DEL_FOR_DEVICE : DEL_FOR_SPECIAL;
        if (delete_item(fname, st->st_mode, del_opts | del_for) != 0)
            return;
    }
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "mknod(%s, 0%o, [%ld,%ld])\n", fname, (unsigned)file->mode, (long)major(rdev),
                 (long)minor(rdev));
    if (fs_mknod(fname, file->mode, rdev) < 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "mknod %s failed", full_fname(fname));
        return;
    }
    apply_file_attrs(fname, file, nullptr, nullptr, 0);
    if (itemizing)
        itemize(fname, file, ndx, statret, st, IT_LOCAL_CHANGE | IT_REPORT_CHANGE, 0, nullptr);
    if (code && opt.verbose)
        emit_msg(code, "%s\n", fname);
    // Only the plain form of source removal reports new nodes, unlike symlinks above.
    if (opt.remove_source_files == 1)
        report_success(ndx);
}

// --inplace overwrites the destination, so with backups on the old file is
// copied aside first: either whole (no basis) or while its signature is
// computed (the copy then serves as the basis). Owns the copy's entry.
struct inplace_backup {
    // Path of the backup, the entry used to set its attributes, and the descriptor written while
    // the signature is computed.
    char name[MAXPATHLEN];
    file_entry *back_file = nullptr;
    int fd = -1;

    // Runs only when back_file is set. Failure paths free the entry and null it first, so the
    // destructor neither closes nor touches a half-made backup.
    ~inplace_backup()
    {
        if (!back_file)
            return;
        if (fd >= 0)
            close(fd);
        apply_file_attrs(name, back_file, nullptr, nullptr, 0);
        free_heap_entry(back_file);
    }
    // False when backup_name_for yields no name; the caller then abandons the request.
    bool make_name(const char *fname)
    {
        char *b = backup_name_for(fname);
        if (!b)
            return false;
        snprintf(name, sizeof name, "%s", b);
        return true;
    }
};

int create_backup_file(const char *path)
{
    // O_EXCL fails on an existing file, which is why the caller unlinks the old backup first. On
    // ENOENT the backup directory is made (by make_bak_dir_hook when set) and the open retried;
    // errno is reset to ENOENT for the caller's message.
    int fd = fs_open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == ENOENT) {
        int made = make_bak_dir_hook ? make_bak_dir_hook(path) : make_parent_dirs(path);
        if (made == 0)
            fd = fs_open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        else
            errno = ENOENT;
    }
    return fd;
}

// Writes the request (index, iflags, basis type) and the signature of the
// basis. st/statret describe the basis, real_st/real_ret the destination.
void request_file(const char *fname, file_entry *file, int ndx, int itemizing, int code, int f_out,
                  int statret, int real_ret, struct stat *st, struct stat *real_st, const char *fnamecmp,
                  uint8_t fnamecmp_type)
{
    int fd = -1;
    inplace_backup bak;
    // A backup is only needed when the basis is the destination itself and it exists.
    bool want_backup = opt.inplace && opt.backup_mode > 0 && fnamecmp_type == BT_FNAME && statret == 0;
    // With whole-file or batch transfers no signature is read, so the backup is a full copy made
    // now. If make_file fails, the file is requested as new; if copy_file fails, no request goes
    // out.
    if (opt.transfer_data && (opt.read_batch || opt.whole_file)) {
        if (want_backup) {
            if (!bak.make_name(fname))
                return;
            if (!(bak.back_file = make_file(fname, nullptr, nullptr, 0, NO_FILTERS))) {
                statret = real_ret = -1;
            } else if (copy_file(fname, bak.name, -1, bak.back_file->mode, 1) < 0) {
                free_heap_entry(bak.back_file);
                bak.back_file = nullptr;
                return;
            }
        }
    } else if (opt.transfer_data && statret == 0) {
        // An unreadable basis is reported but not fatal: the file is requested as new, with an
        // empty signature.
        fd = fs_open(fnamecmp, O_RDONLY, 0);
        if (fd < 0) {
            emit_sys_msg(MC_ERROR, errno, "failed to open %s, continuing", full_fname(fnamecmp));
            statret = real_ret = -1;
        } else if (want_backup) {
            if (!bak.make_name(fname)) {
                close(fd);
                return;
            }
            if (!(bak.back_file = make_file(fname, nullptr, nullptr, 0, NO_FILTERS))) {
                close(fd);
                fd = -1;
                statret = real_ret = -1;
            } else if (fs_unlink(bak.name) < 0 && errno != ENOENT) {
                emit_sys_msg(MC_ERROR_XFER, errno, "unlink %s", full_fname(bak.name));
                close(fd);
                free_heap_entry(bak.back_file);
                bak.back_file = nullptr;
                return;
            } else if ((bak.fd = create_backup_file(bak.name)) < 0) {
                emit_sys_msg(MC_ERROR_XFER, errno, "open %s", full_fname(bak.name));
                close(fd);
                free_heap_entry(bak.back_file);
                bak.back_file = nullptr;
                return;
            } else {
                // The sender is told the basis is the backup, since the destination will be
                // overwritten in place.
                fnamecmp_type = BT_BACKUP;
            }
        }
        if (fd >= 0) {
            if (opt.verbose > 3)
                emit_msg(MC_INFO, "gen mapped %s of size %.0f\n", fnamecmp, (double)st->st_size);
            if (opt.verbose > 2)
                emit_msg(MC_INFO, "generating and sending sums for %d\n", ndx);
        }
    }

    // Counted before the request is written, so increment_active_files can wait while too many
    // files are in flight; redo, delayed updates and dry runs are not counted.
    if (opt.remove_source_files && !opt.delay_updates && !gen_phase && !opt.dry_run)
        increment_active_files(ndx, itemizing, code);
    if (incremental_mode && !opt.dry_run && flist_cur)
        flist_cur->in_progress++;

    // IT_BASIS_TYPE_FOLLOWS makes the header carry fnamecmp_type for any basis other than the
    // destination.
    int iflags = IT_TRANSFER;
    if (opt.checksum_mode > 0)
        iflags |= IT_REPORT_CHANGE;
    if (fnamecmp_type != BT_FNAME)
        iflags |= IT_BASIS_TYPE_FOLLOWS;
    // From protocol 29 on, itemize writes the index with the header; otherwise the bare index is
    // written here and itemize gets -1.
    if (opt.proto_version >= 29 && itemizing && !opt.read_batch) {
        itemize(fnamecmp, file, ndx, real_ret, real_st, iflags, fnamecmp_type, nullptr);
    } else {
        item_request_note(ndx, IT_TRANSFER, BT_FNAME);
        write_ndx(f_out, ndx);
        if (itemizing)
            itemize(fnamecmp, file, -1, real_ret, real_st, iflags, fnamecmp_type, nullptr);
    }

    if (opt.transfer_data && !opt.read_batch) {
        // An empty sum head means no basis and the whole file comes; otherwise block sums of the
        // basis go out, with bak.fd receiving the basis's bytes when it is open.
        if (fd < 0 || opt.whole_file)
            send_sum_head(f_out, nullptr);
        else
            send_block_sums(f_out, fd, st->st_size, bak.fd);
    }
    // After this return, bak's destructor closes the backup and sets its attributes.
    if (fd >= 0)
        close(fd);
    if (bak.back_file && opt.verbose > 1)
        emit_msg(MC_INFO, "backed up %s to %s\n", fname, bak.name);
}

// Regular files: skip, keep, or request with a basis and its signature.
void generate_file(char *fname, file_entry *file, int ndx, int itemizing, int code, int f_out, int statret,
                   int stat_errno, struct stat *st, int del_opts)
{
    int64_t flen = f_length(file);
    // A limit of 0 disables it. With max-size 1000, a 1500-byte file is skipped without any
    // message unless verbose > 1.
    if (opt.max_size > 0 && flen > opt.max_size) {
        if (opt.verbose > 1)
            emit_msg(MC_INFO, "%s is over max-size\n", msg_name(fname, file));
        return;
    }
    if (opt.min_size > 0 && flen < opt.min_size) {
        if (opt.verbose > 1)
            emit_msg(MC_INFO, "%s is under min-size\n", msg_name(fname, file));
        return;
    }
    // With a modify-window of 2, a destination at 105 against a source at 104 does not count as
    // newer, so the file is still considered.
    if (opt.update_only > 0 && statret == 0 && st->st_mtime > file->modtime &&
        mtime_differs(st->st_mtime, file->modtime)) {
        if (opt.verbose > 1)
            emit_msg(MC_INFO, "%s is newer\n", fname);
        return;
    }

    uint8_t fnamecmp_type = BT_FNAME;
    const char *fnamecmp = fname;
    // A non-regular destination is deleted and then handled as if it had never existed.
    if (statret == 0 && !S_ISREG(st->st_mode)) {
        if (delete_item(fname, st->st_mode, del_opts | DEL_FOR_FILE) != 0)
            return;
        statret = -1;
        stat_errno = ENOENT;
    }

    // What the destination was before any other basis is chosen: the
    // itemized flags describe the destination, not the basis.
    struct stat real_st = *st;
    int real_ret = statret;

    char *partialptr = nullptr;
    struct stat partial_st;
    // A partial file is used only if it exists and is a regular file.
    if (opt.partial_dir && (partialptr = partial_path_for(fname)) != nullptr &&
        link_stat(partialptr, &partial_st, false) == 0 && S_ISREG(partial_st.st_mode)) {
        // A missing destination uses the partial file at once.
    } else {
        partialptr = nullptr;
    }

    // A missing destination with a partial file skips straight to using the partial. Otherwise a
    // missing destination is requested without basis, and an existing one is quick-checked first.
    if (!(partialptr && statret != 0)) {
        if (statret != 0) {
            // A stat error other than ENOENT is reported and the entry is skipped.
            if (stat_errno != ENOENT) {
                emit_sys_msg(MC_ERROR_XFER, stat_errno, "recv_generator: failed to stat %s",
                             full_fname(fname));
                return;
            }
            goto request;
        }
        // Up to date: a leftover partial file is removed and only attributes are refreshed.
        if (quick_check(fnamecmp, file, st)) {
            if (partialptr) {
                fs_unlink(partialptr);
                manage_partial_dir(partialptr, false);
            }
            apply_file_attrs(fname, file, st, nullptr, maybe_attrs_report);
            if (itemizing)
                itemize(fnamecmp, file, ndx, statret, st, 0, 0, nullptr);
            if (opt.remove_source_files == 1)
                report_success(ndx);
            return;
        }
        // Under --append a destination at least as long as the source (say 200 bytes against 150)
        // gets nothing.
        if (opt.append_mode > 0 && st->st_size >= flen)
            return;
    }

    // The partial becomes the basis, while real_st still describes the destination for itemizing.
    if (partialptr) {
        *st = partial_st;
        fnamecmp = partialptr;
        fnamecmp_type = BT_PARTIAL_DIR;
        statret = 0;
    }

// Reached with statret -1 when there is no basis, so request_file sends no signature.
request:
    request_file(fname, file, ndx, itemizing, code, f_out, statret, real_ret, st, &real_st, fnamecmp,
                 fnamecmp_type);
}

} // namespace

void generator_reset_walk()
{
    skip_dir = dry_missing_dir = nullptr;
    prior_parent = nullptr;
}

bool mtime_differs(time_t a, time_t b)
{
    // The distance is taken first, so order does not matter. With a window of 1, 100 and 101 count
    // as equal and 100 and 102 do not; a negative window acts as 0.
    time_t d = a > b ? a - b : b - a;
    return d > (time_t)(opt.modify_window > 0 ? opt.modify_window : 0);
}

bool quick_check(const char *fn, const file_entry *file, const struct stat *st)
{
    // Size is checked first, so checksums are computed only for files of equal size.
    if (st->st_size != f_length(file))
        return false;
    // An entry without a sum in checksum mode is never up to date; only flist_sum_len bytes of the
    // digest are compared.
    if (opt.checksum_mode > 0 && S_ISREG(st->st_mode)) {
        const char *want = f_sum(file);
        if (!want)
            return false;
        char sum[SUM_DIGEST_LEN];
        file_digest(fn, st->st_size, sum);
        return memcmp(sum, want, flist_sum_len()) == 0;
    }
    if (opt.size_only > 0)
        return true;
    if (opt.ignore_times)
        return false;
    return !mtime_differs(st->st_mtime, file->modtime);
}

void itemize(const char *fnamecmp, file_entry *file, int ndx, int statret, const struct stat *st, int iflags,
             uint8_t fnamecmp_type, const char *xname)
{
    if (statret >= 0) {
        bool keep_time = opt.preserve_times && !f_is_lnk(file) && (!f_is_dir(file) || !opt.omit_dir_times);
        if (f_is_reg(file) && f_length(file) != st->st_size)
            iflags |= IT_REPORT_SIZE;
        // Without a settable time, a local change reports the significant bits instead of a time
        // comparison.
        if (file->flags & FE_TIME_FAILED) {
            if (iflags & IT_LOCAL_CHANGE)
                iflags |= significant_flags;
        } else if (keep_time ? mtime_differs(file->modtime, st->st_mtime)
                             : (iflags & (IT_TRANSFER | IT_LOCAL_CHANGE)) && !(iflags & IT_MATCHED) &&
                                   (!(iflags & IT_XNAME_FOLLOWS) || (xname && *xname))) {
            iflags |= IT_REPORT_TIME;
        }
        if (!f_is_lnk(file)) {
            if (opt.preserve_perms) {
                if ((st->st_mode & 07777) != (file->mode & 07777))
                    iflags |= IT_REPORT_PERMS;
            } else if (opt.preserve_executability &&
                       ((st->st_mode & 0111) != 0) != ((file->mode & 0111) != 0)) {
                iflags |= IT_REPORT_PERMS;
            }
        }
        if (uid_ndx && proc.is_root && f_owner(file) != st->st_uid)
            iflags |= IT_REPORT_OWNER;
        if (gid_ndx && !(file->flags & FE_SKIP_GROUP) && f_group(file) != st->st_gid)
            iflags |= IT_REPORT_GROUP;
        iflags |= meta_item_changes(fnamecmp, file, st);
    } else {
        iflags |= IT_IS_NEW | meta_new_item_changes(file);
    }

    // Drops internal bits such as IT_MATCHED before anything is emitted.
    iflags &= 0xffff;
    // Batch reading emits nothing, whatever the flags.
    bool visible =
        (iflags & SIGNIFICANT_ITEM_FLAGS) || opt.verbose > 1 || opt.out_format_has_i > 1 || (xname && *xname);
    if (!visible || opt.read_batch)
        return;
    if (opt.proto_version >= 29) {
        if (ndx >= 0) {
            // -1 means that no name follows.
            int xlen = (iflags & IT_XNAME_FOLLOWS) && xname ? (int)strlen(xname) : -1;
            write_item_header(gen_f_out, ndx, iflags, fnamecmp, file, fnamecmp_type, xname, xlen);
        }
    } else if (ndx >= 0) {
        // Before protocol 29 the item is logged locally, to the info or client class depending on
        // the log format's %i.
        report_item(opt.log_file_format_has_i ? MC_INFO : MC_CLIENT, file, &stats_counters, iflags, xname);
    }
}

void recv_generator(char *fname, file_entry *file, int ndx, int itemizing, int code, int f_out)
{
    // ACLs and xattrs read from the destination for this entry go with it.
    dest_meta_scope forget_dest_meta;
    // Deletion recurses under any delete option or force.
    int del_opts = opt.delete_mode || opt.force_delete ? DEL_RECURSE : 0;
    int is_dir = 0;
    // 1 for a directory, -1 for a directory met in an incremental list other than the one whose
    // index is ndx_start - 1, 0 otherwise.
    if (f_is_dir(file))
        is_dir = incremental_mode && flist_cur && ndx != flist_cur->ndx_start - 1 ? -1 : 1;

    if (opt.verbose > 2)
        emit_msg(MC_INFO, "recv_generator(%s,%d)\n", fname, ndx);

    if (opt.list_only) {
        // Early directories, hidden implied ones and entries with an empty basename are not
        // listed.
        if (is_dir < 0 || (is_dir && !opt.implied_dirs && (file->flags & FE_IMPLIED_DIR)) ||
            !file->basename[0])
            return;
        list_file_entry(file);
        return;
    }

    if (skip_dir) {
        // Subdirectories below a skipped one are marked too, so their own contents stay skipped.
        if (is_below(file, skip_dir)) {
            if (is_dir)
                file->flags |= FE_SKIP_CONTENTS;
            return;
        }
        skip_dir = nullptr;
    }

    // "." itself is never tested against the module rules; an excluded directory also hides
    // everything below it.
    if (module_rules.head && strcmp(fname, ".") != 0 &&
        filter_verdict(&module_rules, MC_LOG, fname, is_dir != 0) < 0) {
        if (is_dir < 0)
            return;
        emit_msg(MC_ERROR_XFER, "skipping daemon-excluded %s \"%s\"\n", is_dir ? "directory" : "file", fname);
        if (is_dir) {
            emit_msg(MC_ERROR_XFER, "*** Skipping any contents from this failed directory ***\n");
            file->flags |= FE_SKIP_CONTENTS;
            skip_dir = file;
        }
        return;
    }

    struct stat st;
    // Zeroed so that st is defined when the entry is treated as missing, as generate_dir and
    // generate_file copy it.
    memset(&st, 0, sizeof st);
    int statret, stat_errno;
    if (dry_missing_dir && !is_below(file, dry_missing_dir))
        dry_missing_dir = nullptr;
    // A dry run given twice treats every entry as missing.
    bool treat_missing = opt.dry_run > 1 || dry_missing_dir;
    if (!treat_missing) {
        if (!enter_parent(fname, file, &treat_missing))
            return;
    }
    if (treat_missing) {
        statret = -1;
        stat_errno = ENOENT;
        // Forgetting the cached parent makes the next real entry check its directory again.
        prior_parent = nullptr;
    } else {
        // A symlink to a directory is followed only for directory entries under --keep-dirlinks.
        statret = link_stat(fname, &st, opt.keep_dirlinks && is_dir);
        stat_errno = statret < 0 ? errno : 0;
    }

    // New directories are refused along with their contents, except early incremental ones, which
    // return quietly.
    if (opt.ignore_non_existing > 0 && statret == -1 && stat_errno == ENOENT) {
        if (is_dir) {
            if (is_dir < 0)
                return;
            skip_dir = file;
            file->flags |= FE_SKIP_CONTENTS;
        }
        if (opt.verbose > 1)
            emit_msg(MC_INFO, "not creating new %s \"%s\"\n", is_dir ? "directory" : "file", fname);
        return;
    }

    // The user's own read-only items get DEL_MAKE_WRITABLE so their deletion can succeed.
    if (statret == 0 && !proc.is_root && st.st_uid == proc.effective_uid && !(st.st_mode & S_IWUSR))
        del_opts |= DEL_MAKE_WRITABLE;

    // An existing directory for a directory entry is still processed so that its contents are
    // reached.
    if (opt.ignore_existing > 0 && statret == 0 && (!is_dir || !S_ISDIR(st.st_mode))) {
        if (opt.verbose > 1 && is_dir >= 0)
            emit_msg(MC_INFO, "%s exists\n", fname);
        return;
    }

    if (is_dir) {
        generate_dir(fname, file, ndx, is_dir, itemizing, code, f_out, statret, &st, del_opts);
        return;
    }

    if (!opt.preserve_perms) {
        bool exists = statret == 0 && !S_ISDIR(st.st_mode);
        file->mode = (uint16_t)choose_dest_mode(file->mode, st.st_mode, default_dir_perms, exists);
    }

    if (opt.preserve_links && f_is_lnk(file)) {
        generate_symlink(fname, file, ndx, itemizing, code, statret, &st, del_opts);
        return;
    }
    // Devices are made only by root; sockets and FIFOs need no root.
    if ((proc.is_root && opt.preserve_devices && is_device(file->mode)) ||
        (opt.preserve_specials && is_special(file->mode))) {
        generate_node(fname, file, ndx, itemizing, code, statret, &st, del_opts);
        return;
    }
    // Anything not handled above and not regular is reported and skipped.
    if (!f_is_reg(file)) {
        emit_msg(MC_INFO, "skipping non-regular file \"%s\"\n", msg_name(fname, file));
        return;
    }
    generate_file(fname, file, ndx, itemizing, code, f_out, statret, stat_errno, &st, del_opts);
}
