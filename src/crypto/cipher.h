// Cipher records the packet layers negotiate by name.
//
// cipher_alg: an SSH-2 cipher. new_context gives a context whose contents are
// undefined until setkey and then setiv (in that order: setting a key resets
// the IV); setkey reads keybytes bytes from the start of the key material,
// setiv the first blksize bytes (nothing for Arcfour).
// encrypt/decrypt work in place on whole blocks; CBC IVs and SDCTR counters
// carry over from call to call, so consecutive calls form one stream. A length
// that is not a multiple of blksize is a caller bug and aborts. Contexts are
// wiped when freed.
//
// AEAD records (SSH_CIPHER_AEAD) seal whole packets instead: the MAC
// negotiation is ignored for them, the padding aligns the packet without its
// length field, and the tag of taglen bytes follows the packet. aead_length
// reads the packet length from the first 4 bytes as they arrived (in the clear
// or under a key of its own), leaving them as they are; aead_open checks the
// tag over the packet in constant time and only then decrypts it in place,
// length field included; false means a bad tag and nothing decrypted.
// SSH_CIPHER_SEAL_ANY_ORDER: aead_seal only reads its context and takes its
// nonce from the sequence number, so packets may be sealed in any order and
// on several threads at once.
//
// ssh1_cipher_alg: an SSH-1 session cipher with one state per direction.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr uint32_t SSH_CIPHER_IS_CBC = 1;
constexpr uint32_t SSH_CIPHER_AEAD = 2;
constexpr uint32_t SSH_CIPHER_SEAL_ANY_ORDER = 4;

struct cipher_alg {
    void* (*new_context)();              // nullptr when out of memory
    void (*free_context)(void* ctx);
    void (*setiv)(void* ctx, const uint8_t* iv);
    void (*setkey)(void* ctx, const uint8_t* key);
    void (*encrypt)(void* ctx, uint8_t* blk, size_t len);
    void (*decrypt)(void* ctx, uint8_t* blk, size_t len);
    const char* name;                    // SSH name
    int32_t blksize;                     // 1 for the stream cipher
    int32_t keylen;                      // key size in bits (168 for 3DES, 56 for DES)
    uint32_t flags;                      // SSH_CIPHER_IS_CBC
    const char* display_name;
    int32_t keybytes;                    // key material setkey consumes
    // SSH_CIPHER_AEAD only (null otherwise); len counts the length field.
    int32_t taglen = 0;
    uint32_t (*aead_length)(void* ctx, const uint8_t* pkt, uint32_t seq) = nullptr;
    void (*aead_seal)(void* ctx, uint8_t* pkt, size_t len, uint32_t seq) = nullptr;
    bool (*aead_open)(void* ctx, uint8_t* pkt, size_t len, uint32_t seq) = nullptr;
};

struct cipher_family {
    int count;
    const cipher_alg* const* list;
};

// "aes256-ctr", "aes256-cbc", "rijndael-cbc@lysator.liu.se", "aes192-ctr",
// "aes192-cbc", "aes128-ctr", "aes128-cbc"
extern const cipher_family ssh2_aes;
// "blowfish-ctr" (32 key bytes), "blowfish-cbc" (16)
extern const cipher_family ssh2_blowfish;
// "3des-ctr", "3des-cbc" (EDE, one outer IV)
extern const cipher_family ssh2_3des;
// "des-cbc", "des-cbc@ssh.com"
extern const cipher_family ssh2_des;
// "arcfour256", "arcfour128" (RFC 4345: 1536 bytes of key stream dropped)
extern const cipher_family ssh2_arcfour;

extern const cipher_alg ssh_aes256_ctr, ssh_aes256_cbc, ssh_rijndael_lysator,
    ssh_aes192_ctr, ssh_aes192_cbc, ssh_aes128_ctr, ssh_aes128_cbc;
extern const cipher_alg ssh_blowfish_ctr, ssh_blowfish_cbc;
extern const cipher_alg ssh_3des_ctr, ssh_3des_cbc;
extern const cipher_alg ssh_des_cbc, ssh_des_sshcom_cbc;
extern const cipher_alg ssh_arcfour256, ssh_arcfour128;

// "chacha20-poly1305@openssh.com" (64 key bytes: payload key, then length key)
extern const cipher_alg ssh_chacha20_poly1305;
// "aes128-gcm@openssh.com", "aes256-gcm@openssh.com" (RFC 5647 with a 12-byte
// IV whose last 8 bytes count packets)
extern const cipher_alg ssh_aes128_gcm, ssh_aes256_gcm;
// The client's order of today: ChaCha20-Poly1305, the AES counter modes, AES-GCM.
extern const cipher_family ssh2_modern;

struct ssh1_cipher_alg {
    void* (*new_context)();              // nullptr when out of memory
    void (*free_context)(void* ctx);
    // Keys both directions from the 32-byte session key; IVs start at zero.
    void (*set_session_key)(void* ctx, const uint8_t* key);
    void (*encrypt)(void* ctx, uint8_t* blk, size_t len);  // sending state
    void (*decrypt)(void* ctx, uint8_t* blk, size_t len);  // receiving state
    int32_t blksize;                     // 8
    const char* display_name;
};

extern const ssh1_cipher_alg ssh1_3des;      // "triple-DES inner-CBC", key bytes 0..23
extern const ssh1_cipher_alg ssh1_blowfish;  // "Blowfish-128 CBC", all 32 bytes, lsb halves
extern const ssh1_cipher_alg ssh1_des;       // "single-DES CBC", key bytes 0..7

}  // namespace kv
