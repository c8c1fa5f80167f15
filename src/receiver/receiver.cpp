// The receiver loop: rebuild each requested file into a temporary file (or in
// place), then move it into place, keep it as a partial file, or send it back
// to the generator for the redo pass.
#include "receiver/receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "delta/fileio.h"
#include "delta/sums.h"
#include "filter/filter.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/logformat.h"
#include "output/progress.h"
#include "receiver/receive_data.h"
#include "support/fsops.h"
#include "support/pool.h"
#include "support/util.h"
#include "meta/meta.h"
#include "wire/compat.h"
#include "wire/io.h"

namespace {

// Length of the second checksum in the first pass. A default_sum2_len other than this marks the
// redo pass.
constexpr int SHORT_SUM_LEN = 2;

// Indexes of files finished into the partial dir under --delay-updates, waiting to be renamed into
// place. It is made by recv_files on first need.
bit_bag *delayed_bits = nullptr;
// Buffer that partial_path_for returns. manage_partial_dir acts only on a pointer to this buffer.
char partial_fname[MAXPATHLEN];
// 1 while the current file is being rebuilt a second time; a verification failure then is final.
int redo_pass_file = 0;

bool daemon_refuses(const char *name, int is_dir)
{
    // Only consulted when the module has rules; a negative verdict refuses the name.
    return module_rules.head && filter_verdict(&module_rules, MC_LOG, name, is_dir) < 0;
}

file_entry *entry_for(file_list *list, int ndx)
{
    // Example: for a list starting at 100, index 105 gives files[5], while index 99 gives i = -1
    // and the list's directory entry.
    int i = ndx - list->ndx_start;
    if (i >= 0)
        return list->files[i];
    // Under incremental recursion the index before a list names its directory.
    return dir_index_list->files[list->parent_ndx];
}

const char *dest_name_of(file_entry *file, const char *local_name, char *buf)
{
    // A local_name, when given, replaces the entry's own name. It is copied into buf, cut at
    // MAXPATHLEN - 1 bytes.
    if (!local_name)
        return f_name(file, buf);
    size_t n = strlen(local_name);
    if (n >= MAXPATHLEN)
        n = MAXPATHLEN - 1;
    memcpy(buf, local_name, n);
    buf[n] = '\0';
    return buf;
}

// Toggles the settings that differ while a file is rebuilt a second time.
void toggle_redo_settings()
{
    // Each settings call toggles, so calling this twice restores the first-pass settings. Callers
    // pair the calls by checking default_sum2_len.
    if (opt.partial_mode && !opt.partial_dir)
        settings_toggle_redo_backup();
    if (opt.append_mode)
        settings_toggle_redo_sparse();
    settings_toggle_redo_append();
}

// FE_SENT marks a file that recv_files has already sent back for redo. Such a file gets the full
// digest and the redo settings; the next other file switches back. Checking the current length
// first keeps repeated calls from toggling twice.
void switch_redo_mode(file_entry *file)
{
    if (file->flags & FE_SENT) {
        if (default_sum2_len == SHORT_SUM_LEN) {
            toggle_redo_settings();
            default_sum2_len = SUM_DIGEST_LEN;
            redo_pass_file = 1;
        }
    } else if (default_sum2_len != SHORT_SUM_LEN) {
        toggle_redo_settings();
        default_sum2_len = SHORT_SUM_LEN;
        redo_pass_file = 0;
    }
}

// The basis path for a request, by basis type; null entries fall back to the
// destination itself.
const char *choose_basis(const char *fname, file_entry *file, uint8_t *type_p, const char *partialptr,
                         const char *xname, char *buf)
{
    const char *fnamecmp = fname;
    // From protocol 29 the header names the basis type. Older peers say nothing, so the basis is
    // guessed from the options.
    if (opt.proto_version >= 29) {
        switch (*type_p) {
        case BT_FNAME:
            break;
        case BT_PARTIAL_DIR:
            fnamecmp = partialptr;
            break;
        case BT_BACKUP:
            fnamecmp = backup_name_for(fname);
            break;
        case BT_FUZZY:
            // A fuzzy match's alternate name is relative to the file's own directory. A path that
            // does not fit falls back to the destination.
            if (file->dirname) {
                if (join_path(buf, MAXPATHLEN, file->dirname, xname) >= MAXPATHLEN)
                    fnamecmp = nullptr;
                else
                    fnamecmp = buf;
            } else {
                fnamecmp = xname;
            }
            break;
        default:
            // Any other type must index a configured basis directory.
            if (*type_p >= opt.basis_dir_cnt) {
                emit_msg(MC_ERROR, "invalid basis_dir index: %d.\n", *type_p);
                exit_cleanup(XC_PROTOCOL);
            }
            if (join_path(buf, MAXPATHLEN, opt.basis_dir[*type_p], fname) >= MAXPATHLEN)
                fnamecmp = nullptr;
            else
                fnamecmp = buf;
            break;
        }
        // backup_name_for can return null. An unbuildable or refused path falls back to the
        // destination, and the type is reset so later checks see BT_FNAME.
        if (!fnamecmp || daemon_refuses(fnamecmp, 0)) {
            fnamecmp = fname;
            *type_p = BT_FNAME;
        }
    } else if (opt.inplace && opt.backup_mode > 0) {
        // Before protocol 29, in-place with backups uses the backup as the basis when its name can
        // be built.
        const char *bak = backup_name_for(fname);
        if (bak) {
            fnamecmp = bak;
            *type_p = BT_BACKUP;
        }
    } else if (opt.partial_dir && partialptr) {
        // partialptr is null here when partial_path_for refused or overflowed.
        fnamecmp = partialptr;
    }
    return fnamecmp;
}

// Older peers did not say which basis they used: try what there is.
int open_basis(const char *&fnamecmp, const char *fname, char *buf)
{
    // fnamecmp is updated in place, so the caller learns which path actually opened. It uses that
    // path for messages, the directory check and finish_file.
    int fd = fs_open(fnamecmp, O_RDONLY, 0);
    // From protocol 29 the generator chose the basis, and a failed open stands.
    if (fd >= 0 || opt.proto_version >= 29)
        return fd;
    // An older peer's guess is retried as the destination, then under the first basis directory.
    if (fnamecmp != fname) {
        fnamecmp = fname;
        fd = fs_open(fnamecmp, O_RDONLY, 0);
    }
    if (fd < 0 && opt.basis_dir_cnt > 0 && join_path(buf, MAXPATHLEN, opt.basis_dir[0], fname) < MAXPATHLEN) {
        fnamecmp = buf;
        fd = fs_open(fnamecmp, O_RDONLY, 0);
    }
    return fd;
}

// Default permissions of new files per directory, recomputed when the
// directory changes.
mode_t dflt_perms_for(file_entry *file)
{
    // A one-entry cache keyed by directory name.
    static char last_dir[MAXPATHLEN] = "";
    static bool have_last = false;
    static mode_t perms;
    const char *dir = file->dirname ? file->dirname : ".";
    if (!have_last || strcmp(dir, last_dir) != 0) {
        size_t n = strlen(dir);
        // A name too long to cache is computed again on each call.
        if (n >= sizeof last_dir)
            return default_perms_for_dir(dir);
        memcpy(last_dir, dir, n + 1);
        have_last = true;
        perms = default_perms_for_dir(dir);
    }
    return perms;
}

void report_verification_failure(file_entry *file, const char *fname, const char *local_name, bool data_kept)
{
    // A first-pass failure is a warning, shown only when verbose. A redo-pass failure is an error
    // and is always shown.
    int msgtype = redo_pass_file ? MC_ERROR_XFER : MC_WARNING;
    if (msgtype == MC_WARNING && opt.verbose <= 0)
        return;
    const char *kept = !data_kept ? "discarded" : opt.partial_dir ? "put into partial-dir" : "retained";
    const char *again = msgtype == MC_ERROR_XFER ? ""
                        : opt.read_batch         ? " (may try again)"
                                                 : " (will try again)";
    emit_msg(msgtype, "%s: %s failed verification -- update %s%s.\n",
             msgtype == MC_ERROR_XFER ? "ERROR" : "WARNING", local_name ? f_name(file, nullptr) : fname, kept,
             again);
}

bool success_needs_report(file_entry *file)
{
    // The generator needs TAG_SUCCESS when sources are removed, under incremental recursion, and
    // for hard-linked entries.
    return opt.remove_source_files || incremental_mode ||
           (opt.preserve_hard_links && (file->flags & FE_HLINKED));
}

} // namespace

