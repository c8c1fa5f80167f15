// parse_arguments: the option loop over the popt table and the ordered
// consistency checks and derivations that follow it.
#include "options/options_internal.h"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>
#include "filter/filter.h"
#include "support/exit.h"
#include "options/hostarg.h"
#include "output/log.h"
#include "support/chmod.h"
#include "support/pool.h"
#include "support/util.h"
#include "wire/io.h"

char option_error_text[OPTION_ERROR_SIZE];

int refused_delete, refused_delete_before, refused_delete_during;
int refused_partial, refused_progress, refused_inplace;
int refused_no_iconv, refused_archive_part, refused_compress;

static int filter_opt_count; // how many -F were seen
static std::vector<const char *> leftover_args;
static char backup_dir_buf[MAXPATHLEN];

void reset_parse_state()
{
    filter_opt_count = 0;
    leftover_args.clear();
}

void reset_option_settings()
{
    reset_settings(); // --chmod rules are kept: a reset only forgets them
    option_error_text[0] = '\0';
    refused_delete = refused_delete_before = refused_delete_during = 0;
    refused_partial = refused_progress = refused_inplace = 0;
    refused_no_iconv = refused_archive_part = refused_compress = 0;
    // What the parser sets besides the settings.
    proc_set_files_from_fd(-1);
    proc_set_files_from_host(nullptr);
    proc_set_gen_msgs_to_sender(0);
    row_is_root = row_is_server = ROW_NOT_GIVEN;
    reset_option_table();
    reset_parse_state();
}

// Strings made while the options are read (by popt, which hands them to us,
// or here) live as long as the process: a later value may replace one in the
// settings, and a test resets the settings, while something may still point
// at it. They are kept here so that they stay owned.
const char *keep_option_string(const char *s)
{
    return keep_until_exit(s);
}

// poptGetNextOpt, keeping the strings it stores into settings rows.
static int next_option(poptContext pc, const struct poptOption *table)
{
    std::vector<std::pair<const char **, const char *>> before;
    for (const struct poptOption *row = table; row->longName || row->shortName; row++) {
        if ((row->argInfo & POPT_ARG_MASK) == POPT_ARG_STRING && row->arg) {
            const char **field = (const char **)row->arg;
            before.emplace_back(field, *field);
        }
    }
    int code = poptGetNextOpt(pc);
    for (auto &[field, old] : before) {
        if (*field != old)
            keep_option_string(*field);
    }
    return code;
}

// An option's argument, which popt hands over to us.
static const char *option_arg(poptContext pc)
{
    return keep_option_string(poptGetOptArg(pc));
}

void set_option_error(const char *fmt, ...)
{
    if (option_error_text[0])
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(option_error_text, sizeof option_error_text, fmt, ap);
    va_end(ap);
}

void report_option_error()
{
    if (!option_error_text[0]) {
        snprintf(option_error_text, sizeof option_error_text, "%s",
                 "Error parsing options: option may be supported on client but not on server?\n");
    }
    emit_msg(MC_ERROR, "tavro: %s", option_error_text);
    // Give a server's message time to reach the client before the connection closes.
    usleep(20000);
}

// Copy popt's leftover words into storage that outlives the parser context.
static void take_leftovers(poptContext pc, int *argc_p, const char ***argv_p)
{
    // Callers rewrite entries of the array they get; the copies stay owned here.
    static std::vector<std::unique_ptr<char, decltype(&free)>> owned;
    leftover_args.clear();
    const char **rest = poptGetArgs(pc);
    for (; rest && *rest; rest++) {
        char *copy = strdup(*rest);
        if (!copy)
            out_of_memory("parse_arguments");
        owned.emplace_back(copy, &free);
        leftover_args.push_back(copy);
    }
    *argc_p = (int)leftover_args.size();
    leftover_args.push_back(nullptr);
    *argv_p = leftover_args.data();
}

// Does the daemon's module rule list reject this name? The module path prefix
// of an absolute name is removed and the rest cleaned before the check. An
// empty name never passes.
static bool daemon_rejects(const char *name, int is_dir)
{
    if (!*name)
        return true;
    std::string copy(name);
    char *dir = copy.data();
    if (*dir == '/' && module_root_len <= copy.size())
        dir += module_root_len;
    clean_path(dir, CP_COLLAPSE_DOTDOT);
    return filter_verdict(&module_rules, MC_LOG, dir, is_dir) < 0;
}

