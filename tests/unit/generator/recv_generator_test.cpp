// The generator's per-file decision, driven on its own: a destination
// directory in a temporary place, entries made as the receiving side holds
// them, and the requests the generator writes to the sender read back from a
// pipe (index, iflags, basis type, signature header).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "delta/sums.h"
#include "flist/flist.h"
#include "flist/flist_int.h"
#include "support/process.h"
#include "generator/generator.h"
#include "options/options.h"
#include "support/pool.h"
#include "wire/io.h"

namespace {

// Destination times are set as offsets from this fixed source mtime, so every time difference in a
// case is an exact number of seconds.
constexpr int32_t SRC_TIME = 1000000000;

// What the generator sent for one entry; `sent` false when nothing at all.
struct request {
    bool sent = false;
    int ndx = -1;
    int iflags = 0;
    // Stays BT_FNAME when no basis-type byte follows the iflags.
    int basis_type = BT_FNAME;
    bool has_sums = false;
    // -1 means no signature header was read.
    int32_t sum_count = -1;
    int32_t s2length = -1;
};

class GeneratorDecision : public ::testing::Test {
  protected:
    // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable and must end in that
    // pattern.
    char dir[64] = "/tmp/tavro-gen-XXXXXX";
    char old_cwd[4096];
    int pipe_fd[2] = {-1, -1};
    file_list *list = nullptr;

    void SetUp() override
    {
        // Saves the working directory so TearDown can leave the temporary directory before
        // deleting it. Every path the generator sees is relative to that directory.
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chdir(dir), 0);
        reset_option_settings();
        io_reset_state();
        reset_ndx_state();
        settings_rw().proto_version = 30;
        proc_set_am_sender(0);
        settings_rw().preserve_times = 1;
        settings_rw().preserve_perms = 1;
        settings_rw().whole_file = 0;
        settings_rw().transfer_data = 1;
        proc_set_saved_umask(022);
        settings_rw().checksum_mode = 1; // entries get their checksum slot; tests turn it off
        // Called after checksum_mode is set, so the slots fixed here include the checksum slot
        // that the comment above relies on.
        flist_setup_slots();
        // The generator writes to pipe_fd[1], and decide() reads the same bytes back from
        // pipe_fd[0].
        ASSERT_EQ(pipe(pipe_fd), 0);
        list = file_list_create(true, "test");
        int itemizing, code;
        // itemizing and code are outputs that no test here looks at.
        generator_setup(nullptr, pipe_fd[1], &itemizing, &code);
    }

    void TearDown() override
    {
        file_list_release(list);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // An entry of the received list: path relative to the destination.
    file_entry *entry(const char *path, unsigned mode, int64_t size, int32_t mtime,
                      const char *sum16 = nullptr)
    {
        // Splits at the last slash: "d/f" gives the name "f", and "d" is copied into the list's
        // pool as the dirname. A path with no slash keeps a null dirname.
        const char *slash = strrchr(path, '/');
        const char *base = slash ? slash + 1 : path;
        int nslots = entry_slot_total(mode, 0, false, false);
        file_entry *f = new_entry(list->pool, nslots, base, strlen(base), nullptr, 0, "test");
        if (slash) {
            size_t dlen = slash - path;
            char *d = static_cast<char *>(pool_get(list->pool, dlen + 1, "test"));
            memcpy(d, path, dlen);
            d[dlen] = '\0';
            f->dirname = d;
        }
        f->modtime = mtime;
        f->len = (uint32_t)size;
        f->mode = (uint16_t)mode;
        f->flags = 0;
        // Depth is 1 at the top and 2 one directory down. Only one level of nesting is handled
        // here.
        f_depth(f) = 1 + (slash ? 1 : 0);
        // The checksum slot is zeroed first, so an entry built without sum16 still has a defined
        // digest.
        if (f_has_sum(f))
            memset(f_sum(f), 0, SUM_DIGEST_LEN);
        if (sum16 && f_has_sum(f))
            memcpy(f_sum(f), sum16, SUM_DIGEST_LEN);
        // Grows the array before storing at index used, so the write stays in bounds.
        flist_expand(list, 1);
        list->files[list->used++] = f;
        return f;
    }

    static void put_file(const char *path, const std::string &data, time_t mtime, mode_t mode = 0644)
    {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        // open's mode is filtered by the umask and is ignored when the file already exists, so
        // chmod sets the exact bits the case asks for.
        chmod(path, mode);
        // Access and modification times are both set to mtime.
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(path, tv), 0);
    }

