// Block buffering and padding shared by the Merkle-Damgard digests (SHA-1,
// SHA-256, SHA-512, MD5). Internal to the crypto library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv::md {

// Feeds len bytes through a B-byte block buffer. compress(p, n) takes n
// whole blocks: the run of whole blocks in the input goes in one call,
// straight from it, so a fast compressor keeps its state in registers.
template <size_t B, class Compress>
inline void absorb(uint8_t (&block)[B], uint32_t& blkused, const uint8_t* p, size_t len,
                   Compress&& compress) {
    if (len == 0) return;  // p may then be null (an empty vector's data())
    if (blkused) {
        size_t take = B - blkused < len ? B - blkused : len;
        std::memcpy(block + blkused, p, take);
        blkused += uint32_t(take);
        p += take;
        len -= take;
        if (blkused < B) return;
        compress(block, 1);
        blkused = 0;
    }
    if (len >= B) compress(p, len / B);
    p += len / B * B;
    len %= B;
    if (len) std::memcpy(block, p, len);
    blkused = uint32_t(len);
}

// 0x80, zeros, then the lensize-byte length field at the end of the last block.
template <size_t B, class Compress>
inline void pad(uint8_t (&block)[B], uint32_t blkused, const uint8_t* lenfield, size_t lensize,
                Compress&& compress) {
    block[blkused++] = 0x80;
    if (blkused > B - lensize) {
        std::memset(block + blkused, 0, B - blkused);
        compress(block, 1);
        blkused = 0;
    }
    std::memset(block + blkused, 0, B - lensize - blkused);
    std::memcpy(block + B - lensize, lenfield, lensize);
    compress(block, 1);
}

// Adapts a one-block compressor to the (p, n) form above.
template <size_t B, class One>
inline auto each_block(One&& one) {
    return [&one](const uint8_t* p, size_t n) {
        for (; n; n--, p += B) one(p);
    };
}

// 64-bit byte count kept as two 32-bit halves.
inline void add_length(uint32_t& hi, uint32_t& lo, size_t len) {
    uint64_t total = ((uint64_t(hi) << 32) | lo) + uint64_t(len);
    hi = uint32_t(total >> 32);
    lo = uint32_t(total);
}

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t ror64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace kv::md
