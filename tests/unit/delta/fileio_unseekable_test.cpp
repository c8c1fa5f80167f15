// The read window reads by position, so the descriptor's own offset neither
// matters nor moves; input that cannot seek is read from its start in order.
#include "delta/fileio.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Byte i is the low byte of i*31 + i/977 + 1. The i/977 term keeps the sequence from repeating
// every 256 bytes, so a read served from a wrong offset makes memcmp fail.
std::vector<char> pattern(size_t n)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (char)(i * 31 + i / 977 + 1);
    return v;
}

TEST(FileMapPositions, DescriptorOffsetIsIgnoredAndLeftAlone)
{
    char name[] = "/tmp/tavro_fmap.XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Unlinking at once leaves the file reachable only through fd, so nothing stays in /tmp if an
    // assertion returns early.
    unlink(name);
    auto data = pattern(300000);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    // Somewhere in the middle, as after a partial read by someone else.
    ASSERT_EQ(lseek(fd, 12345, SEEK_SET), 12345);

    file_map *m = map_file(fd, (int64_t)data.size(), 65536, 700);
    struct {
        int64_t off;
        int32_t len;
    } reads[] = {
        {0, 700}, {700, 700}, {200000, 5000}, {100, 100}, {299000, 1000}, {65000, 70000},
    };
    // Reads run backward as well as forward. The last one, 70000 bytes, is larger than the 65536
    // passed to map_file.
    for (auto r : reads) {
        const char *p = map_ptr(m, r.off, r.len);
        ASSERT_EQ(memcmp(p, data.data() + r.off, (size_t)r.len), 0) << r.off;
    }
    EXPECT_EQ(release_map(m), 0);
    // The offset is still 12345 after every read and the release, so the map neither used the
    // descriptor's offset nor moved it.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 12345);
    close(fd);
}

TEST(FileMapPositions, PipeIsReadInOrderFromItsStart)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    auto data = pattern(200000);
    // A pipe holds only a limited amount, so the 200000 bytes are written from another thread
    // while map_ptr drains them. Closing p[1] afterwards gives the reader end of file.
    std::thread writer([&] {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(p[1], data.data() + done, data.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        close(p[1]);
    });
    file_map *m = map_file(p[0], (int64_t)data.size(), 16384, 0);
    std::string got;
    // Offsets only grow, in 5000-byte steps. Since 200000 is a multiple of 5000, the last request,
    // at 195000, is also a full 5000 bytes.
    for (int64_t off = 0; off < (int64_t)data.size(); off += 5000) {
        int32_t len = (int32_t)std::min<int64_t>(5000, (int64_t)data.size() - off);
        const char *q = map_ptr(m, off, len);
        got.append(q, (size_t)len);
    }
    writer.join();
    EXPECT_EQ(release_map(m), 0);
    EXPECT_EQ(got, std::string(data.begin(), data.end()));
    close(p[0]);
}

} // namespace
