// Compile-time view of each digest, so the hash_alg records and HMAC are
// written once for all of them. Internal to the crypto library.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/hash.h"

namespace kv::digest {

// These structs give each digest the same static names, so a template can take one as a type
// parameter and call it directly with no function pointers. block and len are in bytes, and final
// needs room for len bytes at out.
struct sha1 {
    using state = sha1_state;
    static constexpr size_t block = 64, len = 20;
    static void init(state& s) { sha1_init(s); }
    static void update(state& s, const void* p, size_t n) { sha1_update(s, p, n); }
    static void final(state& s, uint8_t* out) { sha1_final(s, out); }
};
struct sha256 {
    using state = sha256_state;
    static constexpr size_t block = 64, len = 32;
    static void init(state& s) { sha256_init(s); }
    static void update(state& s, const void* p, size_t n) { sha256_update(s, p, n); }
    static void final(state& s, uint8_t* out) { sha256_final(s, out); }
};
// The block is 128 bytes here, not 64, so code that pads a key to the block size has to take it
// from block.
struct sha512 {
    using state = sha512_state;
    static constexpr size_t block = 128, len = 64;
    static void init(state& s) { sha512_init(s); }
    static void update(state& s, const void* p, size_t n) { sha512_update(s, p, n); }
    static void final(state& s, uint8_t* out) { sha512_final(s, out); }
};
// SHA-384 runs SHA-512's update on the same state; its own init and final make the difference,
// with 48 bytes of output instead of 64.
struct sha384 {
    using state = sha512_state;
    static constexpr size_t block = 128, len = 48;
    static void init(state& s) { sha384_init(s); }
    static void update(state& s, const void* p, size_t n) { sha512_update(s, p, n); }
    static void final(state& s, uint8_t* out) { sha384_final(s, out); }
};
struct md5 {
    using state = md5_state;
    static constexpr size_t block = 64, len = 16;
    static void init(state& s) { md5_init(s); }
    static void update(state& s, const void* p, size_t n) { md5_update(s, p, n); }
    static void final(state& s, uint8_t* out) { md5_final(s, out); }
};

}  // namespace kv::digest
