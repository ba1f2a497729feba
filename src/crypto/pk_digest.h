// Digests as the public-key code uses them: one incremental interface over
// SHA-1, SHA-256, SHA-512 and MD5, with the SSH mpint absorption that the
// deterministic nonces and the DSA parameter check hash numbers with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/bignum.h"

namespace kv {

enum class pk_hash { sha1, sha256, sha512, md5 };

size_t pk_hash_length(pk_hash h);

class pk_digest {
public:
    explicit pk_digest(pk_hash h);
    ~pk_digest();  // wipes the state
    pk_digest(const pk_digest&) = delete;
    pk_digest& operator=(const pk_digest&) = delete;

    void update(const void* data, size_t len);
    // 4-byte big-endian count of (bits + 8) / 8, then that many bytes of the
    // number, most significant first (zero: a count of 1 and a zero byte).
    void add_mpint(const_bignum a);
    // Writes pk_hash_length bytes; the digest is finished afterwards.
    void final(uint8_t* out);

private:
    struct state;
    pk_hash kind_;
    state* s_;
};

// One-shot digest into out (pk_hash_length bytes).
void pk_digest_of(pk_hash h, const void* data, size_t len, uint8_t* out);

}  // namespace kv
