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
    // The caller's vector; only the pointers are stored, so every word must outlive the vector's
    // use.
    char **args;
    // Next free slot; it starts at the caller's count and is written back through argc_p by
    // server_options.
    int argc;

    // The limit keeps the last slot free for a terminating null: with MAX_SERVER_ARGS 1000, words
    // fill indexes 0 to 998 and the 1000th word ends the run.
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
        // vasprintf allocates a string that fits the formatted text and returns a negative count
        // when it fails.
        int n = vasprintf(&word, format, ap);
        va_end(ap);
        if (n < 0)
            out_of_memory("server_options");
        add(keep_until_exit(word));
    }
};

// The "-" word of single-letter flags; one buffer reused on every call.
char flags_word[64];

// Builds into the static flags_word, so calling it again rewrites a word that an earlier args
// entry still points to. Example: as receiver, with verbose 2, times and recursion only, the word
// is "-vvtre." plus 'i' when incremental recursion is allowed.
void build_flags_word()
{
    char *p = flags_word;
    auto put = [&p](bool cond, char letter) {
        if (cond)
            *p++ = letter;
    };
    *p++ = '-';
    put(opt.protect_args, 's');
    // The cap stops the 'v' run once p reaches index 16; the at most 29 later letters, "e.", 'i'
    // and the NUL then still fit in the 64 bytes.
    for (int i = 0; i < opt.verbose && p < flags_word + 16; i++)
        *p++ = 'v';
    put(opt.backup_mode, 'b');
    put(opt.update_only, 'u');
    put(!opt.transfer_data, 'n');
    put(opt.preserve_links, 'l');
    // Level 2 always sends 'd'; a lower non-zero level sends it only without recursion, when
    // listing or when the sending side deletes.
    put(opt.dirs_mode == 2 ||
            (opt.dirs_mode && !opt.recurse && (opt.list_only || (opt.delete_mode && proc.am_sender))),
        'd');
    // The letters depend on the local role: this side's sender options differ from its receiver
    // options.
    if (proc.am_sender) {
        put(opt.keep_dirlinks, 'K');
        put(opt.prune_empty_dirs, 'm');
        put(opt.omit_dir_times, 'O');
    } else {
        put(opt.copy_links, 'L');
        put(opt.copy_dirlinks, 'k');
    }
    put(opt.whole_file > 0, 'W');
    put(opt.preserve_hard_links, 'H');
    // A level above 1 repeats the letter, so preserve_hard_links 2 gives "HH"; the same holds for
    // 'X' and 'x'.
    put(opt.preserve_hard_links > 1, 'H');
    put(opt.preserve_uid, 'o');
    put(opt.preserve_gid, 'g');
    put(opt.preserve_devices, 'D');
    put(opt.preserve_times, 't');
    put(opt.preserve_perms, 'p');
    put(!opt.preserve_perms && opt.preserve_executability && proc.am_sender, 'E');
    put(opt.preserve_acls, 'A');
    put(opt.preserve_xattrs, 'X');
    put(opt.preserve_xattrs > 1, 'X');
    put(opt.recurse, 'r');
    put(opt.checksum_mode, 'c');
    put(opt.cvs_exclude, 'C');
    put(opt.ignore_times, 'I');
    put(opt.relative_paths > 0, 'R');
    put(opt.one_file_system, 'x');
    put(opt.one_file_system > 1, 'x');
    put(opt.sparse_files, 'S');
    put(opt.compress_mode, 'z');
    // The client-information marker; the server reads the letters after it.
    *p++ = 'e';
    *p++ = '.';
    // This runs before the test of opt.allow_inc_recursive, so any change it makes to that setting
    // shows in the letter.
    set_allow_inc_recursive();
    put(opt.allow_inc_recursive, 'i');
    *p = '\0';
}

// The first matching case wins; for example out_format_has_i 2 gives "--log-format=%i%I". nullptr
// (nothing sent) when verbose is on and no %i or %o is in the format.
const char *log_format_arg()
{
    if (opt.out_format_has_i > 1)
        return "--log-format=%i%I";
    if (opt.out_format_has_i == 1)
        return "--log-format=%i";
    if (opt.out_format_has_o_or_i)
        return "--log-format=%o";
    if (!opt.verbose)
        return "--log-format=X";
    return nullptr;
}

} // namespace

