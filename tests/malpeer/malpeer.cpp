// A hostile peer for the end-to-end tests. The client starts it as its remote
// shell:  tavro -e "tavro_malpeer --attack=NAME" host:src/ dst/
// It skips the host word (and anything else) up to "--server", parses the
// server words with the program's own option table, negotiates like a real
// server, and then serves a synthetic tree (pull) or plays generator and
// receiver (push) while carrying out the chosen attack. "control" runs the
// same code paths honestly, so a failing attack test cannot be blamed on a
// peer that does not speak the protocol.
//
// The "inc-" attacks serve a pull with incremental recursion: after the first
// list come lists announced for directories, all sent before the first
// request, in an order and with contents a real sender would never produce.
// "inc-control" is their honest counterpart.
//
// MALPEER_OUTSIDE names a directory outside the destination that the attacks
// aim at. MALPEER_LOG, when set, receives a line about every step.
#include "delta/checksum.h"
#include "delta/sums.h"
#include "filter/filter.h"
#include "flist/flist.h"
#include "frame/main.h"
#include "support/exit.h"
#include "support/process.h"
#include "meta/meta.h"
#include "options/options.h"
#include "output/log.h"
#include "output/logformat.h"
#include "wire/item_header.h"
#include "support/util.h"
#include "wire/compat.h"
#include "wire/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

std::string attack = "control";
std::string outside; // MALPEER_OUTSIDE
FILE *logf = nullptr;

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
    if (!logf)
        return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(logf, "[malpeer %s] ", attack.c_str());
    vfprintf(logf, fmt, ap);
    fputc('\n', logf);
    fflush(logf);
    va_end(ap);
}

bool is(const char *name)
{
    return attack == name;
}

[[noreturn]] void done(int code)
{
    flush_output(1);
    note("exit %d", code);
    _exit(code);
}

// Raw bytes straight onto the connection, after whatever is buffered.
void raw(const std::string &bytes)
{
    flush_output(1);
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            usleep(1000);
            continue;
        }
        if (n <= 0)
            done(1);
        p += n;
        left -= (size_t)n;
    }
}

std::string frame_header(int tag, uint32_t len)
{
    uint32_t h = ((uint32_t)(MPLEX_BASE + tag) << 24) | (len & 0xFFFFFF);
    return std::string{(char)(h & 0xff), (char)(h >> 8 & 0xff), (char)(h >> 16 & 0xff), (char)(h >> 24)};
}

// ---------------------------------------------------------------------------
// Encoders into memory, so that a list can be decoded back by the program's
// own reader (to learn its order) before it is sent.
struct enc {
    std::string out;
    void byte(int v) { out.push_back((char)(v & 0xff)); }
    void i32(int32_t v)
    {
        for (int i = 0; i < 4; i++)
            byte((int)((uint32_t)v >> (8 * i)));
    }
    void bytes(const std::string &s) { out += s; }
    void varlong(int64_t x, int min)
    {
        unsigned char b[9];
        for (int i = 0; i < 8; i++)
            b[i + 1] = (unsigned char)((uint64_t)x >> (8 * i));
        int cnt = 8;
        while (cnt > min && b[cnt] == 0)
            cnt--;
        int bit = 1 << (7 - cnt + min);
        if (b[cnt] >= bit) {
            cnt++;
            b[0] = (unsigned char)~(bit - 1);
        } else if (cnt > min) {
            b[0] = (unsigned char)(b[cnt] | ~(bit * 2 - 1));
        } else {
            b[0] = b[cnt];
        }
        out.append((const char *)b, 1);
        out.append((const char *)b + 1, cnt - 1);
    }
    void varint(int32_t x)
    {
        unsigned char b[5];
        for (int i = 0; i < 4; i++)
            b[i + 1] = (unsigned char)((uint32_t)x >> (8 * i));
        int cnt = 4;
        while (cnt > 1 && b[cnt] == 0)
            cnt--;
        int bit = 1 << (7 - cnt + 1);
        if (b[cnt] >= bit) {
            cnt++;
            b[0] = (unsigned char)~(bit - 1);
        } else if (cnt > 1) {
            b[0] = (unsigned char)(b[cnt] | ~(bit * 2 - 1));
        } else {
            b[0] = b[cnt];
        }
        out.append((const char *)b, 1);
        out.append((const char *)b + 1, cnt - 1);
    }
};

struct item {
    std::string name;
    mode_t mode;
    std::string content; // regular files
    std::string target;  // symlinks
    int32_t mtime = 1500000000;
    int prefix = -1;   // forced shared-prefix length (attack), -1: none
    int64_t size = -1; // forced size, -1: the content's
};

item reg(std::string name, std::string content, mode_t perm = 0644)
{
    return {std::move(name), (mode_t)(S_IFREG | perm), std::move(content), {}};
}
item dir(std::string name)
{
    return {std::move(name), (mode_t)(S_IFDIR | 0755), {}, {}};
}
item lnk(std::string name, std::string target)
{
    return {std::move(name), (mode_t)(S_IFLNK | 0777), {}, std::move(target)};
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u + (uint32_t)seed;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)('a' + x % 26);
    }
    return s;
}

