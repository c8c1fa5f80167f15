// The generator's bookkeeping of requested entries: the receiver's verdict
// on each (success, redo, not sent), the redo and hard-link queues, and the
// throttle on files in flight under --remove-source-files.
#include "generator/generator.h"
#include "flist/flist.h"
#include "support/exit.h"
#include "support/msg.h"
#include "support/process.h"
#include "support/settings.h"
#include "wire/compat.h"
#include "wire/io.h"
#include "wire/msgs.h"

#include <new>

// Queues of list indexes, in first-in, first-out order: entries to send again, and hard-linked
// entries whose group is completed later.
ndx_list redo_queue, hlink_queue;

// Files (and their bytes) requested and not yet answered, counted under
// --remove-source-files only.
static int active_file_count = 0;
// Together with active_file_count, this drives the throttle in increment_active_files.
static int64_t active_byte_count = 0;

namespace {

// Assembles four little-endian bytes. For example, bytes 05 01 00 00 give 261.
inline int32_t le32(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return (int32_t)((uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24);
}

file_entry *entry_for_ndx(int ndx, file_list **listp)
{
    file_list *list = flist_for_ndx(ndx);
    // An index outside every list is fatal.
    if (!list || ndx - list->ndx_start < 0 || ndx - list->ndx_start >= list->used) {
        emit_msg(MC_ERROR, "Internal error: flist != ((void *)0) [%s]\n", role_name());
        exit_cleanup(XC_STREAMIO);
    }
    *listp = list;
    return list->sorted[ndx - list->ndx_start];
}

} // namespace

void ndx_queue_push(ndx_list *queue, int ndx)
{
    // Appends at the tail. Failure to allocate ends through out_of_memory.
    ndx_list_item *item = new (std::nothrow) ndx_list_item{nullptr, ndx};
    if (!item)
        out_of_memory("ndx_queue_push");
    if (queue->tail)
        queue->tail->next = item;
    else
        queue->head = item;
    queue->tail = item;
}

int ndx_queue_pop(ndx_list *queue)
{
    ndx_list_item *item = queue->head;
    // An empty queue returns -1.
    if (!item)
        return -1;
    queue->head = item->next;
    if (!queue->head)
        queue->tail = nullptr;
    int ndx = item->ndx;
    delete item;
    return ndx;
}

void got_flist_entry_status(int status, const char *ndx_bytes)
{
    int ndx = le32(ndx_bytes);
    file_list *list;
    file_entry *file = entry_for_ndx(ndx, &list);

    // An answer arrived, so the file no longer counts as in flight.
    if (opt.remove_source_files) {
        active_file_count--;
        active_byte_count -= f_length(file);
    }
    if (incremental_mode)
        list->in_progress--;

    switch (status) {
    case 0:
        // Success is passed on with the same four index bytes.
        if (opt.remove_source_files)
            send_message(TAG_SUCCESS, ndx_bytes, 4, 0);
        if (opt.preserve_hard_links && (file->flags & FE_HLINKED)) {
            // The rest of its group is finished later by the generator.
            ndx_queue_push(&hlink_queue, ndx);
            // Raising in_progress again keeps the list from finishing until its hard-link queue
            // entry is handled.
            list->in_progress++;
        }
        break;
    case 1:
        // Status 1 queues the entry for the redo pass. Other statuses only release the throttle
        // above.
        if (incremental_mode)
            list->to_redo++;
        ndx_queue_push(&redo_queue, ndx);
        break;
    default:
        break;
    }
}

void increment_active_files(int ndx, int itemizing, int code)
{
    while (true) {
        // At most 10 files may be in flight once 128 KiB are outstanding, otherwise 50. For
        // example, 60 KiB over 50 files blocks the next request.
        int limit = active_byte_count >= 128 * 1024 ? 10 : 50;
        if (active_file_count < limit)
            break;
        // First collects finished files. If still over the limit, it pushes out buffered output or
        // reads a message from the receiver, then tests again.
        check_for_finished_files(itemizing, code, false);
        if (active_file_count < limit)
            break;
        if (output_buffered())
            flush_output(0);
        else
            read_msg_fd();
    }
    file_list *list;
    file_entry *file = entry_for_ndx(ndx, &list);
    active_file_count++;
    active_byte_count += f_length(file);
}

void generator_install_hooks()
{
    // Routes the receiver's entry-status messages to got_flist_entry_status.
    wire_hooks.entry_status = got_flist_entry_status;
}