static void daemon_type_hint()
{
    emit_msg(MC_ERROR, "(Type \"tavro --daemon --help\" for assistance with daemon mode.)\n");
}

// Parse the whole command line again with the daemon table.
static int parse_daemon_arguments(int argc, const char **argv, int *argc_p, const char ***argv_p)
{
    poptContext pc = poptGetContext("tavrod", argc, argv, long_daemon_options, 0);
    int opt;
    while ((opt = next_option(pc, long_daemon_options)) != -1) {
        switch (opt) {
        case 'h':
            daemon_usage(MC_INFO);
            exit_cleanup(0);
        case 'v':
            cfg.verbose++;
            break;
        default:
            emit_msg(MC_ERROR, "tavro: %s: %s (in daemon mode)\n", poptBadOption(pc, POPT_BADOPTION_NOALIAS),
                     poptStrerror(opt));
            daemon_type_hint();
            exit_cleanup(XC_SYNTAX);
        }
    }
    if (cfg.temp_dir && strlen(cfg.temp_dir) >= MAXPATHLEN - 10) {
        set_option_error("the --temp-dir path is WAY too long.\n");
        poptFreeContext(pc);
        return 0;
    }
    if (!cfg.daemon_opt) {
        emit_msg(MC_ERROR, "Daemon option(s) used without --daemon.\n");
        daemon_type_hint();
        exit_cleanup(XC_SYNTAX);
    }
    apply_role_rows();
    take_leftovers(pc, argc_p, argv_p);
    poptFreeContext(pc);
    proc_set_in_startup(0);
    cfg.daemon_opt = 0;
    proc_set_is_daemon(1);
    return 1;
}

static int refuse(int code)
{
    refusal_message(code);
    return 0;
}

