// sntrup761x25519-sha512 (OpenSSH's hybrid): the client sends an sntrup761
// public key and an X25519 public value, the server an sntrup761 ciphertext
// and its X25519 value; K = SHA-512(KEM key || X25519 secret), hashed as a
// string, with SHA-512 as the exchange hash.
#include <cstring>

#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/random_pool.h"
#include "crypto/sntrup761.h"
#include "crypto/x25519.h"

namespace kv {

namespace {

// Carries out the sntrup761 and X25519 hybrid from the client's side. Both key pairs are made
// together and live in one object, whose destructor wipes the secret halves. The public value is
// the two public keys end to end; the reply is cut at the ciphertext length and each part is
// combined with its own secret. SHA-512 over both results gives K, and the two SSH names share all
// of this.
struct hybrid_key {
    uint8_t kem_public[sntrup761_public_key_len];
    uint8_t kem_secret[sntrup761_secret_key_len];
    uint8_t x_priv[x25519_len];
    uint8_t x_pub[x25519_len];
    ~hybrid_key() {
        smemclr(kem_secret, sizeof kem_secret);
        smemclr(x_priv, sizeof x_priv);
    }
};

// sntrup761_keypair asks for random bytes through a callback with an untyped context, so the pool
// travels as void* and is cast back here.
void pool_random(void* pool, uint8_t* out, size_t n) { pool_bytes(static_cast<entropy_pool*>(pool), out, n); }

void* hybrid_new_key(entropy_pool* pool) {
    auto* k = new hybrid_key;
    sntrup761_keypair(k->kem_public, k->kem_secret, pool_random, pool);
    // The X25519 private key comes from its own draw, so neither half is derived from the other.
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
    // The reply must be exactly 1039 + 32 = 1071 bytes; the reads below use fixed offsets and rely
    // on it.
    if (len != sntrup761_ciphertext_len + x25519_len) return false;
    auto* k = static_cast<const hybrid_key*>(key);
    uint8_t both[sntrup761_shared_len + x25519_len];
    sntrup761_decapsulate(both, remote, k->kem_secret);
    // The X25519 secret lands right behind the KEM key, giving the hash input without another
    // copy. Its result alone decides success, since decapsulation returns none.
    bool ok = x25519(both + sntrup761_shared_len, k->x_priv, remote + sntrup761_ciphertext_len);
    if (ok) {
        sha512_state s;
        sha512_init(s);
        sha512_update(s, both, sizeof both);
        uint8_t hash[sha512_len];
        sha512_final(s, hash);
        wire_writer w;
        w.put_string(hash, sizeof hash);
        encoded_K = std::move(w.buffer());
        smemclr(hash, sizeof hash);
        // The hash state has absorbed the secrets, so it is wiped along with the digest and the
        // joined input.
        smemclr(&s, sizeof s);
    }
    smemclr(both, sizeof both);
    return ok;
}

const ecdh_alg sntrup761x25519_ecdh = {hybrid_new_key, hybrid_free_key, hybrid_public_value, hybrid_shared,
                                       "sntrup761 + X25519"};

}  // namespace

const kex_alg ssh_sntrup761x25519_sha512 = {
    "sntrup761x25519-sha512", nullptr, nullptr, 0, nullptr, 0, &ssh_sha512, &sntrup761x25519_ecdh};
const kex_alg ssh_sntrup761x25519_sha512_openssh = {
    "sntrup761x25519-sha512@openssh.com", nullptr, nullptr, 0, nullptr, 0, &ssh_sha512, &sntrup761x25519_ecdh};

namespace {
const kex_alg* const sntrup761x25519_list[] = {&ssh_sntrup761x25519_sha512, &ssh_sntrup761x25519_sha512_openssh};
}  // namespace

const kex_family ssh_sntrup761x25519 = {2, sntrup761x25519_list};

}  // namespace kv
