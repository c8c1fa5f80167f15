// File-list storage: entry layout and slots, list objects and their chain,
// the shared name order, searching, and cleaning of a complete list.
#include "flist/flist.h"
#include "flist/flist_int.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/filter.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/pool.h"
#include "wire/compat.h"

// Count of general per-entry slots kept before each entry; slot 1 is always reserved, and
// flist_setup_slots raises the count as options claim further slots.
int slot_count = 1;
// Slot index of each optional per-entry field, or 0 when that field is not stored.
int uid_ndx, gid_ndx, acls_ndx, xattrs_ndx, xmit_order_ndx;
static bool slots_ready;

// The chain links back in a ring only through prev: flist_head->prev is the last list, while the
// last list's next is null. flist_cur is where flist_for_ndx starts its walk. Temporary lists keep
// a null prev.
file_list *flist_head, *flist_cur, *dir_index_list;
int flist_list_count;
// Lowered by each released list's used count, and reset to 0 when the last chained list goes.
int entries_known;
int flist_io_error_sent;

// Extents of a chained list's shared pool and of a temporary list's pool.
constexpr size_t CHAINED_EXTENT = 256 * 1024;
constexpr size_t TEMP_EXTENT = 128 * 1024;
// Slack kept free when sealing so that the next list opens a fresh extent
// only when it has to.
constexpr size_t SEAL_SLACK = 8192;

void flist_setup_slots()
{
    // Slot 1 has other uses (a heap entry's slot count, depth, skip distance), so numbering starts
    // after it. Example: uid, gid and xattrs on, ACLs off: uid_ndx=2, gid_ndx=3, xattrs_ndx=4,
    // slot_count=4.
    int n = 1;
    uid_ndx = opt.preserve_uid ? ++n : 0;
    gid_ndx = opt.preserve_gid ? ++n : 0;
    // The ACL slot is reserved only on the receiving side.
    acls_ndx = (opt.preserve_acls && !proc.am_sender) ? ++n : 0;
    xattrs_ndx = opt.preserve_xattrs ? ++n : 0;
    // File-name conversion is not built, so names are never converted and
    // the receive-order slot is not needed.
    xmit_order_ndx = 0;
    slot_count = n;
    slots_ready = true;
    if (opt.verbose >= 5)
        emit_msg(MC_INFO, "FILE_STRUCT_LEN=%d, EXTRA_LEN=%d\n", (int)FILE_STRUCT_LEN, (int)EXTRA_LEN);
}

void flist_ensure_slots()
{
    // Slots are computed once; after flist_forget_slots the next call computes them again.
    if (!slots_ready)
        flist_setup_slots();
}

void flist_forget_slots()
{
    slots_ready = false;
}

bool flist_inc_recursion()
{
    return incremental_mode != 0;
}

int f_hl_slots()
{
    // A receiver under incremental recursion uses two hard-link slots and everyone else uses one;
    // entry_slot_total repeats this rule with its own sending argument, and the two must agree.
    return (!proc.am_sender && flist_inc_recursion()) ? 2 : 1;
}

int f_type_slots_start(const file_entry *f)
{
    // Type-specific slots come after the general slots, the 64-bit length slot and the hard-link
    // slots. Example: slot_count 4 with FE_LEN64 and two hard-link slots gives 4+1+1+2 = 8.
    int k = slot_count + 1;
    if (f->flags & FE_LEN64)
        k++;
    if (f->flags & FE_HLINKED)
        k += f_hl_slots();
    return k;
}

static bool devspec_preserved(unsigned mode)
{
    // Devices count only with preserve_devices, and sockets and FIFOs only with preserve_specials;
    // every other type gets no rdev slots.
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return opt.preserve_devices;
    if (S_ISSOCK(mode) || S_ISFIFO(mode))
        return opt.preserve_specials;
    return false;
}

bool f_has_rdev(const file_entry *f)
{
    // Only the receiver stores rdev, in the first two type slots: minor, then major.
    return !proc.am_sender && devspec_preserved(f->mode);
}
uint32_t &f_rdev_minor(const file_entry *f)
{
    return fe_slot(f, f_type_slots_start(f));
}
uint32_t &f_rdev_major(const file_entry *f)
{
    return fe_slot(f, f_type_slots_start(f) + 1);
}
bool f_has_sum(const file_entry *f)
{
    // Matches entry_type_slots: only the receiver reserves checksum slots, and only for regular
    // files in checksum mode.
    return !proc.am_sender && opt.checksum_mode && S_ISREG(f->mode);
}

