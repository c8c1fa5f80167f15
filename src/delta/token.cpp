// Token stream, plain and compressed.
//
// The compressed form needs one operation that stock zlib does not offer:
// appending the bytes of a matched block to the compressor's history without
// emitting them (flush value 6, "insert only"), so that literal data after a
// match can refer back into the block, exactly as the receiver's inflater
// sees it after absorbing the block as stored data. We get that operation
// from deflateSetDictionary: on a raw stream whose input has been fully
// consumed by a sync flush (no lookahead left), it appends the bytes to the
// window, hashes them like normal input and moves the block start past them,
// producing no output. A dictionary of 32 KiB or more replaces the window by
// its last 32 KiB, which is all a later back-reference can reach anyway.
// tests/unit/delta/token_test.cpp checks this against a plain inflater.
#include "delta/token.h"

#include <zlib.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "delta/fileio.h"
#include "support/wildmatch.h"
#include "support/exit.h"
#include "support/settings.h"
#include "output/log.h"
#include "support/pool.h"
#include "wire/io.h"

const char *(*dont_compress_hook)() = nullptr;

namespace {

// Largest piece handed to deflateSetDictionary on the sender and wrapped as one stored block on
// the receiver. Both sides cut a matched block at the same boundaries, and 65535 is the most a
// stored block's 16-bit length holds.
constexpr int32_t INSERT_PIECE_MAX = 65535;
// Patterns are separated by spaces. Words of the form *.ext with no further '.', '?' or '*' go
// into the suffix tree, brackets included; the rest are matched as wildcards against the base
// name.
constexpr const char *DEFAULT_DONT_COMPRESS =
    "*.gz *.zip *.z *.rpm *.deb *.iso *.bz2 *.t[gb]z *.7z *.mp[34] *.mov *.avi *.ogg *.jpg *.jpeg";

// ---------------------------------------------------------------------------
// Skip-compress data: wildcard patterns plus a tree of plain suffixes.

struct suffix_node {
    // One letter of an extension. Siblings are alternatives kept in ascending signed-char order,
    // child holds the next letter, and word_end marks that the letters from the root to here form
    // a whole listed suffix.
    char letter;
    bool word_end = false;
    suffix_node *child = nullptr;
    suffix_node *sibling = nullptr;
};

// Built lazily by the first set_compression call and torn down by reset_token_state. base_level is
// the level for files that match nothing, and it is 0 when the list is '*'.
struct skip_data {
    bool built = false;
    int base_level = Z_DEFAULT_COMPRESSION;
    std::vector<std::string> match_list;
    suffix_node *tree = nullptr;
    std::vector<suffix_node *> nodes; // owner of every node

