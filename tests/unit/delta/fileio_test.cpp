// The read window over a real file, and the buffered and sparse writers.
#include "delta/fileio.h"
#include "support/settings.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

class FileTest : public ::testing::Test {
  protected:
    // A fresh directory per test, made by SetUp and removed with rm -rf by TearDown.
    std::string dir;

    void SetUp() override
    {
        char name[] = "/tmp/dsums_fio.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        reset_settings();
        // Settings and the writer's state are process-wide, so both are reset before and after
        // each test to keep one test's buffered bytes or sparse setting from reaching the next.
        reset_write_file_state();
    }
    void TearDown() override
    {
        reset_settings();
        reset_write_file_state();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char *name) { return dir + "/" + name; }

    // Creates or truncates the file and writes data; the descriptor stays open for reading and
    // writing with its offset at the end, and the caller closes it.
    int make_file(const char *name, const std::vector<char> &data)
    {
        int fd = open(path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        return fd;
    }
    std::vector<char> contents(const char *name)
    {
        std::ifstream in(path(name), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
};

std::vector<char> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<char> v(n);
    for (auto &c : v)
        c = (char)(rng() | 1); // never zero, so holes come only from the test
    return v;
}

// Bytes handed to write() by this process so far.
long long bytes_written_by_process()
{
    // Reads the wchar counter from Linux's /proc/self/io; -1 means it was not found, so a
    // difference of two readings only means something when both succeed.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return -1;
}

} // namespace

TEST_F(FileTest, WindowIsRoundedUpToBlockMultiple)
{
    // 262144 is not a multiple of 700, so the window rounds up to 375 blocks: 375 * 700 = 262500.
    // With block 64 it already is one, and block 0 leaves it as given. No read happens, so fd -1
    // and length 0 suffice.
    file_map *m = map_file(-1, 0, 262144, 700);
    EXPECT_EQ(m->default_window, 262500);
    EXPECT_EQ(release_map(m), 0);
    m = map_file(-1, 0, 262144, 64);
    EXPECT_EQ(m->default_window, 262144);
    EXPECT_EQ(release_map(m), 0);
    m = map_file(-1, 0, 16384, 0);
    EXPECT_EQ(m->default_window, 16384);
    EXPECT_EQ(release_map(m), 0);
}

TEST_F(FileTest, RandomWindowsMatchPread)
{
    const size_t len = 3 * 1024 * 1024 + 123;
    auto data = random_bytes(len, 1);
    int fd = make_file("f", data);
    std::mt19937_64 rng(2);
    // Both window sizes run 3000 random requests with block 700, and every returned pointer must
    // match pread of the same range.
    for (int32_t window : {16384, 262144}) {
        file_map *m = map_file(fd, (int64_t)len, window, 700);
        int64_t pos = 0;
        for (int i = 0; i < 3000; i++) {
            int64_t off;
            int32_t n;
            switch (rng() % 3) {
            case 0: // mostly forward, as the readers go
                off = std::min<int64_t>(pos + (int64_t)(rng() % 5000), (int64_t)len - 1);
                break;
            case 1: // backwards jump
                off = (int64_t)(rng() % len);
                break;
            default: // near the end
                off = (int64_t)len - 1 - (int64_t)(rng() % 2000);
            }
            // One request in eight draws up to 400000 bytes, more than either window, the rest up
            // to 3000; the length is at least 1 and is clipped so off + n stays within the file.
            n = (int32_t)std::min<int64_t>((int64_t)(rng() % (rng() % 8 ? 3000 : 400000)) + 1,
                                           (int64_t)len - off);
            const char *p = map_ptr(m, off, n);
            std::vector<char> want((size_t)n);
            ASSERT_EQ(pread(fd, want.data(), (size_t)n, off), n);
            ASSERT_EQ(memcmp(p, want.data(), (size_t)n), 0) << "off " << off << " n " << n;
            pos = off + n;
        }
        EXPECT_EQ(release_map(m), 0);
    }
    file_map *m = map_file(fd, (int64_t)len, 4096, 0);
    EXPECT_EQ(map_ptr(m, 10, 0), nullptr); // len 0: no pointer
    release_map(m);
    close(fd);
}

TEST_F(FileTest, WindowStopsAtEndAndGrowsForLargeRequests)
{
    auto data = random_bytes(100000, 3);
    int fd = make_file("f", data);
    file_map *m = map_file(fd, 100000, 16384, 0);
    // Only 10 bytes remain past 99990, so the window is cut to those 10 instead of the 16384
    // default and nothing is read beyond the end.
    const char *p = map_ptr(m, 99990, 10);
    EXPECT_EQ(memcmp(p, data.data() + 99990, 10), 0);
    EXPECT_EQ(m->window_len, 10);
    EXPECT_EQ(m->read_error, 0); // no read was attempted past the end

    // 50000 exceeds the 16384-byte window, so the buffer has to grow to hold the whole request.
    p = map_ptr(m, 1000, 50000);
    EXPECT_EQ(memcmp(p, data.data() + 1000, 50000), 0);
    EXPECT_GE(m->buffer_size, 50000);
    EXPECT_EQ(release_map(m), 0);
    close(fd);
}

TEST_F(FileTest, ForwardMoveKeepsBytesAlreadyHeld)
{
    auto data = random_bytes(200000, 4);
    int fd = make_file("f", data);
    file_map *m = map_file(fd, 200000, 8192, 0);
    map_ptr(m, 0, 1000); // window [0, 8192)
    // Change the file behind the window: bytes still held must not be reread.
    std::vector<char> changed(200000, 'Z');
    ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0), 200000);
    // The request [6000, 10000) overlaps the old window by 8192 - 6000 = 2192 bytes: those come
    // from the buffer and still show the original data, while the remaining 1808 are read fresh
    // and show 'Z'.
    const char *p = map_ptr(m, 6000, 4000);
    EXPECT_EQ(memcmp(p, data.data() + 6000, 2192), 0);
    EXPECT_EQ(memcmp(p + 2192, changed.data(), 4000 - 2192), 0);
    EXPECT_EQ(release_map(m), 0);
    close(fd);
}