namespace {

// The checks and derivations after the option loop, in their fixed order:
// each step stores its message and returns false when the options fail.

bool options_rejected()
{
    set_option_error("Your options have been rejected by the server.\n");
    return false;
}

bool refused(int code)
{
    refuse(code);
    return false;
}

bool check_batch_options()
{
    if (proc.is_root == -1 && cfg.preserve_xattrs > 1) {
        set_option_error("--fake-super conflicts with -XX\n");
        return false;
    }
    if (cfg.write_batch && cfg.read_batch) {
        set_option_error("--write-batch and --read-batch can not be used together\n");
        return false;
    }
    if (cfg.write_batch > 0 || cfg.read_batch) {
        if (proc.is_server) {
            emit_msg(MC_INFO, "ignoring --%s-batch option sent to server\n",
                     cfg.write_batch ? "write" : "read");
            cfg.write_batch = cfg.read_batch = 0;
            cfg.batch_name = nullptr;
        } else if (cfg.dry_run) {
            cfg.write_batch = 0;
        }
    } else if (cfg.write_batch < 0 && cfg.dry_run) {
        cfg.write_batch = 0;
    }
    if (cfg.read_batch && cfg.files_from) {
        set_option_error("--read-batch cannot be used with --files-from\n");
        return false;
    }
    if (cfg.batch_name && strlen(cfg.batch_name) > MAX_BATCH_NAME_LEN) {
        set_option_error("the batch-file name must be %d characters or less.\n", MAX_BATCH_NAME_LEN);
        return false;
    }
    if (cfg.temp_dir && strlen(cfg.temp_dir) >= MAXPATHLEN - 10) {
        set_option_error("the --temp-dir path is WAY too long.\n");
        return false;
    }
    if (cfg.max_delete < 0 && cfg.max_delete != INT_MIN)
        cfg.max_delete = 0;
    if (cfg.compare_dest + cfg.copy_dest + cfg.link_dest > 1) {
        set_option_error("You may not mix --compare-dest, --copy-dest, and --link-dest.\n");
        return false;
    }
    return true;
}

// --files-from, a lone word (a listing), --old-dirs, --dirs and --relative.
void derive_walk_settings(int argc)
{
    if (cfg.files_from) {
        if (cfg.recurse == 1)
            cfg.recurse = 0;
        if (cfg.dirs_mode < 0)
            cfg.dirs_mode = 1;
    }
    if (argc < 2 && !cfg.read_batch && !proc.is_server)
        cfg.list_only |= 1;
    if (cfg.dirs_mode > 3) {
        parse_filter_rules(&main_rules, "- /*/*", 0, 0);
        cfg.dirs_mode = 1;
        cfg.recurse = 1;
    } else if (cfg.recurse) {
        cfg.dirs_mode = 1;
    } else if (cfg.dirs_mode < 0) {
        cfg.dirs_mode = cfg.list_only ? 1 : 0;
    }
    if (cfg.relative_paths < 0)
        cfg.relative_paths = cfg.files_from ? 1 : 0;
    if (!cfg.relative_paths)
        cfg.implied_dirs = 0;
}

// The deletion timing, and the refusals of a daemon module that touch it.
bool derive_deletion()
{
    if (!!cfg.delete_before + !!cfg.delete_during + !!cfg.delete_after > 1) {
        set_option_error("You may not combine multiple --delete-WHEN options.\n");
        return false;
    }
    if (cfg.delete_before || cfg.delete_during || cfg.delete_after) {
        cfg.delete_mode = 1;
    } else if (cfg.delete_mode || cfg.delete_excluded) {
        if (refused_delete_before) {
            if (refused_delete_during)
                return refused(refused_delete_before);
            cfg.delete_during = 1;
        } else if (refused_delete_during) {
            cfg.delete_before = 1;
        }
        cfg.delete_mode = 1;
    }
    if (!cfg.dirs_mode && cfg.delete_mode) {
        set_option_error("--delete does not work without -r or -d.\n");
        return false;
    }
    if (cfg.delete_mode && refused_delete)
        return refused(refused_delete);
    if (cfg.remove_source_files) {
        // Only a refused "delete" (not the timing variants) refuses this.
        if (refused_delete && proc.am_sender)
            return refused(refused_delete);
        proc_set_gen_msgs_to_sender(1);
    }
    return true;
}

// Paths a client named, confined to a daemon module and checked against its rules.
bool confine_paths(int argc, const char **argv)
{
    if (sanitize_paths) {
        for (int i = 0; i < argc; i++)
            argv[i] = keep_option_string(sanitize_path(nullptr, argv[i], "", 0, SZ_KEEP_DOT_DIRS));
        if (cfg.temp_dir)
            cfg.temp_dir = keep_option_string(sanitize_path(nullptr, cfg.temp_dir, nullptr, 0, 0));
        if (cfg.backup_dir)
            cfg.backup_dir = keep_option_string(sanitize_path(nullptr, cfg.backup_dir, nullptr, 0, 0));
    }
    if (module_rules.head && proc.is_server && !proc.am_sender) {
        if (cfg.temp_dir && daemon_rejects(cfg.temp_dir, 1))
            return options_rejected();
        if (cfg.backup_dir && daemon_rejects(cfg.backup_dir, 1))
            return options_rejected();
    }
    return true;
}

bool derive_backups()
{
    if (!cfg.backup_suffix)
        cfg.backup_suffix = cfg.backup_dir ? "" : "~";
    if (strchr(cfg.backup_suffix, '/')) {
        set_option_error("--suffix cannot contain slashes: %s\n", cfg.backup_suffix);
        return false;
    }
    if (cfg.backup_dir) {
        size_t len = strlen(cfg.backup_dir);
        if (len >= sizeof backup_dir_buf || sizeof backup_dir_buf - len < 32) {
            set_option_error("the --backup-dir path is WAY too long.\n");
            return false;
        }
        memcpy(backup_dir_buf, cfg.backup_dir, len + 1);
        if (len == 0 || backup_dir_buf[len - 1] != '/') {
            backup_dir_buf[len++] = '/';
            backup_dir_buf[len] = '\0';
        }
        cfg.backup_dir = backup_dir_buf;
        if (cfg.verbose > 1 && !proc.am_sender)
            emit_msg(MC_INFO, "backup_dir is %s\n", backup_dir_buf);
    } else if (!*cfg.backup_suffix && (!proc.is_server || !proc.am_sender)) {
        set_option_error("--suffix cannot be a null string without --backup-dir\n");
        return false;
    } else if (cfg.backup_mode && cfg.delete_mode && !cfg.delete_excluded && !proc.is_server) {
        // Keep deletions from removing the backups this run makes.
        std::string rule = "P *";
        rule += cfg.backup_suffix;
        parse_filter_rules(&main_rules, rule.c_str(), 0, 0);
    }
    if (cfg.backup_mode && !cfg.backup_dir) {
        cfg.omit_dir_times = 0;
        if (cfg.preserve_times > 1)
            cfg.preserve_times = 1;
    }
    if (cfg.omit_dir_times && cfg.preserve_times > 1)
        cfg.preserve_times = 1;
    return true;
}

// What is printed per file and logged, the dry run, the time-out.
void derive_output()
{
    if (cfg.out_format) {
        if (proc.is_server && format_has_escape(cfg.out_format, 'I'))
            cfg.out_format_has_i = 2;
        else if (format_has_escape(cfg.out_format, 'i'))
            cfg.out_format_has_i = cfg.itemize_changes | 1;
        if (!format_has_escape(cfg.out_format, 'b') && !format_has_escape(cfg.out_format, 'c'))
            cfg.log_early = !proc.is_server;
    } else if (cfg.itemize_changes) {
        cfg.out_format = "%i %n%L";
        cfg.out_format_has_i = cfg.itemize_changes;
        cfg.log_early = !proc.is_server;
    }
    if (cfg.progress && !cfg.verbose && !cfg.log_early && !proc.is_server)
        cfg.verbose = 1;
    if (cfg.dry_run)
        cfg.transfer_data = 0;
    apply_io_timeout(cfg.io_timeout);
    if (cfg.verbose && !cfg.out_format) {
        cfg.out_format = "%n%L";
        cfg.log_early = !proc.is_server;
    }
    if (cfg.out_format_has_i || (cfg.out_format && format_has_escape(cfg.out_format, 'o')))
        cfg.out_format_has_o_or_i = 1;
    if (cfg.log_file && !proc.is_daemon) {
        if (!cfg.log_file_format) {
            cfg.log_file_format = "%i %n%L";
            cfg.log_file_format_has_i = cfg.log_file_format_has_o_or_i = 1;
        } else {
            if (format_has_escape(cfg.log_file_format, 'i'))
                cfg.log_file_format_has_i = 1;
            if (cfg.log_file_format_has_i || format_has_escape(cfg.log_file_format, 'o'))
                cfg.log_file_format_has_o_or_i = 1;
        }
        log_init(0);
    } else if (!proc.is_daemon) {
        cfg.log_file_format = nullptr;
    }
    if (cfg.daemon_bwlimit && (!cfg.bwlimit || cfg.bwlimit > cfg.daemon_bwlimit))
        cfg.bwlimit = cfg.daemon_bwlimit;
    if (cfg.bwlimit) {
        int64_t chunk = (int64_t)cfg.bwlimit * 128;
        cfg.bwlimit_chunk_max = chunk < 512 ? 512 : chunk > INT_MAX ? INT_MAX : (int)chunk;
    }
}

// --sparse, --append, --inplace, --delay-updates and the partial directory.
bool derive_partial_files()
{
    if (cfg.sparse_files && cfg.inplace) {
        set_option_error("--sparse cannot be used with --inplace\n");
        return false;
    }
    if (cfg.append_mode) {
        if (cfg.whole_file > 0) {
            set_option_error("--append cannot be used with --whole-file\n");
            return false;
        }
        if (refused_inplace)
            return refused(refused_inplace);
        cfg.inplace = 1;
    }
    if (cfg.delay_updates && !cfg.partial_dir)
        cfg.partial_dir = ".~tmp~";
    if (cfg.inplace) {
        if (cfg.partial_dir) {
            set_option_error("--%s cannot be used with --%s\n", cfg.append_mode ? "append" : "inplace",
                             cfg.delay_updates ? "delay-updates" : "partial-dir");
            return false;
        }
        // --inplace counts as --partial for refusals, but keeps no partial file.
        if (refused_partial)
            return refused(refused_partial);
        cfg.partial_mode = 0;
        return true;
    }
    if (cfg.partial_mode && !cfg.partial_dir && !proc.is_server) {
        const char *env = getenv("TAVRO_PARTIAL_DIR");
        if (env && *env)
            cfg.partial_dir = keep_option_string(strdup(env));
    }
    if (cfg.partial_dir) {
        if (*cfg.partial_dir) {
            char *copy = strdup(cfg.partial_dir);
            keep_option_string(copy);
            clean_path(copy, CP_COLLAPSE_DOTDOT);
            cfg.partial_dir = copy;
        }
        if (!*cfg.partial_dir || strcmp(cfg.partial_dir, ".") == 0)
            cfg.partial_dir = nullptr;
        if (!cfg.partial_dir && refused_partial)
            return refused(refused_partial);
        cfg.partial_mode = 1;
    }
    return true;
}

// --files-from: standard input, a remote list, or a local file opened now.
bool open_files_from(int argc)
{
    if (!cfg.files_from)
        return true;
    if (argc > 2 || (!proc.is_daemon && argc == 1)) {
        usage(MC_ERROR);
        exit_cleanup(XC_SYNTAX);
    }
    char *host = nullptr;
    const char *arg;
    if (strcmp(cfg.files_from, "-") == 0) {
        proc_set_files_from_fd(0);
        if (proc.is_server)
            proc_set_files_from_host((char *)"");
    } else if ((arg = parse_host_spec(cfg.files_from, &host, nullptr)) != nullptr) {
        keep_option_string(host);
        if (proc.is_server) {
            set_option_error("The --files-from sent to the server cannot specify a host.\n");
            return false;
        }
        cfg.files_from = arg;
        proc_set_files_from_host(host);
        if (strcmp(cfg.files_from, "-") == 0) {
            set_option_error("Invalid --files-from remote filename\n");
            return false;
        }
    } else {
        if (sanitize_paths)
            cfg.files_from = keep_option_string(sanitize_path(nullptr, cfg.files_from, nullptr, 0, 0));
        if (module_rules.head && daemon_rejects(cfg.files_from, 0))
            return options_rejected();
        proc_set_files_from_fd(open(cfg.files_from, O_RDONLY));
        if (proc.files_from_fd < 0) {
            set_option_error("failed to open files-from file %s: %s\n", cfg.files_from, strerror(errno));
            return false;
        }
    }
    return true;
}

} // namespace

