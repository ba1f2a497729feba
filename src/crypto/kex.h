// Diffie-Hellman key exchange: the kex_alg records the SSH layer negotiates
// by name, their families, and the DH context.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/bignum.h"

struct entropy_pool;  // crypto/random_pool.h

namespace kv {

struct hash_alg;  // crypto/hash.h

struct kex_alg {
    const char* name;            // SSH name
    const char* group_name;      // "group14", ...; nullptr for group exchange
    const uint8_t* prime;        // big-endian; nullptr for group exchange
    size_t prime_length;
    const uint8_t* generator;
    size_t generator_length;
    const hash_alg* hash;        // exchange hash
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

// Group exchange: the SHA-256 record first, then SHA-1.
extern const kex_family ssh_diffiehellman_gex;
extern const kex_family ssh_diffiehellman_group14;
extern const kex_family ssh_diffiehellman_group1;
// One-member families of the single records.
extern const kex_family ssh_diffiehellman_gex_sha256_only;
extern const kex_family ssh_diffiehellman_gex_sha1_only;
extern const kex_family ssh_diffiehellman_group14_sha256_family;
extern const kex_family ssh_diffiehellman_group16_sha512_family;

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
