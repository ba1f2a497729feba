// AES (FIPS 197) with 128, 192 and 256-bit keys, in CBC and SDCTR mode.
//
// aes_setup builds both key schedules (the decryption one for the equivalent
// inverse cipher) and picks the block routines for the key size. The IV or
// counter is held as four words, most significant first, and carries over
// from call to call. Lengths must be multiples of 16 (checked; aborts).
//
// Where the CPU has AES instructions (crypto/cpu_accel.h) aes_setup marks the
// context for them and the modes below run on them, from the same schedules;
// the output is the same either way.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

struct aes_ctx;
using aes_block_fn = void (*)(uint32_t block[4], const aes_ctx& ctx);

struct aes_ctx {
    uint32_t keysched[15 * 4];
    uint32_t invkeysched[15 * 4];
    aes_block_fn encrypt;
    aes_block_fn decrypt;
    uint32_t iv[4];
    int nb;                    // words per block: 4
    int nr;                    // rounds: 10, 12 or 14
    bool accel;                // the AES instructions do the rounds
};

// blocklen must be 16; keylen 16, 24 or 32.
void aes_setup(aes_ctx& ctx, int blocklen, const uint8_t* key, int keylen);
void aes_setiv(aes_ctx& ctx, const uint8_t iv[16]);
// Clears the schedules.
void aes_free(aes_ctx& ctx);

void aes_encrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx);
void aes_decrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx);
void aes_sdctr(uint8_t* blk, size_t len, aes_ctx& ctx);
// One block in place, no chaining (for tests and ECB vectors).
void aes_encrypt_block(aes_ctx& ctx, uint8_t blk[16]);
void aes_decrypt_block(aes_ctx& ctx, uint8_t blk[16]);

// AES-256-CBC with an all-zero IV, a fresh one on every call: the cipher of
// encrypted key files. len a multiple of 16.
void aes256_encrypt_key_blob(const uint8_t key[32], uint8_t* blk, size_t len);
void aes256_decrypt_key_blob(const uint8_t key[32], uint8_t* blk, size_t len);

}  // namespace kv
