// CBC and SDCTR over 64-bit block ciphers (DES, triple DES, Blowfish), the
// block given as two 32-bit words and read in either byte order. Internal to
// the crypto library.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv::block64 {

using load_fn = uint32_t (*)(const uint8_t*);
using store_fn = void (*)(uint8_t*, uint32_t);

template <load_fn Get, store_fn Put, class Block>
void cbc_encrypt(uint8_t* blk, size_t len, uint32_t& iv0, uint32_t& iv1, Block&& encrypt) {
    uint32_t a = iv0, b = iv1;
    for (; len; len -= 8, blk += 8) {
        a ^= Get(blk);
        b ^= Get(blk + 4);
        encrypt(a, b);
        Put(blk, a);
        Put(blk + 4, b);
    }
    iv0 = a;
    iv1 = b;
}

template <load_fn Get, store_fn Put, class Block>
void cbc_decrypt(uint8_t* blk, size_t len, uint32_t& iv0, uint32_t& iv1, Block&& decrypt) {
    uint32_t a = iv0, b = iv1;
    for (; len; len -= 8, blk += 8) {
        uint32_t c0 = Get(blk), c1 = Get(blk + 4), x0 = c0, x1 = c1;
        decrypt(x0, x1);
        Put(blk, x0 ^ a);
        Put(blk + 4, x1 ^ b);
        a = c0;
        b = c1;
    }
    iv0 = a;
    iv1 = b;
}

// The counter is big-endian: the low word counts, the high word takes the carry.
template <load_fn Get, store_fn Put, class Block>
void sdctr(uint8_t* blk, size_t len, uint32_t& ctr0, uint32_t& ctr1, Block&& encrypt) {
    for (; len; len -= 8, blk += 8) {
        uint32_t k0 = ctr0, k1 = ctr1;
        encrypt(k0, k1);
        Put(blk, Get(blk) ^ k0);
        Put(blk + 4, Get(blk + 4) ^ k1);
        if (++ctr1 == 0) ctr0++;
    }
}

}  // namespace kv::block64
