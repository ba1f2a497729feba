// The AES and SHA instruction paths against the portable code: the same bytes
// for random lengths cut at random places, across calls, through counter
// carries and wraps, and a hash state carried from one path to the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/aes.h"
#include "crypto/cpu_accel.h"
#include "crypto/hash.h"
#include "crypto/mac.h"
#include "crypto_paths.h"

using namespace kv;
using bytes = std::vector<uint8_t>;

namespace {

bytes random_bytes(std::mt19937& rng, size_t n) {
    bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Cuts [0, len) into pieces of random size, each a multiple of unit, some
// empty, some longer than the eight-block batches.
std::vector<size_t> random_cuts(std::mt19937& rng, size_t len, size_t unit) {
    std::vector<size_t> cuts;
    // Ends when the sizes add up to len, so a len of 0 gives no cuts. An empty piece leaves off
    // where it is and the loop draws again. The last piece is cut to what remains, so it is a
    // multiple of unit only if len is.
    for (size_t off = 0; off < len;) {
        size_t units = std::uniform_int_distribution<size_t>(0, 20)(rng);
        // Raises the share of empty pieces from 1 in 21 to 1 in 6, as 1/8 + 7/8 * 1/21 = 1/6.
        if (rng() % 8 == 0) units = 0;
        size_t n = std::min(units * unit, len - off);
        cuts.push_back(n);
        off += n;
    }
    return cuts;
}

bool have_aes() { return crypto_accel_available().aes; }
bool have_sha() { return crypto_accel_available().sha; }

enum class mode { ctr, cbc_encrypt, cbc_decrypt };

// Works in place and moves the chaining value in c forward, so consecutive calls on one context
// continue a single stream.
void crypt(aes_ctx& c, mode m, uint8_t* p, size_t n) {
    switch (m) {
    case mode::ctr: aes_sdctr(p, n, c); break;
    case mode::cbc_encrypt: aes_encrypt_cbc(p, n, c); break;
    case mode::cbc_decrypt: aes_decrypt_cbc(p, n, c); break;
    }
}

// A context on the given path; it keeps that path whatever the hook says later.
aes_ctx setup_on(bool portable, const bytes& key, const uint8_t iv[16]) {
    crypto_force_portable(portable);
    aes_ctx c;
    aes_setup(c, 16, key.data(), int(key.size()));
    aes_setiv(c, iv);
    crypto_force_portable(false);
    EXPECT_EQ(c.accel, !portable);
    return c;
}

struct iv_case {
    const char* what;
    uint8_t iv[16];
};

// Counters that carry or wrap inside an eight-block batch and at its edges.
const iv_case ivs[] = {
    {"random", {0x3c, 0x91, 0x07, 0xe2, 0x55, 0x18, 0xaa, 0x60, 0x4d, 0x9e, 0x21, 0xb3, 0x77, 0x0f, 0xc8, 0x12}},
    {"low word carries", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xfd}},
    {"carry into the upper half", {0, 0, 0, 0, 0, 0, 0, 9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfb}},
    {"wraps to zero", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfa}},
    {"wraps at a batch edge", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf8}},
};

TEST(AccelMatchesPortable, AesModesAcrossRandomCuts) {
    // Without the instructions there is no second path to compare, and the check of c.accel in
    // setup_on would fail.
    if (!have_aes()) GTEST_SKIP() << "this CPU has no AES instructions";
    kvtest::path_reset reset;
    std::mt19937 rng(20261222);
    for (size_t keylen : {16, 24, 32})
        for (mode m : {mode::ctr, mode::cbc_encrypt, mode::cbc_decrypt})
            for (const iv_case& iv : ivs)
                for (int round = 0; round < 4; round++) {
                    bytes key = random_bytes(rng, keylen);
                    // A whole number of 16-byte blocks, from 0 to 4800 bytes, because CBC works on
                    // whole blocks and random_cuts keeps its pieces aligned only if the total is.
                    size_t len = 16 * std::uniform_int_distribution<size_t>(0, 300)(rng);
                    bytes data = random_bytes(rng, len), fast(data), slow(data);
                    aes_ctx a = setup_on(false, key, iv.iv), p = setup_on(true, key, iv.iv);
                    size_t off = 0;
                    for (size_t n : random_cuts(rng, len, 16)) {
                        crypt(a, m, fast.data() + off, n);
                        off += n;
                    }
                    // The portable side takes everything in one call, so a difference can come
                    // from the path or from the way the other side's calls were cut.
                    crypt(p, m, slow.data(), len);
                    SCOPED_TRACE(testing::Message() << "key " << keylen << " mode " << int(m) << " iv " << iv.what
                                                    << " len " << len);
                    ASSERT_EQ(fast, slow);
                    // Equal output is not enough: the counter or last ciphertext block kept for
                    // the next call must agree as well, or a later call would diverge.
                    ASSERT_EQ(0, std::memcmp(a.iv, p.iv, sizeof a.iv)) << "chaining state after the calls";
                    if (m != mode::ctr) {
                        // Decrypting what the other path encrypted gives the plaintext back.
                        aes_ctx back = setup_on(m == mode::cbc_encrypt, key, iv.iv);
                        // slow equals fast by now, so it stands for the output of either path.
                        // After cbc_encrypt it is decrypted on the portable path, and after
                        // cbc_decrypt it is encrypted again on the accelerated one.
                        crypt(back, m == mode::cbc_encrypt ? mode::cbc_decrypt : mode::cbc_encrypt, slow.data(), len);
                        ASSERT_EQ(slow, data);
                        aes_free(back);
                    }
                    aes_free(a);
                    aes_free(p);
                }
}

