// The generator process: the walk over the file lists, the redo pass, the
// end-of-phase markers and the final fix-up of directory modes and times.
#include "generator/generator.h"
#include "generator/generator_internal.h"
#include "generator/delete.h"
#include "delta/sums.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "output/log.h"
#include "output/progress.h"
#include "filter/filter.h"
#include "receiver/receiver.h"
#include "support/fsops.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/msgs.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <optional>

namespace {

// Walk positions between keep-alive checks (0: flush every 256 instead).
int keepalive_modulus;
int walk_position;

// Options whose generator side does not exist yet end the run before any
// destination file is touched, rather than being silently ignored.
void refuse_unbuilt_options()
{
    if (opt.basis_dir_cnt > 0)
        not_built(opt.dest_option ? opt.dest_option : "alternate basis directories");
    if (opt.fuzzy_basis)
        not_built("--fuzzy");
    if (opt.preserve_hard_links)
        not_built("hard-link preservation (--hard-links)");
}

void wait_for_receiver()
{
    if (msg_pipe_in_fd() < 0) {
        emit_msg(MC_ERROR, "Internal error: no message pipe from the receiver [%s]\n", role_name());
        exit_cleanup(XC_IPC);
    }
    // The message reader holds back flushes while it runs, so whatever the
    // sender still needs must go out before we block on the receiver. The
    // flush itself may read the message the caller waits for, so after a
    // flush the caller checks its condition again before blocking.
    if (output_buffered()) {
        flush_output(1);
        return;
    }
    read_msg_fd();
}

// Every walked entry (and every touched-up directory) counts toward the
// rhythm of keep-alives or flushes.
void walk_tick()
{
    walk_position++;
    if (keepalive_modulus) {
        if (walk_position % keepalive_modulus == 0)
            keepalive_if_idle();
    } else if (walk_position % 256 == 0) {
        flush_output(0);
    }
}

// Redo settings: every option that could make the file be skipped again is
// negated (so its "> 0" tests fail) and full-length strong sums are used.
void toggle_redo_settings(bool on)
{
    default_sum2_len = on ? SUM_DIGEST_LEN : 2;
    settings_generator_redo(on);
}

} // namespace

void generator_setup(const char *local_name, int f_out, int *itemizing_p, int *code_p)
{
    int itemizing, code;
    if (opt.proto_version >= 29) {
        itemizing = 1;
        maybe_attrs_report = opt.out_format_has_i ? 0 : ATTRS_REPORT;
        code = opt.log_file_format_has_i ? 0 : MC_LOG;
    } else if (proc.is_daemon) {
        itemizing = opt.log_file_format_has_i && opt.transfer_data;
        maybe_attrs_report = ATTRS_REPORT;
        code = itemizing || !opt.transfer_data ? MC_CLIENT : MC_INFO;
    } else if (proc.is_server) {
        itemizing = 0;
        maybe_attrs_report = ATTRS_REPORT;
        code = MC_INFO;
    } else {
        itemizing = opt.out_format_has_i;
        maybe_attrs_report = opt.out_format_has_i ? 0 : ATTRS_REPORT;
        code = itemizing ? 0 : MC_INFO;
    }
    single_dest_name = local_name;
    dir_fixups_on = !(opt.list_only || local_name || opt.dry_run);
    need_retouch_dir_times = opt.preserve_times && !opt.omit_dir_times;
    need_retouch_dir_perms = 0;
    significant_flags = IT_REPORT_TIME | (opt.proto_version >= 30 || !proc.is_server ? IT_REPORT_SIZE : 0);
    default_dir_perms = 0777 & ~proc.saved_umask;
    keepalive_modulus = keepalive_interval() * 5;
    walk_position = 0;
    gen_phase = 0;
    gen_f_out = f_out;
    generator_reset_walk();
    *itemizing_p = itemizing;
    *code_p = code;
}

void touch_up_dirs(file_list *list, int index)
{
    if (!list)
        return;
    int start = index >= 0 ? index : 0;
    int end = index >= 0 ? index : list->used - 1;
    char fbuf[MAXPATHLEN];
    for (int i = start; i <= end; i++) {
        file_entry *file = list->files[i];
        if (!f_is_dir(file) || (!opt.implied_dirs && (file->flags & FE_IMPLIED_DIR)))
            continue;
        const char *name = f_name(file, fbuf);
        if (opt.verbose > 3)
            emit_msg(MC_INFO, "touch_up_dirs: %s (%d)\n", name ? name : "<NULL>", i);
        if (!file->basename[0] || (file->flags & FE_SKIP_CONTENTS) ||
            ((file->mode & S_IWUSR) && !need_retouch_dir_times))
            continue;
        if (!(file->mode & S_IWUSR))
            fs_chmod(fbuf, file->mode & 07777);
        if (need_retouch_dir_times) {
            struct stat st;
            if (fs_stat(fbuf, &st) == 0 && mtime_differs(st.st_mtime, file->modtime))
                set_file_mtime(fbuf, file->modtime, file->mode);
        }
        walk_tick();
    }
}

