// Digests against the NIST SHA files and RFC 1321, plus the compression
// function as the random pool calls it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "crypto/hash.h"
#include "crypto_paths.h"
#include "vectors.h"

using namespace kv;
using kvtest::from_hex;
using kvtest::to_hex;

namespace {

std::vector<uint8_t> digest_with(const hash_alg& h, const uint8_t* p, size_t n) {
    std::vector<uint8_t> out(size_t(h.hlen));
    void* ctx = h.start();
    h.update(ctx, p, n);
    h.final(ctx, out.data());
    return out;
}

// Uneven pieces (1, 2, 3, ... bytes) exercise every block-buffer path.
std::vector<uint8_t> digest_in_pieces(const hash_alg& h, const uint8_t* p, size_t n) {
    std::vector<uint8_t> out(size_t(h.hlen));
    void* ctx = h.start();
    // The step is added to off before it changes, so pieces start at 0, 1, 3, 6, 10 and so on.
    // After 67 the step returns to 1, and min trims the last piece to what is left.
    for (size_t off = 0, step = 1; off < n; off += step, step = step % 67 + 1)
        h.update(ctx, p + off, std::min(step, n - off));
    h.final(ctx, out.data());
    return out;
}

// dir, prefix and the kind of test join into the vector file's path, such as
// "hashes/SHA1/SHA1ShortMsg.rsp".
struct sha_case {
    const char* label;
    const hash_alg* alg;
    const char* dir;
    const char* prefix;
    kvtest::accel_kind accel;  // what its accelerated run needs
    friend void PrintTo(const sha_case& c, std::ostream* os) { *os << c.label; }
};

const sha_case sha_cases[] = {
    {"SHA1", &ssh_sha1, "hashes/SHA1/", "SHA1", kvtest::accel_kind::sha},
    {"SHA256", &ssh_sha256, "hashes/SHA2/", "SHA256", kvtest::accel_kind::sha},
    {"SHA384", &ssh_sha384, "hashes/SHA2/", "SHA384", kvtest::accel_kind::none},
    {"SHA512", &ssh_sha512, "hashes/SHA2/", "SHA512", kvtest::accel_kind::none},
};

// Tests in this suite read their row through test_case(), because the fixture runs the cases on
// more than one code path.
class ShaVectors : public kvtest::cases_on_paths<sha_case> {};

TEST_P(ShaVectors, ShortAndLongMessages) {
    const sha_case& c = test_case();
    for (const char* kind : {"ShortMsg.rsp", "LongMsg.rsp"}) {
        std::string file = std::string(c.dir) + c.prefix + kind;
        KV_LOAD_VECTORS_OR_SKIP(recs, file);
        int checked = 0;
        for (auto& r : recs) {
            if (!r.has("Len")) continue;
            auto msg = r.hex("Msg");
            // Len counts bits, so 24 leaves three bytes of Msg.
            msg.resize(size_t(r.num("Len") / 8));  // Len = 0 still carries "Msg = 00"
            auto want = r.get("MD");
            ASSERT_EQ(to_hex(digest_with(*c.alg, msg.data(), msg.size())), want) << r.where(file);
            // The same digest must come out however the input is split, so a failure here alone
            // points to the buffering between updates.
            ASSERT_EQ(to_hex(digest_in_pieces(*c.alg, msg.data(), msg.size())), want) << r.where(file);
            checked++;
        }
        // Guards against a file that loads but yields few usable records.
        EXPECT_GT(checked, 60) << file;
    }
}

// The Monte Carlo chain of the SHAVS: each digest over the previous three.
TEST_P(ShaVectors, MonteCarlo) {
    const sha_case& c = test_case();
    std::string file = std::string(c.dir) + c.prefix + "Monte.rsp";
    KV_LOAD_VECTORS_OR_SKIP(recs, file);
    std::vector<uint8_t> seed;
    int checked = 0;
    for (auto& r : recs) {
        if (r.has("Seed")) { seed = r.hex("Seed"); continue; }
        if (!r.has("MD")) continue;
        ASSERT_FALSE(seed.empty());
        // The chain starts with three copies of the seed, so the first message is the seed three
        // times over.
        std::vector<uint8_t> md[3] = {seed, seed, seed};
        for (int i = 0; i < 1000; i++) {
            std::vector<uint8_t> m;
            for (auto& d : md) m.insert(m.end(), d.begin(), d.end());
            // Slides the window by one. After the first round it holds seed, seed and the new
            // digest.
            md[0] = md[1];
            md[1] = md[2];
            md[2] = digest_with(*c.alg, m.data(), m.size());
        }
        // Each record goes on from the digest of the one before, so they must be taken in file
        // order, and ASSERT stops at the first mismatch because all later ones would differ too.
        seed = md[2];
        ASSERT_EQ(to_hex(seed), r.get("MD")) << r.where(file);
        checked++;
    }
    // 100 checkpoints of 1000 digests each.
    EXPECT_EQ(checked, 100);
}

KV_INSTANTIATE_CASES_ON_PATHS(ShaVectors, sha_cases);
TEST(Md5, Rfc1321) {
    const std::string file = "hashes/MD5/rfc-1321.txt";
    KV_LOAD_VECTORS_OR_SKIP(recs, file);
    ASSERT_GE(recs.size(), 7u);
    for (auto& r : recs) {
        auto msg = r.hex("Msg");
        msg.resize(size_t(r.num("Len") / 8));
        uint8_t out[16];
        md5_digest(msg.data(), msg.size(), out);
        EXPECT_EQ(to_hex(out, 16), r.get("MD")) << r.where(file);
        md5_state s;
        md5_init(s);
        // One byte per update must give the same digest as the single call above.
        for (uint8_t b : msg) md5_update(s, &b, 1);
        md5_final(s, out);
        EXPECT_EQ(to_hex(out, 16), r.get("MD")) << r.where(file);
    }
}

// MD5 padding boundaries; the RFC file has none between 26 and 80 bytes.
// Digests from Python's hashlib.
TEST(Md5, PaddingBoundaries) {
    // Padding adds a 0x80 byte and eight length bytes. 55 + 9 = 64 just fills a block, 56 spills
    // into a second, 64 leaves the padding a block of its own, and 119 + 9 = 128 fills two.
    const struct { size_t len; const char* md; } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> msg(c.len, 'a');
        uint8_t out[16];
        md5_digest(msg.data(), msg.size(), out);
        EXPECT_EQ(to_hex(out, 16), c.md) << c.len;
    }
}

