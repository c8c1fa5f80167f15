// File entries, file lists, their wire coding, building and receiving.
//
// An entry is one pool block: optional 32-bit slots first (lower addresses),
// then the fixed part, then the base name (and a symlink's target). A
// `file_entry *` points at the fixed part; slot k is the 32-bit word k places
// before it. Which slots exist is decided by process-wide settings fixed at
// protocol set-up (`flist_setup_slots`) plus the entry's own flags and type,
// so every accessor below needs nothing but the entry.
#pragma once
#include <sys/types.h>
#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/coder.h"

struct mem_pool;

// ---------------------------------------------------------------------------
// Entry flags (16 bits, stored).
enum : uint16_t {
    FE_TOP_DIR = 0x0001,
    FE_SENT = 0x0002,
    FE_CONTENT_DIR = 0x0004,
    FE_MOUNT_DIR = 0x0008,
    FE_SKIP_CONTENTS = 0x0010,
    FE_HLINKED = 0x0020,
    FE_IMPLIED_DIR = 0x0040,
    FE_LEN64 = 0x0200,
    FE_SKIP_GROUP = 0x0400,
    FE_TIME_FAILED = 0x0800,
    FE_DIR_CREATED = 0x1000, // the top directory, made by this run before the walk
    // Hard-linked entries reuse some directory-only bits.
    FE_HL_SKIPPED = 0x0008,
    FE_HL_FIRST = 0x0040,
    FE_HL_LAST = 0x0080,
    FE_HL_DONE = 0x0100,
};

// Request bits of make_file, never stored.
enum : int {
    MF_DIVERT_DIRS = 0x10000,
    MF_NO_FILTER = 0x20000,
};

// Transmit flags of one coded entry. Several bits mean different things by
// protocol version and file type.
enum : int {
    XF_TOP_DIR = 0x0001,
    XF_SAME_MODE = 0x0002,
    XF_EXTENDED_FLAGS = 0x0004, // protocol 28+
    XF_SAME_RDEV_OLD = 0x0004,  // protocol < 28
    XF_SAME_UID = 0x0008,
    XF_SAME_GID = 0x0010,
    XF_SAME_NAME = 0x0020,
    XF_LONG_NAME = 0x0040,
    XF_SAME_TIME = 0x0080,
    XF_SAME_RDEV_MAJOR = 0x0100,    // devices/specials, 28+
    XF_NO_CONTENT_DIR = 0x0100,     // directories, 30
    XF_HLINKED = 0x0200,            // 28+
    XF_SAME_DEV = 0x0400,           // 28, 29
    XF_USER_NAME_FOLLOWS = 0x0400,  // 30
    XF_RDEV_MINOR_8 = 0x0800,       // 28, 29
    XF_GROUP_NAME_FOLLOWS = 0x0800, // 30
    XF_HLINK_FIRST = 0x1000,        // 30
};

// Longest path, without its terminator.
constexpr int MAXPATHLEN_FLIST = 4096;
constexpr int FLIST_SUM_LEN = 16; // whole-file checksum bytes stored per entry
constexpr int FLIST_START = 0;    // ndx_start of the first list (1 with inc. recursion)

// ---------------------------------------------------------------------------
// The entry record. Packed so that the fixed part is exactly pointer + 12 bytes
// and the name follows directly; the entry start is only 4-byte aligned when
// an odd number of slots sits in front of it.
#pragma pack(push, 4)
struct file_entry {
    const char *dirname; // shared directory string, null at top level
    int32_t modtime;
    uint32_t len; // low 32 bits of the size
    uint16_t mode;
    uint16_t flags;
    char basename[1]; // NUL-terminated; a symlink's target follows it
};
#pragma pack(pop)
constexpr size_t FILE_STRUCT_LEN = offsetof(file_entry, basename);
constexpr size_t EXTRA_LEN = 4;

