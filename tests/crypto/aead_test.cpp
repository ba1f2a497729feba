// ChaCha20, Poly1305, GHASH and AES-GCM against RFC 8439 (as converted in
// python3-cryptography-vectors), the NIST GCM files, and python3-cryptography
// over random inputs; the SSH AEAD records seal and open whole packets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../support/shell.h"
#include "common/bytes.h"
#include "crypto/chacha20.h"
#include "crypto/cipher.h"
#include "crypto/gcm.h"
#include "crypto/poly1305.h"
#include "crypto_paths.h"
#include "vectors.h"

using namespace kv;
using kvtest::from_hex;
using kvtest::to_hex;
using bytes = std::vector<uint8_t>;

namespace {

bytes random_bytes(std::mt19937& rng, size_t n) {
    bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Builds the 16 bytes that follow the key in the ChaCha20 state: a 4-byte little-endian block
// counter, then the 12-byte nonce. Counter 1 gives 01 00 00 00 and the nonce.
bytes counter_nonce(uint32_t counter, const bytes& nonce12) {
    bytes cn(16);
    put_u32_le(cn.data(), counter);
    std::memcpy(cn.data() + 4, nonce12.data(), 12);
    return cn;
}

// data is taken by value, xored in place and returned, so callers keep their own copy. The same
// call encrypts and decrypts, as the key stream is just xored in.
bytes chacha(const bytes& key, uint32_t counter, const bytes& nonce12, bytes data) {
    chacha20_key k;
    chacha20_setkey(k, key.data());
    bytes cn = counter_nonce(counter, nonce12);
    chacha20_xor(k, cn.data(), data.data(), data.size());
    return data;
}

// The RFC 8439 AEAD built from the primitives: Poly1305 key from block 0,
// data from block 1, the tag over aad, ciphertext and their lengths.
bytes rfc8439_tag(const bytes& key, const bytes& nonce, const bytes& aad, const bytes& ct) {
    chacha20_key k;
    chacha20_setkey(k, key.data());
    uint8_t block[64];
    bytes cn = counter_nonce(0, nonce);
    // Only the first 32 bytes of block 0 form the Poly1305 key. That block must not encrypt data
    // as well, so callers start the data at counter 1.
    chacha20_block(k, cn.data(), block);
    poly1305_ctx p;
    poly1305_init(p, block);
    static const uint8_t zeros[16] = {};
    poly1305_update(p, aad.data(), aad.size());
    // Pads to a 16-byte boundary: 20 bytes of aad need 12 zeros, while 32 need none, since the
    // outer % 16 turns 16 into 0.
    poly1305_update(p, zeros, (16 - aad.size() % 16) % 16);
    poly1305_update(p, ct.data(), ct.size());
    poly1305_update(p, zeros, (16 - ct.size() % 16) % 16);
    uint8_t lens[16];
    for (int i = 0; i < 8; i++) {
        // Each length takes 8 bytes, little-endian whatever the byte order of the machine: 300
        // becomes 2c 01 and six zeros.
        lens[i] = uint8_t(uint64_t(aad.size()) >> (8 * i));
        lens[8 + i] = uint8_t(uint64_t(ct.size()) >> (8 * i));
    }
    poly1305_update(p, lens, 16);
    bytes tag(16);
    poly1305_final(p, tag.data());
    return tag;
}

using ChaCha20Vectors = kvtest::on_paths<kvtest::accel_kind::chacha>;

TEST_P(ChaCha20Vectors, Rfc8439AppendixA2) {
    KV_LOAD_VECTORS_OR_SKIP(recs, "ciphers/ChaCha20/rfc7539.txt");
    int n = 0;
    for (auto& r : recs) {
        if (!r.has("KEY")) continue;
        bytes out = chacha(r.hex("KEY"), uint32_t(r.num("INITIAL_BLOCK_COUNTER")), r.hex("NONCE"),
                           r.hex("PLAINTEXT"));
        EXPECT_EQ(to_hex(out), r.get("CIPHERTEXT")) << r.where("rfc7539.txt");
        n++;
    }
    // Guards against a vector file that yields no usable records: without a floor on n the loop
    // would pass with nothing checked.
    EXPECT_GE(n, 3);
}

// Long runs go through the eight-block path; it must match the block function.
TEST_P(ChaCha20Vectors, LongRunsMatchTheBlockFunction) {
    std::mt19937 rng(7);
    for (size_t len : {size_t(511), size_t(512), size_t(513), size_t(1024 + 64 + 5), size_t(35000)}) {
        bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
        uint32_t counter = rng() % 4;
        bytes data = random_bytes(rng, len);
        bytes out = chacha(key, counter, nonce, data);
        chacha20_key k;
        chacha20_setkey(k, key.data());
        for (size_t off = 0; off < len; off += 64) {
            uint8_t block[64];
            // The block at off has the counter moved on by off / 64: with a starting counter of 3,
            // byte 512 begins block 8 and uses 11.
            bytes cn = counter_nonce(counter + uint32_t(off / 64), nonce);
            chacha20_block(k, cn.data(), block);
            // The last block is partial when len is not a multiple of 64: a len of 513 leaves one
            // byte in the ninth block.
            for (size_t i = off; i < std::min(len, off + 64); i++)
                ASSERT_EQ(out[i], uint8_t(data[i] ^ block[i - off])) << "len " << len << " byte " << i;
        }
    }
}
KV_INSTANTIATE_ON_PATHS(ChaCha20Vectors);

TEST(Poly1305, Rfc8439VectorsWholeAndInPieces) {
    KV_LOAD_VECTORS_OR_SKIP(recs, "poly1305/rfc7539.txt");
    std::mt19937 rng(3);
    int n = 0;
    for (auto& r : recs) {
        if (!r.has("KEY")) continue;
        bytes key = r.hex("KEY"), msg = r.hex("MSG");
        uint8_t tag[16];
        poly1305_mac(key.data(), msg.data(), msg.size(), tag);
        EXPECT_TRUE(kvtest::same_key(to_hex(tag, 16), r.get("TAG"))) << r.where("rfc7539.txt");
        poly1305_ctx c;
        poly1305_init(c, key.data());
        for (size_t off = 0; off < msg.size();) {
            // piece may be 0, so empty updates are covered, and pieces of up to 39 bytes leave
            // partial 16-byte blocks for the next call to complete.
            size_t piece = std::min(msg.size() - off, size_t(rng() % 40));
            poly1305_update(c, msg.data() + off, piece);
            off += piece;
        }
        poly1305_final(c, tag);
        EXPECT_TRUE(kvtest::same_key(to_hex(tag, 16), r.get("TAG"))) << "in pieces, " << r.where("rfc7539.txt");
        n++;
    }
    EXPECT_GE(n, 6);
}

// The four-lane Poly1305 against the serial one where the limbs carry most:
// all-ones data and the largest clamped r, around the lengths where the
// lanes start, fed whole and in odd pieces.
TEST(Poly1305, WideLanesAgreeWithSerialOnExtremeValues) {
    if (!kv::crypto_accel_available().chacha) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(5);
    // The first 16 bytes of a Poly1305 key give r, with some bits cleared, and the last 16 are
    // added at the end. An all-ones key therefore yields both the largest r and the largest final
    // addition.
    bytes ones(5000, 0xff), rnd = random_bytes(rng, 5000), max_key(32, 0xff), rnd_key = random_bytes(rng, 32);
    for (const bytes* key : {&max_key, &rnd_key}) {
        for (const bytes* data : {&ones, &rnd}) {
            for (size_t len : {255u, 256u, 257u, 319u, 320u, 383u, 384u, 448u, 449u, 512u, 1024u, 1040u, 4999u, 5000u}) {
                uint8_t want[16], got[16], pieces[16];
                // The portable result is the reference, so the switch is set back before the whole
                // and piecewise runs that are compared with it.
                kv::crypto_force_portable(true);
                poly1305_mac(key->data(), data->data(), len, want);
                kv::crypto_force_portable(false);
                poly1305_mac(key->data(), data->data(), len, got);
                poly1305_ctx c;
                poly1305_init(c, key->data());
                for (size_t off = 0; off < len;) {
                    // Pieces of 1 to 700 bytes begin at odd offsets, so data left over from one
                    // update has to join up with the next.
                    size_t piece = std::min(len - off, size_t(1 + rng() % 700));
                    poly1305_update(c, data->data() + off, piece);
                    off += piece;
                }
                poly1305_final(c, pieces);
                EXPECT_EQ(to_hex(got, 16), to_hex(want, 16)) << "len " << len;
                EXPECT_EQ(to_hex(pieces, 16), to_hex(want, 16)) << "pieces, len " << len;
            }
        }
    }
}

TEST(ChaCha20Poly1305, Rfc8439AeadVectors) {
    KV_LOAD_VECTORS_OR_SKIP(recs, "ciphers/ChaCha20Poly1305/openssl.txt");
    int n = 0;
    for (auto& r : recs) {
        // counter_nonce copies exactly 12 nonce bytes, so records with any other IV size cannot be
        // run and are left out.
        if (!r.has("Key") || r.hex("IV").size() != 12) continue;
        bytes ct = chacha(r.hex("Key"), 1, r.hex("IV"), r.hex("Plaintext"));
        bytes tag = rfc8439_tag(r.hex("Key"), r.hex("IV"), r.hex("AAD"), ct);
        // A record carrying a Result field is one whose tag must not match. Its ciphertext is
        // still expected to be right, as the next check compares it for every record used.
        bool good = r.has("Result") == false;
        EXPECT_EQ(to_hex(ct), r.get("Ciphertext")) << r.where("openssl.txt");
        EXPECT_EQ(to_hex(tag) == r.get("Tag"), good) << r.where("openssl.txt");
        n++;
    }
    EXPECT_GE(n, 3);
}

struct gcm_file {
    const char* label;
    const char* file;
    bool encrypt;
    kvtest::accel_kind accel;
};
// GoogleTest finds PrintTo by argument-dependent lookup and shows the label instead of the raw
// bytes of the struct.
void PrintTo(const gcm_file& f, std::ostream* os) { *os << f.label; }

const gcm_file gcm_files[] = {
    {"Encrypt128", "ciphers/AES/GCM/gcmEncryptExtIV128.rsp", true, kvtest::accel_kind::clmul},
    {"Encrypt192", "ciphers/AES/GCM/gcmEncryptExtIV192.rsp", true, kvtest::accel_kind::clmul},
    {"Encrypt256", "ciphers/AES/GCM/gcmEncryptExtIV256.rsp", true, kvtest::accel_kind::clmul},
    {"Decrypt128", "ciphers/AES/GCM/gcmDecrypt128.rsp", false, kvtest::accel_kind::clmul},
    {"Decrypt192", "ciphers/AES/GCM/gcmDecrypt192.rsp", false, kvtest::accel_kind::clmul},
    {"Decrypt256", "ciphers/AES/GCM/gcmDecrypt256.rsp", false, kvtest::accel_kind::clmul},
};

using GcmNist = kvtest::cases_on_paths<gcm_file>;

// Every record: any IV length, tags cut short; decryption refuses FAIL
// records and leaves their data as it came.
TEST_P(GcmNist, AllRecords) {
    const gcm_file& f = test_case();
    KV_LOAD_VECTORS_OR_SKIP(recs, f.file);
    int n = 0, refused = 0;
    for (auto& r : recs) {
        if (!r.has("Key") || !r.has("Tag")) continue;
        bytes key = r.hex("Key"), iv = r.hex("IV"), aad = r.hex("AAD"), tag = r.hex("Tag");
        gcm_ctx c;
        gcm_setkey(c, key.data(), int(key.size()));
        if (f.encrypt) {
            bytes data = r.hex("PT");
            // The tag length comes from the record, so gcm_seal is asked for the same shortened
            // tag the file expects.
            bytes got(tag.size());
            gcm_seal(c, iv.data(), iv.size(), aad.data(), aad.size(), data.data(), data.size(), got.data(),
                     got.size());
            EXPECT_EQ(to_hex(data), r.get("CT")) << r.where(f.file);
            EXPECT_EQ(to_hex(got), to_hex(tag)) << r.where(f.file);
        } else {
            bytes data = r.hex("CT"), orig = data;
            bool ok = gcm_open(c, iv.data(), iv.size(), aad.data(), aad.size(), data.data(), data.size(),
                               tag.data(), tag.size());
            EXPECT_EQ(ok, !r.has("FAIL")) << r.where(f.file);
            if (ok) EXPECT_EQ(to_hex(data), r.get("PT")) << r.where(f.file);
            else EXPECT_EQ(data, orig) << r.where(f.file);
            refused += !ok;
        }
        n++;
    }
    EXPECT_GT(n, 1000);
    if (!f.encrypt) {
        // Shows that enough records reached the refusal branch, not only the one that opens.
        EXPECT_GT(refused, 100);
    }
}
KV_INSTANTIATE_CASES_ON_PATHS(GcmNist, gcm_files);

// Runs the oracle over a file of cases; one answer line per case.
std::vector<std::string> oracle(const std::vector<std::string>& cases) {
    char path[] = "/tmp/kv-aead-XXXXXX";
    // mkstemp creates the file and fills in the X's in path, so test processes running at once do
    // not share one. The stream below opens it by name, so the descriptor is closed at once.
    int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    {
        // The inner scope ends the stream, which flushes and closes the file before the script
        // reads it.
        std::ofstream out(path);
        for (auto& c : cases) out << c << "\n";
    }
    int status = 0;
    std::string text = kvtest::shell(std::string("/usr/bin/python3 ") + KV_SOURCE_DIR +
                                     "/tests/crypto/aead_oracle.py " + path, &status);
    unlink(path);
    // An empty result on failure makes the callers' check on the number of answers fail, so a
    // broken run is not taken for a match.
    if (status != 0) return {};
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool have_oracle() {
    // y is printed only if the import succeeds, so a missing interpreter or package gives a
    // different string and the tests skip.
    return kvtest::shell("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null && echo y") ==
           "y\n";
}

// A dash keeps the place of an empty field in the space-separated case line, where otherwise
// nothing would stand between two spaces.
std::string hex_or_dash(const bytes& b) { return b.empty() ? "-" : to_hex(b); }

using AeadOracle = kvtest::on_paths<kvtest::accel_kind::clmul>;

// Random keys, IVs, additional data and lengths around the block and
// eight-block edges, against python3-cryptography.
TEST_P(AeadOracle, GcmAndRfc8439MatchPythonCryptography) {
    if (!have_oracle()) GTEST_SKIP() << "no python3-cryptography for /usr/bin/python3";
    std::mt19937 rng(11);
    struct one { bool gcm; bytes key, iv, aad, pt; };
    std::vector<one> cases;
    std::vector<std::string> lines;
    for (int i = 0; i < 200; i++) {
        one c;
        c.gcm = i % 2 == 0;
        // i is even for GCM but i % 3 still takes all its values there, so each key size comes up:
        // i = 0, 4 and 2 give 16, 24 and 32 bytes.
        size_t keylen = c.gcm ? (i % 3 == 0 ? 16 : i % 3 == 1 ? 24 : 32) : 32;
        c.key = random_bytes(rng, keylen);
        c.iv = random_bytes(rng, 12);
        c.aad = random_bytes(rng, rng() % 3 == 0 ? 0 : rng() % 40);
        // The first 40 cases step along the block edges: i = 0 gives no data, and i = 8 gives 8 *
        // 16 + 2 = 130 bytes, just past eight AES blocks.
        size_t len = i < 40 ? size_t(i) * 16 + (i % 3) : rng() % 5000;
        c.pt = random_bytes(rng, len);
        lines.push_back(std::string(c.gcm ? "gcm " : "rfc8439 ") + to_hex(c.key) + " " + to_hex(c.iv) + " " +
                        hex_or_dash(c.aad) + " " + hex_or_dash(c.pt));
        cases.push_back(std::move(c));
    }
    auto answers = oracle(lines);
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const one& c = cases[i];
        bytes data = c.pt, tag(16);
        if (c.gcm) {
            gcm_ctx g;
            gcm_setkey(g, c.key.data(), int(c.key.size()));
            gcm_seal(g, c.iv.data(), 12, c.aad.data(), c.aad.size(), data.data(), data.size(), tag.data(), 16);
        } else {
            data = chacha(c.key, 1, c.iv, data);
            tag = rfc8439_tag(c.key, c.iv, c.aad, data);
        }
        EXPECT_EQ(hex_or_dash(data) + " " + to_hex(tag), answers[i]) << "case " << i;
    }
}

// The SSH records packet after packet: OpenSSH's ChaCha20-Poly1305 per
// sequence number and AES-GCM with its invocation counter.
TEST_P(AeadOracle, SshRecordsMatchPythonCryptography) {
    if (!have_oracle()) GTEST_SKIP() << "no python3-cryptography for /usr/bin/python3";
    std::mt19937 rng(12);
    bytes key = random_bytes(rng, 64), iv = random_bytes(rng, 12);
    std::vector<std::string> lines;
    std::vector<bytes> sealed_cp, sealed_gcm, plain;
    void* cp = ssh_chacha20_poly1305.new_context();
    ssh_chacha20_poly1305.setkey(cp, key.data());
    void* g = ssh_aes256_gcm.new_context();
    ssh_aes256_gcm.setkey(g, key.data());
    ssh_aes256_gcm.setiv(g, iv.data());
    // The last 8 bytes of the 12-byte IV are the invocation counter, big-endian, and the first 4
    // stay fixed.
    uint64_t counter = get_u64_be(iv.data() + 4);
    for (uint32_t i = 0; i < 40; i++) {
        uint32_t seq = i < 20 ? i : 0xfffffff0u + i;
        // The 4 extra bytes are the length field and the body is 1 to 70 blocks of 16 bytes, so a
        // packet has 20 to 1124 bytes.
        bytes pkt = random_bytes(rng, 4 + 16 * (1 + rng() % 70));
        plain.push_back(pkt);
        bytes a = pkt, b = pkt;
        // Makes room for the 16-byte tag, which aead_seal writes after the bytes whose count it is
        // given.
        a.resize(pkt.size() + 16);
        ssh_chacha20_poly1305.aead_seal(cp, a.data(), pkt.size(), seq);
        sealed_cp.push_back(a);
        lines.push_back("chachapoly " + to_hex(key) + " " + std::to_string(seq) + " " + to_hex(pkt));
        b.resize(pkt.size() + 16);
        ssh_aes256_gcm.aead_seal(g, b.data(), pkt.size(), seq);
        sealed_gcm.push_back(b);
        // Rebuilds the nonce that packet i must have been sealed with: the counter moves on by one
        // for each packet, whatever seq is.
        bytes niv = iv;
        put_u64_be(niv.data() + 4, counter + i);
        // AES-256 uses only the first 32 bytes of the 64-byte key. The length field goes in as
        // additional data, since it is authenticated but not encrypted.
        lines.push_back("gcm " + to_hex(bytes(key.begin(), key.begin() + 32)) + " " + to_hex(niv) + " " +
                        to_hex(bytes(pkt.begin(), pkt.begin() + 4)) + " " + to_hex(bytes(pkt.begin() + 4, pkt.end())));
    }
    ssh_chacha20_poly1305.free_context(cp);
    ssh_aes256_gcm.free_context(g);
    auto answers = oracle(lines);
    ASSERT_EQ(answers.size(), lines.size());
    for (size_t i = 0; i < sealed_cp.size(); i++) {
        // lines holds two cases per packet, so the ChaCha answer is at 2 * i and the GCM one at 2
        // * i + 1.
        EXPECT_EQ(to_hex(sealed_cp[i]), answers[2 * i]) << "chacha packet " << i;
        const bytes& s = sealed_gcm[i];
        // Skips the clear length and splits off the 16-byte tag, to match the answer's form of
        // ciphertext, a space, then tag.
        EXPECT_EQ(to_hex(bytes(s.begin() + 4, s.end() - 16)) + " " + to_hex(bytes(s.end() - 16, s.end())),
                  answers[2 * i + 1]) << "gcm packet " << i;
        EXPECT_TRUE(std::equal(s.begin(), s.begin() + 4, plain[i].begin())) << "gcm length stays clear";
    }
}
KV_INSTANTIATE_ON_PATHS(AeadOracle);

struct record_case {
    const char* label;
    const cipher_alg* alg;
};
void PrintTo(const record_case& c, std::ostream* os) { *os << c.label; }

class AeadRecord : public ::testing::TestWithParam<record_case> {};

// Two contexts with the same keys: what one seals the other opens, length
// first; any changed byte (length, body or tag) is refused and nothing of the
// packet is decrypted.
TEST_P(AeadRecord, OpensWhatItSealsAndRefusesAnyChangedByte) {
    const cipher_alg& a = *GetParam().alg;
    std::mt19937 rng(5);
    bytes key = random_bytes(rng, 64), iv = random_bytes(rng, 16);
    void* tx = a.new_context();
    void* rx = a.new_context();
    for (void* c : {tx, rx}) {
        a.setkey(c, key.data());
        a.setiv(c, iv.data());
    }
    for (uint32_t seq = 0; seq < 6; seq++) {
        // Grows by three blocks per packet, from 4 + 16 = 20 bytes at seq 0 to 4 + 16 * 16 = 260
        // at seq 5.
        size_t len = 4 + 16 * (1 + seq * 3);
        bytes plain = random_bytes(rng, len);
        // The length field counts the bytes after itself, without the tag. aead_length has to
        // return the same number.
        put_u32_be(plain.data(), uint32_t(len - 4));
        bytes wire = plain;
        wire.resize(len + size_t(a.taglen));
        a.aead_seal(tx, wire.data(), len, seq);
        EXPECT_NE(bytes(wire.begin() + 4, wire.begin() + long(len)), bytes(plain.begin() + 4, plain.end()));
        // ChaCha20-Poly1305 encrypts the length as well, so rx needs the sequence number to read
        // it. The read must leave rx and the packet fit for the aead_open calls that follow.
        EXPECT_EQ(a.aead_length(rx, wire.data(), seq), uint32_t(len - 4));
        // The first and last byte of the length, of the body and of the 16-byte tag.
        for (size_t pos : {size_t(0), size_t(3), size_t(4), len - 1, len, len + 15}) {
            bytes bad = wire;
            bad[pos] ^= 0x20;
            bytes before = bad;
            // A refusal must not move the packet counter of rx forward, or the genuine packet
            // opened after these six attempts would fail under GCM.
            EXPECT_FALSE(a.aead_open(rx, bad.data(), len, seq)) << "byte " << pos;
            EXPECT_EQ(bad, before) << "byte " << pos;
        }
        ASSERT_TRUE(a.aead_open(rx, wire.data(), len, seq));
        EXPECT_EQ(bytes(wire.begin(), wire.begin() + long(len)), plain);
    }
    a.free_context(tx);
    a.free_context(rx);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, AeadRecord,
                         ::testing::Values(record_case{"ChaCha20Poly1305", &ssh_chacha20_poly1305},
                                           record_case{"Aes128Gcm", &ssh_aes128_gcm},
                                           record_case{"Aes256Gcm", &ssh_aes256_gcm}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
