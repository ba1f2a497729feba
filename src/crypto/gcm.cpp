// AES-GCM on the AES counter mode of aes.h and GHASH.
#include "crypto/gcm.h"

#include <cstring>

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/ct.h"
#include "crypto/poly1305.h"

namespace kv {

namespace {

// Encrypts or decrypts a buffer in place in counter mode and authenticates it together with
// additional data. Sealing and opening both derive a 16-byte starting block j0 from the IV: 12
// bytes are used directly with a final word of 1, and other lengths are hashed with their bit
// count. The key stream starts one past j0, because j0 itself is kept to mask the tag. gcm_setkey
// must run first, as the later steps use both the AES key and the hash key it stores.
void pre_counter(gcm_ctx& c, const uint8_t* iv, size_t ivlen, uint8_t j0[16]) {
    if (ivlen == 12) {
        std::memcpy(j0, iv, 12);
        put_u32_be(j0 + 12, 1);
        return;
    }
    ghash_state st;
    ghash_start(st);
    ghash_update(st, c.gh, iv, ivlen);
    ghash_pad(st, c.gh);
    uint8_t lens[16] = {};
    put_u64_be(lens + 8, uint64_t(ivlen) * 8);
    ghash_update(st, c.gh, lens, 16);
    ghash_result(st, j0);
}

// CTR from inc32(j0); the low word wraps on its own (inc32), so a run that
// would carry into the upper words is split there.
void ctr(gcm_ctx& c, const uint8_t j0[16], uint8_t* data, size_t len) {
    uint8_t cb[16];
    std::memcpy(cb, j0, 16);
    uint32_t low = get_u32_be(cb + 12) + 1;
    while (len) {
        put_u32_be(cb + 12, low);
        aes_setiv(c.aes, cb);
        // With low at 0xffffffff this is 1, so one block is processed, low becomes 0 and the next
        // pass reloads the counter with its upper 12 bytes unchanged.
        uint64_t until_wrap = (uint64_t(1) << 32) - low;
        size_t blocks = (len + 15) / 16;
        if (blocks > until_wrap) blocks = size_t(until_wrap);
        // For len 40, blocks is 3 but 48 exceeds 40, so 32 bytes go through here and 8 are left
        // for the tail.
        size_t whole = blocks * 16 <= len ? blocks * 16 : (len & ~size_t(15));
        if (whole) aes_sdctr(data, whole, c.aes);
        data += whole;
        len -= whole;
        low += uint32_t(whole / 16);
        if (len && len < 16) {
            // The cipher is given a full block, so the remainder is processed in a padded copy and
            // only len bytes are copied back.
            uint8_t tail[16] = {};
            std::memcpy(tail, data, len);
            put_u32_be(cb + 12, low);
            aes_setiv(c.aes, cb);
            aes_sdctr(tail, 16, c.aes);
            std::memcpy(data, tail, len);
            smemclr(tail, sizeof tail);
            len = 0;
        }
    }
    smemclr(cb, sizeof cb);
}

void tag_of(gcm_ctx& c, const uint8_t j0[16], const uint8_t* aad, size_t aadlen, const uint8_t* ct,
            size_t len, uint8_t out[16]) {
    ghash_state st;
    ghash_start(st);
    ghash_update(st, c.gh, aad, aadlen);
    ghash_pad(st, c.gh);
    ghash_update(st, c.gh, ct, len);
    ghash_pad(st, c.gh);
    uint8_t lens[16];
    // Lengths are hashed in bits: 20 bytes of additional data are entered as 160.
    put_u64_be(lens, uint64_t(aadlen) * 8);
    put_u64_be(lens + 8, uint64_t(len) * 8);
    ghash_update(st, c.gh, lens, 16);
    ghash_result(st, out);
    uint8_t ek[16];
    std::memcpy(ek, j0, 16);
    aes_encrypt_block(c.aes, ek);
    for (int i = 0; i < 16; i++) out[i] ^= ek[i];
    smemclr(ek, sizeof ek);
    smemclr(&st, sizeof st);
}

}  // namespace

void gcm_setkey(gcm_ctx& c, const uint8_t* key, int keylen) {
    aes_setup(c.aes, 16, key, keylen);
    // The hash key is the encryption of the all-zero block, so aes_setup has to come first.
    uint8_t h[16] = {};
    aes_encrypt_block(c.aes, h);
    ghash_setkey(c.gh, h);
    smemclr(h, sizeof h);
}

void gcm_seal(gcm_ctx& c, const uint8_t* iv, size_t ivlen, const uint8_t* aad, size_t aadlen, uint8_t* data,
              size_t len, uint8_t* tag, size_t taglen) {
    uint8_t j0[16], full[16];
    pre_counter(c, iv, ivlen, j0);
    // Encryption precedes the tag because the tag covers ciphertext; gcm_open hashes before
    // decrypting for the same reason.
    ctr(c, j0, data, len);
    tag_of(c, j0, aad, aadlen, data, len, full);
    std::memcpy(tag, full, taglen);
    smemclr(full, sizeof full);
}

bool gcm_open(gcm_ctx& c, const uint8_t* iv, size_t ivlen, const uint8_t* aad, size_t aadlen, uint8_t* data,
              size_t len, const uint8_t* tag, size_t taglen) {
    uint8_t j0[16], full[16];
    pre_counter(c, iv, ivlen, j0);
    tag_of(c, j0, aad, aadlen, data, len, full);
    // The length test comes first so that ct_equal is not asked to compare past the 16 bytes of
    // full.
    bool ok = taglen <= 16 && ct_public_value(ct_equal(full, tag, taglen)) != 0;  // the verdict is public
    smemclr(full, sizeof full);
    if (ok) ctr(c, j0, data, len);
    return ok;
}

}  // namespace kv
