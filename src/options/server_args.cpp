// The client's settings as the server's argument list, and reading argument
// lists on the server side.
#include "options/server_args.h"
#include "support/exit.h"
#include "support/process.h"
#include "options/options.h"
#include "output/log.h"
#include "support/pool.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

namespace {

// Appends to the caller's vector; the vector's room is fixed by the callers.
struct arg_sink {
    char **args;
    int argc;

    void add(const char *word)
    {
        if (argc >= MAX_SERVER_ARGS - 1)
            overflow_exit("server_options");
        args[argc++] = const_cast<char *>(word);
    }

    // Formatted words are never freed: the vector lives until exec or exit.
    void addf(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, format);
        char *word;
        int n = vasprintf(&word, format, ap);
        va_end(ap);
        if (n < 0)
            out_of_memory("server_options");
        add(word);
    }
};

// The "-" word of single-letter flags; one buffer reused on every call.
char flags_word[64];

void build_flags_word()
{
    char *p = flags_word;
    auto put = [&p](bool cond, char letter) {
        if (cond)
            *p++ = letter;
    };
    *p++ = '-';
    put(protect_args, 's');
    for (int i = 0; i < verbose && p < flags_word + 16; i++)
        *p++ = 'v';
    put(backup_mode, 'b');
    put(update_only, 'u');
    put(!transfer_data, 'n');
    put(preserve_links, 'l');
    put(dirs_mode == 2 || (dirs_mode && !recurse && (list_only || (delete_mode && am_sender))), 'd');
    if (am_sender) {
        put(keep_dirlinks, 'K');
        put(prune_empty_dirs, 'm');
        put(omit_dir_times, 'O');
    } else {
        put(copy_links, 'L');
        put(copy_dirlinks, 'k');
    }
    put(whole_file > 0, 'W');
    put(preserve_hard_links, 'H');
    put(preserve_hard_links > 1, 'H');
    put(preserve_uid, 'o');
    put(preserve_gid, 'g');
    put(preserve_devices, 'D');
    put(preserve_times, 't');
    put(preserve_perms, 'p');
    put(!preserve_perms && preserve_executability && am_sender, 'E');
    put(preserve_acls, 'A');
    put(preserve_xattrs, 'X');
    put(preserve_xattrs > 1, 'X');
    put(recurse, 'r');
    put(checksum_mode, 'c');
    put(cvs_exclude, 'C');
    put(ignore_times, 'I');
    put(relative_paths > 0, 'R');
    put(one_file_system, 'x');
    put(one_file_system > 1, 'x');
    put(sparse_files, 'S');
    put(compress_mode, 'z');
    // The client-information marker; the server reads the letters after it.
    *p++ = 'e';
    *p++ = '.';
    set_allow_inc_recursive();
    put(allow_inc_recursive, 'i');
    *p = '\0';
}

const char *log_format_arg()
{
    if (out_format_has_i > 1)
        return "--log-format=%i%I";
    if (out_format_has_i == 1)
        return "--log-format=%i";
    if (out_format_has_o_or_i)
        return "--log-format=%o";
    if (!verbose)
        return "--log-format=X";
    return nullptr;
}

} // namespace

