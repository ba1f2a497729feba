// Arcfour: the RC4 key schedule and key stream generator.
#include "crypto/arcfour.h"

#include "crypto/check.h"

namespace kv {

void arcfour_setkey(arcfour_ctx& ctx, const uint8_t* key, size_t keybytes) {
    KV_CRYPTO_ASSERT(keybytes <= 256, "arcfour_setkey");
    KV_CRYPTO_ASSERT(keybytes > 0, "arcfour_setkey");
    for (int i = 0; i < 256; i++) ctx.s[i] = uint8_t(i);
    uint8_t j = 0;
    // k runs over the key and wraps to 0, so a 5-byte key is read 0, 1, 2, 3, 4, 0 and so on for
    // all 256 swaps.
    for (size_t i = 0, k = 0; i < 256; i++, k = (k + 1 == keybytes ? 0 : k + 1)) {
        j = uint8_t(j + ctx.s[i] + key[k]);
        uint8_t t = ctx.s[i];
        ctx.s[i] = ctx.s[j];
        ctx.s[j] = t;
    }
    ctx.i = ctx.j = 0;
}

void arcfour_block(arcfour_ctx& ctx, uint8_t* blk, size_t len) {
    uint8_t i = ctx.i, j = ctx.j;
    uint8_t* s = ctx.s;
    for (size_t n = 0; n < len; n++) {
        i = uint8_t(i + 1);
        uint8_t si = s[i];
        j = uint8_t(j + si);
        uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        // The index wraps at eight bits: 200 + 100 picks s[44]. Both indices persist in ctx, so
        // splitting data over several calls continues one key stream.
        blk[n] ^= s[uint8_t(si + sj)];
    }
    ctx.i = i;
    ctx.j = j;
}

}  // namespace kv
