// Hostile packets at every stage: whatever arrives, the connection either
// goes on or ends with one message; nothing reads outside its packet (the
// sanitizer build checks that).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <span>

#include "conn_stages.h"

namespace {

using preparer = std::function<void(conn_fixture&)>;

// Rounds of up to four random packets of the given types, each on a fresh
// connection made ready by prepare; returns how many rounds ended it.
int packet_rounds(std::mt19937& rng, int rounds, std::span<const int> types, const preparer& prepare,
                  void (*dispatch)(ssh_conn*, ssh_packet*)) {
    int ended = 0;
    for (int round = 0; round < rounds; round++) {
        conn_fixture f;
        prepare(f);
        if (ssh_closed(f.c.get())) {
            ADD_FAILURE() << "the connection ended before the packets";
            return ended;
        }
        for (int i = 0; i < 4 && !ssh_closed(f.c.get()); i++) {
            pkt_builder b(types[rng() % types.size()]);
            size_t n = rng() % 64;
            for (size_t k = 0; k < n; k++) {
                // Mostly small numbers, so lengths and counts look plausible.
                uint8_t v = uint8_t(rng());
                b.put_byte(rng() % 3 ? uint8_t(v % 8) : v);
            }
            packet_ptr p = conn_fixture::incoming(b, uint32_t(i));
            dispatch(f.c.get(), p.get());
        }
        if (ssh_closed(f.c.get())) {
            ended++;
            EXPECT_LE(f.ctx.fatal.size(), 1u);
        }
    }
    return ended;
}

// Rounds of random bytes, some behind a plausible length field, into the reader.
void byte_rounds(std::mt19937& rng, int rounds, const preparer& prepare) {
    for (int round = 0; round < rounds; round++) {
        conn_fixture f;
        prepare(f);
        std::vector<uint8_t> junk(rng() % 4096);
        for (auto& b : junk) b = uint8_t(rng());
        if (junk.size() > 8 && rng() % 2) {
            junk[0] = junk[1] = 0;
            junk[2] = uint8_t(rng() % 2);
        }
        ssh_receive_bytes(f.c.get(), junk.data(), junk.size());
        EXPECT_LE(f.ctx.fatal.size(), 1u);
    }
}

TEST(Hostile, RandomPacketsAtEveryStage) {
    std::mt19937 rng(1234);
    const int types[] = {1, 2, 3, 4, 7, 20, 21, 31, 33, 51, 52, 53, 60, 80, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 192};
    for (stage st : {stage::key_exchange, stage::authentication, stage::session})
        EXPECT_GT(packet_rounds(rng, 400, types, [st](conn_fixture& f) { prepare(f, st); }, ssh2_dispatch), 0);
}

TEST(Hostile, RandomBytesIntoTheReader) {
    std::mt19937 rng(99);
    byte_rounds(rng, 300, [](conn_fixture& f) { prepare(f, stage::key_exchange); });
}

// The same for SSH-1: its login reads keys and challenges, its session
// streams and channel messages.
void prepare_ssh1_or_fail(conn_fixture& f, ssh1_point at) {
    ASSERT_TRUE(prepare_ssh1(f, at)) << "the SSH-1 version line was not taken";
}

TEST(Hostile, SshOnePacketsAtEveryStage) {
    std::mt19937 rng(4321);
    const int types[] = {1, 2, 7, 14, 15, 17, 18, 20, 21, 22, 23, 24, 25, 29, 32, 36, 50};
    for (ssh1_point at : {ssh1_point::public_key, ssh1_point::login, ssh1_point::session})
        EXPECT_GT(packet_rounds(rng, 300, types, [at](conn_fixture& f) { prepare_ssh1_or_fail(f, at); }, ssh1_dispatch), 0);
}

TEST(Hostile, SshOneRandomBytesIntoTheReader) {
    std::mt19937 rng(77);
    byte_rounds(rng, 300, [](conn_fixture& f) { prepare_ssh1_or_fail(f, ssh1_point::public_key); });
}

}  // namespace
