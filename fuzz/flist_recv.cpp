// Decodes arbitrary bytes as a file list received from a peer. The first byte
// picks the protocol version (20..30) and a few options; the rest is the list.
// The memory decoder reports a refused list as an error code instead of
// ending the process, so every input returns here.
#include <cstddef>
#include <cstdint>

#include "filter/filter.h"
#include "flist/flist.h"
#include "flist/flist_int.h"
#include "support/process.h"
#include "options/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        reset_option_settings();
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    while (flist_head)
        file_list_release(flist_head);
    dir_index_list = nullptr;
    flist_reset_coding();
    uidlist_reset();

    int sel = data[0];
    proto_version = 20 + sel % 11;
    int opts = sel / 11;
    am_sender = 0;
    preserve_uid = preserve_gid = preserve_links = preserve_devices = preserve_specials = 1;
    preserve_hard_links = opts & 1;
    checksum_mode = (opts >> 1) & 1;
    relative_paths = (opts >> 2) & 1;
    numeric_ids = (opts >> 3) & 1 ? 0 : 1;
    prune_empty_dirs = (opts >> 4) & 1;
    recurse = 1;
    dirs_mode = 1;
    flist_setup_slots();

    file_list *list = nullptr;
    recv_file_list_from_buffer(data + 1, size - 1, &list, nullptr);
    while (flist_head)
        file_list_release(flist_head);
    dir_index_list = nullptr;
    return 0;
}