char *f_sum(const file_entry *f)
{
    if (!f_has_sum(f))
        return nullptr;
    // Four words; the outermost is the lowest address, where the bytes start.
    return reinterpret_cast<char *>(fe_slot_ptr(f, f_type_slots_start(f) + 3));
}

int32_t &f_dir_defacl(const file_entry *f)
{
    // Shares the first type slot with f_dir_next_sibling. A receiver's directory uses it for the
    // default ACL, and a sender's diverted directory uses it for the sibling link, since
    // entry_type_slots lays out the two sides differently.
    return reinterpret_cast<int32_t &>(fe_slot(f, f_type_slots_start(f)));
}

uint32_t *f_dir_dev_p(const file_entry *f)
{
    if (proc.am_sender || !S_ISDIR(f->mode) || !flist_inc_recursion() || !opt.one_file_system)
        return nullptr;
    // The device words sit after the ACL slot when ACLs are kept, in the same order
    // entry_type_slots counts them for the receiver.
    int k = f_type_slots_start(f) + (opt.preserve_acls ? 1 : 0);
    return fe_slot_ptr(f, k + 1); // two words: [0] low, [1] high
}

// Sender-only tree links in a diverted directory's type slots: next sibling, first child, parent,
// and relnames, which is reserved only when relative_paths is on.
int32_t &f_dir_next_sibling(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, f_type_slots_start(f)));
}
int32_t &f_dir_first_child(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, f_type_slots_start(f) + 1));
}
int32_t &f_dir_parent(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, f_type_slots_start(f) + 2));
}
int32_t &f_dir_relnames(const file_entry *f)
{
    return reinterpret_cast<int32_t &>(fe_slot(f, f_type_slots_start(f) + 3));
}

int entry_type_slots(unsigned mode, bool sending, bool diverted)
{
    // These counts must match the accessors above. Example: a sending, diverted directory with
    // relative paths gets 4 slots, and an undiverted one gets 0.
    if (S_ISDIR(mode)) {
        if (sending)
            return diverted ? 3 + (opt.relative_paths > 0 ? 1 : 0) : 0;
        int n = opt.preserve_acls ? 1 : 0;
        if (flist_inc_recursion() && opt.one_file_system)
            n += 2;
        return n;
    }
    if (sending)
        return 0;
    if (devspec_preserved(mode))
        return 2;
    if (S_ISREG(mode) && opt.checksum_mode)
        return FLIST_SUM_LEN / 4;
    return 0;
}

// Gives new_entry its nslots. It adds the same parts in the same order as f_type_slots_start, so
// the last type slot is slot number total.
int entry_slot_total(unsigned mode, unsigned flags, bool sending, bool diverted)
{
    int n = slot_count;
    if (flags & FE_LEN64)
        n++;
    if (flags & FE_HLINKED)
        n += (!sending && flist_inc_recursion()) ? 2 : 1;
    return n + entry_type_slots(mode, sending, diverted);
}

file_entry *new_entry(mem_pool *pool, int nslots, const char *base, size_t blen, const char *link,
                      size_t llen, const char *label, const char *dir, size_t dlen)
{
    size_t tail = link ? llen + 1 : 0;
    // Block layout: nslots slot words, the entry struct, then the basename, the link target and
    // the directory part, each NUL-terminated. Example: 2 slots, basename "abc", no link and no
    // dir takes 2*EXTRA_LEN + FILE_STRUCT_LEN + 4 bytes.
    size_t size = (size_t)nslots * EXTRA_LEN + FILE_STRUCT_LEN + blen + 1 + tail + (dir ? dlen + 1 : 0);
    char *block;
    if (pool) {
        block = static_cast<char *>(pool_get(pool, size, label));
        if (!block)
            out_of_memory(label);
    } else {
        block = static_cast<char *>(calloc(1, size));
        if (!block)
            out_of_memory(label);
    }
    // Pools of lists are created zero-filling; heap blocks are calloc'ed.
    auto *f = reinterpret_cast<file_entry *>(block + (size_t)nslots * EXTRA_LEN);
    memcpy(f->basename, base, blen);
    f->basename[blen] = '\0';
    if (link) {
        memcpy(f->basename + blen + 1, link, llen);
        f->basename[blen + 1 + llen] = '\0';
    }
    if (dir) {
        // A heap entry carries its own copy of the directory part.
        char *d = f->basename + blen + 1 + tail;
        memcpy(d, dir, dlen);
        d[dlen] = '\0';
        f->dirname = d;
    }
    // A heap entry records its slot count in slot 1 so that free_heap_entry can step back to the
    // start of the calloc'ed block; pool entries leave slot 1 for other uses.
    if (!pool)
        fe_slot(f, 1) = (uint32_t)nslots;
    return f;
}

