// Shared helpers of the file-list tests: a clean process state, synthetic
// entries made without touching the file system, and byte helpers.
#pragma once
#include "wire/compat.h"
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flist/flist.h"
#include "flist/flist_int.h"
#include "support/exit.h"
#include "support/process.h"
#include "options/options.h"
#include "support/pool.h"
#include "wire/io.h"

namespace flisttest {

using bytes = std::vector<uint8_t>;

inline void release_all_lists()
{
    while (flist_head)
        file_list_release(flist_head);
    if (dir_index_list) // a temporary index outlives the chain
        file_list_release(dir_index_list);
    dir_index_list = nullptr;
}

// Settings every test starts from: owners, groups, links, devices and
// specials preserved, numeric ids, protocol 30, sender role off.
inline void reset_state(int proto = 30)
{
    release_all_lists();
    incremental_mode = 0;
    reset_option_settings();
    reset_process_state();
    io_reset_state();
    settings &s = settings_rw();
    s.proto_version = proto;
    s.preserve_uid = s.preserve_gid = s.preserve_links = s.preserve_devices = s.preserve_specials = 1;
    s.numeric_ids = 1;
    s.recurse = 1;
    s.dirs_mode = 1;
    s.relative_paths = 0;
    io_error = 0;
    flist_reset_coding();
    flist_reset_build_state();
    uidlist_reset();
    flist_setup_slots();
}

// One synthetic entry, described independently of the storage.
struct item {
    std::string path = "";
    unsigned mode = 0;
    int64_t size = 0;
    int32_t mtime = 0;
    uint32_t uid = 0, gid = 0;
    std::string link = "";          // symlinks
    uint16_t flags = 0;             // FE_TOP_DIR / FE_CONTENT_DIR / FE_IMPLIED_DIR
    dev_t rdev = 0;                 // devices and specials
    int64_t hl_dev = 0, hl_ino = 0; // non-zero: hard-linked
    std::string sum = "";           // 16 bytes under --checksum
};

// Appends an entry made the way the sender makes it (no file system).
inline file_entry *add_item(file_list *list, const item &it)
{
    const char *path = it.path.c_str();
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    unsigned fl = it.flags;
    if (S_ISREG(it.mode) && (uint64_t)it.size > 0xFFFFFFFFu)
        fl |= FE_LEN64;
    int nslots = entry_slot_total(it.mode, fl, true, false);
    file_entry *f = new_entry(list->pool, nslots, base, strlen(base),
                              S_ISLNK(it.mode) ? it.link.c_str() : nullptr, it.link.size(), "test");
    if (slash) {
        size_t dlen = slash - path;
        auto *d = static_cast<char *>(pool_get(list->pool, dlen + 1, "test"));
        memcpy(d, path, dlen);
        d[dlen] = '\0';
        f->dirname = d;
    }
    f->modtime = it.mtime;
    f->len = (uint32_t)it.size;
    f->mode = (uint16_t)it.mode;
    f->flags = (uint16_t)fl;
    if (fl & FE_LEN64)
        fe_slot(f, f_len_high_ndx(f)) = (uint32_t)((uint64_t)it.size >> 32);
    if (uid_ndx)
        f_owner(f) = it.uid;
    if (gid_ndx)
        f_group(f) = it.gid;
    flist_expand(list, 1);
    list->files[list->used++] = f;
    return f;
}

inline flist_xfer_extra extra_of(const item &it)
{
    flist_xfer_extra x;
    x.rdev = it.rdev;
    if (it.hl_dev) {
        x.has_hlink = true;
        x.hl_dev = it.hl_dev;
        x.hl_ino = it.hl_ino;
    }
    if (it.sum.size() == FLIST_SUM_LEN) {
        memcpy(x.sum, it.sum.data(), FLIST_SUM_LEN);
        x.has_sum = true;
    }
    return x;
}

// Codes items as the sender does, into memory. Runs with the sender role on.
inline bytes encode_items(const std::vector<item> &items)
{
    int save = proc.am_sender;
    proc_set_am_sender(1);
    flist_setup_slots();
    file_list *list = file_list_create(true, "test");
    std::string out;
    wire_writer w = wire_writer::memory(out);
    for (const auto &it : items) {
        // Coded before it is appended, as send_one_entry does.
        file_entry *f = add_item(list, it);
        list->used--;
        encode_entry(w, list, f, extra_of(it));
        list->used++;
    }
    encode_list_end(w);
    file_list_release(list);
    proc_set_am_sender(save);
    flist_setup_slots();
    return bytes(out.begin(), out.end());
}

struct sock_pair {
    int a = -1, b = -1;
    sock_pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~sock_pair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
};

// Runs fn in a forked child and returns its exit status (or -1 on a signal).
inline int run_in_child(const std::function<void()> &fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string hex(const bytes &b)
{
    std::string s;
    char buf[4];
    for (uint8_t c : b) {
        snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s;
}

} // namespace flisttest
