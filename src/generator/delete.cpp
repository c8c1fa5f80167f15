/*
 * Removes destination items, either to clear the way for an incoming item of another type or
 * because the current file list lacks them. delete_in_dir lists one destination directory through
 * list_dest_dir and skips names present in flist_cur and mount points. It deletes each leftover at
 * once with delete_item or, under delete-delay, appends a record to a buffer that spills into an
 * unlinked temporary file; do_delayed_deletions replays those records after the transfer.
 * delete_item empties a directory through delete_dir_contents, which calls back into delete_item
 * for each child. deletion_count is shared by every call and enforces --max-delete.
 */
#include "generator/delete.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter/filter.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/logformat.h"
#include "receiver/receive_data.h"
#include "receiver/receiver.h"
#include "support/fsops.h"
#include "support/pool.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"

// Counted deletions against --max-delete. It is incremented before each counted removal and stays
// past the limit, so the amount it exceeds opt.max_delete is the number of skipped deletions that
// report_deletion_limit prints.
int deletion_count = 0;
// The "IO error encountered -- skipping file deletion" notice was given.
static int deletion_io_error_warned = 0;

namespace {

// Names that the filters protect inside the directory being emptied.
int excluded_count;

// Device of the current top directory under --one-file-system.
dev_t top_dir_dev;

// Delete-delay state: records in `deldelay_buf` [read_pos, fill) and, once the
// buffer overflowed, in the unnamed temporary file.
char *deldelay_buf;
// Bytes of deldelay_buf in use.
size_t deldelay_fill;
// Read position while records are replayed or flushed.
size_t deldelay_pos;
// Stays -1 until the first flush creates the temporary file.
int deldelay_fd = -1;

// A process that is not root adds owner write permission only to items it owns.
bool not_root()
{
    return proc.is_root <= 0;
}

// Copies path into buf (4096 bytes); false when it does not fit.
bool copy_path(char *buf, const char *path)
{
    size_t n = strlen(path);
    if (n >= MAXPATHLEN)
        return false;
    memcpy(buf, path, n + 1);
    return true;
}

// A directory whose device differs from its parent's is a mount point.
bool is_mount_point(const char *path, const struct stat &st)
{
    // Three extra bytes leave room for "/.." after any path that copy_path accepted.
    char parent[MAXPATHLEN + 3];
    snprintf(parent, sizeof parent, "%s/..", path);
    struct stat pst;
    // A parent that cannot be examined leaves the directory treated as an ordinary one.
    return fs_lstat(parent, &pst) == 0 && pst.st_dev != st.st_dev;
}

const char *make_room_what(int flags)
{
    // Exactly one DEL_FOR_* bit is expected. A combination of them, or none, ends the run as an
    // internal error.
    switch (flags & DEL_MAKE_ROOM) {
    case DEL_FOR_FILE:
        return "regular file";
    case DEL_FOR_DIR:
        return "directory";
    case DEL_FOR_SYMLINK:
        return "symlink";
    case DEL_FOR_DEVICE:
        return "device file";
    case DEL_FOR_SPECIAL:
        return "special file";
    }
    emit_msg(MC_ERROR, "internal error: bad make-room flags 0x%x for deletion [%s]\n", flags, role_name());
    exit_cleanup(XC_UNSUPPORTED);
}

// Returns ret unchanged. It only adds the "could not make way" error when a make-room deletion did
// not succeed, so every exit of delete_item can pass through it.
int make_room_failed(int ret, int flags, const char *path)
{
    if (ret != DR_SUCCESS && (flags & DEL_MAKE_ROOM))
        emit_msg(MC_ERROR_XFER, "could not make way for new %s: %s\n", make_room_what(flags),
                 full_fname(path));
    return ret;
}

bool ends_with_backup_suffix(const char *path)
{
    const char *suf = opt.backup_suffix ? opt.backup_suffix : "";
    size_t pl = strlen(path), sl = strlen(suf);
    // An unset or empty suffix never matches. With suffix "~", the path "a.txt~" matches because
    // its last character equals the suffix.
    return sl && pl >= sl && strcmp(path + pl - sl, suf) == 0;
}

// Lists a destination directory with the user's rules applied. The listing
// itself only applies the daemon's rules; the user's rules are tested here
// so that the names they exclude can be counted while a directory is being
// emptied. Excluded entries are blanked out of the returned list.
file_list *list_dest_dir(const char *path, bool count_excluded)
{
    char buf[MAXPATHLEN];
    if (!copy_path(buf, path))
        return nullptr;
    file_list *dl = get_dirlist(buf, -1, true);
    if (!dl)
        return nullptr;
    char name[MAXPATHLEN];
    for (int i = 0; i < dl->used; i++) {
        file_entry *fp = dl->files[i];
        // Entries blanked earlier and names whose full path does not fit are passed over.
        if (!fp->basename[0] || !entry_path(fp, name))
            continue;
        // A negative verdict means excluded. Blanking the basename hides the entry from callers,
        // which all skip empty basenames.
        if (filter_verdict(&main_rules, MC_INFO, name, S_ISDIR(fp->mode)) < 0) {
            if (count_excluded)
                excluded_count++;
            fp->basename[0] = '\0';
        }
    }
    return dl;
}

// Appends one record to the delete-delay buffer; false when a needed flush
// failed (deletion has then switched mode).
bool remember_delete(const char *path, mode_t mode, int flags)
{
    // Allocated on the first record only and kept until deletion_reset_state.
    if (!deldelay_buf) {
        deldelay_buf = static_cast<char *>(malloc(DEL_DELAY_BUF_SIZE));
        if (!deldelay_buf)
            out_of_memory("delete-delay");
    }
    char rec[MAXPATHLEN + 16];
    // Record layout: an optional "!" for DEL_MAKE_WRITABLE, the low 16 bits of the mode in hex, a
    // space, the path, then a NUL. For example, a writable-flagged directory with mode 040755
    // gives "!41ed dir/sub".
    int len = snprintf(rec, sizeof rec, "%s%x %s", (flags & DEL_MAKE_WRITABLE) ? "!" : "",
                       (unsigned)(mode & 0xffff), path);
    if (len < 0 || (size_t)len >= sizeof rec)
        return true; // cannot happen for a listed name; nothing to record
    // need counts the NUL. A record that does not fit triggers a flush of the whole buffer, after
    // which deldelay_fill is 0. If the flush fails, the caller stops recording.
    size_t need = (size_t)len + 1;
    if (deldelay_fill + need > DEL_DELAY_BUF_SIZE && !flush_delete_delay())
        return false;
    memcpy(deldelay_buf + deldelay_fill, rec, need);
    deldelay_fill += need;
    return true;
}

void switch_from_delete_delay()
{
    // The argument is true only without incremental recursion, the same case in which the notice
    // names --delete-after.
    settings_delete_delay_to_after(!incremental_mode);
}

// Next delete-delay record into path (MAXPATHLEN bytes). 1 for a record, 0 at
// the end, -1 on damaged data (reported).
int read_delay_line(char *path, mode_t *mode_p, int *flags_p)
{
    // Loops until a whole NUL-terminated record lies in [deldelay_pos, deldelay_fill) or the data
    // ends. A refill first moves the partial tail to the start of the buffer.
    for (;;) {
        char *start = deldelay_buf + deldelay_pos;
        size_t avail = deldelay_fill - deldelay_pos;
        char *nul = avail ? static_cast<char *>(memchr(start, '\0', avail)) : nullptr;
        if (nul) {
            size_t reclen = (size_t)(nul - start) + 1;
            deldelay_pos += reclen;
            int flags = 0;
            char *p = start;
            if (*p == '!') {
                flags |= DEL_MAKE_WRITABLE;
                p++;
            }
            char *end;
            errno = 0;
            unsigned long mode = isxdigit((unsigned char)*p) ? strtoul(p, &end, 16) : 0;
            // The mode must be hex digits followed by exactly one space and must fit in 16 bits.
            // Any other form counts as damage.
            if (p == nul || !isxdigit((unsigned char)*p) || errno || *end != ' ' || mode > 0xffff) {
                emit_msg(MC_ERROR, "ERROR: invalid data in delete-delay file.\n");
                return -1;
            }
            const char *name = end + 1;
            // nlen includes the NUL. For the record "1a4 x", the name is "x" and nlen is 2.
            size_t nlen = (size_t)(nul - name) + 1;
            if (nlen > MAXPATHLEN) {
                emit_msg(MC_ERROR, "ERROR: filename too long in delete-delay file.\n");
                return -1;
            }
            // An nlen of 1 means the path after the space is empty.
            if (nlen == 1) {
                emit_msg(MC_ERROR, "ERROR: invalid data in delete-delay file.\n");
                return -1;
            }
            memcpy(path, name, nlen);
            *mode_p = (mode_t)mode;
            *flags_p = flags;
            return 1;
        }
        // A full buffer with no NUL holds a record longer than any that remember_delete writes.
        if (avail == DEL_DELAY_BUF_SIZE) {
            emit_msg(MC_ERROR, "ERROR: invalid data in delete-delay file.\n");
            return -1;
        }
        // n stays 0 when nothing has spilled to a file, so the in-memory data simply ends.
        ssize_t n = 0;
        if (deldelay_fd >= 0) {
            memmove(deldelay_buf, start, avail);
            deldelay_fill = avail;
            deldelay_pos = 0;
            do {
                n = read(deldelay_fd, deldelay_buf + deldelay_fill, DEL_DELAY_BUF_SIZE - deldelay_fill);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                emit_sys_msg(MC_ERROR, errno, "reading delete-delay file");
                return -1;
            }
            deldelay_fill += (size_t)n;
        }
        if (n == 0) {
            // Leftover bytes without a NUL at end of file mean a truncated record. No leftover
            // means a clean end.
            if (avail) {
                emit_msg(MC_ERROR, "ERROR: unexpected EOF in delete-delay file.\n");
                return -1;
            }
            return 0;
        }
    }
}

} // namespace

