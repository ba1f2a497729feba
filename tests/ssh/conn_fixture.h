// An ssh_conn without a socket, for feeding bytes and packets straight into
// the layers. Packets the connection sends stay in its queue (queueing on).
#pragma once
#include <memory>

#include "crypto/random_pool.h"
#include "ssh/ssh.h"
#include "test_frontend.h"

struct conn_fixture {
    connection_context ctx;
    std::unique_ptr<ssh_conn> c = std::make_unique<ssh_conn>();

    conn_fixture() {
        kv::pool_ref(&ctx.pool);
        c->frontend = &ctx;
        c->pool = &ctx.pool;
        default_settings(c->cfg, "box", 22, "u");
        c->host = "box";
        bufchain_init(&c->queued_input);
        bufchain_init(&c->banner);
    }
    ~conn_fixture() {
        ssh2_channels_free(c.get());
        bufchain_clear(&c->queued_input);
        bufchain_clear(&c->banner);
        ssh_direction_free(c->out);
        ssh_direction_free(c->in);
        ssh2_kex_free(c.get());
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