void free_heap_entry(file_entry *f)
{
    if (!f)
        return;
    // Valid only for entries made by new_entry with a null pool.
    uint32_t n = fe_slot(f, 1);
    free(reinterpret_cast<char *>(f) - (size_t)n * EXTRA_LEN);
}

// ---------------------------------------------------------------------------
// Lists.

file_list *file_list_create(bool temporary, const char *what)
{
    flist_ensure_slots();
    auto *fl = static_cast<file_list *>(calloc(1, sizeof(file_list)));
    if (!fl)
        out_of_memory(what);
    // high=-1 with low 0 gives an empty search range.
    fl->high = -1;
    fl->parent_ndx = -1;
    // The first chained list creates the shared pool and owns it. Later chained lists allocate
    // from the head's pool and record the boundary at which they began. Temporary lists get a
    // private, smaller pool.
    if (temporary || !flist_head) {
        fl->pool = pool_new(temporary ? TEMP_EXTENT : CHAINED_EXTENT, 0, out_of_memory,
                            PL_ZERO | PL_ALIGN_EXTENTS | PL_HEADER_INSIDE);
        if (!fl->pool)
            out_of_memory(what);
        fl->owns_pool = true;
    } else {
        fl->pool = flist_head->pool;
        fl->pool_mark = pool_boundary(fl->pool, 0);
    }
    // Temporary lists are never chained; their null prev is how file_list_release tells them
    // apart.
    if (temporary)
        return fl;

    int first = flist_inc_recursion() ? 1 : FLIST_START;
    if (!flist_head) {
        flist_head = flist_cur = fl;
        fl->prev = fl;
        fl->ndx_start = first;
        fl->list_num = first;
    } else {
        file_list *last = flist_head->prev;
        // One index is left unused between lists, and flist_for_ndx gives it to the following
        // list's directory. Example: the previous list starts at 1 with 10 entries (1..10), so
        // this list starts at 12 and index 11 names its directory.
        fl->ndx_start = last->ndx_start + last->used + 1;
        fl->list_num = last->list_num + 1;
        fl->prev = last;
        last->next = fl;
        flist_head->prev = fl;
    }
    flist_list_count++;
    return fl;
}

// Under incremental recursion thousands of small lists come and go, each with
// a first array of FLIST_FIRST_ALLOC slots of which few are touched. Keeping
// released first-size arrays for the next lists avoids a map/unmap pair per
// list; the cache is bounded by the number of lists alive at once.
static constexpr int FLIST_FIRST_ALLOC = 32768;
static constexpr size_t SPARE_ARRAYS_MAX = 64;
static file_entry **spare_arrays[SPARE_ARRAYS_MAX];
static size_t spare_count;

static void free_list_arrays(file_list *fl)
{
    // sorted may alias files, so it is freed only when it is a separate array.
    if (fl->sorted && fl->sorted != fl->files)
        free(fl->sorted);
    // Only first-size arrays go into the cache, up to SPARE_ARRAYS_MAX of them; all other arrays
    // are freed. A cached array keeps its old contents.
    if (fl->files && fl->allocated == FLIST_FIRST_ALLOC && spare_count < SPARE_ARRAYS_MAX)
        spare_arrays[spare_count++] = fl->files;
    else
        free(fl->files);
    free(fl);
}

void file_list_release(file_list *fl)
{
    if (!fl)
        return;
    // A temporary list owns its pool outright, so the pool goes with the list.
    if (fl->prev == nullptr) { // temporary
        if (fl == dir_index_list)
            dir_index_list = nullptr;
        pool_delete(fl->pool);
        free_list_arrays(fl);
        return;
    }
    if (fl == flist_cur)
        flist_cur = fl->next;
    // Keeps head->prev pointing at the last list: a new head inherits it, and removing the last
    // list moves it back by one.
    if (fl == flist_head) {
        flist_head = fl->next;
        if (flist_head)
            flist_head->prev = fl->prev;
    } else {
        fl->prev->next = fl->next;
        if (fl->next)
            fl->next->prev = fl->prev;
        else
            flist_head->prev = fl->prev;
    }
    flist_list_count--;
    entries_known -= fl->used;
    if (dir_index_list == fl)
        dir_index_list = nullptr;
    // Other lists still use the shared pool, so the pool is not deleted. pool_release_before is
    // called only when this list kept a mark, and pool ownership passes to the new head.
    if (flist_head) {
        if (fl->pool_mark)
            pool_release_before(fl->pool, fl->pool_mark);
        // The head may have been this list: the pool lives on with the rest.
        if (fl->owns_pool) {
            flist_head->owns_pool = true;
        }
    } else {
        // The last chained list takes the pool and all the counters with it.
        pool_delete(fl->pool);
        flist_cur = nullptr;
        entries_known = 0;
        flist_list_count = 0;
    }
    free_list_arrays(fl);
}

