// The popt row tables (main and daemon) and the refusal of rows by a daemon
// module's "refuse options".
#include "options/options_internal.h"
#include <sys/socket.h>
#include <cstdio>
#include <cstring>
#include "support/wildmatch.h"
#include "output/log.h"

// Rows with an optional long name; a null long name means the short letter only.
// clang-format off
#define ROW_NONE(lng, sh, code) {lng, sh, POPT_ARG_NONE, nullptr, code, nullptr, nullptr}
// For a VAL row popt stores the constant v into var itself and the loop never sees the option, so
// apply_refused_options turns a refused VAL row into POPT_ARG_NONE to get its refusal code
// returned instead.
#define ROW_VAL(lng, sh, var, v) {lng, sh, POPT_ARG_VAL, &(var), v, nullptr, nullptr}
// popt stores the argument string into var; next_option keeps that string owned. A nonzero code is
// also returned to the loop, as the batch rows do so that apply_option can set read_batch or
// write_batch.
#define ROW_STR(lng, sh, var, code) {lng, sh, POPT_ARG_STRING, &(var), code, nullptr, nullptr}
// Has no variable, so apply_option fetches the argument itself with option_arg when the code comes
// back.
#define ROW_STR0(lng, sh, code) {lng, sh, POPT_ARG_STRING, nullptr, code, nullptr, nullptr}
// The stored integer may still return a code: the compress-level row returns 'z', so
// set_compression validates the level after the row has stored it.
#define ROW_INT(lng, sh, var, code) {lng, sh, POPT_ARG_INT, &(var), code, nullptr, nullptr}
#define ROW_LONG(lng, sh, var, code) {lng, sh, POPT_ARG_LONG, &(var), code, nullptr, nullptr}
// clang-format on

