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

}  // namespace kv
