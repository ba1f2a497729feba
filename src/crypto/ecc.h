// The NIST prime curves P-256, P-384 and P-521 (FIPS 186-4, SEC 1): ECDH and
// ECDSA with deterministic nonces (RFC 6979), as SSH uses them (RFC 5656).
//
// Scalars (private keys, r, s) are exactly `bytes` big-endian bytes. Points
// are the uncompressed SEC 1 form 04 || X || Y, each coordinate `bytes`
// bytes; no other form is accepted. Everything that touches a private key or
// a nonce runs in constant time: fixed-size limbs, no branch or table index
// on secret values. Secrets are wiped before returning.
#pragma once
#include <cstddef>
#include <cstdint>

struct entropy_pool;  // crypto/random_pool.h

namespace kv {

struct hash_alg;  // crypto/hash.h

struct ec_curve {
    const char* name;    // SSH curve identifier: "nistp256", "nistp384", "nistp521"
    int bits;            // 256, 384, 521 (both the prime and the group order)
    size_t bytes;        // 32, 48, 66
    size_t point_bytes;  // 1 + 2 * bytes
    const hash_alg* hash;  // SHA-256, SHA-384, SHA-512: the hash RFC 5656 ties to the curve

    // 0 < d < n.
    bool (*valid_scalar)(const uint8_t* d);
    // On the curve, coordinates below p, the uncompressed form of len bytes.
    // Every point is in the group (the curves have prime order), so this is
    // the whole check a peer's point needs.
    bool (*valid_point)(const uint8_t* pt, size_t len);
    // out (point_bytes) = d * G; false when d is out of range.
    bool (*public_point)(uint8_t* out, const uint8_t* d);
    // out (bytes) = X coordinate of d * peer; false when the peer's point is
    // not valid or d is out of range.
    bool (*shared_secret)(uint8_t* out, const uint8_t* d, const uint8_t* peer, size_t len);
    // ECDSA over a message digest of any length; the nonce comes from
    // HMAC-DRBG over nonce_hash (RFC 6979 section 3.2). r and s get `bytes`
    // bytes each. False when d is out of range or memory runs out.
    bool (*sign)(uint8_t* r, uint8_t* s, const uint8_t* d, const uint8_t* digest, size_t dlen,
                 const hash_alg* nonce_hash);
    // r and s as unsigned big-endian magnitudes of any length (leading zeros
    // allowed); false unless 0 < r, s < n and the signature holds.
    bool (*verify)(const uint8_t* pt, size_t ptlen, const uint8_t* r, size_t rlen, const uint8_t* s,
                   size_t slen, const uint8_t* digest, size_t dlen);
};

extern const ec_curve ec_p256;
extern const ec_curve ec_p384;
extern const ec_curve ec_p521;

// By SSH curve identifier; nullptr when unknown.
const ec_curve* ec_curve_by_name(const char* name, size_t len);

// A uniformly random private scalar from the pool (rejection sampling).
void ec_random_scalar(const ec_curve* curve, entropy_pool* pool, uint8_t* d);

}  // namespace kv
