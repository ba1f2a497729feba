// ML-KEM-768 (FIPS 203), the KEM of the mlkem768x25519-sha256 key exchange:
// key generation and decapsulation for the client, encapsulation for tests
// and a server; the deterministic inner forms take their seeds directly.
//
// The secret key, the message and everything derived from them go through
// no secret-dependent branch or index: the NTT and the sampling of noise
// from the secret seed are fixed sequences, compression divides by a fixed
// multiplication, and the re-encryption check and the implicit rejection
// choose by mask. Decapsulation never fails.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr size_t mlkem768_public_key_len = 1184;
constexpr size_t mlkem768_secret_key_len = 2400;
constexpr size_t mlkem768_ciphertext_len = 1088;
constexpr size_t mlkem768_shared_len = 32;

// ML-KEM.KeyGen_internal(d, z).
void mlkem768_keypair_derand(uint8_t pk[mlkem768_public_key_len], uint8_t sk[mlkem768_secret_key_len],
                             const uint8_t d[32], const uint8_t z[32]);
// ML-KEM.Encaps_internal(ek, m). False when the public key's coefficients
// are not all below q (the modulus check of FIPS 203 section 7.2).
[[nodiscard]] bool mlkem768_encapsulate_derand(uint8_t ct[mlkem768_ciphertext_len],
                                               uint8_t key[mlkem768_shared_len],
                                               const uint8_t pk[mlkem768_public_key_len], const uint8_t m[32]);
void mlkem768_decapsulate(uint8_t key[mlkem768_shared_len], const uint8_t ct[mlkem768_ciphertext_len],
                          const uint8_t sk[mlkem768_secret_key_len]);

}  // namespace kv