// ACL and xattr data after an entry (with -A / -X). Honest ones give every
// file the ACL "user 7: rwx" and the attribute user.peer=yes, each sent once
// and then referred to by number; the "acl-" and "xattr-" attacks replace
// the data of the file "a".
struct meta_sent {
    bool acl = false, defacl = false, xattrs = false;
};
meta_sent meta_state;

std::string acl_attack(const std::string &name)
{
    if (name != "a")
        return {};
    if (is("acl-index"))
        return {0x09};
    if (is("acl-value"))
        return {0x00, 0x01, 0x08};
    if (is("acl-count"))
        return {0x00, 0x10, (char)0xf0, (char)0xff, (char)0xff, (char)0xff, 0x7f};
    return {};
}

std::string long_value()
{
    return std::string(100, 'L');
}

std::string xattr_attack(const std::string &name)
{
    if (name != "a")
        return {};
    if (is("xattr-index"))
        return {0x07};
    if (is("xattr-count"))
        return {0x00, (char)0xf0, (char)0xff, (char)0xff, (char)0xff, 0x7f};
    if (is("xattr-huge-name"))
        return {0x00, 0x01, (char)0xf0, (char)0xff, (char)0xff, (char)0xff, 0x7f, 0x01};
    if (is("xattr-huge-value")) {
        std::string b{0x00, 0x01, 0x08, (char)0xf0, (char)0xff, (char)0xff, (char)0xff, 0x7f};
        return b + std::string("user.lo\0", 8) + std::string(16, 'D');
    }
    if (is("xattr-namespaces")) {
        // What the receiver may not set, or must not take from a peer.
        std::string b{0x00, 0x05};
        auto add = [&b](const std::string &n, const std::string &v) {
            b += (char)(n.size() + 1);
            b += (char)v.size();
            b += n + '\0' + v;
        };
        add("user.ok", "1");
        add("trusted.t", "T");
        add("security.s", "S");
        add("system.posix_acl_access", "junk");
        add("user.tavro.%stat", "0 0,0 0:0");
        return b;
    }
    if (is("xattr-control") || is("xattr-bad-number") || is("xattr-huge-request-value")) {
        // One long value, sent as its digest: the generator asks for it.
        char d[16];
        xattr_digest(long_value().data(), long_value().size(), d);
        std::string b{0x00, 0x01, 0x08, 0x64};
        return b + std::string("user.lo\0", 8) + std::string(d, 16);
    }
    return {};
}

std::string meta_bytes(const item &it)
{
    std::string out;
    if (opt.preserve_acls && !S_ISLNK(it.mode)) {
        std::string a = acl_attack(it.name);
        if (!a.empty()) {
            out += a;
        } else {
            out += meta_state.acl ? std::string{0x01} : std::string{0x00, 0x10, 0x01, 0x07, 0x1e};
            meta_state.acl = true;
            if (S_ISDIR(it.mode)) {
                out += meta_state.defacl ? std::string{0x01} : std::string{0x00, 0x00};
                meta_state.defacl = true;
            }
        }
    }
    if (opt.preserve_xattrs) {
        std::string x = xattr_attack(it.name);
        if (!x.empty()) {
            out += x;
        } else {
            out += meta_state.xattrs
                       ? std::string{0x01}
                       : std::string{0x00, 0x01, 0x0a, 0x03} + std::string("user.peer\0yes", 13);
            meta_state.xattrs = true;
        }
    }
    return out;
}

void encode_entry(enc &e, const item &it, bool with_meta = true)
{
    int xf = XF_SAME_UID | XF_SAME_GID;
    if (it.name == ".")
        xf |= XF_TOP_DIR;
    if (it.prefix >= 0)
        xf |= XF_SAME_NAME;
    int l2 = (int)it.name.size();
    if (l2 > 255)
        xf |= XF_LONG_NAME;
    if (xf & 0xff00) {
        xf |= XF_EXTENDED_FLAGS;
        e.byte(xf);
        e.byte(xf >> 8);
    } else {
        e.byte(xf);
    }
    if (xf & XF_SAME_NAME)
        e.byte(it.prefix);
    if (xf & XF_LONG_NAME)
        e.varint(l2);
    else
        e.byte(l2);
    e.bytes(it.name);
    int64_t size = it.size >= 0       ? it.size
                   : S_ISREG(it.mode) ? (int64_t)it.content.size()
                   : S_ISLNK(it.mode) ? (int64_t)it.target.size()
                                      : 0;
    e.varlong(size, 3);
    e.varlong(it.mtime, 4);
    e.i32((int32_t)it.mode);
    if (S_ISLNK(it.mode) && opt.preserve_links) {
        e.varint((int32_t)it.target.size());
        e.bytes(it.target);
    }
    if (with_meta)
        e.bytes(meta_bytes(it));
}

