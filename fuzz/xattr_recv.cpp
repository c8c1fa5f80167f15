// Arbitrary bytes as the xattr data a peer sends: attribute sets after
// file-list entries, then the requests (sender) or values (receiver) that
// follow item headers for those entries, decoded as the receiving side or
// the sender does. The first byte picks the role and the settings (fake
// super-user, unprivileged receiver, -XX, protocol 28 where values travel
// whole, whether the generator asked first); the second how many entries
// come before the requests. Bad data
// gives an error code instead of ending the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "flist/flist.h"
#include "flist/flist_int.h"
#include "wire/coder.h"
#include "support/process.h"
#include "support/settings.h"
#include "meta/meta.h"
#include "meta/sysmeta.h"
#include "wire/compat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int sel = data[0], entries = 1 + data[1] % 16;
    // Every input starts from a fresh process state.
    reset_settings();
    reset_process_state();
    settings &s = settings_rw();
    proc_set_is_root((sel & 2) ? -1 : (sel & 8) ? 0 : 1);
    // Fake super-user mode and -XX exclude each other.
    s.preserve_xattrs = (sel & 4) && proc.is_root >= 0 ? 2 : 1;
    s.proto_version = (sel & 16) ? 28 : 30;
    flist_setup_slots();
    meta_reset();

    file_list *list = file_list_create(true, "fuzz");
    wire_reader r = wire_reader::memory(data + 2, size - 2);
    const unsigned mode = S_IFREG | 0644;
    int n = 0;
    file_entry *made[16];
    for (; n < entries && r.left(); n++) {
        file_entry *f =
            new_entry(list->pool, entry_slot_total(mode, 0, false, false), "f", 1, nullptr, 0, "fuzz");
        f->mode = (uint16_t)mode;
        if (receive_xattr(r, f) != 0)
            break;
        xattr_set *set = entry_xattr_set(f);
        if (!set)
            __builtin_trap();
        // Kept in name order, each name once, each within the limits.
        for (size_t i = 0; i < set->size(); i++) {
            const tavro_xa &xa = (*set)[i];
            if (i && !((*set)[i - 1].name < xa.name))
                __builtin_trap();
            if (xa.datum_len > XATTR_VALUE_LIMIT ||
                xa.name.size() > XATTR_NAME_LIMIT + TAVRO_XATTR_PREFIX_LEN)
                __builtin_trap();
        }
        made[n] = f;
    }
    // The generator's side of the same sets: what it asks for (after which
    // no value may be asked for twice).
    if (sel & 64) {
        std::string out;
        wire_writer w = wire_writer::memory(out);
        static const xattr_set none;
        for (int i = 0; i < n; i++) {
            xattr_diff(made[i], none, true);
            send_xattr_request(w, nullptr, made[i]);
        }
    }
    // Then requests (as the sender) or values (as the receiver).
    proc_set_am_sender((sel & 32) ? 1 : 0);
    for (int i = 0; i < n && r.left(); i++) {
        if (recv_xattr_request(r, made[i % n]) != 0)
            break;
    }
    file_list_release(list);
    meta_reset();
    return 0;
}
