// bcrypt_pbkdf, the key derivation of OpenSSH's "openssh-key-v1" key files:
// a PBKDF2-like loop whose pseudo-random function is bcrypt's expensive
// Blowfish schedule over SHA-512 of the passphrase and of the salt.
//
// Output bytes are spread across the blocks (byte i of block b lands at
// i * stride + b), as OpenSSH does, so every block's work covers every part
// of the key. rounds must be at least 1 and keylen at most 1024; the caller
// checks both (returns false otherwise). Every intermediate is wiped.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr size_t bcrypt_pbkdf_max_key = 1024;

bool bcrypt_pbkdf(const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen, uint8_t* key,
                  size_t keylen, uint32_t rounds);

}  // namespace kv