bool deletion_during_transfer()
{
    // Requires --delete-during and no --list-only, and is disabled when dry_run is 2 or more.
    return opt.delete_during && opt.dry_run < 2 && !opt.list_only;
}

int delete_item(const char *path_in, mode_t mode, int flags)
{
    char path[MAXPATHLEN];
    // A name that is too long fails, and for make-room deletions it also gets the "could not make
    // way" error.
    if (!copy_path(path, path_in)) {
        emit_msg(MC_ERROR_XFER, "delete_file: name too long: %.*s...\n", 100, path_in);
        return make_room_failed(DR_FAILURE, flags, path_in);
    }
    if (opt.verbose >= 3)
        emit_msg(MC_INFO, "delete_item(%s) mode=%o flags=%d\n", path, (unsigned)mode, flags);

    // The real type decides: a listing made while following symlinks may call
    // a symlink to a directory a directory, and that must never be entered.
    struct stat st;
    if (fs_lstat(path, &st) < 0) {
        // An item that is already gone counts as success and is not counted toward --max-delete.
        if (errno == ENOENT)
            return DR_SUCCESS;
        emit_sys_msg(MC_ERROR_XFER, errno, "delete_file: lstat(%s) failed", full_fname(path));
        return make_room_failed(DR_FAILURE, flags, path);
    }
    // Keeps the caller's permission bits but takes the file type from lstat.
    mode = (mode & ~S_IFMT) | (st.st_mode & S_IFMT);

    if (flags & DEL_MAKE_WRITABLE) {
        // The result of chmod is not checked. The mode gains S_IWUSR anyway, so later steps treat
        // the item as writable.
        fs_chmod(path, mode | S_IWUSR);
        mode |= S_IWUSR;
    }

    int ret;
    // Children that delete_dir_contents has already emptied carry DEL_DIR_IS_EMPTY and are not
    // listed a second time.
    if (S_ISDIR(mode) && !(flags & DEL_DIR_IS_EMPTY)) {
        if (is_mount_point(path, st)) {
            if (opt.verbose >= 2)
                emit_msg(MC_INFO, "cannot delete mount point: %s\n", path);
            return make_room_failed(DR_NOT_EMPTY, flags, path);
        }
        // skip_perishable is raised only while the contents are removed, then restored, so nested
        // calls give back the caller's value.
        int save_skip = skip_perishable;
        skip_perishable = 1;
        ret = delete_dir_contents(path, flags);
        skip_perishable = save_skip;
        // Any other result of emptying still goes on to the rmdir below.
        if (ret == DR_AT_LIMIT || ret == DR_NOT_EMPTY)
            return make_room_failed(ret, flags, path);
    }

    bool counted = false;
    // Make-room deletions and a negative limit are not counted. For example, with max_delete 2 the
    // third counted item raises the count to 3 and returns DR_AT_LIMIT without deleting.
    if (!(flags & DEL_MAKE_ROOM) && opt.max_delete >= 0) {
        counted = true;
        if (++deletion_count > opt.max_delete)
            return DR_AT_LIMIT;
    }

    const char *what;
    int ok;
    if (S_ISDIR(mode)) {
        what = "rmdir";
        ok = fs_rmdir(path) == 0;
    } else if (opt.backup_mode && (opt.backup_dir || !ends_with_backup_suffix(path))) {
        what = "make_backup";
        ok = make_backup(path);
    } else {
        what = "unlink";
        ok = unlink_busy_safe(path) == 0;
    }

    if (ok) {
        // Only deletions of extraneous items are reported. Make-room removals are not.
        if (!(flags & DEL_MAKE_ROOM))
            report_delete(path, mode);
        return DR_SUCCESS;
    }
    // errno still holds the error from the failed rmdir, backup or unlink.
    if (S_ISDIR(mode) && (errno == ENOTEMPTY || errno == EEXIST)) {
        emit_msg(MC_INFO, "cannot delete non-empty directory: %s\n", path);
        ret = DR_NOT_EMPTY;
    } else if (errno == ENOENT) {
        // The item vanished between lstat and removal, so the count taken for it is given back.
        if (counted)
            deletion_count--;
        ret = DR_SUCCESS;
    } else {
        emit_sys_msg(MC_ERROR_XFER, errno, "delete_file: %s(%s) failed", what, full_fname(path));
        ret = DR_FAILURE;
    }
    return make_room_failed(ret, flags, path);
}

