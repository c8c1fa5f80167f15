// Shared helpers of the receiver tests: a scratch directory to work in, a
// file list of synthetic entries, and a child runner that captures output.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "../flist/flist_test_util.h"
#include "../wire/wire_test_util.h"
#include "delta/fileio.h"
#include "delta/sums.h"
#include "delta/token.h"
#include "support/exit.h"
#include "support/settings.h"
#include "output/progress.h"
#include "receiver/receiver.h"
#include "support/process.h"

namespace recvtest {

using flisttest::item;

// A fresh directory that becomes the current one; removed afterwards.
struct scratch_dir {
    std::string path, old_cwd;
    scratch_dir()
    {
        char name[] = "/tmp/tavro-recv-XXXXXX";
        path = mkdtemp(name);
        char buf[4096];
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        if (chdir(path.c_str()) != 0)
            abort();
    }
    ~scratch_dir()
    {
        if (chdir(old_cwd.c_str()) != 0)
            abort();
        std::string cmd = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0)
            abort();
    }
};

// Receiving-side settings every test starts from (protocol proto).
inline void reset_receiver_state(int proto = 30)
{
    flisttest::reset_state(proto);
    settings_rw().preserve_perms = settings_rw().preserve_times = 1;
    settings_rw().numeric_ids = 1;
    proc_set_is_server(1);
    proc_set_am_receiver(1);
    settings_rw().verbose = 0;
    default_sum2_len = 2;
    proc_set_saved_umask(022);
    settings_rw().csum_seed = 12345;
    reset_token_state();
    reset_write_file_state();
    memset(&stats_counters, 0, sizeof stats_counters);
    cleanup_disable();
    io_error = 0;
}

// The chained file list holding the given items (indexes from 0).
inline file_list *make_list(const std::vector<item> &items)
{
    file_list *list = file_list_create(false, "test");
    for (const auto &it : items)
        flisttest::add_item(list, it);
    list->low = 0;
    list->high = list->used - 1;
    return list;
}

// Forked runs with captured output, as in the wire tests.
using wiretest::run_in_child;

inline std::string file_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline void put_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size())
        abort();
    fclose(f);
    chmod(path.c_str(), mode);
}

inline struct stat stat_of(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

} // namespace recvtest