// With incremental recursion no id lists follow a list: the names would
// travel inside the entries, and these entries never announce one.
void encode_list_end(enc &e, bool id_lists)
{
    e.byte(0);
    if (!id_lists)
        return;
    if ((opt.preserve_uid || opt.preserve_acls) && opt.numeric_ids <= 0)
        e.varint(0);
    if ((opt.preserve_gid || opt.preserve_acls) && opt.numeric_ids <= 0)
        e.varint(0);
}

// ---------------------------------------------------------------------------
// The tree served in a pull, per attack.
std::vector<item> pull_tree()
{
    std::vector<item> t;
    t.push_back(dir("."));
    t.push_back(reg("a", "hello from the peer\n"));
    t.push_back(dir("d"));
    t.push_back(reg("d/b", pattern(5000, 1)));

    const std::string out = outside.empty() ? "/nonexistent-outside" : outside;
    if (is("dotdot"))
        t.push_back(reg("../pwned-dotdot", "PWNED\n"));
    else if (is("dotdot-inner"))
        t.push_back(reg("d/../../pwned-dotdot", "PWNED\n"));
    else if (is("absolute"))
        t.push_back(reg(out + "/pwned-absolute", "PWNED\n"));
    else if (is("empty-name"))
        t.push_back(reg("", "PWNED\n"));
    else if (is("long-name"))
        t.push_back(reg(std::string(5000, 'n'), "PWNED\n"));
    else if (is("prefix-too-long")) {
        item it = reg("x", "PWNED\n");
        it.prefix = 200;
        t.push_back(it);
    } else if (is("symlink-file") || is("symlink-dir")) {
        t.push_back(lnk("evil", out));
        if (is("symlink-file"))
            t.push_back(reg("evil/pwned", "PWNED\n"));
        else {
            t.push_back(dir("evil/newdir"));
            t.push_back(reg("evil/newdir/pwned", "PWNED\n"));
        }
    } else if (is("symlink-deep")) {
        t.push_back(lnk("d/hop", "../../" + std::string(strrchr(out.c_str(), '/') + 1)));
        t.push_back(reg("d/hop/pwned", "PWNED\n"));
    } else if (is("dest-symlink")) {
        // The destination already has "link" pointing outside; the list
        // names files below it without naming "link" itself.
        t.push_back(reg("link/pwned", "PWNED\n"));
        t.push_back(dir("link/sub"));
        t.push_back(reg("link/sub/pwned", "PWNED\n"));
    } else if (is("dest-symlink-file")) {
        // The destination's "victim" is a symlink to a file outside.
        t.push_back(reg("victim", "PWNED\n"));
    } else if (is("long-target")) {
        t.push_back(lnk("l", std::string(5000, 't')));
    } else if (is("basis-swap") || is("unsolicited") || is("unsolicited-twice") || is("block-range") ||
               is("bad-sumhead") || is("bad-basis-dir")) {
        // "victim" is already in the destination (same size and time for
        // "unsolicited"), so the generator either skips it or sends sums.
        item v = reg("victim", pattern(3000, 7));
        v.mtime = 1400000000;
        t.push_back(v);
    }
    return t;
}

bool inc_attack()
{
    return attack.compare(0, 4, "inc-") == 0;
}

// A list after the first: the directory it is announced for, and its entries.
struct dir_list {
    std::string dir;
    std::vector<item> items;
};

// The first list of an incremental pull: the top level only.
std::vector<item> inc_first_list()
{
    std::vector<item> t{dir("."), reg("a", "hello from the peer\n"), dir("d")};
    if (!is("inc-dir-symlink"))
        t.push_back(dir("e"));
    return t;
}

// The lists after the first, in the order they are sent.
std::vector<dir_list> inc_later_lists()
{
    const std::string out = outside.empty() ? "/nonexistent-outside" : outside;
    // Names that exist in the sentinel tree, so that a write, a mode or a
    // time set through the symlink would change it.
    auto below = [](const std::string &d) {
        return std::vector<item>{reg(d + "/deep", "PWNED\n"), reg(d + "/pwned", "PWNED\n")};
    };
    if (is("inc-control") || is("inc-dir-range") || is("inc-after-eof"))
        return {{"d", {reg("d/b", pattern(5000, 1)), dir("d/sub")}},
                {"d/sub", {reg("d/sub/f", "deep file\n")}},
                {"e", {reg("e/g", "gee\n")}}};
    if (is("inc-dir-symlink"))
        // The directory's own list names it again, as a symlink, and then
        // files and a directory below it.
        return {{"d", {lnk("d", out), reg("d/secret", "PWNED\n"), dir("d/dir")}}, {"d/dir", below("d/dir")}};
    if (is("inc-dir-symlink-sub"))
        // "d" gets a subdirectory; the list of "e" (sent out of order) turns
        // "d" into a symlink; then the subdirectory's own list follows.
        return {{"d", {dir("d/dir")}}, {"e", {lnk("d", out)}}, {"d/dir", below("d/dir")}};
    if (is("inc-dir-symlink-race"))
        // "d/secret" is asked for while "d" is a directory; its data comes
        // only after the list of "e" has made "d" a symlink.
        return {{"d", {reg("d/secret", "PWNED\n")}}, {"e", {lnk("d", out)}}};
    return {};
}