    bool pipe_has_data()
    {
        struct pollfd p = {pipe_fd[0], POLLIN, 0};
        // A zero timeout makes poll report at once, so a decision that wrote nothing gives false
        // instead of blocking.
        return poll(&p, 1, 0) == 1;
    }

    // Runs the decision and decodes what reached the sender.
    request decide(file_entry *f, int ndx = 0)
    {
        char name[4096];
        f_name(f, name);
        recv_generator(name, f, ndx, 1, 0, pipe_fd[1]);
        request r;
        if (!pipe_has_data())
            return r;
        r.sent = true;
        // Decodes in the order the request is written: index, iflags as a short, a basis byte only
        // under IT_BASIS_TYPE_FOLLOWS, then a sum header and its block records only under
        // IT_TRANSFER.
        r.ndx = read_ndx(pipe_fd[0]);
        r.iflags = read_shortint(pipe_fd[0]);
        if (r.iflags & IT_BASIS_TYPE_FOLLOWS)
            r.basis_type = read_byte(pipe_fd[0]);
        if (r.iflags & IT_TRANSFER) {
            sum_head h;
            recv_sum_head(pipe_fd[0], &h);
            r.has_sums = true;
            r.sum_count = h.count;
            r.s2length = h.s2length;
            for (int i = 0; i < h.count; i++) {
                char rec[4 + SUM_DIGEST_LEN];
                // Each block record is 4 bytes plus s2length strong-sum bytes. The records are
                // read and discarded so the pipe ends empty. rec is sized for the largest
                // s2length, SUM_DIGEST_LEN.
                read_buf(pipe_fd[0], rec, 4 + h.s2length);
            }
        }
        // Leftover bytes would mean the decoding above fell out of step with what the generator
        // wrote.
        EXPECT_FALSE(pipe_has_data()) << "unread bytes after the request";
        return r;
    }
};

// ---- quick check and the options that skip or force a regular file ----

struct quick_case {
    const char *what;
    bool dest_exists;
    int64_t dest_size_delta; // destination size minus source size
    int dest_time_delta;     // destination mtime minus source mtime
    void (*opts)();
    bool transfer;
    int report_bits; // IT_REPORT_SIZE/TIME/IS_NEW expected with the transfer
};

void no_opts() {}