// Slot positions decided at protocol set-up (0 = slot absent).
extern int slot_count; // always-present slots in front of every entry
extern int uid_ndx, gid_ndx, acls_ndx, xattrs_ndx, xmit_order_ndx;

// Decide the always-present slots from the preserve settings, the role and
// whether file-name conversion is active. Call after protocol negotiation.
void flist_setup_slots();

inline uint32_t *fe_slot_ptr(const file_entry *f, int k)
{
    return reinterpret_cast<uint32_t *>(const_cast<file_entry *>(f)) - k;
}
inline uint32_t &fe_slot(const file_entry *f, int k)
{
    return *fe_slot_ptr(f, k);
}

// Slot 1: receiving side `depth`; sending side an index into `root_paths`;
// heap entries the number of slots.
inline int32_t &f_depth(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, 1));
}
const char *f_root_path(const file_entry *f); // sending side, "" / null for none
inline uint32_t &f_owner(const file_entry *f)
{
    return fe_slot(f, uid_ndx);
}
inline uint32_t &f_group(const file_entry *f)
{
    return fe_slot(f, gid_ndx);
}
inline int32_t &f_acl(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, acls_ndx));
}
inline int32_t &f_xattr(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, xattrs_ndx));
}
inline int32_t &f_xmit_order(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, xmit_order_ndx));
}

inline bool f_is_dir(const file_entry *f)
{
    return S_ISDIR(f->mode);
}
inline bool f_is_reg(const file_entry *f)
{
    return S_ISREG(f->mode);
}
inline bool f_is_lnk(const file_entry *f)
{
    return S_ISLNK(f->mode);
}
inline bool f_is_devspec(const file_entry *f)
{
    return S_ISCHR(f->mode) || S_ISBLK(f->mode) || S_ISSOCK(f->mode) || S_ISFIFO(f->mode);
}

// Optional slots, outward after the `slot_count` ones. The index helpers
// return the slot number of the first word of each group.
inline int f_len_high_ndx(const file_entry *)
{
    return slot_count + 1;
}
inline int f_hl_ndx(const file_entry *f)
{
    return slot_count + 1 + ((f->flags & FE_LEN64) ? 1 : 0);
}
int f_hl_slots();                            // 1, or 2 with incremental recursion on the receiving side
int f_type_slots_start(const file_entry *f); // first slot after len_high and hard-link slots

inline int64_t f_length(const file_entry *f)
{
    int64_t v = f->len;
    if (f->flags & FE_LEN64)
        v |= (int64_t)fe_slot(f, f_len_high_ndx(f)) << 32;
    return v;
}
inline int32_t &f_hl_gnum(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, f_hl_ndx(f)));
}
inline int32_t &f_hl_link(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, f_hl_ndx(f) + f_hl_slots() - 1));
}
// Receiving side (and receiving-side make_file): device numbers of preserved
// devices/specials, major outermost; the whole-file checksum of regular files
// under --checksum (16 bytes); directories: default ACL index, then with
// incremental recursion and --one-file-system the directory's device number.
bool f_has_rdev(const file_entry *f);
uint32_t &f_rdev_major(const file_entry *f);
uint32_t &f_rdev_minor(const file_entry *f);
bool f_has_sum(const file_entry *f);
char *f_sum(const file_entry *f); // 16 bytes, null when absent
// Bytes of that checksum that the list carries at the protocol in force (the
// rest of a received one is zero).
int flist_sum_len();
int32_t &f_dir_defacl(const file_entry *f);
uint32_t *f_dir_dev_p(const file_entry *f); // 2 words (low, high) or null
// Sending side, directories diverted to dir_index_list: tree links.
int32_t &f_dir_next_sibling(const file_entry *f);
int32_t &f_dir_first_child(const file_entry *f);
int32_t &f_dir_parent(const file_entry *f);
int32_t &f_dir_relnames(const file_entry *f); // index into the relname caches, -1 none