static int finish_options(int, int *argc_p, const char ***argv_p)
{
    const int argc = *argc_p;
    if (!check_batch_options())
        return 0;
    derive_walk_settings(argc);
    if (!derive_deletion() || !confine_paths(argc, *argv_p) || !derive_backups())
        return 0;
    derive_output();
    if (!derive_partial_files() || !open_files_from(argc))
        return 0;
    proc_set_in_startup(0);
    return 1;
}

// --compare-dest, --copy-dest, --link-dest: one more alternate basis directory.
bool add_basis_dir(int code, const char *dir)
{
    if (code == OPT_COMPARE_DEST) {
        cfg.compare_dest = 1;
        cfg.dest_option = "--compare-dest";
    } else if (code == OPT_COPY_DEST) {
        cfg.copy_dest = 1;
        cfg.dest_option = "--copy-dest";
    } else {
        cfg.link_dest = 1;
        cfg.dest_option = "--link-dest";
    }
    if (cfg.basis_dir_cnt >= MAX_BASIS_DIRS) {
        set_option_error("ERROR: at most %d %s args may be specified\n", MAX_BASIS_DIRS, cfg.dest_option);
        return false;
    }
    cfg.basis_dir[cfg.basis_dir_cnt++] = dir;
    return true;
}

// --min-size, --max-size (the argument may be rewritten to a byte count).
bool set_size_limit(int code, const char *given)
{
    const char *arg = given;
    int64_t size = parse_size_arg(&arg, 'b');
    if (size <= 0) {
        set_option_error("--%s-size value is invalid: %s\n", code == OPT_MIN_SIZE ? "min" : "max", given);
        return false;
    }
    if (code == OPT_MIN_SIZE) {
        cfg.min_size = size;
        cfg.min_size_arg = arg;
    } else {
        cfg.max_size = size;
        cfg.max_size_arg = arg;
    }
    return true;
}