// Each row gives: name, whether the destination exists, size and time offsets, options, whether a
// transfer is expected, and the report bits. With modify_window 1, a 1-second offset counts as
// equal and a 2-second offset does not. The data is 20 bytes, so max_size 10 skips the file while
// max_size 20 keeps it.
const quick_case quick_cases[] = {
    {"missing destination", false, 0, 0, no_opts, true, IT_IS_NEW},
    {"same size and time", true, 0, 0, no_opts, false, 0},
    {"time one second off", true, 0, 1, no_opts, true, IT_REPORT_TIME},
    {"time off within --modify-window", true, 0, 1, [] { settings_rw().modify_window = 1; }, false, 0},
    {"time off beyond --modify-window", true, 0, 2, [] { settings_rw().modify_window = 1; }, true,
     IT_REPORT_TIME},
    {"size differs", true, 3, 0, no_opts, true, IT_REPORT_SIZE},
    {"size and time differ", true, -2, -50, no_opts, true, IT_REPORT_SIZE | IT_REPORT_TIME},
    {"--size-only ignores time", true, 0, 100, [] { settings_rw().size_only = 1; }, false, 0},
    {"--size-only still sees size", true, 1, 0, [] { settings_rw().size_only = 1; }, true, IT_REPORT_SIZE},
    {"--ignore-times requests an equal file", true, 0, 0, [] { settings_rw().ignore_times = 1; }, true, 0},
    {"--update skips a newer destination", true, 5, 100, [] { settings_rw().update_only = 1; }, false, 0},
    {"--update within the window is not newer", true, 0, 1,
     [] {
         settings_rw().update_only = 1;
         settings_rw().modify_window = 1;
     },
     false, 0},
    {"--update requests an older destination", true, 0, -100, [] { settings_rw().update_only = 1; }, true,
     IT_REPORT_TIME},
    {"--existing skips a new file", false, 0, 0, [] { settings_rw().ignore_non_existing = 1; }, false, 0},
    {"--existing updates an existing file", true, 1, 0, [] { settings_rw().ignore_non_existing = 1; }, true,
     IT_REPORT_SIZE},
    {"--ignore-existing skips a changed file", true, 7, 30, [] { settings_rw().ignore_existing = 1; }, false,
     0},
    {"--ignore-existing creates a new file", false, 0, 0, [] { settings_rw().ignore_existing = 1; }, true,
     IT_IS_NEW},
    {"--max-size skips a larger file", false, 0, 0, [] { settings_rw().max_size = 10; }, false, 0},
    {"--min-size skips a smaller file", false, 0, 0, [] { settings_rw().min_size = 100; }, false, 0},
    {"--max-size keeps a file at the limit", false, 0, 0, [] { settings_rw().max_size = 20; }, true,
     IT_IS_NEW},
};

class QuickCheck : public GeneratorDecision, public ::testing::WithParamInterface<quick_case> {};