TEST_F(FileTest, ShrunkFileGivesZerosAndEndOfDataError)
{
    auto data = random_bytes(50000, 5);
    int fd = make_file("f", data);
    // The file really holds 50000 bytes, so of [40000, 80000) only the first 10000 exist; the
    // other 30000 come back as zeros and release_map reports ENODATA.
    file_map *m = map_file(fd, 80000, 262144, 0); // the caller believes 80000 bytes
    const char *p = map_ptr(m, 40000, 40000);
    EXPECT_EQ(memcmp(p, data.data() + 40000, 10000), 0);
    for (int i = 10000; i < 40000; i++)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(release_map(m), ENODATA);
    close(fd);
}

TEST_F(FileTest, ReadFailureGivesZerosAndItsErrno)
{
    // read on a directory descriptor fails with EISDIR; map_ptr still hands back a zero-filled
    // window, and the errno surfaces only from release_map.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    file_map *m = map_file(fd, 4096, 4096, 0);
    const char *p = map_ptr(m, 0, 4096);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(p[i], 0);
    EXPECT_EQ(release_map(m), EISDIR);
    close(fd);
}

TEST_F(FileTest, NegativeLengthIsFatal)
{
    // The threadsafe style runs the death test by re-executing the test binary rather than forking
    // the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with code 11 and print the message; _exit(0) is reached only if map_ptr
    // returns, which fails the expectation.
    EXPECT_EXIT(
        {
            file_map *m = map_file(0, 100, 4096, 0);
            map_ptr(m, 0, -5);
            _exit(0);
        },
        ::testing::ExitedWithCode(11), "invalid len passed to map_ptr: -5");
}

TEST_F(FileTest, BufferedWritesReachTheFileOnFlush)
{
    // With sparse mode off, write_file collects data in a buffer instead of writing each call
    // through.
    settings_rw().sparse_files = 0;
    auto data = random_bytes(1000000, 6);
    int fd = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::mt19937 rng(7);
    size_t pos = 0;
    while (pos < data.size()) {
        int n = (int)std::min<size_t>(data.size() - pos, rng() % 70000);
        ASSERT_EQ(write_file(fd, data.data() + pos, n), n);
        pos += (size_t)n;
    }
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // 1000000 bytes fill at most three 262144-byte buffers (786432 bytes), so before the flush the
    // file size is a multiple of 262144 and short of the data.
    EXPECT_EQ(st.st_size % 262144, 0); // only whole buffers went out so far
    EXPECT_LT(st.st_size, (off_t)data.size());
    ASSERT_EQ(write_file_flush(fd), 0);
    // finish_sparse is called even with sparse mode off and must still return 0.
    EXPECT_EQ(finish_sparse(fd), 0);
    close(fd);
    EXPECT_EQ(contents("out"), data);
}

// The exit path flushes again, possibly from a signal handler that
// interrupted a flush inside its write (Ctrl-C): that second flush must not
// write the buffer again. A pipe nobody reads yet holds the first flush in
// write() while the signal comes; what arrives must be a true prefix.
TEST_F(FileTest, AFlushInterruptedByTheExitPathIsNotRepeated)
{
    auto data = random_bytes(200000, 11);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Asks for a 4096-byte pipe so the 200000 buffered bytes cannot fit and the flush blocks until
    // the parent reads.
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // static, because signal() needs a plain function pointer, which only a capture-free
        // lambda converts to, and such a lambda can still reach a static.
        static int out_fd;
        out_fd = p[1];
        signal(SIGALRM, [](int) {
            write_file_flush(out_fd);
            _exit(0);
        });
        settings_rw().sparse_files = 0;
        reset_write_file_state();
        write_file(p[1], data.data(), (int)data.size()); // held in the buffer
        // The alarm fires 100 ms into the blocked flush; the handler flushes and exits with 0, so
        // exit code 1 would mean the first flush returned on its own.
        ualarm(100000, 0);
        write_file_flush(p[1]); // blocks: the pipe is full
        _exit(1);
    }
    close(p[1]);
    // The parent reads only after 400 ms, well after the alarm, then drains until EOF, which comes
    // once the child's exit closes the write end.
    usleep(400000); // the signal has come and gone
    std::vector<char> got;
    char buf[65536];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        got.insert(got.end(), buf, buf + n);
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A repeated write of the buffer would either exceed the data length or break the prefix
    // check; at least the bytes the pipe held before the signal must have arrived.
    ASSERT_LE(got.size(), data.size());
    EXPECT_GT(got.size(), 0u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << got.size() << " bytes, not a prefix";
}

