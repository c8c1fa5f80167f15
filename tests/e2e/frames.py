#!/usr/bin/env python3
"""Counts the multiplexed frames of a recorded protocol-30 stream by tag.

Usage: frames.py FILE SKIP  -- SKIP bytes of negotiation come first (4 from
the client: its version; 9 from the server: version, compatibility flags,
checksum seed). Prints "tag count" lines, tag being the message number
(0 data, 22 I/O error, ...)."""
import collections
import sys

data = open(sys.argv[1], 'rb').read()[int(sys.argv[2]):]
counts = collections.Counter()
pos = 0
while pos + 4 <= len(data):
    h = int.from_bytes(data[pos:pos + 4], 'little')
    counts[(h >> 24) - 7] += 1
    pos += 4 + (h & 0xFFFFFF)
for tag, n in sorted(counts.items()):
    print(tag, n)