void server_options(char **args, int *argc_p)
{
    arg_sink out{args, *argc_p};

    out.add("--server");
    // Only "--server --daemon" is sent here, and the count is stored before the early return.
    if (proc.daemon_via_shell > 0) {
        // The real options follow inside the daemon exchange.
        out.add("--daemon");
        *argc_p = out.argc;
        return;
    }
    // The roles are inverted: when this side receives, the server must send.
    if (!proc.am_sender)
        out.add("--sender");

    build_flags_word();
    out.add(flags_word);

    if (opt.iconv_opt) {
        const char *comma = strchr(opt.iconv_opt, ',');
        // The text after the first comma is the remote side's charset; without a comma the whole
        // value is sent.
        out.addf("--iconv=%s", comma ? comma + 1 : opt.iconv_opt);
    }

    // Everything after this entry travels in the protected list.
    if (opt.protect_args && !proc.local_copy) {
        if (out.argc >= MAX_SERVER_ARGS - 1)
            overflow_exit("server_options");
        // Written directly rather than through add, with the same room check, so the separating
        // null entry is counted like a word.
        args[out.argc++] = nullptr;
    }

    if (opt.list_only > 1)
        out.add("--list-only");
    if (opt.dirs_mode && !opt.recurse && opt.delete_mode && proc.am_sender)
        out.add("--no-r");
    // The level is sent only when it differs from -1.
    if (opt.compress_mode && opt.compress_level != -1)
        out.addf("--compress-level=%d", opt.compress_level);

    // 'D' stands for devices and specials together, so a mismatch is corrected with an explicit
    // word.
    if (opt.preserve_devices && !opt.preserve_specials)
        out.add("--no-specials");
    else if (opt.preserve_specials && !opt.preserve_devices)
        out.add("--specials");

    if (opt.out_format && proc.am_sender) {
        if (const char *arg = log_format_arg())
            out.add(arg);
    }

    if (opt.block_size)
        out.addf("-B%lu", (unsigned long)opt.block_size);
    if (opt.io_timeout)
        out.addf("--timeout=%d", opt.io_timeout);
    if (opt.bwlimit)
        out.addf("--bwlimit=%d", opt.bwlimit);

    if (opt.backup_dir) {
        out.add("--backup-dir");
        out.add(opt.backup_dir);
    }
    // The suffix is sent only when it differs from the default for the case: "~" without a backup
    // directory, empty with one. With a backup directory and suffix "~", "--suffix=~" is sent.
    if (opt.backup_suffix && strcmp(opt.backup_suffix, opt.backup_dir ? "" : "~") != 0)
        out.addf("--suffix=%s", opt.backup_suffix);

    if (proc.am_sender) {
        // A limit of 0 is sent as -1; a negative value sends nothing.
        if (opt.max_delete > 0)
            out.addf("--max-delete=%d", opt.max_delete);
        else if (opt.max_delete == 0)
            out.add("--max-delete=-1");
        if (opt.min_size && opt.min_size_arg) {
            out.add("--min-size");
            out.add(opt.min_size_arg);
        }
        if (opt.max_size && opt.max_size_arg) {
            out.add("--max-size");
            out.add(opt.max_size_arg);
        }
        // At most one timing word is sent; delete_during 2 means --delete-delay, and a plain
        // --delete is left out when --delete-excluded follows.
        if (opt.delete_before)
            out.add("--delete-before");
        else if (opt.delete_during == 2)
            out.add("--delete-delay");
        else if (opt.delete_during)
            out.add("--delete-during");
        else if (opt.delete_after)
            out.add("--delete-after");
        else if (opt.delete_mode && !opt.delete_excluded)
            out.add("--delete");
        if (opt.delete_excluded)
            out.add("--delete-excluded");
        if (opt.force_delete)
            out.add("--force");
        if (opt.write_batch < 0)
            out.add("--only-write-batch=X");
        if (proc.is_root == 2)
            out.add("--super");
        if (opt.size_only)
            out.add("--size-only");
    } else if (opt.skip_compress) {
        // Reached only when this side receives.
        out.addf("--skip-compress=%s", opt.skip_compress);
    }

    if (opt.modify_window_set)
        out.addf("--modify-window=%d", opt.modify_window);
    if (opt.csum_seed)
        out.addf("--checksum-seed=%d", opt.csum_seed);

    if (proc.am_sender) {
        if (opt.partial_dir) {
            // The server supplies the built-in directory of --delay-updates itself.
            if (strcmp(opt.partial_dir, ".~tmp~") != 0) {
                out.add("--partial-dir");
                out.add(opt.partial_dir);
            }
            if (opt.delay_updates)
                out.add("--delay-updates");
        } else if (opt.partial_mode) {
            out.add("--partial");
        }
    }

    if (opt.ignore_errors)
        out.add("--ignore-errors");
    if (opt.copy_unsafe_links)
        out.add("--copy-unsafe-links");
    if (opt.safe_links)
        out.add("--safe-links");
    if (opt.numeric_ids)
        out.add("--numeric-ids");
    if (opt.use_qsort)
        out.add("--qsort");

    if (proc.am_sender) {
        if (opt.ignore_existing)
            out.add("--ignore-existing");
        if (opt.ignore_non_existing)
            out.add("--existing");
        if (opt.temp_dir) {
            out.add("--temp-dir");
            out.add(opt.temp_dir);
        }
        // Each basis directory gets its own option word, which is dest_option, or --compare-dest
        // when that is unset.
        for (int i = 0; i < opt.basis_dir_cnt; i++) {
            out.add(opt.dest_option ? opt.dest_option : "--compare-dest");
            out.add(opt.basis_dir[i]);
        }
    }

    // append_mode 2 sends "--append" twice; --inplace is sent only when append is off.
    if (opt.append_mode) {
        out.add("--append");
        if (opt.append_mode > 1)
            out.add("--append");
    } else if (opt.inplace) {
        out.add("--inplace");
    }

    // Sent when the server must read the list: always when it is the sender, and when a files-from
    // host is named.
    if (opt.files_from && (!proc.am_sender || proc.files_from_host)) {
        if (proc.files_from_host) {
            out.add("--files-from");
            out.add(opt.files_from);
            if (opt.from0)
                out.add("--from0");
        } else {
            // The client forwards its list over the connection, NUL-separated.
            out.add("--files-from=-");
            out.add("--from0");
        }
        if (!opt.relative_paths)
            out.add("--no-relative");
    }

    // When this side sends, the word goes only to protocol 30 or later.
    if (opt.relative_paths > 0 && !opt.implied_dirs && (!proc.am_sender || opt.proto_version >= 30))
        out.add("--no-implied-dirs");

    if (opt.fuzzy_basis && proc.am_sender)
        out.add("--fuzzy");

    // Level 1 and higher levels map to different option names.
    if (opt.remove_source_files == 1)
        out.add("--remove-source-files");
    else if (opt.remove_source_files)
        out.add("--remove-sent-files");

    *argc_p = out.argc;
}

