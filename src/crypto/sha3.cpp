// Keccak-f[1600] as FIPS 202 section 3 defines it: theta, rho, pi, chi and
// iota on 25 lanes of 64 bits, 24 rounds; lanes are little-endian.
#include "crypto/sha3.h"

#include <cstring>

#include "common/wipe.h"

namespace kv {

namespace {

// One constant per round, XORed into lane 0. They are what makes the rounds differ from one
// another.
constexpr uint64_t round_constants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

// Rotation of lane x + 5y, and the lane pi moves it to.
constexpr int rho[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// The zero case is needed because lane 0 has rotation 0, and shifting a 64-bit value by 64 is
// undefined.
inline uint64_t rotl(uint64_t v, int n) { return n ? (v << n) | (v >> (64 - n)) : v; }

void keccak_f(uint64_t a[25]) {
    for (int round = 0; round < 24; round++) {
        // c holds the column parities. b receives the rotated and moved lanes, since moving them
        // within a would overwrite lanes not yet read: lane 1 is rotated by 1 and lands at index
        // 10.
        uint64_t c[5], b[25];
        for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; x++) {
            // d depends on c alone, so columns of a can be changed while the loop runs. (x + 4) %
            // 5 is x - 1 without going negative: column 0 mixes columns 4 and 1.
            uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        // pi: lane (x, y) goes to (y, 2x + 3y)
        for (int x = 0; x < 5; x++)
            for (int y = 0; y < 5; y++) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], rho[x + 5 * y]);
        // Chi reads its row from b, so lanes of a already written do not disturb their neighbours.
        for (int y = 0; y < 25; y += 5)
            for (int x = 0; x < 5; x++) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
        a[0] ^= round_constants[round];
    }
}

// Shifts give little-endian lanes on any host: byte 9 is bits 8 to 15 of a[1].
inline void xor_byte(uint64_t a[25], size_t i, uint8_t v) { a[i / 8] ^= uint64_t(v) << (8 * (i % 8)); }
inline uint8_t get_byte(const uint64_t a[25], size_t i) { return uint8_t(a[i / 8] >> (8 * (i % 8))); }

// Pads and switches to output. pos is below rate here because absorb permutes as soon as a block
// fills. With pos = rate - 1 both XORs hit the same byte, so SHA-3 puts 0x86 there.
void finish(keccak_sponge& s) {
    xor_byte(s.a, s.pos, s.suffix);
    xor_byte(s.a, s.rate - 1, 0x80);
    keccak_f(s.a);
    s.pos = 0;
    s.squeezing = true;
}

void one_shot(size_t rate, uint8_t suffix, const void* data, size_t len, uint8_t* out, size_t outlen) {
    keccak_sponge s;
    keccak_init(s, rate, suffix);
    keccak_absorb(s, data, len);
    keccak_squeeze(s, out, outlen);
    keccak_wipe(s);
}

}  // namespace

// rate is not checked; it must be between 1 and 200, the size of the state in bytes.
void keccak_init(keccak_sponge& s, size_t rate, uint8_t suffix) {
    std::memset(s.a, 0, sizeof s.a);
    s.rate = rate;
    s.pos = 0;
    s.suffix = suffix;
    s.squeezing = false;
}

// Input may be split over calls at any point. It must all come before the first squeeze, which
// adds the padding.
void keccak_absorb(keccak_sponge& s, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; i++) {
        xor_byte(s.a, s.pos++, p[i]);
        if (s.pos == s.rate) {
            keccak_f(s.a);
            s.pos = 0;
        }
    }
}

void keccak_squeeze(keccak_sponge& s, uint8_t* out, size_t len) {
    if (!s.squeezing) finish(s);
    for (size_t i = 0; i < len; i++) {
        // The permutation waits until another byte is wanted, so reading exactly rate bytes costs
        // no extra one, and split reads give the same stream as a single read.
        if (s.pos == s.rate) {
            keccak_f(s.a);
            s.pos = 0;
        }
        out[i] = get_byte(s.a, s.pos++);
    }
}

void keccak_wipe(keccak_sponge& s) { smemclr(&s, sizeof s); }

// The rate is 200 minus twice the digest length: 136 for 32 bytes, 72 for 64.
void sha3_256(const void* data, size_t len, uint8_t out[32]) { one_shot(136, 0x06, data, len, out, 32); }
void sha3_512(const void* data, size_t len, uint8_t out[64]) { one_shot(72, 0x06, data, len, out, 64); }
void shake256(const void* data, size_t len, uint8_t* out, size_t outlen) {
    one_shot(136, 0x1f, data, len, out, outlen);
}

}  // namespace kv