void server_options(char **args, int *argc_p)
{
    arg_sink out{args, *argc_p};

    out.add("--server");
    if (daemon_via_shell > 0) {
        // The real options follow inside the daemon exchange.
        out.add("--daemon");
        *argc_p = out.argc;
        return;
    }
    if (!am_sender)
        out.add("--sender");

    build_flags_word();
    out.add(flags_word);

    if (iconv_opt) {
        const char *comma = strchr(iconv_opt, ',');
        out.addf("--iconv=%s", comma ? comma + 1 : iconv_opt);
    }

    // Everything after this entry travels in the protected list.
    if (protect_args && !local_copy) {
        if (out.argc >= MAX_SERVER_ARGS - 1)
            overflow_exit("server_options");
        args[out.argc++] = nullptr;
    }

    if (list_only > 1)
        out.add("--list-only");
    if (dirs_mode && !recurse && delete_mode && am_sender)
        out.add("--no-r");
    if (compress_mode && compress_level != -1)
        out.addf("--compress-level=%d", compress_level);

    if (preserve_devices && !preserve_specials)
        out.add("--no-specials");
    else if (preserve_specials && !preserve_devices)
        out.add("--specials");

    if (out_format && am_sender) {
        if (const char *arg = log_format_arg())
            out.add(arg);
    }

    if (block_size)
        out.addf("-B%lu", (unsigned long)block_size);
    if (io_timeout)
        out.addf("--timeout=%d", io_timeout);
    if (bwlimit)
        out.addf("--bwlimit=%d", bwlimit);

    if (backup_dir) {
        out.add("--backup-dir");
        out.add(backup_dir);
    }
    if (backup_suffix && strcmp(backup_suffix, backup_dir ? "" : "~") != 0)
        out.addf("--suffix=%s", backup_suffix);

    if (am_sender) {
        if (max_delete > 0)
            out.addf("--max-delete=%d", max_delete);
        else if (max_delete == 0)
            out.add("--max-delete=-1");
        if (min_size && min_size_arg) {
            out.add("--min-size");
            out.add(min_size_arg);
        }
        if (max_size && max_size_arg) {
            out.add("--max-size");
            out.add(max_size_arg);
        }
        if (delete_before)
            out.add("--delete-before");
        else if (delete_during == 2)
            out.add("--delete-delay");
        else if (delete_during)
            out.add("--delete-during");
        else if (delete_after)
            out.add("--delete-after");
        else if (delete_mode && !delete_excluded)
            out.add("--delete");
        if (delete_excluded)
            out.add("--delete-excluded");
        if (force_delete)
            out.add("--force");
        if (write_batch < 0)
            out.add("--only-write-batch=X");
        if (is_root == 2)
            out.add("--super");
        if (size_only)
            out.add("--size-only");
    } else if (skip_compress) {
        out.addf("--skip-compress=%s", skip_compress);
    }

    if (modify_window_set)
        out.addf("--modify-window=%d", modify_window);
    if (csum_seed)
        out.addf("--checksum-seed=%d", csum_seed);

    if (am_sender) {
        if (partial_dir) {
            // The server supplies the built-in directory of --delay-updates itself.
            if (strcmp(partial_dir, ".~tmp~") != 0) {
                out.add("--partial-dir");
                out.add(partial_dir);
            }
            if (delay_updates)
                out.add("--delay-updates");
        } else if (partial_mode) {
            out.add("--partial");
        }
    }

    if (ignore_errors)
        out.add("--ignore-errors");
    if (copy_unsafe_links)
        out.add("--copy-unsafe-links");
    if (safe_links)
        out.add("--safe-links");
    if (numeric_ids)
        out.add("--numeric-ids");
    if (use_qsort)
        out.add("--qsort");

    if (am_sender) {
        if (ignore_existing)
            out.add("--ignore-existing");
        if (ignore_non_existing)
            out.add("--existing");
        if (temp_dir) {
            out.add("--temp-dir");
            out.add(temp_dir);
        }
        for (int i = 0; i < basis_dir_cnt; i++) {
            out.add(dest_option ? dest_option : "--compare-dest");
            out.add(basis_dir[i]);
        }
    }

    if (append_mode) {
        out.add("--append");
        if (append_mode > 1)
            out.add("--append");
    } else if (inplace) {
        out.add("--inplace");
    }

    if (files_from && (!am_sender || files_from_host)) {
        if (files_from_host) {
            out.add("--files-from");
            out.add(files_from);
            if (from0)
                out.add("--from0");
        } else {
            // The client forwards its list over the connection, NUL-separated.
            out.add("--files-from=-");
            out.add("--from0");
        }
        if (!relative_paths)
            out.add("--no-relative");
    }

    if (relative_paths > 0 && !implied_dirs && (!am_sender || proto_version >= 30))
        out.add("--no-implied-dirs");

    if (fuzzy_basis && am_sender)
        out.add("--fuzzy");

    if (remove_source_files == 1)
        out.add("--remove-source-files");
    else if (remove_source_files)
        out.add("--remove-sent-files");

    *argc_p = out.argc;
}

// ---------------------------------------------------------------- reading

