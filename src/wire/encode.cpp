// Value encodings of the protocol. Each writer ends in write_buf and each
// reader in read_buf, which either delivers every byte asked for or ends the
// process, so the decoders here never see short data.
#include "wire/io.h"
#include "support/exit.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/msg.h"

#include <climits>
#include <cstring>

namespace {

// Extra bytes of a variable-length form, by first byte / 4: the count of
// leading one-bits, capped at 6.
const unsigned char int_byte_extra[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x00-0x3F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0x40-0x7F
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // 0x80-0xBF
    2, 2, 2, 2, 2, 2, 2, 2,                         // 0xC0-0xDF
    3, 3, 3, 3,                                     // 0xE0-0xEF
    4, 4,                                           // 0xF0-0xF7
    5,                                              // 0xF8-0xFB
    6,                                              // 0xFC-0xFF
};

int32_t prev_positive_out = -1, prev_negative_out = 1;
int32_t prev_positive_in = -1, prev_negative_in = 1;

inline uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

[[noreturn]] void stream_error(const char *msg)
{
    emit_msg(MC_ERROR, "%s", msg);
    exit_cleanup(XC_STREAMIO);
}

} // namespace

void reset_ndx_state()
{
    prev_positive_out = -1;
    prev_negative_out = 1;
    prev_positive_in = -1;
    prev_negative_in = 1;
}

// ---------------------------------------------------------------- fixed size

void write_byte(int fd, unsigned char v)
{
    write_buf(fd, reinterpret_cast<const char *>(&v), 1);
}

unsigned char read_byte(int fd)
{
    unsigned char c;
    read_buf(fd, reinterpret_cast<char *>(&c), 1);
    return c;
}

void write_shortint(int fd, unsigned short v)
{
    unsigned char b[2] = {(unsigned char)(v & 0xFF), (unsigned char)(v >> 8)};
    write_buf(fd, reinterpret_cast<const char *>(b), 2);
}

unsigned short read_shortint(int fd)
{
    unsigned char b[2];
    read_buf(fd, reinterpret_cast<char *>(b), 2);
    return (unsigned short)(b[0] | b[1] << 8);
}

void write_int(int fd, int32_t v)
{
    uint32_t u = (uint32_t)v;
    unsigned char b[4] = {(unsigned char)u, (unsigned char)(u >> 8), (unsigned char)(u >> 16),
                          (unsigned char)(u >> 24)};
    write_buf(fd, reinterpret_cast<const char *>(b), 4);
}

int32_t read_int(int fd)
{
    unsigned char b[4];
    read_buf(fd, reinterpret_cast<char *>(b), 4);
    return (int32_t)le32(b);
}

void write_longint(int fd, int64_t v)
{
    if (v >= 0 && v <= 0x7FFFFFFF) {
        write_int(fd, (int32_t)v);
        return;
    }
    unsigned char b[12] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint64_t u = (uint64_t)v;
    for (int i = 0; i < 8; i++)
        b[4 + i] = (unsigned char)(u >> (8 * i));
    write_buf(fd, reinterpret_cast<const char *>(b), 12);
}

int64_t read_longint(int fd)
{
    int32_t num = read_int(fd);
    if (num != -1)
        return num;
    unsigned char b[8];
    read_buf(fd, reinterpret_cast<char *>(b), 8);
    uint64_t u = 0;
    for (int i = 7; i >= 0; i--)
        u = u << 8 | b[i];
    return (int64_t)u;
}

// ---------------------------------------------------------------- variable size

void write_varint(int fd, int32_t v)
{
    unsigned char b[5];
    uint32_t u = (uint32_t)v;
    for (int i = 0; i < 4; i++)
        b[1 + i] = (unsigned char)(u >> (8 * i));
    int cnt = 4;
    while (cnt > 1 && b[cnt] == 0)
        cnt--;
    int bit = 1 << (8 - cnt);
    if (b[cnt] >= bit) {
        cnt++;
        b[0] = (unsigned char)~(bit - 1);
    } else if (cnt > 1)
        b[0] = (unsigned char)(b[cnt] | ~(bit * 2 - 1));
    else
        b[0] = b[cnt];
    write_buf(fd, reinterpret_cast<const char *>(b), cnt);
}

int32_t read_varint(int fd)
{
    unsigned char b[5] = {0, 0, 0, 0, 0};
    unsigned char ch = read_byte(fd);
    int extra = int_byte_extra[ch / 4];
    if (extra) {
        if (extra > 4)
            stream_error("Overflow in read_varint()\n");
        read_buf(fd, reinterpret_cast<char *>(b), extra);
        b[extra] = ch & ((1 << (8 - extra)) - 1);
    } else
        b[0] = ch;
    return (int32_t)le32(b);
}