// Row order is part of the interface: a short letter resolves to its first
// row, and refusal codes number the rows by position.
static const struct poptOption main_rows[] = {
    ROW_NONE("help", 0, OPT_HELP), ROW_NONE("version", 0, OPT_VERSION), ROW_NONE("verbose", 'v', 'v'),
    ROW_VAL("no-verbose", 0, cfg.verbose, 0), ROW_VAL("no-v", 0, cfg.verbose, 0), ROW_NONE("quiet", 'q', 'q'),
    ROW_VAL("motd", 0, cfg.motd, 1), ROW_VAL("no-motd", 0, cfg.motd, 0), ROW_VAL("stats", 0, cfg.stats, 1),
    ROW_NONE("human-readable", 'h', 'h'), ROW_VAL("no-human-readable", 0, cfg.human_readable, 0),
    ROW_VAL("no-h", 0, cfg.human_readable, 0), ROW_VAL("dry-run", 'n', cfg.dry_run, 1),
    ROW_NONE("archive", 'a', 'a'), ROW_VAL("recursive", 'r', cfg.recurse, 2),
    ROW_VAL("no-recursive", 0, cfg.recurse, 0), ROW_VAL("no-r", 0, cfg.recurse, 0),
    ROW_VAL("inc-recursive", 0, cfg.allow_inc_recursive, 1),
    ROW_VAL("no-inc-recursive", 0, cfg.allow_inc_recursive, 0), ROW_VAL("i-r", 0, cfg.allow_inc_recursive, 1),
    ROW_VAL("no-i-r", 0, cfg.allow_inc_recursive, 0), ROW_VAL("dirs", 'd', cfg.dirs_mode, 2),
    ROW_VAL("no-dirs", 0, cfg.dirs_mode, 0), ROW_VAL("no-d", 0, cfg.dirs_mode, 0),
    ROW_VAL("old-dirs", 0, cfg.dirs_mode, 4), ROW_VAL("old-d", 0, cfg.dirs_mode, 4),
    ROW_VAL("perms", 'p', cfg.preserve_perms, 1), ROW_VAL("no-perms", 0, cfg.preserve_perms, 0),
    ROW_VAL("no-p", 0, cfg.preserve_perms, 0), ROW_VAL("executability", 'E', cfg.preserve_executability, 1),
    ROW_NONE("acls", 'A', 'A'), ROW_VAL("no-acls", 0, cfg.preserve_acls, 0),
    ROW_VAL("no-A", 0, cfg.preserve_acls, 0), ROW_NONE("xattrs", 'X', 'X'),
    ROW_VAL("no-xattrs", 0, cfg.preserve_xattrs, 0), ROW_VAL("no-X", 0, cfg.preserve_xattrs, 0),
    ROW_VAL("times", 't', cfg.preserve_times, 2), ROW_VAL("no-times", 0, cfg.preserve_times, 0),
    ROW_VAL("no-t", 0, cfg.preserve_times, 0), ROW_VAL("omit-dir-times", 'O', cfg.omit_dir_times, 1),
    ROW_VAL("no-omit-dir-times", 0, cfg.omit_dir_times, 0), ROW_VAL("no-O", 0, cfg.omit_dir_times, 0),
    ROW_INT("modify-window", 0, cfg.modify_window, OPT_MODIFY_WINDOW), ROW_VAL("super", 0, row_is_root, 2),
    ROW_VAL("no-super", 0, row_is_root, 0), ROW_VAL("fake-super", 0, row_is_root, -1),
    ROW_VAL("owner", 'o', cfg.preserve_uid, 1), ROW_VAL("no-owner", 0, cfg.preserve_uid, 0),
    ROW_VAL("no-o", 0, cfg.preserve_uid, 0), ROW_VAL("group", 'g', cfg.preserve_gid, 1),
    ROW_VAL("no-group", 0, cfg.preserve_gid, 0), ROW_VAL("no-g", 0, cfg.preserve_gid, 0),
    ROW_NONE(nullptr, 'D', 'D'), ROW_NONE("no-D", 0, OPT_NO_D),
    ROW_VAL("devices", 0, cfg.preserve_devices, 1), ROW_VAL("no-devices", 0, cfg.preserve_devices, 0),
    ROW_VAL("specials", 0, cfg.preserve_specials, 1), ROW_VAL("no-specials", 0, cfg.preserve_specials, 0),
    ROW_VAL("links", 'l', cfg.preserve_links, 1), ROW_VAL("no-links", 0, cfg.preserve_links, 0),
    ROW_VAL("no-l", 0, cfg.preserve_links, 0), ROW_VAL("copy-links", 'L', cfg.copy_links, 1),
    ROW_VAL("copy-unsafe-links", 0, cfg.copy_unsafe_links, 1), ROW_VAL("safe-links", 0, cfg.safe_links, 1),
    ROW_VAL("copy-dirlinks", 'k', cfg.copy_dirlinks, 1), ROW_VAL("keep-dirlinks", 'K', cfg.keep_dirlinks, 1),
    ROW_NONE("hard-links", 'H', 'H'), ROW_VAL("no-hard-links", 0, cfg.preserve_hard_links, 0),
    ROW_VAL("no-H", 0, cfg.preserve_hard_links, 0), ROW_VAL("relative", 'R', cfg.relative_paths, 1),
    ROW_VAL("no-relative", 0, cfg.relative_paths, 0), ROW_VAL("no-R", 0, cfg.relative_paths, 0),
    ROW_VAL("implied-dirs", 0, cfg.implied_dirs, 1), ROW_VAL("no-implied-dirs", 0, cfg.implied_dirs, 0),
    ROW_VAL("i-d", 0, cfg.implied_dirs, 1), ROW_VAL("no-i-d", 0, cfg.implied_dirs, 0),
    ROW_STR0("chmod", 0, OPT_CHMOD), ROW_VAL("ignore-times", 'I', cfg.ignore_times, 1),
    ROW_VAL("size-only", 0, cfg.size_only, 1), ROW_NONE("one-file-system", 'x', 'x'),
    // The negations carry the letter too (a short letter resolves to its first
    // row, so "-x" still means the option itself); a wildcard refusal of "x"
    // then reaches them as well.
    ROW_VAL("no-one-file-system", 'x', cfg.one_file_system, 0), ROW_VAL("no-x", 'x', cfg.one_file_system, 0),
    ROW_VAL("update", 'u', cfg.update_only, 1), ROW_VAL("existing", 0, cfg.ignore_non_existing, 1),
    ROW_VAL("ignore-non-existing", 0, cfg.ignore_non_existing, 1),
    ROW_VAL("ignore-existing", 0, cfg.ignore_existing, 1), ROW_STR0("max-size", 0, OPT_MAX_SIZE),
    ROW_STR0("min-size", 0, OPT_MIN_SIZE), ROW_VAL("sparse", 'S', cfg.sparse_files, 1),
    ROW_VAL("no-sparse", 0, cfg.sparse_files, 0), ROW_VAL("no-S", 0, cfg.sparse_files, 0),
    ROW_VAL("inplace", 0, cfg.inplace, 1), ROW_VAL("no-inplace", 0, cfg.inplace, 0),
    ROW_NONE("append", 0, OPT_APPEND), ROW_VAL("append-verify", 0, cfg.append_mode, 2),
    ROW_VAL("no-append", 0, cfg.append_mode, 0), ROW_VAL("del", 0, cfg.delete_during, 1),
    ROW_VAL("delete", 0, cfg.delete_mode, 1), ROW_VAL("delete-before", 0, cfg.delete_before, 1),
    ROW_VAL("delete-during", 0, cfg.delete_during, 1), ROW_VAL("delete-delay", 0, cfg.delete_during, 2),
    ROW_VAL("delete-after", 0, cfg.delete_after, 1), ROW_VAL("delete-excluded", 0, cfg.delete_excluded, 1),
    ROW_VAL("remove-sent-files", 0, cfg.remove_source_files, 2),
    ROW_VAL("remove-source-files", 0, cfg.remove_source_files, 1), ROW_VAL("force", 0, cfg.force_delete, 1),
    ROW_VAL("no-force", 0, cfg.force_delete, 0), ROW_VAL("ignore-errors", 0, cfg.ignore_errors, 1),
    ROW_VAL("no-ignore-errors", 0, cfg.ignore_errors, 0), ROW_INT("max-delete", 0, cfg.max_delete, 0),
    ROW_NONE(nullptr, 'F', 'F'), ROW_STR0("filter", 'f', OPT_FILTER), ROW_STR0("exclude", 0, OPT_EXCLUDE),
    ROW_STR0("include", 0, OPT_INCLUDE), ROW_STR0("exclude-from", 0, OPT_EXCLUDE_FROM),
    ROW_STR0("include-from", 0, OPT_INCLUDE_FROM), ROW_VAL("cvs-exclude", 'C', cfg.cvs_exclude, 1),
    ROW_VAL("whole-file", 'W', cfg.whole_file, 1), ROW_VAL("no-whole-file", 0, cfg.whole_file, 0),
    ROW_VAL("no-W", 0, cfg.whole_file, 0), ROW_VAL("checksum", 'c', cfg.checksum_mode, 1),
    ROW_VAL("no-checksum", 0, cfg.checksum_mode, 0), ROW_VAL("no-c", 0, cfg.checksum_mode, 0),
    ROW_LONG("block-size", 'B', cfg.block_size, 0), ROW_STR0("compare-dest", 0, OPT_COMPARE_DEST),
    ROW_STR0("copy-dest", 0, OPT_COPY_DEST), ROW_STR0("link-dest", 0, OPT_LINK_DEST),
    ROW_VAL("fuzzy", 'y', cfg.fuzzy_basis, 1), ROW_VAL("no-fuzzy", 0, cfg.fuzzy_basis, 0),
    ROW_VAL("no-y", 0, cfg.fuzzy_basis, 0), ROW_NONE("compress", 'z', 'z'),
    ROW_VAL("no-compress", 0, cfg.compress_mode, 0), ROW_VAL("no-z", 0, cfg.compress_mode, 0),
    ROW_STR("skip-compress", 0, cfg.skip_compress, 0), ROW_INT("compress-level", 0, cfg.compress_level, 'z'),
    ROW_NONE(nullptr, 'P', 'P'), ROW_VAL("progress", 0, cfg.progress, 1),
    ROW_VAL("no-progress", 0, cfg.progress, 0), ROW_VAL("partial", 0, cfg.partial_mode, 1),
    ROW_VAL("no-partial", 0, cfg.partial_mode, 0), ROW_STR("partial-dir", 0, cfg.partial_dir, 0),
    ROW_VAL("delay-updates", 0, cfg.delay_updates, 1), ROW_VAL("no-delay-updates", 0, cfg.delay_updates, 0),
    ROW_VAL("prune-empty-dirs", 'm', cfg.prune_empty_dirs, 1),
    ROW_VAL("no-prune-empty-dirs", 0, cfg.prune_empty_dirs, 0), ROW_VAL("no-m", 0, cfg.prune_empty_dirs, 0),
    ROW_STR("log-file", 0, cfg.log_file, 0), ROW_STR("log-file-format", 0, cfg.log_file_format, 0),
    ROW_STR("out-format", 0, cfg.out_format, 0), ROW_STR("log-format", 0, cfg.out_format, 0),
    ROW_NONE("itemize-changes", 'i', 'i'), ROW_VAL("no-itemize-changes", 0, cfg.itemize_changes, 0),
    ROW_VAL("no-i", 0, cfg.itemize_changes, 0), ROW_INT("bwlimit", 0, cfg.bwlimit, 0),
    ROW_VAL("no-bwlimit", 0, cfg.bwlimit, 0), ROW_VAL("backup", 'b', cfg.backup_mode, 1),
    ROW_VAL("no-backup", 0, cfg.backup_mode, 0), ROW_STR("backup-dir", 0, cfg.backup_dir, 0),
    ROW_STR("suffix", 0, cfg.backup_suffix, 0), ROW_VAL("list-only", 0, cfg.list_only, 2),
    ROW_STR("read-batch", 0, cfg.batch_name, OPT_READ_BATCH),
    ROW_STR("write-batch", 0, cfg.batch_name, OPT_WRITE_BATCH),
    ROW_STR("only-write-batch", 0, cfg.batch_name, OPT_ONLY_WRITE_BATCH),
    ROW_STR("files-from", 0, cfg.files_from, 0), ROW_VAL("from0", '0', cfg.from0, 1),
    ROW_VAL("no-from0", 0, cfg.from0, 0), ROW_VAL("protect-args", 's', cfg.protect_args, 1),
    ROW_VAL("no-protect-args", 0, cfg.protect_args, 0), ROW_VAL("no-s", 0, cfg.protect_args, 0),
    ROW_VAL("numeric-ids", 0, cfg.numeric_ids, 1), ROW_VAL("no-numeric-ids", 0, cfg.numeric_ids, 0),
    ROW_INT("timeout", 0, cfg.io_timeout, 0), ROW_VAL("no-timeout", 0, cfg.io_timeout, 0),
    ROW_INT("contimeout", 0, cfg.connect_timeout, 0), ROW_VAL("no-contimeout", 0, cfg.connect_timeout, 0),
    ROW_STR("rsh", 'e', cfg.shell_cmd, 0), ROW_STR("tavro-path", 0, cfg.tavro_path, 0),
    ROW_STR("temp-dir", 'T', cfg.temp_dir, 0), ROW_STR("iconv", 0, cfg.iconv_opt, 0),
    ROW_NONE("no-iconv", 0, OPT_NO_ICONV), ROW_VAL("ipv4", '4', cfg.address_family, AF_INET),
    ROW_VAL("ipv6", '6', cfg.address_family, AF_INET6), ROW_VAL("8-bit-output", '8', cfg.eight_bit_output, 1),
    ROW_VAL("no-8-bit-output", 0, cfg.eight_bit_output, 0), ROW_VAL("no-8", 0, cfg.eight_bit_output, 0),
    ROW_VAL("qsort", 0, cfg.use_qsort, 1), ROW_STR("address", 0, cfg.bind_address, 0),
    ROW_INT("port", 0, cfg.daemon_port, 0), ROW_STR("sockopts", 0, cfg.sockopts, 0),
    ROW_STR("password-file", 0, cfg.password_file, 0), ROW_VAL("blocking-io", 0, cfg.blocking_io, 1),
    ROW_VAL("no-blocking-io", 0, cfg.blocking_io, 0), ROW_INT("protocol", 0, cfg.proto_version, 0),
    ROW_INT("checksum-seed", 0, cfg.csum_seed, 0), ROW_NONE("server", 0, OPT_SERVER),
    ROW_NONE("sender", 0, OPT_SENDER), ROW_STR0("config", 0, OPT_DAEMON), ROW_NONE("daemon", 0, OPT_DAEMON),
    ROW_NONE("detach", 0, OPT_DAEMON), ROW_NONE("no-detach", 0, OPT_DAEMON), POPT_TABLEEND};