TEST_F(FileTest, WriteFailuresAreReported)
{
    // Opened read-only, so every write to fd fails.
    int fd = open(path("ro").c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> data(300000, 'x');
    settings_rw().sparse_files = 1;
    // In sparse mode non-zero bytes are written at once, so this very call reports the failure.
    EXPECT_LT(write_file(fd, data.data(), 100), 0);
    reset_write_file_state();
    settings_rw().sparse_files = 0;
    // The buffer fills and its write fails.
    EXPECT_EQ(write_file(fd, data.data(), (int)data.size()), -1);
    close(fd);
}

TEST_F(FileTest, SparseZerosBecomeHolesWithIdenticalContent)
{
    settings_rw().sparse_files = 1;
    const size_t MiB = 1024 * 1024;
    // 3 MiB of zeros with 5000 random bytes at MiB + 17 and a lone 'q' at 2 MiB + 1; the file ends
    // in a long zero run, so finish_sparse must still extend it to the full size.
    std::vector<char> data(3 * MiB, 0);
    auto mid = random_bytes(5000, 8);
    std::copy(mid.begin(), mid.end(), data.begin() + MiB + 17);
    data[2 * MiB + 1] = 'q';

    int fd = open(path("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::mt19937 rng(9);
    size_t pos = 0;
    while (pos < data.size()) {
        int n = (int)std::min<size_t>(data.size() - pos, rng() % 40000);
        ASSERT_EQ(write_file(fd, data.data() + pos, n), n);
        pos += (size_t)n;
    }
    ASSERT_EQ(write_file_flush(fd), 0);
    ASSERT_EQ(finish_sparse(fd), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_size, (off_t)data.size());
    EXPECT_LT(st.st_blocks * 512, 64 * 1024) << "zero runs were written, not seeked over";
    EXPECT_EQ(contents("sparse"), data);
}

TEST_F(FileTest, SparseFileOfOnlyZerosWritesJustTheLastByte)
{
    settings_rw().sparse_files = 1;
    std::vector<char> zeros(1024 * 1024, 0);
    int fd = open(path("z").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    long long before = bytes_written_by_process();
    ASSERT_EQ(write_file(fd, zeros.data(), (int)zeros.size()), (int)zeros.size());
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0); // nothing done yet
    // finish_sparse must give the file its full 1 MiB size with a single one-byte write, as the
    // wchar difference shows, while the block count shows the rest stays a hole.
    ASSERT_EQ(finish_sparse(fd), 0);
    long long after = bytes_written_by_process();
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(after - before, 1);
    EXPECT_EQ(st.st_size, 1024 * 1024);
    EXPECT_LE(st.st_blocks * 512, 8192);
    EXPECT_EQ(contents("z"), zeros);
}

TEST_F(FileTest, SparseSeeksOverLeadingZerosAndWritesOnlyTheMiddle)
{
    settings_rw().sparse_files = 1;
    // 2000 zeros then data: one forward seek of 2000, then the data.
    std::vector<char> buf(2000, 0);
    auto tail = random_bytes(48, 10);
    buf.insert(buf.end(), tail.begin(), tail.end());
    int fd = open(path("s").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    long long before = bytes_written_by_process();
    // 2000 zeros plus 48 data bytes: one seek of 2000 and one 48-byte write, so wchar grows by 48
    // and the offset ends at 2048.
    ASSERT_EQ(write_file(fd, buf.data(), (int)buf.size()), (int)buf.size());
    EXPECT_EQ(bytes_written_by_process() - before, 48);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2048);

    // A piece that is all zeros except its last byte writes one byte.
    std::vector<char> piece(1024, 0);
    piece[1023] = 7;
    before = bytes_written_by_process();
    // The 1023 leading zeros are sought over and only the byte 7 is written, so wchar grows by 1.
    ASSERT_EQ(write_file(fd, piece.data(), 1024), 1024);
    EXPECT_EQ(bytes_written_by_process() - before, 1);
    ASSERT_EQ(finish_sparse(fd), 0);
    close(fd);
    // The expected file is the two inputs back to back, 2048 + 1024 = 3072 bytes.
    buf.insert(buf.end(), piece.begin(), piece.end());
    EXPECT_EQ(contents("s"), buf);
}