namespace {

// Waits until fd can be read (or reports an error), keeping the I/O timeout.
void wait_readable(int fd)
{
    for (;;) {
        fd_set r, e;
        FD_ZERO(&r);
        FD_ZERO(&e);
        FD_SET(fd, &r);
        FD_SET(fd, &e);
        struct timeval tv = {select_wait, 0};
        int n = select(fd + 1, &r, nullptr, &e, &tv);
        if (n > 0)
            return;
        if (n < 0 && errno != EINTR)
            return; // the read that follows reports it
        if (n == 0)
            check_io_timeout();
    }
}

// Growing buffer of raw bytes when the line is converted afterwards.
char *convert_raw_buf;
size_t convert_raw_size;

} // namespace

int read_line(int fd, char *buf, size_t size, int flags)
{
    if (size == 0)
        return 0;
    char *line = buf;
    if (flags & RL_CONVERT) {
        if (convert_raw_size < size) {
            char *grown = (char *)realloc(convert_raw_buf, size + 1024);
            if (!grown)
                out_of_memory("realloc_xbuf");
            convert_raw_buf = grown;
            convert_raw_size = size + 1024;
        }
        line = convert_raw_buf;
    }
    const char eol_nul = (flags & RL_EOL_NULLS) != 0;

    size_t len;
    for (;;) {
        len = 0;
        for (;;) {
            char ch;
            ssize_t n = read(fd, &ch, 1);
            if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)) {
                if (errno != EINTR)
                    wait_readable(fd);
                continue;
            }
            if (n <= 0)
                break; // end of input or an error ends the line
            bool eol = eol_nul ? ch == '\0' : (ch == '\n' || ch == '\r');
            if (eol) {
                if ((flags & RL_DUMP_COMMENTS) && len == 0)
                    continue;
                break;
            }
            if (len < size - 1)
                line[len++] = ch;
        }
        line[len] = '\0';
        if ((flags & RL_DUMP_COMMENTS) && (line[0] == '#' || line[0] == ';'))
            continue;
        break;
    }

    if (!(flags & RL_CONVERT))
        return (int)len;
    if (!wire_iconv_hook) {
        not_built("character-set conversion of arguments");
    }
    int out = wire_iconv_hook(ICONV_FROM_PEER, line, len, buf, size - 1);
    if (out < 0)
        out = (int)size - 1; // a name that does not fit is cut, as an over-long line is
    buf[out] = '\0';
    return out;
}

void read_args(int f_in, const char *module, char *buf, size_t bufsiz, int nul_terminated, char ***argv_p,
               int *argc_p, char **request_p)
{
    int rl_flags = nul_terminated ? RL_EOL_NULLS : 0;
    if (protect_args && use_iconv)
        rl_flags |= RL_CONVERT;

    int maxargs = MAX_SERVER_ARGS;
    char **argv = (char **)calloc(maxargs, sizeof *argv);
    if (!argv)
        out_of_memory("read_args");
    int argc = 0;
    auto make_room = [&] {
        if (maxargs - argc > 1)
            return;
        maxargs += MAX_SERVER_ARGS;
        char **grown = (char **)realloc(argv, maxargs * sizeof *argv);
        if (!grown)
            out_of_memory("read_args");
        argv = grown;
    };

    if (module && !protect_args)
        argv[argc++] = strdup("tavrod");

    bool dot_seen = false;
    while (read_line(f_in, buf, bufsiz, rl_flags) > 0) {
        if (!dot_seen) {
            make_room();
            if (!(argv[argc++] = strdup(buf)))
                out_of_memory("read_args");
            if (strcmp(buf, ".") == 0)
                dot_seen = true;
            continue;
        }
        if (request_p && !*request_p) {
            if (!(*request_p = strdup(buf)))
                out_of_memory("read_args");
        }
        make_room();
        if (module)
            glob_expand_module(module, buf, &argv, &argc, &maxargs);
        else
            glob_expand(buf, &argv, &argc, &maxargs);
    }
    make_room();
    argv[argc] = nullptr;
    glob_expand(nullptr, nullptr, nullptr, nullptr);

    *argc_p = argc;
    *argv_p = argv;
}
