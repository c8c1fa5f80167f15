// Help and version texts, and the small text helpers of the option parser:
// size arguments and format escapes.
#include "options/options_internal.h"
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "output/log.h"

// Prints the version block: a heading line, a line of integer widths, the two capability lines
// built from capability_table(), then a blank line. usage() and daemon_usage() both start with it,
// so every help screen opens with the same block.
void print_version(int msg_class)
{
    // The trailing %s receives an empty string, so the heading ends right after the protocol
    // number.
    emit_msg(msg_class, "%s  version %s  protocol version %d%s\n", "tavro", "3.0.3pre1", 30, "");
    emit_msg(msg_class, "Capabilities:\n");
    // The four widths are literal values in the call, not measured from the platform's types, so
    // they change only when this line is edited.
    emit_msg(msg_class, "    %d-bit files, %d-bit inums, %d-bit timestamps, %d-bit long ints,\n", 64, 64, 32,
             64);
    // 1 and 2 are the only values a capability row's line field takes, per its declaration, so
    // these two passes cover every capability line.
    for (int line = 1; line <= 2; line++) {
        char text[160];
        // The returned length is not needed, because emit_msg prints the buffer up to its
        // terminator. The size passed bounds what format_capability_line may write into the
        // 160-byte buffer.
        format_capability_line(capability_table(), line, text, sizeof text);
        emit_msg(msg_class, "%s\n", text);
    }
    emit_msg(msg_class, "\n");
}

namespace {
// The field is printed left-justified in 29 columns and the text follows it directly, so for any
// field shorter than 29 characters the text starts at column 30.
struct help_row {
    const char *field; // short and long option, shown in a 29-column field
    const char *text;
};
} // namespace

