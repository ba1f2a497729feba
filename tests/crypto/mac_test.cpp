// HMAC against RFC 2202 and RFC 4231, and the SSH packet MAC records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/mac.h"
#include "crypto_paths.h"
#include "vectors.h"

using namespace kv;
using kvtest::to_hex;

namespace {

using oneshot_fn = void (*)(const void*, size_t, const void*, size_t, uint8_t*);

// One row per digest, tying a vector file to the two ways of computing the same HMAC. Vectors
// compares the one-shot result with the file first, then feeds the same key and message through
// the packet record, so both are judged by the same expected bytes.
struct rfc_case {
    const char* label;
    const char* file;
    oneshot_fn oneshot;
    const mac_alg* mac;  // full-length record of the same digest; nullptr when SSH has none
    // Digest length in bytes. Vectors writes the one-shot result into a 64-byte buffer and
    // compares this many bytes of it, so a row may not exceed 64.
    size_t hlen;
    kvtest::accel_kind accel;  // what its accelerated run needs
    // GoogleTest finds this by argument-dependent lookup and prints the label for a failing
    // parameter instead of a dump of the struct's raw bytes.
    friend void PrintTo(const rfc_case& c, std::ostream* os) { *os << c.label; }
};

const rfc_case rfc_cases[] = {
    {"MD5", "HMAC/rfc-2202-md5.txt", hmac_md5_digest, &ssh_hmac_md5, 16, kvtest::accel_kind::none},
    {"SHA1", "HMAC/rfc-2202-sha1.txt", hmac_sha1_digest, &ssh_hmac_sha1, 20, kvtest::accel_kind::sha},
    {"SHA256", "HMAC/rfc-4231-sha256.txt", hmac_sha256_digest, &ssh_hmac_sha2_256, 32, kvtest::accel_kind::sha},
    {"SHA384", "HMAC/rfc-4231-sha384.txt", hmac_sha384_digest, nullptr, 48, kvtest::accel_kind::none},
    {"SHA512", "HMAC/rfc-4231-sha512.txt", hmac_sha512_digest, &ssh_hmac_sha2_512, 64, kvtest::accel_kind::none},
};

class HmacRfc : public kvtest::cases_on_paths<rfc_case> {};

// Every vector through the one-shot form. Where the key fits the record's key
// size, also through the packet MAC: a short key zero-padded is the same HMAC
// key, and the message's first four bytes play the sequence number.
TEST_P(HmacRfc, Vectors) {
    const rfc_case& c = test_case();
    KV_LOAD_VECTORS_OR_SKIP(recs, c.file);
    // Counts the vectors that get past the filter below, so that a filter or vector file that lets
    // nothing through fails the test instead of passing unnoticed.
    int through_record = 0;
    for (auto& r : recs) {
        auto key = r.hex("Key"), msg = r.hex("Msg");
        std::string want = r.get("MD");
        uint8_t out[64];
        c.oneshot(key.data(), key.size(), msg.data(), msg.size(), out);
        EXPECT_EQ(to_hex(out, c.hlen), want) << r.where(c.file);

        // A 131-byte key, for example, exceeds the 32 bytes of ssh_hmac_sha2_256 and has to be
        // left to the one-shot form. A message under four bytes cannot supply a sequence number.
        if (!c.mac || key.size() > size_t(c.mac->keylen) || msg.size() < 4) continue;
        // setkey gets a pointer and no length, so the buffer must hold the record's full keylen
        // bytes before the call.
        key.resize(size_t(c.mac->keylen), 0);
        // The first byte is widened before its shift because a value of 0x80 or more shifted by 24
        // would not fit a signed int. A message starting "Hi T" (48 69 20 54) gives seq
        // 0x48692054.
        uint32_t seq = uint32_t(msg[0]) << 24 | msg[1] << 16 | msg[2] << 8 | msg[3];
        size_t plen = msg.size() - 4;
        // The tag goes directly behind the packet, so the buffer needs len spare bytes after the
        // plen bytes of data.
        std::vector<uint8_t> pkt(plen + size_t(c.mac->len));
        std::copy(msg.begin() + 4, msg.end(), pkt.begin());
        void* ctx = c.mac->new_context();
        c.mac->setkey(ctx, key.data());
        c.mac->generate(ctx, pkt.data(), plen, seq);
        EXPECT_EQ(to_hex(pkt.data() + plen, size_t(c.mac->len)), want) << r.where(c.file);
        EXPECT_EQ(c.mac->verify(ctx, pkt.data(), plen, seq), 1);
        // The same tag under the next sequence number must fail, which shows that verify hashes
        // seq too. At 0xffffffff the sum wraps to 0, which is still a different number.
        EXPECT_EQ(c.mac->verify(ctx, pkt.data(), plen, seq + 1), 0);
        // Changes one bit in the last tag byte, so a comparison that stopped early would be
        // noticed. This comes last because the tag in pkt is spoiled from here on.
        pkt.back() ^= 1;
        EXPECT_EQ(c.mac->verify(ctx, pkt.data(), plen, seq), 0);
        c.mac->free_context(ctx);
        through_record++;
    }
    if (c.mac) {
        EXPECT_GE(through_record, 3);
    }
}

KV_INSTANTIATE_CASES_ON_PATHS(HmacRfc, rfc_cases);
// Returns just the tag that a fresh context generates for data under seq. The key must hold at
// least m.keylen bytes, since setkey is not told its size; a longer key is fine, which lets the
// tests pass the same 64 bytes to records of different key lengths.
std::vector<uint8_t> mac_of(const mac_alg& m, const std::vector<uint8_t>& key,
                            const std::vector<uint8_t>& data, uint32_t seq) {
    std::vector<uint8_t> buf(data);
    buf.resize(data.size() + size_t(m.len));
    void* ctx = m.new_context();
    m.setkey(ctx, key.data());
    m.generate(ctx, buf.data(), data.size(), seq);
    m.free_context(ctx);
    return {buf.begin() + long(data.size()), buf.end()};
}

// 64 bytes cover the longest keylen among the records tested here, that of hmac-sha2-512. The
// values run from 0xa0 to 0xdf without a repeat, so reading too few bytes or starting at the wrong
// one gives another key.
const std::vector<uint8_t> key_material = [] {
    std::vector<uint8_t> k(64);
    for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(0xa0 + i);
    return k;
}();
// 16 bytes, of which the first four read big-endian as 12, the number of bytes that follow them.
const std::vector<uint8_t> packet = {0, 0, 0, 12, 10, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0};

// 258 is 0x00000102, so its bytes are 0, 0, 1, 2 in this order and 2, 1, 0, 0 in the reverse one.
// A plain HMAC over those four bytes and the packet must equal the record's tag.
TEST(PacketMac, SequenceNumberEntersMostSignificantFirst) {
    std::vector<uint8_t> data = {0, 0, 1, 2};
    data.insert(data.end(), packet.begin(), packet.end());
    uint8_t want[20];
    hmac_sha1_digest(key_material.data(), 20, data.data(), data.size(), want);
    EXPECT_EQ(to_hex(mac_of(ssh_hmac_sha1, key_material, packet, 258)), to_hex(want, 20));
}

// verify reads exactly len bytes after the packet: the buffer below ends
// there, so AddressSanitizer would catch a read of the other 8 bytes.
TEST(PacketMac, Sha1_96VerifiesTheFirst12BytesOnly) {
    auto full = mac_of(ssh_hmac_sha1, key_material, packet, 7);
    std::vector<uint8_t> buf(packet);
    // Takes 12 of the 20 tag bytes, which makes the buffer 28 bytes long.
    buf.insert(buf.end(), full.begin(), full.begin() + 12);
    void* ctx = ssh_hmac_sha1_96.new_context();
    ssh_hmac_sha1_96.setkey(ctx, key_material.data());
    EXPECT_EQ(ssh_hmac_sha1_96.verify(ctx, buf.data(), packet.size(), 7), 1);
    // Index 27 is the last byte of the shortened tag, so all 12 bytes have to take part in the
    // comparison.
    buf[packet.size() + 11] ^= 0x80;
    EXPECT_EQ(ssh_hmac_sha1_96.verify(ctx, buf.data(), packet.size(), 7), 0);
    ssh_hmac_sha1_96.free_context(ctx);
    EXPECT_EQ(to_hex(mac_of(ssh_hmac_sha1_96, key_material, packet, 7)),
              to_hex(full.data(), 12));
}

// Both kinds of record get the same key material, but the bug-compatible ones take 16 bytes of it
// where the others take 20. Bytes 16 to 19 are 0xb0 to 0xb3, not zero, so the tags must differ.
TEST(PacketMac, BugCompatibleSha1KeysWith16Bytes) {
    std::vector<uint8_t> first16(key_material.begin(), key_material.begin() + 16);
    // HMAC fills a short key with zeros up to the block size, so 16 bytes plus four zeros is the
    // same key as the 16 bytes alone. The padding is needed because the regular record reads 20
    // bytes.
    first16.resize(20, 0);
    auto buggy = mac_of(ssh_hmac_sha1_buggy, key_material, packet, 3);
    EXPECT_NE(buggy, mac_of(ssh_hmac_sha1, key_material, packet, 3));
    EXPECT_EQ(buggy, mac_of(ssh_hmac_sha1, first16, packet, 3));
    auto buggy96 = mac_of(ssh_hmac_sha1_96_buggy, key_material, packet, 3);
    EXPECT_EQ(buggy96, std::vector<uint8_t>(buggy.begin(), buggy.begin() + 12));
}

TEST(PacketMac, SetkeyAgainReplacesTheKeys) {
    std::vector<uint8_t> other(64, 0x55);
    void* ctx = ssh_hmac_sha2_256.new_context();
    ssh_hmac_sha2_256.setkey(ctx, key_material.data());
    // The second setkey must leave nothing of the first key in the context. The result is compared
    // with mac_of, whose new context has seen just the second key.
    ssh_hmac_sha2_256.setkey(ctx, other.data());
    std::vector<uint8_t> buf(packet);
    buf.resize(packet.size() + 32);
    ssh_hmac_sha2_256.generate(ctx, buf.data(), packet.size(), 9);
    ssh_hmac_sha2_256.free_context(ctx);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + long(packet.size()), buf.end()),
              mac_of(ssh_hmac_sha2_256, other, packet, 9));
}

