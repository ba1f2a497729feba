// Ed25519 signatures (RFC 8032 section 5.1), the pure form without context.
//
// A private key is its 32-byte seed; the public key is 32 bytes, a
// signature 64 (R || S). Signing is deterministic and constant time in the
// seed and the nonce. Verification rejects a non-canonical S (S >= L) or R,
// a public key that is not a point, and checks [S]B = R + [k]A exactly
// (cofactorless, as OpenSSH and OpenSSL do).
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr size_t ed25519_seed_len = 32, ed25519_public_len = 32, ed25519_sig_len = 64;

void ed25519_public_from_seed(uint8_t pub[32], const uint8_t seed[32]);
// pub must be the seed's public key (the caller checked it when it loaded
// the key): it enters the signature as given.
void ed25519_sign(uint8_t sig[64], const uint8_t seed[32], const uint8_t pub[32], const uint8_t* msg,
                  size_t len);
[[nodiscard]] bool ed25519_verify(const uint8_t sig[64], const uint8_t pub[32], const uint8_t* msg,
                                  size_t len);

}  // namespace kv