// One row per help line, in the order users expect to read them.
static const help_row help_rows[] = {
    {" -v, --verbose", "increase verbosity"},
    {" -q, --quiet", "suppress non-error messages"},
    {"     --no-motd", "suppress the daemon's message of the day"},
    {" -c, --checksum", "skip based on checksum, not mod-time & size"},
    {" -a, --archive", "archive mode; equals -rlptgoD (no -H,-A,-X)"},
    {"     --no-OPTION", "turn off an implied OPTION (e.g. --no-D)"},
    {" -r, --recursive", "recurse into directories"},
    {" -R, --relative", "use relative path names"},
    {"     --no-implied-dirs", "don't send implied dirs with --relative"},
    {" -b, --backup", "make backups (see --suffix & --backup-dir)"},
    {"     --backup-dir=DIR", "make backups into hierarchy based in DIR"},
    {"     --suffix=SUFFIX", "set backup suffix (default %s w/o --backup-dir)"},
    {" -u, --update", "skip files that are newer on the receiver"},
    {"     --inplace", "update destination files in-place"},
    {"     --append", "append data onto shorter files"},
    {"     --append-verify", "like --append, but verify the old data too"},
    {" -d, --dirs", "transfer directories without recursing"},
    {" -l, --links", "copy symlinks as symlinks"},
    {" -L, --copy-links", "transform symlink into referent file/dir"},
    {"     --copy-unsafe-links", "only \"unsafe\" symlinks are transformed"},
    {"     --safe-links", "ignore symlinks that point outside the tree"},
    {" -k, --copy-dirlinks", "transform symlink to a dir into referent dir"},
    {" -K, --keep-dirlinks", "treat symlinked dir on receiver as dir"},
    {" -H, --hard-links", "preserve hard links"},
    {" -p, --perms", "preserve permissions"},
    {" -E, --executability", "preserve the file's executability"},
    {"     --chmod=CHMOD", "affect file and/or directory permissions"},
    {" -A, --acls", "preserve ACLs (implies --perms)"},
    {" -X, --xattrs", "preserve extended attributes"},
    {" -o, --owner", "preserve owner (super-user only)"},
    {" -g, --group", "preserve group"},
    {"     --devices", "preserve device files (super-user only)"},
    {"     --specials", "preserve special files"},
    {" -D", "same as --devices --specials"},
    {" -t, --times", "preserve modification times"},
    {" -O, --omit-dir-times", "omit directories from --times"},
    {"     --super", "receiver attempts super-user activities"},
    {"     --fake-super", "store/recover privileged attrs using xattrs"},
    {" -S, --sparse", "handle sparse files efficiently"},
    {" -n, --dry-run", "perform a trial run with no changes made"},
    {" -W, --whole-file", "copy files whole (no delta-transfer)"},
    {" -x, --one-file-system", "don't cross filesystem boundaries"},
    {" -B, --block-size=SIZE", "force a fixed checksum block-size"},
    {" -e, --rsh=COMMAND", "specify the remote shell to use"},
    {"     --tavro-path=PROGRAM", "specify the tavro to run on the remote machine"},
    {"     --existing", "skip creating new files on receiver"},
    {"     --ignore-existing", "skip updating files that already exist on receiver"},
    {"     --remove-source-files", "sender removes synchronized files (non-dirs)"},
    {"     --del", "an alias for --delete-during"},
    {"     --delete", "delete extraneous files from destination dirs"},
    {"     --delete-before", "receiver deletes before transfer, not during"},
    {"     --delete-during", "receiver deletes during transfer (default)"},
    {"     --delete-delay", "find deletions during, delete after"},
    {"     --delete-after", "receiver deletes after transfer, not during"},
    {"     --delete-excluded", "also delete excluded files from destination dirs"},
    {"     --ignore-errors", "delete even if there are I/O errors"},
    {"     --force", "force deletion of directories even if not empty"},
    {"     --max-delete=NUM", "don't delete more than NUM files"},
    {"     --max-size=SIZE", "don't transfer any file larger than SIZE"},
    {"     --min-size=SIZE", "don't transfer any file smaller than SIZE"},
    {"     --partial", "keep partially transferred files"},
    {"     --partial-dir=DIR", "put a partially transferred file into DIR"},
    {"     --delay-updates", "put all updated files into place at the end"},
    {" -m, --prune-empty-dirs", "prune empty directory chains from the file-list"},
    {"     --numeric-ids", "don't map uid/gid values by user/group name"},
    {"     --timeout=SECONDS", "set I/O timeout in seconds"},
    {"     --contimeout=SECONDS", "set daemon connection timeout in seconds"},
    {" -I, --ignore-times", "don't skip files that match size and time"},
    {"     --size-only", "skip files that match in size"},
    {"     --modify-window=NUM", "compare mod-times with reduced accuracy"},
    {" -T, --temp-dir=DIR", "create temporary files in directory DIR"},
    {" -y, --fuzzy", "find similar file for basis if no dest file"},
    {"     --compare-dest=DIR", "also compare received files relative to DIR"},
    {"     --copy-dest=DIR", "... and include copies of unchanged files"},
    {"     --link-dest=DIR", "hardlink to files in DIR when unchanged"},
    {" -z, --compress", "compress file data during the transfer"},
    {"     --compress-level=NUM", "explicitly set compression level"},
    {"     --skip-compress=LIST", "skip compressing files with suffix in LIST"},
    {" -C, --cvs-exclude", "auto-ignore files in the same way CVS does"},
    {" -f, --filter=RULE", "add a file-filtering RULE"},
    {" -F", "same as --filter='dir-merge /.tavro-filter'"},
    {"", "repeated: --filter='- .tavro-filter'"},
    {"     --exclude=PATTERN", "exclude files matching PATTERN"},
    {"     --exclude-from=FILE", "read exclude patterns from FILE"},
    {"     --include=PATTERN", "don't exclude files matching PATTERN"},
    {"     --include-from=FILE", "read include patterns from FILE"},
    {"     --files-from=FILE", "read list of source-file names from FILE"},
    {" -0, --from0", "all *-from/filter files are delimited by 0s"},
    {" -s, --protect-args", "no space-splitting; only wildcard special-chars"},
    {"     --address=ADDRESS", "bind address for outgoing socket to daemon"},
    {"     --port=PORT", "specify double-colon alternate port number"},
    {"     --sockopts=OPTIONS", "specify custom TCP options"},
    {"     --blocking-io", "use blocking I/O for the remote shell"},
    {"     --stats", "give some file-transfer stats"},
    {" -8, --8-bit-output", "leave high-bit chars unescaped in output"},
    {" -h, --human-readable", "output numbers in a human-readable format"},
    {"     --progress", "show progress during transfer"},
    {" -P", "same as --partial --progress"},
    {" -i, --itemize-changes", "output a change-summary for all updates"},
    {"     --out-format=FORMAT", "output updates using the specified FORMAT"},
    {"     --log-file=FILE", "log what we're doing to the specified FILE"},
    {"     --log-file-format=FMT", "log updates using the specified FMT"},
    {"     --password-file=FILE", "read daemon-access password from FILE"},
    {"     --list-only", "list the files instead of copying them"},
    {"     --bwlimit=KBPS", "limit I/O bandwidth; KBytes per second"},
    {"     --write-batch=FILE", "write a batched update to FILE"},
    {"     --only-write-batch=FILE", "like --write-batch but w/o updating destination"},
    {"     --read-batch=FILE", "read a batched update from FILE"},
    {"     --protocol=NUM", "force an older protocol version to be used"},
    {"     --iconv=CONVERT_SPEC", "request charset conversion of filenames"},
    {" -4, --ipv4", "prefer IPv4"},
    {" -6, --ipv6", "prefer IPv6"},
    {"     --version", "print version number"},
    {"(-h) --help", "show this help (-h works with no other options)"},
};

