// Helpers shared by the filter tests: a clean slate of process-wide state,
// running a fatal path in a child, and reading a list back as text.
#pragma once
#include "filter/filter.h"
#include "support/process.h"
#include "support/settings.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct child_result {
    int exit_code; // -1 when the child did not exit normally
    std::string output;
};

// Runs `f` in a forked child with stdout and stderr captured; the child ends
// with status 0 if `f` returns.
template <typename F> child_result run_in_child(F f)
{
    int p[2];
    if (pipe(p) != 0)
        return {-2, "pipe failed"};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        f();
        fflush(nullptr);
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline void reset_filter_globals()
{
    reset_filter_state();
    reset_settings();
    reset_process_state();
}

// Patterns of a list from its head to the end of the chain, each with the
// logging prefix and a '/' for directory rules.
inline std::vector<std::string> rule_texts(const filter_rule_list &list)
{
    std::vector<std::string> out;
    for (const filter_rule *r = list.head; r; r = r->next) {
        const char *p = rule_prefix_text(r->rflags, r->pattern, 0, nullptr);
        out.push_back(std::string(p ? p : "?") + r->pattern + (r->rflags & RF_DIR_ONLY ? "/" : ""));
    }
    return out;
}

class FilterTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_filter_globals(); }
    void TearDown() override { reset_filter_globals(); }

    static void add(const char *text, uint32_t tmpl = 0, int pflags = 0)
    {
        ASSERT_EQ(parse_filter_rules(&main_rules, text, tmpl, pflags), 0) << text;
    }
    static int verdict(const char *name, bool is_dir) { return filter_verdict(&main_rules, 2, name, is_dir); }
};
