// ChaCha20 (RFC 8439 section 2.4): the key stream XORed over data.
//
// The 16 input bytes after the key are the counter word and the nonce as RFC
// 8439 lays them out (block counter in bytes 0..3, little-endian, then the
// 96-bit nonce). OpenSSH's 64-bit-nonce form is the same state with a zero
// high counter word: put the counter in bytes 0..3, zeros in 4..7 and the
// nonce in 8..15. Only the low counter word advances; a call may not cross
// 2^32 blocks. Where the CPU has AVX2 (crypto/cpu_accel.h), several blocks
// are made at once; the bytes are the same either way.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

struct chacha20_key {
    uint32_t k[8];
};

void chacha20_setkey(chacha20_key& key, const uint8_t bytes[32]);
// XORs len bytes of key stream into data, starting at the block named by
// counter_nonce (updated past the blocks used, whole blocks only).
void chacha20_xor(const chacha20_key& key, uint8_t counter_nonce[16], uint8_t* data, size_t len);
// One 64-byte key stream block, for the Poly1305 key and tests.
void chacha20_block(const chacha20_key& key, const uint8_t counter_nonce[16], uint8_t out[64]);

}  // namespace kv
