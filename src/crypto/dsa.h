// DSA keys ("ssh-dss"): 160-bit q, SHA-1, deterministic k.
#pragma once
#include "crypto/bignum.h"

namespace kv {

struct dss_key {
    bignum p = nullptr;
    bignum q = nullptr;
    bignum g = nullptr;
    bignum y = nullptr;
    bignum x = nullptr;  // private value, or nullptr

    dss_key() = default;
    dss_key(const dss_key&) = delete;
    dss_key& operator=(const dss_key&) = delete;
    ~dss_key();
};

// Wipes and frees every number; the record stays usable.
void dss_free_key(dss_key* key);

// The nonce as signing raises g to it: k + q or k + 2q, whichever has
// exactly bits(q) + 1 bits, chosen without a branch, so the exponent's
// length (which modpow shows) says nothing about k. Requires k < q and q
// at least 2^(bits(q) - 1) (true of any q by its bit count); nullptr when
// memory runs out.
bignum dss_fixed_length_exponent(const_bignum k, const_bignum q);

}  // namespace kv
