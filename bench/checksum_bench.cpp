// Throughput of the checksums on the delta path, printed at the end as
// ratios against one MD5 pass over 256 MiB measured in the same run.
#include "delta/checksum.h"
#include "delta/md4.h"
#include "support/settings.h"
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<char> &data(size_t n)
{
    static std::vector<char> buf;
    if (buf.size() < n) {
        std::mt19937_64 rng(1);
        buf.resize(n);
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v = rng();
            // std::min covers a final partial word when n is not a multiple of 8; for example, n =
            // 1048576 + 700 = 1049276 ends at i = 1049272 and copies only 4 bytes. Because the
            // seed is fixed, regrowing the buffer rewrites the same prefix, so every request sees
            // identical bytes.
            memcpy(&buf[i], &v, std::min<size_t>(8, n - i));
        }
    }
    return buf;
}

// 256 << 20 = 268435456 bytes for the MD5 baseline; the other checksums run over 64 MiB (67108864
// bytes).
constexpr size_t BASELINE_BYTES = 256u << 20;
constexpr size_t STREAM_BYTES = 64u << 20;

void BM_md5_baseline_256MiB(benchmark::State &state)
{
    const auto &buf = data(BASELINE_BYTES);
    unsigned char out[16];
    for (auto _ : state) {
        unsigned int len;
        EVP_Digest(buf.data(), BASELINE_BYTES, out, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BASELINE_BYTES);
}
BENCHMARK(BM_md5_baseline_256MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_rolling_checksum(benchmark::State &state)
{
    const int32_t blen = (int32_t)state.range(0);
    const auto &buf = data(STREAM_BYTES);
    size_t off = 0;
    for (auto _ : state) {
        // Each iteration sums one window of blen bytes, so SetBytesProcessed below counts blen per
        // call.
        benchmark::DoNotOptimize(rolling_checksum(buf.data() + off, blen));
        // The offset wraps modulo STREAM_BYTES - blen, so off + blen never passes the end of the
        // buffer; with blen = 131072, for example, off always stays below 67108864 - 131072.
        off = (off + (size_t)blen) % (STREAM_BYTES - (size_t)blen);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * blen);
}
BENCHMARK(BM_rolling_checksum)->Arg(700)->Arg(8192)->Arg(131072);

// One byte in, one byte out: the matcher's per-position cost on a miss.
void BM_rolling_update(benchmark::State &state)
{
    const int32_t k = 700;
    const size_t span = 1u << 20;
    // The extra k bytes let the last roll read buf[span - 1 + k] inside the buffer.
    const auto &buf = data(span + k);
    for (auto _ : state) {
        // The window is rebuilt from the first k bytes on every iteration, so each iteration times
        // the same 1 MiB of rolls.
        rolling_sum rs = rolling_sum::of(buf.data(), k);
        for (size_t off = 0; off < span; off++)
            rs.roll(k, buf[off], buf[off + k]);
        benchmark::DoNotOptimize(rs.sum1());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)span);
}
BENCHMARK(BM_rolling_update);

void strong_block(benchmark::State &state, int proto, int libcrypto)
{
    const int32_t blen = (int32_t)state.range(0);
    const auto &buf = data(STREAM_BYTES);
    // This writes the shared global settings, and they stay set after the benchmark ends; each
    // wrapper below differs only in proto_version and md5_use_libcrypto.
    settings_rw().proto_version = proto;
    settings_rw().csum_seed = 0x12345678;
    md5_use_libcrypto = libcrypto;
    char out[SUM_DIGEST_LEN];
    size_t off = 0;
    for (auto _ : state) {
        get_checksum2(buf.data() + off, blen, out);
        benchmark::DoNotOptimize(out);
        off = (off + (size_t)blen) % (STREAM_BYTES - (size_t)blen);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * blen);
}
void BM_block_md4_variant(benchmark::State &s)
{
    strong_block(s, 29, 0);
}
void BM_block_md5_own(benchmark::State &s)
{
    strong_block(s, 30, 0);
}
void BM_block_md5_libcrypto(benchmark::State &s)
{
    strong_block(s, 30, 1);
}
BENCHMARK(BM_block_md4_variant)->Arg(700)->Arg(8192)->Arg(131072);
BENCHMARK(BM_block_md5_own)->Arg(700)->Arg(8192)->Arg(131072);
BENCHMARK(BM_block_md5_libcrypto)->Arg(700)->Arg(8192)->Arg(131072);

// The transfer checksum fed in 32 KiB literal pieces, as the matcher does.
void stream_sum(benchmark::State &state, int proto, int libcrypto)
{
    const auto &buf = data(STREAM_BYTES);
    settings_rw().proto_version = proto;
    md5_use_libcrypto = libcrypto;
    char out[SUM_DIGEST_LEN];
    for (auto _ : state) {
        // The fixed seed is passed again at each begin; the 64 MiB go in as 2048 updates of 32768
        // bytes each.
        xfer_sum_begin(0x12345678);
        for (size_t off = 0; off < STREAM_BYTES; off += 32768)
            xfer_sum_update(buf.data() + off, 32768);
        xfer_sum_finish(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)STREAM_BYTES);
}
void BM_xfer_md4_variant(benchmark::State &s)
{
    stream_sum(s, 29, 0);
}
void BM_xfer_md5_own(benchmark::State &s)
{
    stream_sum(s, 30, 0);
}
void BM_xfer_md5_libcrypto(benchmark::State &s)
{
    stream_sum(s, 30, 1);
}
BENCHMARK(BM_xfer_md4_variant)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xfer_md5_own)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xfer_md5_libcrypto)->Unit(benchmark::kMillisecond);

// Console output as usual, then every throughput as a multiple of the baseline.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            // Only iteration runs are kept, so aggregate rows such as means from repetitions never
            // enter the table; each rate is stored under its full run name, e.g.
            // "BM_rolling_checksum/700".
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
                rates_.emplace_back(r.benchmark_name(), (double)it->second);
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        double base = 0;
        for (auto &[name, rate] : rates_)
            if (name.rfind("BM_md5_baseline_256MiB", 0) == 0)
                base = rate;
        // When the baseline was filtered out or reported no rate, only the normal console output
        // appears.
        if (base <= 0)
            return;
        printf("\nthroughput relative to one MD5 pass over 256 MiB (%.0f MiB/s):\n", base / (1 << 20));
        for (auto &[name, rate] : rates_)
            printf("  %-40s %7.0f MiB/s  x%.2f\n", name.c_str(), rate / (1 << 20), rate / base);
    }

  private:
    std::vector<std::pair<std::string, double>> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ratio_reporter reporter;
    // The reporter lives on main's stack for the whole run; the library calls Finalize on it after
    // the last benchmark.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