int delete_dir_contents(const char *path, int flags)
{
    if (opt.verbose >= 4)
        emit_msg(MC_INFO, "delete_dir_contents(%s) flags=%d\n", path, flags);

    struct stat dst;
    // A path that is missing or not a directory leaves nothing to empty.
    if (fs_lstat(path, &dst) < 0 || !S_ISDIR(dst.st_mode))
        return DR_SUCCESS; // gone, or not a directory to descend into

    size_t plen = strlen(path);
    // This directory's own filter rules are pushed here and dropped before the function returns.
    local_filter_state *saved = push_local_filters(path, (unsigned)plen);
    // excluded_count is saved and restored because recursion reuses it. Any name the filters
    // protect keeps the directory from becoming empty.
    int save_count = excluded_count;
    excluded_count = 0;
    file_list *dl = list_dest_dir(path, true);
    int ret = excluded_count ? DR_NOT_EMPTY : DR_SUCCESS;
    excluded_count = save_count;

    // Items found inside are plain deletions of their own.
    int inner = (flags & ~(DEL_MAKE_ROOM | DEL_MAKE_WRITABLE)) | DEL_DIR_IS_EMPTY;

    bool listed_any = false;
    if (dl) {
        for (int i = 0; i < dl->used; i++)
            if (dl->files[i]->basename[0])
                listed_any = true;
    } else {
        // A directory that cannot be listed is treated as not empty.
        ret = DR_NOT_EMPTY;
    }

    // Without DEL_RECURSE, any entry left after filtering means not empty, and nothing is touched.
    if (dl && listed_any && !(flags & DEL_RECURSE)) {
        ret = DR_NOT_EMPTY;
    } else if (dl) {
        char name[MAXPATHLEN];
        // Walks the sorted listing from its end.
        for (int i = dl->used; i-- > 0;) {
            file_entry *fp = dl->sorted[i];
            if (!fp->basename[0] || !entry_path(fp, name))
                continue;
            struct stat st;
            if (fs_lstat(name, &st) < 0) {
                // Vanished entries are ignored. Any other lstat error pins the directory.
                if (errno != ENOENT)
                    ret = DR_NOT_EMPTY;
                continue;
            }
            mode_t mode = st.st_mode;
            // A mount point inside the directory keeps the directory from being removed.
            if (S_ISDIR(mode) && ((fp->flags & FE_MOUNT_DIR) || st.st_dev != dst.st_dev)) {
                if (opt.verbose >= 2)
                    emit_msg(MC_INFO, "mount point, %s, pins parent directory\n", name);
                ret = DR_NOT_EMPTY;
                continue;
            }
            // Owner write permission is added only to non-symlinks owned by this process when it
            // is not root.
            if (!S_ISLNK(mode) && !(mode & S_IWUSR) && not_root() && st.st_uid == proc.effective_uid) {
                fs_chmod(name, mode | S_IWUSR);
                mode |= S_IWUSR;
            }
            // A subdirectory is emptied first, then removed by delete_item. A failure marks this
            // directory not empty, but the loop goes on with the remaining entries.
            if (S_ISDIR(mode) && delete_dir_contents(name, inner | DEL_RECURSE) != DR_SUCCESS)
                ret = DR_NOT_EMPTY;
            if (delete_item(name, mode, inner) != DR_SUCCESS)
                ret = DR_NOT_EMPTY;
        }
    }

    if (dl)
        file_list_release(dl);
    // Drops the filters pushed above, whatever the outcome.
    drop_local_filters(saved);
    if (ret == DR_NOT_EMPTY)
        emit_msg(MC_INFO, "cannot delete non-empty directory: %s\n", path);
    return ret;
}