void flist_expand(file_list *fl, int extra)
{
    // Growth runs first to FLIST_FIRST_ALLOC, then doubles up to 16777215 slots, then grows in
    // steps of 16777216, and never goes below used+extra. Example: 32768 becomes 65536, and
    // 20000000 becomes 36777216.
    if (fl->used + extra <= fl->allocated)
        return;
    int64_t want;
    if (fl->allocated < FLIST_FIRST_ALLOC)
        want = FLIST_FIRST_ALLOC;
    else if (fl->allocated > 16777215)
        want = (int64_t)fl->allocated + 16777216;
    else
        want = (int64_t)fl->allocated * 2;
    if (want < (int64_t)fl->used + extra)
        want = (int64_t)fl->used + extra;
    // The counts are int, so a size past INT32_MAX cannot be recorded.
    if (want > INT32_MAX)
        out_of_memory("flist_expand");
    // Aliasing is recorded before the array can move, so that sorted follows files.
    bool same_array = fl->sorted == fl->files;
    file_entry **old = fl->files;
    file_entry **grown;
    // A cached array is reused only by a list that has no array yet and asks for exactly the first
    // size.
    if (!old && want == FLIST_FIRST_ALLOC && spare_count)
        grown = spare_arrays[--spare_count];
    else
        grown = realloc_array_of(fl->files, (size_t)want);
    if (!grown)
        out_of_memory("flist_expand");
    if (opt.verbose >= 2 && want != FLIST_FIRST_ALLOC) {
        emit_msg(MC_INFO, "[%s] expand file_list pointer array to %.0f bytes, did%s move\n", role_name(),
                 (double)want * sizeof(file_entry *), grown == old ? " not" : "");
    }
    fl->files = grown;
    if (same_array)
        fl->sorted = grown;
    fl->allocated = (int)want;
}

void file_list_seal(file_list *fl)
{
    // If the boundary with slack is still the one recorded at creation, the mark is cleared, and
    // file_list_release then skips pool_release_before for this list.
    void *mark = pool_boundary(fl->pool, SEAL_SLACK);
    fl->pool_mark = mark == fl->pool_mark ? nullptr : mark;
}

file_list *flist_for_ndx(int ndx)
{
    // The walk starts at the most recently used list and moves in whichever direction the index
    // lies.
    file_list *fl = flist_cur ? flist_cur : flist_head;
    if (!fl)
        return nullptr;
    // The index skipped in front of a list names the list's directory, so it
    // belongs to that list.
    while (ndx < fl->ndx_start - 1) {
        if (fl == flist_head)
            return nullptr;
        fl = fl->prev;
    }
    while (ndx >= fl->ndx_start + fl->used) {
        if (!(fl = fl->next))
            return nullptr;
    }
    return ndx >= fl->ndx_start - 1 ? fl : nullptr;
}

// ---------------------------------------------------------------------------
// Name order.