// The row text is used as the printf format with "~" as the only argument. A row without a
// conversion ignores the argument, and any literal '%' in another row's text would be read as a
// conversion. Text longer than 159 characters is cut off by snprintf.
static void emit_help_row(int msg_class, const help_row &row)
{
    char text[160];
    // Only the suffix line carries a placeholder.
    snprintf(text, sizeof text, row.text, "~");
    // The row with an empty field prints 29 spaces, so its text lines up under the -F row above it
    // as a second line of that description.
    emit_msg(msg_class, "%-29s%s\n", row.field, text);
}

// Prints the version block, the usage forms, and then every help_rows entry in array order. Adding
// or reordering a row in the table changes this screen with no other edit.
void usage(int msg_class)
{
    print_version(msg_class);
    emit_msg(msg_class, "\n");
    emit_msg(msg_class, "tavro is a file transfer program capable of efficient remote update\n");
    emit_msg(msg_class, "via a fast differencing algorithm.\n");
    emit_msg(msg_class, "\n");
    emit_msg(msg_class, "Usage: tavro [OPTION]... SRC [SRC]... DEST\n");
    emit_msg(msg_class, "  or   tavro [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n");
    emit_msg(msg_class, "  or   tavro [OPTION]... SRC [SRC]... [USER@]HOST::DEST\n");
    emit_msg(msg_class, "  or   tavro [OPTION]... SRC [SRC]... tavro://[USER@]HOST[:PORT]/DEST\n");
    emit_msg(msg_class, "  or   tavro [OPTION]... [USER@]HOST:SRC [DEST]\n");
    emit_msg(msg_class, "  or   tavro [OPTION]... [USER@]HOST::SRC [DEST]\n");
    emit_msg(msg_class, "  or   tavro [OPTION]... tavro://[USER@]HOST[:PORT]/SRC [DEST]\n");
    emit_msg(msg_class, "The ':' usages connect via remote shell, while '::' & 'tavro://' usages connect\n");
    emit_msg(msg_class, "to an tavro daemon, and require SRC or DEST to start with a module name.\n");
    emit_msg(msg_class, "Options\n");
    for (const auto &row : help_rows)
        emit_help_row(msg_class, row);
    emit_msg(msg_class, "Use \"tavro --daemon --help\" to see the daemon-mode command-line options.\n");
    emit_msg(msg_class, "Please see the tavro(1) and tavrod.conf(5) man pages for full documentation.\n");
}

// Unlike usage(), these lines are written out whole with their padding, e.g. "
// --address=ADDRESS" (22 characters) plus 7 spaces. Any new line must be padded by hand so its
// text also starts at column 30.
void daemon_usage(int msg_class)
{
    print_version(msg_class);
    emit_msg(msg_class, "\n");
    emit_msg(msg_class, "Usage: tavro --daemon [OPTION]...\n");
    emit_msg(msg_class, "     --address=ADDRESS       bind to the specified address\n");
    emit_msg(msg_class, "     --bwlimit=KBPS          limit I/O bandwidth; KBytes per second\n");
    emit_msg(msg_class, "     --config=FILE           specify alternate tavrod.conf file\n");
    emit_msg(msg_class, "     --no-detach             do not detach from the parent\n");
    emit_msg(msg_class, "     --port=PORT             listen on alternate port number\n");
    emit_msg(msg_class, "     --log-file=FILE         override the \"log file\" setting\n");
    emit_msg(msg_class, "     --log-file-format=FMT   override the \"log format\" setting\n");
    emit_msg(msg_class, "     --sockopts=OPTIONS      specify custom TCP options\n");
    emit_msg(msg_class, " -v, --verbose               increase verbosity\n");
    emit_msg(msg_class, " -4, --ipv4                  prefer IPv4\n");
    emit_msg(msg_class, " -6, --ipv6                  prefer IPv6\n");
    emit_msg(msg_class, "     --help                  show this help screen\n");
    emit_msg(msg_class, "\n");
    emit_msg(msg_class, "If you were not trying to invoke tavro as a daemon, avoid using any of the\n");
    emit_msg(msg_class, "daemon-specific tavro options.  See also the tavrod.conf(5) man page.\n");
}

