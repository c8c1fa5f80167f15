// Internals shared by the file-list sources, tests, the fuzzer and the
// benchmark: entry allocation, coding state, and the byte sinks/sources the
// entry coder is written against (the peer stream, or a memory buffer).
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "flist/flist.h"
#include "wire/io.h"

struct mem_pool;

void flist_ensure_slots();
// A daemon talking to a peer older than protocol 28 reports vanished files as errors.
bool am_daemon_old_peer();
void flist_forget_slots();
bool flist_inc_recursion();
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

// ---------------------------------------------------------------------------
// Byte sinks and sources. The stream versions end the process on a broken
// stream (as the stream layer does); the memory reader instead records that
// the input ended or overflowed so a caller can refuse the list cleanly.

struct fd_writer {
    int fd;
    int file() const { return fd; }
    void byte(uint8_t v) { ::write_byte(fd, v); }
    void shortint(uint16_t v) { ::write_shortint(fd, v); }
    void int32(int32_t v) { ::write_int(fd, v); }
    void longint(int64_t v) { ::write_longint(fd, v); }
    void varint(int32_t v) { ::write_varint(fd, v); }
    void varlong(int64_t v, int min) { ::write_varlong(fd, v, min); }
    void bytes(const char *p, size_t n) { ::write_buf(fd, p, n); }
};

struct mem_writer {
    std::string &out;
    int file() const { return -1; }
    void byte(uint8_t v) { out.push_back((char)v); }
    void shortint(uint16_t v)
    {
        byte(v & 0xFF);
        byte(v >> 8);
    }
    void int32(int32_t v)
    {
        for (int i = 0; i < 4; i++)
            byte((uint8_t)((uint32_t)v >> (8 * i)));
    }
    void longint(int64_t v);
    void varint(int32_t v);
    void varlong(int64_t v, int min);
    void bytes(const char *p, size_t n) { out.append(p, n); }
};

struct fd_reader {
    int fd;
    int err = 0; // never set: the stream layer ends the process itself
    int file() const { return fd; }
    uint8_t byte() { return ::read_byte(fd); }
    int32_t int32() { return ::read_int(fd); }
    int64_t longint() { return ::read_longint(fd); }
    int32_t varint() { return ::read_varint(fd); }
    int64_t varlong(int min) { return ::read_varlong(fd, min); }
    void bytes(char *p, size_t n) { ::read_buf(fd, p, n); }
};

struct mem_reader {
    const uint8_t *p;
    size_t left;
    int err = 0; // FLR_SHORT or FLR_VARINT_OVERFLOW once the input is bad
    int file() const { return -1; }
    uint8_t byte()
    {
        if (!left) {
            err = err ? err : FLR_SHORT;
            return 0;
        }
        left--;
        return *p++;
    }
    int32_t int32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)byte() << (8 * i);
        return (int32_t)v;
    }
    int64_t longint();
    int32_t varint();
    int64_t varlong(int min);
    void bytes(char *dst, size_t n)
    {
        if (n > left) {
            memset(dst, 0, n);
            err = err ? err : FLR_SHORT;
            p += left;
            left = 0;
            return;
        }
        memcpy(dst, p, n);
        p += n;
        left -= n;
    }
};

// Entry coder, instantiated for the writers/readers above.
template <class W> int encode_entry(W &w, file_list *list, file_entry *file, const flist_xfer_extra &x);
template <class W> void encode_list_end(W &w);     // end byte, then the trailer
template <class W> void encode_list_trailer(W &w); // id lists and the I/O-error flags
template <class W> void encode_id_lists(W &w);     // user and group names, each list ended by 0
void flist_check_meta_built();                     // XC_UNSUPPORTED when ACL/xattr code is absent
template <class R> int decode_entry(R &r, file_list *list, int xflags, file_entry **out);
// Entries, end byte, id lists and the I/O-error trailer of one list.
template <class R> int decode_list(R &r, file_list *list);

// User/group names to send (newest first), for the id-list coder.
struct id_name_ref {
    uint32_t id;
    const char *name;
};
int id_names_to_send(bool groups, const id_name_ref **out);
