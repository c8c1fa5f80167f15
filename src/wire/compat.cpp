// Protocol negotiation: versions, compatibility flags, checksum seed, and the
// settings that depend on the negotiated version.
#include "wire/compat.h"
#include "wire/io.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

int remote_protocol = 0;
int compat_flags = 0;
int incremental_mode = 0;
int peer_sets_symlink_times = 0;
// Never null after set_allow_inc_recursive, so the strchr tests against it need no null check; an
// empty string holds neither 'i' nor 'L'.
const char *client_info = "";
// Only consulted while reading a batch; if it is unset then, not_built is called first.
void (*check_batch_flags_hook)() = nullptr;

namespace {

[[noreturn]] void refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1024-byte buffer (longer text is cut by vsnprintf), prints it as an error and
// exits with XC_PROTOCOL; it never returns.
void refuse(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    emit_msg(MC_ERROR, "%s", buf);
    exit_cleanup(XC_PROTOCOL);
}

// A client announcing "v.s" with s nonzero runs a pre-release of v, which we
// must treat as the version before it.
void lower_for_prerelease_client()
{
    // Example: "3.1" gives v=3 and s=1, so with our version at 3 or above the protocol drops to 2;
    // "3.0", "0.5", "3" and "x.1" change nothing.
    const char *p = client_info;
    if (!p || !*p || *p < '0' || *p > '9')
        return;
    char *end;
    long v = strtol(p, &end, 10);
    if (v == 0 || *end != '.')
        return;
    const char *sub = end + 1;
    if (*sub < '0' || *sub > '9')
        return;
    long s = strtol(sub, &end, 10);
    // Only ever lowers: a client claiming a version above ours leaves our version alone.
    if (s != 0 && v <= opt.proto_version)
        settings_agree_protocol((int)v - 1);
}

} // namespace

void set_allow_inc_recursive()
{
    // Three cases refuse incremental recursion: no recursion or qsort; a receiver that must delete
    // before or after, delay updates or prune empty directories; a remote server whose client
    // string lacks 'i'.
    client_info = opt.shell_cmd ? opt.shell_cmd : "";
    if (!opt.recurse || opt.use_qsort)
        settings_refuse_inc_recursion();
    else if (!proc.am_sender &&
             (opt.delete_before || opt.delete_after || opt.delay_updates || opt.prune_empty_dirs))
        settings_refuse_inc_recursion();
    else if (proc.is_server && !proc.local_copy && !strchr(client_info, 'i'))
        settings_refuse_inc_recursion();
}

