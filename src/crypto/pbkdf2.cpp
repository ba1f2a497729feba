/*
 * Stretches a password into at most 1024 key bytes, one hash-length block at a time, where each
 * block is the XOR of a chain of HMAC outputs keyed by the password.
 */
#include "crypto/pbkdf2.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/mac.h"

namespace kv {

bool pbkdf2(pbkdf2_prf prf, const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
            uint32_t iterations, uint8_t* key, size_t keylen) {
    if (iterations < 1 || keylen == 0 || keylen > 1024) return false;
    const size_t hlen = prf == pbkdf2_prf::hmac_sha1 ? 20 : 32;
    auto mac = [&](const uint8_t* data, size_t len, uint8_t* out) {
        if (prf == pbkdf2_prf::hmac_sha1) hmac_sha1_digest(pass, passlen, data, len, out);
        else hmac_sha256_digest(pass, passlen, data, len, out);
    };
    secret_bytes block(salt, salt + saltlen);
    // Four bytes after the salt hold the block number, rewritten for each block.
    block.resize(saltlen + 4);
    uint8_t u[32], next[32], t[32];
    for (uint32_t i = 1; keylen > 0; i++) {
        put_u32_be(block.data() + saltlen, i);
        mac(block.data(), block.size(), u);
        std::memcpy(t, u, hlen);
        // Starts at 1 because the call above was the first iteration.
        for (uint32_t j = 1; j < iterations; j++) {
            mac(u, hlen, next);
            std::memcpy(u, next, hlen);
            for (size_t k = 0; k < hlen; k++) t[k] ^= u[k];
        }
        // The last block may be cut: 48 bytes with SHA-1 come out as 20, 20 and 8.
        size_t n = keylen < hlen ? keylen : hlen;
        std::memcpy(key, t, n);
        key += n;
        keylen -= n;
    }
    smemclr(u, sizeof u);
    smemclr(next, sizeof next);
    smemclr(t, sizeof t);
    return true;
}

}  // namespace kv