// One list as sent, and the order the client indexes it by.
struct sent_list {
    std::string dir; // the directory it was announced for; "" for the first
    std::vector<item> items;
    int ndx_start = 0;
    std::vector<std::string> order; // names in name order
};

struct served {
    std::deque<sent_list> lists;
    // The client's numbering of directories: every list's directories in
    // name order, appended list by list.
    std::vector<std::string> dir_numbers;
};

std::string cleaned(const std::string &name)
{
    char buf[MAXPATHLEN];
    // The over-long names of the name attacks are never looked up.
    if (name.size() >= sizeof buf)
        return "/";
    memcpy(buf, name.c_str(), name.size() + 1);
    clean_path(buf, 0);
    return buf;
}

std::string encode_list(const std::vector<item> &items, bool id_lists, bool with_meta = true)
{
    enc e;
    for (const item &it : items)
        encode_entry(e, it, with_meta);
    encode_list_end(e, id_lists);
    return e.out;
}

// Learns a list's order from the program's own reader, run as for a whole
// list (so with the id lists, and keeping no directory index of its own).
void learn_order(served &s, sent_list &l)
{
    // The order depends on the names alone: no ACL or xattr data here, so
    // that the attacks on them do not stop us from learning it.
    std::string bytes = encode_list(l.items, true, false);
    const int save_inc = incremental_mode, save_acls = opt.preserve_acls, save_xattrs = opt.preserve_xattrs;
    incremental_mode = 0;
    settings_rw().preserve_acls = settings_rw().preserve_xattrs = 0;
    flist_reset_coding();
    file_list *list = nullptr;
    int err = recv_file_list_from_buffer((const unsigned char *)bytes.data(), bytes.size(), &list, nullptr);
    incremental_mode = save_inc;
    settings_rw().preserve_acls = save_acls;
    settings_rw().preserve_xattrs = save_xattrs;
    flist_reset_coding();
    note("list of %zu entries from index %d, own decode %d", l.items.size(), l.ndx_start, err);
    if (!list)
        return;
    char buf[MAXPATHLEN];
    for (int i = 0; i < list->used; i++) {
        const file_entry *f = list->sorted[i];
        l.order.push_back(f->basename[0] ? f_name(f, buf) : "");
        if (f_is_dir(f))
            s.dir_numbers.push_back(l.order.back());
    }
    file_list_release(list);
}

int dir_number(const served &s, const std::string &name)
{
    for (size_t i = 0; i < s.dir_numbers.size(); i++)
        if (s.dir_numbers[i] == name)
            return (int)i;
    note("no directory %s to announce a list for", name.c_str());
    done(1);
}

// Every directory list at once, then the end of the lists.
void send_dir_lists(int f_out, served &s)
{
    if (is("inc-dir-range")) {
        // A list for a directory the client never heard of.
        write_ndx(f_out, NDX_FLIST_OFFSET - 9999);
        note("list announced for directory 9999");
    }
    for (dir_list &d : inc_later_lists()) {
        const int start = s.lists.back().ndx_start + (int)s.lists.back().items.size() + 1;
        const int num = dir_number(s, d.dir);
        sent_list &l = s.lists.emplace_back();
        l.dir = d.dir;
        l.items = std::move(d.items);
        l.ndx_start = start;
        learn_order(s, l);
        write_ndx(f_out, NDX_FLIST_OFFSET - num);
        std::string bytes = encode_list(l.items, false);
        write_buf(f_out, bytes.data(), bytes.size());
        note("list for directory %d (%s)", num, l.dir.c_str());
    }
    write_ndx(f_out, NDX_FLIST_EOF);
    if (is("inc-after-eof")) {
        // One more list after the end of the lists.
        write_ndx(f_out, NDX_FLIST_OFFSET - dir_number(s, "d"));
        std::string bytes = encode_list({reg("d/late", "PWNED\n")}, false);
        write_buf(f_out, bytes.data(), bytes.size());
        note("list for d after the end of the lists");
    }
}