void negotiate_protocol(int f_out, int f_in)
{
    if (proc.is_server)
        set_allow_inc_recursive();

    if (remote_protocol == 0) {
        // Runs before our version is written, so the lowered version is the one announced.
        if (proc.is_server && !proc.local_copy)
            lower_for_prerelease_client();
        // When reading a batch nothing is written; the version comes from the batch on f_in.
        if (!opt.read_batch)
            write_int(f_out, opt.proto_version);
        remote_protocol = read_int(f_in);
        // The negotiated version is the lower of the two: ours 30 and remote 28 gives 28; remote
        // 35 leaves 30.
        if (remote_protocol < opt.proto_version)
            settings_agree_protocol(remote_protocol);
    }

    // A live peer may announce up to MAX_PROTOCOL_VERSION, but a batch newer than our version is
    // refused.
    if (opt.read_batch && remote_protocol > opt.proto_version)
        refuse("The protocol version in the batch file is too new (%d > %d).\n", remote_protocol,
               opt.proto_version);

    if (opt.verbose > 3)
        emit_msg(MC_INFO, "(%s) Protocol versions: remote=%d, negotiated=%d\n",
                 proc.is_server ? "Server" : "Client", remote_protocol, opt.proto_version);

    if (remote_protocol < MIN_PROTOCOL_VERSION || remote_protocol > MAX_PROTOCOL_VERSION) {
        emit_msg(MC_ERROR, "protocol version mismatch -- is your shell clean?\n");
        emit_msg(MC_ERROR, "(see the tavro man page for an explanation)\n");
        exit_cleanup(XC_PROTOCOL);
    }
    if (remote_protocol < OLD_PROTOCOL_VERSION)
        emit_msg(MC_INFO, "%s is very old version of tavro, upgrade recommended.\n",
                 proc.is_server ? "Client" : "Server");
    // Bounds on our own --protocol are checked after the peer's range test, each with its own
    // message.
    if (opt.proto_version < MIN_PROTOCOL_VERSION)
        refuse("--protocol must be at least %d on the %s.\n", MIN_PROTOCOL_VERSION,
               proc.is_server ? "Server" : "Client");
    if (opt.proto_version > OUR_PROTOCOL_VERSION)
        refuse("--protocol must be no more than %d on the %s.\n", OUR_PROTOCOL_VERSION,
               proc.is_server ? "Server" : "Client");

    if (opt.read_batch) {
        if (!check_batch_flags_hook)
            not_built("reading batch files");
        check_batch_flags_hook();
    }

    // Below protocol 30, append mode 1 is changed to the verifying form, and ACLs or xattrs are
    // refused except on a local copy.
    if (opt.proto_version < 30) {
        if (opt.append_mode == 1)
            settings_append_verifies();
        if (opt.preserve_acls && !proc.local_copy)
            refuse("--acls requires protocol 30 or higher (negotiated %d).\n", opt.proto_version);
        if (opt.preserve_xattrs && !proc.local_copy)
            refuse("--xattrs requires protocol 30 or higher (negotiated %d).\n", opt.proto_version);
    }

    // A delete with no timing chosen gets a default, picked by whether the negotiated version is
    // below 30.
    if (opt.delete_mode && !(opt.delete_before + opt.delete_during + opt.delete_after)) {
        settings_default_delete_timing(opt.proto_version < 30);
    }

    if (opt.proto_version < 29) {
        if (opt.fuzzy_basis)
            refuse("--fuzzy requires protocol 29 or higher (negotiated %d).\n", opt.proto_version);
        if (opt.basis_dir_cnt && opt.inplace)
            refuse("%s with --inplace requires protocol 29 or higher (negotiated %d).\n",
                   opt.dest_option ? opt.dest_option : "--compare-dest", opt.proto_version);
        if (opt.basis_dir_cnt > 1)
            refuse("Using more than one %s option requires protocol 29 or higher (negotiated %d).\n",
                   opt.dest_option ? opt.dest_option : "--compare-dest", opt.proto_version);
        if (opt.prune_empty_dirs)
            refuse("--prune-empty-dirs requires protocol 29 or higher (negotiated %d).\n", opt.proto_version);
    }

    // The server writes the single compat byte and the client reads it, so each side's read
    // matches the other's write; a client that disallowed incremental recursion but receives
    // CF_INCREMENTAL ends with XC_SYNTAX.
    if (opt.proto_version >= 30) {
        if (proc.is_server) {
            compat_flags = opt.allow_inc_recursive ? CF_INCREMENTAL : 0;
            write_byte(f_out, (unsigned char)compat_flags);
        } else
            compat_flags = read_byte(f_in);
        incremental_mode = compat_flags & CF_INCREMENTAL ? 1 : 0;
        if (proc.am_sender) {
            // A server sender learns this from 'L' in the client string, a client sender from the
            // CF_SYMLINK_MTIME bit.
            if (proc.is_server)
                peer_sets_symlink_times = strchr(client_info, 'L') != nullptr;
            else
                peer_sets_symlink_times = compat_flags & CF_SYMLINK_MTIME ? 1 : 0;
        }
        if (incremental_mode && !opt.allow_inc_recursive) {
            // Written directly: the stream may not be able to carry it yet.
            char msg[128];
            // The message always fits 128 bytes; a failed write is ignored since the process exits
            // next.
            int n = snprintf(msg, sizeof msg, "Incompatible options specified for inc-recursive %s.\n",
                             opt.read_batch ? "batch file" : "connection");
            if (write(STDERR_FILENO, msg, n) < 0) {}
            exit_cleanup(XC_SYNTAX);
        }
        proc_set_gen_msgs_to_sender(1);
    }

    if (opt.protect_args && opt.files_from) {
        // Names read from a forwarded list are converted when the far side
        // supplies them to a sender, or we supply our local list as receiver.
        if (proc.am_sender ? proc.files_from_host != nullptr : proc.files_from_host == nullptr)
            set_ff_convert(opt.use_iconv);
    }

    // The seed comes last: the server writes it (the current time when none is set) and the client
    // adopts what it reads, so both sides must reach this point in the same order.
    if (proc.is_server) {
        if (!opt.csum_seed)
            settings_agree_checksum_seed((int)time(nullptr));
        write_int(f_out, opt.csum_seed);
    } else
        settings_agree_checksum_seed(read_int(f_in));
}
