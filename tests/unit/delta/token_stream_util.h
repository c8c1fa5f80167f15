// Small helpers for the token-stream, matcher and round-trip tests: files
// holding given bytes, reading a descriptor back, a memory token source, and
// saving/restoring the process-wide settings these tests change.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "delta/sums.h"
#include "delta/token.h"
#include "support/settings.h"

namespace tstream {

// A temporary file, removed with its descriptor.
struct temp_file {
    std::string path;
    int fd = -1;
    explicit temp_file(const std::string &data = "")
    {
        char name[] = "/tmp/tavro-dm-XXXXXX";
        fd = mkstemp(name);
        path = name;
        if (!data.empty() && write(fd, data.data(), data.size()) != (ssize_t)data.size())
            abort();
        lseek(fd, 0, SEEK_SET);
    }
    ~temp_file()
    {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
};

inline std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

inline std::string random_bytes(std::mt19937 &rng, size_t n, int alphabet = 256)
{
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(rng() % alphabet);
    return s;
}

// Token bytes held in memory, read through a memory wire_reader (reads past
// the end fail).
class mem_source {
  public:
    explicit mem_source(std::string d)
        : data(std::move(d)), reader(wire_reader::memory(data.data(), data.size()))
    {
    }
    mem_source(const mem_source &) = delete;
    mem_source &operator=(const mem_source &) = delete;
    operator wire_reader &() { return reader; }
    bool read(void *buf, size_t len) { return reader.bytes(buf, len); }
    size_t left() const { return reader.left(); }

  private:
    std::string data;
    wire_reader reader;
};

// Fresh settings and delta state for a test, and again when it goes out of scope.
struct settings_guard {
    settings_guard() { reset(); }
    ~settings_guard() { reset(); }
    static void reset()
    {
        reset_settings();
        default_sum2_len = 2;
        reset_token_state();
    }
};

} // namespace tstream