// Counts the POPT_TABLEEND terminator as well, which is why main_option_count subtracts one.
constexpr size_t MAIN_ROW_COUNT = sizeof main_rows / sizeof main_rows[0];

// The live table: refusals rewrite rows in place, a reset copies them back.
struct poptOption long_options[MAIN_ROW_COUNT];
// Stays false until the first reset_option_table, so the live table is filled lazily on first use.
static bool long_options_ready = false;

// Every refusal and lookup goes through here, so rows exist even if no reset has run yet.
struct poptOption *main_option_table()
{
    if (!long_options_ready)
        reset_option_table();
    return long_options;
}

// The real rows only; refusal codes are REFUSED_BASE + i with i in [0, this count), and
// refusal_message checks that range.
int main_option_count()
{
    return (int)MAIN_ROW_COUNT - 1;
}

// Undoes every refusal (rows turned to POPT_ARG_NONE and rewritten val codes);
// reset_option_settings calls it before a --server restart so the module refusals can be applied
// afresh.
void reset_option_table()
{
    // Also copies the terminator: long_options has exactly MAIN_ROW_COUNT rows, the same size as
    // main_rows.
    memcpy(long_options, main_rows, sizeof main_rows);
    long_options_ready = true;
}

// Used by parse_daemon_arguments to parse the whole line again after --daemon, --config, --detach
// or --no-detach. Refusals never touch it, since apply_refused_options walks the main table only.
// Only 'v' and 'h' come back as codes; all other rows store directly, and any other code is a
// syntax error.
struct poptOption long_daemon_options[] = {ROW_STR("address", 0, cfg.bind_address, 0),
                                           ROW_INT("bwlimit", 0, cfg.daemon_bwlimit, 0),
                                           ROW_STR("config", 0, cfg.config_file, 0),
                                           ROW_VAL("daemon", 0, cfg.daemon_opt, 1),
                                           ROW_VAL("ipv4", '4', cfg.address_family, AF_INET),
                                           ROW_VAL("ipv6", '6', cfg.address_family, AF_INET6),
                                           ROW_VAL("detach", 0, cfg.no_detach, 0),
                                           ROW_VAL("no-detach", 0, cfg.no_detach, 1),
                                           ROW_STR("log-file", 0, cfg.log_file, 0),
                                           ROW_STR("log-file-format", 0, cfg.log_file_format, 0),
                                           ROW_INT("port", 0, cfg.daemon_port, 0),
                                           ROW_STR("sockopts", 0, cfg.sockopts, 0),
                                           ROW_INT("protocol", 0, cfg.proto_version, 0),
                                           ROW_VAL("server", 0, row_is_server, 1),
                                           ROW_STR("temp-dir", 'T', cfg.temp_dir, 0),
                                           ROW_NONE("verbose", 'v', 'v'),
                                           ROW_VAL("no-verbose", 0, cfg.verbose, 0),
                                           ROW_VAL("no-v", 0, cfg.verbose, 0),
                                           ROW_NONE("help", 'h', 'h'),
                                           POPT_TABLEEND};