namespace {

// Where a side stands in its name: the directory part, the slash after it, the basename, then the
// trailing slash that a directory gets.
enum part_state { S_DIR, S_SLASH, S_BASE, S_TRAILING };
// T_ITEM marks a non-directory name (or "."), and T_PATH a directory that may lead deeper;
// wherever the types differ, items sort before paths.
enum kind { T_PATH, T_ITEM };

// A cursor over one entry's name during compare_full.
struct side {
    const unsigned char *c;
    part_state state;
    kind type;
};

const unsigned char *ucs(const char *s)
{
    return reinterpret_cast<const unsigned char *>(s);
}

void enter_base(side &s, const file_entry *f)
{
    s.c = ucs(f->basename);
    if (S_ISDIR(f->mode)) {
        // "." counts as an item with nothing left to compare, so it sorts ahead of every other
        // name at its level.
        if (f->basename[0] == '.' && !f->basename[1]) {
            s.type = T_ITEM;
            s.state = S_TRAILING;
            s.c = ucs("");
        } else {
            s.type = T_PATH;
            s.state = S_BASE;
        }
    } else {
        s.type = T_ITEM;
        s.state = S_BASE;
    }
}

// Moves a side whose current part is used up to its next part. Returns true
// when it was already in the trailing part (nothing more to come).
bool next_part(side &s, const file_entry *f)
{
    switch (s.state) {
    case S_DIR:
        s.state = S_SLASH;
        s.c = ucs("/");
        return false;
    case S_SLASH:
        enter_base(s, f);
        return false;
    case S_BASE:
        s.state = S_TRAILING;
        if (s.type == T_PATH) {
            s.c = ucs("/");
            return false;
        }
        s.type = T_ITEM;
        return true; // an item has an empty trailing part: it ends here
    case S_TRAILING:
        s.type = T_ITEM;
        return true;
    }
    return true;
}

// Used before protocol 29: compares the full "dir/base" bytes. Example: directory "a" sorts before
// file "a.c" because "a" is a prefix. When both entries use the same directory string, only the
// basenames are compared.
int compare_plain(const file_entry *a, const file_entry *b)
{
    // Full paths as bytes; a shared directory string compares equal.
    const char *pa[3], *pb[3];
    int na = 0, nb = 0;
    if (!(a->dirname && a->dirname == b->dirname)) {
        if (a->dirname) {
            pa[na++] = a->dirname;
            pa[na++] = "/";
        }
        if (b->dirname) {
            pb[nb++] = b->dirname;
            pb[nb++] = "/";
        }
    }
    pa[na++] = a->basename;
    pb[nb++] = b->basename;
    int ia = 0, ib = 0;
    const unsigned char *ca = ucs(pa[0]), *cb = ucs(pb[0]);
    while (true) {
        while (!*ca && ia + 1 < na)
            ca = ucs(pa[++ia]);
        while (!*cb && ib + 1 < nb)
            cb = ucs(pb[++ib]);
        if (*ca != *cb)
            return (int)*ca - (int)*cb;
        if (!*ca)
            return 0;
        ca++, cb++;
    }
}

bool is_blank(const file_entry *f)
{
    return !f || !f->basename[0];
}

int compare_full(const file_entry *a, const file_entry *b, bool *within)
{
    if (within)
        *within = false;
    // Null or blank entries sort first, and two of them compare equal.
    if (is_blank(a))
        return is_blank(b) ? 0 : -1;
    if (is_blank(b))
        return 1;
    if (opt.proto_version < 29)
        return compare_plain(a, b);

    side sa, sb;
    // An entry's directory part is walked only when the two entries use different directory
    // strings; a shared pointer means equal directories, so both sides start at the basename.
    if (a->dirname && a->dirname != b->dirname) {
        sa = {ucs(a->dirname), S_DIR, T_PATH};
    } else {
        enter_base(sa, a);
    }
    if (b->dirname && a->dirname != b->dirname) {
        sb = {ucs(b->dirname), S_DIR, T_PATH};
    } else {
        enter_base(sb, b);
    }
    // Example, protocol 29 and later: file "a.c" is an item and directory "a" is a path, so "a.c"
    // sorts first, the reverse of compare_plain.
    if (sa.type != sb.type)
        return sa.type == T_ITEM ? -1 : 1;

    while (true) {
        // When a's part runs out it moves on to its next part, and a change of type while b still
        // has characters decides the order.
        if (!*sa.c) {
            next_part(sa, a);
            if (*sb.c && sa.type != sb.type)
                return sa.type == T_ITEM ? -1 : 1;
        }
        if (!*sb.c) {
            // b has reached its end (its trailing part, or a non-directory's basename). If a has
            // also ended, the names are equal; otherwise a continues past b and within is set.
            // Example: a "x/y" and b the directory "x": after "x/" matches, b is used up while a
            // still has "y", so within is true and a sorts after b.
            bool was_trailing = sb.state == S_TRAILING || (sb.state == S_BASE && sb.type == T_ITEM);
            next_part(sb, b);
            if (was_trailing) {
                if (!*sa.c)
                    return 0;
                if (within)
                    *within = true;
            }
            if (sa.type != sb.type)
                return sa.type == T_ITEM ? -1 : 1;
        }
        if (*sa.c != *sb.c)
            return (int)*sa.c - (int)*sb.c;
        // At a part boundary both cursors sit on a NUL; they advance only inside a part, and
        // next_part handles the rest.
        if (*sa.c) {
            sa.c++;
            sb.c++;
        }
    }
}

} // namespace

int entry_compare(const file_entry *a, const file_entry *b)
{
    return compare_full(a, b, nullptr);
}

bool entry_within(const file_entry *a, const file_entry *b)
{
    bool within;
    compare_full(a, b, &within);
    return within;
}

void file_list_sort(file_entry **array, int count)
{
    // Fewer than two entries need no sorting.
    if (count < 2)
        return;
    auto less = [](const file_entry *x, const file_entry *y) { return entry_compare(x, y) < 0; };
    // use_qsort picks std::sort, which may reorder equal names; otherwise equal names keep their
    // input order, which decides which duplicate clean_file_list keeps.
    if (opt.use_qsort)
        std::sort(array, array + count, less);
    else
        std::stable_sort(array, array + count, less);
}

