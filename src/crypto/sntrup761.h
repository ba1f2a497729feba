// Streamlined NTRU Prime sntrup761 (p = 761, q = 4591, w = 286), the KEM of
// the sntrup761x25519-sha512 key exchange: key generation and decapsulation
// for the client, encapsulation for tests and a server.
//
// Everything that touches the private key, the input r or the session key
// runs in constant time: inversions by a fixed number of divsteps, weight
// checks and the re-encryption comparison by masks, the implicit rejection
// by a masked choice of rho. Decapsulation never fails: a bad ciphertext
// gives a pseudo-random key that the peer cannot know.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr size_t sntrup761_public_key_len = 1158;
constexpr size_t sntrup761_secret_key_len = 1763;
constexpr size_t sntrup761_ciphertext_len = 1039;
constexpr size_t sntrup761_shared_len = 32;

// Fills n random bytes; the KEM takes all its randomness through this.
using sntrup761_random_fn = void (*)(void* ctx, uint8_t* out, size_t n);

void sntrup761_keypair(uint8_t pk[sntrup761_public_key_len], uint8_t sk[sntrup761_secret_key_len],
                       sntrup761_random_fn random, void* random_ctx);
void sntrup761_encapsulate(uint8_t ct[sntrup761_ciphertext_len], uint8_t key[sntrup761_shared_len],
                           const uint8_t pk[sntrup761_public_key_len], sntrup761_random_fn random,
                           void* random_ctx);
void sntrup761_decapsulate(uint8_t key[sntrup761_shared_len], const uint8_t ct[sntrup761_ciphertext_len],
                           const uint8_t sk[sntrup761_secret_key_len]);

}  // namespace kv