// With partial_dir ".p", "a/b.txt" becomes "a/.p/b.txt". An absolute "/tmp/p" gives
// "/tmp/p/b.txt". Null means no partial dir, no room, or a refusal.
char *partial_path_for(const char *fname)
{
    if (!opt.partial_dir)
        return nullptr;
    const char *slash = strrchr(fname, '/');
    size_t len;
    if (*opt.partial_dir == '/') {
        len = join_strings(partial_fname, sizeof partial_fname, opt.partial_dir, "/",
                           slash ? slash + 1 : fname, nullptr);
    } else if (slash) {
        // The prefix keeps the slash; join_strings writes after it, and the two lengths add up to
        // the full one.
        size_t dlen = (size_t)(slash - fname) + 1;
        if (dlen >= sizeof partial_fname)
            return nullptr;
        memcpy(partial_fname, fname, dlen);
        len = dlen + join_strings(partial_fname + dlen, sizeof partial_fname - dlen, opt.partial_dir, "/",
                                  slash + 1, nullptr);
    } else {
        len = join_strings(partial_fname, sizeof partial_fname, opt.partial_dir, "/", fname, nullptr);
    }
    if (len >= sizeof partial_fname)
        return nullptr;

    // Under module rules both the partial directory, checked as a directory by cutting at the last
    // slash, and the file path must pass.
    if (module_rules.head) {
        char *cut = strrchr(partial_fname, '/');
        *cut = '\0';
        bool refused = daemon_refuses(partial_fname, 1);
        *cut = '/';
        if (refused || daemon_refuses(partial_fname, 0))
            return nullptr;
    }
    return partial_fname;
}