served serve_list(int f_out)
{
    served s;
    sent_list &first = s.lists.emplace_back();
    first.items = incremental_mode ? inc_first_list() : pull_tree();
    first.ndx_start = incremental_mode ? 1 : 0;
    learn_order(s, first);
    std::string bytes = encode_list(first.items, !incremental_mode);

    if (is("noop-flood")) {
        std::string noop = frame_header(TAG_NOOP, 0);
        std::string burst;
        for (int i = 0; i < 65536; i++)
            burst += noop;
        for (int i = 0; i < 16; i++)
            raw(burst);
        note("sent %d keep-alives", 16 * 65536);
    }
    if (is("msg-overflow")) {
        raw(frame_header(TAG_INFO, 0xFFFFFF) + std::string(5000, 'x'));
        pause();
    }
    if (is("bad-tag")) {
        raw(frame_header(50, 4) + "abcd");
        pause();
    }
    if (is("stall-mid-frame") || is("die-mid-frame")) {
        raw(frame_header(TAG_DATA, 1000) + std::string(10, '\1'));
        note("stopped in the middle of a frame");
        if (is("die-mid-frame"))
            done(0);
        for (;;)
            pause();
    }
    if (is("endless-list")) {
        // Entries that never end: each name differs, nothing repeats.
        flush_output(1);
        uint64_t n = 0;
        for (;;) {
            enc b;
            for (int i = 0; i < 4096; i++, n++) {
                char name[64];
                snprintf(name, sizeof name, "f%012llu", (unsigned long long)n);
                encode_entry(b, reg(name, ""));
            }
            write_buf(f_out, b.out.data(), b.out.size());
        }
    }
    if (is("endless-names")) {
        // The entries, their end, and then user names that never end.
        enc b;
        for (const item &it : first.items)
            encode_entry(b, it);
        b.byte(0);
        write_buf(f_out, b.out.data(), b.out.size());
        for (int32_t id = 1;; id++) {
            enc n;
            n.varint(id);
            n.byte(8);
            n.bytes("username");
            write_buf(f_out, n.out.data(), n.out.size());
        }
    }
    write_buf(f_out, bytes.data(), bytes.size());
    if (incremental_mode)
        send_dir_lists(f_out, s);
    flush_output(1);
    return s;
}

const item *find_item(const sent_list &l, const std::string &name)
{
    for (const item &it : l.items)
        if (cleaned(it.name) == name)
            return &it;
    return nullptr;
}

const item *item_for(const served &s, int ndx)
{
    for (const sent_list &l : s.lists) {
        int i = ndx - l.ndx_start;
        if (i >= 0 && i < (int)l.order.size())
            return l.order[i].empty() ? nullptr : find_item(l, l.order[i]);
    }
    return nullptr;
}

int ndx_of(const served &s, const char *name)
{
    for (const sent_list &l : s.lists)
        for (size_t i = 0; i < l.order.size(); i++)
            if (l.order[i] == name)
                return l.ndx_start + (int)i;
    return -1;
}

void send_file_sum(int f_out, const std::string &data, bool corrupt)
{
    char sum[SUM_DIGEST_LEN];
    xfer_sum_begin(opt.csum_seed);
    xfer_sum_update(data.data(), (int32_t)data.size());
    xfer_sum_finish(sum);
    if (corrupt)
        sum[0] ^= 0x55;
    write_buf(f_out, sum, SUM_DIGEST_LEN);
}

void send_literal(int f_out, const std::string &data)
{
    for (size_t off = 0; off < data.size(); off += 32768) {
        size_t n = std::min<size_t>(32768, data.size() - off);
        write_int(f_out, (int32_t)n);
        write_buf(f_out, data.data() + off, n);
    }
}

void send_header(int f_out, int ndx, int iflags, int type = -1, const std::string *xname = nullptr)
{
    if (type >= 0)
        iflags |= IT_BASIS_TYPE_FOLLOWS;
    if (xname)
        iflags |= IT_XNAME_FOLLOWS;
    write_ndx(f_out, ndx);
    write_shortint(f_out, (unsigned short)iflags);
    if (type >= 0)
        write_byte(f_out, (unsigned char)type);
    if (xname)
        write_vstring(f_out, xname->data(), (int)xname->size());
}

void send_zero_head(int f_out)
{
    sum_head h;
    send_sum_head(f_out, &h);
}

// A whole file: header, empty signature, literal data, checksum.
void send_whole(int f_out, int ndx, const std::string &data, bool corrupt = false)
{
    send_header(f_out, ndx, IT_TRANSFER);
    send_zero_head(f_out);
    send_literal(f_out, data);
    write_int(f_out, 0);
    send_file_sum(f_out, data, corrupt);
}

// A plain answer: header, the generator's signature echoed, literal data.
void send_answer(int f_out, int ndx, const sum_head *head, const std::string &data)
{
    send_header(f_out, ndx, IT_TRANSFER);
    send_sum_head(f_out, head);
    send_literal(f_out, data);
    write_int(f_out, 0);
    send_file_sum(f_out, data, false);
    flush_output(1);
}

