// Message digests: SHA-1, SHA-256, SHA-384, SHA-512 (FIPS 180-4) and MD5 (RFC 1321).
//
// Each digest has a plain state record (copyable by value, so HMAC can keep
// precomputed keyed states) and init/update/final operations; final writes
// the digest and wipes the state. The hash_alg records give key exchange a
// digest by pointer: start allocates a state, final writes and frees it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

struct sha1_state {
    uint32_t h[5];
    uint8_t block[64];
    uint32_t blkused;          // bytes waiting in block
    uint32_t lenhi, lenlo;     // total length in bytes, high half first
};

struct sha256_state {
    uint32_t h[8];
    uint8_t block[64];
    uint32_t blkused;
    uint32_t lenhi, lenlo;
};

struct sha512_state {
    uint64_t h[8];
    uint8_t block[128];
    uint32_t blkused;
    uint32_t len[4];           // 128-bit byte count, most significant word first
};

struct md5_state {
    uint32_t h[4];
    uint8_t block[64];
    uint32_t blkused;
    uint32_t lenhi, lenlo;
};

constexpr size_t sha1_len = 20, sha256_len = 32, sha384_len = 48, sha512_len = 64, md5_len = 16;

void sha1_init(sha1_state& s);
void sha1_update(sha1_state& s, const void* data, size_t len);
void sha1_final(sha1_state& s, uint8_t out[20]);
void sha1_digest(const void* data, size_t len, uint8_t out[20]);
// One SHA-1 compression step on the words exactly as given: no byte-order
// conversion. sha1_update loads its bytes big-endian before calling this; the
// random pool hands its memory over as native (little-endian) words.
void sha1_block(uint32_t h[5], const uint32_t w[16]);

void sha256_init(sha256_state& s);
void sha256_update(sha256_state& s, const void* data, size_t len);
void sha256_final(sha256_state& s, uint8_t out[32]);
void sha256_digest(const void* data, size_t len, uint8_t out[32]);

// SHA-384 shares SHA-512's state and update.
void sha384_init(sha512_state& s);
void sha384_final(sha512_state& s, uint8_t out[48]);
void sha384_digest(const void* data, size_t len, uint8_t out[48]);

void sha512_init(sha512_state& s);
void sha512_update(sha512_state& s, const void* data, size_t len);
void sha512_final(sha512_state& s, uint8_t out[64]);
void sha512_digest(const void* data, size_t len, uint8_t out[64]);

void md5_init(md5_state& s);
void md5_update(md5_state& s, const void* data, size_t len);
void md5_final(md5_state& s, uint8_t out[16]);
void md5_digest(const void* data, size_t len, uint8_t out[16]);

struct hash_alg {
    void* (*start)();                                      // nullptr when out of memory
    void (*update)(void* ctx, const void* data, size_t len);
    void (*final)(void* ctx, uint8_t* out);                // writes hlen bytes, frees ctx
    int32_t hlen;
    const char* display_name;
    int32_t blocklen;                                      // HMAC block size
};

extern const hash_alg ssh_sha1;    // "SHA-1", 20
extern const hash_alg ssh_sha256;  // "SHA-256", 32
extern const hash_alg ssh_sha384;  // "SHA-384", 48
extern const hash_alg ssh_sha512;  // "SHA-512", 64

}  // namespace kv
