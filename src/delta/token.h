// The token stream that carries one file's new contents: literal data, block
// references into the receiver's basis file and an end marker, plain or
// DEFLATE-compressed with one history that also holds the matched blocks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wire/coder.h"

struct file_map;

constexpr int32_t CHUNK_SIZE = 32768;         // largest literal piece
constexpr int32_t DEFLATED_CHUNK_MAX = 16383; // largest TF_DATA payload (14-bit length)
constexpr int32_t INFLATE_OUT_SIZE = 32816;   // CHUNK_SIZE plus deflate's worst-case growth
constexpr int32_t MAX_RUN_BLOCKS = 65536;     // blocks one run item may cover

// Flag bytes of the compressed form.
constexpr unsigned char TF_END = 0x00;
constexpr unsigned char TF_TOKEN_ABS = 0x20;
constexpr unsigned char TF_RUN_ABS = 0x21;
constexpr unsigned char TF_DATA = 0x40;
constexpr unsigned char TF_TOKEN_REL = 0x80;
constexpr unsigned char TF_RUN_REL = 0xC0;

// zlib flush value for "append to the history, emit nothing" (see token.cpp).
constexpr int FLUSH_INSERT_ONLY = 6;

// ---- sender ----

// Sends n literal bytes at offset of the mapped source file, then token
// (block index >= 0, -1 end of file, -2 literal only). toklen is the length
// of the referenced block, whose bytes follow the literal data in the file.
void emit_token(int fd, int32_t token, file_map *map, int64_t offset, int32_t n, int32_t toklen);

// Chooses the compression level for the next file from the skip-compress
// list; no-op unless compression is on.
void set_compression(const char *fname);

// The level the next compressed file gets (for tests and diagnostics).
int current_compression_level();

// Daemon module hook: the "dont compress" value in force, or nullptr when no
// daemon configuration is loaded (the built-in default list applies then).
extern const char *(*dont_compress_hook)();

// ---- receiver ----

// Next token: n > 0 with *data pointing at n literal bytes; -(i + 1) for a
// reference to block i; 0 at end of file. Undecodable data ends the process
// with the stream error code. Block indexes are not range-checked here.
int64_t next_token(int fd, const char **data);

// Compressed mode: gives the inflater the bytes of a block copied from the
// basis, so later back-references into them decode. Plain mode: nothing.
void absorb_matched_block(const char *buf, int32_t len);

// Forget both directions' per-file state and the skip-compress data, and pick
// plain or compressed form again from compress_mode (a new run, or in tests).
void reset_token_state();

// ---- decoder over any wire_reader: the stream, or memory (fuzzing, tests) ----

// Reasons the decoder refuses a stream; the reader's own keep their values.
enum token_status {
    TOKEN_OK = PEER_OK,
    TOKEN_SHORT_INPUT = PEER_SHORT,      // the source ran dry inside an item
    TOKEN_INFLATE_INIT = PEER_FIRST_OWN, // "inflate init failed"
    TOKEN_INFLATE,                       // inflate returned an error on data
    TOKEN_INFLATE_FLUSH,                 // draining the inflater failed
    TOKEN_LOST_SYNC,                     // data did not end at a sync point
    TOKEN_ABSORB,                        // the inflater refused a matched block
    TOKEN_BAD_INDEX,                     // a negative block index
};

// One direction's receiving state machine. A refused stream is reported the
// one way of wire/coder.h: recorded in the reader (and its message kept
// here) and returned, never fatal; next_token() ends the process with it.
class token_decoder {
  public:
    explicit token_decoder(bool compressed);
    ~token_decoder();
    token_decoder(const token_decoder &) = delete;
    token_decoder &operator=(const token_decoder &) = delete;

    // On TOKEN_OK *token holds the value next_token() would return.
    int next(wire_reader &src, int64_t *token, const char **data);
    int absorb(const char *buf, int32_t len);
    // Message for the last failure, in the form the fatal exit prints.
    const char *error_text() const { return errbuf; }
    bool compressed() const { return is_compressed; }

  private:
    int next_plain(wire_reader &src, int64_t *token, const char **data);
    int next_deflated(wire_reader &src, int64_t *token, const char **data);
    int fail(wire_reader &src, int status, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
    // A failure of our own inflater on our own data (absorbing a block).
    int fail_here(int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    bool is_compressed;
    enum { RX_INIT, RX_IDLE, RX_RUN, RX_INFLATING, RX_INFLATED } rx_state = RX_INIT;
    int64_t rx_token = 0; // current block index
    int32_t rx_run = 0;   // blocks left in the run
    int saved_flag = -1;
    int32_t residue = 0; // plain form: literal bytes still to read
    struct z_stream_s *strm = nullptr;
    char *cbuf = nullptr; // compressed input
    char *dbuf = nullptr; // decoded output (or plain literal buffer)
    char errbuf[128] = "";
};
