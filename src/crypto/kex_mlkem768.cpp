// mlkem768x25519-sha256 (draft-ietf-sshm-mlkem-hybrid-kex): the client sends
// an ML-KEM-768 encapsulation key and an X25519 public value, the server an
// ML-KEM ciphertext and its X25519 value; K = SHA-256(ML-KEM key || X25519
// secret), hashed as a string, with SHA-256 as the exchange hash.
#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/mlkem768.h"
#include "crypto/random_pool.h"
#include "crypto/x25519.h"

namespace kv {

namespace {

// Carries out the ML-KEM-768 and X25519 hybrid from the client's side. One object holds both key
// pairs from creation until the free function wipes their secret halves. The public value joins
// the two public keys, and the server's reply is split at the ciphertext length, each part meeting
// its own secret. The two results are hashed together into K, so K depends on both.
struct hybrid_key {
    uint8_t kem_public[mlkem768_public_key_len];
    uint8_t kem_secret[mlkem768_secret_key_len];
    uint8_t x_priv[x25519_len];
    uint8_t x_pub[x25519_len];
    ~hybrid_key() {
        smemclr(kem_secret, sizeof kem_secret);
        smemclr(x_priv, sizeof x_priv);
    }
};

void* hybrid_new_key(entropy_pool* pool) {
    auto* k = new hybrid_key;
    // Key generation takes its randomness as an argument: the first 32 bytes and the last 32 go in
    // as separate seeds. Whoever has them can recompute the secret key, hence the wipe.
    uint8_t seeds[64];
    pool_bytes(pool, seeds, sizeof seeds);
    mlkem768_keypair_derand(k->kem_public, k->kem_secret, seeds, seeds + 32);
    smemclr(seeds, sizeof seeds);
    pool_bytes(pool, k->x_priv, sizeof k->x_priv);
    x25519_base(k->x_pub, k->x_priv);
    return k;
}

void hybrid_free_key(void* key) { delete static_cast<hybrid_key*>(key); }

std::vector<uint8_t> hybrid_public_value(const void* key) {
    auto* k = static_cast<const hybrid_key*>(key);
    std::vector<uint8_t> v(k->kem_public, k->kem_public + sizeof k->kem_public);
    v.insert(v.end(), k->x_pub, k->x_pub + sizeof k->x_pub);
    return v;
}

bool hybrid_shared(const void* key, const uint8_t* remote, size_t len, secret_bytes& encoded_K) {
    if (len != mlkem768_ciphertext_len + x25519_len) return false;
    auto* k = static_cast<const hybrid_key*>(key);
    // The order is part of the protocol: ML-KEM key first, X25519 secret after it. Swapping them
    // would give a K the server does not share.
    uint8_t both[mlkem768_shared_len + x25519_len];
    mlkem768_decapsulate(both, remote, k->kem_secret);
    bool ok = x25519(both + mlkem768_shared_len, k->x_priv, remote + mlkem768_ciphertext_len);
    if (ok) {
        uint8_t hash[sha256_len];
        sha256_digest(both, sizeof both, hash);
        wire_writer w;
        // As a string, K is 4 + 32 = 36 bytes even if the digest starts with a zero byte, which an
        // mpint would drop.
        w.put_string(hash, sizeof hash);
        encoded_K = std::move(w.buffer());
        smemclr(hash, sizeof hash);
    }
    smemclr(both, sizeof both);
    return ok;
}

const ecdh_alg mlkem768x25519_ecdh = {hybrid_new_key, hybrid_free_key, hybrid_public_value, hybrid_shared,
                                      "ML-KEM-768 + X25519"};

}  // namespace

const kex_alg ssh_mlkem768x25519_sha256 = {
    "mlkem768x25519-sha256", nullptr, nullptr, 0, nullptr, 0, &ssh_sha256, &mlkem768x25519_ecdh};

namespace {
const kex_alg* const mlkem768x25519_list[] = {&ssh_mlkem768x25519_sha256};
}  // namespace

const kex_family ssh_mlkem768x25519 = {1, mlkem768x25519_list};

}  // namespace kv
