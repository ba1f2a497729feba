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

// SSH-1 public keys as the server sends them: bits, exponent 65537, and a
// modulus of `bytes` bytes.
void put_ssh1_key(pkt_builder& b, size_t bytes) {
    b.put_uint32(uint32_t(bytes * 8));
    b.put_byte(0);
    b.put_byte(17);
    b.put_byte(1);
    b.put_byte(0);
    b.put_byte(1);
    b.put_byte(uint8_t(bytes * 8 >> 8));
    b.put_byte(uint8_t(bytes * 8));
    for (size_t i = 0; i < bytes; i++) b.put_byte(i == 0 ? 0xc1 : i + 1 == bytes ? 0x3b : 0x5a);
}

TEST(Hostile, SshOneKeysTooShortForTheSessionKeyAreRefused) {
    // The 32-byte session key goes inside the shorter key, that inside the longer.
    struct {
        size_t server_key, host_key;
    } cases[] = {{16, 24}, {24, 40}, {40, 40}};
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << t.server_key << " and " << t.host_key << " bytes");
        conn_fixture f;
        prepare_ssh1_or_fail(f, ssh1_point::public_key);
        f.ctx.popup_answer = 'n';  // the unknown host key accepted once
        set_popup_context(&f.ctx);
        pkt_builder b(SSH1_SMSG_PUBLIC_KEY);
        for (int i = 0; i < 8; i++) b.put_byte(0x43);
        put_ssh1_key(b, t.server_key);
        put_ssh1_key(b, t.host_key);
        b.put_uint32(0);
        b.put_uint32(1u << SSH1_CIPHER_3DES);
        b.put_uint32(1u << SSH1_AUTH_PASSWORD);
        packet_ptr p = conn_fixture::incoming(b);
        ssh1_dispatch(f.c.get(), p.get());
        set_popup_context(nullptr);
        EXPECT_EQ(f.ctx.popups, 1);
        EXPECT_TRUE(ssh_closed(f.c.get()));
        ASSERT_EQ(f.ctx.fatal.size(), 1u);
        EXPECT_EQ(f.ctx.fatal[0], "SSH-1 public key encryptions failed due to bad formatting");
    }
}

}  // namespace
