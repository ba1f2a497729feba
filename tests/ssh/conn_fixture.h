// An ssh_conn without a socket, for feeding bytes and packets straight into
// the layers. Packets the connection sends stay in its queue (queueing on).
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"

#include "crypto/random_pool.h"
#include "ssh/ssh.h"
#include "ssh/ssh1.h"
#include "ssh/transport.h"
#include "test_frontend.h"

struct conn_fixture {
    connection_context ctx;
    std::unique_ptr<ssh_conn> c = std::make_unique<ssh_conn>();

    conn_fixture() : conn_fixture(nullptr) {}
    // From a copy of an already seeded pool (the fuzz targets: the same
    // random bytes every run, and no seeding cost per input).
    explicit conn_fixture(const entropy_pool* seeded) {
        if (seeded) ctx.pool = *seeded;
        kv::pool_ref(&ctx.pool);
        c->frontend = &ctx;
        c->pool = &ctx.pool;
        default_settings(c->cfg, "box", 22, "u");
        c->host = "box";
        bufchain_init(&c->banner);
    }
    // A socket pair in place of the TCP connection: what the client writes
    // can be read back as plaintext packets (before any NEWKEYS).
    int peer = -1;
    void attach_socket() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        auto* s = new sk_socket;
        bufchain_init(&s->output);
        s->handle = sv[0];
        s->connected = s->writable = true;
        c->tp->s = s;
    }
    // Packets written since the last call: (type, payload after the type).
    std::vector<std::pair<int, std::string>> sent() {
        std::vector<std::pair<int, std::string>> out;
        char buf[65536];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) pending.append(buf, size_t(n));
        if (!version_seen) {
            size_t nl = pending.find('\n');
            if (nl == std::string::npos) return out;
            pending.erase(0, nl + 1);
            version_seen = true;
        }
        while (pending.size() >= 6) {
            uint32_t len = kv::get_u32_be(reinterpret_cast<const uint8_t*>(pending.data()));
            if (pending.size() < 4 + size_t(len)) break;
            uint8_t pad = uint8_t(pending[4]);
            out.emplace_back(uint8_t(pending[5]), pending.substr(6, len - pad - 2));
            pending.erase(0, 4 + size_t(len));
        }
        return out;
    }
    std::string pending;
    bool version_seen = false;

    ~conn_fixture() {
        if (c->tp->s) sk_close(c->tp->s);
        if (peer >= 0) close(peer);
        ssh2_channels_free(c.get());
        bufchain_clear(&c->banner);
        ssh1_free(c.get());
        kv::pool_unref(&ctx.pool);
    }
    // A packet as the reader would deliver it.
    static packet_ptr incoming(pkt_builder& b, uint32_t seq = 0) {
        packet_ptr p = b.take();
        p->length = p->data.size();
        p->sequence = seq;
        p->wire_length = p->length;
        return p;
    }
};