// The pull side: a sender that answers the generator's requests.
[[noreturn]] void run_pull(int f_in, int f_out)
{
    served s = serve_list(f_out);
    if (is("nosend-range")) {
        send_message_int(TAG_NO_SEND, 99999);
        flush_output(1);
    }
    if (is("success-to-receiver")) {
        send_message_int(TAG_SUCCESS, 0);
        flush_output(1);
    }
    if (is("unsolicited")) {
        // Data for a file that is up to date and was never asked for.
        int v = ndx_of(s, "victim");
        note("unsolicited data for %d", v);
        send_whole(f_out, v, "PWNED\n");
        flush_output(1);
    }
    if (is("range-ndx")) {
        send_whole(f_out, 100000, "PWNED\n");
        flush_output(1);
    }
    if (is("dir-transfer")) {
        send_whole(f_out, ndx_of(s, "d"), "PWNED\n");
        flush_output(1);
    }

    // Each list but the last is acknowledged with a marker of its own; the
    // last one's marker also ends phase 0.
    int list_acks = (int)s.lists.size() - 1;
    int held = -1; // inc-dir-symlink-race: the request whose answer waits
    sum_head_ptr held_head;
    int phase = 0;
    for (;;) {
        int ndx = read_ndx(f_in);
        if (ndx == NDX_DONE && list_acks > 0) {
            list_acks--;
            write_ndx(f_out, NDX_DONE);
            flush_output(1);
            continue;
        }
        if (ndx == NDX_DONE) {
            if (++phase > 2)
                break;
            write_ndx(f_out, NDX_DONE);
            flush_output(1);
            continue;
        }
        int iflags = read_shortint(f_in);
        int type = (iflags & IT_BASIS_TYPE_FOLLOWS) ? read_byte(f_in) : -1;
        char xname[4096];
        std::string xn;
        if (iflags & IT_XNAME_FOLLOWS) {
            int n = read_vstring(f_in, xname, sizeof xname);
            xn.assign(xname, n < 0 ? 0 : n);
        }
        note("request %d iflags %x phase %d", ndx, iflags, phase);
        const item *it = item_for(s, ndx);
        std::vector<int> asked; // xattr numbers whose values the generator wants
        if (opt.preserve_xattrs && (iflags & IT_REPORT_XATTR)) {
            for (int num = 0, d; (d = read_varint(f_in)) != 0;)
                asked.push_back(num += d);
            note("%zu xattr values asked for", asked.size());
        }
        if (!asked.empty() && it && it->name == "a") {
            // Answer with the values, honestly or not, then the file.
            send_header(f_out, ndx, IT_TRANSFER | IT_REPORT_XATTR);
            if (is("xattr-bad-number")) {
                write_varint(f_out, 5);
                write_varint(f_out, 1);
                write_byte(f_out, 'x');
            } else if (is("xattr-huge-request-value")) {
                write_varint(f_out, asked[0]);
                write_varint(f_out, 0x7fffffff);
            } else {
                write_varint(f_out, asked[0]);
                write_varint(f_out, (int32_t)long_value().size());
                write_buf(f_out, long_value().data(), long_value().size());
            }
            write_byte(f_out, 0);
            sum_head_ptr head(receive_sums(f_in));
            send_sum_head(f_out, head.get());
            send_literal(f_out, it->content);
            write_int(f_out, 0);
            send_file_sum(f_out, it->content, false);
            flush_output(1);
            continue;
        }
        if (!(iflags & IT_TRANSFER)) {
            send_header(f_out, ndx, iflags & ~(IT_BASIS_TYPE_FOLLOWS | IT_XNAME_FOLLOWS), type,
                        (iflags & IT_XNAME_FOLLOWS) ? &xn : nullptr);
            if (opt.preserve_xattrs && (iflags & IT_REPORT_XATTR))
                write_byte(f_out, 0); // no values: none was asked for
            if (held >= 0 && it && S_ISLNK(it->mode) && it->name == "d") {
                // The generator reports the symlink it made: now the data.
                note("symlink d made; answering %d", held);
                send_answer(f_out, held, held_head.get(), "PWNED\n");
                held = -1;
            }
            continue;
        }
        sum_head_ptr head(receive_sums(f_in));
        if (is("inc-dir-symlink-race") && it && it->name == "d/secret") {
            held = ndx;
            held_head = std::move(head);
            continue;
        }
        std::string data = it && S_ISREG(it->mode) ? it->content : std::string("?");
        if (it && (is("huge-literal")) && it->name == "d/b")
            data = pattern(10 << 20, 3);
        bool victim = it && it->name == "victim";

        if (victim && is("basis-swap")) {
            // Claim a fuzzy basis that lies outside the destination and
            // copy its first block.
            std::string x = "../" + std::string(strrchr(outside.c_str(), '/') + 1) + "/secret";
            send_header(f_out, ndx, IT_TRANSFER, BT_FUZZY, &x);
            sum_head h;
            h.count = 1;
            h.blength = 700;
            h.s2length = 2;
            send_sum_head(f_out, &h);
            write_int(f_out, -1);
            write_int(f_out, 0);
            char junk[SUM_DIGEST_LEN] = {};
            write_buf(f_out, junk, SUM_DIGEST_LEN);
            flush_output(1);
            continue;
        }
        if (victim && is("bad-basis-dir")) {
            send_header(f_out, ndx, IT_TRANSFER, 5);
            send_sum_head(f_out, head.get());
            write_int(f_out, 0);
            send_file_sum(f_out, "", false);
            continue;
        }
        if (victim && is("block-range")) {
            send_header(f_out, ndx, IT_TRANSFER);
            send_sum_head(f_out, head.get());
            note("basis has %d blocks; referring to block %d", head->count, head->count + 3);
            write_int(f_out, -(head->count + 3) - 1);
            write_int(f_out, 0);
            send_file_sum(f_out, "", false);
            continue;
        }
        if (victim && is("bad-sumhead")) {
            send_header(f_out, ndx, IT_TRANSFER);
            write_int(f_out, 1);
            write_int(f_out, 200000); // block length over the limit
            write_int(f_out, 2);
            write_int(f_out, 0);
            continue;
        }
        if (it && it->name == "a" && is("zlib-garbage")) {
            send_header(f_out, ndx, IT_TRANSFER);
            send_sum_head(f_out, head.get());
            std::string g = {(char)0x40, (char)32};
            g += pattern(32, 9);
            write_buf(f_out, g.data(), g.size());
            write_byte(f_out, 0);
            send_file_sum(f_out, "", false);
            continue;
        }
        if (it && it->name == "a" && is("unsolicited-twice")) {
            // Answer the request, then answer it again unasked.
            send_whole(f_out, ndx, data);
            send_whole(f_out, ndx, "PWNED\n");
            flush_output(1);
            continue;
        }

        bool corrupt = is("bad-checksum");
        send_header(f_out, ndx, IT_TRANSFER);
        send_sum_head(f_out, head.get());
        if (is("noop-flood")) {
            flush_output(1);
            std::string burst;
            for (int i = 0; i < 4096; i++)
                burst += frame_header(TAG_NOOP, 0);
            raw(burst);
        }
        if (is("huge-literal")) {
            // The file's data in single data frames of the largest size.
            flush_output(1);
            std::string body;
            for (size_t off = 0; off < data.size(); off += 32768) {
                size_t n = std::min<size_t>(32768, data.size() - off);
                enc e;
                e.i32((int32_t)n);
                body += e.out;
                body.append(data, off, n);
            }
            for (size_t off = 0; off < body.size(); off += 0xFFFFFF) {
                size_t n = std::min<size_t>(0xFFFFFF, body.size() - off);
                raw(frame_header(TAG_DATA, (uint32_t)n) + body.substr(off, n));
            }
        } else {
            send_literal(f_out, data);
        }
        write_int(f_out, 0);
        send_file_sum(f_out, data, corrupt);
        flush_output(1);
    }
    write_ndx(f_out, NDX_DONE);
    // Statistics: read, written, total size, build and transfer times.
    for (int i = 0; i < 5; i++)
        write_varlong(f_out, 0, 3);
    flush_output(1);
    int32_t bye = read_ndx(f_in);
    note("goodbye %d", bye);
    done(0);
}

