// The coders of peer values, written once for the stream and for memory.
#include "wire/coder.h"
#include "support/exit.h"
#include "support/msg.h"
#include "support/process.h"
#include "wire/io.h"

#include <cstdarg>
#include <cstdio>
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

inline uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint64_t le64(const unsigned char *p)
{
    uint64_t u = 0;
    // Built from p[7] down, so p[0] ends up as the lowest byte.
    for (int i = 7; i >= 0; i--)
        u = u << 8 | p[i];
    return u;
}

} // namespace

// ---------------------------------------------------------------- reading

bool wire_reader::bytes_slow(void *dst, size_t n)
{
    // After a failure every read yields zeros and false, so decoding can run on and report once
    // through finish.
    if (err_) {
        memset(dst, 0, n);
        return false;
    }
    if (fd_ >= 0) {
        read_buf(fd_, static_cast<char *>(dst), n); // ends the process on a broken stream
        consumed_ += n;
        return true;
    }
    // Memory, and fewer bytes left than asked for.
    memset(dst, 0, n);
    // The remaining input is consumed so that later reads come up short as well.
    consumed_ += left_;
    p_ += left_;
    left_ = 0;
    fail(PEER_SHORT, XC_STREAMIO, "peer data ended inside a value\n");
    return false;
}

uint16_t wire_reader::shortint()
{
    unsigned char b[2];
    bytes(b, 2);
    return (uint16_t)(b[0] | b[1] << 8);
}

int32_t wire_reader::int32()
{
    unsigned char b[4];
    bytes(b, 4);
    return (int32_t)le32(b);
}

int64_t wire_reader::longint()
{
    int32_t num = int32();
    // A 32-bit -1 escapes a full 8-byte value that follows.
    if (num != -1)
        return num;
    unsigned char b[8];
    bytes(b, 8);
    return (int64_t)le64(b);
}

int32_t wire_reader::varint()
{
    unsigned char b[5] = {0, 0, 0, 0, 0};
    unsigned char ch = byte();
    // The extra bytes are the low bytes and the first byte's remaining low bits the top one: 0x81
    // 0x2C reads one extra byte 0x2C under top bits 0x01, giving 300.
    int extra = int_byte_extra[ch / 4];
    if (!extra)
        return ch;
    // More than four extra bytes cannot fit 32 bits.
    if (extra > 4) {
        fail(PEER_OVERFLOW, XC_STREAMIO, "Overflow in read_varint()\n");
        return 0;
    }
    bytes(b, extra);
    b[extra] = ch & ((1 << (8 - extra)) - 1);
    return (int32_t)le32(b);
}

int64_t wire_reader::varlong(int min_bytes)
{
    if (min_bytes < 1 || min_bytes > 8) {
        emit_msg(MC_ERROR, "Internal error: read_varlong min_bytes %d [%s]\n", min_bytes, role_name());
        exit_cleanup(XC_UNSUPPORTED);
    }
    unsigned char first[8];
    unsigned char b[10] = {0};
    bytes(first, min_bytes);
    // The first min_bytes bytes are the lead byte, then the lowest min_bytes - 1 value bytes.
    memcpy(b, first + 1, min_bytes - 1);
    unsigned char ch = first[0];
    int extra = int_byte_extra[ch / 4];
    if (extra) {
        // b holds up to nine bytes, of which le64 reads the low eight.
        if (min_bytes + extra > 9) {
            fail(PEER_OVERFLOW, XC_STREAMIO, "Overflow in read_varlong()\n");
            return 0;
        }
        bytes(b + min_bytes - 1, extra);
        b[min_bytes + extra - 1] = ch & ((1 << (8 - extra)) - 1);
    } else
        b[min_bytes - 1] = ch;
    return (int64_t)le64(b);
}

int wire_reader::vstring(char *buf, int size)
{
    int len = byte();
    // A high bit in the first byte means a 15-bit length, with the next byte as its low part.
    if (len & 0x80)
        len = (len & 0x7F) * 0x100 + byte();
    // len must leave room for the NUL within size.
    if (len >= size) {
        fail(PEER_BAD_LENGTH, XC_PROTOCOL, "over-long vstring received (%d > %d)\n", len, size - 1);
        return -1;
    }
    if (len)
        bytes(buf, len);
    buf[len] = '\0';
    return err_ ? -1 : len;
}

// Out of [lo, hi], records the failure and returns lo, so the caller still gets an in-range value.
int64_t wire_reader::length(int64_t value, int64_t lo, int64_t hi, const char *what)
{
    if (value >= lo && value <= hi)
        return value;
    fail(PEER_BAD_LENGTH, XC_STREAMIO, "%s: invalid length %lld from peer [%s]\n", what, (long long)value,
         role_name());
    return lo;
}