// sha1_block takes words as given: feeding the big-endian words of the padded
// "abc" block must give the published digest words, and the same bytes read
// little-endian (as the random pool does) must not.
TEST(Sha1Block, WordsAreUsedWithoutByteSwap) {
    // The 0x80 after "abc" is the first padding byte, and the bytes not listed are zero.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;  // bit length
    uint32_t be[16], le[16];
    // The first word is 0x61626380 read big-endian and 0x80636261 read little-endian.
    for (int i = 0; i < 16; i++) { be[i] = get_u32_be(block + 4 * i); le[i] = get_u32_le(block + 4 * i); }
    const uint32_t iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    const uint32_t want[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    uint32_t h[5];
    std::memcpy(h, iv, sizeof h);
    sha1_block(h, be);
    EXPECT_EQ(0, std::memcmp(h, want, sizeof h));
    // sha1_block updates h in place, so the second run needs the initial value again.
    std::memcpy(h, iv, sizeof h);
    sha1_block(h, le);
    EXPECT_NE(0, std::memcmp(h, want, sizeof h));
}

// Other code sizes its buffers from hlen, as digest_with does above, so a wrong value here would
// do harm beyond this test.
TEST(HashAlg, RecordsDescribeTheirDigests) {
    const struct { const hash_alg* alg; int hlen; int blocklen; const char* name; } cases[] = {
        {&ssh_sha1, 20, 64, "SHA-1"},
        {&ssh_sha256, 32, 64, "SHA-256"},
        {&ssh_sha512, 64, 128, "SHA-512"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.alg->hlen, c.hlen);
        EXPECT_EQ(c.alg->blocklen, c.blocklen);
        EXPECT_STREQ(c.alg->display_name, c.name);
    }
}

}  // namespace
