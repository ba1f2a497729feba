// Argon2 (RFC 9106, version 0x13): the memory-hard password hash in its three
// forms, Argon2d (data-dependent addressing), Argon2i (data-independent) and
// Argon2id (Argon2i for the first half pass, then Argon2d), on BLAKE2b.
//
// memory_kib is the memory in 1 KiB blocks (at least 8 per lane; rounded down
// to a multiple of 4 lanes' worth), passes at least 1, lanes 1 to 2^24 - 1,
// the output at least 4 bytes. Lanes are computed one after another, which
// gives the same result as running them in parallel. Returns false for
// parameters outside these ranges or when the memory cannot be had. Every
// block, the pre-hash and the intermediate digests are wiped.
//
// The function accepts any memory a caller asks for: a reader of parameters
// from a file checks them against argon2_limits first.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

enum class argon2_type : uint32_t { d = 0, i = 1, id = 2 };

struct argon2_input {
    const uint8_t* pass = nullptr;
    size_t passlen = 0;
    const uint8_t* salt = nullptr;
    size_t saltlen = 0;
    const uint8_t* secret = nullptr;  // K, optional
    size_t secretlen = 0;
    const uint8_t* ad = nullptr;      // X, optional
    size_t adlen = 0;
};

bool argon2(argon2_type type, uint32_t memory_kib, uint32_t passes, uint32_t lanes, const argon2_input& in,
            uint8_t* out, size_t outlen);

// What a key file may ask of us: beyond these a file is refused before any
// memory is taken. 256 MiB, and no more than 8 GiB of blocks over all passes.
struct argon2_limits {
    static constexpr uint32_t max_memory_kib = 256 * 1024;
    static constexpr uint32_t max_lanes = 64;
    static constexpr uint64_t max_work_kib = uint64_t(8) << 20;  // memory_kib * passes
};

// Variable-length BLAKE2b, H' of RFC 9106 section 3.3; outlen at least 1.
void blake2b_long(const uint8_t* in, size_t inlen, uint8_t* out, size_t outlen);

}  // namespace kv