void delete_in_dir(const char *dirname, const file_entry *dir_entry, dev_t device)
{
    // A null dirname only resets the per-directory filter state.
    if (!dirname) {
        change_local_filter_dir(nullptr, 0, 0);
        return;
    }
    // Without a file list to compare with, everything would look extraneous.
    if (opt.dry_run > 1 || opt.list_only || !flist_cur)
        return;
    if (opt.verbose >= 3)
        emit_msg(MC_INFO, "delete_in_dir(%s)\n", dirname);
    if (keepalive_interval())
        keepalive_if_idle();

    // After an I/O error, unless --ignore-errors is given, nothing is deleted, and the notice
    // appears once per run.
    if (io_error && !opt.ignore_errors) {
        if (!deletion_io_error_warned) {
            emit_msg(MC_INFO, "IO error encountered -- skipping file deletion\n");
            deletion_io_error_warned = 1;
        }
        return;
    }

    char dir[MAXPATHLEN];
    // A name that is too long is skipped without a message.
    if (!copy_path(dir, dirname))
        return;
    int dlen = (int)strlen(dir);
    // The filter directory is updated before the type check below, so it follows the walk even
    // when this directory is then skipped.
    change_local_filter_dir(dir, dlen, dir_entry ? f_depth(dir_entry) : 0);

    // Only a real directory (or, with --keep-dirlinks, a symlink to one that
    // the user asked to keep) is listed.
    struct stat dst;
    if ((opt.keep_dirlinks ? fs_stat(dir, &dst) : fs_lstat(dir, &dst)) < 0 || !S_ISDIR(dst.st_mode))
        return;
    // A device of 0 means the caller gave none, so the device from stat is used.
    if (!device)
        device = dst.st_dev;

    if (opt.one_file_system) {
        // A top directory, or a call without an entry, sets the reference device. A deeper
        // directory on another device is skipped.
        if (!dir_entry || (dir_entry->flags & FE_TOP_DIR))
            top_dir_dev = device;
        else if (device != top_dir_dev)
            return;
    }

    file_list *dl = list_dest_dir(dir, false);
    if (!dl)
        return;

    char name[MAXPATHLEN];
    for (int i = dl->used; i-- > 0;) {
        file_entry *fp = dl->sorted[i];
        if (!fp->basename[0] || !entry_path(fp, name))
            continue;
        // A name present in the current file list is kept.
        if (file_list_search(flist_cur, fp) >= 0)
            continue;
        struct stat st;
        if (fs_lstat(name, &st) < 0)
            continue; // vanished meanwhile
        // A mount point is never deleted.
        if (S_ISDIR(st.st_mode) && ((fp->flags & FE_MOUNT_DIR) || st.st_dev != dst.st_dev)) {
            if (opt.verbose >= 2)
                emit_msg(MC_INFO, "cannot delete mount point: %s\n", name);
            continue;
        }
        int flags = DEL_RECURSE;
        if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR) && not_root() && st.st_uid == proc.effective_uid)
            flags |= DEL_MAKE_WRITABLE;
        // A delete_during value of 2 means delay: the item is recorded instead of removed. If
        // recording fails, the rest of this directory is left alone.
        if (opt.delete_during == 2) {
            if (!remember_delete(name, st.st_mode, flags))
                break;
        } else {
            // The result is not checked here because delete_item reports its own failures.
            delete_item(name, st.st_mode, flags);
        }
    }
    file_list_release(dl);
}

