// Sender loop.
#include "delta/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/logformat.h"
#include "output/progress.h"
#include "wire/item_header.h"
#include "support/fsops.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/msgs.h"

namespace {

// This limit is passed to send_extra_file_list both before and after each blocking header read.
constexpr int EXTRA_LIST_LOOKAHEAD = 1000;

// Redo pass: 16-byte strong sums, no append mode, no backups; the settings
// return for the next first-time file.
void switch_redo_settings(const file_entry *file)
{
    // FE_SENT is set only after a file's data went out, so a second request for the same file is
    // the redo pass. The toggles run only when the current mode differs, so a run of files of the
    // same kind leaves the settings untouched.
    if ((file->flags & FE_SENT) && default_sum2_len == 2) {
        settings_toggle_redo_append();
        settings_toggle_redo_backup();
        default_sum2_len = SUM_DIGEST_LEN;
    } else if (!(file->flags & FE_SENT) && default_sum2_len != 2) {
        settings_toggle_redo_append();
        settings_toggle_redo_backup();
        default_sum2_len = 2;
    }
}

file_entry *entry_for_ndx(int ndx)
{
    file_list *cur = flist_cur;
    // An index below the current list's start stands for that list's own directory entry. That
    // entry is looked up in dir_index_list through parent_ndx.
    int i = ndx - cur->ndx_start;
    if (i < 0)
        return dir_index_list->files[cur->parent_ndx];
    return cur->files[i];
}

} // namespace

void send_files(int f_in, int f_out)
{
    // Phase starts at 0 and the loop ends when it exceeds max_phase. From protocol 29 on, the
    // third non-incremental done marker ends the loop; before that, the second one does.
    const int max_phase = opt.proto_version >= 29 ? 2 : 1;
    // With a negative write_batch, the signature header and token stream go to the batch
    // descriptor. Header echoes and done markers still go to f_out.
    const int f_xfer = opt.write_batch < 0 ? proc.batch_fd : f_out;
    const int itemizing = proc.is_server ? opt.log_file_format_has_i : opt.out_format_has_i;
    // A line already shown before the transfer goes only to the log after it.
    const int file_class = proc.is_server || opt.log_early ? MC_LOG : MC_INFO;
    int phase = 0;
    char fname[MAXPATHLEN_FLIST];
    char xname[ITEM_XNAME_SIZE];

    wire_hooks.sender_remove_source = remove_sent_source;

    if (opt.verbose > 2)
        emit_msg(MC_INFO, "send_files starting\n");

    for (;;) {
        if (incremental_mode)
            send_extra_file_list(f_out, EXTRA_LIST_LOOKAHEAD);

        int iflags, xlen;
        uint8_t fnamecmp_type;
        int ndx = read_item_header(f_in, f_out, &iflags, &fnamecmp_type, xname, &xlen);

        if (incremental_mode)
            send_extra_file_list(f_out, EXTRA_LIST_LOOKAHEAD);

        // In incremental mode, a done marker first releases the head file list. While lists
        // remain, the marker is echoed without advancing the phase.
        if (ndx == NDX_DONE) {
            if (incremental_mode && flist_head) {
                file_list_release(flist_head);
                if (flist_head) {
                    write_ndx(f_out, NDX_DONE);
                    continue;
                }
            }
            if (++phase > max_phase)
                break;
            if (opt.verbose > 2)
                emit_msg(MC_INFO, "send_files phase=%d\n", phase);
            write_ndx(f_out, NDX_DONE);
            continue;
        }

        file_entry *file = entry_for_ndx(ndx);
        const char *dir = file->dirname ? file->dirname : "";
        const char *slash = file->dirname ? "/" : "";

        if (!enter_entry_dir(file, nullptr, 0))
            continue;
        f_name(file, fname);

        if (opt.verbose > 2)
            emit_msg(MC_INFO, "send_files(%d, %s%s%s)\n", ndx, dir, slash, fname);

        // The attribute request sits on f_in right after the header, so it must be consumed before
        // any signature is read.
        if (opt.preserve_xattrs && (iflags & IT_REPORT_XATTR) && !opt.dry_run) {
            if (!item_xattr.recv_xattr_request)
                not_built("receiving extended-attribute requests");
            item_xattr.recv_xattr_request(f_in, file);
        }

        // Requests without a transfer only get the header echoed; no signature is read for them.
        if (!(iflags & IT_TRANSFER)) {
            maybe_report_item(file, iflags, itemizing, xname);
            write_item_header(f_out, ndx, iflags, fname, file, fnamecmp_type, xname, xlen);
            continue;
        }
        if (phase == 2) {
            emit_msg(MC_ERROR, "got transfer request in phase 2 [%s]\n", role_name());
            exit_cleanup(XC_PROTOCOL);
        }

        switch_redo_settings(file);
        // From protocol 29 on, the receiver is writing into its basis in place only when that
        // basis is the destination file itself. Before 29, this holds only when no backup is made.
        updating_basis_in_place =
            opt.inplace && (opt.proto_version >= 29 ? fnamecmp_type == BT_FNAME : opt.backup_mode <= 0);

        if (opt.progress && !proc.is_server)
            note_current_entry(file, ndx);
        stats_counters.num_transferred_files++;
        stats_counters.total_transferred_size += f_length(file);

        if (!opt.transfer_data) {
            report_item(MC_CLIENT, file, &stats_counters, iflags, nullptr);
            write_item_header(f_out, ndx, iflags, fname, file, fnamecmp_type, xname, xlen);
            continue;
        }

        // This is a snapshot taken before the data goes out, so the report for this file can be
        // measured against it.
        stats_counters_rec initial_stats = stats_counters;
        // The signature is read before the file is opened, so the input stream stays in step even
        // when the open fails.
        sum_head_ptr head(receive_sums(f_in));

        int fd = open(fname, O_RDONLY);
        if (fd < 0) {
            if (errno == ENOENT) {
                io_error |= IOE_VANISHED;
                int mclass = proc.is_daemon && remote_protocol < 28 ? MC_ERROR_XFER : MC_WARNING;
                emit_msg(mclass, "file has vanished: %s\n", full_fname(fname));
            } else {
                io_error |= IOE_GENERAL;
                emit_sys_msg(MC_ERROR_XFER, errno, "send_files failed to open %s", full_fname(fname));
            }
            head.reset();
            // Only protocol 30 and later tell the receiver that nothing will come for this index.
            if (opt.proto_version >= 30)
                send_message_int(TAG_NO_SEND, ndx);
            continue;
        }

        struct stat st;
        if (fstat(fd, &st) != 0) {
            io_error |= IOE_GENERAL;
            emit_sys_msg(MC_ERROR_XFER, errno, "fstat failed");
            head.reset();
            close(fd);
            exit_cleanup(XC_PROTOCOL);
        }

        file_map *mbuf = nullptr;
        // An empty file gets no map, and match_sums is called with a null buffer and length 0.
        if (st.st_size) {
            // The window covers at least three blocks. For example, blength 131072 gives 393216,
            // which exceeds the 262144 default.
            int32_t window = std::max(3 * head->blength, MAP_WINDOW_DEFAULT);
            mbuf = map_file(fd, st.st_size, window, head->blength);
            if (opt.verbose > 2)
                emit_msg(MC_INFO, "send_files mapped %s%s%s of size %.0f\n", dir, slash, fname,
                         (double)st.st_size);
        }

        // The header echo and signature header must precede the token stream, which is the order
        // the receiving side reads them in.
        write_item_header(f_out, ndx, iflags, fname, file, fnamecmp_type, xname, xlen);
        send_sum_head(f_xfer, head.get());

        if (opt.verbose > 2)
            emit_msg(MC_INFO, "calling match_sums %s%s%s\n", dir, slash, fname);
        if (opt.log_early)
            report_item(MC_CLIENT, file, &initial_stats, iflags, nullptr);
        else if (!proc.is_server && opt.verbose && opt.progress)
            emit_msg(MC_CLIENT, "%s\n", fname);

        set_compression(fname);
        match_sums(f_xfer, head.get(), mbuf, st.st_size);

        if (opt.progress)
            progress_finish(st.st_size);
        report_item(file_class, file, &initial_stats, iflags, nullptr);

        // Read errors are reported only after the whole stream was sent. The file is still marked
        // as sent below.
        if (mbuf) {
            int err = release_map(mbuf);
            if (err) {
                io_error |= IOE_GENERAL;
                emit_sys_msg(MC_ERROR_XFER, err, "read errors mapping %s", full_fname(fname));
            }
        }
        close(fd);
        head.reset();

        if (opt.verbose > 2)
            emit_msg(MC_INFO, "sender finished %s%s%s\n", dir, slash, fname);
        // This mark makes a later request for the file a redo, and it allows remove_sent_source to
        // delete it.
        file->flags |= FE_SENT;
    }

    // This runs after the loop ends, once the last phase is over.
    settings_end_redo_backup();
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "send files finished\n");
    match_report();
    write_ndx(f_out, NDX_DONE);
}

