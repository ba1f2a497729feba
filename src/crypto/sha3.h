// SHA-3 and SHAKE (FIPS 202) on Keccak-f[1600]: the hashes and the
// extendable-output functions ML-KEM is built from. A sponge absorbs any
// number of updates, is finished once, then squeezes any number of bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

struct keccak_sponge {
    uint64_t a[25];
    size_t rate;      // bytes per block: 168 (SHAKE128), 136 (SHA3-256, SHAKE256), 72 (SHA3-512)
    size_t pos;       // bytes absorbed into, or squeezed from, the current block
    uint8_t suffix;   // 0x06 for SHA-3, 0x1f for SHAKE
    bool squeezing;
};

void keccak_init(keccak_sponge& s, size_t rate, uint8_t suffix);
void keccak_absorb(keccak_sponge& s, const void* data, size_t len);
void keccak_squeeze(keccak_sponge& s, uint8_t* out, size_t len);  // finishes absorbing on first call
void keccak_wipe(keccak_sponge& s);

inline void shake128_init(keccak_sponge& s) { keccak_init(s, 168, 0x1f); }
inline void shake256_init(keccak_sponge& s) { keccak_init(s, 136, 0x1f); }

void sha3_256(const void* data, size_t len, uint8_t out[32]);
void sha3_512(const void* data, size_t len, uint8_t out[64]);
void shake256(const void* data, size_t len, uint8_t* out, size_t outlen);

}  // namespace kv
