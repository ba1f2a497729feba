// SSH-1 session ciphers and the key-file helpers built on the same passes.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/blowfish.h"
#include "crypto/cipher.h"
#include "crypto/des.h"
#include "vectors.h"

using namespace kv;
using kvtest::from_hex;
using kvtest::to_hex;
using bytes = std::vector<uint8_t>;

namespace {

// A fixed 32-byte key and 48 bytes of data drive the ciphers through their function tables. The
// session wrapper keys a context and carries its chaining state from call to call, so splitting
// the data across calls tests that state as well as the cipher. Results are compared with stored
// ciphertexts, with another cipher that must agree for a chosen key, or with a lower-level routine
// given rearranged input.
const bytes session_key = [] { bytes k(32); for (size_t i = 0; i < 32; i++) k[i] = uint8_t(0x10 + i); return k; }();
const bytes data48 = [] { bytes d(48); for (size_t i = 0; i < 48; i++) d[i] = uint8_t(i * 37 + 5); return d; }();

// Owns the context from new_context until the destructor hands it back. Calls on one session form
// one chain, so their order matters.
struct session {
    const ssh1_cipher_alg& alg;
    void* ctx;
    session(const ssh1_cipher_alg& a, const bytes& key) : alg(a), ctx(a.new_context()) {
        alg.set_session_key(ctx, key.data());
    }
    ~session() { alg.free_context(ctx); }
    // The argument is a copy that is encrypted in place and returned, so the caller's plaintext
    // stays usable for later comparison.
    bytes encrypt(bytes b) { alg.encrypt(ctx, b.data(), b.size()); return b; }
    bytes decrypt(bytes b) { alg.decrypt(ctx, b.data(), b.size()); return b; }
};

// Expected outputs from pycryptodome: DES-CBC encrypt K1, decrypt K2, encrypt
// K3 with zero IVs; and Blowfish-CBC over the 4-byte-reversed data, reversed back.
struct known {
    const ssh1_cipher_alg* alg;
    const char* ciphertext;
};
const known knowns[] = {
    {&ssh1_3des, "5832664271ab510af58e8e68bae8f5f63a5f7ada9aa4bb26914a7e8d4fdbf5d8"
                 "5e31cd28f9c04193cde3160536fc0e26"},
    {&ssh1_blowfish, "b643a526a3f7ae724193ba9b67b4ecf3df53ffa75b7a3ffb35205145e6b45da6"
                     "709ef5ddc7c0abf79e647c377ed3206a"},
};

TEST(Ssh1Ciphers, MatchAnIndependentImplementationAcrossCalls) {
    for (auto& k : knowns) {
        session s(*k.alg, session_key);
        // Three calls of one block pair each: every pass keeps its own IV.
        bytes out;
        // 48 bytes make three calls of two 8-byte blocks. If a call restarted its IVs, the output
        // would differ from the second call on.
        for (size_t off = 0; off < data48.size(); off += 16) {
            auto part = s.encrypt(bytes(data48.begin() + long(off), data48.begin() + long(off + 16)));
            out.insert(out.end(), part.begin(), part.end());
        }
        EXPECT_EQ(to_hex(out), k.ciphertext) << k.alg->display_name;
        // The receiving state is keyed alike and independent of the sending one.
        EXPECT_EQ(s.decrypt(out), data48) << k.alg->display_name;
    }
}

TEST(Ssh1Ciphers, TripleDesWithEqualKeysIsSingleDesCallAfterCall) {
    bytes key(32, 0);
    // Bytes 0x31 to 0x38 are repeated three times, which makes K1, K2 and K3 equal.
    for (int i = 0; i < 24; i++) key[size_t(i)] = uint8_t(0x31 + i % 8);
    session triple(ssh1_3des, key), single(ssh1_des, key);
    for (int call = 0; call < 3; call++) {
        bytes piece(data48.begin() + 16 * call, data48.begin() + 16 * call + 16);
        // With equal keys the middle decrypt pass undoes the first encrypt pass, leaving one
        // DES-CBC encryption. That holds beyond the first call because the passes carry their
        // chains forward in step.
        EXPECT_EQ(triple.encrypt(piece), single.encrypt(piece)) << call;
    }
}

TEST(Ssh1Ciphers, BlowfishReadsLittleEndianHalves) {
    auto reverse_groups = [](bytes b) {
        // Turns bytes 0 1 2 3 into 3 2 1 0. The size must be a multiple of 4, as 48 is.
        for (size_t i = 0; i < b.size(); i += 4) std::swap(b[i], b[i + 3]), std::swap(b[i + 1], b[i + 2]);
        return b;
    };
    blowfish_ctx be;
    blowfish_setkey(be, session_key.data(), 32);
    // Swapping before and after the big-endian routine gives what a cipher reading little-endian
    // words produces directly.
    bytes ref = reverse_groups(data48);
    blowfish_msb_encrypt_cbc(ref.data(), ref.size(), be);
    session s(ssh1_blowfish, session_key);
    EXPECT_EQ(s.encrypt(data48), reverse_groups(ref));
}

TEST(Ssh1Ciphers, Records) {
    EXPECT_STREQ(ssh1_3des.display_name, "triple-DES inner-CBC");
    EXPECT_STREQ(ssh1_blowfish.display_name, "Blowfish-128 CBC");
    EXPECT_STREQ(ssh1_des.display_name, "single-DES CBC");
    for (auto* a : {&ssh1_3des, &ssh1_blowfish, &ssh1_des}) EXPECT_EQ(a->blksize, 8);
}

// SSH-1 key files: K1 = bytes 0..7, K2 = 8..15, K3 = K1, IVs zero.
TEST(Ssh1KeyFile, ThreePassWithSixteenKeyBytes) {
    bytes key16(session_key.begin(), session_key.begin() + 16);
    bytes key24(key16);
    // Builds K1, K2, K1: bytes 0x10 to 0x1f followed by 0x10 to 0x17. Eight zero bytes then pad it
    // to the 32-byte session key length used here.
    key24.insert(key24.end(), key16.begin(), key16.begin() + 8);
    key24.resize(32, 0);
    bytes a(data48);
    des3_encrypt_ssh1_key(key16.data(), a.data(), a.size());
    session s(ssh1_3des, key24);
    EXPECT_EQ(a, s.encrypt(data48));
    // Decrypts in place what the helper encrypted, with no state passed between the two calls but
    // the key.
    des3_decrypt_ssh1_key(key16.data(), a.data(), a.size());
    EXPECT_EQ(a, data48);
}

}  // namespace
