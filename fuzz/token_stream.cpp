// Arbitrary bytes as one file's token stream, decoded against a small basis
// the way the receiver does: block references are range-checked and their
// bytes absorbed into the inflater. The first input byte picks the form
// (bit 0: compressed); decoding errors are returned through the memory
// reader, never fatal.
#include <cstdint>
#include <cstring>
#include <string>

#include "delta/token.h"

namespace {

// 3 blocks of 700 bytes and a short last one of 300.
constexpr int32_t BLENGTH = 700, COUNT = 4, REMAINDER = 300;

const std::string &basis()
{
    static std::string b = [] {
        std::string s;
        for (int i = 0; i < BLENGTH * (COUNT - 1) + REMAINDER; i++)
            s.push_back((char)("tokens and blocks "[i % 18] + (i / 700)));
        return s;
    }();
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    token_decoder dec(data[0] & 1);
    wire_reader src = wire_reader::memory(data + 1, size - 1);
    int64_t produced = 0;
    // Bounded so that long runs of references cannot make one input slow.
    for (int steps = 0; steps < 100000; steps++) {
        int64_t token;
        const char *lit;
        if (dec.next(src, &token, &lit) != TOKEN_OK || token == 0)
            break;
        if (token > 0) {
            if (!lit || token > INFLATE_OUT_SIZE)
                __builtin_trap();
            produced += token;
            continue;
        }
        int64_t i = -(token + 1);
        if (i < 0)
            __builtin_trap();
        if (i >= COUNT)
            break; // the receiver ends the run here
        int32_t len = i == COUNT - 1 ? REMAINDER : BLENGTH;
        if (dec.absorb(basis().data() + i * BLENGTH, len) != TOKEN_OK)
            break;
        produced += len;
    }
    (void)produced;
    return 0;
}