int wire_reader::fail(int code, int exit_code, const char *fmt, ...)
{
    // The first failure wins; a decoder may still say where input ran out.
    if (err_ && !(err_ == PEER_SHORT && code == PEER_SHORT))
        return code;
    err_ = code;
    exit_code_ = exit_code;
    // The message is kept for finish, cut off beyond 1024 bytes.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    text_ = buf;
    return code;
}

void wire_reader::finish() const
{
    // Reports a recorded failure and ends the process with its exit code.
    if (!err_)
        return;
    emit_msg(MC_ERROR, "%s", text_.c_str());
    exit_cleanup(exit_code_);
}

// ---------------------------------------------------------------- writing

void wire_writer::bytes(const void *p, size_t n)
{
    if (out_)
        out_->append(static_cast<const char *>(p), n);
    else
        write_buf(fd_, static_cast<const char *>(p), n);
}

void wire_writer::shortint(uint16_t v)
{
    unsigned char b[2] = {(unsigned char)(v & 0xFF), (unsigned char)(v >> 8)};
    bytes(b, 2);
}

void wire_writer::int32(int32_t v)
{
    uint32_t u = (uint32_t)v;
    unsigned char b[4] = {(unsigned char)u, (unsigned char)(u >> 8), (unsigned char)(u >> 16),
                          (unsigned char)(u >> 24)};
    bytes(b, 4);
}

void wire_writer::longint(int64_t v)
{
    // Other values, -1 included, take 0xFFFFFFFF plus all eight bytes, twelve in total.
    if (v >= 0 && v <= 0x7FFFFFFF) {
        int32((int32_t)v);
        return;
    }
    unsigned char b[12] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint64_t u = (uint64_t)v;
    for (int i = 0; i < 8; i++)
        b[4 + i] = (unsigned char)(u >> (8 * i));
    bytes(b, 12);
}

void wire_writer::varint(int32_t v)
{
    unsigned char b[5];
    uint32_t u = (uint32_t)v;
    for (int i = 0; i < 4; i++)
        b[1 + i] = (unsigned char)(u >> (8 * i));
    // Finds the highest nonzero byte, keeping at least one.
    int cnt = 4;
    while (cnt > 1 && b[cnt] == 0)
        cnt--;
    // bit is the first value too big to share the lead byte with cnt-1 marker bits; a top byte
    // that reaches it gets a byte of its own. 300 gives cnt 2, bit 64, lead 0x81, output 0x81
    // 0x2C; 0x80 gives 0x80 0x80.
    int bit = 1 << (8 - cnt);
    if (b[cnt] >= bit) {
        cnt++;
        b[0] = (unsigned char)~(bit - 1);
    } else if (cnt > 1)
        b[0] = (unsigned char)(b[cnt] | ~(bit * 2 - 1));
    else
        b[0] = b[cnt];
    bytes(b, cnt);
}

void wire_writer::varlong(int64_t v, int min_bytes)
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
    // At least min_bytes bytes are sent.
    while (cnt > min_bytes && b[cnt] == 0)
        cnt--;
    // With cnt equal to min_bytes, bit is 128, so a top byte below 0x80 becomes the lead byte:
    // varlong(0x123456, 3) sends 0x12 0x56 0x34.
    int bit = 1 << (7 - cnt + min_bytes);
    if (b[cnt] >= bit) {
        cnt++;
        b[0] = (unsigned char)~(bit - 1);
    } else if (cnt > min_bytes)
        b[0] = (unsigned char)(b[cnt] | ~(bit * 2 - 1));
    else
        b[0] = b[cnt];
    bytes(b, cnt);
}

void wire_writer::vstring(const char *s, int len)
{
    // Lengths above 0x7FFF do not fit the two-byte form and end the process.
    if (len < 0 || len > 0x7FFF) {
        emit_msg(MC_ERROR, "attempting to send over-long vstring (%d > %d)\n", len, 0x7FFF);
        exit_cleanup(XC_PROTOCOL);
    }
    unsigned char lenbuf[2];
    int n = 0;
    // The high part goes first with 0x80 added: 300 is sent as 0x81 0x2C.
    if (len > 0x7F)
        lenbuf[n++] = (unsigned char)(len / 0x100 + 0x80);
    lenbuf[n++] = (unsigned char)(len & 0xFF);
    bytes(lenbuf, n);
    if (len)
        bytes(s, len);
}