TEST_P(QuickCheck, DecidesTransferAndReportsChanges)
{
    const quick_case &c = GetParam();
    // With checksum off, the quick check compares only size and mtime.
    settings_rw().checksum_mode = 0;
    c.opts();
    const std::string data = "twenty bytes of data"; // 20 bytes
    file_entry *f = entry("f", S_IFREG | 0644, (int64_t)data.size(), SRC_TIME);
    if (c.dest_exists) {
        std::string d = data;
        // A negative offset shrinks the copy: -2 leaves 18 of the 20 bytes.
        if (c.dest_size_delta > 0)
            d.append((size_t)c.dest_size_delta, 'x');
        else
            d.resize(d.size() + c.dest_size_delta);
        put_file("f", d, SRC_TIME + c.dest_time_delta);
    }
    request r = decide(f, 7);
    // A request sent without IT_TRANSFER counts as no transfer, just like sending nothing.
    EXPECT_EQ(r.sent && (r.iflags & IT_TRANSFER), c.transfer);
    if (c.transfer) {
        EXPECT_EQ(r.ndx, 7);
        // An exact match: no bit beyond IT_TRANSFER and the expected report bits may be set, so no
        // basis-type byte is expected either.
        EXPECT_EQ(r.iflags, IT_TRANSFER | c.report_bits);
        EXPECT_TRUE(r.has_sums);
        // A basis is described block by block; a new file has no basis.
        EXPECT_EQ(r.sum_count > 0, c.dest_exists);
    } else {
        // Skipped files are never created.
        struct stat st;
        if (!c.dest_exists) {
            EXPECT_NE(lstat("f", &st), 0);
        }
    }
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_'.
// For example, "--size-only ignores time" becomes "__size_only_ignores_time".
INSTANTIATE_TEST_SUITE_P(Cases, QuickCheck, ::testing::ValuesIn(quick_cases),
                         [](const ::testing::TestParamInfo<quick_case> &i) {
                             std::string n;
                             for (const char *p = i.param.what; *p; p++)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST_F(GeneratorDecision, ChecksumModeComparesContentNotTime)
{
    const std::string data = "same length, other bytes";
    std::string other = data;
    other[0] = 'S';
    // The digest comes from a file with the same bytes, so both entries carry the checksum of
    // data.
    put_file("src_copy", data, SRC_TIME);
    char sum[SUM_DIGEST_LEN];
    file_digest("src_copy", (int64_t)data.size(), sum);

    // Equal content but another time: up to date under --checksum.
    file_entry *same = entry("same", S_IFREG | 0644, (int64_t)data.size(), SRC_TIME, sum);
    // The mtime is 500 seconds off, but the content matches the entry's checksum.
    put_file("same", data, SRC_TIME + 500);
    EXPECT_FALSE(decide(same).iflags & IT_TRANSFER);

    // Same size and time but other content: requested, with the change bit.
    file_entry *diff = entry("diff", S_IFREG | 0644, (int64_t)data.size(), SRC_TIME, sum);
    put_file("diff", other, SRC_TIME);
    request r = decide(diff, 1);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.iflags, IT_TRANSFER | IT_REPORT_CHANGE);
}

TEST_F(GeneratorDecision, UnchangedFileWithOtherPermissionsIsFixedLocally)
{
    settings_rw().checksum_mode = 0;
    // Size and time match, and only the mode differs (entry 0600, file 0644). The generator sets
    // 0600 on the file itself and itemizes the change without requesting data.
    file_entry *f = entry("f", S_IFREG | 0600, 4, SRC_TIME);
    put_file("f", "abcd", SRC_TIME, 0644);
    request r = decide(f, 2);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.iflags, IT_REPORT_PERMS); // itemized, not transferred
    struct stat st;
    ASSERT_EQ(stat("f", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(GeneratorDecision, UnchangedFileSendsNothingUnlessVerbose)
{
    settings_rw().checksum_mode = 0;
    file_entry *f = entry("f", S_IFREG | 0644, 4, SRC_TIME);
    put_file("f", "abcd", SRC_TIME);
    EXPECT_FALSE(decide(f).sent);
    // At verbose 2, even an unchanged file produces a request, with iflags 0.
    settings_rw().verbose = 2;
    request r = decide(f, 4);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.iflags, 0);
}

TEST_F(GeneratorDecision, RedoSettingsUseFullLengthSums)
{
    settings_rw().checksum_mode = 0;
    std::string data(5000, 'q');
    file_entry *f = entry("f", S_IFREG | 0644, (int64_t)data.size(), SRC_TIME);
    put_file("f", data, SRC_TIME + 9);
    request first = decide(f);
    ASSERT_TRUE(first.has_sums);
    // Sets the sum length only for the second decision and puts back the 2 seen in the first one,
    // so later tests start from the same value.
    EXPECT_EQ(first.s2length, 2);
    default_sum2_len = SUM_DIGEST_LEN;
    request redo = decide(f);
    default_sum2_len = 2;
    ASSERT_TRUE(redo.has_sums);
    EXPECT_EQ(redo.s2length, SUM_DIGEST_LEN);
}

TEST_F(GeneratorDecision, WholeFileAndDryRunSendNoSignature)
{
    settings_rw().checksum_mode = 0;
    std::string data(3000, 'w');
    file_entry *f = entry("f", S_IFREG | 0644, (int64_t)data.size(), SRC_TIME);
    // A destination 10 seconds older than the source forces a transfer.
    put_file("f", data, SRC_TIME - 10);
    settings_rw().whole_file = 1;
    request r = decide(f);
    ASSERT_TRUE(r.has_sums);
    // Under whole_file, the header still comes, but with a count of 0 and no block records.
    EXPECT_EQ(r.sum_count, 0);

    // A dry run names the file but sends no signature at all.
    settings_rw().whole_file = 0;
    settings_rw().dry_run = 1;
    settings_rw().transfer_data = 0;
    char name[] = "f";
    // Called directly rather than through decide(), because decide() would try to read a sum
    // header after IT_TRANSFER, and a dry run writes none.
    recv_generator(name, f, 3, 1, 0, pipe_fd[1]);
    EXPECT_EQ(read_ndx(pipe_fd[0]), 3);
    EXPECT_EQ(read_shortint(pipe_fd[0]), IT_TRANSFER | IT_REPORT_TIME);
    EXPECT_FALSE(pipe_has_data());
}

TEST_F(GeneratorDecision, PartialDirFileIsTheBasisOfAMissingFile)
{
    settings_rw().checksum_mode = 0;
    settings_rw().partial_dir = ".pd";
    ASSERT_EQ(mkdir(".pd", 0700), 0);
    std::string data(4000, 'p');
    put_file(".pd/f", data, SRC_TIME);
    // No destination file exists, so the request is marked IT_IS_NEW. The 4000-byte partial file
    // in .pd serves as the basis, even though the entry is 8000 bytes.
    file_entry *f = entry("f", S_IFREG | 0644, 8000, SRC_TIME);
    request r = decide(f);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.iflags, IT_TRANSFER | IT_BASIS_TYPE_FOLLOWS | IT_IS_NEW);
    EXPECT_EQ(r.basis_type, BT_PARTIAL_DIR);
    // The count assumes 700-byte blocks: 4000 bytes give (4000 + 699) / 700 = 6 blocks.
    EXPECT_EQ(r.sum_count, (4000 + 699) / 700);
}

TEST_F(GeneratorDecision, InplaceBackupCopiesTheOldFileAndBecomesTheBasis)
{
    settings_rw().checksum_mode = 0;
    settings_rw().inplace = 1;
    settings_rw().backup_mode = 1;
    settings_rw().backup_suffix = "~";
    std::string old_data(2100, 'o');
    put_file("f", old_data, SRC_TIME - 100);
    file_entry *f = entry("f", S_IFREG | 0644, 2100, SRC_TIME);
    request r = decide(f);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.iflags, IT_TRANSFER | IT_BASIS_TYPE_FOLLOWS | IT_REPORT_TIME);
    EXPECT_EQ(r.basis_type, BT_BACKUP);
    // Three blocks, since 2100 = 3 × 700.
    EXPECT_EQ(r.sum_count, 3);
    // The copy is complete once the signature is out, with the old file's time.
    struct stat st;
    ASSERT_EQ(stat("f~", &st), 0);
    EXPECT_EQ(st.st_size, 2100);
    // The backup keeps the old file's mtime, not the source's.
    EXPECT_EQ(st.st_mtime, SRC_TIME - 100);
    char buf[2200];
    int fd = open("f~", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, buf, sizeof buf), 2100);
    close(fd);
    EXPECT_EQ(std::string(buf, 2100), old_data);
}