// -a: -rlptgoD, with recursion only raised from 0.
bool set_archive_mode()
{
    if (refused_archive_part)
        return refused(refused_archive_part);
    if (!cfg.recurse)
        cfg.recurse = 1;
    cfg.preserve_links = cfg.preserve_perms = cfg.preserve_gid = cfg.preserve_uid = 1;
    cfg.preserve_devices = cfg.preserve_specials = 1;
    cfg.preserve_times = 2;
    return true;
}

// -z and --compress-level (the level is stored by the table row).
bool set_compression()
{
    if (cfg.compress_level < -1 || cfg.compress_level > 9) {
        set_option_error("--compress-level value is invalid: %d\n", cfg.compress_level);
        return false;
    }
    cfg.compress_mode = cfg.compress_level != 0;
    if (cfg.compress_mode && refused_compress)
        return refused(refused_compress);
    return true;
}

// Refusals of the module in force; a daemon process also keeps the log file
// to itself and converts names only when the module allows it.
static void apply_process_refusals()
{
    const char *ref = module_refuse_options();
    if (*ref)
        apply_refused_options(ref);
    if (proc.is_daemon) {
        apply_refused_options("log-file*");
        if (!module_charset_text || !*module_charset_text)
            apply_refused_options("iconv");
    }
}

