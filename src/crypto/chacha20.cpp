// ChaCha20, the portable block function and the dispatch to the vector path.
#include "crypto/chacha20.h"

#include "common/bytes.h"
#include "common/wipe.h"
#include "crypto/accel_x86.h"
#include "crypto/cpu_accel.h"

namespace kv {

namespace {

// n must be 1 to 31, since a shift by 32 is undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b; d ^= a; d = rotl(d, 16);
    c += d; b ^= c; b = rotl(b, 12);
    a += b; d ^= a; d = rotl(d, 8);
    c += d; b ^= c; b = rotl(b, 7);
}

void initial_state(uint32_t s[16], const chacha20_key& key, const uint8_t cn[16]) {
    s[0] = 0x61707865; s[1] = 0x3320646e; s[2] = 0x79622d32; s[3] = 0x6b206574;
    for (int i = 0; i < 8; i++) s[4 + i] = key.k[i];
    for (int i = 0; i < 4; i++) s[12 + i] = get_u32_le(cn + 4 * i);
}

// Ten passes of four column and four diagonal quarter rounds make the 20 rounds. Adding the input
// words back keeps the permutation from being run backwards from the output.
void block_words(const uint32_t in[16], uint8_t out[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = in[i];
    for (int r = 0; r < 10; r++) {
        quarter(x[0], x[4], x[8], x[12]);
        quarter(x[1], x[5], x[9], x[13]);
        quarter(x[2], x[6], x[10], x[14]);
        quarter(x[3], x[7], x[11], x[15]);
        quarter(x[0], x[5], x[10], x[15]);
        quarter(x[1], x[6], x[11], x[12]);
        quarter(x[2], x[7], x[8], x[13]);
        quarter(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; i++) put_u32_le(out + 4 * i, x[i] + in[i]);
    // Output minus x gives back the input words, key included, so x is wiped.
    smemclr(x, sizeof x);
}

}  // namespace

void chacha20_setkey(chacha20_key& key, const uint8_t bytes[32]) {
    for (int i = 0; i < 8; i++) key.k[i] = get_u32_le(bytes + 4 * i);
}

// counter_nonce is only read; the caller moves the counter on.
void chacha20_block(const chacha20_key& key, const uint8_t counter_nonce[16], uint8_t out[64]) {
    uint32_t s[16];
    initial_state(s, key, counter_nonce);
    block_words(s, out);
    smemclr(s, sizeof s);
}

void chacha20_xor(const chacha20_key& key, uint8_t counter_nonce[16], uint8_t* data, size_t len) {
    uint32_t s[16];
    initial_state(s, key, counter_nonce);
#if defined(__x86_64__)
    // The vector path takes whole 512-byte groups and advances s[12] itself. Of 1300 bytes it does
    // 1024, and the loop below does 276 in five blocks, moving the counter by 21 in all.
    if (len >= 512 && crypto_accel_active().chacha) {
        size_t done = x86::avx2_chacha20_xor(s, data, len & ~size_t(511));
        data += done;
        len -= done;
    }
#endif
    uint8_t ks[64];
    while (len) {
        block_words(s, ks);
        // The unused tail of a short last block is dropped, so a stream split over several calls
        // must be cut at multiples of 64.
        size_t n = len < 64 ? len : 64;
        for (size_t i = 0; i < n; i++) data[i] ^= ks[i];
        data += n;
        len -= n;
        s[12]++;
    }
    put_u32_le(counter_nonce, s[12]);
    smemclr(ks, sizeof ks);
    smemclr(s, sizeof s);
}

}  // namespace kv