void remove_sent_source(int ndx)
{
    if (!opt.remove_source_files)
        return;
    file_list *list = flist_for_ndx(ndx);
    // The index comes from the peer, so it must fall inside the list that flist_for_ndx returns
    // before it is used to index files.
    if (!list || ndx < list->ndx_start || ndx >= list->ndx_start + list->used) {
        emit_msg(MC_ERROR, "Invalid file index %d in a success message [%s]\n", ndx, role_name());
        exit_cleanup(XC_PROTOCOL);
    }
    file_entry *file = list->files[ndx - list->ndx_start];
    // A remote receiver's word is only taken for a file that went to it in
    // this run: it must not be able to make us delete any other source. (Our
    // own local child may also report files it already had.)
    if (!file || !f_is_reg(file) || (!proc.local_copy && !(file->flags & FE_SENT))) {
        if (opt.verbose > 1 && file && file->basename[0])
            emit_msg(MC_INFO, "not removing %s: it was not sent in this run\n", f_name(file, nullptr));
        return;
    }
    if (!enter_entry_dir(file, nullptr, 0))
        return;
    char fname[MAXPATHLEN_FLIST];
    f_name(file, fname);
    // The file is unlinked by its name relative to the directory entered above.
    if (fs_unlink(fname) == 0) {
        if (opt.verbose > 1)
            emit_msg(MC_INFO, "sender removed %s\n", fname);
    } else {
        emit_sys_msg(MC_ERROR, errno, "sender failed to remove %s", fname);
    }
}