// ---------------------------------------------------------------- reading

namespace {

// Waits until fd can be read (or reports an error), keeping the I/O timeout.
void wait_readable(int fd)
{
    // Loops until select reports the descriptor readable or in error; each timeout first lets
    // check_io_timeout run, and EINTR simply retries.
    for (;;) {
        fd_set r, e;
        FD_ZERO(&r);
        FD_ZERO(&e);
        FD_SET(fd, &r);
        FD_SET(fd, &e);
        struct timeval tv = {select_wait_seconds(), 0};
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

// With RL_CONVERT the bytes go to a scratch buffer and are converted into buf afterwards;
// otherwise they are read straight into buf.
int read_line(int fd, char *buf, size_t size, int flags)
{
    if (size == 0)
        return 0;
    char *line = buf;
    if (flags & RL_CONVERT) {
        // Grows with 1024 bytes of slack, so size 4096 allocates 5120 and later calls up to that
        // size reuse it.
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
    // The outer loop starts over when a comment line is dropped, reading the next line into the
    // same buffer.
    for (;;) {
        len = 0;
        for (;;) {
            char ch;
            ssize_t n = read(fd, &ch, 1);
            // EAGAIN and EWOULDBLOCK wait in select before retrying, while EINTR retries the read
            // at once.
            if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR)) {
                if (errno != EINTR)
                    wait_readable(fd);
                continue;
            }
            if (n <= 0)
                break; // end of input or an error ends the line
            bool eol = eol_nul ? ch == '\0' : (ch == '\n' || ch == '\r');
            if (eol) {
                // With RL_DUMP_COMMENTS an end of line before any byte is skipped, so blank lines
                // never end the read.
                if ((flags & RL_DUMP_COMMENTS) && len == 0)
                    continue;
                break;
            }
            // Bytes past size - 1 are still consumed but dropped: size 8 with a 10-byte line keeps
            // 7 bytes and returns 7.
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
    // Converts the len raw bytes into buf, leaving room for the terminator.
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
    // Conversion is applied only to a protected argument list when iconv is in use.
    if (opt.protect_args && opt.use_iconv)
        rl_flags |= RL_CONVERT;

    int maxargs = MAX_SERVER_ARGS;
    char **argv = (char **)calloc(maxargs, sizeof *argv);
    if (!argv)
        out_of_memory("read_args");
    int argc = 0;
    // Grows by MAX_SERVER_ARGS whenever fewer than two slots remain, keeping one slot for the
    // final null: argc 999 of 1000 grows the vector to 2000.
    auto make_room = [&] {
        if (maxargs - argc > 1)
            return;
        maxargs += MAX_SERVER_ARGS;
        char **grown = (char **)realloc(argv, maxargs * sizeof *argv);
        if (!grown)
            out_of_memory("read_args");
        argv = grown;
    };

    // With protect_args no word is inserted, so the first word read becomes argv[0].
    if (module && !opt.protect_args)
        argv[argc++] = strdup("tavrod");

    bool dot_seen = false;
    // Ends at an empty line or at end of input, since read_line returns 0 for both.
    while (read_line(f_in, buf, bufsiz, rl_flags) > 0) {
        if (!dot_seen) {
            make_room();
            if (!(argv[argc++] = strdup(buf)))
                out_of_memory("read_args");
            // The "." itself stays in argv; only the words after it are treated as paths.
            if (strcmp(buf, ".") == 0)
                dot_seen = true;
            continue;
        }
        // This gets the first path word as read, before expansion.
        if (request_p && !*request_p) {
            if (!(*request_p = strdup(buf)))
                out_of_memory("read_args");
        }
        make_room();
        // The expanders take &maxargs so they can grow the vector themselves.
        if (module)
            glob_expand_module(module, buf, &argv, &argc, &maxargs);
        else
            glob_expand(buf, &argv, &argc, &maxargs);
    }
    make_room();
    argv[argc] = nullptr;
    // A null argument frees the expansion state, as the header describes.
    glob_expand(nullptr, nullptr, nullptr, nullptr);

    *argc_p = argc;
    *argv_p = argv;
}
