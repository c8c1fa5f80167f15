// Extended attributes: reading a file's set, its wire form (long values as
// digests at first, identical sets as one number), the generator's requests
// for the values it lacks, applying a set, and fake-super mode, in which an
// unprivileged receiver keeps ownership, device numbers and privileged
// attributes in "user.tavro." attributes.
#pragma once
#include "wire/coder.h"
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct file_entry;

// Values longer than this travel as a digest until asked for.
constexpr size_t MAX_FULL_DATUM = 32;
constexpr size_t XATTR_DIGEST_LEN = 16;

// Names kept by fake-super mode (and by -XX on a peer).
constexpr char XSTAT_NAME[] = "user.tavro.%stat";
constexpr char XACC_ACL_NAME[] = "user.tavro.%aacl";
constexpr char XDEF_ACL_NAME[] = "user.tavro.%dacl";
constexpr char TAVRO_XATTR_PREFIX[] = "user.tavro.";
constexpr size_t TAVRO_XATTR_PREFIX_LEN = sizeof TAVRO_XATTR_PREFIX - 1;

// State of an abbreviated value.
enum : uint8_t {
    XSTATE_UNDECIDED = 0,
    XSTATE_SETTLED = 1,   // asked for once already (it travels only once)
    XSTATE_REQUESTED = 2, // the full value must be sent
};

struct tavro_xa {
    std::string name;       // without the terminator
    std::string datum;      // the value, or the digest of an abbreviated one
    uint32_t datum_len = 0; // the full value's length
    int32_t num = 0;        // 1-based, in the sender's name order
    uint8_t state = XSTATE_UNDECIDED;
    bool abbrev = false; // datum is the digest (the full value is elsewhere)
};
// Sorted by name (byte order).
using xattr_set = std::vector<tavro_xa>;

// ---- names and the namespace rules ----
bool is_internal_xattr(const char *name); // "user.tavro.%..."
// Whether this process handles the name at all (reading, removing).
bool xattr_name_handled(const char *name);

// ---- reading ----
// The NUL-separated names of path in a shared buffer (*names), total length
// or -1 (reported). A file system without xattrs has none.
ssize_t get_xattr_names(const char *path, const char **names);
// The value of one attribute; empty pointer on failure (reported unless the
// attribute is missing and quiet_if_missing, or xattrs are unsupported).
std::unique_ptr<char[]> get_xattr_data(const char *path, const char *name, size_t *len,
                                       bool quiet_if_missing);
// The attributes of path that this process handles, long values abbreviated,
// sorted and numbered. 0 or -1 (set emptied).
int tavro_xal_get(const char *path, xattr_set &set);
// Digest of a long value, as abbreviation computes it.
void xattr_digest(const char *value, size_t len, char *out /* XATTR_DIGEST_LEN */);

// ---- the wire (after every file-list entry) ----
// Sender: the set (moved into the list when new); returns its index.
int send_xattr(wire_writer &w, xattr_set &set);
// Receiving side: stores the set index in the entry's xattr slot. 0, or an
// error code of the file-list reader (FLR_*) with the message emitted.
int receive_xattr(wire_reader &r, file_entry *file);
// A locally read set into the list and the entry's slot.
void cache_xattr(file_entry *file, xattr_set &set);
// The set of an entry (null for none).
xattr_set *entry_xattr_set(const file_entry *file);
int xattr_list_size();
void xattr_lists_reset(); // tests, fuzzing

// True when the entry's set differs from cur; with find_all every
// abbreviated value the destination lacks is marked as requested.
bool xattr_diff(file_entry *file, const xattr_set &cur, bool find_all);
// Generator (path null): the numbers of the values requested for the entry.
// Sender (path given): each requested number followed by its value.
void send_xattr_request(wire_writer &w, const char *path, file_entry *file);
// Sender: marks the requested values; receiver: takes the values in. 0, or
// an error code (FLR_*) with the message emitted.
int recv_xattr_request(wire_reader &r, file_entry *file);
// Makes path's attributes equal to the entry's set; long values it does not
// have come from basis_path. cur: path's current set when known (else read
// here). 0, -1 on error (reported), 1 in a dry run.
int tavro_xal_set(const char *path, file_entry *file, const char *basis_path, const xattr_set *cur);

// ---- fake super-user ----
// real: the file's status; fake: the same with what its stat record says.
// 0, or -1 when there is no usable record (fake = real). fd used when path
// is null; follow reads the record of the file a final symlink points to
// (real is that file's status then). A corrupt record ends the run (code 11).
int read_stat_xattr(const char *path, int fd, const struct stat *real, struct stat *fake,
                    bool follow = false);
int meta_stat(const char *path, struct stat *real, struct stat *fake);
int meta_lstat(const char *path, struct stat *real, struct stat *fake);
int meta_fstat(int fd, struct stat *real, struct stat *fake);
// Records new_mode, the entry's device number, owner and group in path's
// stat record (or removes it when the file says it all). 0 or -1.
int set_stat_xattr(const char *path, file_entry *file, mode_t new_mode);