inline const char *f_symlink(const file_entry *f)
{
    return f->basename + strlen(f->basename) + 1;
}

// ---------------------------------------------------------------------------
// A file list. Lists made by the transfer form a chain; temporary lists
// (destination listings, dir_index_list under incremental recursion) do not.
struct file_list {
    file_list *next, *prev;
    file_entry **files;  // in the order made or received
    file_entry **sorted; // name order; == files unless names are converted
    mem_pool *pool;
    void *pool_mark;
    int used, allocated;
    int low, high; // first/last live index of sorted; high -1 when empty
    int ndx_start;
    int list_num;
    int parent_ndx;
    int in_progress, to_redo;
    int dir_batch_start; // dir_index_list: first directory of the newest batch
    bool owns_pool;      // temporary list
    bool diverted_pool;  // entries of directories live in dir_index_list's pool
};

extern file_list *flist_head, *flist_cur, *dir_index_list;
extern int entries_known; // entries of all chained lists

// Storage.
file_list *file_list_create(bool temporary, const char *what);
void file_list_release(file_list *list);
void flist_expand(file_list *list, int extra);
void file_list_seal(file_list *list);
void file_list_sort(file_entry **array, int count);
int file_list_search(file_list *list, const file_entry *entry);
int entry_compare(const file_entry *a, const file_entry *b);
bool entry_within(const file_entry *a, const file_entry *b);
// Path of an entry (dirname/basename) truncated to 4095 bytes; null for a null
// or removed entry; buf null uses one of 5 rotating static buffers.
char *entry_path(const file_entry *f, char *buf);
inline char *f_name(const file_entry *f, char *buf)
{
    return entry_path(f, buf);
}
void entry_blank(file_entry *f);
void free_heap_entry(file_entry *f); // an entry made with no list
// Look up a path in a list by name order; -1 when absent.
int flist_find(file_list *list, const file_entry *f);
int flist_find_name(file_list *list, const char *path, bool is_dir);
// Wire index of sorted position i.
inline int flist_ndx(const file_list *l, int i)
{
    return l->ndx_start + i;
}
// The chained list that holds wire index ndx, or null.
file_list *flist_for_ndx(int ndx);
void output_flist(file_list *list); // debug listing, verbosity 4

// Incremental recursion is in force for the lists of this connection.
bool flist_inc_recursion();

// Sorting and cleaning (also run by the sender on its own list).
// allow_prune false keeps empty directories even under --prune-empty-dirs
// (a listing of a destination directory).
void clean_file_list(file_list *list, bool drop_root_prefix, bool allow_prune = true);
inline void clean_flist(file_list *list, bool drop_root_prefix)
{
    clean_file_list(list, drop_root_prefix);
}

// ---------------------------------------------------------------------------
// Wire coding. ACL and xattr data of an entry travel through these hooks,
// installed by the metadata subsystem; when an option asks for them and no
// hook is installed, the list operations refuse with XC_UNSUPPORTED. The
// coders work over the one reader and writer of wire/coder.h (the peer stream
// or memory).
struct flist_meta_hooks {
    // Sender: read the entry's data from the file (0 ok, -1: drop the entry).
    int (*read_acl)(const char *path, const struct stat *st, void **state);
    int (*read_xattr)(const char *path, const struct stat *st, void **state);
    void (*send_acl)(wire_writer &w, void *state, const file_entry *file);
    // Return the set index for the xattr slot.
    int (*send_xattr)(wire_writer &w, void *state);
    void (*free_state)(void *acl_state, void *xattr_state);
    // Receiver: read the data into the entry's slots; 0, or a FLR_* code
    // recorded in the reader (wire_reader::fail).
    int (*recv_acl)(file_entry *file, wire_reader &r);
    int (*recv_xattr)(file_entry *file, wire_reader &r);
    // After the id lists: ids named in received ACLs mapped to local ones.
    void (*remap_acl_ids)();
};
extern flist_meta_hooks flist_acl_xattr;

