// Protocol negotiation at the start of every connection and the settings that
// depend on its outcome.
#pragma once
#include <cstdint>

constexpr int MIN_PROTOCOL_VERSION = 20;
constexpr int MAX_PROTOCOL_VERSION = 40; // the largest a peer may announce
constexpr int OUR_PROTOCOL_VERSION = 30; // the newest this program speaks
constexpr int OLD_PROTOCOL_VERSION = 25; // below this the peer is "very old"

// compat_flags bits (protocol 30 and above)
enum { CF_INCREMENTAL = 1, CF_SYMLINK_MTIME = 2 };

extern int remote_protocol; // the peer's announced version, 0 until exchanged
extern int compat_flags;
extern int incremental_mode;        // incremental recursion in force
extern int peer_sets_symlink_times; // sender: the receiving side sets symlink times
extern const char *client_info;     // server: the client's capability string, "" when absent

// Exchanges versions, compatibility flags and the checksum seed; ends the
// process on incompatibility (code 2, or 1 for an incremental-recursion conflict).
// What the outcome means to the layers above (per-entry slots, the
// partial-directory rule) is set up by the caller: see start_connection.
void negotiate_protocol(int f_out, int f_in);
// Decides whether this side may use incremental recursion.
void set_allow_inc_recursive();

// Reading a batch: checks the batch's stream flags against the options.
// Installed by the batch-file code; unset while reading a batch is an error.
extern void (*check_batch_flags_hook)();
