// Arcfour (the RC4 key schedule and generator). The SSH records drop the
// first 1536 bytes of key stream at setkey (RFC 4345); the raw functions here
// do not.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

struct arcfour_ctx {
    uint8_t i, j;
    uint8_t s[256];
};

// 1 to 256 key bytes (checked; aborts otherwise).
void arcfour_setkey(arcfour_ctx& ctx, const uint8_t* key, size_t keybytes);
// XORs the key stream into blk; encryption and decryption are the same.
void arcfour_block(arcfour_ctx& ctx, uint8_t* blk, size_t len);

}  // namespace kv
