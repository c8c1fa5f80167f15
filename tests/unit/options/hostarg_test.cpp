// Recognition of host specs in path arguments.
#include "options/hostarg.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

namespace {

TEST(ParseHostSpec, FormsHostsPathsAndPorts)
{
    // Each row gives an argument and the --port value in force, then the expected path, host and
    // resulting port; a null path marks an argument read as local, for which host and port are not
    // checked.
    struct {
        const char *arg;
        int port_in;      // the --port value
        const char *path; // nullptr: a local path
        const char *host;
        int port_out;
    } cases[] = {
        {"host:dir", 0, "dir", "host", 0},
        {"host:dir", 8873, "dir", "host", 0}, // a shell spec clears the port
        {"user@host:dir/x", 0, "dir/x", "user@host", 0},
        {"host::module/dir", 0, "module/dir", "host", 873},
        {"host::module/dir", 8873, "module/dir", "host", 8873},
        {":dir", 0, "dir", "", 0},
        {"::mod", 0, "mod", "", 873},
        {"./a:b", 0, nullptr, nullptr, 0},
        {"dir/x:y", 0, nullptr, nullptr, 0},
        {"plain", 0, nullptr, nullptr, 0},
        {"[fe80::1]:dir", 0, "dir", "fe80::1", 0},
        {"[fe80::1]::mod", 0, "mod", "fe80::1", 873},
        {"[name]:dir", 0, nullptr, nullptr, 0}, // brackets without an address
        {"[a:b/c]:dir", 0, nullptr, nullptr, 0},
        {"tavro://host", 0, "", "host", 873},
        {"tavro://host:8873/mod", 0, "mod", "host", 8873},
        {"TAVRO://user@host/mod/sub", 0, "mod/sub", "user@host", 873},
        {"tavro://host/mod", 9000, "mod", "host", 9000},
        {"tavro://[::1]:2000/mod", 0, "mod", "::1", 2000},
        {"tavro://host:abc/mod", 0, "mod", "host", 873},
    };
    for (const auto &c : cases) {
        char *host = nullptr;
        int port = c.port_in;
        // parse_host_spec returns a pointer to the path part and stores a host copy that the
        // caller frees; per the rows, the single-colon form sets the port to 0, the double-colon
        // and URL forms keep a nonzero --port or fall to 873, a port inside the URL wins, and
        // bracketed hosts lose their brackets.
        const char *path = parse_host_spec(c.arg, &host, &port);
        if (!c.path) {
            EXPECT_EQ(path, nullptr) << c.arg;
            continue;
        }
        ASSERT_NE(path, nullptr) << c.arg;
        EXPECT_STREQ(path, c.path) << c.arg;
        EXPECT_STREQ(host, c.host) << c.arg;
        EXPECT_EQ(port, c.port_out) << c.arg;
        free(host);
    }
}

TEST(ParseHostSpec, WithoutPortPointerTheUrlFormIsNotSpecial)
{
    char *host = nullptr;
    // Only the colon forms are known; "tavro" then reads as a host name.
    const char *path = parse_host_spec("tavro://h/m", &host, nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(host, "tavro");
    EXPECT_STREQ(path, "//h/m");
    free(host);
    host = nullptr;
    // Even without a port pointer the double colon is consumed, so "h::m" still yields the path
    // "m".
    path = parse_host_spec("h::m", &host, nullptr);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "m");
    free(host);
}

} // namespace