// Removed entries keep skip distances: forward in slot 1, backward in len.
int file_list_search(file_list *fl, const file_entry *f)
{
    // Searches only [low, high]. Entries blanked by entry_blank start with skip distances of 1,
    // and each search lengthens them.
    int low = fl->low, high = fl->high;
    while (low <= high) {
        int mid = (low + high) / 2;
        int mid_up;
        if (fl->sorted[mid]->basename[0])
            mid_up = mid;
        else {
            // Walk forward over removed entries, remembering the total.
            mid_up = mid + (int)fe_slot(fl->sorted[mid], 1);
            while (mid_up <= high && !fl->sorted[mid_up]->basename[0])
                mid_up += (int)fe_slot(fl->sorted[mid_up], 1);
            if (mid_up <= high) {
                fe_slot(fl->sorted[mid], 1) = (uint32_t)(mid_up - mid);
            } else {
                // Nothing live above: walk backward and shrink the range.
                mid_up = mid - (int)fl->sorted[mid]->len;
                while (mid_up >= low && !fl->sorted[mid_up]->basename[0])
                    mid_up -= (int)fl->sorted[mid_up]->len;
                if (mid_up < low)
                    return -1;
                // The backward total is stored in len, and high drops to the live entry found,
                // since nothing live lies between it and the old high.
                fl->sorted[mid]->len = (uint32_t)(mid - mid_up);
                high = mid_up;
            }
        }
        int diff = entry_compare(fl->sorted[mid_up], f);
        if (diff == 0) {
            // Before protocol 29 a file and a directory with the same name compare equal, so a
            // type mismatch counts as not found.
            if (opt.proto_version < 29 && S_ISDIR(fl->sorted[mid_up]->mode) != S_ISDIR(f->mode))
                return -1;
            return mid_up;
        }
        if (diff < 0)
            low = mid_up + 1;
        else
            high = mid - 1;
    }
    return -1;
}

int flist_find(file_list *fl, const file_entry *f)
{
    return file_list_search(fl, f);
}

int flist_find_name(file_list *fl, const char *path, bool is_dir)
{
    // The buffer holds a stand-alone entry, a struct followed by its basename; only the fields the
    // search reads are filled in.
    char buf[MAXPATHLEN_FLIST + FILE_STRUCT_LEN + 16];
    size_t len = strlen(path);
    if (len >= MAXPATHLEN_FLIST)
        return -1;
    auto *f = reinterpret_cast<file_entry *>(buf);
    // Splits at the last slash: "a/b/c" gives directory "a/b" and basename "c". A name with no
    // slash gets a null dirname.
    const char *slash = strrchr(path, '/');
    char dir[MAXPATHLEN_FLIST];
    if (slash) {
        memcpy(dir, path, slash - path);
        dir[slash - path] = '\0';
        f->dirname = dir;
        strcpy(f->basename, slash + 1);
    } else {
        f->dirname = nullptr;
        strcpy(f->basename, path);
    }
    // The mode only steers the ordering: a directory sorts among paths and a file among items.
    f->mode = is_dir ? S_IFDIR : S_IFREG;
    f->flags = 0;
    return file_list_search(fl, f);
}

char *entry_path(const file_entry *f, char *buf)
{
    // Five rotating buffers keep up to five results of calls with a null buf valid at once, for
    // example within one message; longer paths are cut to MAXPATHLEN_FLIST-1 characters.
    static char bufs[5][MAXPATHLEN_FLIST];
    static unsigned n;
    if (!f || !f->basename[0])
        return nullptr;
    if (!buf)
        buf = bufs[n++ % 5];
    if (f->dirname) {
        int len = snprintf(buf, MAXPATHLEN_FLIST, "%s/%s", f->dirname, f->basename);
        (void)len;
    } else {
        snprintf(buf, MAXPATHLEN_FLIST, "%s", f->basename);
    }
    return buf;
}

// Marks an entry as removed: the empty basename makes compare and search treat it as blank, and
// skip distances of 1 forward (slot 1) and backward (len) seed the jumps in file_list_search.
void entry_blank(file_entry *f)
{
    f->dirname = nullptr;
    f->modtime = 0;
    f->mode = 0;
    f->flags = 0;
    f->basename[0] = '\0';
    fe_slot(f, 1) = 1;
    f->len = 1;
}

// ---------------------------------------------------------------------------
// Cleaning.

