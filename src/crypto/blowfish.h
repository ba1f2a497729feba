// Blowfish (16 rounds, as published by its designer) in CBC and SDCTR mode.
//
// "msb" routines read each 8-byte block as two big-endian halves (SSH-2);
// "lsb" routines as two little-endian halves (the SSH-1 session cipher), with
// the same chaining. The IV or counter carries over from call to call.
// Lengths must be multiples of 8 (checked; aborts).
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

struct blowfish_ctx {
    uint32_t s0[256], s1[256], s2[256], s3[256];
    uint32_t p[18];
    uint32_t iv0, iv1;               // high word first
};

// 1 to 56 key bytes (longer keys are accepted and cycle like any other).
void blowfish_setkey(blowfish_ctx& ctx, const uint8_t* key, size_t keybytes);
void blowfish_setiv(blowfish_ctx& ctx, const uint8_t iv[8]);  // big-endian halves
void blowfish_encrypt_block(const blowfish_ctx& ctx, uint8_t blk[8]);  // msb order
void blowfish_decrypt_block(const blowfish_ctx& ctx, uint8_t blk[8]);

// The expensive key schedule bcrypt uses: the initial state, then key and
// salt (or key alone) mixed in as big-endian words, each cycled as needed.
void blowfish_initstate(blowfish_ctx& ctx);
void blowfish_expandstate(blowfish_ctx& ctx, const uint8_t* salt, size_t saltbytes, const uint8_t* key,
                          size_t keybytes);
void blowfish_expand0state(blowfish_ctx& ctx, const uint8_t* key, size_t keybytes);
// Encrypts n 64-bit blocks given as pairs of words, no chaining.
void blowfish_encrypt_words(const blowfish_ctx& ctx, uint32_t* words, size_t nblocks);

void blowfish_msb_encrypt_cbc(uint8_t* blk, size_t len, blowfish_ctx& ctx);
void blowfish_msb_decrypt_cbc(uint8_t* blk, size_t len, blowfish_ctx& ctx);
void blowfish_msb_sdctr(uint8_t* blk, size_t len, blowfish_ctx& ctx);
void blowfish_lsb_encrypt_cbc(uint8_t* blk, size_t len, blowfish_ctx& ctx);
void blowfish_lsb_decrypt_cbc(uint8_t* blk, size_t len, blowfish_ctx& ctx);

}  // namespace kv
