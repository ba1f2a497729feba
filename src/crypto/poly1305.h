// Poly1305 (RFC 8439 section 2.5): the one-time authenticator over a 32-byte
// key (r, clamped, then s). Arithmetic modulo 2^130 - 5 on 44-bit limbs, with
// no branch or index on the key, the data or the accumulator. Contexts hold
// key material: wipe them (final does).
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

struct poly1305_ctx {
    uint64_t r[3], r2[3], h[3], pad[2];  // r2 = r^2 mod p, for two blocks at a time
    uint8_t buf[16];
    size_t buffered;
};

void poly1305_init(poly1305_ctx& ctx, const uint8_t key[32]);
void poly1305_update(poly1305_ctx& ctx, const uint8_t* data, size_t len);
// Writes the tag and wipes the context.
void poly1305_final(poly1305_ctx& ctx, uint8_t tag[16]);
void poly1305_mac(const uint8_t key[32], const uint8_t* data, size_t len, uint8_t tag[16]);

// 1 when the n bytes are equal; the time depends on n only.
int ct_equal(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace kv
