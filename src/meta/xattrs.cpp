/*
 * Handles extended attributes as name-sorted sets. tavro_xal_get reads a path's handled
 * attributes, replaces values longer than MAX_FULL_DATUM with a digest when abbreviation is on,
 * and numbers the attributes from 1. Each side keeps set_list. The sender sends index+1 for a set
 * it has already sent, found through set_index by content hash, or 0 followed by the whole set;
 * the receiver appends each new set it reads, so k names its set k-1. xattr_diff marks the
 * digested values the destination lacks, the item's request asks for them by number, and
 * recv_xattr_request fills them in. tavro_xal_set then writes differing values and removes extra
 * ones. The fake-super part keeps mode, device and owners in the XSTAT_NAME attribute.
 */
#include "meta/xattrs.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "delta/checksum.h"
#include "flist/flist.h"
#include "wire/coder.h"
#include "support/exit.h"
#include "support/process.h"
#include "meta/meta_int.h"
#include "meta/sysmeta.h"
#include "support/settings.h"
#include "output/log.h"
#include "support/fsops.h"
#include "support/pool.h"
#include "support/util.h"
#include "wire/io.h"

using namespace meta_detail;

namespace {

// Limits on what a peer may announce for one set: the kernel lists at most
// 64 KiB of names per file, each at least one character and a terminator.
constexpr int MAX_SET_ITEMS = (int)(XATTR_LIST_LIMIT / 2);

// Every distinct set sent (sender) or received (receiving side), and on the
// sender an index of them by content so that a new file's set is found
// without comparing it with every set before it.
std::vector<xattr_set> set_list;
// Maps a set_hash value to every index that has it. Different sets can share a hash, so find_set
// still compares contents.
std::unordered_multimap<uint64_t, int> set_index;

// The names buffer of get_xattr_names, grown as needed and reused.
std::vector<char> names_buf(1024);

// A negative is_root is the fake-super state. The other tests in this file use <= 0 and < 1 for a
// receiver without root.
bool fake_super()
{
    return proc.is_root < 0;
}

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

uint64_t fnv(uint64_t h, const void *p, size_t n)
{
    auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

// The name is hashed with its terminator, so name "ab" with value "c" and name "a" with value "bc"
// hash differently. datum_len is included, so a digest hashes together with the full length it
// stands for. Element order matters.
uint64_t set_hash(const xattr_set &set)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (const tavro_xa &xa : set) {
        h = fnv(h, xa.name.data(), xa.name.size() + 1);
        h = fnv(h, &xa.datum_len, sizeof xa.datum_len);
        h = fnv(h, xa.datum.data(), xa.datum.size());
    }
    return h;
}

// Same names and values (a digest stands for its value).
bool same_sets(const xattr_set &a, const xattr_set &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].name != b[i].name || a[i].datum_len != b[i].datum_len || a[i].datum != b[i].datum)
            return false;
    }
    return true;
}

// Returns the lowest index among the sets whose contents match, or -1 when none does.
int find_set(const xattr_set &set, uint64_t h)
{
    auto [lo, hi] = set_index.equal_range(h);
    int found = -1;
    for (auto it = lo; it != hi; ++it) {
        if (same_sets(set_list[it->second], set) && (found < 0 || it->second < found))
            found = it->second;
    }
    return found;
}

// Takes the set by move, so the caller's set is consumed, and records its hash for later lookups.
int add_set(xattr_set &&set, uint64_t h)
{
    set_list.push_back(std::move(set));
    int ndx = (int)set_list.size() - 1;
    set_index.emplace(h, ndx);
    return ndx;
}

bool by_name(const tavro_xa &a, const tavro_xa &b)
{
    return a.name < b.name;
}

// Two values of one name compare equal, whichever of them is a digest.
bool same_value(const tavro_xa &want, const tavro_xa &have)
{
    if (want.datum_len != have.datum_len)
        return false;
    if (want.abbrev == have.abbrev)
        return want.datum == have.datum;
    char d[XATTR_DIGEST_LEN];
    const tavro_xa &full = want.abbrev ? have : want;
    const tavro_xa &digest = want.abbrev ? want : have;
    xattr_digest(full.datum.data(), full.datum.size(), d);
    return digest.datum.size() == XATTR_DIGEST_LEN && memcmp(d, digest.datum.data(), XATTR_DIGEST_LEN) == 0;
}

