// Key exchange: the kex_alg records the SSH layer negotiates by name, their
// families, the Diffie-Hellman context, and the ecdh_alg records of the
// exchanges that send their public values as strings (RFC 5656 section 4).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/wipe.h"
#include "crypto/bignum.h"

struct entropy_pool;  // crypto/random_pool.h

namespace kv {

struct hash_alg;  // crypto/hash.h

// One side of an exchange of public values: SSH_MSG_KEX_ECDH_INIT carries
// the client's Q_C, SSH_MSG_KEX_ECDH_REPLY the server's Q_S, and the
// exchange hash takes string Q_C, string Q_S, then K in the record's own
// encoding (mpint for curve25519 and ECDH, string for hybrid KEMs).
struct ecdh_alg {
    // A fresh private key drawn from the pool; nullptr when out of memory.
    void* (*new_key)(entropy_pool* pool);
    void (*free_key)(void* key);  // wipes; nullptr ignored
    std::vector<uint8_t> (*public_value)(const void* key);
    // K from the server's value, as the exchange hash and the key derivation
    // take it; false when the value is refused (wrong size, not a point, a
    // shared secret of zero).
    bool (*shared_secret)(const void* key, const uint8_t* remote, size_t len, secret_bytes& encoded_K);
    const char* display_name;  // "Curve25519", for the log
};

struct kex_alg {
    const char* name;            // SSH name
    const char* group_name;      // "group14", ...; nullptr for group exchange
    const uint8_t* prime;        // big-endian; nullptr for group exchange
    size_t prime_length;
    const uint8_t* generator;
    size_t generator_length;
    const hash_alg* hash;        // exchange hash
    const ecdh_alg* ecdh;        // nullptr for Diffie-Hellman
};

struct kex_family {
    int count;
    const kex_alg* const* list;
};

extern const kex_alg ssh_diffiehellman_gex_sha256;     // "diffie-hellman-group-exchange-sha256"
extern const kex_alg ssh_diffiehellman_gex_sha1;       // "diffie-hellman-group-exchange-sha1"
extern const kex_alg ssh_diffiehellman_group14_sha1;   // "diffie-hellman-group14-sha1"
extern const kex_alg ssh_diffiehellman_group1_sha1;    // "diffie-hellman-group1-sha1"
extern const kex_alg ssh_diffiehellman_group14_sha256; // "diffie-hellman-group14-sha256"
extern const kex_alg ssh_diffiehellman_group16_sha512; // "diffie-hellman-group16-sha512"

extern const kex_alg ssh_curve25519_sha256;          // "curve25519-sha256" (RFC 8731)
extern const kex_alg ssh_curve25519_sha256_libssh;   // "curve25519-sha256@libssh.org"
extern const kex_alg ssh_sntrup761x25519_sha512;          // "sntrup761x25519-sha512"
extern const kex_alg ssh_sntrup761x25519_sha512_openssh;  // "sntrup761x25519-sha512@openssh.com"
extern const kex_alg ssh_mlkem768x25519_sha256;           // "mlkem768x25519-sha256"
extern const kex_alg ssh_ecdh_sha2_nistp256;         // "ecdh-sha2-nistp256" (RFC 5656)
extern const kex_alg ssh_ecdh_sha2_nistp384;         // "ecdh-sha2-nistp384"
extern const kex_alg ssh_ecdh_sha2_nistp521;         // "ecdh-sha2-nistp521"

// Group exchange: the SHA-256 record first, then SHA-1.
extern const kex_family ssh_diffiehellman_gex;
extern const kex_family ssh_diffiehellman_group14;
extern const kex_family ssh_diffiehellman_group1;
// One-member families of the single records.
extern const kex_family ssh_diffiehellman_gex_sha256_only;
extern const kex_family ssh_diffiehellman_gex_sha1_only;
extern const kex_family ssh_diffiehellman_group14_sha256_family;
extern const kex_family ssh_diffiehellman_group16_sha512_family;
// The RFC name first, then the older libssh one.
extern const kex_family ssh_curve25519;
// The standard name first, then OpenSSH's older one.
extern const kex_family ssh_sntrup761x25519;
extern const kex_family ssh_mlkem768x25519;
// P-256, P-384, P-521 in that order.
extern const kex_family ssh_ecdh_nist;

// A server group must have 1024..8192 bits and 2 <= g <= p-2.
constexpr size_t dh_min_group_bits = 1024;
constexpr size_t dh_max_group_bits = 8192;

struct dh_ctx {
    bignum x = nullptr;      // private exponent
    bignum e = nullptr;      // public value g^x mod p
    bignum p = nullptr;
    bignum q = nullptr;      // (p - 1) / 2
    bignum qmask = nullptr;  // all ones, q's bit length
    bignum g = nullptr;
};

// nullptr when memory runs out.
dh_ctx* dh_new_standard_group(const kex_alg* kex);
// Copies of the server's numbers; nullptr when the group is refused
// (see dh_group_acceptable): the key exchange turns that into a fatal error.
dh_ctx* dh_new_group_from_server(const_bignum p, const_bignum g);
bool dh_group_acceptable(const_bignum p, const_bignum g);
// Draws x (1 < x < q) and returns e = g^x mod p, which the context keeps
// and frees. nbits 0 or >= bits(q) draws x under qmask.
const_bignum dh_make_public(entropy_pool* pool, dh_ctx* ctx, int nbits);
// K = f^x mod p as a new number; nullptr unless 1 < f < p-1.
bignum dh_shared_secret(dh_ctx* ctx, const_bignum f);
bool dh_public_acceptable(const dh_ctx* ctx, const_bignum f);
void dh_free(dh_ctx* ctx);  // wipes and frees everything; nullptr ignored

}  // namespace kv