TEST(AccelMatchesPortable, SingleBlocks) {
    if (!have_aes()) GTEST_SKIP() << "this CPU has no AES instructions";
    kvtest::path_reset reset;
    std::mt19937 rng(7);
    for (size_t keylen : {16, 24, 32}) {
        bytes key = random_bytes(rng, keylen), blk = random_bytes(rng, 16);
        uint8_t zero[16] = {};
        aes_ctx a = setup_on(false, key, zero), p = setup_on(true, key, zero);
        bytes x(blk), y(blk);
        // x goes through the accelerated path and y through the portable one. Decrypting x in
        // place must then restore blk.
        aes_encrypt_block(a, x.data());
        aes_encrypt_block(p, y.data());
        EXPECT_EQ(x, y) << keylen;
        aes_decrypt_block(a, x.data());
        EXPECT_EQ(x, blk) << keylen;
        aes_free(a);
        aes_free(p);
    }
}

// aes_free leaves nothing of the schedules, whichever path set them up.
TEST(AccelMatchesPortable, FreeWipesEverySchedule) {
    kvtest::path_reset reset;
    bytes key(32, 0xa5);
    uint8_t iv[16] = {1};
    for (bool portable : {false, true}) {
        aes_ctx c = setup_on(portable, key, iv);
        aes_free(c);
        // Reads the context as raw bytes after aes_free. The count of zeros must equal sizeof c,
        // so a single byte left in any field fails the test.
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&c);
        EXPECT_EQ(std::count(raw, raw + sizeof c, 0), long(sizeof c)) << "portable " << portable;
    }
}

struct digest_case {
    const char* label;
    const hash_alg* alg;
};

TEST(AccelMatchesPortable, DigestsAcrossRandomCutsAndSwitches) {
    if (!have_sha()) GTEST_SKIP() << "this CPU has no SHA instructions";
    kvtest::path_reset reset;
    std::mt19937 rng(99);
    for (digest_case d : {digest_case{"SHA-1", &ssh_sha1}, digest_case{"SHA-256", &ssh_sha256}})
        for (int round = 0; round < 60; round++) {
            size_t len = std::uniform_int_distribution<size_t>(0, 3000)(rng);
            bytes data = random_bytes(rng, len);
            bytes want(size_t(d.alg->hlen)), got(want.size());
            crypto_force_portable(true);
            void* ctx = d.alg->start();
            d.alg->update(ctx, data.data(), len);
            d.alg->final(ctx, want.data());
            // The same state continues on whichever path the hook picks.
            ctx = d.alg->start();
            size_t off = 0;
            // The unit is drawn once per round from 1 to 70, so pieces range from 0 to 20 * 70 =
            // 1400 bytes and need not end on a 64-byte hash block.
            for (size_t n : random_cuts(rng, len, 1 + rng() % 70)) {
                // Chosen anew before each update, so one state may change paths several times
                // within a message. This works only if both paths keep the state in the same form.
                crypto_force_portable(rng() % 2);
                d.alg->update(ctx, data.data() + off, n);
                off += n;
            }
            crypto_force_portable(false);
            d.alg->final(ctx, got.data());
            ASSERT_EQ(got, want) << d.label << " len " << len;
        }
}

TEST(AccelMatchesPortable, PacketMacs) {
    if (!have_sha()) GTEST_SKIP() << "this CPU has no SHA instructions";
    kvtest::path_reset reset;
    std::mt19937 rng(5);
    for (const mac_alg* m : {&ssh_hmac_sha1, &ssh_hmac_sha1_96, &ssh_hmac_sha2_256}) {
        bytes key = random_bytes(rng, size_t(m->keylen));
        // An SSH MAC covers a 4-byte sequence number before the packet, so 60 bytes fill a hash
        // block exactly, at 4 + 60 = 64, and 64 bytes run past it.
        for (size_t len : {0, 1, 55, 60, 64, 1000, 32768}) {
            bytes pkt[2];
            for (int portable = 0; portable < 2; portable++) {
                crypto_force_portable(portable);
                // Both buffers start with the same filler and have room for the tag after the len
                // bytes, so comparing them whole covers packet and tag alike.
                pkt[portable] = bytes(len + size_t(m->len), 0x6b);
                void* ctx = m->new_context();
                m->setkey(ctx, key.data());
                m->generate(ctx, pkt[portable].data(), len, 0x01020304);
                m->free_context(ctx);
            }
            EXPECT_EQ(pkt[0], pkt[1]) << m->name << " len " << len;
        }
    }
}

}  // namespace