// ---------------------------------------------------------------------------
// The push side: generator and receiver in one process.

// Reads one echoed file (header already read) and returns its data.
std::string read_echoed_file(int f_in)
{
    sum_head h;
    recv_sum_head(f_in, &h);
    std::string data;
    for (;;) {
        int32_t t = read_int(f_in);
        if (t == 0)
            break;
        if (t < 0) {
            note("unexpected block reference");
            done(1);
        }
        std::string piece((size_t)t, '\0');
        read_buf(f_in, piece.data(), (size_t)t);
        data += piece;
    }
    char sum[SUM_DIGEST_LEN];
    read_buf(f_in, sum, SUM_DIGEST_LEN);
    return data;
}

int read_echo(int f_in, int *iflags)
{
    int ndx = read_ndx(f_in);
    if (ndx >= 0) {
        *iflags = read_shortint(f_in);
        if (*iflags & IT_BASIS_TYPE_FOLLOWS)
            read_byte(f_in);
        if (*iflags & IT_XNAME_FOLLOWS) {
            char buf[4096];
            read_vstring(f_in, buf, sizeof buf);
        }
    }
    return ndx;
}

void store(const char *dest, const char *name, const std::string &data)
{
    std::string path = std::string(dest) + "/" + name;
    for (size_t p = path.find('/', strlen(dest) + 1); p != std::string::npos; p = path.find('/', p + 1))
        mkdir(path.substr(0, p).c_str(), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        if (write(fd, data.data(), data.size()) < 0)
            note("write %s failed", path.c_str());
        close(fd);
    }
}

