// Shared by the RSA files: the EMSA-PKCS1-v1_5 signature primitives.
#pragma once
#include "crypto/pk_digest.h"
#include "crypto/rsa.h"

namespace kv {

// A non-zero modulus of at most pk_max_key_bits and an exponent no longer
// than it.
bool rsa_public_sizes_ok(const_bignum n, const_bignum e);

// The accepted blinding number r (0 < r < n) of rsa_private_op.
bignum rsa_blinding_factor(const_bignum input, const rsa_key* key);

// S = EM^d mod n for the given digest; nullptr when the key cannot sign or
// its modulus is too short for the encoding.
bignum rsa_pkcs1_sign(const rsa_key* key, pk_hash hash, const uint8_t* data, size_t len);
// s^e mod n must be the encoding of the data's digest (s reduced mod n).
bool rsa_pkcs1_verify(const rsa_key* key, pk_hash hash, const_bignum s, const uint8_t* data, size_t len);

}  // namespace kv
