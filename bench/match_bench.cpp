// Sender matching on a 256 MiB file against the signature of its basis:
// (a) unchanged, (b) 1% of the blocks touched by scattered small edits,
// (c) no block in common. Each is also reported as a ratio to one MD5 pass
// over the same 256 MiB measured in the same run (counter "x_md5").
//
// The matcher's time includes what it really does per file: reading the
// source through the file window, the rolling search, strong sums of
// candidates, the transfer checksum over every byte, and writing the plain
// token stream (to /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "delta/checksum.h"
#include "delta/fileio.h"
#include "delta/match.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "support/settings.h"

namespace {

constexpr int64_t FILE_BYTES = 256LL << 20;

double md5_seconds = 0; // one MD5 pass, measured first

std::string temp_path(const char *tag)
{
    return std::string("/tmp/tavro-match-bench-") + tag + "-" + std::to_string(getpid());
}

void write_file_bytes(const std::string &path, const std::vector<char> &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t off = 0; off < data.size();) {
        ssize_t n = write(fd, data.data() + off, std::min<size_t>(1 << 20, data.size() - off));
        if (n <= 0)
            abort();
        off += (size_t)n;
    }
    close(fd);
}

std::vector<char> random_data(uint64_t seed)
{
    std::vector<char> buf((size_t)FILE_BYTES);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < buf.size(); i += 8) {
        uint64_t v = rng();
        memcpy(&buf[i], &v, 8);
    }
    return buf;
}

struct fixture {
    std::vector<char> basis;
    std::string basis_path;
    sum_head_ptr head;

    fixture()
    {
        settings_rw().proto_version = 30;
        basis = random_data(1);
        basis_path = temp_path("basis");
        write_file_bytes(basis_path, basis);
        std::string sig_path = temp_path("sig");
        int b = open(basis_path.c_str(), O_RDONLY);
        int s = open(sig_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        send_block_sums(s, b, FILE_BYTES, -1);
        lseek(s, 0, SEEK_SET);
        head.reset(receive_sums(s));
        close(b);
        close(s);
        unlink(sig_path.c_str());
    }
    ~fixture() { unlink(basis_path.c_str()); }
};

fixture &shared()
{
    static fixture f;
    return f;
}

enum source_kind { SAME, SCATTERED, UNRELATED };

std::vector<char> make_source(source_kind kind)
{
    fixture &f = shared();
    if (kind == UNRELATED)
        return random_data(2);
    std::vector<char> src = f.basis;
    if (kind == SCATTERED) {
        // 1% of the blocks, each hit by a 64-byte overwrite at a random spot.
        std::mt19937_64 rng(3);
        int32_t count = f.head->count;
        int edits = std::max(1, count / 100);
        for (int e = 0; e < edits; e++) {
            size_t at = (size_t)(rng() % (uint64_t)(FILE_BYTES - 64));
            for (int i = 0; i < 64; i++)
                src[at + i] = (char)rng();
        }
    }
    return src;
}

void BM_md5_one_pass(benchmark::State &state)
{
    const auto &buf = shared().basis;
    unsigned char out[16];
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        unsigned int len;
        EVP_Digest(buf.data(), buf.size(), out, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(out);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    md5_seconds = total / (double)state.iterations();
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

void BM_match(benchmark::State &state, source_kind kind)
{
    fixture &f = shared();
    std::string path = temp_path("source");
    write_file_bytes(path, make_source(kind));
    int src = open(path.c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    settings_rw().compress_mode = 0;
    reset_token_state();
    int32_t blength = f.head->blength;
    double total = 0;
    int matches = 0;
    int64_t literal = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        file_map *map = map_file(src, FILE_BYTES, std::max(3 * blength, 262144), blength);
        match_sums(out, f.head.get(), map, FILE_BYTES);
        release_map(map);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        matches = match_file.matches;
        literal = match_file.literal;
        lseek(src, 0, SEEK_SET);
    }
    close(src);
    close(out);
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
    state.counters["blocks"] = f.head->count;
    state.counters["matches"] = matches;
    state.counters["literal_MiB"] = (double)literal / (1 << 20);
    if (md5_seconds > 0)
        state.counters["x_md5"] = total / (double)state.iterations() / md5_seconds;
}

BENCHMARK(BM_md5_one_pass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_match, a_identical, SAME)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_match, b_scattered_1pct, SCATTERED)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_match, c_no_match, UNRELATED)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