void deletion_pass()
{
    if (opt.dry_run > 1 || opt.list_only || !flist_cur)
        return;
    char name[MAXPATHLEN];
    // Only directory entries of the current list are considered, in sorted order.
    for (int i = 0; i < flist_cur->used; i++) {
        file_entry *file = flist_cur->sorted[i];
        if (!file->basename[0] || !S_ISDIR(file->mode) || !entry_path(file, name))
            continue;
        // A directory without FE_CONTENT_DIR only moves the filter state, so per-directory rules
        // keep the right depth.
        if (!(file->flags & FE_CONTENT_DIR)) {
            change_local_filter_dir(name, (int)strlen(name), f_depth(file));
            continue;
        }
        if (opt.verbose >= 2 && (file->flags & FE_TOP_DIR))
            emit_msg(MC_INFO, "deleting in %s\n", name);
        struct stat st;
        // With --keep-dirlinks, a symlink to a directory is followed.
        if ((opt.keep_dirlinks ? fs_stat(name, &st) : fs_lstat(name, &st)) < 0 || !S_ISDIR(st.st_mode))
            continue;
        delete_in_dir(name, file, st.st_dev);
    }
    // Resets the filter state after the pass.
    delete_in_dir(nullptr, nullptr, 0);
    // Spaces followed by a carriage return overwrite a progress line on the client.
    if (opt.progress && !proc.is_server)
        emit_msg(MC_INFO, "                    \r");
}

