// User and group ids: names sent with the file list and their mapping to
// local ids on the receiving side.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flist/flist.h"
#include "flist/flist_int.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"
#include "support/fsops.h"
#include "support/pool.h"
#include "wire/io.h"

namespace {

// Set in a gid node's flags when this non-root process is not a member of the mapped group;
// add_gid_name and map_gid turn it into FE_SKIP_GROUP on the caller's flags.
constexpr uint16_t NOT_MEMBER = 0x0400;

// Nodes are pushed at the head of a singly linked list, so each list runs newest first, and
// find_node returns the newest node for a repeated id.
struct id_map_node {
    id_map_node *next;
    char *name; // null when the id has no name
    uint32_t id;
    uint32_t id2; // mapped id
    uint16_t flags;
};

id_map_node *uid_map, *gid_map;
// Sender: names to transmit, newest first, rebuilt lazily.
std::vector<id_name_ref> send_names[2];
// Starting as true makes the first id_names_to_send call build the list; register_id sets the flag
// again whenever it adds a node.
bool send_names_stale[2] = {true, true};

// Receiver caches.
bool last_uid_valid;
// Single-entry cache for map_uid. add_uid_name clears it because a new node can shadow an older
// one with the same uid.
uint32_t last_uid_in, last_uid_out;
// Points into gid_map, so only uidlist_reset, which frees the nodes, may clear it while the nodes
// are gone.
id_map_node *last_gid_node;
std::vector<gid_t> my_groups;
bool my_groups_read;
bool last_test_valid;
gid_t last_test_gid;
uint16_t last_test_flags;

// calloc leaves name null for a null or empty name. A non-empty name is duplicated, and free_map
// releases it.
id_map_node *add_node(id_map_node **head, uint32_t id, const char *name, uint32_t id2, uint16_t flags)
{
    auto *n = static_cast<id_map_node *>(calloc(1, sizeof(id_map_node)));
    if (!n)
        out_of_memory("add_to_list");
    if (name && *name) {
        n->name = strdup(name);
        if (!n->name)
            out_of_memory("add_to_list");
    }
    n->id = id;
    n->id2 = id2;
    n->flags = flags;
    n->next = *head;
    *head = n;
    return n;
}

id_map_node *find_node(id_map_node *head, uint32_t id)
{
    for (; head; head = head->next)
        if (head->id == id)
            return head;
    return nullptr;
}

void free_map(id_map_node *&head)
{
    while (head) {
        id_map_node *n = head->next;
        free(head->name);
        free(head);
        head = n;
    }
}

// The first getgroups call only counts the groups. The second call may return fewer, or -1, so the
// vector is shrunk, or emptied on -1. The effective gid is appended when getgroups leaves it out.
void read_my_groups()
{
    my_groups_read = true;
    int n = getgroups(0, nullptr);
    if (n > 0) {
        my_groups.resize(n);
        n = getgroups(n, my_groups.data());
        my_groups.resize(n > 0 ? n : 0);
    }
    gid_t eg = getegid();
    bool have = false;
    for (gid_t g : my_groups)
        have |= g == eg;
    if (!have)
        my_groups.push_back(eg);
    if (opt.verbose >= 4) {
        std::string line = "process has " + std::to_string(my_groups.size()) + " gid" +
                           (my_groups.size() == 1 ? "" : "s") + ": ";
        for (gid_t g : my_groups)
            line += " " + std::to_string((int)g);
        emit_msg(MC_INFO, "%s\n", line.c_str());
    }
}

// Root gets 0 for every gid. Otherwise the membership test is cached for the last gid asked about.
uint16_t group_flags(gid_t gid)
{
    if (proc.is_root)
        return 0;
    if (last_test_valid && last_test_gid == gid)
        return last_test_flags;
    if (!my_groups_read)
        read_my_groups();
    uint16_t fl = NOT_MEMBER;
    for (gid_t g : my_groups)
        if (g == gid)
            fl = 0;
    last_test_valid = true;
    last_test_gid = gid;
    last_test_flags = fl;
    return fl;
}

// Id 0 and ids already in the list are skipped and give null. Otherwise the result is the name
// found for the id, or null if none was found.
const char *register_id(id_map_node **head, int which, uint32_t id, bool group)
{
    if (id == 0 || find_node(*head, id))
        return nullptr;
    const char *name = nullptr;
    if (group) {
        if (struct group *gr = getgrgid(id))
            name = gr->gr_name;
    } else {
        if (struct passwd *pw = getpwuid(id))
            name = pw->pw_name;
    }
    id_map_node *n = add_node(head, id, name, id, 0);
    send_names_stale[which] = true;
    return n->name;
}

} // namespace