void check_for_finished_files(int itemizing, int code, bool with_redo)
{
    char fbuf[MAXPATHLEN];
    while (true) {
        int ndx;
        if (with_redo && (ndx = ndx_queue_pop(&redo_queue)) != -1) {
            toggle_redo_settings(true);
            file_list *saved = flist_cur;
            file_list *list = flist_for_ndx(ndx);
            if (!list || ndx - list->ndx_start >= list->used) {
                emit_msg(MC_ERROR, "Internal error: flist != ((void *)0) [%s]\n", role_name());
                exit_cleanup(XC_UNSUPPORTED);
            }
            flist_cur = list;
            file_entry *file = list->sorted[ndx - list->ndx_start];
            if (single_dest_name)
                snprintf(fbuf, sizeof fbuf, "%s", single_dest_name);
            else
                f_name(file, fbuf);
            recv_generator(fbuf, file, ndx, itemizing, code, gen_f_out);
            list->to_redo--;
            flist_cur = saved;
            toggle_redo_settings(false);
            continue;
        }

        // Only with incremental recursion do lists finish while the walk runs.
        file_list *first = flist_head;
        if (!first || first == flist_cur || first->in_progress || first->to_redo)
            break;
        if (!opt.read_batch) {
            write_ndx(gen_f_out, NDX_DONE);
            flush_output(1);
        }
        if (opt.delete_during != 2 && dir_fixups_on && first->parent_ndx >= 0)
            touch_up_dirs(dir_index_list, first->parent_ndx);
        file_list_release(first);
    }
}

void generate_files(int f_out, const char *local_name)
{
    int itemizing, code;
    refuse_unbuilt_options();
    generator_setup(local_name, f_out, &itemizing, &code);

    if (opt.verbose > 2)
        emit_msg(MC_INFO, "generator starting pid=%ld\n", (long)getpid());

    if (opt.delete_before && !single_dest_name && flist_cur && flist_cur->used > 0)
        deletion_pass();

    std::optional<progress_hold> no_progress(std::in_place);

    settings_generator_whole_file();
    if (opt.verbose >= 2)
        emit_msg(MC_INFO, "delta-transmission %s\n",
                 opt.whole_file ? "disabled for local transfer or --whole-file" : "enabled");

    char fbuf[MAXPATHLEN];
    if (!flist_cur)
        flist_cur = flist_head;
    while (flist_cur) {
        file_list *list = flist_cur;
        if (incremental_mode && list->parent_ndx >= 0 && dir_index_list) {
            file_entry *dir = dir_index_list->files[list->parent_ndx];
            f_name(dir, fbuf);
            recv_generator(fbuf, dir, list->ndx_start - 1, itemizing, code, f_out);
            if (opt.delete_during && opt.dry_run < 2 && !opt.list_only && !(dir->flags & FE_SKIP_CONTENTS)) {
                // An error the sender met listing this directory follows its
                // list on the pipe, ahead of the next list: wait for that
                // before deleting anything here.
                while (!opt.ignore_errors && !io_error && !list->next && !flist_eof) {
                    check_for_finished_files(itemizing, code, false);
                    if (list->next || flist_eof)
                        break;
                    wait_for_receiver();
                }
                if (dir->flags & FE_CONTENT_DIR)
                    delete_in_dir(fbuf, dir, 0);
                else
                    change_local_filter_dir(fbuf, (int)strlen(fbuf), f_depth(dir));
            }
        }
        for (int i = list->low; i <= list->high; i++) {
            file_entry *file = list->sorted[i];
            if (!file->basename[0])
                continue;
            int ndx = xmit_order_ndx ? f_xmit_order(file) : list->ndx_start + i;
            if (single_dest_name)
                snprintf(fbuf, sizeof fbuf, "%s", single_dest_name);
            else
                f_name(file, fbuf);
            recv_generator(fbuf, file, ndx, itemizing, code, f_out);
            check_for_finished_files(itemizing, code, false);
            walk_tick();
        }
        if (!incremental_mode) {
            write_ndx(f_out, NDX_DONE);
            break;
        }
        while (!list->next && !flist_eof) {
            check_for_finished_files(itemizing, code, true);
            if (list->next || flist_eof)
                break;
            wait_for_receiver();
        }
        // Past the last list nothing is current, so that finished lists,
        // the last one included, are acknowledged and released.
        flist_cur = list->next;
    }

    if (opt.delete_during)
        delete_in_dir(nullptr, nullptr, 0);

    gen_phase++;
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "generate_files phase=%d\n", gen_phase);
    while (true) {
        check_for_finished_files(itemizing, code, true);
        if (msgdone_count)
            break;
        wait_for_receiver();
    }

    gen_phase++;
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "generate_files phase=%d\n", gen_phase);
    write_ndx(f_out, NDX_DONE);
    // Without delayed updates the last phase has nothing to do: end it at once.
    if (opt.proto_version >= 29 && !opt.delay_updates)
        write_ndx(f_out, NDX_DONE);
    while (true) {
        check_for_finished_files(itemizing, code, false);
        if (msgdone_count > 1)
            break;
        wait_for_receiver();
    }

    if (opt.proto_version >= 29) {
        gen_phase++;
        if (opt.verbose > 2)
            emit_msg(MC_INFO, "generate_files phase=%d\n", gen_phase);
        if (opt.delay_updates)
            write_ndx(f_out, NDX_DONE);
        while (msgdone_count == 2)
            wait_for_receiver();
    }

    no_progress.reset();
    if (opt.delete_during == 2)
        do_delayed_deletions();
    if (opt.delete_after && !single_dest_name && stats_counters.num_files > 0)
        deletion_pass();

    if ((need_retouch_dir_perms || need_retouch_dir_times) && dir_fixups_on &&
        (!incremental_mode || opt.delete_during == 2))
        touch_up_dirs(dir_index_list, -1);

    report_deletion_limit();
    if (opt.verbose > 2)
        emit_msg(MC_INFO, "generate_files finished\n");
}