// Binary search, so set must be sorted by name, as tavro_xal_get and receive_xattr leave it.
const tavro_xa *find_name(const xattr_set &set, const std::string &name)
{
    auto it = std::lower_bound(set.begin(), set.end(), name,
                               [](const tavro_xa &xa, const std::string &n) { return xa.name < n; });
    return it != set.end() && it->name == name ? &*it : nullptr;
}

// The search is linear because a received set keeps the peer's numbers i+1 even after dropping
// names and re-sorting. The numbers here can therefore have gaps and be out of order.
tavro_xa *find_num(xattr_set &set, int64_t num)
{
    for (tavro_xa &xa : set) {
        if (xa.num == num)
            return &xa;
    }
    return nullptr;
}

// Estimates what a kept set costs for charge(): the vector itself, each element's struct, and the
// bytes of its name and value.
size_t set_bytes(const xattr_set &set)
{
    size_t n = sizeof(xattr_set);
    for (const tavro_xa &xa : set)
        n += sizeof xa + xa.name.size() + xa.datum.size();
    return n;
}

[[noreturn]] void corrupt_stat_record(const char *path, const char *text)
{
    emit_msg(MC_ERROR, "Corrupt %s xattr attached to %s: \"%s\"\n", XSTAT_NAME, full_fname(path), text);
    exit_cleanup(XC_FILEIO);
}

} // namespace

// ---------------------------------------------------------------------------
// Names.

bool is_internal_xattr(const char *name)
{
    // The length check keeps name[TAVRO_XATTR_PREFIX_LEN] inside the string. An internal name is
    // the prefix followed directly by '%'.
    return strlen(name) > TAVRO_XATTR_PREFIX_LEN && name[TAVRO_XATTR_PREFIX_LEN] == '%' &&
           starts_with(name, TAVRO_XATTR_PREFIX);
}

bool xattr_name_handled(const char *name)
{
    // An unprivileged receiver can only hold user attributes, and a
    // fake-super one keeps everything else under "user.tavro." itself.
    if (!proc.am_sender && proc.is_root <= 0)
        return starts_with(name, "user.");
    // ACLs are not attributes here: they have their own code.
    return !starts_with(name, "system.");
}

// ---------------------------------------------------------------------------
// Reading.

ssize_t get_xattr_names(const char *path, const char **names)
{
    // ERANGE means the buffer was too small. The size is then asked with a null buffer, the buffer
    // grows to that plus 1024, and the list is read again. The loop repeats if the list still
    // outgrows the buffer. ENOTSUP counts as no attributes and returns 0.
    for (;;) {
        ssize_t n = sys_llistxattr(path, names_buf.data(), names_buf.size());
        if (n >= 0) {
            *names = names_buf.data();
            return n;
        }
        if (errno == ENOTSUP) {
            *names = names_buf.data();
            return 0;
        }
        if (errno != ERANGE) {
            emit_sys_msg(MC_ERROR_XFER, errno, "get_xattr_names: llistxattr(\"%s\",%.0f) failed",
                         full_fname(path), (double)names_buf.size());
            return -1;
        }
        ssize_t need = sys_llistxattr(path, nullptr, 0);
        if (need < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "get_xattr_names: llistxattr(\"%s\",%.0f) failed",
                         full_fname(path), 0.0);
            return -1;
        }
        names_buf.assign((size_t)need + 1024, '\0');
    }
}

