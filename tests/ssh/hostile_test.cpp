// Hostile packets at every stage: whatever arrives, the connection either
// goes on or ends with one message; nothing reads outside its packet (the
// sanitizer build checks that).
#include <gtest/gtest.h>

#include <random>

#include "conn_fixture.h"

namespace {

enum class stage { key_exchange, authentication, session };

void prepare(conn_fixture& f, stage st) {
    ssh_conn* c = f.c.get();
    if (st == stage::key_exchange) {
        const char line[] = "SSH-2.0-hostile\r\n";
        ssh_receive_bytes(c, reinterpret_cast<const uint8_t*>(line), sizeof line - 1);
        return;
    }
    ssh2_install_dispatch(c);
    c->first_kex_done = c->auth_started = true;
    c->kex = kex_stage::idle;
    c->state = SSH_STATE_BEFORE_SIZE;
    c->auth = auth_stage::main_wait;
    if (st == stage::session) {
        ssh2_start_session(c);
        pkt_builder conf(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION);
        conf.put_uint32(256);
        conf.put_uint32(9);
        conf.put_uint32(1 << 20);
        conf.put_uint32(32768);
        packet_ptr p = conn_fixture::incoming(conf);
        ssh2_dispatch(c, p.get());
        pkt_builder ok(SSH2_MSG_CHANNEL_SUCCESS);
        ok.put_uint32(256);
        p = conn_fixture::incoming(ok);
        ssh2_dispatch(c, p.get());
    }
}

TEST(Hostile, RandomPacketsAtEveryStage) {
    std::mt19937 rng(1234);
    const int types[] = {1, 2, 3, 4, 7, 20, 21, 31, 33, 51, 52, 53, 60, 80, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 192};
    for (stage st : {stage::key_exchange, stage::authentication, stage::session}) {
        int ended = 0;
        for (int round = 0; round < 400; round++) {
            conn_fixture f;
            prepare(f, st);
            ASSERT_FALSE(ssh_closed(f.c.get()));
            for (int i = 0; i < 4 && !ssh_closed(f.c.get()); i++) {
                pkt_builder b(types[rng() % std::size(types)]);
                size_t n = rng() % 64;
                for (size_t k = 0; k < n; k++) {
                    // Mostly small numbers, so lengths and counts look plausible.
                    uint8_t v = uint8_t(rng());
                    b.put_byte(rng() % 3 ? uint8_t(v % 8) : v);
                }
                packet_ptr p = conn_fixture::incoming(b, uint32_t(i));
                ssh2_dispatch(f.c.get(), p.get());
            }
            if (ssh_closed(f.c.get())) {
                ended++;
                EXPECT_LE(f.ctx.fatal.size(), 1u);
            }
        }
        EXPECT_GT(ended, 0);
    }
}

TEST(Hostile, RandomBytesIntoTheReader) {
    std::mt19937 rng(99);
    for (int round = 0; round < 300; round++) {
        conn_fixture f;
        prepare(f, stage::key_exchange);
        std::vector<uint8_t> junk(rng() % 4096);
        for (auto& b : junk) b = uint8_t(rng());
        if (junk.size() > 8 && rng() % 2) {
            // A plausible length field in front.
            junk[0] = junk[1] = 0;
            junk[2] = uint8_t(rng() % 2);
        }
        ssh_receive_bytes(f.c.get(), junk.data(), junk.size());
        EXPECT_LE(f.ctx.fatal.size(), 1u);
    }
}

}  // namespace
