// X25519 (RFC 7748): Diffie-Hellman on Curve25519 over u-coordinates.
//
// Scalars are 32 bytes and are clamped here (bits 0-2 and 255 cleared, bit
// 254 set), so any 32 random bytes make a private key. The ladder runs the
// same steps for every scalar and point: constant time in both. u-coordinates
// are 32 little-endian bytes; the top bit is ignored and non-canonical values
// are reduced, as RFC 7748 asks.
#pragma once
#include <cstdint>

namespace kv {

constexpr int x25519_len = 32;

// out = scalar * u. False when out is all zero (u of small order): the
// caller must refuse the exchange (RFC 7748 section 6.1, RFC 8731).
[[nodiscard]] bool x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);
// out = scalar * 9, the public key of a private scalar.
void x25519_base(uint8_t out[32], const uint8_t scalar[32]);

}  // namespace kv
