#include <gtest/gtest.h>

#include "common/bytes.h"
#include "conn_fixture.h"

namespace {

// A connection past its first key exchange, with its output held in the queue.
struct scripted : conn_fixture {
    scripted() {
        ssh2_install_dispatch(c.get());
        c->first_kex_done = c->auth_started = true;
        c->kex = kex_stage::idle;
        c->queueing = true;
        c->state = SSH_STATE_BEFORE_SIZE;
    }
    void deliver(pkt_builder& b, uint32_t seq = 0) {
        packet_ptr p = incoming(b, seq);
        ssh2_dispatch(c.get(), p.get());
    }
    // Opens the session channel as local 256, remote 5; forgets what was sent.
    void open_channel(uint32_t window, uint32_t max_packet) {
        ssh2_start_session(c.get());
        pkt_builder conf(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
        conf.put_uint32(256);
        conf.put_uint32(5);
        conf.put_uint32(window);
        conf.put_uint32(max_packet);
        deliver(conf);
        c->queue.clear();
    }
};

TEST(Dispatch, UnknownTypeAnsweredWithUnimplementedAndTheSessionGoesOn) {
    scripted s;
    pkt_builder b(192);
    b.put_uint32(7);
    s.deliver(b, 41);
    ASSERT_EQ(s.c->queue.size(), 1u);
    const auto& out = s.c->queue[0]->data;
    EXPECT_EQ(out[5], SSH2_MSG_UNIMPLEMENTED);
    EXPECT_EQ(kv::get_u32_be(out.data() + 6), 41u);
    EXPECT_FALSE(ssh_closed(s.c.get()));
}

TEST(Dispatch, ChannelConfirmationCitingTheWrongChannelIsFatal) {
    scripted s;
    ssh2_start_session(s.c.get());
    pkt_builder b(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
    b.put_uint32(257);
    b.put_uint32(0);
    b.put_uint32(1000);
    b.put_uint32(1000);
    s.deliver(b);
    EXPECT_TRUE(ssh_closed(s.c.get()));
    ASSERT_EQ(s.ctx.fatal.size(), 1u);
    EXPECT_EQ(s.ctx.fatal[0], "Server's channel confirmation cited wrong channel");
}

TEST(Dispatch, DisconnectMessageIsReported) {
    scripted s;
    pkt_builder b(SSH2_MSG_DISCONNECT);
    b.put_uint32(11);
    b.put_string("bye now");
    b.put_string("en");
    s.deliver(b);
    EXPECT_TRUE(s.ctx.has_event("Received disconnect message (by application)"));
    EXPECT_TRUE(s.ctx.has_event("Disconnection message text: bye now"));
    ASSERT_EQ(s.ctx.fatal.size(), 1u);
    EXPECT_EQ(s.ctx.fatal[0], "Server sent disconnect message\ntype 11 (by application):\n\"bye now\"");
}

TEST(Dispatch, TruncatedFieldsNeverReadPastThePacket) {
    // Every fixed handler and layer fed a packet cut after its type byte.
    for (int type : {1, 4, 7, 80, 90, 93, 94, 95, 97, 98}) {
        scripted s;
        s.open_channel(100, 100);
        pkt_builder b(type);
        s.deliver(b);
        SUCCEED() << type;
    }
}

struct window_case {
    size_t bytes;
    bool adjust;
};

TEST(Channel, WindowToppedUpOnceMoreThanHalfIsUsed) {
    for (auto t : {window_case{ssh_channel_window / 2, false}, window_case{ssh_channel_window / 2 + 1, true}}) {
        scripted s;
        s.open_channel(1000, 32768);
        size_t left = t.bytes;
        while (left) {
            size_t n = std::min<size_t>(left, 30000);
            pkt_builder d(SSH2_MSG_CHANNEL_DATA);
            d.put_uint32(256);
            d.put_string(std::string(n, 'x'));
            s.deliver(d);
            left -= n;
        }
        EXPECT_EQ(s.ctx.received.size(), t.bytes);
        size_t adjusts = 0;
        for (auto& p : s.c->queue) {
            if (p->data[5] != SSH2_MSG_CHANNEL_WINDOW_ADJUST) continue;
            adjusts++;
            EXPECT_EQ(kv::get_u32_be(p->data.data() + 10), t.bytes);
        }
        EXPECT_EQ(adjusts, t.adjust ? 1u : 0u) << t.bytes;
    }
}

TEST(Channel, DataLeavesWithinWindowAndMaximumPacket) {
    scripted s;
    s.open_channel(1000, 600);
    ssh2_channel_send_data(s.c.get(), std::string(5000, 'a').data(), 5000);
    std::vector<size_t> sizes;
    for (auto& p : s.c->queue)
        if (p->data[5] == SSH2_MSG_CHANNEL_DATA) sizes.push_back(kv::get_u32_be(p->data.data() + 10));
    EXPECT_EQ(sizes, (std::vector<size_t>{600, 400}));
    pkt_builder adj(SSH2_MSG_CHANNEL_WINDOW_ADJUST);
    adj.put_uint32(256);
    adj.put_uint32(100000);
    s.deliver(adj);
    size_t total = 0;
    for (auto& p : s.c->queue)
        if (p->data[5] == SSH2_MSG_CHANNEL_DATA) total += kv::get_u32_be(p->data.data() + 10);
    EXPECT_EQ(total, 5000u);
}

TEST(Channel, ExitSignalAndRequestsRefused) {
    struct { const char* name; int code; } sigs[] = {{"TERM", 134}, {"HUP", 128}};
    for (auto& t : sigs) {
        scripted s;
        s.open_channel(1000, 1000);
        pkt_builder r(SSH2_MSG_CHANNEL_REQUEST);
        r.put_uint32(256);
        r.put_string("exit-signal");
        r.put_bool(false);
        r.put_string(t.name);
        r.put_bool(true);
        r.put_string("gone");
        r.put_string("");
        s.deliver(r);
        EXPECT_EQ(s.c->exitcode, t.code);
        EXPECT_TRUE(s.ctx.has_event(std::string("Server exited on signal \"") + t.name + "\" (core dumped) (\"gone\")"));
        pkt_builder x(SSH2_MSG_CHANNEL_REQUEST);
        x.put_uint32(256);
        x.put_string("keepalive@example.com");
        x.put_bool(true);
        s.deliver(x);
        ASSERT_EQ(s.c->queue.size(), 1u);
        EXPECT_EQ(s.c->queue[0]->data[5], SSH2_MSG_CHANNEL_FAILURE);
        pkt_builder o(SSH2_MSG_CHANNEL_OPEN);
        o.put_string("x11");
        o.put_uint32(9);
        o.put_uint32(1);
        o.put_uint32(1);
        o.put_string("10.0.0.1");
        o.put_uint32(6000);
        s.deliver(o);
        EXPECT_TRUE(s.ctx.has_event("Rejected channel open: X11 forwarding is not enabled"));
        EXPECT_EQ(s.c->queue.back()->data[5], SSH2_MSG_CHANNEL_OPEN_FAILURE);
    }
}

}  // namespace
