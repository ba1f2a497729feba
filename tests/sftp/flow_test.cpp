// The connection's measures that size read-ahead: READ bytes in flight, the
// shortest round trip and the fastest delivery, fed with replies whose
// requests went out a known time ago.
#include <gtest/gtest.h>

#include "sftp/flow.h"
#include "sftp/sftp.h"

namespace {

using namespace std::chrono_literals;

// A request sent `ago` before its reply of `data` bytes is filed.
void exchange(sftp_flow& f, std::chrono::microseconds ago, uint32_t asked, size_t data) {
    sftp_request req;
    sftp_flow_sent(f, req, asked);
    req.sent -= ago;
    sftp_flow_answered(f, req, data);
}

TEST(Flow, NoLimitBeforeAnyDataArrived) {
    sftp_flow f;
    EXPECT_EQ(sftp_flow_readahead_cap(f, 4, 1 << 20), 0u);
    exchange(f, 500us, 0, 0);  // a STAT: a round trip, no rate
    EXPECT_EQ(sftp_flow_readahead_cap(f, 4, 1 << 20), 0u);
    EXPECT_GT(f.min_rtt, 400us);
}

TEST(Flow, CapIsGainTimesBandwidthDelayAtLeastTheFloor) {
    struct case_ {
        std::chrono::microseconds rtt;  // of a small request
        std::chrono::microseconds took;  // of a READ of `bytes`
        uint32_t bytes;
        uint64_t floor;
        uint64_t low, high;  // where the cap must lie
    } const cases[] = {
        // 20 ms, 2 MiB per 20 ms (100 MB/s): 2 MB in the path, 8 MB allowed.
        {20000us, 20000us, 2 << 20, 1 << 20, 8000000, 8500000},
        // Loopback: 100 us and 1 GB/s is 100 KB in the path; the floor stands.
        {100us, 1000us, 1000000, 4 << 20, 4 << 20, 4 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt.count());
        sftp_flow f;
        exchange(f, c.rtt, 0, 0);
        exchange(f, c.took, c.bytes, c.bytes);
        uint64_t cap = sftp_flow_readahead_cap(f, 4, c.floor);
        EXPECT_GE(cap, c.low);
        EXPECT_LE(cap, c.high);
    }
}

TEST(Flow, ReadBytesInFlightUntilAnsweredOrDropped) {
    sftp_flow f;
    sftp_request a, b, c;
    sftp_flow_sent(f, a, 1000);
    sftp_flow_sent(f, b, 2000);
    sftp_flow_sent(f, c, 0);
    EXPECT_EQ(f.in_flight, 3000u);
    sftp_flow_answered(f, a, 1000);
    sftp_flow_answered(f, a, 1000);  // a second reply counts for nothing
    EXPECT_EQ(f.in_flight, 2000u);
    EXPECT_EQ(f.delivered, 1000u);
    sftp_flow_answered(f, c, 0);
    EXPECT_EQ(f.in_flight, 2000u);
    sftp_flow_dropped(f);
    EXPECT_EQ(f.in_flight, 0u);
    sftp_flow_answered(f, b, 0);  // a late record of the dropped table
    EXPECT_EQ(f.in_flight, 0u);
}

}  // namespace
