// Internals shared by the file-list sources, tests, the fuzzer and the
// benchmark: entry allocation, coding state and the entry coder.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "flist/flist.h"
#include "wire/coder.h"
#include "wire/io.h"

struct mem_pool;

extern int flist_list_count;           // lists in the chain
extern int flist_io_error_sent;        // sender's I/O-error bits as last reported
extern flist_xfer_extra flist_scratch; // filled by make_file
extern int64_t flist_build_time_ms;    // statistics: build time
extern int64_t flist_xfer_time_ms;

void flist_ensure_slots();
// A daemon talking to a peer older than protocol 28 reports vanished files as errors.
bool am_daemon_old_peer();
void flist_forget_slots();
int entry_type_slots(unsigned mode, bool sending, bool diverted);
int entry_slot_total(unsigned mode, unsigned flags, bool sending, bool diverted);
// One entry block; pool null = heap (slot 1 then holds the slot count, and
// `dir`, when given, is copied into the block as the dirname).
file_entry *new_entry(mem_pool *pool, int nslots, const char *base, size_t blen, const char *link,
                      size_t llen, const char *label, const char *dir = nullptr, size_t dlen = 0);

// Sending side: root paths are kept in a table; slot 1 holds index + 1.
uint32_t flist_root_path_index(const char *path);
// Forget the sender's start directory and base directories (tests, fuzzing).
void flist_reset_build_state();

struct dev_ino_hash {
    size_t operator()(const std::pair<int64_t, int64_t> &k) const
    {
        // Unsigned: device and inode numbers come from the peer and may be anything.
        return std::hash<uint64_t>()((uint64_t)k.first * 1000003u ^ (uint64_t)k.second);
    }
};
using dev_ino_map = std::unordered_map<std::pair<int64_t, int64_t>, int32_t, dev_ino_hash>;

struct flist_send_state {
    char lastname[MAXPATHLEN_FLIST];
    int64_t modtime;
    unsigned mode;
    uint32_t uid, gid;
    dev_t rdev;
    uint32_t rdev_major;
    int64_t hl_dev;
    dev_ino_map hlinks; // protocol 30: (dev, ino) -> first index + 1
};

struct flist_recv_state {
    char lastname[MAXPATHLEN_FLIST];
    int64_t modtime;
    unsigned mode;
    uint32_t uid, gid;
    bool skip_group; // FE_SKIP_GROUP of the previous group id
    dev_t rdev;
    uint32_t rdev_major;
    int64_t hl_dev;
    dev_ino_map hl_groups; // before protocol 30: (dev, ino) -> group number
    int32_t next_gnum;
    // Directory string sharing between consecutive entries of one list.
    const char *lastdir;
    int lastdir_len;
    int lastdir_depth;
    const file_list *lastdir_list;
    // Directory strings of directories kept in dir_index_list's pool, which
    // outlives the lists.
    const char *dirpool_lastdir;
    size_t dirpool_lastdir_len;
    const mem_pool *dirpool;
    // Before protocol 30 the receiver derives content-directory bits itself.
    bool in_del_hier;
    int del_hier_len;
    char del_hier_name[MAXPATHLEN_FLIST];
};

extern flist_send_state flist_tx;
extern flist_recv_state flist_rx;

// The entry coder, over the one writer and reader of wire/coder.h (the peer
// stream, or memory for tests, the fuzzer and the benchmark). Decoders report
// a refused list through the reader (wire_reader::fail) and return its
// reason; the stream readers of flist.h end the run with it.
int encode_entry(wire_writer &w, file_list *list, file_entry *file, const flist_xfer_extra &x);
void encode_list_end(wire_writer &w);     // end byte, then the trailer
void encode_list_trailer(wire_writer &w); // id lists and the I/O-error flags
void encode_id_lists(wire_writer &w);     // user and group names, each list ended by 0
void flist_check_meta_built();            // XC_UNSUPPORTED when ACL/xattr code is absent
int decode_entry(wire_reader &r, file_list *list, int xflags, file_entry **out);
// Entries, end byte, id lists and the I/O-error trailer of one list.
int decode_list(wire_reader &r, file_list *list);

// User/group names to send (newest first), for the id-list coder.
struct id_name_ref {
    uint32_t id;
    const char *name;
};
int id_names_to_send(bool groups, const id_name_ref **out);