bool flush_delete_delay()
{
    // The temporary file is created on the first flush and unlinked at once, so only the open
    // descriptor keeps it.
    if (deldelay_fd < 0) {
        char tmpl[MAXPATHLEN];
        if (make_temp_name(tmpl, "deldelay"))
            deldelay_fd = fs_mkstemp_scratch(tmpl);
        if (deldelay_fd >= 0)
            unlink(tmpl);
        // If no file can be had, the mode is switched and all buffered records are dropped.
        if (deldelay_fd < 0) {
            emit_msg(MC_INFO, "NOTE: Unable to create delete-delay temp file%s.\n",
                     incremental_mode ? "" : " -- switching to --delete-after");
            switch_from_delete_delay();
            deldelay_fill = deldelay_pos = 0;
            return false;
        }
    }
    // Writes only the part not yet consumed, [deldelay_pos, deldelay_fill).
    size_t len = deldelay_fill - deldelay_pos;
    if (len && write_all(deldelay_fd, deldelay_buf + deldelay_pos, len) != (ssize_t)len) {
        emit_sys_msg(MC_ERROR, errno, "flush of delete-delay buffer");
        switch_from_delete_delay();
        close(deldelay_fd);
        deldelay_fd = -1;
        deldelay_fill = deldelay_pos = 0;
        return false;
    }
    // After a successful flush, the buffer is empty and ready for new records.
    deldelay_fill = deldelay_pos = 0;
    return true;
}

void do_delayed_deletions()
{
    // When records spilled to the file, the rest are flushed and the file is rewound. The buffer
    // then serves as the read window from the file's start.
    if (deldelay_fd >= 0) {
        if (deldelay_fill > deldelay_pos && !flush_delete_delay())
            return;
        if (lseek(deldelay_fd, 0, SEEK_SET) != 0) {
            emit_sys_msg(MC_ERROR, errno, "reading delete-delay file");
            return;
        }
        deldelay_fill = deldelay_pos = 0;
    }
    // No record was ever made.
    if (!deldelay_buf)
        return;
    char path[MAXPATHLEN];
    mode_t mode;
    int flags;
    // Stops at the end or at the first damaged record. DEL_RECURSE is added again because records
    // keep only the writable flag.
    while (read_delay_line(path, &mode, &flags) > 0)
        delete_item(path, mode, flags | DEL_RECURSE);
    // Clears the buffer and closes the file, so a later run starts from empty.
    deldelay_fill = deldelay_pos = 0;
    if (deldelay_fd >= 0) {
        close(deldelay_fd);
        deldelay_fd = -1;
    }
}

void report_deletion_limit()
{
    // Acts only when a limit is set and was exceeded. It sets IOE_DEL_LIMIT in io_error.
    if (opt.max_delete >= 0 && deletion_count > opt.max_delete) {
        emit_msg(MC_INFO, "Deletions stopped due to --max-delete limit (%d skipped)\n",
                 deletion_count - opt.max_delete);
        io_error |= IOE_DEL_LIMIT;
    }
}

void deletion_reset_state()
{
    deletion_count = 0;
    deletion_io_error_warned = 0;
    excluded_count = 0;
    top_dir_dev = 0;
    // Frees the delay buffer and closes any delay file along with the counters.
    free(deldelay_buf);
    deldelay_buf = nullptr;
    deldelay_fill = deldelay_pos = 0;
    if (deldelay_fd >= 0)
        close(deldelay_fd);
    deldelay_fd = -1;
}