// One option code of the loop (all but the daemon options): false when the
// options fail, with the reason stored. --server restarts the parser in pc.
bool apply_option(poptContext &pc, int code, int argc, const char **argv, poptOption *table)
{
    const char *arg;
    switch (code) {
    case OPT_VERSION:
        print_version(MC_INFO);
        exit_cleanup(0);

    case OPT_HELP:
        usage(MC_INFO);
        exit_cleanup(0);

    case OPT_SENDER:
        if (!proc.is_server) {
            usage(MC_ERROR);
            exit_cleanup(XC_SYNTAX);
        }
        proc_set_am_sender(1);
        break;

    case OPT_EXCLUDE:
    case OPT_INCLUDE:
        arg = option_arg(pc);
        parse_filter_rules(&main_rules, arg, code == OPT_INCLUDE ? (uint32_t)RF_INCLUDE : 0u,
                           PF_OLD_PREFIXES);
        break;

    case OPT_FILTER:
        arg = option_arg(pc);
        parse_filter_rules(&main_rules, arg, 0, 0);
        break;

    case OPT_EXCLUDE_FROM:
    case OPT_INCLUDE_FROM:
        arg = option_arg(pc);
        if (sanitize_paths)
            arg = keep_option_string(sanitize_path(nullptr, arg, nullptr, 0, 0));
        if (module_rules.head && daemon_rejects(arg, 0))
            return options_rejected();
        parse_filter_file(&main_rules, arg, code == OPT_INCLUDE_FROM ? (uint32_t)RF_INCLUDE : 0u,
                          PF_FATAL | PF_OLD_PREFIXES);
        break;

    case 'F':
        switch (++filter_opt_count) {
        case 1:
            parse_filter_rules(&main_rules, ": /.tavro-filter", 0, 0);
            break;
        case 2:
            parse_filter_rules(&main_rules, "- .tavro-filter", 0, 0);
            break;
        }
        break;

    case OPT_COMPARE_DEST:
    case OPT_COPY_DEST:
    case OPT_LINK_DEST:
        return add_basis_dir(code, option_arg(pc));

    case OPT_MODIFY_WINDOW:
        cfg.modify_window_set = 1;
        break;

    case OPT_MIN_SIZE:
    case OPT_MAX_SIZE:
        return set_size_limit(code, option_arg(pc));

    case OPT_CHMOD:
        arg = option_arg(pc);
        if (!parse_chmod(arg, &cfg.chmod_modes)) {
            set_option_error("Invalid argument passed to --chmod (%s)\n", arg);
            return false;
        }
        break;

    case OPT_READ_BATCH:
        cfg.read_batch = 1;
        break;
    case OPT_WRITE_BATCH:
        cfg.write_batch = 1;
        break;
    case OPT_ONLY_WRITE_BATCH:
        cfg.write_batch = -1;
        break;

    case OPT_NO_D:
        cfg.preserve_devices = cfg.preserve_specials = 0;
        break;
    case 'D':
        cfg.preserve_devices = cfg.preserve_specials = 1;
        break;

    case OPT_APPEND:
        // A server counts, so that a doubled option means append-verify.
        if (proc.is_server)
            cfg.append_mode++;
        else
            cfg.append_mode = 1;
        break;

    case OPT_NO_ICONV:
        cfg.iconv_opt = nullptr;
        break;

    case OPT_SERVER:
        if (!proc.is_server) {
            // Start over without the user's popt aliases. The words before
            // --server are read again, so what they set is forgotten first
            // (a -v there must not count twice).
            poptFreeContext(pc);
            reset_option_settings();
            empty_rule_list(&main_rules);
            apply_process_refusals();
            pc = poptGetContext("tavro", argc, argv, table, 0);
            proc_set_is_server(1);
        }
        cfg.iconv_opt = nullptr;
        break;

    case 'v':
        cfg.verbose++;
        break;
    case 'q':
        cfg.quiet++;
        break;
    case 'h':
        cfg.human_readable++;
        break;
    case 'X':
        cfg.preserve_xattrs++;
        break;
    case 'H':
        cfg.preserve_hard_links++;
        break;
    case 'x':
        cfg.one_file_system++;
        break;
    case 'i':
        cfg.itemize_changes++;
        break;

    case 'A':
        cfg.preserve_acls = 1;
        cfg.preserve_perms = 1;
        break;

    case 'P':
        if (refused_partial || refused_progress)
            return refused(refused_partial ? refused_partial : refused_progress);
        cfg.progress = 1;
        cfg.partial_mode = 1;
        break;

    case 'a':
        return set_archive_mode();

    case 'z':
        return set_compression();

    default:
        if (code >= REFUSED_BASE)
            return refused(code);
        // A parser error: unknown option, missing or malformed argument.
        set_option_error("%s%s: %s\n", proc.is_server ? "on remote machine: " : "",
                         poptBadOption(pc, POPT_BADOPTION_NOALIAS), poptStrerror(code));
        return false;
    }
    return true;
}