// Finds each '%', skips an optional '-' and any digits, then compares the next character with
// letter. For "%-12i %o" with letter 'o', the first escape stops at 'i', the scan resumes there,
// finds "%o" and returns true. A null format counts as having no escapes.
bool format_has_escape(const char *format, char letter)
{
    if (!format)
        return false;
    for (const char *p = format; (p = strchr(p, '%')) != nullptr;) {
        // The pre-increment steps past the '%' before testing, so p lands on the first character
        // of the flag-and-width part.
        if (*++p == '-')
            p++;
        while (isdigit((unsigned char)*p))
            p++;
        // A format that ends in '%', or in '%' followed only by width digits, has no letter left
        // to compare, so the scan stops with false.
        if (!*p)
            break;
        // On a mismatch p stays on the compared character, and the next strchr search starts from
        // that character.
        if (*p == letter)
            return true;
    }
    return false;
}

// Marks where the number-and-unit part may end: at the terminator, or at the '+' or '-' that
// begins the optional "+1"/"-1" adjustment.
static bool at_sign_or_end(const char *s)
{
    return !*s || *s == '+' || *s == '-';
}

// Reads digits with an optional fraction, an optional unit letter (def_unit when absent), an
// optional base marker and an optional "+1" or "-1". "1.5k" gives 1.5 × 1024 = 1536 with the text
// unchanged. "10MB" gives 10 × 1000² = 10000000 and rewrites *size_arg to "10000000". "1k+1" gives
// 1025 and rewrites it to "1025". An empty argument with a valid def_unit gives 0.
int64_t parse_size_arg(const char **size_arg, char def_unit)
{
    const char *arg = *size_arg;
    const char *s = arg;
    while (isdigit((unsigned char)*s))
        s++;
    if (*s == '.') {
        s++;
        while (isdigit((unsigned char)*s))
            s++;
    }

    // With no unit letter the default unit applies, so "100" with def_unit 'b' is 100 bytes. A
    // def_unit other than b, k, m or g in either case makes every unitless argument invalid.
    char unit = at_sign_or_end(s) ? def_unit : *s++;
    int power;
    switch (unit) {
    case 'b':
    case 'B':
        power = 0;
        break;
    case 'k':
    case 'K':
        power = 1;
        break;
    case 'm':
    case 'M':
        power = 2;
        break;
    case 'g':
    case 'G':
        power = 3;
        break;
    default:
        return -1;
    }

    // rewrite is set only for the decimal "B" marker and for a ±1 adjustment. A result in binary
    // units ("k", "KiB" or no marker) keeps its original text.
    bool rewrite = false;
    double base;
    if (*s == 'b' || *s == 'B') {
        base = 1000;
        rewrite = true;
        s++;
    } else if ((s[0] == 'i' || s[0] == 'I') && (s[1] == 'b' || s[1] == 'B')) {
        base = 1024;
        s += 2;
    } else if (at_sign_or_end(s)) {
        base = 1024;
    } else {
        // Any other character after the unit letter, e.g. the 'x' in "1kx", makes the whole
        // argument invalid.
        return -1;
    }

    // strtod reads the number again from the start of arg, fraction included; the scan above only
    // located where the unit begins. pow(base, power) is 1 for bytes, so "7b" stays 7, while "2g"
    // gives 2 × 1024³ = 2147483648.
    double value = strtod(arg, nullptr) * pow(base, power);
    // A value beyond the 64-bit range cannot be a size: treat it as invalid
    // rather than let the conversion overflow.
    if (!(value < 9223372036854775807.0))
        return -1;
    // The conversion truncates toward zero, so "1.5b" yields 1 byte.
    int64_t size = (int64_t)value;

    // Only a literal "+1" or "-1" is taken. In "1k+2" the '+' is left unconsumed, and the check
    // below then returns -1.
    if ((s[0] == '+' || s[0] == '-') && s[1] == '1') {
        size += s[0] == '+' ? 1 : -1;
        s += 2;
        rewrite = true;
    }
    // Anything left after the optional adjustment, e.g. the 'x' in "1k+1x", makes the argument
    // invalid.
    if (*s)
        return -1;

    // A zero or negative result keeps its original text. 32 bytes hold any 64-bit decimal. The
    // copy is handed to keep_option_string so that the rewritten argument stays valid after this
    // call.
    if (rewrite && size > 0) {
        char buf[32];
        snprintf(buf, sizeof buf, "%lld", (long long)size);
        *size_arg = keep_option_string(strdup(buf));
    }
    return size;
}
