// Recognising the host forms of a path argument: "[USER@]HOST:PATH",
// "[USER@]HOST::PATH" (daemon) and "tavro://[USER@]HOST[:PORT]/PATH".
#pragma once

constexpr int DEFAULT_DAEMON_PORT = 873;

// Returns a pointer to the path part inside s, or null when s is a local
// path. *host_ptr receives a new allocation (may be ""). With port_ptr, the
// URL form is recognised and *port_ptr (in: the --port value) becomes the
// daemon port, or 0 for a remote-shell spec; without it only the two colon
// forms are recognised.
const char *parse_host_spec(const char *s, char **host_ptr, int *port_ptr);