std::unique_ptr<char[]> get_xattr_data(const char *path, const char *name, size_t *len, bool quiet_if_missing)
{
    // Most values are short: one call reads them; longer ones are sized first.
    char small[1024];
    ssize_t got = sys_lgetxattr(path, name, small, sizeof small);
    if (got >= 0) {
        // One byte extra so the value ends in a NUL; *len does not count it.
        std::unique_ptr<char[]> buf(new (std::nothrow) char[(size_t)got + 1]);
        if (!buf)
            out_of_memory("get_xattr_data");
        memcpy(buf.get(), small, (size_t)got);
        buf[got] = '\0';
        *len = (size_t)got;
        return buf;
    }
    // Only ERANGE leads to a sizing call; any other error returns null. quiet_if_missing
    // suppresses the message for every such error, not only for a missing name.
    ssize_t size = errno == ERANGE ? sys_lgetxattr(path, name, nullptr, 0) : -1;
    if (size < 0) {
        if (errno != ENOTSUP && !quiet_if_missing)
            emit_sys_msg(MC_ERROR_XFER, errno, "get_xattr_data: lgetxattr(\"%s\",\"%s\",0) failed",
                         full_fname(path), name);
        return nullptr;
    }
    // A value larger than the kernel limit ends the run instead of being allocated.
    if ((size_t)size > XATTR_VALUE_LIMIT)
        overflow_exit("get_xattr_data");
    std::unique_ptr<char[]> buf(new (std::nothrow) char[(size_t)size + 1]);
    if (!buf)
        out_of_memory("get_xattr_data");
    if (size) {
        ssize_t got = sys_lgetxattr(path, name, buf.get(), (size_t)size);
        if (got < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "get_xattr_data: lgetxattr(\"%s\",\"%s\",%ld) failed",
                         full_fname(path), name, (long)size);
            return nullptr;
        }
        // If the size changed between the sizing call and the read, the read counts as failed.
        if (got != size) {
            emit_msg(MC_ERROR_XFER, "get_xattr_data: lgetxattr(\"%s\",\"%s\",%ld) returned %ld\n",
                     full_fname(path), name, (long)size, (long)got);
            return nullptr;
        }
    }
    buf[size] = '\0';
    *len = (size_t)size;
    return buf;
}

void xattr_digest(const char *value, size_t len, char *out)
{
    // Digests use the transfer checksum seeded with csum_seed. same_value and tavro_xal_set
    // compare digests made by this same function.
    xfer_sum_begin(opt.csum_seed);
    xfer_sum_update(value, (int32_t)len);
    xfer_sum_finish(out);
}

int tavro_xal_get(const char *path, xattr_set &set)
{
    set.clear();
    const char *names;
    ssize_t total = get_xattr_names(path, &names);
    if (total < 0)
        return -1;
    // Walks the NUL-separated name list. Empty names and names this side does not handle are
    // skipped.
    for (const char *name = names; name < names + total; name += strlen(name) + 1) {
        if (!*name || !xattr_name_handled(name))
            continue;
        if (is_internal_xattr(name)) {
            // Our own records travel only when asked for (-XX), and never
            // as plain attributes of a fake-super tree.
            if (proc.am_sender && opt.preserve_xattrs < 2)
                continue;
            if (fake_super() &&
                (!strcmp(name, XSTAT_NAME) || !strcmp(name, XACC_ACL_NAME) || !strcmp(name, XDEF_ACL_NAME)))
                continue;
        }
        size_t len;
        std::unique_ptr<char[]> value = get_xattr_data(path, name, &len, false);
        // If one value cannot be read, the whole set fails and is left empty.
        if (!value) {
            set.clear();
            return -1;
        }
        tavro_xa &xa = set.emplace_back();
        xa.name = name;
        xa.datum_len = (uint32_t)len;
        // A long value keeps only its digest, while datum_len still holds the full length.
        // same_value and the receiver's digest sizing both depend on that.
        if (len > MAX_FULL_DATUM && abbreviation_on()) {
            char d[XATTR_DIGEST_LEN];
            xattr_digest(value.get(), len, d);
            xa.datum.assign(d, XATTR_DIGEST_LEN);
            xa.abbrev = true;
        } else {
            xa.datum.assign(value.get(), len);
        }
    }
    // Sorting by name and then numbering from 1 gives the numbers that requests refer to, and it
    // is the order find_name needs.
    std::sort(set.begin(), set.end(), by_name);
    for (size_t i = 0; i < set.size(); i++)
        set[i].num = (int32_t)i + 1;
    return 0;
}

// ---------------------------------------------------------------------------
// The wire.

