// Scalars modulo the Ed25519 group order
// L = 2^252 + 27742317777372353535851937790883648493 (RFC 8032).
//
// Scalars are 32 little-endian bytes. Reduction is Barrett's (HAC 14.42)
// with fixed loop counts and masked subtractions: constant time, since the
// signer's nonce and secret scalar pass through here.
#pragma once
#include <cstdint>

namespace kv {

// out = in mod L for a 64-byte little-endian number (a SHA-512 digest).
void sc_reduce64(uint8_t out[32], const uint8_t in[64]);
// out = (a * b + c) mod L; a, b, c below 2^256.
void sc_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]);
// True when s < L, the only form a signature's S may take. Not constant time
// (S is public).
bool sc_is_canonical(const uint8_t s[32]);

}  // namespace kv