// Values the sender's make_file hands to the encoder next to the entry.
struct flist_xfer_extra {
    dev_t rdev = 0;                 // devices and specials
    int64_t hl_dev = 0, hl_ino = 0; // hard-link identity (dev 0 = none)
    bool has_hlink = false;
    bool has_sum = false;
    char sum[FLIST_SUM_LEN] = {};
    void *acl_state = nullptr, *xattr_state = nullptr;
};

// Coding state shared by both directions; reset with flist_reset_coding().
void flist_reset_coding();

// Sender: code one entry made into `list` (already appended at list->used-1
// or about to be: index = ndx). Returns 0, or -1 when the entry must not be sent.
int send_file_entry(int f, file_list *list, file_entry *file, const flist_xfer_extra &x);
void send_file_list_end(int f); // zero byte, id lists, I/O-error trailer
// Receiver: decode one entry after its flags were read; appends it to list.
file_entry *recv_file_entry(int f, file_list *list, int xflags);

// Errors a received list can be refused for. Each comes with its message
// already emitted; the public readers end the run with XC_PROTOCOL.
// The reader's own reasons (wire/coder.h) keep their values.
enum flist_recv_error {
    FLR_OK = PEER_OK,
    FLR_SHORT = PEER_SHORT,              // input ended inside a list (memory decoder only)
    FLR_VARINT_OVERFLOW = PEER_OVERFLOW, // a variable-length integer too long for its type
    FLR_NAME_OVERFLOW = PEER_FIRST_OWN,  // name of 4096 bytes or more
    FLR_PREFIX_TOO_LONG,                 // shared prefix longer than the previous name
    FLR_EMPTY_NAME,
    FLR_ABSOLUTE_NAME,
    FLR_DOTDOT_NAME,
    FLR_BAD_LENGTH, // negative size, bad link-target length, too many names
    FLR_HLINK_RANGE,
    FLR_NO_META,  // ACL/xattr data announced but not built
    FLR_BAD_META, // ACL or xattr data that cannot be valid
    FLR_TOO_BIG,  // the lists would need more than flist_mem_limit
};

// Ceiling on the memory of the file lists received in this process, so that
// a peer whose list never ends meets the out-of-memory exit rather than
// taking the machine down. 0 (the default) means half the physical memory.
extern int64_t flist_mem_limit;

// Decode a whole list (entries, end byte, id lists, I/O-error trailer) from a
// memory buffer without ever ending the process: for the fuzzer and tests.
// Returns FLR_OK and the list, or an error with *out null.
int recv_file_list_from_buffer(const unsigned char *data, size_t len, file_list **out, size_t *consumed);

// ---------------------------------------------------------------------------
// Building (sending side).

// The whole-file checksum of a file on disk (--checksum, FLIST_SUM_LEN bytes
// into out): the delta engine's, which sits above this layer, installed at
// start-up. Unset, a --checksum list ends the run with "not built yet".
using file_digest_fn = void (*)(const char *path, int64_t size, char *out);
void flist_use_file_digest(file_digest_fn fn);

file_list *send_file_list(int f, int argc, char *argv[]);
file_entry *make_file(const char *path, file_list *list, struct stat *stp, int flags, int filter_level);
file_entry *send_one_entry(int f, file_list *list, const char *path, struct stat *stp, int flags,
                           int filter_level);
void send_directory(int f, file_list *list, char *fbuf, int len, int flags);
void send_dir_if_needed(int f, file_list *list, file_entry *file, char *fbuf, int len, int flags);
void send_implied_dirs(int f, file_list *list, char *fname, char *start, char *limit, int flags,
                       int name_type);