int send_xattr(wire_writer &w, xattr_set &set)
{
    // Sends ndx+1. The first set ever sent goes out as 0 plus its contents and becomes index 0; a
    // later equal set sends only 1. A set that was found is not moved, so the caller keeps it.
    uint64_t h = set_hash(set);
    int ndx = find_set(set, h);
    w.varint(ndx + 1);
    if (ndx >= 0)
        return ndx;
    // For each attribute: the name length with its terminator, the full value length, the name
    // bytes, and then the stored datum, which is only the digest for a long value.
    w.varint((int32_t)set.size());
    for (const tavro_xa &xa : set) {
        const char *name = xa.name.c_str();
        // A fake-super tree keeps other namespaces under our prefix; they
        // go out as what they stand for.
        if (fake_super() && starts_with(name, TAVRO_XATTR_PREFIX) && name[TAVRO_XATTR_PREFIX_LEN] != '%')
            name += TAVRO_XATTR_PREFIX_LEN;
        size_t name_len = strlen(name) + 1;
        w.varint((int32_t)name_len);
        w.varint((int32_t)xa.datum_len);
        w.bytes(name, name_len);
        w.bytes(xa.datum.data(), xa.datum.size());
    }
    return add_set(std::move(set), h);
}

namespace {

// One attribute of a new set from the peer; false when it must be refused.
bool read_one_xa(wire_reader &r, tavro_xa &xa, size_t *names_total, const file_entry *file)
{
    int32_t name_len = r.varint();
    int32_t datum_len = r.varint();
    if (r.error())
        return false;
    // name_len counts the terminator, so 2 is a one-character name. names_total adds up across the
    // whole set and is checked against the list limit, just as the kernel limits one file's list.
    if (name_len < 2 || (size_t)name_len > XATTR_NAME_LIMIT + 1 || datum_len < 0 ||
        (size_t)datum_len > XATTR_VALUE_LIMIT || (*names_total += (size_t)name_len) > XATTR_LIST_LIMIT) {
        r.fail(FLR_BAD_META, XC_STREAMIO,
               "receive_xattr: invalid name length %d or value length %d for %s [%s]\n", name_len, datum_len,
               entry_name(file), role_name());
        return false;
    }
    char name[XATTR_NAME_LIMIT + 2];
    r.bytes(name, (size_t)name_len);
    if (r.error())
        return false;
    // The name's single NUL must be its last byte. For example, name_len 5 needs four non-NUL
    // characters and then a NUL.
    if (name[name_len - 1] != '\0' || strlen(name) != (size_t)name_len - 1) {
        r.fail(FLR_BAD_META, XC_STREAMIO, "receive_xattr: malformed attribute name for %s [%s]\n",
               entry_name(file), role_name());
        return false;
    }
    xa.name.assign(name, (size_t)name_len - 1);
    xa.datum_len = (uint32_t)datum_len;
    // Whether the datum is a digest is not sent. It follows from the announced length in the same
    // way the sender decided it, so only the digest's bytes are read for a long value.
    xa.abbrev = (size_t)datum_len > MAX_FULL_DATUM && abbreviation_on();
    xa.datum.resize(xa.abbrev ? XATTR_DIGEST_LEN : (size_t)datum_len);
    r.bytes(xa.datum.data(), xa.datum.size());
    return !r.error();
}

// Whether this receiver keeps the attribute, under which name.
bool keep_received_name(std::string &name)
{
    // A receiver without root keeps user. names unchanged. In fake-super mode it keeps other names
    // too, by putting the prefix in front (a peer's trusted.x is stored under the prefix), and
    // send_xattr strips the prefix again. Root keeps every name that xattr_name_handled accepts.
    // Internal names are dropped unless -XX is given.
    if (proc.is_root < 1) {
        if (!starts_with(name.c_str(), "user.")) {
            if (!fake_super())
                return false;
            name.insert(0, TAVRO_XATTR_PREFIX);
        }
    } else if (!xattr_name_handled(name.c_str())) {
        return false;
    }
    return !(is_internal_xattr(name.c_str()) && opt.preserve_xattrs < 2);
}

} // namespace