// ROW_NOT_GIVEN means no --super, --no-super, --fake-super or daemon --server row was seen;
// otherwise the row stored 2, 0, -1 or 1.
int row_is_root = ROW_NOT_GIVEN, row_is_server = ROW_NOT_GIVEN;

// Process roles are set only when a row gave them, so an absent option leaves the current role
// alone; e.g. --fake-super leads to proc_set_is_root(-1).
void apply_role_rows()
{
    if (row_is_root != ROW_NOT_GIVEN)
        proc_set_is_root(row_is_root);
    if (row_is_server != ROW_NOT_GIVEN)
        proc_set_is_server(row_is_server);
    // Cleared so that a later parse, such as the daemon reparse or the restart after --server,
    // does not apply stale values again.
    row_is_root = row_is_server = ROW_NOT_GIVEN;
}

// ---- refusals ----

const char *module_refuse_text = "";
// An empty or null charset makes a daemon process refuse "iconv" in apply_process_refusals.
const char *module_charset_text = "";

// Never returns null, so callers can test the first character directly.
const char *module_refuse_options()
{
    return module_refuse_text ? module_refuse_text : "";
}

// Records the code in the refused_* variable consulted later, because these behaviours can also be
// switched on without the row itself (by -a, -P, --del or the deletion timing). A row with no
// short letter is looked up by long name. A letter from -a's expansion, or 'd', refuses -a, and
// the last such row matched wins. 'z' refuses compression.
static void note_refusal(const struct poptOption *op, int code)
{
    // The one-letter rows (-D, -F, -P) and the "no-x" negations carry a letter and never reach
    // this branch.
    if (!op->shortName) {
        static const struct {
            const char *name;
            int *field;
        } named[] = {
            {"delete", &refused_delete},
            {"delete-before", &refused_delete_before},
            {"delete-during", &refused_delete_during},
            {"partial", &refused_partial},
            {"progress", &refused_progress},
            {"inplace", &refused_inplace},
            {"no-iconv", &refused_no_iconv},
        };
        if (op->longName) {
            for (const auto &n : named) {
                // Exact comparison against the row's own name: a wildcard such as "delete*"
                // reaches this once per matching row, recording delete, delete-before and
                // delete-during with each row's own code.
                if (strcmp(op->longName, n.name) == 0) {
                    *n.field = code;
                    break;
                }
            }
        }
    } else if (strchr("Ddgloprt", op->shortName)) {
        // E.g. refusing "o" rewrites the "owner" row; set_archive_mode then refuses -a with the
        // message naming --owner (-o).
        refused_archive_part = code;
    } else if (op->shortName == 'z') {
        // Only the compress row has letter 'z'; refusing compress-level alone leaves
        // refused_compress at 0, though its own row still returns the refusal code.
        refused_compress = code;
    }
}