TEST(HmacKey, SixtyFourByteKeyIsUsedWholeLongerKeysAreHashed) {
    std::vector<uint8_t> k64(key_material), k64b(key_material);
    // Changes the last byte of a key exactly as long as the SHA-1 block. The tags must differ, so
    // byte 63 has to count.
    k64b[63] ^= 1;
    uint8_t a[20], b[20];
    hmac_sha1_digest(k64.data(), 64, packet.data(), packet.size(), a);
    hmac_sha1_digest(k64b.data(), 64, packet.data(), packet.size(), b);
    EXPECT_NE(0, std::memcmp(a, b, 20));
    std::vector<uint8_t> k65(k64);
    k65.push_back(0x42);
    uint8_t hashed[20];
    // One byte over the block size, HMAC uses the key's 20-byte SHA-1 digest in its place. Passing
    // that digest as the key must therefore give the same tag.
    sha1_digest(k65.data(), 65, hashed);
    hmac_sha1_digest(k65.data(), 65, packet.data(), packet.size(), a);
    hmac_sha1_digest(hashed, 20, packet.data(), packet.size(), b);
    EXPECT_EQ(0, std::memcmp(a, b, 20));
}

TEST(MacAlg, RecordsAndOfferLists) {
    // The bug-compatible records carry the same protocol names as the regular ones, so the display
    // name and keylen are what tell them apart.
    const struct { const mac_alg* m; const char* name; const char* display; int len, keylen; } rows[] = {
        {&ssh_hmac_sha1, "hmac-sha1", "HMAC-SHA1", 20, 20},
        {&ssh_hmac_sha1_96, "hmac-sha1-96", "HMAC-SHA1-96", 12, 20},
        {&ssh_hmac_sha1_buggy, "hmac-sha1", "bug-compatible HMAC-SHA1", 20, 16},
        {&ssh_hmac_sha1_96_buggy, "hmac-sha1-96", "bug-compatible HMAC-SHA1-96", 12, 16},
        {&ssh_hmac_md5, "hmac-md5", "HMAC-MD5", 16, 16},
        {&ssh_hmac_sha2_256, "hmac-sha2-256", "HMAC-SHA-256", 32, 32},
        {&ssh_hmac_sha2_512, "hmac-sha2-512", "HMAC-SHA-512", 64, 64},
    };
    for (auto& r : rows) {
        EXPECT_STREQ(r.m->name, r.name);
        EXPECT_STREQ(r.m->display_name, r.display);
        EXPECT_EQ(r.m->len, r.len) << r.display;
        EXPECT_EQ(r.m->keylen, r.keylen) << r.display;
    }
    // The sizes are asserted, not just expected, because the indexing below would run past the end
    // of a shorter list.
    ASSERT_EQ(ssh2_macs.size(), 3u);
    ASSERT_EQ(ssh2_buggymacs.size(), 3u);
    EXPECT_EQ(ssh2_macs[0], &ssh_hmac_sha1);
    EXPECT_EQ(ssh2_macs[1], &ssh_hmac_sha1_96);
    EXPECT_EQ(ssh2_macs[2], &ssh_hmac_md5);
    EXPECT_EQ(ssh2_buggymacs[0], &ssh_hmac_sha1_buggy);
    EXPECT_EQ(ssh2_buggymacs[1], &ssh_hmac_sha1_96_buggy);
    // The MD5 record stands in both lists, as its key length is 16 either way.
    EXPECT_EQ(ssh2_buggymacs[2], &ssh_hmac_md5);
}

}  // namespace