int receive_xattr(wire_reader &r, file_entry *file)
{
    int32_t k = r.varint();
    if (r.error())
        return r.error();
    // k equal to the list size names the newest set, index size-1. Anything larger, or negative,
    // is refused.
    if (k < 0 || k > (int32_t)set_list.size()) {
        return r.fail(FLR_BAD_META, XC_STREAMIO, "receive_xattr: xa index %d out of range for %s\n", k,
                      entry_name(file));
    }
    // A reference to a set already received: the entry shares set k-1, and nothing new is charged.
    if (k > 0) {
        if (xattrs_ndx)
            f_xattr(file) = k - 1;
        return FLR_OK;
    }
    int32_t count = r.varint();
    if (r.error())
        return r.error();
    if (count < 0 || count > MAX_SET_ITEMS) {
        return r.fail(FLR_BAD_META, XC_STREAMIO, "receive_xattr: invalid attribute count %d for %s [%s]\n",
                      count, entry_name(file), role_name());
    }
    xattr_set set;
    size_t names_total = 0;
    for (int32_t i = 0; i < count; i++) {
        tavro_xa xa;
        if (!read_one_xa(r, xa, &names_total, file))
            return r.error();
        // Numbers are the peer's positions, assigned before unkept names are dropped, so requests
        // by number still match the sender's numbering.
        xa.num = i + 1;
        if (keep_received_name(xa.name))
            set.push_back(std::move(xa));
    }
    // Kept in name order whatever order the peer used; a name given twice
    // counts once.
    std::stable_sort(set.begin(), set.end(), by_name);
    // unique after stable_sort keeps the first occurrence of a repeated name, in the order the
    // peer sent it.
    set.erase(std::unique(set.begin(), set.end(),
                          [](const tavro_xa &a, const tavro_xa &b) { return a.name == b.name; }),
              set.end());
    // The charge comes before the set is stored, so a refused set is never kept.
    if (!charge(r, set_bytes(set)))
        return FLR_TOO_BIG;
    set_list.push_back(std::move(set));
    if (xattrs_ndx)
        f_xattr(file) = (int32_t)set_list.size() - 1;
    return FLR_OK;
}

xattr_set *entry_xattr_set(const file_entry *file)
{
    // Null when entries have no xattr slot, or when the slot holds an index outside the list, such
    // as a negative one.
    if (!xattrs_ndx)
        return nullptr;
    int32_t ndx = f_xattr(file);
    return ndx >= 0 && ndx < (int32_t)set_list.size() ? &set_list[ndx] : nullptr;
}

void cache_xattr(file_entry *file, xattr_set &set)
{
    if (!xattrs_ndx)
        return;
    // Reuses an equal set already in the list; otherwise set is moved in. set is consumed only in
    // the second case.
    uint64_t h = set_hash(set);
    int ndx = find_set(set, h);
    f_xattr(file) = ndx >= 0 ? ndx : add_set(std::move(set), h);
}

int xattr_list_size()
{
    return (int)set_list.size();
}

void xattr_lists_reset()
{
    set_list.clear();
    set_index.clear();
}

bool xattr_diff(file_entry *file, const xattr_set &cur, bool find_all)
{
    static const xattr_set none;
    xattr_set *wanted_p = entry_xattr_set(file);
    xattr_set &wanted = wanted_p ? *wanted_p : const_cast<xattr_set &>(none);
    // Without find_all the function stops at the first difference, and a size mismatch counts as
    // one.
    if (!find_all && wanted.size() != cur.size())
        return true;
    bool differs = false;
    size_t matched = 0;
    for (tavro_xa &w : wanted) {
        const tavro_xa *have = find_name(cur, w.name);
        if (have && same_value(w, *have)) {
            matched++;
            continue;
        }
        if (!find_all)
            return true;
        differs = true;
        // With find_all every unmatched digest that is still undecided becomes REQUESTED, so
        // send_xattr_request asks for it.
        if (w.abbrev && w.state == XSTATE_UNDECIDED)
            w.state = XSTATE_REQUESTED;
    }
    // Extra attributes at the destination also count as a difference. For example, with wanted
    // {a,b} and cur {a,c}, b is unmatched and matched is 1 against a size of 2, so the result is
    // true.
    return differs || matched != cur.size();
}

