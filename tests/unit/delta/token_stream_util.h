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
#include "options/options.h"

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

// Token bytes held in memory; reads past the end fail.
class mem_source final : public token_source {
  public:
    explicit mem_source(std::string d) : data(std::move(d)) {}
    bool read(void *buf, size_t len) override
    {
        if (len > data.size() - pos)
            return false;
        memcpy(buf, data.data() + pos, len);
        pos += len;
        return true;
    }
    size_t left() const { return data.size() - pos; }

  private:
    std::string data;
    size_t pos = 0;
};

// Restores the settings the delta tests touch when it goes out of scope.
struct settings_guard {
    int saved_proto = proto_version, saved_compress = compress_mode, saved_level = compress_level;
    int saved_seed = csum_seed, saved_inplace = inplace, saved_append = append_mode;
    int saved_sparse = sparse_files, saved_sum2 = default_sum2_len;
    long saved_block = block_size;
    const char *saved_skip = skip_compress;
    ~settings_guard()
    {
        proto_version = saved_proto;
        compress_mode = saved_compress;
        compress_level = saved_level;
        csum_seed = saved_seed;
        inplace = saved_inplace;
        append_mode = saved_append;
        sparse_files = saved_sparse;
        default_sum2_len = saved_sum2;
        block_size = saved_block;
        skip_compress = saved_skip;
        reset_token_state();
    }
};

} // namespace tstream