// ---- directories, symlinks and items of another type in the way ----

TEST_F(GeneratorDecision, NewDirectoryIsMadeAndReportedAsLocalChange)
{
    // The directory does not exist, so it is made with mode 0750 and the source mtime. It is
    // reported as a local change, not a transfer.
    file_entry *d = entry("d", S_IFDIR | 0750, 0, SRC_TIME);
    request r = decide(d, 5);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.iflags, IT_LOCAL_CHANGE | IT_IS_NEW);
    struct stat st;
    ASSERT_EQ(stat("d", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, SRC_TIME);
}

TEST_F(GeneratorDecision, ExistingDirectoryWithOtherTimeIsTouched)
{
    // mkdir stamps the current time, which differs from SRC_TIME, so only the time is reported and
    // then set.
    ASSERT_EQ(mkdir("d", 0755), 0);
    file_entry *d = entry("d", S_IFDIR | 0755, 0, SRC_TIME);
    request r = decide(d);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.iflags, IT_REPORT_TIME);
    struct stat st;
    ASSERT_EQ(stat("d", &st), 0);
    EXPECT_EQ(st.st_mtime, SRC_TIME);
}

TEST_F(GeneratorDecision, FileInTheWayOfADirectoryIsReplaced)
{
    // A regular file sits where the directory must go.
    put_file("d", "was a file", SRC_TIME);
    file_entry *d = entry("d", S_IFDIR | 0755, 0, SRC_TIME);
    request r = decide(d);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.iflags, IT_LOCAL_CHANGE | IT_IS_NEW);
    struct stat st;
    ASSERT_EQ(lstat("d", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(GeneratorDecision, EmptyDirectoryInTheWayOfAFileIsRemoved)
{
    settings_rw().checksum_mode = 0;
    ASSERT_EQ(mkdir("f", 0755), 0);
    file_entry *f = entry("f", S_IFREG | 0644, 10, SRC_TIME);
    request r = decide(f);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.iflags, IT_TRANSFER | IT_IS_NEW);
    struct stat st;
    // The empty directory is gone, and the file is not there yet because the data is only
    // requested.
    EXPECT_NE(lstat("f", &st), 0);
}

TEST_F(GeneratorDecision, NonEmptyDirectoryInTheWayWithoutForceSkipsTheFile)
{
    settings_rw().checksum_mode = 0;
    ASSERT_EQ(mkdir("f", 0755), 0);
    put_file("f/keep", "keep me", SRC_TIME);
    file_entry *f = entry("f", S_IFREG | 0644, 10, SRC_TIME);
    // Nothing is requested, and the file inside the directory survives.
    EXPECT_FALSE(decide(f).sent);
    struct stat st;
    EXPECT_EQ(lstat("f/keep", &st), 0);
}

TEST_F(GeneratorDecision, ExistingSkipsANewDirectoryAndEverythingBelowIt)
{
    settings_rw().ignore_non_existing = 1;
    file_entry *d = entry("d", S_IFDIR | 0755, 0, SRC_TIME);
    file_entry *f = entry("d/f", S_IFREG | 0644, 3, SRC_TIME);
    EXPECT_FALSE(decide(d).sent);
    // The flag set on the directory makes its child be skipped even after the option is turned off
    // again.
    EXPECT_TRUE(d->flags & FE_SKIP_CONTENTS);
    settings_rw().ignore_non_existing = 0; // the subtree is skipped, not the option
    EXPECT_FALSE(decide(f, 1).sent);
    struct stat st;
    EXPECT_NE(lstat("d", &st), 0);
}

TEST_F(GeneratorDecision, IgnoreExistingStillEntersExistingDirectories)
{
    settings_rw().checksum_mode = 0;
    settings_rw().ignore_existing = 1;
    ASSERT_EQ(mkdir("d", 0755), 0);
    file_entry *d = entry("d", S_IFDIR | 0755, 0, SRC_TIME);
    file_entry *f = entry("d/new", S_IFREG | 0644, 3, SRC_TIME);
    // An existing directory is entered, so a new file below it is still requested.
    decide(d);
    EXPECT_FALSE(d->flags & FE_SKIP_CONTENTS);
    request r = decide(f, 1);
    EXPECT_EQ(r.iflags, IT_TRANSFER | IT_IS_NEW);
}

TEST_F(GeneratorDecision, DryRunTreatsContentsOfAMissingDirectoryAsMissing)
{
    settings_rw().checksum_mode = 0;
    settings_rw().dry_run = 1;
    // Under a dry run the directory is reported but never made, so its child counts as new. The
    // child is decided directly because no signature follows.
    settings_rw().transfer_data = 0;
    file_entry *d = entry("d", S_IFDIR | 0755, 0, SRC_TIME);
    file_entry *f = entry("d/f", S_IFREG | 0644, 3, SRC_TIME);
    request rd = decide(d);
    EXPECT_EQ(rd.iflags, IT_LOCAL_CHANGE | IT_IS_NEW);
    struct stat st;
    EXPECT_NE(lstat("d", &st), 0);
    char name[] = "d/f";
    recv_generator(name, f, 1, 1, 0, pipe_fd[1]);
    EXPECT_EQ(read_ndx(pipe_fd[0]), 1);
    EXPECT_EQ(read_shortint(pipe_fd[0]), IT_TRANSFER | IT_IS_NEW);
    EXPECT_FALSE(pipe_has_data());
}

class GeneratorSymlink : public GeneratorDecision {
  protected:
    file_entry *link_entry(const char *path, const char *target)
    {
        // The target is passed to new_entry as the entry's second string, and len holds the
        // target's length.
        int nslots = entry_slot_total(S_IFLNK | 0777, 0, false, false);
        file_entry *f = new_entry(list->pool, nslots, path, strlen(path), target, strlen(target), "test");
        f->modtime = SRC_TIME;
        f->len = (uint32_t)strlen(target);
        f->mode = S_IFLNK | 0777;
        f->flags = 0;
        f_depth(f) = 1;
        flist_expand(list, 1);
        list->files[list->used++] = f;
        return f;
    }
};

TEST_F(GeneratorSymlink, RightLinkIsKeptAndWrongOneReplaced)
{
    settings_rw().preserve_links = 1;
    file_entry *l = link_entry("l", "target");
    request r = decide(l);
    // The first decision creates the link and reports it as new.
    EXPECT_EQ(r.iflags, IT_LOCAL_CHANGE | IT_REPORT_CHANGE | IT_IS_NEW);
    struct stat before, after;
    ASSERT_EQ(lstat("l", &before), 0);
    EXPECT_FALSE(decide(l).sent); // already right: not recreated
    ASSERT_EQ(lstat("l", &after), 0);
    // The same inode shows that a link already pointing to the right target was left alone.
    EXPECT_EQ(before.st_ino, after.st_ino);

    ASSERT_EQ(unlink("l"), 0);
    ASSERT_EQ(symlink("elsewhere", "l"), 0);
    r = decide(l);
    // Replacing a link with the wrong target is a local change, but not a new item.
    EXPECT_EQ(r.iflags & (IT_LOCAL_CHANGE | IT_IS_NEW), IT_LOCAL_CHANGE);
    char buf[64] = {};
    ASSERT_GT(readlink("l", buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "target");
}

TEST_F(GeneratorSymlink, UnsafeTargetIsSkippedUnderSafeLinks)
{
    settings_rw().preserve_links = 1;
    settings_rw().safe_links = 1;
    // From depth 1, the target climbs two levels and leaves the destination tree.
    file_entry *l = link_entry("l", "../../outside");
    EXPECT_FALSE(decide(l).sent);
    struct stat st;
    EXPECT_NE(lstat("l", &st), 0);
}

TEST_F(GeneratorSymlink, WithoutPreservedLinksNothingIsMade)
{
    file_entry *l = link_entry("l", "target");
    EXPECT_FALSE(decide(l).sent);
    struct stat st;
    EXPECT_NE(lstat("l", &st), 0);
}

TEST_F(GeneratorDecision, ListOnlyPrintsAndTouchesNothing)
{
    // Under list_only, nothing is requested, and neither the file nor the directory is created.
    settings_rw().list_only = 1;
    file_entry *f = entry("f", S_IFREG | 0644, 3, SRC_TIME);
    file_entry *d = entry("d", S_IFDIR | 0755, 0, SRC_TIME);
    EXPECT_FALSE(decide(f).sent);
    EXPECT_FALSE(decide(d).sent);
    struct stat st;
    EXPECT_NE(lstat("d", &st), 0);
}

} // namespace