void send_xattr_request(wire_writer &w, const char *path, file_entry *file)
{
    if (xattr_set *set = entry_xattr_set(file)) {
        // Numbers go out rising, whatever order the set is kept in here.
        std::vector<tavro_xa *> asked;
        for (tavro_xa &xa : *set) {
            if (xa.abbrev && xa.state == XSTATE_REQUESTED)
                asked.push_back(&xa);
        }
        std::sort(asked.begin(), asked.end(),
                  [](const tavro_xa *a, const tavro_xa *b) { return a->num < b->num; });
        int32_t prev = 0;
        for (tavro_xa *xa : asked) {
            // A value travels once; files sharing the set get it from the
            // receiver's copy. Values not needed for this file stay
            // undecided, so that a later file that lacks them can ask.
            xa->state = XSTATE_SETTLED;
            // Each number goes out as the difference from the previous one, and the zero byte at
            // the end closes the list. Requests for 2 and 5 send 2 and then 3.
            w.varint(xa->num - prev);
            prev = xa->num;
            if (!path)
                continue;
            size_t len = 0;
            std::unique_ptr<char[]> value = get_xattr_data(path, xa->name.c_str(), &len, true);
            if (!value) {
                emit_msg(MC_ERROR_XFER, "failed to re-read xattr %s for %s\n", xa->name.c_str(),
                         full_fname(path));
                // An unreadable value still goes out, with length 0, so the stream stays in step
                // with the reader.
                len = 0;
            }
            w.varint((int32_t)len);
            if (len)
                w.bytes(value.get(), len);
        }
    }
    w.byte(0);
}

int recv_xattr_request(wire_reader &r, file_entry *file)
{
    // Both ends use this function. The sender only marks the asked-for values REQUESTED, to
    // re-read them when it answers. The receiver reads a length and a value after each number and
    // puts the full value in place of the digest.
    xattr_set *set = entry_xattr_set(file);
    if (!set) {
        return r.fail(FLR_BAD_META, XC_STREAMIO, "recv_xattr_request: internal data error!\n");
    }
    int64_t num = 0;
    for (;;) {
        int32_t delta = r.varint();
        if (r.error())
            return r.error();
        if (!delta)
            return FLR_OK;
        num += delta;
        tavro_xa *xa = find_num(*set, num);
        if (!xa) {
            return r.fail(FLR_BAD_META, XC_STREAMIO, "[%s] could not find xattr #%" PRId64 " for %s\n",
                          role_name(), num, entry_name(file));
        }
        // A number naming a full value, or a digest that is no longer undecided, is refused.
        if (!xa->abbrev || xa->state != XSTATE_UNDECIDED) {
            return r.fail(FLR_BAD_META, XC_STREAMIO, "[%s] internal abbrev error!\n", role_name());
        }
        if (proc.am_sender) {
            xa->state = XSTATE_REQUESTED;
            continue;
        }
        int32_t len = r.varint();
        if (r.error())
            return r.error();
        if (len < 0 || (size_t)len > XATTR_VALUE_LIMIT) {
            return r.fail(FLR_BAD_META, XC_STREAMIO,
                          "recv_xattr_request: invalid value length %d for %s [%s]\n", len, entry_name(file),
                          role_name());
        }
        std::string value((size_t)len, '\0');
        r.bytes(value.data(), (size_t)len);
        if (r.error())
            return r.error();
        // A received value is charged before it replaces the digest.
        if (!charge(r, value.size()))
            return FLR_TOO_BIG;
        xa->datum = std::move(value);
        xa->datum_len = (uint32_t)len;
        xa->abbrev = false;
    }
}

// ---------------------------------------------------------------------------
// Applying.

