// The x86-64 routines on the AES and SHA instructions. Each lives in a file of
// its own, compiled for those instructions function by function, so nothing
// else in the build assumes more than generic x86-64; callers check
// crypto_accel_active() first. Internal to the crypto library.
#pragma once
#if defined(__x86_64__)
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"
#include "crypto/ghash.h"

namespace kv::x86 {

bool cpu_has_aesni();          // AES-NI and SSE4.1
bool cpu_has_sha();            // the SHA extensions and SSE4.1
bool cpu_has_clmul();          // PCLMULQDQ and SSE4.1
bool cpu_has_avx2();           // AVX2, with the OS saving the YMM registers
bool cpu_has_mulx_adx();       // BMI2 (MULX) and ADX (ADCX, ADOX)

// cpu_has_mulx_adx() unless the portable code is forced: read by every P-256
// field product, so kept where an inline load finds it.
extern std::atomic<bool> mulx_in_use;

// n whole blocks in place, no chaining.
void aesni_encrypt_blocks(const aes_ctx& ctx, uint8_t* blk, size_t n);
void aesni_decrypt_blocks(const aes_ctx& ctx, uint8_t* blk, size_t n);
// The modes of aes.h on ctx.rk / ctx.invrk; IV and counter in ctx.iv as there.
void aesni_encrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx);
void aesni_decrypt_cbc(uint8_t* blk, size_t len, aes_ctx& ctx);
void aesni_sdctr(uint8_t* blk, size_t len, aes_ctx& ctx);

// n 64-byte blocks of big-endian message into the chaining words.
void shani_sha1_blocks(uint32_t h[5], const uint8_t* p, size_t n);
void shani_sha256_blocks(uint32_t h[8], const uint8_t* p, size_t n);

// GHASH of n blocks from y with the powers H..H^4.
u128 clmul_ghash_blocks(u128 y, const u128 h[4], const uint8_t* p, size_t n);
// ChaCha20 over whole 512-byte runs (eight blocks) from the state s, s[12]
// advanced; returns the bytes done.
size_t avx2_chacha20_xor(uint32_t s[16], uint8_t* data, size_t len);
// Poly1305 over n whole blocks (n a positive multiple of 4) into h, five
// 26-bit limbs (a little over in h[1] and on return); rpow[k] is r^(k+1) in
// the same radix for k < 4 and rpow[4] is r^8, each limb a little over 2^26
// at most.
void avx2_poly1305_blocks(uint64_t h[5], const uint64_t rpow[5][5], const uint8_t* p, size_t n);

}  // namespace kv::x86
#endif
