// The value encodings over the process's stream: each writer and reader is
// the one coder of wire/coder.h on the stream, and each reader here is a
// boundary where a refused value ends the process. File indexes, raw strings
// and text lines, which only the stream has, are coded here.
#include "wire/io.h"
#include "wire/coder.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"

#include <climits>
#include <cstring>

namespace {

// Delta state for file indexes, kept per direction and per sign; the start values make a first
// index 0 code as delta 1 and a first -1 as delta 0.
int32_t prev_positive_out = -1, prev_negative_out = 1;
int32_t prev_positive_in = -1, prev_negative_in = 1;

} // namespace

// Both peers must reset at the same point in the stream, or later deltas decode to wrong indexes.
void reset_ndx_state()
{
    prev_positive_out = -1;
    prev_negative_out = 1;
    prev_positive_in = -1;
    prev_negative_in = 1;
}

// ---------------------------------------------------------------- values
// Each stream reader is a boundary: a value the coder refuses ends the process.

void write_byte(int fd, unsigned char v)
{
    wire_writer::stream(fd).byte(v);
}

unsigned char read_byte(int fd)
{
    unsigned char c;
    // Goes straight to read_buf, not through a wire_reader.
    read_buf(fd, reinterpret_cast<char *>(&c), 1);
    return c;
}

void write_shortint(int fd, unsigned short v)
{
    wire_writer::stream(fd).shortint(v);
}

unsigned short read_shortint(int fd)
{
    // No finish() follows here, unlike read_varint and read_varlong.
    return wire_reader::stream(fd).shortint();
}

void write_int(int fd, int32_t v)
{
    wire_writer::stream(fd).int32(v);
}

int32_t read_int(int fd)
{
    return wire_reader::stream(fd).int32();
}

void write_longint(int fd, int64_t v)
{
    wire_writer::stream(fd).longint(v);
}

int64_t read_longint(int fd)
{
    return wire_reader::stream(fd).longint();
}

void write_varint(int fd, int32_t v)
{
    wire_writer::stream(fd).varint(v);
}

int32_t read_varint(int fd)
{
    // A refused varint (PEER_OVERFLOW) is ended by finish() with the reader's exit code; on
    // success finish does nothing.
    wire_reader r = wire_reader::stream(fd);
    int32_t v = r.varint();
    r.finish();
    return v;
}

void write_varlong(int fd, int64_t v, int min_bytes)
{
    wire_writer::stream(fd).varlong(v, min_bytes);
}

int64_t read_varlong(int fd, int min_bytes)
{
    wire_reader r = wire_reader::stream(fd);
    int64_t v = r.varlong(min_bytes);
    r.finish();
    return v;
}

// ---------------------------------------------------------------- strings

void write_vstring(int fd, const char *s, int len)
{
    wire_writer::stream(fd).vstring(s, len);
}

int read_vstring(int fd, char *buf, int size)
{
    // Not the end of the process: the caller decides what a refused name means.
    wire_reader r = wire_reader::stream(fd);
    // Returns -1 when the string does not fit size - 1 bytes; the message is printed but the
    // process goes on.
    int n = r.vstring(buf, size);
    if (r.error())
        emit_msg(MC_ERROR, "%s", r.error_text());
    return n;
}

void write_raw_str(int fd, const char *s)
{
    write_buf(fd, s, strlen(s));
}

void read_raw_str(int fd, char *buf, size_t n)
{
    read_buf(fd, buf, n);
    // buf must hold n + 1 bytes for the terminator.
    buf[n] = '\0';
}

// Returns 1 only when a newline ends the line; a NUL, a full buffer or size 0 returns 0. CR bytes
// are dropped. Example: size 4 and "abcd\n" yields "abc", returns 0 and leaves 'd' unread.
int read_text_line(int fd, char *buf, size_t size)
{
    if (size == 0)
        return 0;
    size_t used = 0;
    while (used + 1 < size) {
        char c;
        read_buf(fd, &c, 1);
        if (c == '\r')
            continue;
        if (c == '\n') {
            buf[used] = '\0';
            return 1;
        }
        if (c == '\0') {
            buf[used] = '\0';
            return 0;
        }
        buf[used++] = c;
    }
    buf[used] = '\0';
    return 0;
}

// ---------------------------------------------------------------- file indexes

