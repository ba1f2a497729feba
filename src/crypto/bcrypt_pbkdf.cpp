/*
 * Derives a key of the requested length from a passphrase and a salt. The passphrase is hashed
 * once with SHA-512; the salt is hashed afresh with a counter for each 32-byte output block.
 * bcrypt_hash combines the two digests, and its results over all rounds are XORed into the block.
 * The blocks are interleaved across the key, not laid end to end.
 */
#include "crypto/bcrypt_pbkdf.h"

#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/blowfish.h"
#include "crypto/hash.h"

namespace kv {

namespace {

constexpr size_t hash_len = 32;  // one bcrypt_hash output

// bcrypt over the two SHA-512 digests: 64 expansions, then 64 encryptions of
// "OxychromaticBlowfishSwatDynamite", written out little-endian word by word.
void bcrypt_hash(const uint8_t sha2pass[64], const uint8_t sha2salt[64], uint8_t out[hash_len],
                 blowfish_ctx& ctx) {
    static const char magic[] = "OxychromaticBlowfishSwatDynamite";
    blowfish_initstate(ctx);
    blowfish_expandstate(ctx, sha2salt, 64, sha2pass, 64);
    for (int i = 0; i < 64; i++) {
        blowfish_expand0state(ctx, sha2salt, 64);
        blowfish_expand0state(ctx, sha2pass, 64);
    }
    uint32_t cdata[8];
    for (int i = 0; i < 8; i++) cdata[i] = get_u32_be(reinterpret_cast<const uint8_t*>(magic) + 4 * i);
    for (int i = 0; i < 64; i++) blowfish_encrypt_words(ctx, cdata, 4);
    for (int i = 0; i < 8; i++) put_u32_le(out + 4 * i, cdata[i]);
    smemclr(cdata, sizeof cdata);
}

}  // namespace

bool bcrypt_pbkdf(const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen, uint8_t* key,
                  size_t keylen, uint32_t rounds) {
    if (rounds < 1 || keylen == 0 || keylen > bcrypt_pbkdf_max_key || saltlen == 0 || saltlen > 1 << 20)
        return false;
    // stride is the number of output blocks and amt the bytes used from each: a 48-byte key takes
    // 2 blocks of 24 bytes.
    const size_t stride = (keylen + hash_len - 1) / hash_len;
    const size_t amt = (keylen + stride - 1) / stride;

    struct work {
        blowfish_ctx ctx;
        uint8_t sha2pass[64], sha2salt[64];
        uint8_t tmp[hash_len], out[hash_len];
    };
    auto w = std::make_unique<work>();
    wipe_on_exit<work> wipe(*w);
    sha512_digest(pass, passlen, w->sha2pass);

    secret_bytes countsalt(salt, salt + saltlen);
    countsalt.resize(saltlen + 4);
    size_t left = keylen;
    for (uint32_t count = 1; left > 0; count++) {
        put_u32_be(countsalt.data() + saltlen, count);
        sha512_digest(countsalt.data(), countsalt.size(), w->sha2salt);
        bcrypt_hash(w->sha2pass, w->sha2salt, w->tmp, w->ctx);
        std::memcpy(w->out, w->tmp, hash_len);
        // Round one ran above. Each later round uses the hash of the previous output as its salt.
        for (uint32_t r = 1; r < rounds; r++) {
            sha512_digest(w->tmp, hash_len, w->sha2salt);
            bcrypt_hash(w->sha2pass, w->sha2salt, w->tmp, w->ctx);
            for (size_t j = 0; j < hash_len; j++) w->out[j] ^= w->tmp[j];
        }
        size_t n = amt < left ? amt : left;
        size_t i = 0;
        for (; i < n; i++) {
            // With stride 2, block 1 fills bytes 0, 2, 4 and block 2 fills 1, 3, 5.
            size_t dest = i * stride + (count - 1);
            if (dest >= keylen) break;
            key[dest] = w->out[i];
        }
        // Counts bytes really written, as the last block can stop early: for 65 bytes the three
        // blocks give 22, 22 and 21.
        left -= i;
    }
    return true;
}

}  // namespace kv