namespace {

void merge_dir_flags(file_entry *keep, const file_entry *drop)
{
    // The kept directory gains the dropped one's top-dir and content-dir flags, and stays implied
    // only if both entries were implied.
    keep->flags |= drop->flags & (FE_TOP_DIR | FE_CONTENT_DIR);
    keep->flags &= (drop->flags | ~FE_IMPLIED_DIR);
}

bool prune_excluded(const char *path)
{
    // True when either rule set excludes the path; the module rules are checked first, then the
    // main rules.
    return filter_verdict(&module_rules, MC_INFO, path, 1) < 0 ||
           filter_verdict(&main_rules, MC_INFO, path, 1) < 0;
}

// A directory that may turn out empty is "pending": its slot 1 holds the
// complement of the previous pending index instead of its depth, chaining the
// pending directories back towards index 0.
void keep_pending(file_list *fl, int &prev_i, int depth)
{
    // A later non-directory or kept directory shows that the pending ancestors hold something.
    // Each one gets a real depth back, one less per level, until a non-pending entry ends the
    // chain.
    for (;; depth--) {
        file_entry *fp = fl->sorted[prev_i];
        if (f_depth(fp) >= 0)
            break;
        prev_i = ~f_depth(fp);
        f_depth(fp) = depth;
    }
}

void prune_empty(file_list *fl)
{
    // prev_i heads the pending chain, and prev_depth is the depth of the last directory seen.
    // Example: a (depth 1), then a/b (depth 2), then the file a/b/f: a and b become pending, then
    // f restores b to 2 and a to 1.
    int prev_i = 0, prev_depth = 0;
    for (int i = fl->low; i <= fl->high; i++) {
        file_entry *file = fl->sorted[i];
        if (!file->basename[0])
            continue; // a removed duplicate holds nothing
        // A non-directory, or a directory at depth 0, keeps every pending ancestor.
        if (!S_ISDIR(file->mode) || f_depth(file) == 0) {
            keep_pending(fl, prev_i, prev_depth);
            continue;
        }
        int depth = f_depth(file);
        // Coming back up: pending directories at this depth or deeper are empty.
        for (int j = prev_depth; j >= depth; j--) {
            file_entry *fp = fl->sorted[prev_i];
            if (f_depth(fp) >= 0)
                break;
            prev_i = ~f_depth(fp);
            // A pending directory that was left behind with nothing found under it is removed.
            entry_blank(fp);
        }
        prev_depth = depth;
        // A directory excluded by the filters is kept, along with its pending ancestors, instead
        // of becoming pending.
        if (prune_excluded(entry_path(file, nullptr)))
            keep_pending(fl, prev_i, prev_depth - 1);
        else
            f_depth(file) = ~prev_i;
        prev_i = i;
    }
    // Anything still pending at the end held nothing and is removed.
    while (true) {
        file_entry *fp = fl->sorted[prev_i];
        if (f_depth(fp) >= 0)
            break;
        prev_i = ~f_depth(fp);
        entry_blank(fp);
    }
    // Trims blanks from both ends so that searches start on live entries.
    while (fl->low <= fl->high && !fl->sorted[fl->low]->basename[0])
        fl->low++;
    while (fl->high >= fl->low && !fl->sorted[fl->high]->basename[0])
        fl->high--;
}

} // namespace

