// BLAKE2b (RFC 7693): digests of 1 to 64 bytes, optionally keyed with up to
// 64 key bytes. The hash under Argon2's memory-hard key derivation.
//
// blake2b_init returns false for an output length outside 1..64 or a key
// longer than 64 bytes. The state holds key material when keyed: it is wiped
// by blake2b_final.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr size_t blake2b_max_out = 64, blake2b_block = 128;

struct blake2b_state {
    uint64_t h[8];
    uint64_t t[2];
    uint8_t buf[blake2b_block];
    size_t buflen;
    size_t outlen;
};

bool blake2b_init(blake2b_state& s, size_t outlen, const void* key = nullptr, size_t keylen = 0);
void blake2b_update(blake2b_state& s, const void* data, size_t len);
// Writes s.outlen bytes and wipes the state.
void blake2b_final(blake2b_state& s, uint8_t* out);

// One-shot unkeyed digest; false for an outlen outside 1..64.
bool blake2b_digest(const void* data, size_t len, uint8_t* out, size_t outlen);

}  // namespace kv