file_list *get_dirlist(char *dirname, int dlen, bool ignore_filter_rules);
bool enter_entry_dir(const file_entry *file, const char *dir, int dlen);
int read_filesfrom_line(int fd, char *buf, int size, int rl_flags);
enum { RL_EOL_NULLS = 1, RL_DUMP_COMMENTS = 2, RL_CONVERT = 4 };

// Filter levels of make_file.
enum { NO_FILTERS = 0, SERVER_FILTERS = 1, ALL_FILTERS = 2 };

// Receiving.
file_list *recv_file_list(int f);

// Incremental recursion. Directories are numbered by their position in
// dir_index_list, which both sides fill in the same order.
// Sending side: append the first `count` directories of `list` (name order)
// to dir_index_list and link them into the tree below parent_ndx (-1: top).
void add_dirs_to_tree(int parent_ndx, file_list *list, int count);
// Sending side: list one directory's contents into `list`.
void expand_one_dir(int f, file_list *list, file_entry *dir);
// Sending side: send directory lists until at least `at_least` entries are
// listed beyond the current list, or the tree is done (then NDX_FLIST_EOF).
void send_extra_file_list(int f, int at_least);
// Receiving side, before the split: read one announced list (or the end of
// the lists) from f.
void recv_additional_file_list(int f);
// Install the readers of directory lists that arrive during the transfer
// (receiver: from the sender's stream; generator: forwarded on the pipe).
void flist_install_hooks();
extern int flist_eof;

// ---------------------------------------------------------------------------
// Item headers against the lists (their fields: wire/item_header.h).

// Reads one header from f_in. Returns the index (NDX_DONE ends a phase);
// markers of directory lists are handled inside (the reader reads on). For an
// index >= 0 the list holding it becomes flist_cur and *iflag_p, *type_p,
// xname (ITEM_XNAME_SIZE bytes) and *xlen_p (-1 when absent) are filled.
// A protocol-29 idle item is skipped; a sender (f_out >= 0) answers it with
// its own keep-alive check.
// Bad indexes and names end the run with the protocol error code.
int read_item_header(int f_in, int f_out, int *iflag_p, uint8_t *type_p, char *xname, int *xlen_p);

// Writes one header (and, with IT_REPORT_XATTR, the attribute data through
// item_xattr). fname and file are those of the item (for the xattr data).
void write_item_header(int f_out, int ndx, int iflags, const char *fname, file_entry *file,
                       uint8_t fnamecmp_type, const char *xname, int xlen);

// Extended-attribute data after a header (not built yet: a header that asks
// for it ends the run with "not built yet", code 4, while the hook is unset).
struct item_xattr_hooks {
    // Sender/generator: write the attribute request or data for this item.
    void (*send_xattr_request)(int f_out, const char *fname, file_entry *file) = nullptr;
    // Receiver/sender: read it back for the entry.
    void (*recv_xattr_request)(int f_in, file_entry *file) = nullptr;
};
extern item_xattr_hooks item_xattr;

// Receiver: after reading a negative index from the sender. NDX_FLIST_EOF sets
// flist_eof and tells the generator; NDX_FLIST_OFFSET - d forwards directory
// d's file list to the generator while receiving it. Returns 1 when ndx was
// such a marker (and has been handled), else 0.
int receiver_flist_marker(int f_in, int ndx);

// ---------------------------------------------------------------------------
// User and group names.
const char *register_uid(uid_t uid);
const char *register_gid(gid_t gid);
void send_id_lists(int f);
uid_t recv_user_name(int f, uid_t uid);
gid_t recv_group_name(int f, gid_t gid, uint16_t *flags_out);
uid_t map_uid(uid_t uid);
gid_t map_gid(gid_t gid, uint16_t *flags_out);
void recv_id_lists(int f, file_list *list);
// Mapping part of recv_*_name, for decoders that read the name themselves.
uid_t add_uid_name(uid_t uid, const char *name);
gid_t add_gid_name(gid_t gid, const char *name, uint16_t *flags_out);
void uidlist_reset(); // forget every map (tests)
