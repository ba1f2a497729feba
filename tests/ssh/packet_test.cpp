/*
 * Checks the SSH-2 packet layer without a server: packets are built with the outgoing direction of
 * one connection and read back through the incoming direction of another, or the reader gets
 * hand-made headers. Both ends need the same algorithms, key and IV bytes, and the bytes must be
 * fed in the order they were built, because sequence numbers and cipher state run on from packet
 * to packet. A refused packet closes the connection and puts its message into the fixture's
 * ctx.fatal, which is where the tests look. The last test covers the parser for data limits.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/bytes.h"
#include "conn_fixture.h"
#include "crypto/cipher.h"
#include "crypto/compress.h"
#include "crypto/mac.h"
#include "ssh/crypto_glue.h"

namespace {

// Feeds raw bytes to the reader and dispatches what it completes.
void feed(conn_fixture& f, const kv::secret_bytes& bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    while (n && !ssh_closed(f.c.get())) {
        // The reader moves p and n past what it took. It returns null while a packet is
        // incomplete, so the loop goes on until the bytes are used up or the connection is closed.
        packet_ptr pkt = ssh2_read_packet(f.c.get(), &p, &n);
        if (pkt) ssh2_dispatch(f.c.get(), pkt.get());
    }
}

// The length field, padding length, type, payload and padding together must fill blocks of 8, with
// at least 4 bytes of padding. With 6 bytes after the type, 4+1+1+6 = 12 takes 4 to reach 16; with
// 7, 13 would need 3, which is too few, so it takes 11 to reach 24.
TEST(Packet, PlainPaddingFillsToEightBytes) {
    // 24 lengths run through every remainder of 8 three times.
    for (size_t payload = 0; payload < 24; payload++) {
        conn_fixture f;
        pkt_builder b(SSH2_MSG_IGNORE);
        b.put_data(std::string(payload, 'p').data(), payload);
        packet_ptr p = b.take();
        ASSERT_TRUE(ssh2_pkt_construct(f.c.get(), p.get()));
        // The padding length is the byte right after the 4-byte packet length.
        size_t pad = p->data[4];
        EXPECT_GE(pad, 4u);
        EXPECT_LE(pad, 11u);
        EXPECT_EQ(p->data.size() % 8, 0u);
        // The length field does not count its own 4 bytes.
        EXPECT_EQ(kv::get_u32_be(p->data.data()) + 4, p->data.size());
    }
}

struct length_case {
    uint32_t packet_length;
    uint8_t padding;
    bool garbled;
};

TEST(Packet, GarbledLengthFields) {
    // The first case is the largest length allowed: it is no error, the reader just waits for the
    // rest. The second is over the limit. Padding of 3 is below the minimum, and 12 of 12 leaves
    // no room for the padding length byte and the type. 13 plus the length field makes 17, and the
    // last value is far beyond any packet.
    length_case cases[] = {
        {ssh2_max_packet_length - 4, 4, false}, {ssh2_max_packet_length + 4, 4, true}, {12, 3, true}, {12, 12, true},
        {13, 4, true},      // not a multiple of the block
        {0x80000004u, 4, true},
    };
    for (auto& t : cases) {
        conn_fixture f;
        ssh2_install_dispatch(f.c.get());
        // Eight bytes are one block without a cipher, enough for the reader to judge both length
        // fields.
        kv::secret_bytes head(8, 0);
        kv::put_u32_be(head.data(), t.packet_length);
        head[4] = t.padding;
        head[5] = SSH2_MSG_IGNORE;
        feed(f, head);
        EXPECT_EQ(ssh_closed(f.c.get()), t.garbled) << t.packet_length;
        if (t.garbled) {
            EXPECT_EQ(f.ctx.fatal.at(0), "Incoming packet was garbled on decryption");
        }
    }
}

// Builds packets with one set of keys and reads them with another context of
// the same algorithms: sequence numbers, the MAC and in-place decryption.
void install(ssh_direction& d, const kv::cipher_alg* ci, const kv::mac_alg* mac) {
    // The arrays are as long as the greediest algorithm here needs: chacha20-poly1305 takes 64
    // bytes of key. The contents only have to be equal at both ends, and the key bytes serve as
    // MAC key too.
    uint8_t key[64], iv[32];
    for (int i = 0; i < 64; i++) key[i] = uint8_t(i * 7 + 1);
    for (int i = 0; i < 32; i++) iv[i] = uint8_t(i * 3);
    ssh_direction_setup(d, ci, mac, nullptr, key, iv, key, true);
}

// One set of algorithms for a direction; the text names it in failure messages.
struct sealed_case {
    const char* what;
    const kv::cipher_alg* cipher;
    const kv::mac_alg* mac;  // null with an AEAD cipher
};

// Classic MAC-then-encrypt, encrypt-then-MAC and AEAD: packets fill whole
// blocks (without the length field where it travels in the clear), and a
// changed byte is caught by the MAC or tag.
TEST(Packet, EncryptedRoundTripAndMacCheck) {
    const sealed_case cases[] = {
        {"aes128-ctr, hmac-sha2-256", &kv::ssh_aes128_ctr, &kv::ssh_hmac_sha2_256},
        {"aes128-ctr, hmac-sha2-256-etm", &kv::ssh_aes128_ctr, &kv::ssh_hmac_sha2_256_etm},
        {"aes128-cbc, hmac-sha1-etm", &kv::ssh_aes128_cbc, &kv::ssh_hmac_sha1_etm},
        {"aes256-ctr, umac-64-etm", &kv::ssh_aes256_ctr, &kv::ssh_umac64_etm},
        {"aes192-ctr, umac-128", &kv::ssh_aes192_ctr, &kv::ssh_umac128},
        {"chacha20-poly1305", &kv::ssh_chacha20_poly1305, nullptr},
        {"aes256-gcm", &kv::ssh_aes256_gcm, nullptr},
    };
    for (const sealed_case& t : cases) {
        for (bool corrupt : {false, true}) {
            conn_fixture tx, rx;
            install(tx.c->tp->out, t.cipher, t.mac);
            install(rx.c->tp->in, t.cipher, t.mac);
            ssh2_install_dispatch(rx.c.get());
            // True also for chacha20-poly1305, which encrypts the length separately but likewise
            // leaves it out of the block count.
            bool clear_length = !t.mac || t.mac->etm;
            // With an AEAD cipher the tag takes the place of the MAC at the end of the packet.
            size_t maclen = t.mac ? size_t(t.mac->len) : size_t(t.cipher->taglen);
            kv::secret_bytes wire;
            for (int i = 0; i < 3; i++) {
                pkt_builder b(SSH2_MSG_IGNORE);
                b.put_string(std::string(100 * i, 'x'));
                packet_ptr p = b.take();
                ASSERT_TRUE(ssh2_pkt_construct(tx.c.get(), p.get()));
                size_t blocks = p->data.size() - maclen - (clear_length ? 4 : 0);
                // Ciphers with blocks smaller than 8 bytes still pad to 8.
                EXPECT_EQ(blocks % size_t(std::max(8, t.cipher->blksize)), 0u) << t.what;
                // wire_length leaves out the MAC or tag.
                EXPECT_EQ(p->wire_length + maclen, p->data.size()) << t.what;
                wire.insert(wire.end(), p->data.begin(), p->data.end());
            }
            // The changed byte lies 40 from the end, before the MAC of at most 32 bytes and well
            // inside the third packet with its 200-byte string. The length field stays intact, so
            // the failure has to come from the MAC check.
            if (corrupt) wire[wire.size() - 40] ^= 1;
            feed(rx, wire);
            // Only accepted packets count, so a damaged third one leaves the number at 2.
            EXPECT_EQ(rx.c->tp->in_seq, corrupt ? 2u : 3u) << t.what;
            EXPECT_EQ(ssh_closed(rx.c.get()), corrupt) << t.what;
            if (corrupt) {
                EXPECT_EQ(rx.ctx.fatal.at(0), "Incorrect MAC received on packet") << t.what;
            }
        }
    }
}

// zlib@openssh.com: payloads leave as they are until the login succeeded,
// then the stream starts with its zlib header.
TEST(Packet, DelayedCompressionWaitsForTheLogin) {
    conn_fixture f;
    uint8_t key[64] = {}, iv[32] = {};
    ssh_direction_setup(f.c->tp->out, &kv::ssh_aes128_ctr, &kv::ssh_hmac_sha2_256, &kv::ssh_zlib_openssh, key, iv, key,
                        true, true);
    const std::string payload(300, 'z');
    const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
    kv::secret_bytes z;
    // Until the login, compression is agreed but idle: dir_compress() returns false and leaves z
    // untouched, and the caller sends the payload as it is.
    EXPECT_FALSE(dir_compressing(f.c->tp->out));
    EXPECT_FALSE(dir_compress(f.c->tp->out, data, payload.size(), z));
    EXPECT_TRUE(z.empty());
    ssh2_start_delayed_compression(f.c.get());
    EXPECT_TRUE(f.c->tp->authenticated);
    EXPECT_TRUE(f.ctx.has_event("Started delayed zlib (RFC1950) compression"));
    ASSERT_TRUE(dir_compress(f.c->tp->out, data, payload.size(), z));
    ASSERT_GE(z.size(), 2u);
    // 0x78 0x9c is the zlib header for a 32 KiB window and the default level; it stands only at
    // the start of the stream.
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x9c);
    EXPECT_LT(z.size(), payload.size());
}

// With the length in the clear it is checked before anything else arrives.
TEST(Packet, ClearLengthOutOfRangeIsGarbled) {
    // One length is over the maximum; 4 and 37 are no multiples of the 16-byte AES block.
    for (uint32_t len : {ssh2_max_packet_length + 16, 4u, 36u + 1}) {
        conn_fixture f;
        install(f.c->tp->in, &kv::ssh_aes128_gcm, nullptr);
        ssh2_install_dispatch(f.c.get());
        // Only the four length bytes are fed, so the reader cannot be waiting for the body or the
        // tag when it refuses.
        kv::secret_bytes head(4, 0);
        kv::put_u32_be(head.data(), len);
        feed(f, head);
        EXPECT_TRUE(ssh_closed(f.c.get())) << len;
        EXPECT_EQ(f.ctx.fatal.at(0), "Incoming packet was garbled on decryption");
    }
}

// With CBC the next packet's IV is the last block already sent, so an IGNORE goes ahead of the
// data; CTR has no need of it.
TEST(Packet, CbcWritesStartWithAnEmptyIgnore) {
    struct { const kv::cipher_alg* cipher; bool countermeasure; } cases[] = {
        {&kv::ssh_aes128_cbc, true}, {&kv::ssh_aes128_ctr, false}};
    for (auto& t : cases) {
        conn_fixture tx, rx;
        install(tx.c->tp->out, t.cipher, &kv::ssh_hmac_sha1);
        install(rx.c->tp->in, t.cipher, &kv::ssh_hmac_sha1);
        // Capture what the reader sees through the deferred buffer.
        pkt_builder b(SSH2_MSG_DEBUG);
        b.put_bool(false);
        b.put_string("hi");
        b.put_string("");
        if (t.countermeasure) {
            ssh2_defer_now(tx.c.get(), b.take());
            // The DEBUG packet has 4+1+1 bytes of header and type, 1 for the bool, 6 for "hi" and
            // 4 for the empty string. These 17 and at least 4 of padding fill 32, and each
            // HMAC-SHA1 adds 20: 88 in all, against 52 without the IGNORE.
            EXPECT_EQ(tx.c->tp->deferred.size(), 16u + 20u + 32u + 20u);  // the IGNORE is one block
        } else {
            ssh2_defer_now(tx.c.get(), b.take());
            EXPECT_EQ(tx.c->tp->deferred.size(), 32u + 20u);
        }
        kv::secret_bytes wire = tx.c->tp->deferred;
        ssh2_install_dispatch(rx.c.get());
        feed(rx, wire);
        // The IGNORE takes a sequence number of its own, so the reader must count it for the next
        // MAC to fit.
        EXPECT_EQ(rx.c->tp->in_seq, t.countermeasure ? 2u : 1u);
        EXPECT_TRUE(rx.ctx.has_event("Remote debug message: hi"));
    }
}

// The request is sent together with padding that brings the write to at least 256 bytes, so
// passwords of 1, 20 and 90 characters stay within the same narrow range.
TEST(Packet, LengthHiddenSendFillsTowardTheBlock) {
    conn_fixture tx;
    install(tx.c->tp->out, &kv::ssh_aes128_ctr, &kv::ssh_hmac_sha1);
    for (size_t pw : {1u, 20u, 90u}) {
        // The connection is reused for all three lengths, so anything left in the buffer has to go
        // first.
        tx.c->tp->deferred.clear();
        pkt_builder b(SSH2_MSG_USERAUTH_REQUEST);
        b.put_string(std::string(pw, 's'));
        // No socket: catch the flushed size through the sent counter.
        uint64_t before = tx.c->tp->bytes_sent;
        ssh2_send_length_hidden(tx.c.get(), b.take());
        uint64_t sent = tx.c->tp->bytes_sent - before;
        EXPECT_GE(sent, 256u) << pw;
        EXPECT_LT(sent, 256u + 48u) << pw;
    }
}

// Before delayed compression starts the padding IGNORE goes ahead of the
// request (the server decompresses whatever follows its answer); the write
// keeps the size it has with the IGNORE behind (no compression).
TEST(Packet, LengthHiddenSendPadsFirstWhileCompressionWaits) {
    const sealed_case cases[] = {
        {"aes128-ctr, hmac-sha1", &kv::ssh_aes128_ctr, &kv::ssh_hmac_sha1},
        {"aes128-cbc, hmac-sha2-256-etm", &kv::ssh_aes128_cbc, &kv::ssh_hmac_sha2_256_etm},
        {"chacha20-poly1305", &kv::ssh_chacha20_poly1305, nullptr},
    };
    for (const sealed_case& t : cases) {
        for (size_t pw : {1u, 20u, 90u}) {
            // Indexed by waiting: 0 without compression, 1 with delayed compression agreed.
            size_t written[2];
            for (bool waiting : {false, true}) {
                conn_fixture tx, rx;
                // Here the order of the packets matters, so the bytes are taken from a real
                // socket, not from a counter.
                tx.attach_socket();
                uint8_t key[64] = {1}, iv[32] = {2};
                ssh_direction_setup(tx.c->tp->out, t.cipher, t.mac, waiting ? &kv::ssh_zlib_openssh : nullptr, key, iv,
                                    key, true, waiting);
                // The reader has no compression at all and still understands the packets, because
                // nothing is compressed before the login succeeds.
                ssh_direction_setup(rx.c->tp->in, t.cipher, t.mac, nullptr, key, iv, key, false);
                pkt_builder b(SSH2_MSG_USERAUTH_REQUEST);
                b.put_string(std::string(pw, 's'));
                ssh2_send_length_hidden(tx.c.get(), b.take());
                kv::secret_bytes wire(4096);
                // The write has to be complete when ssh2_send_length_hidden() returns;
                // MSG_DONTWAIT makes a missing one fail at once and not hang the test.
                ssize_t n = recv(tx.peer, wire.data(), wire.size(), MSG_DONTWAIT);
                ASSERT_GT(n, 0);
                written[waiting] = size_t(n);
                const uint8_t* p = wire.data();
                size_t left = size_t(n);
                std::vector<int> types;
                while (left && !ssh_closed(rx.c.get()))
                    if (packet_ptr pkt = ssh2_read_packet(rx.c.get(), &p, &left)) types.push_back(pkt->type);
                ASSERT_GE(types.size(), 2u) << t.what;
                EXPECT_EQ(types.back(), waiting ? SSH2_MSG_USERAUTH_REQUEST : SSH2_MSG_IGNORE) << t.what;
            }
            // Moving the IGNORE to the front must not change the total, or its size would tell the
            // two cases apart.
            EXPECT_EQ(written[0], written[1]) << t.what << ", password of " << pw;
        }
    }
}

// Before the first NEWKEYS a sequence number may not wrap: it would take
// 2^32 packets, which only an attacker slipping packets in would send.
TEST(Packet, SequenceNumbersDoNotWrapInTheFirstExchange) {
    {
        conn_fixture f;
        ssh2_install_dispatch(f.c.get());
        // This is the highest 32-bit number, so accepting one more packet would bring it back to
        // 0.
        f.c->tp->in_seq = 0xffffffffu;
        pkt_builder b(SSH2_MSG_IGNORE);
        b.put_string("x");
        packet_ptr p = b.take();
        ASSERT_TRUE(ssh2_pkt_construct(f.c.get(), p.get()));
        feed(f, p->data);
        EXPECT_TRUE(ssh_closed(f.c.get()));
        EXPECT_EQ(f.ctx.fatal.at(0), "Incoming sequence number wrapped during the first key exchange");
    }
    {
        conn_fixture f;
        f.c->tp->out_seq = 0xffffffffu;
        packet_ptr p = pkt_builder(SSH2_MSG_IGNORE).take();
        // The sender refuses as well: the packet is not built and the caller gets false.
        EXPECT_FALSE(ssh2_pkt_construct(f.c.get(), p.get()));
        EXPECT_EQ(f.ctx.fatal.at(0), "Outgoing sequence number wrapped during the first key exchange");
    }
    conn_fixture later;
    // Once the first exchange is done the same step is allowed, and the number goes on from 0.
    later.c->tp->first_kex_done = true;
    later.c->tp->out_seq = 0xffffffffu;
    packet_ptr p = pkt_builder(SSH2_MSG_IGNORE).take();
    EXPECT_TRUE(ssh2_pkt_construct(later.c.get(), p.get()));
    EXPECT_EQ(later.c->tp->out_seq, 0u);
}

// The suffixes k, m and g stand for powers of 1024 in either case, and a space may come before
// them: "2 M" is 2 * 1048576 = 2097152. Empty text and text without a number give 0.
TEST(DataLimit, Parsed) {
    struct { const char* text; uint64_t want; } cases[] = {
        {"", 0}, {"100", 100}, {"10k", 10240}, {"2 M", 2097152}, {"1g", 1073741824}, {"x", 0}};
    for (auto& t : cases) EXPECT_EQ(ssh_parse_data_limit(t.text), t.want) << t.text;
}

}  // namespace