// The list is space-separated words, each a wildcard pattern tested against the long names and the
// one-letter short names of the main table. Words are processed in order, and a later word may
// rewrite a row again with the same code.
void apply_refused_options(const char *list)
{
    // Fetched before the null check so that the table is filled even when nothing is refused.
    struct poptOption *table = main_option_table();
    int rows = main_option_count();
    if (!list)
        return;
    const char *p = list;
    while (*p) {
        // Only the space character separates words; a tab stays part of a word.
        while (*p == ' ')
            p++;
        // Trailing spaces end the scan here rather than producing an empty word.
        if (!*p)
            break;
        const char *end = strchr(p, ' ');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        char word[256];
        if (len >= sizeof word)
            len = sizeof word - 1; // an absurdly long word still matches nothing sensible
        memcpy(word, p, len);
        word[len] = '\0';
        // Advances by the full word length, not the truncated one, so the next pass starts at the
        // space or at the terminating NUL.
        p += end ? (size_t)(end - p) : strlen(p);

        // A word with none of these characters is an exact name and marks one row at most.
        bool is_wild = strpbrk(word, "*?[") != nullptr;
        bool found = false;
        for (int i = 0; i < rows; i++) {
            struct poptOption *op = &table[i];
            // A one-character string lets short letters go through the same wildcard matcher; rows
            // with no letter are excluded by the shortName test below.
            char shortname[2] = {op->shortName, '\0'};
            bool match = (op->longName && wildcard_match(word, op->longName)) ||
                         (op->shortName && wildcard_match(word, shortname));
            if (!match)
                continue;
            found = true;
            // Rows of other types keep their type, so popt still consumes their argument before
            // returning the refusal code.
            if ((op->argInfo & POPT_ARG_MASK) == POPT_ARG_VAL)
                op->argInfo = (op->argInfo & ~POPT_ARG_MASK) | POPT_ARG_NONE;
            // Encodes the row position so refusal_message can find the row later; any code of
            // REFUSED_BASE or more lands in apply_option's default branch as a refusal. Rows that
            // had their own code, such as 'v', lose it, so -v no longer counts.
            op->val = REFUSED_BASE + i;
            note_refusal(op, op->val);
            // An exact word stops at its first row: "v" refuses --verbose (row with letter 'v')
            // but not --no-v.
            if (!is_wild)
                break;
        }
        // An unmatched word is only logged; the rest of the list is still applied.
        if (!found)
            emit_msg(MC_LOG, "No match for refuse-options string \"%s\"\n", word);
    }
}

// Turns a code from the option loop into option_error_text; a code outside the refusal range
// leaves the text unchanged.
void refusal_message(int code)
{
    struct poptOption *table = main_option_table();
    // Inverse of the REFUSED_BASE + i encoding made in apply_refused_options.
    int row = code - REFUSED_BASE;
    if (row < 0 || row >= main_option_count())
        return;
    const struct poptOption *op = &table[row];
    option_error_text[0] = '\0'; // the refusal is the reason that matters
    // Rows with only a letter, such as -D, -F and -P.
    if (!op->longName)
        set_option_error("The server is configured to refuse -%c\n", op->shortName);
    else if (op->shortName)
        set_option_error("The server is configured to refuse --%s (-%c)\n", op->longName, op->shortName);
    else
        set_option_error("The server is configured to refuse --%s\n", op->longName);
}
