// DES (FIPS 46-3) and triple DES, in CBC and SDCTR mode.
//
// Keys and blocks are read big-endian; parity bits are ignored. Setting a key
// zeroes that context's IV. Triple DES EDE ("3des-cbc", "3des-ctr", PEM keys)
// runs E(K1) D(K2) E(K3) on each block under one outer IV, kept in the first
// context. The SSH-1 three-pass form runs whole-buffer CBC passes instead,
// each with its own IV. Lengths must be multiples of 8 (checked; aborts).
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

struct des_ctx {
    uint32_t k0246[16], k1357[16];   // round subkeys, two words per round
    uint32_t iv0, iv1;               // IV or counter, high word first
};

// Triple DES: K1, K2, K3 in key order.
struct des3_ctx {
    des_ctx k[3];
};

// 8 key bytes.
void des_setkey(des_ctx& ctx, const uint8_t key[8]);
void des_setiv(des_ctx& ctx, const uint8_t iv[8]);
void des_encrypt_block(const des_ctx& ctx, uint8_t blk[8]);
void des_decrypt_block(const des_ctx& ctx, uint8_t blk[8]);

void des_cbc_encrypt(uint8_t* blk, size_t len, des_ctx& ctx);
void des_cbc_decrypt(uint8_t* blk, size_t len, des_ctx& ctx);

// ctx[0..2] keyed with K1, K2, K3; one IV in ctx[0].
void des_cbc3_encrypt(uint8_t* blk, size_t len, des_ctx ctx[3]);
void des_cbc3_decrypt(uint8_t* blk, size_t len, des_ctx ctx[3]);
void des_sdctr3(uint8_t* blk, size_t len, des_ctx ctx[3]);

// Three-pass form: CBC-encrypt K1, CBC-decrypt K2, CBC-encrypt K3, each with
// the IV of its own context (and the reverse to decrypt).
void des_3cbc_encrypt(uint8_t* blk, size_t len, des_ctx ctx[3]);
void des_3cbc_decrypt(uint8_t* blk, size_t len, des_ctx ctx[3]);

// SSH-1 key files: three-pass form with K1 = key 0..7, K2 = key 8..15, K3 = K1,
// all IVs zero (a 16-byte MD5 digest is the whole key).
void des3_encrypt_ssh1_key(const uint8_t key[16], uint8_t* blk, size_t len);
void des3_decrypt_ssh1_key(const uint8_t key[16], uint8_t* blk, size_t len);
// PEM "DES-EDE3-CBC": EDE with one outer CBC.
void des3_encrypt_pem(const uint8_t key[24], const uint8_t iv[8], uint8_t* blk, size_t len);
void des3_decrypt_pem(const uint8_t key[24], const uint8_t iv[8], uint8_t* blk, size_t len);

}  // namespace kv
