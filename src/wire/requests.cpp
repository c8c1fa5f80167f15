// Outstanding item requests, shared between the generator and the receiver.
#include "wire/requests.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "support/exit.h"
#include "support/process.h"
#include "support/msg.h"
#include "wire/item_header.h"
#include "wire/item_header.h"
#include "wire/compat.h"
#include "support/pool.h"

namespace {

// One word per index: headers written and not yet answered (low 16 bits),
// whether one of them asks for data (bit 31) and the basis type of that one
// (bits 16..23).
constexpr uint32_t REQ_COUNT = 0xffff;
constexpr uint32_t REQ_DATA = 1u << 31;
constexpr int REQ_TYPE_SHIFT = 16;
constexpr uint32_t REQ_TYPE_MASK = 0xffu << REQ_TYPE_SHIFT;

std::atomic<uint32_t> *table = nullptr;
size_t table_len = 0;

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the table is shared between processes");

[[noreturn]] void refuse(int ndx, int iflags, const char *why)
{
    emit_msg(MC_ERROR,
             "ERROR: the sender answered a request that was not made: index %d, iflags %x (%s) [%s]\n", ndx,
             iflags, why, role_name());
    exit_cleanup(XC_PROTOCOL);
}

// A fuzzy basis is another file of the same directory: one plain element.
bool plain_element(const char *name)
{
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

} // namespace

void item_requests_create(int count)
{
    item_requests_release();
    if (count <= 0 && !incremental_mode)
        return;
    // Under incremental recursion lists keep arriving after the split: room
    // is set aside for every index there can be, of which only the pages in
    // use are ever touched. Where the system will not reserve that much, as
    // much as it will (an index beyond the table goes unchecked).
    size_t want = incremental_mode ? (size_t)INT32_MAX + 1 : (size_t)count;
    const size_t least = std::max<size_t>((size_t)std::max(count, 0), 1);
    void *p = MAP_FAILED;
    for (;;) {
        p = mmap(nullptr, want * sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED || want / 2 < least)
            break;
        want /= 2;
    }
    if (p == MAP_FAILED)
        out_of_memory("item_requests_create");
    table = static_cast<std::atomic<uint32_t> *>(p);
    table_len = want;
}

void item_requests_release()
{
    if (table)
        munmap(table, table_len * sizeof *table);
    table = nullptr;
    table_len = 0;
}

void item_request_note(int ndx, int iflags, int basis_type)
{
    if (!table || ndx < 0 || (size_t)ndx >= table_len)
        return;
    std::atomic<uint32_t> &w = table[ndx];
    uint32_t old = w.load(), want;
    do {
        if ((old & REQ_COUNT) == REQ_COUNT)
            return; // cannot happen: one index is visited a few times per phase
        want = old + 1;
        if (iflags & IT_TRANSFER)
            want = (want & ~REQ_TYPE_MASK) | REQ_DATA | ((uint32_t)(basis_type & 0xff) << REQ_TYPE_SHIFT);
    } while (!w.compare_exchange_weak(old, want));
}

void item_request_check(int ndx, int iflags, int basis_type, const char *xname)
{
    if (!table || ndx < 0 || (size_t)ndx >= table_len)
        return;
    if ((iflags & IT_TRANSFER) && basis_type == BT_FUZZY && !plain_element(xname))
        refuse(ndx, iflags, "a fuzzy basis outside the file's directory");
    std::atomic<uint32_t> &w = table[ndx];
    uint32_t old = w.load(), want;
    do {
        if (!(old & REQ_COUNT))
            refuse(ndx, iflags, "no request is outstanding");
        want = old - 1;
        if (iflags & IT_TRANSFER) {
            if (!(old & REQ_DATA))
                refuse(ndx, iflags, "no data was asked for");
            if ((int)((old & REQ_TYPE_MASK) >> REQ_TYPE_SHIFT) != (basis_type & 0xff))
                refuse(ndx, iflags, "not the basis asked for");
            want &= ~(REQ_DATA | REQ_TYPE_MASK);
        }
    } while (!w.compare_exchange_weak(old, want));
}
