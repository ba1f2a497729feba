/*
 * Feeds hand-built SSH-2 packets straight into ssh2_dispatch on a connection without a socket,
 * then checks what the connection queued, logged, reported as fatal or passed to the stream. The
 * scripted fixture skips the key exchange by setting its outcome directly and holds output in
 * tp->queue, where the tests read it by byte offset. A typical test opens the session channel,
 * which also empties the queue, delivers one or more packets and inspects the queue and the
 * recording context f.ctx or s.ctx. The Dispatch tests deal with unknown, malformed and truncated
 * messages, the Channel tests with windows, EOF, exit signals and refused requests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "conn_fixture.h"
#include "conn_stages.h"

namespace {

// A connection past its first key exchange, with its output held in the queue.
struct scripted : conn_fixture {
    scripted() {
        ssh2_install_dispatch(c.get());
        c->tp->first_kex_done = c->tp->auth_started = true;
        c->tp->kex = kex_stage::idle;
        // Held packets keep the SSH-2 binary layout: four length bytes and one padding-length byte
        // come before the type. So data[5] is the message type and data[6] the first byte of its
        // fields, the offsets used by the tests below.
        c->tp->queueing = true;
        c->state = SSH_STATE_BEFORE_SIZE;
    }
    // The packet belongs to p and is gone when this returns; the dispatcher gets a bare pointer.
    // The sequence number matters just where a reply quotes it, so it defaults to 0.
    void deliver(pkt_builder& b, uint32_t seq = 0) {
        packet_ptr p = incoming(b, seq);
        ssh2_dispatch(c.get(), p.get());
    }
    // Opens the session channel as local 256, remote 5; forgets what was sent.
    void open_channel(uint32_t window, uint32_t max_packet) {
        // The open must go out before its confirmation is delivered, since the confirmation
        // answers a pending open. Window and max_packet are the server's limits on what we may
        // send, not on what it may send us.
        ssh2_start_session(c.get());
        pkt_builder conf(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
        conf.put_uint32(256);
        conf.put_uint32(5);
        conf.put_uint32(window);
        conf.put_uint32(max_packet);
        deliver(conf);
        // Drops our own open and whatever the confirmation set off, so that later size checks
        // count just what the test itself provokes.
        c->tp->queue.clear();
    }
};

TEST(Dispatch, UnknownTypeAnsweredWithUnimplementedAndTheSessionGoesOn) {
    scripted s;
    pkt_builder b(192);
    b.put_uint32(7);
    // The number 41 stands for the packet's place in the incoming stream. UNIMPLEMENTED names the
    // refused packet by that number, not by its type, so 41 has to come back at offset 6.
    s.deliver(b, 41);
    ASSERT_EQ(s.c->tp->queue.size(), 1u);
    const auto& out = s.c->tp->queue[0]->data;
    EXPECT_EQ(out[5], SSH2_MSG_UNIMPLEMENTED);
    EXPECT_EQ(kv::get_u32_be(out.data() + 6), 41u);
    EXPECT_FALSE(ssh_closed(s.c.get()));
}

TEST(Dispatch, BadChannelConfirmationIsFatalAndOpensNoChannel) {
    // Our session channel is local 256.
    struct {
        const char* what;
        // The first row is complete but names 257, one past our channel. The second names the
        // right channel and ends before the window and maximum packet, so it fails on length
        // alone.
        std::vector<uint32_t> fields;  // recipient, sender, window, maximum packet
        const char* fatal;
    } cases[] = {
        {"wrong channel", {257, 0, 1000, 1000}, "Server's channel confirmation cited wrong channel"},
        {"cut short", {256, 5}, "Server's channel confirmation is malformed"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        scripted s;
        // Stops short of open_channel, which would deliver a good confirmation first. Here the
        // open is still pending, so the bad confirmation is the first answer it gets and mainchan
        // must stay null.
        ssh2_start_session(s.c.get());
        pkt_builder b(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
        for (uint32_t v : t.fields) b.put_uint32(v);
        s.deliver(b);
        EXPECT_TRUE(ssh_closed(s.c.get()));
        ASSERT_EQ(s.ctx.fatal.size(), 1u);
        EXPECT_EQ(s.ctx.fatal[0], t.fatal);
        EXPECT_EQ(s.c->mainchan, nullptr);
    }
}

TEST(Dispatch, DisconnectMessageIsReported) {
    scripted s;
    pkt_builder b(SSH2_MSG_DISCONNECT);
    // Reason code 11 is "by application" in the SSH standard; both the log line and the fatal text
    // show that name.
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
    // Every fixed handler and layer fed a packet cut after its type byte:
    // nothing is read past it, a message that cannot be read says so in the
    // log, and only a message about a channel that does not exist (number 0)
    // ends the session.
    struct {
        int type;
        // A field that is not there reads as 0 or as an empty string, hence "type 0 (unknown)" and
        // "channel 0" in the expected texts.
        const char* fatal;  // null: the session goes on
        const char* event;  // null: no line about it
    } cases[] = {
        {SSH2_MSG_DISCONNECT, "Server sent disconnect message\ntype 0 (unknown):\n\"\"",
         "Disconnect message from server is malformed"},
        {SSH2_MSG_DEBUG, nullptr, "Malformed debug message from server ignored"},
        {SSH2_MSG_EXT_INFO, nullptr, nullptr},
        {SSH2_MSG_GLOBAL_REQUEST, nullptr, "Malformed global request from server ignored"},
        {SSH2_MSG_CHANNEL_OPEN, nullptr, "Malformed channel open request from server ignored"},
        {SSH2_MSG_CHANNEL_WINDOW_ADJUST, nullptr, nullptr},
        {SSH2_MSG_CHANNEL_DATA, nullptr, "Malformed channel data from server ignored"},
        {SSH2_MSG_CHANNEL_EXTENDED_DATA, nullptr, "Malformed channel data from server ignored"},
        {SSH2_MSG_CHANNEL_CLOSE, "Received CHANNEL_CLOSE for nonexistent channel 0\n", nullptr},
        {SSH2_MSG_CHANNEL_REQUEST, "Disconnected: Received channel request for nonexistent channel 0", nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.type);
        scripted s;
        // With channel 256 open, the channel number 0 read from a cut packet still matches
        // nothing, so the rows test a missing number and not a missing session.
        s.open_channel(100, 100);
        pkt_builder b(t.type);
        s.deliver(b);
        // One field serves two checks: a non-null fatal text means the connection must be closed,
        // a null one that it must still be open.
        EXPECT_EQ(ssh_closed(s.c.get()), t.fatal != nullptr) << s.ctx.event_log();
        if (t.fatal) {
            ASSERT_EQ(s.ctx.fatal.size(), 1u);
            EXPECT_EQ(s.ctx.fatal[0], t.fatal);
        } else {
            EXPECT_TRUE(s.ctx.fatal.empty());
        }
        if (t.event) {
            EXPECT_TRUE(s.ctx.has_event(t.event)) << s.ctx.event_log();
        }
        EXPECT_TRUE(s.ctx.received.empty()) << "nothing reaches the stream";
    }
}

TEST(Dispatch, MessagesCutShortOnTheOpenChannel) {
    // Each names the open channel (256) and then stops early.
    struct {
        int type;
        // The exit-status row stops after the request name, before the want-reply flag; the data
        // row stops before the data string.
        std::vector<std::string> strings;  // after the channel number
        const char* fatal;
        const char* event;
    } cases[] = {
        {SSH2_MSG_CHANNEL_REQUEST, {"exit-status"}, nullptr, "Malformed channel request from server ignored"},
        {SSH2_MSG_CHANNEL_DATA, {}, nullptr, "Malformed channel data from server ignored"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.type);
        scripted s;
        s.open_channel(100, 100);
        pkt_builder b(t.type);
        b.put_uint32(256);
        for (const auto& str : t.strings) b.put_string(str);
        s.deliver(b);
        EXPECT_EQ(ssh_closed(s.c.get()), t.fatal != nullptr) << s.ctx.event_log();
        EXPECT_TRUE(s.ctx.has_event(t.event)) << s.ctx.event_log();
        // The want-reply flag was never read, so there is no request for an answer to honour.
        EXPECT_TRUE(s.c->tp->queue.empty()) << "nothing answered";
    }
    // A want-reply exit-status without its number is refused, not taken as 0.
    scripted s;
    s.open_channel(100, 100);
    // A marker value: if the missing number were read as 0, the exit code would change from 7 to 0
    // and the check below would catch it.
    s.c->exitcode = 7;
    pkt_builder b(SSH2_MSG_CHANNEL_REQUEST);
    b.put_uint32(256);
    b.put_string("exit-status");
    b.put_bool(true);
    s.deliver(b);
    EXPECT_EQ(s.c->exitcode, 7);
    EXPECT_TRUE(s.ctx.has_event("Server's exit-status request is malformed"));
    ASSERT_EQ(s.c->tp->queue.size(), 1u);
    EXPECT_EQ(s.c->tp->queue[0]->data[5], SSH2_MSG_CHANNEL_FAILURE);
}

TEST(Dispatch, KexinitWithoutItsLastFieldsIsFatal) {
    // Every name list is there; the first-packet-follows flag is not.
    conn_fixture f;
    // Delivers just the version line, which leaves the connection waiting for the server's
    // KEXINIT. The scripted fixture would not do, as it starts with the key exchange already done.
    prepare(f, stage::key_exchange);
    pkt_builder b(SSH2_MSG_KEXINIT);
    // The 16-byte cookie, followed by the ten name lists. A full packet would go on with the flag
    // and a reserved 32-bit number.
    for (int i = 0; i < 16; i++) b.put_byte(0);
    for (int i = 0; i < 10; i++) b.put_string("none");
    packet_ptr p = conn_fixture::incoming(b);
    ssh2_dispatch(f.c.get(), p.get());
    EXPECT_TRUE(ssh_closed(f.c.get()));
    ASSERT_EQ(f.ctx.fatal.size(), 1u);
    EXPECT_EQ(f.ctx.fatal[0], "Server's KEXINIT packet is incomplete");
}

// How much data the server sends, and whether that must make us enlarge the window.
struct window_case {
    size_t bytes;
    bool adjust;
};

TEST(Channel, WindowToppedUpOnceMoreThanHalfIsUsed) {
    // The limit is strict: exactly half used brings no adjustment, one byte more brings one.
    for (auto t : {window_case{ssh_channel_window / 2, false}, window_case{ssh_channel_window / 2 + 1, true}}) {
        scripted s;
        s.open_channel(1000, 32768);
        size_t left = t.bytes;
        while (left) {
            // Splits the data into packets, for example 70000 bytes into 30000, 30000 and 10000.
            // Just the last packet can pass the half, so a single adjustment gives back everything
            // received.
            size_t n = std::min<size_t>(left, 30000);
            pkt_builder d(SSH2_MSG_CHANNEL_DATA);
            d.put_uint32(256);
            d.put_string(std::string(n, 'x'));
            s.deliver(d);
            left -= n;
        }
        EXPECT_EQ(s.ctx.received.size(), t.bytes);
        size_t adjusts = 0;
        for (auto& p : s.c->tp->queue) {
            if (p->data[5] != SSH2_MSG_CHANNEL_WINDOW_ADJUST) continue;
            adjusts++;
            // Offset 10 skips the type's prefix of 6 bytes and the 4-byte channel number, and so
            // reaches the amount added.
            EXPECT_EQ(kv::get_u32_be(p->data.data() + 10), t.bytes);
        }
        EXPECT_EQ(adjusts, t.adjust ? 1u : 0u) << t.bytes;
    }
}

// The settings size our window (the read-ahead it must carry); the least is
// ssh_channel_window. The open announces it with 256 KiB packets, and a
// window used past half is topped up to it again.
TEST(Channel, WindowFollowsTheSettings) {
    // Settings of 0 and 1000 lie below the least window and are raised to it; 68 MiB is used as it
    // stands.
    struct { uint32_t configured, used; } rows[] = {
        {0, ssh_channel_window}, {1000, ssh_channel_window}, {68u << 20, 68u << 20}};
    for (auto t : rows) {
        scripted s;
        s.c->cfg.channel_window = t.configured;
        ssh2_start_session(s.c.get());
        ASSERT_FALSE(s.c->tp->queue.empty());
        const auto& open = s.c->tp->queue.back()->data;
        ASSERT_EQ(open[5], SSH2_MSG_CHANNEL_OPEN);
        // Comes to 21: 6 bytes up to the fields, 4 for the string length, 7 for "session" and 4
        // for our channel number. The window is read there and the maximum packet at 25.
        size_t at = 6 + 4 + 7 + 4;  // type, "session", our channel
        EXPECT_EQ(kv::get_u32_be(open.data() + at), t.used) << t.configured;
        EXPECT_EQ(kv::get_u32_be(open.data() + at + 4), 256u * 1024);
        pkt_builder conf(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
        conf.put_uint32(256);
        conf.put_uint32(5);
        conf.put_uint32(1000);
        conf.put_uint32(32768);
        s.deliver(conf);
        // The reference named open points into this queue, so its checks have to come before the
        // clear.
        s.c->tp->queue.clear();
        // One packet of 256 KiB, then as many as take the window past half.
        size_t sent = 0;
        // Runs until the half is passed, not just reached. For 68 MiB the half is 34 MiB, or 136
        // packets; the loop sends 137, and the one adjustment must give back all 35913728 bytes.
        while (sent <= t.used / 2) {
            pkt_builder d(SSH2_MSG_CHANNEL_DATA);
            d.put_uint32(256);
            d.put_string(std::string(256 * 1024, 'x'));
            s.deliver(d);
            sent += 256 * 1024;
        }
        EXPECT_FALSE(ssh_closed(s.c.get()));
        size_t adjusts = 0;
        for (auto& p : s.c->tp->queue) {
            if (p->data[5] != SSH2_MSG_CHANNEL_WINDOW_ADJUST) continue;
            adjusts++;
            EXPECT_EQ(kv::get_u32_be(p->data.data() + 10), sent);
        }
        EXPECT_EQ(adjusts, 1u) << t.configured;
    }
}

TEST(Channel, DataLeavesWithinWindowAndMaximumPacket) {
    scripted s;
    s.open_channel(1000, 600);
    ssh2_channel_send_data(s.c.get(), std::string(5000, 'a').data(), 5000);
    std::vector<size_t> sizes;
    for (auto& p : s.c->tp->queue)
        if (p->data[5] == SSH2_MSG_CHANNEL_DATA) sizes.push_back(kv::get_u32_be(p->data.data() + 10));
    // The window of 1000 allows one full packet of 600 and then 400; the other 4000 bytes wait
    // inside the connection.
    EXPECT_EQ(sizes, (std::vector<size_t>{600, 400}));
    pkt_builder adj(SSH2_MSG_CHANNEL_WINDOW_ADJUST);
    adj.put_uint32(256);
    adj.put_uint32(100000);
    s.deliver(adj);
    // The queue was not cleared, so the sum covers the first 1000 bytes as well as the 4000
    // released by the adjustment.
    size_t total = 0;
    for (auto& p : s.c->tp->queue)
        if (p->data[5] == SSH2_MSG_CHANNEL_DATA) total += kv::get_u32_be(p->data.data() + 10);
    EXPECT_EQ(total, 5000u);
}

// An EOF asked for before the command runs waits for it, then leaves first.
TEST(Channel, EarlyEofLeavesOnceTheCommandRuns) {
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "early EOF" : "no EOF");
        scripted s;
        if (early) ssh_send_eof(s.c.get());
        EXPECT_TRUE(s.c->tp->queue.empty());
        // Clears the queue, so an EOF sent as early as the confirmation would be missing from the
        // count below and fail the test.
        s.open_channel(1000, 1000);
        EXPECT_FALSE(s.c->send_ok);
        pkt_builder ok(SSH2_MSG_CHANNEL_SUCCESS);
        ok.put_uint32(256);
        s.deliver(ok);
        EXPECT_EQ(s.c->state, SSH_STATE_SESSION);
        EXPECT_TRUE(s.c->send_ok);
        EXPECT_EQ(s.ctx.has_event("Sent EOF message"), early);
        ASSERT_EQ(s.c->tp->queue.size(), early ? 1u : 0u);
        if (early) {
            EXPECT_EQ(s.c->tp->queue[0]->data[5], SSH2_MSG_CHANNEL_EOF);
            // Outgoing channel messages carry the server's number for the channel, 5, not our 256.
            EXPECT_EQ(kv::get_u32_be(s.c->tp->queue[0]->data.data() + 6), 5u);
        }
    }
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
        // The single entry is the refusal of the unknown request. It also shows that the
        // exit-signal, sent with want-reply false, got no answer.
        ASSERT_EQ(s.c->tp->queue.size(), 1u);
        EXPECT_EQ(s.c->tp->queue[0]->data[5], SSH2_MSG_CHANNEL_FAILURE);
        pkt_builder o(SSH2_MSG_CHANNEL_OPEN);
        o.put_string("x11");
        o.put_uint32(9);
        o.put_uint32(1);
        o.put_uint32(1);
        o.put_string("10.0.0.1");
        o.put_uint32(6000);
        s.deliver(o);
        EXPECT_TRUE(s.ctx.has_event("Rejected channel open: X11 forwarding is not enabled"));
        // Taken from the back because the earlier CHANNEL_FAILURE is still in the queue.
        EXPECT_EQ(s.c->tp->queue.back()->data[5], SSH2_MSG_CHANNEL_OPEN_FAILURE);
    }
}

}  // namespace
