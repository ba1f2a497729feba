// AES-GCM (NIST SP 800-38D): CTR encryption with inc32 counters and a GHASH
// tag over the additional data and the ciphertext. Any IV length (96 bits is
// the fast case), tags up to 16 bytes. gcm_open checks the tag in constant
// time before it decrypts anything; on a mismatch the data is untouched.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/ghash.h"

namespace kv {

struct gcm_ctx {
    aes_ctx aes;
    ghash_key gh;
};

// keylen 16, 24 or 32.
void gcm_setkey(gcm_ctx& ctx, const uint8_t* key, int keylen);
void gcm_seal(gcm_ctx& ctx, const uint8_t* iv, size_t ivlen, const uint8_t* aad, size_t aadlen,
              uint8_t* data, size_t len, uint8_t* tag, size_t taglen);
bool gcm_open(gcm_ctx& ctx, const uint8_t* iv, size_t ivlen, const uint8_t* aad, size_t aadlen,
              uint8_t* data, size_t len, const uint8_t* tag, size_t taglen);

}  // namespace kv
