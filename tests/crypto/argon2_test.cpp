// BLAKE2b against RFC 7693's vector and Argon2d, Argon2i and Argon2id against
// RFC 9106 section 5, then against python3-cryptography over parameters the
// RFC vectors leave out (one lane, odd memory, long tags, one pass).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/argon2.h"
#include "crypto/blake2b.h"
#include "../support/shell.h"
#include "vectors.h"

namespace {

using kvtest::from_hex;
using kvtest::to_hex;

TEST(Blake2b, Rfc7693AbcAndKeyedAndSplitInput) {
    uint8_t out[64];
    ASSERT_TRUE(kv::blake2b_digest("abc", 3, out, 64));
    EXPECT_EQ(to_hex(out, 64),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // The same 300 bytes, fed whole and in uneven pieces across block edges,
    // with a key: the buffered last block must not be compressed early.
    std::vector<uint8_t> msg(300);
    // The factor 7 makes bytes 128 apart differ by 896 mod 256 = 128, so the first two 128-byte
    // blocks are not alike and mixing them up would change the digest.
    for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i * 7);
    // sizeof counts the terminating zero, so the key is 25 bytes: 24 characters and the zero. Both
    // inits must pass the same length or the digests differ.
    const uint8_t key[] = "sixty-four bytes at most";
    uint8_t whole[32], pieces[32];
    kv::blake2b_state s;
    ASSERT_TRUE(kv::blake2b_init(s, 32, key, sizeof key));
    kv::blake2b_update(s, msg.data(), msg.size());
    kv::blake2b_final(s, whole);
    ASSERT_TRUE(kv::blake2b_init(s, 32, key, sizeof key));
    // The step grows 1, 3, 7, 15 and so on, so pieces start at 0, 1, 4, 11, 26, 57, 120 and 247.
    // The pieces from 120 and 247 straddle the block edges at 128 and 256, and std::min cuts the
    // last from 255 bytes to the 53 that remain.
    for (size_t at = 0, step = 1; at < msg.size(); at += step, step = step * 2 + 1)
        kv::blake2b_update(s, msg.data() + at, std::min(step, msg.size() - at));
    kv::blake2b_final(s, pieces);
    EXPECT_EQ(to_hex(whole, 32), to_hex(pieces, 32));
    // Digest lengths run from 1 to 64 bytes; these two calls sit just outside each end.
    EXPECT_FALSE(kv::blake2b_init(s, 0));
    EXPECT_FALSE(kv::blake2b_init(s, 65));
}

struct rfc_case {
    // Becomes the test name suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char* label;
    kv::argon2_type type;
    // Lowercase hex of the 32-byte tag, compared as text with the output of to_hex.
    const char* tag;
};

// RFC 9106 section 5: memory 32 KiB, 3 passes, 4 lanes, 32-byte tag, password
// 32 x 01, salt 16 x 02, secret 8 x 03, associated data 12 x 04.
const rfc_case rfc_cases[] = {
    {"Argon2d", kv::argon2_type::d, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
    {"Argon2i", kv::argon2_type::i, "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
    {"Argon2id", kv::argon2_type::id, "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
};

class Argon2Rfc : public ::testing::TestWithParam<rfc_case> {};

TEST_P(Argon2Rfc, Section5Vector) {
    std::vector<uint8_t> pass(32, 1), salt(16, 2), secret(8, 3), ad(12, 4);
    kv::argon2_input in{pass.data(), pass.size(), salt.data(), salt.size(),
                        secret.data(), secret.size(), ad.data(), ad.size()};
    uint8_t tag[32];
    // The numbers are memory, passes and lanes, in that order. 32 blocks for 4 lanes is exactly
    // the minimum of 8 a lane; the range test below has 31 refused.
    ASSERT_TRUE(kv::argon2(GetParam().type, 32, 3, 4, in, tag, sizeof tag));
    EXPECT_EQ(to_hex(tag, sizeof tag), GetParam().tag);
}
INSTANTIATE_TEST_SUITE_P(Rfc9106, Argon2Rfc, ::testing::ValuesIn(rfc_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Argon2, RefusesParametersOutsideTheRanges) {
    uint8_t salt[16] = {}, tag[32];
    // An empty password may be a null pointer with length 0; the accepted call at the end of this
    // test relies on it.
    kv::argon2_input in{nullptr, 0, salt, sizeof salt};
    EXPECT_FALSE(kv::argon2(kv::argon2_type::id, 7, 1, 1, in, tag, 32));   // under 8 blocks a lane
    EXPECT_FALSE(kv::argon2(kv::argon2_type::id, 31, 1, 4, in, tag, 32));
    EXPECT_FALSE(kv::argon2(kv::argon2_type::id, 64, 0, 1, in, tag, 32));  // no pass
    EXPECT_FALSE(kv::argon2(kv::argon2_type::id, 64, 1, 0, in, tag, 32));  // no lane
    EXPECT_FALSE(kv::argon2(kv::argon2_type::id, 64, 1, 1, in, tag, 3));   // tag under 4 bytes
    EXPECT_FALSE(kv::argon2(kv::argon2_type(3), 64, 1, 1, in, tag, 32));
    // The smallest accepted memory for one lane, with the same input as the refused calls, which
    // shows that the input itself is not what they were refused for.
    EXPECT_TRUE(kv::argon2(kv::argon2_type::id, 8, 1, 1, in, tag, 32));
}

// The oracle's lines are split by spaces, so an empty field would vanish and shift those after it.
// A dash holds the place and cannot be mistaken for hex.
std::string hex_or_dash(const std::vector<uint8_t>& b) { return b.empty() ? "-" : to_hex(b); }

TEST(Argon2, MatchesPythonCryptography) {
    if (kvtest::shell("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.kdf.argon2' 2>/dev/null "
                      "&& echo y") != "y\n")
        GTEST_SKIP() << "no Argon2 in python3-cryptography for /usr/bin/python3";
    struct params {
        // Memory is in KiB blocks. Argon2 rounds it down to a multiple of 4 * lanes for the fill,
        // yet hashes the requested figure: 37 with 3 lanes fills 36 blocks.
        uint32_t memory, passes, lanes;
        size_t outlen;
    };
    // One lane; memory not a multiple of 4 lanes; tags past one BLAKE2b
    // output (65, 80: the ppk key material, 200); enough memory that the
    // Argon2i address block is renewed within a segment (index 128).
    const params table[] = {{8, 1, 1, 32}, {37, 2, 3, 65}, {8192, 1, 1, 80},
                            {1030, 2, 2, 200}, {64, 4, 1, 4}, {2048, 3, 4, 80}};
    // Parallel to types below: kinds[k] names for the oracle the variant that types[k] runs here,
    // so both must keep the same order.
    const char* const kinds[] = {"d", "i", "id"};
    const kv::argon2_type types[] = {kv::argon2_type::d, kv::argon2_type::i, kv::argon2_type::id};
    // A fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(9106);
    std::vector<std::string> lines, ours;
    for (const params& p : table) {
        for (int k = 0; k < 3; k++) {
            auto random_bytes = [&](size_t n) {
                std::vector<uint8_t> v(n);
                for (auto& b : v) b = uint8_t(rng());
                return v;
            };
            // Passwords are 0 to 39 bytes and salts 8 to 31, so the empty password can occur but a
            // salt under 8 bytes cannot.
            auto pw = random_bytes(rng() % 40), salt = random_bytes(8 + rng() % 24);
            auto secret = random_bytes(rng() % 2 ? 0 : 16), ad = random_bytes(rng() % 2 ? 0 : 9);
            std::ostringstream l;
            l << kinds[k] << ' ' << p.memory << ' ' << p.passes << ' ' << p.lanes << ' ' << p.outlen << ' '
              << hex_or_dash(pw) << ' ' << hex_or_dash(salt) << ' ' << hex_or_dash(secret) << ' '
              << hex_or_dash(ad);
            lines.push_back(l.str());
            std::vector<uint8_t> tag(p.outlen);
            kv::argon2_input in{pw.data(), pw.size(), salt.data(), salt.size(),
                                secret.data(), secret.size(), ad.data(), ad.size()};
            ASSERT_TRUE(kv::argon2(types[k], p.memory, p.passes, p.lanes, in, tag.data(), tag.size()));
            ours.push_back(to_hex(tag));
        }
    }
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/kv-argon2-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner scope closes and flushes the stream before the oracle opens the file.
        std::ofstream out(path);
        for (auto& l : lines) out << l << "\n";
    }
    int status = 0;
    std::string text = kvtest::shell(std::string("/usr/bin/python3 ") + KV_SOURCE_DIR +
                                         "/tests/crypto/argon2_oracle.py " + path,
                                     &status);
    // Removed before the status check, because a failing ASSERT returns from the test and would
    // leave the file behind.
    unlink(path);
    ASSERT_EQ(status, 0);
    std::istringstream in(text);
    size_t i = 0;
    for (std::string l; std::getline(in, l); i++) {
        // Guards the indexing of ours and lines below if the oracle prints more lines than it was
        // given.
        ASSERT_LT(i, ours.size());
        EXPECT_EQ(ours[i], l) << lines[i];
    }
    // Catches an oracle that prints too few lines; with no output at all the loop would compare
    // nothing and pass.
    EXPECT_EQ(i, ours.size());
}

}  // namespace
