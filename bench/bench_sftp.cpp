// SFTP layer costs per request: the outstanding-request table with many
// requests in flight, building a full WRITE, and parsing a full DATA reply.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "sftp/sftp.h"

// A memory stream: sends are counted and dropped, receives replay `input`
// over and over.
struct memory_stream final : sftp_stream {
    std::string input;
    size_t pos = 0;
    size_t sent = 0;

    int send(const void*, size_t len) override {
        sent += len;
        return 1;
    }
    int receive(void* buf, size_t len) override {
        // Starts over when the rest is too short for the request. With a 13-byte reply read as 4
        // and then 9 bytes, pos reaches 13, and the next read of 4 begins at 0 again.
        if (pos + len > input.size()) pos = 0;
        // A read longer than the whole input fails here, since even from the start the copy would
        // run past the end.
        if (len > input.size()) return 0;
        std::memcpy(buf, input.data() + pos, len);
        pos += len;
        return 1;
    }
    bool stream_owned() override { return false; }
    int wait_reply() override { return 0; }
};

namespace {

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    // Most significant byte first, as SFTP sends integers: 256 becomes 00 00 01 00.
    for (int i = 0; i < 4; i++) s[i] = char(v >> (24 - 8 * i));
    return s;
}

// Keeps `n` requests outstanding: each iteration answers the oldest and
// sends a new one, which takes the identifier just freed.
void BM_RequestTable(benchmark::State& state) {
    const int n = int(state.range(0));
    memory_stream ctx;
    sftp_state st(&ctx);
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; i++) {
        sftp_request* r = sftp_request_stat(&st, "/some/path");
        sftp_request_register(r);
        ids.push_back(r->id);
    }
    std::string status = std::string(1, char(SSH_FXP_STATUS)) + be32(0) + be32(0);
    size_t next = 0;
    for (auto _ : state) {
        uint32_t id = ids[next];
        std::string body = std::string(1, char(SSH_FXP_STATUS)) + be32(id) + be32(0);
        // The length prefix counts the body without itself: type 1, id 4 and status 4 make 9, so
        // the reply is 13 bytes.
        ctx.input = be32(uint32_t(body.size())) + body;
        ctx.pos = 0;
        sftp_packet_ptr pkt = sftp_receive_packet(&st);
        sftp_request_ptr req = sftp_match_reply(&st, pkt);
        // Packet and request are both moved in, so neither may be used afterwards.
        benchmark::DoNotOptimize(sftp_reply_status(&st, std::move(pkt), std::move(req)));
        sftp_request* r = sftp_request_stat(&st, "/some/path");
        sftp_request_register(r);
        // The new request takes over the answered one's slot, so walking the slots in a circle
        // meets the oldest request each time. With 64 slots, slot 0 comes round again after 64
        // passes.
        ids[next] = r->id;
        next = (next + 1) % ids.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestTable)->Arg(1)->Arg(64)->Arg(4096);

void BM_WriteRequest32k(benchmark::State& state) {
    memory_stream ctx;
    sftp_state st(&ctx);
    sftp_handle h{std::string(8, 'h')};
    std::vector<char> data(32768, 'x');
    for (auto _ : state) {
        sftp_request* r = sftp_request_write(&st, &h, 0, data.data(), uint32_t(data.size()));
        // Nothing answers these requests, so they are dropped on each pass; otherwise they would
        // pile up in st and the timing would drift.
        sftp_drop_requests(&st);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_WriteRequest32k);

void BM_DataReply32k(benchmark::State& state) {
    memory_stream ctx;
    sftp_state st(&ctx);
    sftp_handle h{std::string(8, 'h')};
    // The reply is built once with id 256, so every request registered in the loop must be given
    // that id. This relies on the single outstanding request being matched, and its id freed,
    // before the next is registered.
    std::string body = std::string(1, char(SSH_FXP_DATA)) + be32(256) + be32(32768) + std::string(32768, 'd');
    ctx.input = be32(uint32_t(body.size())) + body;
    std::vector<char> buf(32768);
    for (auto _ : state) {
        sftp_request_register(sftp_request_read(&st, &h, 0, 32768));
        ctx.pos = 0;
        sftp_packet_ptr pkt = sftp_receive_packet(&st);
        sftp_request_ptr req = sftp_match_reply(&st, pkt);
        benchmark::DoNotOptimize(sftp_reply_data(&st, std::move(pkt), std::move(req), buf.data(), 32768));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 32768);
}
BENCHMARK(BM_DataReply32k);

}  // namespace

BENCHMARK_MAIN();
