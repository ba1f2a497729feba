// How channel data reaches the socket: channels take turns a packet at a
// time, the transport holds little ahead of the socket, and a packet sealed
// outside the lock keeps its place in the sequence, across new keys too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/fd_watch.h"
#include "conn_fixture.h"
#include "crypto/cipher.h"
#include "ssh/crypto_glue.h"

namespace {

constexpr uint32_t max_packet = 32768;

// A running session (local 256, remote 5) and `lanes` lanes (local 257..,
// remote 6..), every window 16 MiB, written to a socket pair whose kernel
// buffers take only a few KiB.
struct channels : conn_fixture {
    explicit channels(int lanes) {
        attach_socket();
        version_seen = true;  // no identification line in these tests
        int small = 4096;
        fcntl(c->tp->s->handle, F_SETFL, fcntl(c->tp->s->handle, F_GETFL) | O_NONBLOCK);
        setsockopt(c->tp->s->handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        c->tp->s->owner.ctx = c.get();
        c->tp->s->owner.on_sent = [](void* conn, size_t) {
            auto* cc = static_cast<ssh_conn*>(conn);
            if (cc->send_room) cc->send_room(cc);
        };
        ssh2_install_dispatch(c.get());
        c->tp->first_kex_done = c->tp->auth_started = true;
        c->tp->kex = kex_stage::idle;
        c->state = SSH_STATE_BEFORE_SIZE;
        ssh2_start_session(c.get());
        confirm(256, 5);
        success(256);
        ssh2_open_lanes(c.get(), lanes);
        for (int k = 1; k <= lanes; k++) {
            confirm(256 + uint32_t(k), 5 + uint32_t(k));
            success(256 + uint32_t(k));
        }
        drain();
        wire.clear();
    }
    void deliver(pkt_builder& b) {
        packet_ptr p = incoming(b);
        ssh2_dispatch(c.get(), p.get());
    }
    void confirm(uint32_t local, uint32_t remote) {
        pkt_builder b(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
        b.put_uint32(local);
        b.put_uint32(remote);
        b.put_uint32(16u << 20);
        b.put_uint32(max_packet);
        deliver(b);
    }
    void success(uint32_t local) {
        pkt_builder b(SSH2_MSG_CHANNEL_SUCCESS);
        b.put_uint32(local);
        deliver(b);
    }
    // Reads what the socket holds and lets it take more, until nothing moves.
    void drain() {
        for (int idle = 0; idle < 3;) {
            auto got = sent();
            for (auto& [type, payload] : got) {
                if (type != SSH2_MSG_CHANNEL_DATA) continue;
                kv::wire_reader r(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
                uint32_t to = 0;
                std::string_view data;
                ASSERT_TRUE(r.get_u32(to) && r.get_string(data));
                wire.push_back(to);
                stream[to].append(data);
            }
            size_t before = sk_queued(c->tp->s);
            sk_event(c->tp->s, c->tp->s->handle, FD_WATCH_WRITE);
            idle = got.empty() && sk_queued(c->tp->s) == before ? idle + 1 : 0;
        }
    }
    std::vector<uint32_t> wire;                // the remote channel of each data packet, in order
    std::map<uint32_t, std::string> stream;    // each remote channel's data
};

std::string pattern(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = char(seed + i * 7 + (i >> 9));
    return s;
}

// A request queued behind a megabyte of another channel's data goes out
// after a packet or two of it, not after the megabyte; nothing is lost or
// reordered within a channel.
TEST(ChannelSend, ASmallRequestGoesOutBehindAFewPacketsOfBulkData) {
    channels f(1);
    std::string bulk = pattern(1 << 20, 'a'), request = pattern(40, 'r');
    ASSERT_TRUE(ssh2_lane_send(f.c.get(), 1, bulk.data(), bulk.size()));
    EXPECT_LE(ssh2_send_backlog(f.c.get()), ssh_send_ahead + max_packet + 1024);
    ssh2_channel_send_data(f.c.get(), request.data(), request.size());
    f.drain();
    size_t ahead = 0;
    while (ahead < f.wire.size() && f.wire[ahead] != 5) ahead++;
    ASSERT_LT(ahead, f.wire.size()) << "the request never went out";
    EXPECT_LE(ahead, 4u) << "packets of bulk data ahead of the request";
    EXPECT_EQ(f.stream[5], request);
    EXPECT_TRUE(f.stream[6] == bulk);
}

// Channels with data take turns packet by packet.
TEST(ChannelSend, BulkDataOfSeveralChannelsTakesTurns) {
    channels f(2);
    std::string a = pattern(512 << 10, 'a'), b = pattern(512 << 10, 'b'), m = pattern(512 << 10, 'm');
    ssh2_channel_send_data(f.c.get(), m.data(), m.size());
    ASSERT_TRUE(ssh2_lane_send(f.c.get(), 1, a.data(), a.size()));
    ASSERT_TRUE(ssh2_lane_send(f.c.get(), 2, b.data(), b.size()));
    f.drain();
    EXPECT_TRUE(f.stream[5] == m);
    EXPECT_TRUE(f.stream[6] == a);
    EXPECT_TRUE(f.stream[7] == b);
    // Once all three have data, no channel sends twice before the others had a turn.
    size_t first_b = 0;
    while (first_b < f.wire.size() && f.wire[first_b] != 7) first_b++;
    ASSERT_LT(first_b + 3 * 8, f.wire.size());
    for (size_t i = first_b; i + 2 < first_b + 3 * 8; i += 3) {
        std::vector<uint32_t> turn(f.wire.begin() + long(i), f.wire.begin() + long(i) + 3);
        std::sort(turn.begin(), turn.end());
        EXPECT_EQ(turn, (std::vector<uint32_t>{5, 6, 7})) << "at packet " << i;
    }
}

// While a key exchange holds packets back, channel data waits in its
// channel rather than in the transport's queue, and follows once the
// exchange is done.
TEST(ChannelSend, AKeyExchangeHoldsBackLittleInTheTransport) {
    channels f(1);
    f.c->tp->queueing = true;
    std::string bulk = pattern(1 << 20, 'q');
    ASSERT_TRUE(ssh2_lane_send(f.c.get(), 1, bulk.data(), bulk.size()));
    EXPECT_LE(f.c->tp->queue_bytes, ssh_send_ahead + max_packet + 1024);
    f.c->tp->queueing = false;
    ssh2_pkt_queuesend(f.c.get());
    f.drain();
    EXPECT_TRUE(f.stream[6] == bulk);
}

// Decrypts what the socket holds with the given keys per sequence number
// and returns the packets' message types, in wire order.
std::vector<int> open_all(const std::string& wire, const std::vector<std::pair<uint32_t, const uint8_t*>>& keys) {
    std::vector<int> types;
    size_t at = 0;
    uint32_t seq = 0;
    while (at + 4 <= wire.size()) {
        const uint8_t* key = nullptr;
        for (auto& [from, k] : keys)
            if (seq >= from) key = k;
        ssh_direction in;
        ssh_direction_setup(in, &kv::ssh_chacha20_poly1305, nullptr, nullptr, key, key, key, false);
        std::vector<uint8_t> p(wire.begin() + long(at), wire.end());
        uint32_t len = dir_packet_length(in, p.data(), seq);
        if (p.size() < 4 + size_t(len) + 16) break;
        bool ok = dir_open(in, p.data(), 4 + len, seq);
        ssh_direction_free(in);
        if (!ok) {
            types.push_back(-1);
            break;
        }
        types.push_back(p[5]);
        at += 4 + len + 16;
        seq++;
    }
    return types;
}

}  // namespace

// The packet sealed outside the lock goes first, the one sent meanwhile by
// another thread after it; a key change meanwhile leaves the packet being
// sealed under the keys it was given its place with.
TEST(ChannelSend, APacketSealedOutsideTheLockKeepsItsPlaceAndItsKeys) {
    uint8_t old_key[64], new_key[64];
    for (int i = 0; i < 64; i++) old_key[i] = uint8_t(i), new_key[i] = uint8_t(200 - i);
    for (bool rekey : {false, true}) {
        SCOPED_TRACE(rekey ? "new keys meanwhile" : "same keys");
        conn_fixture f;
        f.attach_socket();
        ssh_direction_setup(f.c->tp->out, &kv::ssh_chacha20_poly1305, nullptr, nullptr, old_key, old_key, old_key,
                            true);
        // What another thread does while the lock is let go for the seal.
        int steps = 0;
        f.ctx.while_unlocked = [&] {
            steps++;
            EXPECT_GT(f.c->tp->sealing, 0u);
            if (rekey) {
                ssh2_retire_outgoing(f.c.get());
                ssh_direction_setup(f.c->tp->out, &kv::ssh_chacha20_poly1305, nullptr, nullptr, new_key, new_key,
                                    new_key, true);
            }
            pkt_builder small(SSH2_MSG_IGNORE);
            small.put_string("meanwhile");
            ssh2_send_now(f.c.get(), small.take());
        };
        pkt_builder big(SSH2_MSG_CHANNEL_DATA);
        big.put_uint32(5);
        big.put_string(pattern(20000, 'x'));
        ssh2_send_now(f.c.get(), big.take());
        EXPECT_EQ(steps, 1);
        EXPECT_EQ(f.c->tp->sealing, 0u);
        EXPECT_TRUE(f.c->tp->retired.empty());
        std::string wire(64 << 10, 0);
        ssize_t n = recv(f.peer, wire.data(), wire.size(), MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        wire.resize(size_t(n));
        std::vector<std::pair<uint32_t, const uint8_t*>> keys{{0, old_key}};
        if (rekey) keys.push_back({1, new_key});
        EXPECT_EQ(open_all(wire, keys), (std::vector<int>{SSH2_MSG_CHANNEL_DATA, SSH2_MSG_IGNORE}));
    }
}
