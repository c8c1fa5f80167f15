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
#include "support/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    while (flist_head)
        file_list_release(flist_head);
    dir_index_list = nullptr;
    flist_reset_coding();
    uidlist_reset();

    // Every input starts from a fresh process state.
    reset_settings();
    reset_process_state();
    int sel = data[0];
    int opts = sel / 11;
    settings &s = settings_rw();
    s.proto_version = 20 + sel % 11;
    s.preserve_uid = s.preserve_gid = s.preserve_links = s.preserve_devices = s.preserve_specials = 1;
    s.preserve_hard_links = opts & 1;
    s.checksum_mode = (opts >> 1) & 1;
    s.relative_paths = (opts >> 2) & 1;
    s.numeric_ids = (opts >> 3) & 1 ? 0 : 1;
    s.prune_empty_dirs = (opts >> 4) & 1;
    s.recurse = 1;
    s.dirs_mode = 1;
    flist_setup_slots();

    file_list *list = nullptr;
    recv_file_list_from_buffer(data + 1, size - 1, &list, nullptr);
    while (flist_head)
        file_list_release(flist_head);
    dir_index_list = nullptr;
    return 0;
}
