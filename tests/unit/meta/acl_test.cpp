// ACLs on real files: reading them, their wire form and its reference lists,
// refusing bad data from a peer, and applying what arrives, checked with
// getfacl.
#include "meta_test_util.h"

#include <ctime>

using namespace metatest;

namespace {

class Acl : public ::testing::Test {
  protected:
    scratch_dir dir;
    file_list *list = nullptr;
    void SetUp() override
    {
        reset(30, true, false);
        list = recvtest::make_list({});
    }

    // The sender's bytes for path's ACLs.
    static bytes send_of(const std::string &path)
    {
        struct stat st = stat_of(path);
        acl_stat sx;
        EXPECT_EQ(get_acl(path.c_str(), st.st_mode, sx), 0) << path;
        bytes out;
        wire_writer w = wire_writer::memory(out);
        send_entry_acl(w, sx, st.st_mode);
        return out;
    }
    // Decodes bytes into a new receiving-side entry; the decoder's result
    // (a refusal's message, which the reader holds, is written to stderr as
    // the stream's boundary would).
    int recv_into(const bytes &b, file_entry **out, const std::string &path, unsigned mode)
    {
        *out = entry_for(list, path, mode);
        wire_reader r = reader(b);
        int e = recv_entry_acl(r, *out);
        if (e)
            fputs(r.error_text(), stderr);
        if (!e) {
            EXPECT_EQ(r.left(), 0u) << "bytes left over in " << hex(b);
        }
        return e;
    }
};

TEST_F(Acl, ReadsNamedEntriesMaskAndDefaultSorted)
{
    mkdir("d", 0750);
    ASSERT_EQ(system("setfacl -m u:9:r,u:7:rw,g:5:x,m::rwx d && setfacl -d -m u:3:rwx d"), 0);
    acl_stat sx;
    ASSERT_EQ(get_acl("d", stat_of("d").st_mode, sx), 0);
    ASSERT_TRUE(sx.have_acc && sx.have_def);
    EXPECT_EQ(sx.acc.user_obj, 7);
    EXPECT_EQ(sx.acc.group_obj, 5);
    EXPECT_EQ(sx.acc.mask_obj, 7);
    EXPECT_EQ(sx.acc.other_obj, 0);
    // Users before groups, each by id.
    std::vector<id_access> want{{7, 6 | IDA_USER_BIT}, {9, 4 | IDA_USER_BIT}, {5, 1}};
    EXPECT_EQ(sx.acc.names, want);
    ASSERT_EQ(sx.def.names.size(), 1u);
    EXPECT_EQ(sx.def.names[0], (id_access{3, 7 | IDA_USER_BIT}));
}

TEST_F(Acl, PlainFileWithoutExtendedAclHasNoMaskOrNames)
{
    put_file("f", "x", 0640);
    acl_stat sx;
    ASSERT_EQ(get_acl("f", stat_of("f").st_mode, sx), 0);
    EXPECT_EQ(sx.acc.user_obj, 6);
    EXPECT_EQ(sx.acc.group_obj, 4);
    EXPECT_EQ(sx.acc.mask_obj, ACL_UNSET);
    EXPECT_TRUE(sx.acc.names.empty());
    EXPECT_FALSE(sx.have_def);
}

TEST_F(Acl, MissingFileIsAReadError)
{
    acl_stat sx;
    EXPECT_EQ(get_acl("nothing-here", S_IFREG | 0644, sx), -1);
    EXPECT_FALSE(sx.have_acc);
}

TEST_F(Acl, FileSystemWithoutAclsGivesTheModeQuietly)
{
    plain_fs fs(dir.path + "/ram");
    if (fs.path.empty())
        GTEST_SKIP() << "cannot mount a ramfs here";
    put_file("ram/f", "x", 0751);
    acl_stat sx;
    ASSERT_EQ(get_acl("ram/f", stat_of("ram/f").st_mode, sx), 0);
    EXPECT_EQ(sx.acc.user_obj, 7);
    EXPECT_EQ(sx.acc.group_obj, 5);
    EXPECT_EQ(sx.acc.other_obj, 1);
    mkdir("ram/d", 0755);
    ASSERT_EQ(get_acl("ram/d", stat_of("ram/d").st_mode, sx), 0);
    EXPECT_EQ(sx.def, tavro_acl{}); // no default ACL at all
    EXPECT_EQ(default_perms_for_dir("ram/d"), 0755u);
}

// Wire bytes, computed by hand, for ACLs read from real files.
struct golden_case {
    const char *name;
    bool is_dir;
    mode_t mode;
    const char *setfacl; // null: no extended ACL
    bytes first, again;  // the first file with it, then a second one
};

class AclGolden : public Acl, public ::testing::WithParamInterface<golden_case> {};

TEST_P(AclGolden, Bytes)
{
    const golden_case &c = GetParam();
    for (const char *p : {"a", "b"}) {
        if (c.is_dir)
            mkdir(p, c.mode);
        else
            put_file(p, "x", c.mode);
        chmod(p, c.mode);
        if (c.setfacl) {
            ASSERT_EQ(system((std::string("setfacl -m ") + c.setfacl + " " + p).c_str()), 0);
        }
    }
    EXPECT_EQ(hex(send_of("a")), hex(c.first));
    EXPECT_EQ(hex(send_of("b")), hex(c.again));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AclGolden,
    ::testing::Values(
        // The mode says it all: a new empty ACL, then its number.
        golden_case{"mode_only", false, 0640, nullptr, {'\x00', '\x00'}, {'\x01'}},
        // Mask equal to the owning group: only the name travels
        // (id 7, access r << 2 | IDA_IS_USER).
        golden_case{"mask_equals_group", false, 0640, "u:7:r", {0x00, 0x10, 0x01, 0x07, 0x12}, {0x01}},
        // Owning group rwx under a mask of r: the group entry travels too.
        golden_case{
            "group_differs", false, 0640, "g::rwx,u:7:r,m::r", {0x00, 0x12, 0x07, 0x01, 0x07, 0x12}, {0x01}},
        // A directory sends its default ACL (empty here) as well.
        golden_case{"dir_no_default", true, 0755, nullptr, {0x00, 0x00, 0x00, 0x00}, {0x01, 0x01}},
        // A default ACL travels whole: owner, group and other entries.
        golden_case{"dir_default",
                    true,
                    0755,
                    "d:u::rwx,d:g::r-x,d:o::-",
                    {0x00, 0x00, 0x00, 0x0b, 0x07, 0x05, 0x00},
                    {0x01, 0x01}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Acl, SearchStartsAtTheLastMatchAndWraps)
{
    put_file("p", "x", 0644);
    put_file("q", "x", 0644);
    ASSERT_EQ(system("setfacl -m u:7:r q"), 0);
    EXPECT_EQ(hex(send_of("p")), hex({0x00, 0x00}));
    EXPECT_EQ(send_of("q").substr(0, 1), bytes(1, '\x00'));
    EXPECT_EQ(hex(send_of("p")), hex({0x01}));
    EXPECT_EQ(hex(send_of("q")), hex({0x02}));
    EXPECT_EQ(acl_list_size(true, ACL_TYPE_ACCESS), 2);
}

TEST_F(Acl, NamesTravelInlineUnderIncrementalRecursion)
{
    incremental_mode = 1;
    settings_rw().numeric_ids = 0;
    put_file("f", "x", 0640);
    ASSERT_EQ(system("setfacl -m u:65534:r f"), 0);
    // index 0, names flag, one name: id 65534 (varint), value with
    // IDA_NAME_FOLLOWS, then "nobody" with its length.
    bytes want{0x00, 0x10, 0x01, (char)0xc0, (char)0xfe, (char)0xff, 0x13, 0x06};
    want += "nobody";
    EXPECT_EQ(hex(send_of("f")), hex(want));
    // The receiver maps the name to its own id.
    file_entry *e;
    ASSERT_EQ(recv_into(want, &e, "f", S_IFREG | 0640), 0);
}

// ---------------------------------------------------------------------------
// Bad data from a peer.

struct bad_case {
    const char *name;
    bool is_dir;
    bytes data;
    int want; // decoder result
    const char *message;
};

class AclRefuses : public Acl, public ::testing::WithParamInterface<bad_case> {};

TEST_P(AclRefuses, Data)
{
    const bad_case &c = GetParam();
    file_entry *e;
    auto r = recvtest::run_in_child([&] {
        int got = recv_into(c.data, &e, "x", c.is_dir ? S_IFDIR | 0755 : S_IFREG | 0644);
        fflush(stdout);
        fflush(stderr);
        _exit(got);
    });
    EXPECT_EQ(r.exit_code, c.want) << r.output;
    if (c.message) {
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AclRefuses,
    ::testing::Values(bad_case{"index_past_list",
                               false,
                               {0x02},
                               FLR_BAD_META,
                               "recv_acl_index: ACL_TYPE_ACCESS ACL index 2 > 0"},
                      bad_case{"negative_index",
                               false,
                               {(char)0xf0, (char)0xff, (char)0xff, (char)0xff, (char)0xff},
                               FLR_BAD_META,
                               "recv_acl_index: ACL_TYPE_ACCESS ACL index -1 > 0"},
                      bad_case{"default_index_past_list",
                               true,
                               {0x00, 0x00, 0x05},
                               FLR_BAD_META,
                               "recv_acl_index: ACL_TYPE_DEFAULT ACL index 5 > 0"},
                      bad_case{"owner_value_8",
                               false,
                               {0x00, 0x01, 0x08},
                               FLR_BAD_META,
                               "recv_acl_access: value out of range: 8"},
                      bad_case{"name_value_32",
                               false,
                               {0x00, 0x10, 0x01, 0x07, 0x20},
                               FLR_BAD_META,
                               "recv_acl_access: value out of range: 20"},
                      bad_case{"name_count_huge",
                               false,
                               {0x00, 0x10, (char)0xf0, (char)0xff, (char)0xff, (char)0xff, 0x7f},
                               FLR_BAD_META,
                               "recv_ida_entries: invalid number of names"},
                      bad_case{"name_count_negative",
                               false,
                               {0x00, 0x10, (char)0xf0, (char)0xff, (char)0xff, (char)0xff, (char)0xff},
                               FLR_BAD_META,
                               "recv_ida_entries: invalid number of names -1"},
                      bad_case{"cut_short", false, {0x00, 0x10, 0x02, 0x07}, FLR_SHORT, nullptr}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Acl, FakeSuperAcceptsAnyStoredValue)
{
    proc_set_is_root(-1);
    file_entry *e;
    EXPECT_EQ(recv_into({0x00, 0x01, 0x7f}, &e, "x", S_IFREG | 0644), 0);
}

// ---------------------------------------------------------------------------
// Round trips: read at the source, coded, decoded, applied to a destination
// that starts with other ACLs; getfacl must show the same entries.

struct trip_case {
    const char *name;
    bool is_dir;
    mode_t mode;
    const char *src_acl; // setfacl -m argument, or null
    const char *dst_acl; // what the destination had before
};

class AclRoundTrip : public Acl, public ::testing::WithParamInterface<trip_case> {};

TEST_P(AclRoundTrip, DestinationMatchesSource)
{
    const trip_case &c = GetParam();
    for (const char *p : {"src", "dst"}) {
        if (c.is_dir)
            mkdir(p, 0700);
        else
            put_file(p, "data", 0600);
        chmod(p, p[0] == 's' ? c.mode : 0600);
    }
    if (c.src_acl) {
        ASSERT_EQ(system((std::string("setfacl -m ") + c.src_acl + " src").c_str()), 0);
    }
    if (c.dst_acl) {
        ASSERT_EQ(system((std::string("setfacl -m ") + c.dst_acl + " dst").c_str()), 0);
    }
    const mode_t src_mode = stat_of("src").st_mode;
    file_entry *e;
    ASSERT_EQ(recv_into(send_of("src"), &e, "dst", src_mode), 0);
    e->modtime = (int32_t)stat_of("dst").st_mtime;
    EXPECT_EQ(apply_file_attrs("dst", e, nullptr, nullptr, 0), 1);
    EXPECT_EQ(facl("dst"), facl("src"));
    EXPECT_EQ(stat_of("dst").st_mode, src_mode);
    // Now they agree: nothing left to change.
    EXPECT_EQ(apply_file_attrs("dst", e, nullptr, nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AclRoundTrip,
    ::testing::Values(trip_case{"named_user_and_group", false, 0640, "u:7:r-x,g:8:rw-", "u:9:rwx"},
                      trip_case{"mask_narrower_than_names", false, 0750, "u:7:rwx,g:8:rwx,m::r--", nullptr},
                      trip_case{"owning_group_differs_from_mask", false, 0660, "g::r--,u:7:rw-,m::rw-",
                                nullptr},
                      trip_case{"extended_acl_removed", false, 0644, nullptr, "u:7:rwx,g:8:r"},
                      trip_case{"setuid_file_keeps_its_names", false, 04750, "u:7:r-x", nullptr},
                      trip_case{"dir_default_acl", true, 0755, "d:u:7:rwx,d:g::r-x,d:m::rwx,d:o::-", nullptr},
                      trip_case{"dir_default_replaced", true, 0750, "d:u:8:r", "d:u:7:rwx"},
                      trip_case{"dir_default_removed", true, 0750, nullptr, "d:u:7:rwx,u:9:r"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Acl, ItemizeSeesAnAclDifferenceOnlyWhenThereIsOne)
{
    put_file("src", "x", 0640);
    put_file("dst", "x", 0640);
    ASSERT_EQ(system("setfacl -m u:7:r src"), 0);
    file_entry *e;
    ASSERT_EQ(recv_into(send_of("src"), &e, "dst", S_IFREG | 0640), 0);
    struct stat st = stat_of("dst");
    EXPECT_EQ(meta_item_changes("dst", e, &st), IT_REPORT_ACL);
    dest_meta_forget();
    // Same mask and group, another named user.
    ASSERT_EQ(system("setfacl -m u:8:r dst"), 0);
    EXPECT_EQ(meta_item_changes("dst", e, &st), IT_REPORT_ACL);
    dest_meta_forget();
    ASSERT_EQ(system("setfacl -b dst && setfacl -m u:7:r dst"), 0);
    EXPECT_EQ(meta_item_changes("dst", e, &st), 0);
    dest_meta_forget();
}

TEST_F(Acl, RemovingASetIdBitWritesTheAclWithoutGroupAndOther)
{
    put_file("src", "x", 0755);
    ASSERT_EQ(system("setfacl -m u:7:rwx src"), 0);
    put_file("dst", "x", 0755);
    chmod("dst", 02755);
    file_entry *e;
    ASSERT_EQ(recv_into(send_of("src"), &e, "dst", S_IFREG | 0755), 0);
    // The ACL step alone: the mode change that follows restores the rest.
    dest_meta dm("dst");
    struct stat st = stat_of("dst");
    EXPECT_EQ(meta_set_acls("dst", e, dm, &st, S_IFREG | 0755), 0);
    std::string got = facl("dst");
    EXPECT_NE(got.find("mask::---"), std::string::npos) << got;
    EXPECT_NE(got.find("other::---"), std::string::npos) << got;
    EXPECT_NE(got.find("user::rwx"), std::string::npos) << got;
}

TEST_F(Acl, ReceivedNamesWithoutMaskGetOne)
{
    put_file("dst", "x", 0640);
    // Names flag, one user (7, rw) and one group (8, r): no mask came.
    file_entry *e;
    ASSERT_EQ(recv_into({0x00, 0x10, 0x02, 0x07, 0x1a, 0x08, 0x10}, &e, "dst", S_IFREG | 0640), 0);
    e->modtime = (int32_t)stat_of("dst").st_mtime;
    apply_file_attrs("dst", e, nullptr, nullptr, 0);
    std::string got = facl("dst");
    EXPECT_NE(got.find("user:7:rw-"), std::string::npos) << got;
    EXPECT_NE(got.find("group:8:r--"), std::string::npos) << got;
    // The mask comes from the mode's group bits, as the sender's did.
    EXPECT_NE(got.find("mask::r--"), std::string::npos) << got;
}

TEST_F(Acl, NamesArriveByNameAfterTheList)
{
    // The sender's id 4000 is called "nobody": it must land as the local
    // id of that name once the name lists are in.
    put_file("dst", "x", 0640);
    settings_rw().numeric_ids = 0;
    file_entry *e;
    ASSERT_EQ(recv_into({0x00, 0x10, 0x01, (char)0x80 | 0x0f, (char)0xa0, 0x12}, &e, "dst", S_IFREG | 0640),
              0);
    add_uid_name(4000, "nobody");
    remap_acl_ids();
    e->modtime = (int32_t)stat_of("dst").st_mtime;
    apply_file_attrs("dst", e, nullptr, nullptr, 0);
    std::string got = facl("dst");
    EXPECT_NE(got.find("user:65534:r--"), std::string::npos) << got;
}

TEST_F(Acl, DefaultPermsComeFromTheDirectoryDefaultAcl)
{
    mkdir("plain", 0755);
    mkdir("acl", 0755);
    ASSERT_EQ(system("setfacl -d -m u::rwx,g::rwx,m::r-x,o::--x acl"), 0);
    proc_set_saved_umask(022);
    EXPECT_EQ(default_perms_for_dir("plain"), 0755u);
    EXPECT_EQ(default_perms_for_dir("acl"), 0751u);
}

TEST_F(Acl, DryRunComparesButChangesNothing)
{
    put_file("src", "x", 0640);
    put_file("dst", "x", 0640);
    ASSERT_EQ(system("setfacl -m u:7:r src"), 0);
    file_entry *e;
    ASSERT_EQ(recv_into(send_of("src"), &e, "dst", S_IFREG | 0640), 0);
    std::string before = facl("dst");
    settings_rw().dry_run = 1;
    acl_stat cur;
    ASSERT_EQ(get_acl("dst", stat_of("dst").st_mode, cur), 0);
    EXPECT_EQ(apply_entry_acl("dst", e, &cur, nullptr, e->mode), 0);
    EXPECT_EQ(facl("dst"), before);
}

TEST_F(Acl, FakeSuperStoresTheAclInAnAttribute)
{
    put_file("src", "x", 0640);
    ASSERT_EQ(system("setfacl -m u:7:r,g:8:w src"), 0);
    bytes b = send_of("src");
    put_file("dst", "x", 0640);
    proc_set_is_root(-1);
    file_entry *e;
    ASSERT_EQ(recv_into(b, &e, "dst", S_IFREG | 0640), 0);
    e->modtime = (int32_t)stat_of("dst").st_mtime;
    apply_file_attrs("dst", e, nullptr, nullptr, 0);
    // No system ACL was set; the record holds the names.
    EXPECT_EQ(facl("dst").find("user:7"), std::string::npos);
    acl_stat back;
    ASSERT_EQ(get_acl("dst", stat_of("dst").st_mode, back), 0);
    std::vector<id_access> want{{7, 4 | IDA_USER_BIT}, {8, 2}};
    EXPECT_EQ(back.acc.names, want);
    // Sent from the fake-super tree, it is the source's ACL again.
    bytes again = send_of("dst");
    EXPECT_EQ(hex(again), hex({0x01}));
}

// Under confinement an ACL is never set through a symlink that was put in
// the destination, neither on the way nor in the last place.
TEST_F(Acl, ConfinedPathsDoNotFollowSymlinks)
{
    mkdir("outside", 0755);
    put_file("outside/victim", "v", 0644);
    mkdir("dst", 0755);
    ASSERT_EQ(symlink("../outside", "dst/evil"), 0);
    ASSERT_EQ(symlink("../outside/victim", "dst/flink"), 0);
    std::string before = facl("outside/victim");
    ASSERT_EQ(chdir("dst"), 0);
    dest_confine_begin(time(nullptr) + 5);
    acl_t a = acl_from_text("u::rw-,u:7:rwx,g::r--,m::rwx,o::r--");
    EXPECT_NE(sys_acl_set_file("evil/victim", ACL_TYPE_ACCESS, a), 0);
    EXPECT_NE(sys_acl_set_file("flink", ACL_TYPE_ACCESS, a), 0);
    EXPECT_EQ(errno, ELOOP);
    acl_free(a);
    dest_confine_end();
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(facl("outside/victim"), before);
}

} // namespace
