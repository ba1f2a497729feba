// RSA keys: SSH-2 signatures ("ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"),
// the SSH-1 key forms and session-key encryption.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bignum.h"

struct entropy_pool;  // crypto/random_pool.h

namespace kv {

struct rsa_key {
    int32_t bits = 0;     // modulus bits (SSH-1 readers only)
    int32_t bytes = 0;    // modulus bytes (SSH-1 readers only)
    bignum modulus = nullptr;
    bignum exponent = nullptr;
    bignum private_exponent = nullptr;
    bignum p = nullptr;
    bignum q = nullptr;
    bignum iqmp = nullptr;  // q^-1 mod p
    std::optional<std::string> comment;

    rsa_key() = default;
    rsa_key(const rsa_key&) = delete;
    rsa_key& operator=(const rsa_key&) = delete;
    ~rsa_key();
};

// Wipes and frees every number and the comment; the record stays usable.
void rsa_free_key(rsa_key* key);

// input^d mod n with deterministic blinding; nullptr without a private
// exponent or on a malformed key.
bignum rsa_private_op(const_bignum input, const rsa_key* key);

// PKCS #1 v1.5 type 2 encryption in place: data of len bytes at the start of
// a buffer of at least key->bytes bytes; the buffer then holds key->bytes
// bytes of ciphertext. Returns false when key->bytes < len + 4.
[[nodiscard]] bool rsa_ssh1_encrypt(entropy_pool* pool, uint8_t* buf, size_t len, const rsa_key* key);

// p*q = n, e*d = 1 mod p-1 and mod q-1, p > q, iqmp*q = 1 mod p.
[[nodiscard]] bool rsa_check_key(const rsa_key* key);

// 32-bit bit count, then two SSH-1 integers: exponent first (order 0) or
// modulus first (order 1). Returns the bytes used or -1.
[[nodiscard]] int rsa_read_ssh1_public(const uint8_t* data, size_t len, rsa_key* key, int order);
// One SSH-1 integer into private_exponent; bytes used or -1.
[[nodiscard]] int rsa_read_ssh1_private(const uint8_t* data, size_t len, rsa_key* key);
// 32-bit bit count of n, then e and n as SSH-1 integers.
std::vector<uint8_t> rsa_ssh1_public_blob(const rsa_key* key);
// "<bits> xx:xx:...[ comment]" cut to the buffer (always terminated when
// size > 0).
void rsa_ssh1_fingerprint(char* buf, size_t size, const rsa_key* key);

}  // namespace kv
