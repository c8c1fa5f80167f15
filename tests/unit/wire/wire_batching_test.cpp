// How the stream gathers its system calls must not show on the wire: data
// frames are cut exactly where a lone 4092-byte buffer would cut them, frames
// read ahead in bulk are delivered as they were sent, and messages a receiver
// gathers reach the generator, in order, before it waits for input.
#include "wire_test_util.h"
#include "support/exit.h"
#include "output/log.h"
#include "output/progress.h"
#include <thread>
#include "support/process.h"

using namespace wiretest;

namespace {

struct seen_msg {
    int mclass;
    std::string text;
    size_t data_pos;
};
std::vector<seen_msg> g_seen;
size_t g_pos = 0;
void sink(int mclass, const char *buf, int len)
{
    g_seen.push_back({mclass, std::string(buf, len), g_pos});
}

class Batching : public ::testing::Test {
  protected:
    void SetUp() override
    {
        reset_all();
        g_seen.clear();
        g_pos = 0;
        wire_text_sink = sink;
    }
    void TearDown() override { io_reset_state(); }
};

// One step of a writer: data bytes, a message, or a flush.
struct op {
    enum kind { DATA, MSG, FLUSH } k;
    size_t n; // DATA: byte count (written in pieces of `piece`)
    size_t piece;
};

std::string data_bytes(size_t from, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((from + i) * 13 + (from + i) / 4093);
    return s;
}

// The stream as a single 4092-byte buffer that is written out whenever it
// is full, before each message, and at a flush.
bytes reference_stream(const std::vector<op> &ops)
{
    bytes out;
    std::string buf;
    size_t pos = 0;
    int msgno = 0;
    auto emit = [&] {
        if (buf.empty())
            return;
        bytes f = frame(TAG_DATA, buf);
        out.insert(out.end(), f.begin(), f.end());
        buf.clear();
    };
    for (const op &o : ops) {
        if (o.k == op::DATA) {
            std::string d = data_bytes(pos, o.n);
            pos += o.n;
            for (char c : d) {
                buf.push_back(c);
                if (buf.size() == 4092)
                    emit();
            }
        } else if (o.k == op::MSG) {
            emit();
            bytes f = frame(TAG_INFO, "message " + std::to_string(msgno++));
            out.insert(out.end(), f.begin(), f.end());
        } else
            emit();
    }
    return out;
}

TEST_F(Batching, DataFramesAreCutWhereA4092ByteBufferWouldCutThem)
{
    const std::vector<std::vector<op>> cases = {
        {{op::DATA, 5000, 1}, {op::FLUSH, 0, 0}},
        {{op::DATA, 4092, 4092}, {op::MSG, 0, 0}, {op::DATA, 1, 1}, {op::FLUSH, 0, 0}},
        {{op::DATA, 90000, 90000}, {op::FLUSH, 0, 0}},
        // More full frames than one gathered write holds, then a message.
        {{op::DATA, 17 * 4092 + 5, 4092}, {op::MSG, 0, 0}, {op::FLUSH, 0, 0}},
        {{op::DATA, 9003, 3001},
         {op::MSG, 0, 0},
         {op::DATA, 30000, 3001},
         {op::MSG, 0, 0},
         {op::DATA, 8184, 8184},
         {op::FLUSH, 0, 0},
         {op::DATA, 10, 10},
         {op::MSG, 0, 0}},
    };
    for (size_t c = 0; c < cases.size(); c++) {
        SCOPED_TRACE("case " + std::to_string(c));
        reset_all();
        sock_pair sp;
        int sz = 1 << 20;
        setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
        setsockopt(sp.b, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
        set_nonblocking(sp.a);
        set_socket_fds(sp.a, sp.a);
        io_start_mux_out();
        size_t pos = 0, total = 0;
        int msgno = 0;
        for (const op &o : cases[c]) {
            if (o.k == op::DATA) {
                std::string d = data_bytes(pos, o.n);
                for (size_t i = 0; i < d.size(); i += o.piece)
                    write_buf(sp.a, d.data() + i, std::min(o.piece, d.size() - i));
                pos += o.n;
                total += o.n;
            } else if (o.k == op::MSG) {
                std::string t = "message " + std::to_string(msgno++);
                send_message(TAG_INFO, t.data(), (int)t.size(), 0);
                total += t.size() + 4;
            } else
                flush_output(1);
        }
        EXPECT_EQ(drain(sp.b), reference_stream(cases[c]));
        EXPECT_EQ(stats_counters.total_written, (int64_t)total);
        io_reset_state();
    }
}

TEST_F(Batching, FramesReadAheadInBulkAreDeliveredAsSent)
{
    // A header straddles the first 64 KiB, one data frame is larger than any
    // read-ahead, and messages sit between data frames.
    const size_t first = 65536 - 4 - 2;
    std::string data;
    bytes blob;
    std::vector<size_t> msg_at;
    auto add_data = [&](size_t n) {
        std::string d = data_bytes(data.size(), n);
        data += d;
        bytes f = frame(TAG_DATA, d);
        blob.insert(blob.end(), f.begin(), f.end());
    };
    auto add_msg = [&](int tag, const std::string &t) {
        msg_at.push_back(data.size());
        bytes f = frame(tag, t);
        blob.insert(blob.end(), f.begin(), f.end());
    };
    add_data(first);
    add_msg(TAG_INFO, "mid\n");
    for (int i = 0; i < 5; i++)
        add_data(4092);
    add_data(100000);
    add_data(10);
    add_msg(TAG_WARNING, "end\n");
    add_data(1);

    sock_pair sp;
    std::thread peer([&] { put(sp.b, blob); });
    set_nonblocking(sp.a);
    set_socket_fds(sp.a, sp.a);
    io_start_mux_in();
    std::string got;
    const size_t chunk = 777;
    char buf[chunk];
    while (got.size() < data.size()) {
        size_t n = std::min(chunk, data.size() - got.size());
        read_buf(sp.a, buf, n);
        got.append(buf, n);
        g_pos = got.size();
    }
    peer.join();
    EXPECT_EQ(got, data);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].mclass, MC_INFO);
    EXPECT_EQ(g_seen[0].text, "mid\n");
    EXPECT_EQ(g_seen[1].mclass, MC_WARNING);
    EXPECT_EQ(g_seen[1].text, "end\n");
    // Each message was handled in the read that first needed the data
    // behind it, not earlier and not later.
    for (size_t i = 0; i < 2; i++) {
        EXPECT_LE(g_seen[i].data_pos, msg_at[i]);
        EXPECT_GT(g_seen[i].data_pos + chunk, msg_at[i]);
    }
    EXPECT_EQ(stats_counters.total_read, (int64_t)data.size());
}

TEST_F(Batching, ReceiverMessagesReachTheGeneratorBeforeTheReceiverReads)
{
    sock_pair pipe_to_gen, from_sender;
    proc_set_am_receiver(1);
    set_nonblocking(from_sender.a);
    set_socket_fds(from_sender.a, -1);
    io_start_buffering_in(from_sender.a);
    set_msg_fd_out(pipe_to_gen.a);
    io_start_buffering_out(pipe_to_gen.a);

    bytes expect;
    for (int ndx = 0; ndx < 300; ndx++) {
        char b[4] = {(char)ndx, (char)(ndx >> 8), 0, 0};
        send_message(TAG_SUCCESS, b, 4, 0);
        bytes f = frame(TAG_SUCCESS, std::string(b, 4));
        expect.insert(expect.end(), f.begin(), f.end());
    }
    send_message(TAG_INFO, "done\n", 5, 0);
    bytes f = frame(TAG_INFO, "done\n");
    expect.insert(expect.end(), f.begin(), f.end());

    put(from_sender.b, bytes{1, 2, 3});
    char in[3];
    read_buf(from_sender.a, in, 3);
    EXPECT_EQ(drain(pipe_to_gen.b), expect);
    EXPECT_EQ(in[2], 3);
}

} // namespace
