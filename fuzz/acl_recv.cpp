// Arbitrary bytes as the ACL data a peer sends after file-list entries,
// decoded the way the receiving side does into a run of entries. The first
// byte picks the settings (fake super-user, incremental recursion, numeric
// ids) and, bit by bit, which entries are directories (they carry a default
// ACL too). The memory decoder returns an error code for bad data instead of
// ending the process, so every input comes back here.
#include <cstddef>
#include <cstdint>

#include "flist/flist.h"
#include "flist/flist_int.h"
#include "wire/coder.h"
#include "support/process.h"
#include "support/settings.h"
#include "meta/meta.h"
#include "wire/compat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int sel = data[0], dirs = data[1];
    // Every input starts from a fresh process state.
    reset_settings();
    reset_process_state();
    settings &s = settings_rw();
    s.proto_version = 30;
    s.preserve_acls = 1;
    s.preserve_perms = 1;
    s.preserve_uid = s.preserve_gid = 1;
    proc_set_is_root((sel & 1) ? -1 : 1);
    incremental_mode = (sel >> 1) & 1;
    s.numeric_ids = (sel >> 2) & 1 ? 1 : 0;
    flist_setup_slots();
    uidlist_reset();
    meta_reset();

    file_list *list = file_list_create(true, "fuzz");
    wire_reader r = wire_reader::memory(data + 2, size - 2);
    for (int i = 0; i < 64 && r.left(); i++) {
        const bool dir = (dirs >> (i % 8)) & 1;
        const unsigned mode = dir ? S_IFDIR | 0755 : S_IFREG | 0644;
        file_entry *f =
            new_entry(list->pool, entry_slot_total(mode, 0, false, false), "f", 1, nullptr, 0, "fuzz");
        f->mode = (uint16_t)mode;
        if (recv_entry_acl(r, f) != 0)
            break;
        // What was stored must name an ACL that exists.
        if (f_acl(f) < 0 || f_acl(f) >= acl_list_size(false, ACL_TYPE_ACCESS))
            __builtin_trap();
        if (dir && (f_dir_defacl(f) < 0 || f_dir_defacl(f) >= acl_list_size(false, ACL_TYPE_DEFAULT)))
            __builtin_trap();
        // Comparing with "nothing readable" always finds a difference.
        if (apply_entry_acl(nullptr, f, nullptr, nullptr, f->mode) != 0)
            __builtin_trap();
    }
    if (!incremental_mode && opt.numeric_ids == 0)
        remap_acl_ids();
    file_list_release(list);
    meta_reset();
    return 0;
}
