// What one connection carries: the shortest round trip of its requests and
// the fastest rate its DATA replies arrive at. Their product is the
// bandwidth-delay product of the path; read-ahead beyond a few times that
// only queues at the server, where every other request (a STAT, a READDIR)
// then waits behind it, since servers answer in turn.
//
// A rate sample is taken when a DATA reply is filed: the bytes of DATA filed
// since its request went out, over the time it took. The fastest sample of
// this period and the last (of a second each) stands. The round trip is the
// shortest of any request on the connection, small ones included.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

struct sftp_request;

struct sftp_flow {
    using clock = std::chrono::steady_clock;
    uint64_t in_flight = 0;     // bytes asked for by READs not answered yet
    uint64_t delivered = 0;     // bytes of DATA replies filed
    clock::duration min_rtt{};  // zero before the first reply
    double rate[2] = {0, 0};    // bytes per second: this period, the last
    clock::time_point period{};
};

// A request goes out; `read_length` is what a READ asks for (else 0).
void sftp_flow_sent(sftp_flow& f, sftp_request& req, uint32_t read_length);
// Its reply came; `data_bytes` is the length of a DATA reply (else 0).
void sftp_flow_answered(sftp_flow& f, sftp_request& req, size_t data_bytes);
// The connection ended: nothing is in flight. The measures stay, for the
// same path is dialled again.
void sftp_flow_dropped(sftp_flow& f);
// The read-ahead in flight the path holds: `gain` times the bandwidth-delay
// product, at least `floor`; 0 (no limit) before the first rate sample.
uint64_t sftp_flow_readahead_cap(const sftp_flow& f, uint32_t gain, uint64_t floor);