// After the option loop: help for a lone -h, the --iconv choice, and (once
// the leftover words are taken from the parser) the checks and derivations.
// The caller frees the parser.
int end_of_loop(poptContext pc, int orig_argc, int *argc_p, const char ***argv_p)
{
    if (cfg.human_readable && orig_argc == 2 && !proc.is_server) {
        // "-h" alone asks for help.
        usage(MC_INFO);
        exit_cleanup(0);
    }
    if (cfg.iconv_opt && cfg.protect_args != 2) {
        if (!proc.is_server && strcmp(cfg.iconv_opt, "-") == 0)
            cfg.iconv_opt = nullptr;
        else
            cfg.use_iconv = 1;
    }
    if (refused_no_iconv && !cfg.iconv_opt)
        return refuse(refused_no_iconv);
    // The real options of a server with protected arguments arrive later.
    if (proc.is_server && cfg.protect_args == 1)
        return 1;
    // The checks read the leftover words, which must outlive the parser.
    take_leftovers(pc, argc_p, argv_p);
    return finish_options(orig_argc, argc_p, argv_p);
}

int parse_arguments(int *argc_p, const char ***argv_p)
{
    int argc = *argc_p;
    const char **argv = *argv_p;
    struct poptOption *table = main_option_table();

    apply_process_refusals();

    if (!proc.is_daemon && !cfg.protect_args) {
        const char *env = getenv("TAVRO_ICONV");
        if (env && *env)
            cfg.iconv_opt = keep_option_string(strdup(env));
    }

    poptContext pc = poptGetContext("tavro", argc, argv, table, 0);
    if (!proc.is_server)
        poptReadDefaultConfig(pc, 0);

    int opt;
    while ((opt = next_option(pc, table)) != -1) {
        if (opt == OPT_DAEMON) {
            // The whole line is parsed again with the daemon table.
            poptFreeContext(pc);
            if (proc.is_daemon) {
                set_option_error("Attempt to hack tavro thwarted!\n");
                return 0;
            }
            cfg.iconv_opt = nullptr;
            return parse_daemon_arguments(argc, argv, argc_p, argv_p);
        }
        if (!apply_option(pc, opt, argc, argv, table)) {
            poptFreeContext(pc);
            return 0;
        }
    }
    apply_role_rows();
    int rc = end_of_loop(pc, argc, argc_p, argv_p);
    poptFreeContext(pc);
    return rc;
}