int tavro_xal_set(const char *path, file_entry *file, const char *basis_path, const xattr_set *cur)
{
    // Returns 1 under dry run. Returns -1 with errno EROFS when the destination is read-only or
    // the run is list-only. Otherwise returns 0, or -1 if any write or removal failed; each
    // failure is reported and the loop goes on.
    if (opt.dry_run)
        return 1;
    if (read_only || opt.list_only) {
        errno = EROFS;
        return -1;
    }
    xattr_set read_now;
    if (!cur) {
        if (tavro_xal_get(path, read_now) < 0)
            return -1;
        cur = &read_now;
    }
    static const xattr_set none;
    const xattr_set *wanted_p = entry_xattr_set(file);
    const xattr_set &wanted = wanted_p ? *wanted_p : none;
    // When the basis is the path itself, a matching digest means the value is already in place, so
    // nothing is written.
    const bool same_file = basis_path && !strcmp(path, basis_path);
    int errors = 0;

    for (const tavro_xa &w : wanted) {
        const tavro_xa *have = find_name(*cur, w.name);
        if (have && same_value(w, *have))
            continue;
        const char *value = w.datum.data();
        size_t len = w.datum.size();
        std::unique_ptr<char[]> from_basis;
        if (w.abbrev) {
            // Only the digest came: the value must be one the basis has.
            char d[XATTR_DIGEST_LEN];
            size_t blen = 0;
            if (basis_path)
                from_basis = get_xattr_data(basis_path, w.name.c_str(), &blen, true);
            if (from_basis && blen == w.datum_len) {
                xattr_digest(from_basis.get(), blen, d);
            }
            if (!from_basis || blen != w.datum_len || memcmp(d, w.datum.data(), XATTR_DIGEST_LEN) != 0) {
                // Only the receiver reports a missing value. In other roles the value is skipped
                // without a message.
                if (proc.am_receiver) {
                    emit_msg(MC_ERROR_XFER, "Missing abbreviated xattr value, %s, for %s\n", w.name.c_str(),
                             full_fname(path));
                    errors++;
                }
                continue;
            }
            if (same_file)
                continue;
            value = from_basis.get();
            len = blen;
        }
        if (sys_lsetxattr(path, w.name.c_str(), value, len) < 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "tavro_xal_set: lsetxattr(\"%s\",\"%s\") failed",
                         full_fname(path), w.name.c_str());
            errors++;
        }
    }

    // Second pass: removes each handled current attribute that has no wanted counterpart. ENODATA
    // means it is already gone.
    for (const tavro_xa &have : *cur) {
        const char *name = have.name.c_str();
        // A fake-super tree's own records are not attributes of the source.
        if (!xattr_name_handled(name) || (fake_super() && is_internal_xattr(name)) ||
            find_name(wanted, have.name))
            continue;
        if (sys_lremovexattr(path, name) < 0 && errno != ENODATA) {
            emit_sys_msg(MC_ERROR_XFER, errno, "tavro_xal_clear: lremovexattr(\"%s\",\"%s\") failed",
                         full_fname(path), name);
            errors++;
        }
    }
    return errors ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Fake super-user.

int read_stat_xattr(const char *path, int fd, const struct stat *real, struct stat *fake, bool follow)
{
    // Returns 0 when a record was applied to fake. Otherwise returns -1 and leaves fake a plain
    // copy of real.
    if (fake != real)
        *fake = *real;
    if (!fake_super())
        return -1;
    mode_t t = real->st_mode & S_IFMT;
    // Device, socket and FIFO files are skipped, so for them the record is never read here.
    if (t == S_IFCHR || t == S_IFBLK || t == S_IFSOCK || t == S_IFIFO)
        return -1;
    // Reads at most 255 bytes, so buf[n] always has room for the terminator.
    char buf[256];
    ssize_t n = !path    ? sys_fgetxattr(fd, XSTAT_NAME, buf, sizeof buf - 1)
                : follow ? sys_getxattr(path, XSTAT_NAME, buf, sizeof buf - 1)
                         : sys_lgetxattr(path, XSTAT_NAME, buf, sizeof buf - 1);
    if (n < 0) {
        // A symlink whose attribute read fails with EPERM is shown as owned by 0:0 and is
        // otherwise unchanged.
        if (S_ISLNK(real->st_mode) && errno == EPERM) {
            fake->st_uid = 0;
            fake->st_gid = 0;
            return 0;
        }
        if (errno != ENODATA && errno != ENOTSUP)
            emit_sys_msg(MC_ERROR_XFER, errno, "failed to read xattr %s for %s", XSTAT_NAME,
                         path ? full_fname(path) : "fd");
        return -1;
    }
    buf[n] = '\0';
    unsigned mode;
    int maj, min, uid, gid;
    // The record holds the octal mode, major,minor and uid:gid. For example, "100644 0,0
    // 1000:1000" describes a regular 0644 file owned by 1000:1000.
    if (sscanf(buf, "%o %d,%d %d:%d", &mode, &maj, &min, &uid, &gid) != 5)
        corrupt_stat_record(path ? path : "fd", buf);
    fake->st_mode = (mode_t)mode;
    fake->st_rdev = makedev((unsigned)maj, (unsigned)min);
    fake->st_uid = (uid_t)uid;
    fake->st_gid = (gid_t)gid;
    return 0;
}

namespace {

int finish_meta_stat(int ret, const char *path, int fd, bool follow, struct stat *real, struct stat *fake)
{
    if (ret < 0) {
        // On a failed stat fake's mode is zeroed, so it shows no file type.
        if (fake)
            fake->st_mode = 0;
        return -1;
    }
    if (fake && read_stat_xattr(path, fd, real, fake, follow) < 0 && fake_super())
        *fake = *real; // no record: the file says it all
    return 0;
}

} // namespace