// Creates or removes the directory holding a path from partial_path_for; other pointers return
// true untouched. An absolute partial dir is never removed. Only a failed create returns false.
bool manage_partial_dir(const char *fname, bool create)
{
    if (fname != partial_fname)
        return true;
    if (!create && *opt.partial_dir == '/')
        return true;
    char *cut = strrchr(partial_fname, '/');
    if (!cut)
        return true;
    *cut = '\0';
    bool ok = true;
    if (create) {
        struct stat st;
        int statret = fs_lstat(partial_fname, &st);
        // Anything that is not a directory at that place is unlinked, then the directory is made.
        if (statret == 0 && !S_ISDIR(st.st_mode)) {
            if (fs_unlink(partial_fname) != 0)
                ok = false;
            statret = -1;
        }
        if (ok && statret != 0 && fs_mkdir(partial_fname, 0700) != 0)
            ok = false;
    } else {
        // The result is ignored.
        fs_rmdir(partial_fname);
    }
    *cut = '/';
    return ok;
}

// Each bit is cleared before its file is handled, so a failed rename or backup is not tried again.
// The file stays in the partial dir.
void apply_delayed_updates(const char *local_name)
{
    char fbuf[MAXPATHLEN];
    if (!delayed_bits)
        return;
    for (int ndx = -1; (ndx = bitbag_next_bit(delayed_bits, ndx)) >= 0;) {
        bitbag_clear_bit(delayed_bits, ndx);
        file_list *list = flist_for_ndx(ndx);
        if (!list)
            continue;
        // Indexes here are never negative, so the list's own entry is used.
        file_entry *file = list->files[ndx - list->ndx_start];
        const char *fname = dest_name_of(file, local_name, fbuf);
        char *partialptr = partial_path_for(fname);
        if (!partialptr)
            continue;
        if (opt.backup_mode > 0 && !make_backup(fname))
            continue;
        if (opt.verbose > 2)
            emit_msg(MC_INFO, "renaming %s to %s\n", partialptr, fname);
        if (fs_rename(partialptr, fname) != 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "rename failed for %s (from %s)", full_fname(fname),
                         partialptr);
            continue;
        }
        // For delayed files the success message waits until the rename, where recv_files returned
        // 2.
        if (opt.remove_source_files || (opt.preserve_hard_links && (file->flags & FE_HLINKED)))
            send_message_int(TAG_SUCCESS, ndx);
        // The partial dir may now be empty and is removed if possible.
        manage_partial_dir(partialptr, false);
    }
}