[[noreturn]] void run_push(int f_in, int f_out, const char *dest)
{
    file_list *list = recv_file_list(f_in);
    note("received %d entries", list->used);
    std::vector<int> files;
    for (int i = 0; i < list->used; i++) {
        file_entry *f = list->files[i];
        if (f && f->basename[0] && f_is_reg(f))
            files.push_back(list->ndx_start + i);
    }
    if (dest)
        mkdir(dest, 0755);

    auto request = [&](int ndx, const sum_head *h) {
        write_ndx(f_out, ndx);
        write_shortint(f_out, IT_TRANSFER);
        send_sum_head(f_out, h);
        flush_output(1);
    };
    auto fetch = [&](int ndx) {
        int iflags = 0;
        int got = read_echo(f_in, &iflags);
        if (got != ndx) {
            note("echo %d for request %d", got, ndx);
            done(1);
        }
        std::string data = read_echoed_file(f_in);
        file_list *l = flist_for_ndx(ndx);
        char buf[MAXPATHLEN];
        if (dest && l)
            store(dest, f_name(l->files[ndx - l->ndx_start], buf), data);
        return data;
    };

    if (is("request-range")) {
        request(99999, nullptr);
        pause();
    }
    if (is("xattr-request") && !files.empty()) {
        // The values of an attribute the file does not have.
        write_ndx(f_out, files[0]);
        write_shortint(f_out, IT_TRANSFER | IT_REPORT_XATTR);
        write_varint(f_out, 7);
        write_byte(f_out, 0);
        send_sum_head(f_out, nullptr);
        flush_output(1);
        pause();
    }
    if (is("request-dir")) {
        for (int i = 0; i < list->used; i++) {
            if (list->files[i] && f_is_dir(list->files[i])) {
                request(list->ndx_start + i, nullptr);
                break;
            }
        }
        pause();
    }
    if (is("sumhead-huge")) {
        // A signature that announces two billion blocks and then stalls.
        write_ndx(f_out, files.at(0));
        write_shortint(f_out, IT_TRANSFER);
        write_int(f_out, 0x7fffffff);
        write_int(f_out, 700);
        write_int(f_out, 2);
        write_int(f_out, 0);
        for (int i = 0; i < 1000; i++) {
            write_int(f_out, i);
            write_shortint(f_out, 0);
        }
        flush_output(1);
        note("announced 2^31-1 blocks");
        if (getenv("MALPEER_STALL"))
            for (;;)
                pause();
        done(0);
    }

    int first = files.empty() ? -1 : files[0];
    if (is("success-early") && first >= 0) {
        // Success for a file before it was even asked for, then the
        // request: the sender sees the notice first.
        send_message_int(TAG_SUCCESS, first);
        flush_output(1);
        write_ndx(f_out, first);
        write_shortint(f_out, IT_TRANSFER);
        send_sum_head(f_out, nullptr);
        flush_output(1);
        fetch(first);
        files.erase(files.begin());
    }
    if (is("success-range")) {
        send_message_int(TAG_SUCCESS, 99999);
        flush_output(1);
    }

    for (size_t k = 0; k < files.size(); k++) {
        int ndx = files[k];
        if (is("success-unsent") && k > 0)
            break; // only the first file is sent
        request(ndx, nullptr);
        fetch(ndx);
        if (opt.remove_source_files)
            send_message_int(TAG_SUCCESS, ndx);
        flush_output(1);
    }
    if (is("success-unsent")) {
        // Claim success for every index, sent or not, directories included.
        for (int i = 0; i < list->used; i++)
            send_message_int(TAG_SUCCESS, list->ndx_start + i);
        flush_output(1);
    }

    // Three phase ends; the sender echoes two and ends with a third.
    for (int p = 0; p < 3; p++) {
        write_ndx(f_out, NDX_DONE);
        flush_output(1);
        int iflags;
        int got = read_echo(f_in, &iflags);
        note("phase end %d: echo %d", p, got);
    }
    write_ndx(f_out, NDX_DONE); // goodbye
    done(0);
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *o = getenv("MALPEER_OUTSIDE"))
        outside = o;
    if (const char *l = getenv("MALPEER_LOG"))
        logf = fopen(l, "a");
    int server_at = -1;
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "--attack=", 9))
            attack = argv[i] + 9;
        else if (!strcmp(argv[i], "--server") && server_at < 0)
            server_at = i;
    }
    if (server_at < 0) {
        fprintf(stderr, "malpeer: no --server in the command\n");
        return 1;
    }
    std::vector<const char *> args;
    args.push_back("tavro");
    for (int i = server_at; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    int ac = (int)args.size() - 1;
    const char **av = args.data();

    // When the client gives up (the point of most attacks), leave quietly:
    // the client's own exit code is the one under test, and a client takes
    // its remote shell's code when that is higher.
    set_exit_interceptor([](int code) {
        note("stream ended (%d)", code);
        _exit(0);
    });
    set_message_router(rwrite);
    msg_route.msg_pipe_open = [] { return false; };
    meta_install_hooks();
    msg_route.send_message = send_message;
    signal(SIGPIPE, SIG_IGN);
    umask(0);
    if (!parse_arguments(&ac, &av)) {
        report_option_error();
        return 1;
    }
    if (!inc_attack())
        settings_rw().allow_inc_recursive = 0;
    note("start: %s, %d args left", proc.am_sender ? "pull (we send)" : "push (we receive)", ac);

    set_nonblocking(STDIN_FILENO);
    set_nonblocking(STDOUT_FILENO);
    start_connection(STDIN_FILENO, STDOUT_FILENO);
    if (opt.proto_version != 30) {
        note("only protocol 30 is played");
        return 1;
    }
    if (inc_attack() && !(incremental_mode && proc.am_sender)) {
        note("the inc- attacks need a pull with incremental recursion");
        return 1;
    }
    io_start_mux_out();
    io_start_mux_in();
    recv_rules(STDIN_FILENO);
    if (proc.am_sender)
        run_pull(STDIN_FILENO, STDOUT_FILENO);
    run_push(STDIN_FILENO, STDOUT_FILENO, ac > 1 ? av[1] : nullptr);
}