int meta_stat(const char *path, struct stat *real, struct stat *fake)
{
    return finish_meta_stat(cf_stat(path, real), path, -1, true, real, fake);
}

int meta_lstat(const char *path, struct stat *real, struct stat *fake)
{
    return finish_meta_stat(cf_lstat(path, real), path, -1, false, real, fake);
}

int meta_fstat(int fd, struct stat *real, struct stat *fake)
{
    return finish_meta_stat(fstat(fd, real), nullptr, fd, false, real, fake);
}

int set_stat_xattr(const char *path, file_entry *file, mode_t new_mode)
{
    if (opt.dry_run)
        return 0;
    if (read_only || opt.list_only) {
        emit_sys_msg(MC_ERROR_XFER, EROFS, "failed to write xattr %s for %s", XSTAT_NAME, full_fname(path));
        return -1;
    }
    struct stat real, fake;
    if (cf_lstat(path, &real) < 0) {
        emit_sys_msg(MC_ERROR_XFER, errno, "failed to re-stat %s", full_fname(path));
        return -1;
    }
    const bool has_record = read_stat_xattr(path, -1, &real, &fake) == 0;
    const bool devspec = S_ISCHR(new_mode) || S_ISBLK(new_mode) || S_ISSOCK(new_mode) || S_ISFIFO(new_mode);
    // A device number is kept only for the special modes that carry one; every other mode records
    // 0.
    dev_t rdev = devspec && f_has_rdev(file) ? makedev(f_rdev_major(file), f_rdev_minor(file)) : 0;
    // Without an owner slot the owner stays as it is now: the recorded one, or the real one when
    // there is no record.
    uid_t uid = uid_ndx ? (uid_t)f_owner(file) : fake.st_uid;
    gid_t gid = gid_ndx ? (gid_t)f_group(file) : fake.st_gid;

    // The file itself stays readable and writable (and searchable) by us;
    // only the record says what it stands for. Set-id and sticky bits stay
    // in the record: an unprivileged store holds no set-id programs.
    mode_t real_want = (real.st_mode & S_IFMT) | (new_mode & ACCESSPERMS) | S_IRUSR | S_IWUSR;
    if (S_ISDIR(real.st_mode))
        real_want |= S_IXUSR;
    if (!S_ISLNK(real.st_mode) && real.st_mode != real_want) {
        if (fs_chmod(path, real_want) != 0) {
            emit_sys_msg(MC_ERROR_XFER, errno, "failed to set permissions on %s", full_fname(path));
            return -1;
        }
        real.st_mode = real_want;
    }

    // When the real file already says it all, the record is redundant and is removed. For example,
    // new_mode 0100600 on a regular file we own, with rdev 0, gives real_want 0100600, so no
    // record is kept.
    if (real.st_mode == new_mode && rdev == 0 && uid == real.st_uid && gid == real.st_gid) {
        if (has_record && sys_lremovexattr(path, XSTAT_NAME) < 0 && errno != ENODATA &&
            !(errno == EPERM && S_ISLNK(real.st_mode))) {
            emit_sys_msg(MC_ERROR_XFER, errno, "delete of stat xattr failed for %s", full_fname(path));
            return -1;
        }
        return 0;
    }
    // A record that already holds these exact values is not written again.
    if (has_record && fake.st_mode == new_mode && fake.st_rdev == rdev && fake.st_uid == uid &&
        fake.st_gid == gid)
        return 0;
    char buf[256];
    int n = snprintf(buf, sizeof buf, "%o %u,%u %u:%u", (unsigned)new_mode, (unsigned)major(rdev),
                     (unsigned)minor(rdev), (unsigned)uid, (unsigned)gid);
    if (sys_lsetxattr(path, XSTAT_NAME, buf, (size_t)n) < 0) {
        // A symlink that refuses the attribute with EPERM goes without a record, and this counts
        // as success.
        if (errno == EPERM && S_ISLNK(real.st_mode))
            return 0;
        emit_sys_msg(MC_ERROR_XFER, errno, "failed to write xattr %s for %s", XSTAT_NAME, full_fname(path));
        return -1;
    }
    return 0;
}