void clean_file_list(file_list *fl, bool drop_root_prefix, bool allow_prune)
{
    if (!fl)
        return;
    // An empty list gets an empty range and is not sorted.
    if (fl->used == 0) {
        fl->low = 0;
        fl->high = -1;
        return;
    }
    file_list_sort(fl->sorted, fl->used);

    // A sender without incremental recursion keeps every entry, duplicates included.
    if (proc.am_sender && !flist_inc_recursion()) {
        fl->low = 0;
        fl->high = fl->used - 1;
    } else {
        int low = 0;
        // Skips leading blanks; if every entry is blank, the range starts at 0.
        while (low < fl->used && !fl->sorted[low]->basename[0])
            low++;
        if (low == fl->used)
            low = 0;
        int prev = low;
        fl->low = low;
        for (int i = low + 1; i < fl->used; i++) {
            file_entry *fi = fl->sorted[i];
            if (!fi->basename[0])
                continue;
            int j = -1;
            // Sorting puts equal names next to each other, so comparing with the last kept entry
            // finds most duplicates.
            if (entry_compare(fi, fl->sorted[prev]) == 0) {
                j = prev;
            } else if (opt.proto_version >= 29 && S_ISDIR(fi->mode)) {
                // A non-directory of the same name sorts before the directory.
                uint16_t save = fi->mode;
                // Searches the range up to prev with the directory posing as a file; low and high
                // are restored afterwards.
                int save_low = fl->low, save_high = fl->high;
                fi->mode = S_IFREG;
                fl->high = prev;
                j = file_list_search(fl, fi);
                fl->low = save_low;
                fl->high = save_high;
                fi->mode = save;
            }
            if (j < 0) {
                prev = i;
                continue;
            }
            file_entry *fj = fl->sorted[j];
            int keep, drop;
            // For two directories the earlier one stays. A sender instead marks the later one to
            // skip its contents and keeps both, leaving prev unchanged.
            if (S_ISDIR(fi->mode) && S_ISDIR(fj->mode)) {
                keep = j, drop = i;
                if (proc.am_sender) {
                    fi->flags |= FE_SKIP_CONTENTS;
                    continue;
                }
                merge_dir_flags(fj, fi);
            } else if (S_ISDIR(fi->mode)) {
                keep = i, drop = j;
            } else {
                keep = j, drop = i;
            }
            // Only the receiver blanks the dropped entry.
            if (!proc.am_sender) {
                if (opt.verbose >= 2)
                    emit_msg(MC_INFO, "removing duplicate name %s from file list (%d)\n",
                             entry_path(fi, nullptr), fl->ndx_start + drop);
                entry_blank(fl->sorted[drop]);
            }
            // When the later entry survives and the dropped one was first in range, low moves to
            // the next live entry, at most as far as i.
            if (keep == i) {
                if (drop == fl->low) {
                    int k = fl->low + 1;
                    while (k < i && !fl->sorted[k]->basename[0])
                        k++;
                    fl->low = k;
                }
                prev = i;
            }
        }
        // high ends at the last entry that survived.
        fl->high = prev;
    }

    if (drop_root_prefix) {
        const char *last_in = nullptr, *last_out = nullptr;
        // Strips leading slashes from each directory part: "/usr/lib" becomes "usr/lib", and "/"
        // becomes null.
        for (int i = fl->low; i <= fl->high; i++) {
            file_entry *fp = fl->sorted[i];
            if (!fp->basename[0] || !fp->dirname)
                continue;
            // Neighbouring entries often share one directory string, so the last result is reused
            // for them.
            if (fp->dirname == last_in) {
                fp->dirname = last_out;
                continue;
            }
            last_in = fp->dirname;
            const char *d = fp->dirname;
            while (*d == '/')
                d++;
            fp->dirname = *d ? d : nullptr;
            last_out = fp->dirname;
        }
    }

    // Only the receiver prunes, and only when something is left in range.
    if (allow_prune && opt.prune_empty_dirs && !proc.am_sender && fl->low <= fl->high)
        prune_empty(fl);
}

// ---------------------------------------------------------------------------
// Debug listing.

void output_flist(file_list *fl)
{
    // Lists every used entry, blank ones included.
    emit_msg(MC_INFO, "[%s] flist start=%d, used=%d, low=%d, high=%d\n", role_name(), fl->ndx_start, fl->used,
             fl->low, fl->high);
    for (int i = 0; i < fl->used; i++) {
        const file_entry *f = fl->sorted[i];
        char where[32];
        const char *root;
        // The sender shows each entry's root path, and the receiver shows its depth.
        if (proc.am_sender) {
            root = f->basename[0] ? f_root_path(f) : nullptr;
            if (!root)
                root = "<NULL>";
        } else {
            snprintf(where, sizeof where, "%d", f_depth(f));
            root = where;
        }
        char uidbuf[32] = "", gidbuf[40] = "";
        // The uid is shown on the sender or when running as root; a gid in parentheses carries
        // FE_SKIP_GROUP.
        if (uid_ndx && (proc.am_sender || proc.is_root))
            snprintf(uidbuf, sizeof uidbuf, " uid=%u", f_owner(f));
        if (gid_ndx) {
            bool skip = f->flags & FE_SKIP_GROUP;
            snprintf(gidbuf, sizeof gidbuf, " gid=%s%u%s", skip ? "(" : "", f_group(f), skip ? ")" : "");
        }
        // Blank entries print no directory and a length of 0.
        bool live = f->basename[0];
        emit_msg(MC_INFO, "[%s] i=%d %s %s%s%s%s mode=0%o len=%.0f%s%s flags=%x\n", role_name(),
                 fl->ndx_start + i, root, live && f->dirname ? f->dirname : "", live && f->dirname ? "/" : "",
                 f->basename, live && S_ISDIR(f->mode) ? "/" : "", (unsigned)f->mode,
                 (double)(live ? f_length(f) : 0), uidbuf, gidbuf, f->flags);
    }
}