    void clear()
    {
        for (auto *n : nodes)
            delete n;
        nodes.clear();
        tree = nullptr;
        match_list.clear();
        built = false;
    }
};

skip_data skip;
// Level for the next file. set_compression writes it; start_compressed_file falls back to
// opt.compress_level when set_compression did not run for that file.
int file_level = Z_DEFAULT_COMPRESSION;
bool file_level_chosen = false; // set_compression ran for the coming file

// Every node is recorded in skip.nodes, so clear and the '*' case can free them without walking
// the tree. An allocation failure ends the process.
suffix_node *new_suffix_node(char letter)
{
    auto *n = new (std::nothrow) suffix_node{letter};
    if (!n)
        out_of_memory("add_suffix");
    skip.nodes.push_back(n);
    return n;
}

// Inserts first, then rest, below level, keeping siblings sorted so the lookup in set_compression
// can stop early. A '[' expands to one insertion per letter up to the matching ']', each
// continuing with the text after it: for "t[gb]z", 't' gets children 'b' and 'g', each with a
// child 'z' marked word_end. Without a ']', the bracket and what follows are dropped.
void add_suffix(suffix_node **level, char first, const char *rest)
{
    if (first == '[') {
        const char *close = strchr(rest, ']');
        if (!close)
            return;
        for (const char *p = rest; p < close; p++)
            add_suffix(level, *p, close + 1);
        return;
    }
    suffix_node **link = level;
    // Walks to the first sibling not below first. A node with an equal letter is reused; otherwise
    // the new node is spliced in before it.
    while (*link && (signed char)(*link)->letter < (signed char)first)
        link = &(*link)->sibling;
    suffix_node *node = *link;
    if (!node || node->letter != first) {
        node = new_suffix_node(first);
        node->sibling = *link;
        *link = node;
    }
    // The end of the text marks this node as a whole word, so a shorter suffix sharing the prefix
    // stays distinct through word_end.
    if (!*rest)
        node->word_end = true;
    else
        add_suffix(&node->child, rest[0], rest + 1);
}

std::string lowercase(std::string s)
{
    for (auto &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// Fills skip from opt.skip_compress first (slash-separated suffixes, all put in the tree), then
// from the hook's list or the default space-separated list. It runs once per reset, because
// set_compression checks built.
void build_skip_data()
{
    skip.built = true;
    skip.base_level = opt.compress_level;

    if (opt.skip_compress) {
        std::string all = opt.skip_compress;
        size_t pos = 0;
        // The `<=` lets the loop see a final empty word after a trailing slash; empty words are
        // skipped. Example: "gz/ZIP" yields "gz" and "zip".
        while (pos <= all.size()) {
            size_t slash = all.find('/', pos);
            if (slash == std::string::npos)
                slash = all.size();
            std::string word = lowercase(all.substr(pos, slash - pos));
            if (!word.empty()) {
                fprintf(stderr, "adding `%s'\n", word.c_str());
                add_suffix(&skip.tree, word[0], word.c_str() + 1);
            }
            pos = slash + 1;
        }
    }

    const char *module_list = dont_compress_hook ? dont_compress_hook() : nullptr;
    const char *list;
    // When opt.skip_compress is set and there is no hook list, the built-in defaults are not used,
    // so only the user's suffixes apply.
    if (module_list)
        list = module_list;
    else
        list = opt.skip_compress ? "" : DEFAULT_DONT_COMPRESS;

    std::string all = list;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t sp = all.find(' ', pos);
        if (sp == std::string::npos)
            sp = all.size();
        std::string word = lowercase(all.substr(pos, sp - pos));
        pos = sp + 1;
        if (word.empty())
            continue;
        // A lone '*' means compress nothing. All patterns and suffixes, including those from
        // opt.skip_compress, are dropped, and every file gets level 0 from base_level.
        if (word == "*") {
            skip.match_list.clear();
            for (auto *n : skip.nodes)
                delete n;
            skip.nodes.clear();
            skip.tree = nullptr;
            skip.base_level = 0;
            return;
        }
        // Only "*.ext" words go to the tree, keyed on the text after "*.". For example, "*.tar.gz"
        // has a second dot and stays a wildcard pattern.
        if (word.size() > 2 && word[0] == '*' && word[1] == '.' &&
            word.find_first_of(".?*", 2) == std::string::npos) {
            add_suffix(&skip.tree, word[2], word.c_str() + 3);
            continue;
        }
        skip.match_list.push_back(word);
    }
}

// ---------------------------------------------------------------------------
// Sender state.

struct sender_state {
    // Block index from the previous call: -1 before a file's first token and after its end token,
    // -2 after a literal-only call.
    int32_t last_token = -1;
    // First block of the run not yet written; together with last_token it gives the run's extra
    // count.
    int32_t run_start = 0;
    // The receiver's rx_token also starts at 0 for each file, so both sides agree on the first
    // relative gap.
    int32_t last_run_end = 0; // base of relative references
    // Set after a literal-only call left data in the compressor unflushed, so the next call
    // flushes even with no literal bytes.
    bool flush_pending = false;
    bool initialised = false;
    // Compared with file_level to decide whether deflateParams is needed for the coming file.
    int level_in_use = Z_DEFAULT_COMPRESSION;
    z_stream tx{};
    // Two header bytes followed by up to DEFLATED_CHUNK_MAX bytes of compressed output.
    char obuf[INFLATE_OUT_SIZE];
};

sender_state *tx_state = nullptr;

// Plain form: literal data is sent as length-prefixed pieces of at most CHUNK_SIZE, then the token
// as -(token + 1). So block 5 is sent as -6 and end of file (-1) as 0, and next_plain tells them
// apart by sign. Token -2 sends literals only.
void send_plain_token(int fd, int32_t token, file_map *map, int64_t offset, int32_t n)
{
    while (n > 0) {
        int32_t piece = n < CHUNK_SIZE ? n : CHUNK_SIZE;
        write_int(fd, piece);
        write_buf(fd, map_ptr(map, offset, piece), piece);
        offset += piece;
        n -= piece;
    }
    if (token != -2)
        write_int(fd, -(token + 1));
}

// Writes the run from run_start to last_token. r is the gap from the previous run's last block:
// 0..63 fits in the flag's low six bits, otherwise the four-byte absolute index follows. c, the
// number of blocks after the first, follows as two bytes (low byte first) only for a run. Example:
// previous end 10 and run 12..14 give r 2 and c 2, so the bytes are 0xC2, 0x02, 0x00.
void write_pending_run(int fd, sender_state &s)
{
    int32_t r = s.run_start - s.last_run_end;
    int32_t c = s.last_token - s.run_start;
    if (r >= 0 && r <= 63) {
        write_byte(fd, (unsigned char)((c == 0 ? TF_TOKEN_REL : TF_RUN_REL) + r));
    } else {
        write_byte(fd, c == 0 ? TF_TOKEN_ABS : TF_RUN_ABS);
        write_int(fd, s.run_start);
    }
    // The MAX_RUN_BLOCKS check in send_deflated_token keeps c at most 65535, so two bytes hold it.
    if (c != 0) {
        write_byte(fd, (unsigned char)(c & 0xff));
        write_byte(fd, (unsigned char)(c >> 8));
    }
    // The receiver's rx_token likewise ends on the run's last block, which becomes the base for
    // the next relative gap.
    s.last_run_end = s.last_token;
}

// Each file starts a fresh raw deflate stream (window bits -15, as the receiver's inflateInit2
// uses). The first file initialises the stream; later ones reset it and change the level if
// needed.
void start_compressed_file(sender_state &s)
{
    if (!file_level_chosen)
        file_level = opt.compress_level;
    // Cleared so that a following file without its own set_compression call falls back to
    // opt.compress_level.
    file_level_chosen = false;
    if (!s.initialised) {
        s.tx.zalloc = Z_NULL;
        s.tx.zfree = Z_NULL;
        s.tx.opaque = Z_NULL;
        if (deflateInit2(&s.tx, file_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            emit_msg(MC_ERROR, "compression init failed\n");
            exit_cleanup(XC_STREAMIO);
        }
        s.initialised = true;
        s.level_in_use = file_level;
        return;
    }
    deflateReset(&s.tx);
    // Right after a reset no data has gone through, so this only changes
    // the parameters: each file gets the level set_compression chose for it.
    if (s.level_in_use != file_level) {
        int r = deflateParams(&s.tx, file_level, Z_DEFAULT_STRATEGY);
        if (r != Z_OK) {
            emit_msg(MC_ERROR, "deflate returned %d\n", r);
            exit_cleanup(XC_STREAMIO);
        }
        s.level_in_use = file_level;
    }
}

// Appends a matched block to the compressor's history without output.
void insert_only(sender_state &s, const char *buf, int32_t len)
{
    // Cut at INSERT_PIECE_MAX, the same boundaries the receiver's absorb uses for its stored
    // blocks, so both histories grow by identical pieces.
    while (len > 0) {
        int32_t piece = len < INSERT_PIECE_MAX ? len : INSERT_PIECE_MAX;
        int r = deflateSetDictionary(&s.tx, (const Bytef *)buf, (uInt)piece);
        if (r != Z_OK) {
            emit_msg(MC_ERROR, "deflate on token returned %d (%d bytes left)\n", r, len);
            exit_cleanup(XC_STREAMIO);
        }
        buf += piece;
        len -= piece;
    }
}

// Compressed form. Each call first ends the pending run when this token does not extend it:
// literal data came first, the index is not the next one, or the run would pass MAX_RUN_BLOCKS. It
// then deflates nb literal bytes, and either writes TF_END for token -1 or appends the matched
// block's toklen bytes to the history. Block tokens go out lazily as runs, so the last run is
// written by the following call.
void send_deflated_token(int fd, int32_t token, file_map *map, int64_t offset, int32_t nb, int32_t toklen)
{
    if (!tx_state) {
        tx_state = new (std::nothrow) sender_state;
        if (!tx_state)
            out_of_memory("send_deflated_token");
    }
    sender_state &s = *tx_state;

    // -1 means a new file: a fresh stream and relative base 0, and this token opens the first run.
    if (s.last_token == -1) {
        start_compressed_file(s);
        s.last_run_end = 0;
        s.run_start = token;
        s.flush_pending = false;
    } else if (s.last_token == -2) {
        s.run_start = token;
    } else if (nb != 0 || token != s.last_token + 1 || token >= s.run_start + MAX_RUN_BLOCKS) {
        write_pending_run(fd, s);
        s.run_start = token;
    }
    s.last_token = token;

    // All input must be consumed by a flush before the matched block is inserted, so a pending
    // literal-only call forces this pass even when nb is 0.
    if (nb != 0 || s.flush_pending) {
        z_stream &tx = s.tx;
        char *const out = s.obuf + 2;
        tx.next_in = nullptr;
        tx.avail_in = 0;
        tx.next_out = (Bytef *)out;
        tx.avail_out = DEFLATED_CHUNK_MAX;
        bool full;
        do {
            // Input is fed from the map in CHUNK_SIZE slices, each one only after deflate has used
            // the previous one.
            if (tx.avail_in == 0 && nb != 0) {
                int32_t n1 = nb < CHUNK_SIZE ? nb : CHUNK_SIZE;
                tx.next_in = (Bytef *)map_ptr(map, offset, n1);
                tx.avail_in = n1;
                offset += n1;
                nb -= n1;
            }
            // A sync flush once the last slice is in lets the receiver decode everything before
            // the token. A literal-only call (-2) leaves the data buffered and sets flush_pending
            // instead.
            int flush = (nb == 0 && token != -2) ? Z_SYNC_FLUSH : Z_NO_FLUSH;
            int r = deflate(&tx, flush);
            if (r != Z_OK) {
                emit_msg(MC_ERROR, "deflate returned %d\n", r);
                exit_cleanup(XC_STREAMIO);
            }
            // A full output buffer means deflate may have more to give, so the loop continues even
            // with no input left.
            full = tx.avail_out == 0;
            if (nb == 0 || full) {
                int32_t n = DEFLATED_CHUNK_MAX - (int32_t)tx.avail_out;
                // The sync flush ends in 00 00 ff ff, which the receiver
                // re-creates; while the buffer is full we cannot yet know
                // whether these are the final four, so they wait.
                if (flush == Z_SYNC_FLUSH)
                    n -= 4;
                if (n > 0) {
                    // The header is TF_DATA plus the top six bits of the 14-bit length, then the
                    // low byte; for example, 1000 bytes gives 0x43, 0xE8.
                    s.obuf[0] = (char)(TF_DATA + (n >> 8));
                    s.obuf[1] = (char)(n & 0xff);
                    write_buf(fd, s.obuf, n + 2);
                }
                // The withheld four bytes move to the buffer front and are sent with the next
                // piece if more output follows.
                if (flush == Z_SYNC_FLUSH && full) {
                    memmove(out, out + n, 4);
                    tx.next_out = (Bytef *)out + 4;
                    tx.avail_out = DEFLATED_CHUNK_MAX - 4;
                } else {
                    tx.next_out = (Bytef *)out;
                    tx.avail_out = DEFLATED_CHUNK_MAX;
                }
            }
        } while (nb != 0 || full);
        s.flush_pending = token == -2;
    }

    if (token == -1) {
        write_byte(fd, TF_END);
    } else if (token >= 0 && toklen > 0) {
        // offset has advanced past the literal data, so it now points at the matched block. The
        // block enters the history without output, as the receiver does in absorb.
        insert_only(s, map_ptr(map, offset, toklen), toklen);
    }
}

// ---------------------------------------------------------------------------
// Receiver: decoding from the stream.

token_decoder *rx_decoder = nullptr;

// Created on first use with the form compress_mode selects at that moment. reset_token_state
// deletes it, so the next use chooses again.
token_decoder &receiver_decoder()
{
    if (!rx_decoder) {
        rx_decoder = new (std::nothrow) token_decoder(opt.compress_mode != 0);
        if (!rx_decoder)
            out_of_memory(opt.compress_mode ? "recv_deflated_token" : "simple_recv_token");
    }
    return *rx_decoder;
}

// Prints the decoder's last recorded message and ends the process with the stream error code.
[[noreturn]] void token_fatal(const token_decoder &d)
{
    emit_msg(MC_ERROR, "%s", d.error_text());
    exit_cleanup(XC_STREAMIO);
}

} // namespace

// ---------------------------------------------------------------------------

void emit_token(int fd, int32_t token, file_map *map, int64_t offset, int32_t n, int32_t toklen)
{
    if (opt.compress_mode)
        send_deflated_token(fd, token, map, offset, n, toklen);
    else
        send_plain_token(fd, token, map, offset, n);
}

// The file gets base_level unless its base name matches a wildcard pattern or its extension is a
// listed suffix; either gives 0. The extension is the text after the last dot and must be
// non-empty, and names whose only dot is the first character are not looked up. Example: "a/b.tgz"
// walks 't', 'g', 'z' and gives 0 when 'z' is a word end.
void set_compression(const char *fname)
{
    if (!opt.compress_mode)
        return;
    if (!skip.built)
        build_skip_data();
    file_level = skip.base_level;
    file_level_chosen = true;
    if (skip.match_list.empty() && !skip.tree)
        return;

    const char *base = strrchr(fname, '/');
    base = base ? base + 1 : fname;
    for (auto &pat : skip.match_list) {
        if (wildcard_match_folded(pat.c_str(), base)) {
            file_level = 0;
            return;
        }
    }
    const char *dot = strrchr(base, '.');
    if (!dot || dot == base || !dot[1])
        return;
    const suffix_node *level = skip.tree;
    for (const char *p = dot + 1;;) {
        const suffix_node *n = level;
        // Siblings are sorted as add_suffix left them, so the walk stops at the first letter not
        // below *p.
        while (n && (signed char)n->letter < (signed char)*p)
            n = n->sibling;
        if (!n || n->letter != *p)
            return;
        // The whole extension must end on a word end; a listed prefix of a longer extension does
        // not count.
        if (!*++p) {
            if (n->word_end)
                file_level = 0;
            return;
        }
        level = n->child;
    }
}

int current_compression_level()
{
    return file_level;
}

// On any status other than TOKEN_OK, the reader's finish is called with the failure the decoder
// recorded in it.
int64_t next_token(int fd, const char **data)
{
    token_decoder &d = receiver_decoder();
    wire_reader src = wire_reader::stream(fd);
    int64_t token;
    if (d.next(src, &token, data) != TOKEN_OK)
        src.finish();
    return token;
}

// Plain streams carry no history, so only the compressed decoder absorbs. A refusal is fatal here,
// whereas the decoder itself only returns it.
void absorb_matched_block(const char *buf, int32_t len)
{
    token_decoder &d = receiver_decoder();
    if (!d.compressed())
        return;
    if (d.absorb(buf, len) != TOKEN_OK)
        token_fatal(d);
}

void reset_token_state()
{
    // deflateEnd runs only when deflateInit2 succeeded, as recorded in initialised.
    if (tx_state) {
        if (tx_state->initialised)
            deflateEnd(&tx_state->tx);
        delete tx_state;
        tx_state = nullptr;
    }
    delete rx_decoder;
    rx_decoder = nullptr;
    skip.clear();
    file_level = Z_DEFAULT_COMPRESSION;
    file_level_chosen = false;
}

// ---------------------------------------------------------------------------
// token_decoder

token_decoder::token_decoder(bool compressed) : is_compressed(compressed) {}

token_decoder::~token_decoder()
{
    // strm is deleted and nulled when inflateInit2 fails, so a non-null strm has an initialised
    // inflater to end.
    if (strm) {
        inflateEnd(strm);
        delete strm;
    }
    delete[] cbuf;
    delete[] dbuf;
}

// Formats the message and has the reader record it with the stream exit code. It then keeps the
// reader's resulting text in errbuf, so error_text matches what the fatal exit prints.
int token_decoder::fail(wire_reader &src, int status, const char *fmt, ...)
{
    char buf[sizeof errbuf];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    src.fail(status, XC_STREAMIO, "%s", buf);
    snprintf(errbuf, sizeof errbuf, "%s", src.error_text());
    return status;
}

// No reader is involved: only errbuf gets the message, which token_fatal prints.
int token_decoder::fail_here(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errbuf, sizeof errbuf, fmt, ap);
    va_end(ap);
    return status;
}

// *data is cleared first, so tokens that carry no literal data leave it null.
int token_decoder::next(wire_reader &src, int64_t *token, const char **data)
{
    *data = nullptr;
    return is_compressed ? next_deflated(src, token, data) : next_plain(src, token, data);
}

// A positive length starts literal data, returned in pieces of at most CHUNK_SIZE across calls
// through residue; zero or negative values are tokens returned as they are. Example: length 40000
// yields 32768 and then 7232 bytes before the next four-byte value is read.
int token_decoder::next_plain(wire_reader &src, int64_t *token, const char **data)
{
    if (!dbuf) {
        dbuf = new (std::nothrow) char[CHUNK_SIZE];
        if (!dbuf)
            out_of_memory("simple_recv_token");
    }
    if (residue == 0) {
        unsigned char b[4];
        if (!src.bytes(b, 4))
            return fail(src, TOKEN_SHORT_INPUT, "token stream ended inside a token\n");
        // The four bytes are read little-endian as a signed value.
        int32_t i =
            (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
        if (i <= 0) {
            *token = i;
            return TOKEN_OK;
        }
        residue = i;
    }
    int32_t n = residue < CHUNK_SIZE ? residue : CHUNK_SIZE;
    if (!src.bytes(dbuf, n))
        return fail(src, TOKEN_SHORT_INPUT, "token stream ended inside literal data\n");
    residue -= n;
    *data = dbuf;
    *token = n;
    return TOKEN_OK;
}

// A state machine over the compressed form; each call loops through states until it has a token or
// a literal piece to return. Literal data is inflated into dbuf one buffer at a time, runs are
// expanded one block per call, and the withheld sync-flush tail is restored before the next token
// is decoded.
int token_decoder::next_deflated(wire_reader &src, int64_t *token, const char **data)
{
    for (;;) {
        switch (rx_state) {
        // Entered at the start and after each TF_END. The inflater is reset so each file decodes
        // from an empty history, matching the sender's per-file deflateReset, and rx_token returns
        // to the relative base 0.
        case RX_INIT:
            if (!strm) {
                strm = new (std::nothrow) z_stream{};
                cbuf = new (std::nothrow) char[DEFLATED_CHUNK_MAX];
                dbuf = new (std::nothrow) char[INFLATE_OUT_SIZE];
                if (!strm || !cbuf || !dbuf)
                    out_of_memory("recv_deflated_token");
                if (inflateInit2(strm, -15) != Z_OK) {
                    delete strm;
                    strm = nullptr;
                    return fail(src, TOKEN_INFLATE_INIT, "inflate init failed\n");
                }
            } else {
                inflateReset(strm);
            }
            rx_token = 0;
            rx_state = RX_IDLE;
            break;

        case RX_IDLE:
        case RX_INFLATED: {
            unsigned char flag;
            // A flag read while draining pending output is kept here and handled on the next call.
            if (saved_flag >= 0) {
                flag = (unsigned char)saved_flag;
                saved_flag = -1;
            } else if (!src.bytes(&flag, 1)) {
                return fail(src, TOKEN_SHORT_INPUT, "token stream ended before its end marker\n");
            }
            // Top bits 01 mark data. Its 14-bit length is at most 16383, which is
            // DEFLATED_CHUNK_MAX, the size of cbuf.
            if ((flag & 0xC0) == TF_DATA) {
                unsigned char lo;
                if (!src.bytes(&lo, 1))
                    return fail(src, TOKEN_SHORT_INPUT, "token stream ended inside a data header\n");
                uInt n = (uInt)(flag & 0x3f) << 8 | lo;
                if (!src.bytes(cbuf, n))
                    return fail(src, TOKEN_SHORT_INPUT, "token stream ended inside compressed data\n");
                strm->next_in = (Bytef *)cbuf;
                strm->avail_in = n;
                rx_state = RX_INFLATING;
                break;
            }
            // After data, a non-data flag means the sender's sync flush ended there. Output still
            // held by the inflater is returned first. Then the inflater must be at a sync point,
            // and the four bytes the sender withheld are fed back so its state matches the
            // sender's after the flush.
            if (rx_state == RX_INFLATED) {
                strm->next_in = nullptr;
                strm->avail_in = 0;
                strm->next_out = (Bytef *)dbuf;
                strm->avail_out = INFLATE_OUT_SIZE;
                int r = inflate(strm, Z_SYNC_FLUSH);
                int32_t n = INFLATE_OUT_SIZE - (int32_t)strm->avail_out;
                if (r != Z_OK && r != Z_BUF_ERROR)
                    return fail(src, TOKEN_INFLATE_FLUSH, "inflate flush returned %d (%d bytes)\n", r, n);
                if (n > 0) {
                    saved_flag = flag;
                    *data = dbuf;
                    *token = n;
                    return TOKEN_OK;
                }
                if (!inflateSyncPoint(strm))
                    return fail(src, TOKEN_LOST_SYNC, "decompressor lost sync!\n");
                static const unsigned char sync_tail[4] = {0, 0, 0xff, 0xff};
                strm->next_in = (Bytef *)sync_tail;
                strm->avail_in = 4;
                strm->next_out = (Bytef *)dbuf;
                strm->avail_out = INFLATE_OUT_SIZE;
                r = inflate(strm, Z_SYNC_FLUSH);
                if (r != Z_OK || strm->avail_in != 0)
                    return fail(src, TOKEN_INFLATE_FLUSH, "inflate flush returned %d (%d bytes)\n", r,
                                INFLATE_OUT_SIZE - (int32_t)strm->avail_out);
                rx_state = RX_IDLE;
            }
            if (flag == TF_END) {
                rx_state = RX_INIT;
                *token = 0;
                return TOKEN_OK;
            }
            bool run;
            // Relative form: the low six bits add to the previous run's last block and bit 6 marks
            // a run. Otherwise the four-byte absolute index follows and bit 0 marks a run.
            if (flag & 0x80) {
                rx_token += flag & 0x3f;
                run = (flag >> 6) & 1;
            } else {
                unsigned char b[4];
                if (!src.bytes(b, 4))
                    return fail(src, TOKEN_SHORT_INPUT, "token stream ended inside a block index\n");
                rx_token = (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
                                     (uint32_t)b[3] << 24);
                run = flag & 1;
                if (rx_token < 0)
                    return fail(src, TOKEN_BAD_INDEX, "invalid block index %lld in token stream\n",
                                (long long)rx_token);
            }
            if (run) {
                unsigned char c[2];
                if (!src.bytes(c, 2))
                    return fail(src, TOKEN_SHORT_INPUT, "token stream ended inside a run count\n");
                // Two bytes, low byte first, giving the number of blocks after this one.
                rx_run = c[0] | c[1] << 8;
                // A count of 0 is a run of just this block.
                if (rx_run)
                    rx_state = RX_RUN;
            }
            *token = -(rx_token + 1);
            return TOKEN_OK;
        }

        // Each call yields the next consecutive block until the count is used up.
        case RX_RUN:
            rx_token++;
            if (--rx_run == 0)
                rx_state = RX_IDLE;
            *token = -(rx_token + 1);
            return TOKEN_OK;

        // Inflates the current cbuf contents. Once all input is consumed the state becomes
        // INFLATED, so the next flag decides whether a flush is due, while output produced now is
        // still returned.
        case RX_INFLATING: {
            strm->next_out = (Bytef *)dbuf;
            strm->avail_out = INFLATE_OUT_SIZE;
            int r = inflate(strm, Z_NO_FLUSH);
            int32_t n = INFLATE_OUT_SIZE - (int32_t)strm->avail_out;
            if (r != Z_OK)
                return fail(src, TOKEN_INFLATE, "inflate returned %d (%d bytes)\n", r, n);
            if (strm->avail_in == 0)
                rx_state = RX_INFLATED;
            if (n > 0) {
                *data = dbuf;
                *token = n;
                return TOKEN_OK;
            }
            break;
        }
        }
    }
}

// Feeds each piece to the inflater as a non-final stored block: header byte 0, then LEN and its
// complement NLEN, both little-endian, then the bytes. The inflater copies them into dbuf, which
// is discarded, and keeps them in its window, as the sender's insert_only does. Example: a piece
// of 300 gives the header 00 2C 01 D3 FE.
int token_decoder::absorb(const char *buf, int32_t len)
{
    // Before next has created the inflater there is no history to extend.
    if (!is_compressed || !strm)
        return TOKEN_OK;
    while (len > 0) {
        int32_t piece = len < INSERT_PIECE_MAX ? len : INSERT_PIECE_MAX;
        unsigned char hdr[5] = {0, (unsigned char)(piece & 0xff), (unsigned char)(piece >> 8),
                                (unsigned char)(~piece & 0xff), (unsigned char)((~piece >> 8) & 0xff)};
        // The header and the block are two inputs, given one after the other.
        const unsigned char *parts[2] = {hdr, (const unsigned char *)buf};
        uInt sizes[2] = {5, (uInt)piece};
        for (int p = 0; p < 2; p++) {
            strm->next_in = (Bytef *)parts[p];
            strm->avail_in = sizes[p];
            do {
                strm->next_out = (Bytef *)dbuf;
                strm->avail_out = INFLATE_OUT_SIZE;
                int r = inflate(strm, Z_SYNC_FLUSH);
                // Z_BUF_ERROR only means no progress was possible once the input is used up, which
                // ends this part normally.
                if (r != Z_OK && !(r == Z_BUF_ERROR && strm->avail_in == 0))
                    return fail_here(TOKEN_ABSORB, "inflate (token) returned %d\n", r);
            } while (strm->avail_in != 0 || strm->avail_out == 0);
        }
        buf += piece;
        len -= piece;
    }
    return TOKEN_OK;
}
