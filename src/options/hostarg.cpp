// Host-spec recognition for path arguments.
#include "options/hostarg.h"
#include "support/pool.h"
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

char *dup_span(const char *p, size_t len)
{
    char *s = strndup(p, len);
    if (!s)
        out_of_memory("parse_host_spec");
    return s;
}

const char *parse_url(const char *s, char **host_ptr, int *port_ptr)
{
    const char *rest = s + 8;
    const char *slash = strchr(rest, '/');
    const char *path = slash ? slash + 1 : rest + strlen(rest);
    size_t hostpart_len = slash ? (size_t)(slash - rest) : strlen(rest);
    const char *close = rest[0] == '[' ? (const char *)memchr(rest, ']', hostpart_len) : nullptr;
    if (close) {
        *host_ptr = dup_span(rest + 1, close - rest - 1);
        if (close + 1 < rest + hostpart_len && close[1] == ':')
            *port_ptr = atoi(close + 2);
    } else {
        const char *colon = (const char *)memchr(rest, ':', hostpart_len);
        if (colon) {
            *host_ptr = dup_span(rest, colon - rest);
            *port_ptr = atoi(colon + 1);
        } else {
            *host_ptr = dup_span(rest, hostpart_len);
        }
    }
    // A missing port, or one atoi reads as 0, becomes DEFAULT_DAEMON_PORT.
    if (*port_ptr == 0)
        *port_ptr = DEFAULT_DAEMON_PORT;
    return path;
}

} // namespace

// Returns the path after the host separator, or null when s is not a host spec. The host is copied
// into *host_ptr. The URL form is recognised only when port_ptr is given.
const char *parse_host_spec(const char *s, char **host_ptr, int *port_ptr)
{
    if (port_ptr && strncasecmp(s, "tavro://", 8) == 0)
        return parse_url(s, host_ptr, port_ptr);

    const char *host_start, *sep;
    size_t host_len;
    const char *close = s[0] == '[' ? strchr(s, ']') : nullptr;
    if (close && close[1] == ':') {
        // "[v6addr]:path": the brackets must hold an address, not a path.
        host_start = s + 1;
        host_len = close - host_start;
        // The brackets must contain a colon and no slash to count as an address.
        if (!memchr(host_start, ':', host_len) || memchr(host_start, '/', host_len))
            return nullptr;
        sep = close + 1;
    } else {
        sep = strchr(s, ':');
        if (!sep)
            return nullptr;
        host_start = s;
        host_len = sep - s;
        // A slash before the first colon makes this a local path, such as "dir/a:b".
        if (memchr(s, '/', host_len))
            return nullptr;
    }

    *host_ptr = dup_span(host_start, host_len);
    // With "host::path", a port the caller already set is kept and 0 becomes the default. A single
    // colon sets the port to 0.
    if (sep[1] == ':') {
        if (port_ptr && *port_ptr == 0)
            *port_ptr = DEFAULT_DAEMON_PORT;
        return sep + 2;
    }
    if (port_ptr)
        *port_ptr = 0;
    return sep + 1;
}