void write_ndx(int fd, int32_t ndx)
{
    if (opt.proto_version < 30 || opt.read_batch) {
        write_int(fd, ndx);
        return;
    }
    unsigned char b[6];
    int cnt = 0;
    int64_t diff, num;
    if (ndx >= 0) {
        diff = (int64_t)ndx - prev_positive_out;
        prev_positive_out = ndx;
        num = ndx;
    } else if (ndx == NDX_DONE) {
        write_byte(fd, 0);
        return;
    } else {
        // INT32_MIN has no positive counterpart in 32 bits.
        if (ndx == INT32_MIN) {
            emit_msg(MC_ERROR, "Internal error: write_ndx(%d) [%s]\n", ndx, role_name());
            exit_cleanup(XC_UNSUPPORTED);
        }
        b[cnt++] = 0xFF;
        num = -(int64_t)ndx;
        diff = num - prev_negative_out;
        prev_negative_out = (int32_t)num;
    }
    // Deltas 1..253 take one byte, since 0, 0xFE and 0xFF are markers. Example: prev 10, ndx 300
    // gives diff 290 and FE 01 22. A larger or backward step is sent whole: 100000 becomes FE 80
    // A0 86 01.
    if (diff >= 1 && diff <= 253)
        b[cnt++] = (unsigned char)diff;
    else if (diff >= 0 && diff <= 0x7FFF) {
        b[cnt++] = 0xFE;
        b[cnt++] = (unsigned char)(diff >> 8);
        b[cnt++] = (unsigned char)diff;
    } else {
        b[cnt++] = 0xFE;
        b[cnt++] = (unsigned char)((num >> 24) | 0x80);
        b[cnt++] = (unsigned char)num;
        b[cnt++] = (unsigned char)(num >> 8);
        b[cnt++] = (unsigned char)(num >> 16);
    }
    write_buf(fd, reinterpret_cast<const char *>(b), cnt);
}

int32_t read_ndx(int fd)
{
    if (opt.proto_version < 30)
        return read_int(fd);
    unsigned char c = read_byte(fd);
    if (c == 0)
        return NDX_DONE;
    int32_t *prev = &prev_positive_in;
    bool negative = false;
    // 0xFF switches to the negative state and the magnitude follows.
    if (c == 0xFF) {
        c = read_byte(fd);
        prev = &prev_negative_in;
        negative = true;
    }
    int64_t num;
    if (c == 0xFE) {
        unsigned char b[4];
        read_buf(fd, reinterpret_cast<char *>(b), 2);
        // The high bit of the first byte after 0xFE marks the absolute four-byte form; otherwise
        // two big-endian bytes are added to the previous index.
        if (b[0] & 0x80) {
            read_buf(fd, reinterpret_cast<char *>(b + 2), 2);
            num = (int64_t)b[1] | (int64_t)b[2] << 8 | (int64_t)b[3] << 16 | (int64_t)(b[0] & 0x7F) << 24;
        } else
            num = (int64_t)(b[0] << 8 | b[1]) + *prev;
    } else
        num = (int64_t)c + *prev;
    // A delta that runs past 31 bits cannot name a file or marker.
    if (num > INT32_MAX) {
        emit_msg(MC_ERROR, "invalid file index received (%lld) [%s]\n", (long long)num, role_name());
        exit_cleanup(XC_STREAMIO);
    }
    *prev = (int32_t)num;
    return negative ? -(int32_t)num : (int32_t)num;
}

// ---------------------------------------------------------------- bounded lengths

int64_t check_peer_len(int64_t value, int64_t lo, int64_t hi, const char *what)
{
    // An empty memory reader serves only for its bound check and message; finish() ends the
    // process on a failure. Example: value 5000 with hi 4096 fails.
    wire_reader r = wire_reader::memory(nullptr, 0);
    int64_t v = r.length(value, lo, hi, what);
    r.finish();
    return v;
}

int32_t read_len_int(int fd, int32_t hi, const char *what)
{
    // With lo fixed at 0, a negative count from the peer is refused too, so the narrowing cast
    // keeps the value.
    return (int32_t)check_peer_len(read_int(fd), 0, hi, what);
}

int32_t read_len_varint(int fd, int32_t hi, const char *what)
{
    return (int32_t)check_peer_len(read_varint(fd), 0, hi, what);
}

int64_t read_len_varlong(int fd, int min_bytes, int64_t hi, const char *what)
{
    return check_peer_len(read_varlong(fd, min_bytes), 0, hi, what);
}
