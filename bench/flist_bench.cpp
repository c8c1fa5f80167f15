// Building, sorting and coding a file list of 1,000,000 synthetic entries
// (1000 directories of 1000 files): time, memory per entry and bytes on the
// wire per entry. The baseline is a plain memcpy of the coded bytes measured
// in the same run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "flist/flist.h"
#include "flist/flist_int.h"
#include "support/process.h"
#include "options/options.h"
#include "support/pool.h"

namespace {

constexpr int DIRS = 1000, FILES = 1000, N = DIRS * FILES;

void setup()
{
    // Every benchmark calls this before building, so each list is built and coded under the same
    // option values and sender role.
    reset_option_settings();
    settings_rw().proto_version = 30;
    settings_rw().preserve_uid = settings_rw().preserve_gid = settings_rw().preserve_links = 1;
    settings_rw().numeric_ids = 1;
    proc_set_am_sender(1);
    flist_setup_slots();
}

// Entries as make_file lays them out, without touching the file system.
file_list *build()
{
    file_list *l = file_list_create(true, "bench");
    char name[64], dir[32];
    for (int d = 0; d < DIRS; d++) {
        snprintf(dir, sizeof dir, "src/dir%03d", d);
        size_t dlen = strlen(dir);
        // The directory name is copied once into the list's pool and shared by its 1000 entries,
        // so it is freed with the pool.
        auto *dn = static_cast<char *>(pool_get(l->pool, dlen + 1, "bench"));
        memcpy(dn, dir, dlen + 1);
        for (int i = 0; i < FILES; i++) {
            int n = snprintf(name, sizeof name, "file%06d.dat", i);
            // Every 97th file (i = 0, 97, ..., 970; 11 per directory) gets 5 GiB added. For i =
            // 97: 768143 % 200000 = 168143, plus 5368709120 gives 5368877263. That exceeds 32
            // bits, so FE_LEN64 is set, len keeps the low word 1073909967, and the high word 1
            // goes into the extra slot.
            int64_t size = (int64_t)(i * 7919) % 200000 + (i % 97 == 0 ? (5LL << 30) : 0);
            unsigned fl = (uint64_t)size > 0xFFFFFFFFu ? FE_LEN64 : 0;
            // The slot total is computed with fl so that the high-length slot written below
            // exists.
            file_entry *f = new_entry(l->pool, entry_slot_total(S_IFREG | 0644, fl, true, false), name, n,
                                      nullptr, 0, "bench");
            f->dirname = dn;
            f->modtime = 1600000000 + (i % 13);
            f->len = (uint32_t)size;
            f->mode = S_IFREG | 0644;
            f->flags = (uint16_t)fl;
            if (fl)
                fe_slot(f, f_len_high_ndx(f)) = (uint32_t)((uint64_t)size >> 32);
            f_owner(f) = 1000;
            f_group(f) = 100;
            flist_expand(l, 1);
            l->files[l->used++] = f;
        }
    }
    // sorted aliases files in generation order; no sort happens here.
    l->sorted = l->files;
    return l;
}

size_t list_memory(const file_list *l)
{
    // This is an estimate: pool extents created times extent size, plus the pointer array.
    return (size_t)l->pool->e_created * l->pool->size + (size_t)l->allocated * sizeof(file_entry *);
}

// BM_build_and_encode_1M sets this and BM_baseline_memcpy_wire reads it, because registration runs
// the baseline after it. If the encode benchmark is filtered out, the baseline falls back to 24 ×
// N = 24,000,000 bytes.
size_t encoded_bytes;

void BM_build_1M(benchmark::State &state)
{
    setup();
    size_t mem = 0;
    for (auto _ : state) {
        file_list *l = build();
        mem = list_memory(l);
        file_list_release(l);
    }
    state.counters["bytes_per_entry"] = (double)mem / N;
    // kIsRate divides N × iterations by the elapsed time, and kInvert turns the result into
    // seconds per entry, which the console shows with an SI prefix.
    state.counters["ns_per_entry"] = benchmark::Counter(
        (double)N * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_build_and_encode_1M(benchmark::State &state)
{
    setup();
    std::string out;
    out.reserve(32u << 20);
    for (auto _ : state) {
        file_list *l = build();
        out.clear();
        flist_reset_coding();
        wire_writer w = wire_writer::memory(out);
        for (int i = 0; i < l->used; i++) {
            // Lowering used makes the encoder see only the i entries already coded; restoring it
            // keeps the loop bound and the release covering all N entries.
            int keep = l->used;
            l->used = i;
            encode_entry(w, l, l->files[i], flist_xfer_extra());
            l->used = keep;
        }
        encode_list_end(w);
        clean_file_list(l, false);
        file_list_release(l);
    }
    encoded_bytes = out.size();
    state.counters["wire_bytes_per_entry"] = (double)out.size() / N;
    state.counters["ns_per_entry"] = benchmark::Counter(
        (double)N * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_sort_clean_1M(benchmark::State &state)
{
    setup();
    for (auto _ : state) {
        // Only clean_file_list is timed; building and releasing the list are excluded.
        state.PauseTiming();
        file_list *l = build();
        state.ResumeTiming();
        clean_file_list(l, false);
        state.PauseTiming();
        file_list_release(l);
        state.ResumeTiming();
    }
}

void BM_baseline_memcpy_wire(benchmark::State &state)
{
    std::string src(encoded_bytes ? encoded_bytes : 24u * N, 'x'), dst(src.size(), '\0');
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
}

BENCHMARK(BM_build_1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_build_and_encode_1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_sort_clean_1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_baseline_memcpy_wire)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
