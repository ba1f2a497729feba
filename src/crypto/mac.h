// Message authentication codes: HMAC (RFC 2104) over SHA-1, SHA-256, SHA-512
// and MD5 as the SSH-2 packet layer uses them, and a one-shot HMAC-SHA1 for
// the key file MAC.
//
// A MAC context holds the precomputed inner and outer keyed states; setkey
// takes keylen bytes from the start of the key material (may be called again
// to re-key); generate and verify MAC the 32-bit sequence number (big-endian)
// followed by the packet. generate writes len bytes right after the packet, so
// the buffer needs room for them; verify compares the len bytes right after
// the packet, in constant time. The context is wiped when freed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

struct mac_alg {
    void* (*new_context)();            // nullptr when out of memory
    void (*free_context)(void* ctx);
    void (*setkey)(void* ctx, const uint8_t* key);
    void (*generate)(void* ctx, uint8_t* blk, size_t len, uint32_t seq);
    int (*verify)(void* ctx, const uint8_t* blk, size_t len, uint32_t seq);  // 1 good, 0 bad
    const char* name;                  // SSH name
    int32_t len;                       // MAC bytes written and compared
    const char* display_name;
    int32_t keylen;                    // key bytes setkey takes
    // Encrypt-then-MAC: the packet length stays in the clear and the MAC
    // covers the sequence number, the length and the ciphertext.
    bool etm = false;
};

extern const mac_alg ssh_hmac_sha1;          // "hmac-sha1", 20 key bytes, 20
extern const mac_alg ssh_hmac_sha1_96;       // "hmac-sha1-96", 20, 12
extern const mac_alg ssh_hmac_sha1_buggy;    // "hmac-sha1", 16 key bytes (SSH-2 HMAC bug)
extern const mac_alg ssh_hmac_sha1_96_buggy; // "hmac-sha1-96", 16 key bytes
extern const mac_alg ssh_hmac_md5;           // "hmac-md5", 16, 16
extern const mac_alg ssh_hmac_sha2_256;      // "hmac-sha2-256", 32, 32 (RFC 6668)
extern const mac_alg ssh_hmac_sha2_512;      // "hmac-sha2-512", 64, 64
// The same MACs in OpenSSH's encrypt-then-MAC form ("...-etm@openssh.com").
extern const mac_alg ssh_hmac_sha2_256_etm, ssh_hmac_sha2_512_etm, ssh_hmac_sha1_etm;
// UMAC (RFC 4418) with 16 key bytes, 8 or 16 tag bytes, in both forms.
extern const mac_alg ssh_umac64, ssh_umac128, ssh_umac64_etm, ssh_umac128_etm;

// Offer lists: "hmac-sha1", "hmac-sha1-96", "hmac-md5"; the buggy list has the
// bug-compatible SHA-1 records in their place.
extern const std::span<const mac_alg* const> ssh2_macs;
extern const std::span<const mac_alg* const> ssh2_buggymacs;
// Offered ahead of those, in OpenSSH's client order: the encrypt-then-MAC
// forms first (UMAC-64, UMAC-128, HMAC-SHA-256, -512, SHA-1), then UMAC-64,
// UMAC-128, hmac-sha2-256 and hmac-sha2-512.
extern const std::span<const mac_alg* const> ssh2_modern_macs;

// HMAC in one call (the key file MAC uses the SHA-1 one). A key longer than
// the digest's block is hashed down first, as RFC 2104 says.
void hmac_sha1_digest(const void* key, size_t keylen, const void* data, size_t datalen,
                      uint8_t out[20]);
void hmac_sha256_digest(const void* key, size_t keylen, const void* data, size_t datalen,
                        uint8_t out[32]);
void hmac_sha384_digest(const void* key, size_t keylen, const void* data, size_t datalen,
                        uint8_t out[48]);
void hmac_sha512_digest(const void* key, size_t keylen, const void* data, size_t datalen,
                        uint8_t out[64]);
void hmac_md5_digest(const void* key, size_t keylen, const void* data, size_t datalen,
                     uint8_t out[16]);

}  // namespace kv