const char *register_uid(uid_t uid)
{
    return register_id(&uid_map, 0, uid, false);
}
const char *register_gid(gid_t gid)
{
    return register_id(&gid_map, 1, gid, true);
}

// Rebuilt only when stale. Nameless nodes are skipped. The returned array points at node names, so
// it is valid only until the next rebuild or uidlist_reset.
int id_names_to_send(bool groups, const id_name_ref **out)
{
    int which = groups ? 1 : 0;
    if (send_names_stale[which]) {
        send_names[which].clear();
        for (id_map_node *n = groups ? gid_map : uid_map; n; n = n->next)
            if (n->name)
                send_names[which].push_back({n->id, n->name});
        send_names_stale[which] = false;
    }
    *out = send_names[which].data();
    return (int)send_names[which].size();
}

void send_id_lists(int f)
{
    wire_writer w = wire_writer::stream(f);
    encode_id_lists(w);
}

// Uid 0 and nameless uids map to themselves. Otherwise the local uid of the same name is used, and
// the sent number is kept if the name is unknown locally. For example, sent 1000 "alice" with a
// local alice of 1001 maps to 1001.
uid_t add_uid_name(uid_t uid, const char *name)
{
    uid_t mapped = uid;
    if (name && *name && uid != 0) {
        uid_t local;
        if (uid_by_name(name, &local))
            mapped = local;
    }
    add_node(&uid_map, uid, name, mapped, 0);
    last_uid_valid = false;
    if (opt.verbose >= 4)
        emit_msg(MC_INFO, "uid %u(%s) maps to %u\n", (unsigned)uid, name ? name : "", (unsigned)mapped);
    return mapped;
}

gid_t add_gid_name(gid_t gid, const char *name, uint16_t *flags_out)
{
    gid_t mapped = gid;
    if (name && *name && gid != 0) {
        gid_t local;
        if (gid_by_name(name, &local))
            mapped = local;
    }
    // Membership is tested on the mapped, local gid, because that is the group the file will be
    // given.
    uint16_t fl = group_flags(mapped);
    id_map_node *n = add_node(&gid_map, gid, name, mapped, fl);
    last_gid_node = n;
    if (opt.verbose >= 4)
        emit_msg(MC_INFO, "gid %u(%s) maps to %u\n", (unsigned)gid, name ? name : "", (unsigned)mapped);
    if (flags_out && (n->flags & NOT_MEMBER))
        *flags_out |= FE_SKIP_GROUP;
    return mapped;
}

uid_t recv_user_name(int f, uid_t uid)
{
    char name[256];
    // The length is a single byte (0..255), so the 256-byte buffer always has room for the
    // terminator. With numeric_ids below 0, the name is still read off the stream but then
    // dropped.
    int n = read_byte(f);
    read_buf(f, name, n);
    name[n] = '\0';
    return add_uid_name(uid, opt.numeric_ids < 0 ? "" : name);
}

gid_t recv_group_name(int f, gid_t gid, uint16_t *flags_out)
{
    char name[256];
    int n = read_byte(f);
    read_buf(f, name, n);
    name[n] = '\0';
    return add_gid_name(gid, opt.numeric_ids < 0 ? "" : name, flags_out);
}

// An unknown uid maps to itself, and that result is cached too.
uid_t map_uid(uid_t uid)
{
    if (uid == 0)
        return 0;
    if (last_uid_valid && last_uid_in == uid)
        return last_uid_out;
    id_map_node *n = find_node(uid_map, uid);
    last_uid_valid = true;
    last_uid_in = uid;
    last_uid_out = n ? n->id2 : uid;
    return last_uid_out;
}

// Unlike map_uid, an unknown gid gets a node of its own, with its membership flags, so later
// lookups find it. Gid 0 is not special-cased here.
gid_t map_gid(gid_t gid, uint16_t *flags_out)
{
    if (!last_gid_node || last_gid_node->id != gid) {
        id_map_node *n = find_node(gid_map, gid);
        if (!n)
            n = add_node(&gid_map, gid, nullptr, gid, group_flags(gid));
        last_gid_node = n;
    }
    if (flags_out && (last_gid_node->flags & NOT_MEMBER))
        *flags_out |= FE_SKIP_GROUP;
    return last_gid_node->id2;
}

// send_names is cleared along with the maps because its entries point into the freed node names.
void uidlist_reset()
{
    free_map(uid_map);
    free_map(gid_map);
    send_names[0].clear();
    send_names[1].clear();
    send_names_stale[0] = send_names_stale[1] = true;
    last_uid_valid = false;
    last_gid_node = nullptr;
    my_groups.clear();
    my_groups_read = false;
    last_test_valid = false;
}