int recv_files(int f_in, const char *local_name)
{
    char fbuf[MAXPATHLEN], fnametmp[MAXPATHLEN], cmpbuf[MAXPATHLEN], xname[ITEM_XNAME_SIZE];
    // Each NDX_DONE moves to the next phase, and TAG_DONE answers it. For protocol 29: phase 1 is
    // the redo pass, phase 2 applies delayed updates and allows no transfers, and a third NDX_DONE
    // ends the loop.
    const int max_phase = opt.proto_version >= 29 ? 2 : 1;
    const int itemizing = proc.is_server ? opt.log_file_format_has_i : opt.out_format_has_i;
    // With early logging the item is logged before the data, so the later report is INFO only.
    const int log_code = opt.log_early ? MC_LOG : MC_INFO;
    int phase = 0;

    if (opt.read_batch)
        not_built("reading a batch file");
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "recv_files(%d) starting\n", flist_cur ? flist_cur->used : 0);
    // Sparse, so it covers every index of lists that are still to come.
    if (opt.delay_updates && !delayed_bits)
        delayed_bits = bitbag_create(INT_MAX);

    for (;;) {
        // Between files no temporary file is registered for cleanup.
        cleanup_disable();

        int iflags, xlen;
        uint8_t fnamecmp_type;
        // f_out is -1, so idle items are not answered here.
        int ndx = read_item_header(f_in, -1, &iflags, &fnamecmp_type, xname, &xlen);
        if (ndx == NDX_DONE) {
            // Under incremental recursion NDX_DONE also ends a file list. It ends a phase only
            // once no lists remain.
            if (incremental_mode && flist_head) {
                file_list_release(flist_head);
                if (flist_head)
                    continue;
            }
            if (++phase > max_phase)
                break;
            if (opt.verbose > 2)
                emit_msg(MC_INFO, "recv_files phase=%d\n", phase);
            // Delayed renames happen before the phase 2 acknowledgement.
            if (phase == 2 && opt.delay_updates)
                apply_delayed_updates(local_name);
            send_message(TAG_DONE, "", 0, 0);
            continue;
        }

        // flist_cur was set by read_item_header for this index.
        file_entry *file = entry_for(flist_cur, ndx);
        const char *fname = dest_name_of(file, local_name, fbuf);
        if (opt.verbose > 2)
            emit_msg(MC_INFO, "recv_files(%s)\n", fname);

        // Attribute data follows the header and is read before anything else, whether or not the
        // file is transferred.
        if (opt.preserve_xattrs && (iflags & IT_REPORT_XATTR) && !opt.dry_run) {
            if (!item_xattr.recv_xattr_request)
                not_built("extended-attribute transfer");
            item_xattr.recv_xattr_request(f_in, file);
        }

        // Without IT_TRANSFER no file data follows.
        if (!(iflags & IT_TRANSFER)) {
            maybe_report_item(file, iflags, itemizing, xname);
            // Only the attributes: the generator has set the rest (and may
            // be keeping a directory writable while it fills it).
            if (opt.preserve_xattrs && (iflags & IT_REPORT_XATTR) && !opt.dry_run)
                meta_set_xattrs(fname, file);
            continue;
        }
        if (phase == 2) {
            emit_msg(MC_ERROR, "got transfer request in phase 2 [%s]\n", role_name());
            exit_cleanup(XC_PROTOCOL);
        }

        // Done before the data, so the checksum length matches what the sender uses for this file.
        switch_redo_mode(file);

        if (!proc.is_server && opt.progress)
            note_current_entry(file, ndx);
        stats_counters.num_transferred_files++;
        stats_counters.total_transferred_size += f_length(file);
        cleanup_literal_seen(false);

        // A destination refused by module rules ends the run with a protocol error.
        if (daemon_refuses(fname, 0)) {
            emit_msg(MC_ERROR, "attempt to hack tavro failed.\n");
            exit_cleanup(XC_PROTOCOL);
        }

        if (!opt.transfer_data) {
            report_item(MC_CLIENT, file, &stats_counters, iflags, nullptr);
            continue;
        }
        // With this batch setting the data is read and dropped only when not the server.
        if (opt.write_batch < 0) {
            report_item(MC_CLIENT, file, &stats_counters, iflags, nullptr);
            if (!proc.is_server)
                skip_file_data(f_in, f_length(file));
            continue;
        }

        // Without partial_dir, partialptr aliases fname. Later tests compare the two pointers to
        // tell this case apart.
        char *partialptr = opt.partial_dir ? partial_path_for(fname) : (char *)fname;
        const char *fnamecmp = choose_basis(fname, file, &fnamecmp_type, partialptr, xname, cmpbuf);

        // Counters as they stood before this file, passed to report_item.
        stats_counters_rec initial_stats = stats_counters;
        // The generator found no destination file and chose no other basis:
        // trying to open it would only fail. (A batch replays another run's
        // flags, so there the open is still tried.)
        bool no_basis = opt.proto_version >= 29 && (iflags & IT_IS_NEW) && fnamecmp_type == BT_FNAME &&
                        fnamecmp == fname && !opt.read_batch;
        // open_basis may switch fnamecmp to the path it really opened.
        int fd1 = no_basis ? -1 : open_basis(fnamecmp, fname, cmpbuf);
        updating_basis_or_equal = opt.inplace && (fnamecmp == fname || fnamecmp_type == BT_BACKUP);

        struct stat st {};
        // A basis that is not regular is not used. Only a directory at the destination path itself
        // drops the file.
        if (fd1 >= 0) {
            if (fstat(fd1, &st) != 0) {
                emit_sys_msg(MC_ERROR_XFER, errno, "fstat %s failed", full_fname(fnamecmp));
                skip_file_data(f_in, f_length(file));
                close(fd1);
                continue;
            }
            if (S_ISDIR(st.st_mode) && fnamecmp == fname) {
                emit_msg(MC_ERROR_XFER, "recv_files: %s is a directory\n", full_fname(fnamecmp));
                skip_file_data(f_in, f_length(file));
                close(fd1);
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                close(fd1);
                fd1 = -1;
            }
        }
        // With no basis, st is zero: size 0 and mode 0 go to apply_delta and choose_dest_mode.
        if (fd1 < 0)
            st = {};

        if (!opt.preserve_perms)
            file->mode = (uint16_t)choose_dest_mode(file->mode, st.st_mode, dflt_perms_for(file), fd1 >= 0);

        int fd2;
        if (opt.inplace) {
            // The destination is opened without truncation. apply_delta cuts it to the new length
            // at the end.
            fd2 = fs_open(fname, O_WRONLY | O_CREAT, 0600);
            if (fd2 < 0)
                emit_sys_msg(MC_ERROR_XFER, errno, "open %s failed", full_fname(fname));
        } else {
            fd2 = open_temp_file(fnametmp, fname, file);
        }
        // The data is still read so the stream stays in step, and the generator is told under
        // incremental recursion.
        if (fd2 < 0) {
            skip_file_data(f_in, f_length(file));
            if (fd1 >= 0)
                close(fd1);
            if (incremental_mode)
                send_message_int(TAG_NO_SEND, ndx);
            continue;
        }
        // Registers the temp file, partial path and descriptors for the exit path (see
        // receiver_exit_stages).
        if (!opt.inplace)
            cleanup_set(fnametmp, partialptr, file, fd1, fd2);

        if (opt.log_early)
            report_item(MC_CLIENT, file, &initial_stats, iflags, nullptr);
        else if (!proc.is_server && opt.verbose && opt.progress)
            emit_msg(MC_CLIENT, "%s\n", fname);

        reset_write_file_state();
        int recv_ok = apply_delta(f_in, fnamecmp, fd1, st.st_size, fname, fd2, f_length(file));

        report_item(log_code, file, &initial_stats, iflags, nullptr);

        if (fd1 >= 0)
            close(fd1);
        // A failed close ends the run.
        if (close(fd2) != 0) {
            emit_sys_msg(MC_ERROR, errno, "close failed on %s", full_fname(opt.inplace ? fname : fnametmp));
            exit_cleanup(XC_FILEIO);
        }

        // Tells the verification message whether the rebuilt data survived.
        const bool data_kept = (opt.partial_mode && partialptr) || opt.inplace;
        // In-place output is already at the destination, so it is always finished there. A
        // verified file goes there too unless it is delayed and has a partial path. Otherwise it
        // may be kept as a partial file, or else it is discarded.
        if ((recv_ok == 1 && (!opt.delay_updates || !partialptr)) || opt.inplace) {
            // pp is null when partialptr is just fname.
            const char *pp = partialptr == fname ? nullptr : partialptr;
            if (!finish_file(fname, fnametmp, fnamecmp, pp, file, recv_ok, 1))
                recv_ok = -1;
            else if (pp && fnamecmp == pp) {
                fs_unlink(pp);
                manage_partial_dir(pp, false);
            }
        } else if (opt.partial_mode && partialptr && manage_partial_dir(partialptr, true)) {
            // A delayed, verified file waits in the partial dir. 2 marks it so no success is sent
            // until apply_delayed_updates renames it.
            if (!finish_file(partialptr, fnametmp, fnamecmp, nullptr, file, recv_ok, !opt.partial_dir))
                recv_ok = -1;
            else if (opt.delay_updates && recv_ok == 1) {
                bitbag_set_bit(delayed_bits, ndx);
                recv_ok = 2;
            }
        } else {
            // A partial copy was wanted but its directory could not be made.
            if (opt.partial_mode && partialptr) {
                // Keeping nothing while reporting success would lose the file
                // (and with --remove-source-files its source too).
                emit_msg(MC_ERROR_XFER, "Unable to create partial-dir for %s -- discarding %s.\n",
                         local_name ? f_name(file, nullptr) : fname,
                         recv_ok == 1 ? "completed file" : "partial file");
                recv_ok = -1;
            }
            fs_unlink(fnametmp);
        }

        cleanup_disable();

        // 1 is done, 2 is delayed, -1 failed to finish, and 0 failed verification. On a first-pass
        // 0 the generator is asked to redo the file. FE_SENT makes switch_redo_mode use the full
        // digest then. A redo-pass 0 is final.
        switch (recv_ok) {
        case 1:
            if (success_needs_report(file))
                send_message_int(TAG_SUCCESS, ndx);
            break;
        case 2:
            break;
        case -1:
            if (incremental_mode)
                send_message_int(TAG_NO_SEND, ndx);
            break;
        case 0:
            report_verification_failure(file, fname, local_name, data_kept);
            if (!redo_pass_file) {
                send_message_int(TAG_REDO, ndx);
                file->flags |= FE_SENT;
            } else if (incremental_mode) {
                send_message_int(TAG_NO_SEND, ndx);
            }
            break;
        }
    }

    // Redo settings are undone so the next run starts in first-pass mode.
    if (default_sum2_len != SHORT_SUM_LEN) {
        toggle_redo_settings();
        default_sum2_len = SHORT_SUM_LEN;
        redo_pass_file = 0;
    }
    settings_end_redo_backup();
    // Before protocol 29 there is no phase 2, so delayed renames happen after the loop.
    if (max_phase == 1 && opt.delay_updates)
        apply_delayed_updates(local_name);
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "recv_files finished\n");
    return 0;
}

void receiver_exit_stages(exit_stage_set *stages)
{
    // The exit hooks create partial dirs and flush output. finish_partial finishes a partial file
    // with recv_ok 0.
    stages->manage_partial_dir = [](const char *fname) { return manage_partial_dir(fname, true); };
    stages->write_file_flush = write_file_flush;
    stages->finish_partial = [](const char *fname, const char *tmp_name, file_entry *file) {
        finish_file(fname, tmp_name, nullptr, nullptr, file, 0, !opt.partial_dir);
    };
    partial_dir_create_hook = [](const char *partialptr) {
        return manage_partial_dir(partialptr, true) ? 0 : -1;
    };
}