void write_varlong(int fd, int64_t v, int min_bytes)
{
    if (min_bytes < 1 || min_bytes > 8) {
        emit_msg(MC_ERROR, "Internal error: write_varlong min_bytes %d [%s]\n", min_bytes, role_name());
        exit_cleanup(XC_UNSUPPORTED);
    }
    unsigned char b[9];
    uint64_t u = (uint64_t)v;
    for (int i = 0; i < 8; i++)
        b[1 + i] = (unsigned char)(u >> (8 * i));
    int cnt = 8;
    while (cnt > min_bytes && b[cnt] == 0)
        cnt--;
    int bit = 1 << (7 - cnt + min_bytes);
    if (b[cnt] >= bit) {
        cnt++;
        b[0] = (unsigned char)~(bit - 1);
    } else if (cnt > min_bytes)
        b[0] = (unsigned char)(b[cnt] | ~(bit * 2 - 1));
    else
        b[0] = b[cnt];
    write_buf(fd, reinterpret_cast<const char *>(b), cnt);
}

int64_t read_varlong(int fd, int min_bytes)
{
    if (min_bytes < 1 || min_bytes > 8) {
        emit_msg(MC_ERROR, "Internal error: read_varlong min_bytes %d [%s]\n", min_bytes, role_name());
        exit_cleanup(XC_UNSUPPORTED);
    }
    unsigned char first[8];
    unsigned char b[10] = {0};
    read_buf(fd, reinterpret_cast<char *>(first), min_bytes);
    memcpy(b, first + 1, min_bytes - 1);
    unsigned char ch = first[0];
    int extra = int_byte_extra[ch / 4];
    if (extra) {
        if (min_bytes + extra > 9)
            stream_error("Overflow in read_varlong()\n");
        read_buf(fd, reinterpret_cast<char *>(b + min_bytes - 1), extra);
        b[min_bytes + extra - 1] = ch & ((1 << (8 - extra)) - 1);
    } else
        b[min_bytes - 1] = ch;
    uint64_t u = 0;
    for (int i = 7; i >= 0; i--)
        u = u << 8 | b[i];
    return (int64_t)u;
}

// ---------------------------------------------------------------- strings

void write_vstring(int fd, const char *s, int len)
{
    if (len < 0 || len > 0x7FFF) {
        emit_msg(MC_ERROR, "attempting to send over-long vstring (%d > %d)\n", len, 0x7FFF);
        exit_cleanup(XC_PROTOCOL);
    }
    unsigned char lenbuf[2];
    int n = 0;
    if (len > 0x7F)
        lenbuf[n++] = (unsigned char)(len / 0x100 + 0x80);
    lenbuf[n++] = (unsigned char)(len & 0xFF);
    write_buf(fd, reinterpret_cast<const char *>(lenbuf), n);
    if (len)
        write_buf(fd, s, len);
}

int read_vstring(int fd, char *buf, int size)
{
    int len = read_byte(fd);
    if (len & 0x80)
        len = (len & 0x7F) * 0x100 + read_byte(fd);
    if (len >= size) {
        emit_msg(MC_ERROR, "over-long vstring received (%d > %d)\n", len, size - 1);
        return -1;
    }
    if (len)
        read_buf(fd, buf, len);
    buf[len] = '\0';
    return len;
}

void write_raw_str(int fd, const char *s)
{
    write_buf(fd, s, strlen(s));
}

void read_raw_str(int fd, char *buf, size_t n)
{
    read_buf(fd, buf, n);
    buf[n] = '\0';
}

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
        if (ndx == INT32_MIN) {
            emit_msg(MC_ERROR, "Internal error: write_ndx(%d) [%s]\n", ndx, role_name());
            exit_cleanup(XC_UNSUPPORTED);
        }
        b[cnt++] = 0xFF;
        num = -(int64_t)ndx;
        diff = num - prev_negative_out;
        prev_negative_out = (int32_t)num;
    }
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
    if (c == 0xFF) {
        c = read_byte(fd);
        prev = &prev_negative_in;
        negative = true;
    }
    int64_t num;
    if (c == 0xFE) {
        unsigned char b[4];
        read_buf(fd, reinterpret_cast<char *>(b), 2);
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
    if (value < lo || value > hi) {
        emit_msg(MC_ERROR, "%s: invalid length %lld from peer [%s]\n", what, (long long)value, role_name());
        exit_cleanup(XC_STREAMIO);
    }
    return value;
}

int32_t read_len_int(int fd, int32_t hi, const char *what)
{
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
