// The one reader and the one writer of the values peers exchange: fixed and
// variable-length integers, strings, and lengths checked against a bound.
// Every decoder of peer input (the stream's value readers, the file-list
// entry coder, the token stream) reads through a wire_reader.
//
// A reader works over the stream of this process (where a closed or broken
// stream ends the process inside the stream layer) or over bytes in memory,
// where running out of input is a failure like any other. A decoder that
// meets a value it cannot accept reports it the one way: fail() records the
// reason, the exit code and the message; the first failure wins and later
// reads return zeros. The caller at the boundary decides what a failure
// means: the stream's readers end the process with it (finish()), a memory
// decoder returns the reason to its caller (a fuzz target, a test).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Reasons a reader itself refuses input. Decoders add their own above
// PEER_FIRST_OWN (file-list and token errors).
enum peer_error : int {
    PEER_OK = 0,
    PEER_SHORT = 1,      // the input ended inside a value (memory reader only)
    PEER_OVERFLOW = 2,   // a variable-length integer longer than its type
    PEER_BAD_LENGTH = 3, // a length or count out of its bounds
    PEER_FIRST_OWN = 16,
};

class wire_reader {
  public:
    static wire_reader stream(int fd) { return wire_reader(fd, nullptr, 0); }
    static wire_reader memory(const void *data, size_t len)
    {
        return wire_reader(-1, static_cast<const uint8_t *>(data), len);
    }

    // The descriptor of a stream reader, -1 for a memory reader.
    int fd() const { return fd_; }
    // Bytes taken so far; a memory reader also knows what is left.
    size_t consumed() const { return consumed_; }
    size_t left() const { return left_; }

    // Fills dst with n bytes; false (dst zeroed) once the reader has failed.
    bool bytes(void *dst, size_t n)
    {
        if (fd_ < 0 && !err_ && n <= left_) {
            for (size_t i = 0; i < n; i++)
                static_cast<uint8_t *>(dst)[i] = p_[i];
            p_ += n;
            left_ -= n;
            consumed_ += n;
            return true;
        }
        return bytes_slow(dst, n);
    }
    uint8_t byte()
    {
        uint8_t v = 0;
        bytes(&v, 1);
        return v;
    }
    uint16_t shortint();
    int32_t int32();
    int64_t longint();
    int32_t varint();
    int64_t varlong(int min_bytes);
    // A string of at most size - 1 bytes into buf (NUL-terminated): its
    // length, or -1 when it does not fit (failure PEER_BAD_LENGTH, nothing
    // written beyond buf).
    int vstring(char *buf, int size);
    // A length or count from the peer: value itself when it lies in [lo, hi],
    // else a PEER_BAD_LENGTH failure "<what>: invalid length N from peer" and lo.
    int64_t length(int64_t value, int64_t lo, int64_t hi, const char *what);

    // Records a refused value; returns code. A stream reader's caller ends
    // the process with exit_code (finish); a memory decoder returns code.
    // The first failure wins, except that a decoder may say where the input
    // ran short (PEER_SHORT again, with a more telling message).
    int fail(int code, int exit_code, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    int error() const { return err_; }
    int exit_code() const { return exit_code_; }
    const char *error_text() const { return text_.c_str(); }
    // The end of a failed stream read: the message and the exit. Nothing
    // happens while the reader is well.
    void finish() const;

  private:
    wire_reader(int fd, const uint8_t *p, size_t n) : fd_(fd), p_(p), left_(n) {}
    bool bytes_slow(void *dst, size_t n);

    int fd_;
    const uint8_t *p_;
    size_t left_;
    size_t consumed_ = 0;
    int err_ = PEER_OK;
    int exit_code_ = 0;
    std::string text_;
};

class wire_writer {
  public:
    static wire_writer stream(int fd) { return wire_writer(fd, nullptr); }
    static wire_writer memory(std::string &out) { return wire_writer(-1, &out); }

    int fd() const { return fd_; }
    void bytes(const void *p, size_t n);
    void byte(uint8_t v) { bytes(&v, 1); }
    void shortint(uint16_t v);
    void int32(int32_t v);
    void longint(int64_t v);
    void varint(int32_t v);
    void varlong(int64_t v, int min_bytes);
    // Our own strings only: one over 0x7FFF bytes ends the process.
    void vstring(const char *s, int len);

  private:
    wire_writer(int fd, std::string *out) : fd_(fd), out_(out) {}
    int fd_;
    std::string *out_;
};
