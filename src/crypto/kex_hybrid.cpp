// The hybrid exchanges: post-quantum KEM + X25519. The client sends the KEM
// public key then its X25519 value, the server a KEM ciphertext then its
// X25519 value; K = HASH(KEM key || X25519 secret), hashed as a string.
//   sntrup761x25519-sha512 (and @openssh.com): sntrup761, SHA-512
//   mlkem768x25519-sha256 (draft-ietf-sshm-mlkem-hybrid-kex): ML-KEM-768, SHA-256
#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/mlkem768.h"
#include "crypto/random_pool.h"
#include "crypto/sntrup761.h"
#include "crypto/x25519.h"

namespace kv {

namespace {

// Builds both hybrid exchanges from one template. A small KEM struct supplies the sizes, key
// generation, decapsulation and final hash; hybrid adds the X25519 half and the fixed layout, KEM
// part first and X25519 part last, in the messages and in the hashed secret alike. Its record
// function turns each instantiation into the ecdh_alg table that the kex_alg records point at.
// This first function adapts the pool to the void* callback that sntrup761_keypair takes.
void pool_random(void* pool, uint8_t* out, size_t n) { pool_bytes(static_cast<entropy_pool*>(pool), out, n); }

struct sntrup761_kem {
    static constexpr size_t public_len = sntrup761_public_key_len, secret_len = sntrup761_secret_key_len,
                            ciphertext_len = sntrup761_ciphertext_len, shared_len = sntrup761_shared_len;
    static void keypair(uint8_t* pk, uint8_t* sk, entropy_pool* pool) { sntrup761_keypair(pk, sk, pool_random, pool); }
    static void decapsulate(uint8_t* key, const uint8_t* ct, const uint8_t* sk) { sntrup761_decapsulate(key, ct, sk); }
    // Returns the digest length because the caller uses one 64-byte buffer for either hash and
    // needs to know how much of it was filled.
    static size_t hash(const uint8_t* in, size_t len, uint8_t* out) {
        sha512_state s;
        sha512_init(s);
        sha512_update(s, in, len);
        sha512_final(s, out);
        smemclr(&s, sizeof s);
        return sha512_len;
    }
};

struct mlkem768_kem {
    static constexpr size_t public_len = mlkem768_public_key_len, secret_len = mlkem768_secret_key_len,
                            ciphertext_len = mlkem768_ciphertext_len, shared_len = mlkem768_shared_len;
    static void keypair(uint8_t* pk, uint8_t* sk, entropy_pool* pool) {
        // The ML-KEM key pair is fully determined by these 64 bytes, used as two 32-byte halves,
        // so they are as secret as the key and are wiped once it exists.
        uint8_t seeds[64];
        pool_bytes(pool, seeds, sizeof seeds);
        mlkem768_keypair_derand(pk, sk, seeds, seeds + 32);
        smemclr(seeds, sizeof seeds);
    }
    static void decapsulate(uint8_t* key, const uint8_t* ct, const uint8_t* sk) { mlkem768_decapsulate(key, ct, sk); }
    static size_t hash(const uint8_t* in, size_t len, uint8_t* out) {
        sha256_digest(in, len, out);
        return sha256_len;
    }
};

// Kem must provide the four lengths plus keypair, decapsulate and hash, and its hash may write at
// most 64 bytes.
template <class Kem>
struct hybrid {
    struct key {
        uint8_t kem_public[Kem::public_len];
        uint8_t kem_secret[Kem::secret_len];
        uint8_t x_priv[x25519_len];
        uint8_t x_pub[x25519_len];
        // Only the secret halves are wiped; the public ones go out on the wire anyway.
        ~key() {
            smemclr(kem_secret, sizeof kem_secret);
            smemclr(x_priv, sizeof x_priv);
        }
    };

    static void* new_key(entropy_pool* pool) {
        auto* k = new key;
        Kem::keypair(k->kem_public, k->kem_secret, pool);
        pool_bytes(pool, k->x_priv, sizeof k->x_priv);
        x25519_base(k->x_pub, k->x_priv);
        return k;
    }

    // The cast back to key is what makes the wiping destructor run; deleting through void* would
    // not call it.
    static void free_key(void* k) { delete static_cast<key*>(k); }

    static std::vector<uint8_t> public_value(const void* kp) {
        auto* k = static_cast<const key*>(kp);
        std::vector<uint8_t> v(k->kem_public, k->kem_public + sizeof k->kem_public);
        v.insert(v.end(), k->x_pub, k->x_pub + sizeof k->x_pub);
        return v;
    }

    static bool shared_secret(const void* kp, const uint8_t* remote, size_t len, secret_bytes& encoded_K) {
        // The exact length is checked before the fixed offsets below are read. For ML-KEM-768 it
        // is 1088 + 32 = 1120 bytes.
        if (len != Kem::ciphertext_len + x25519_len) return false;
        auto* k = static_cast<const key*>(kp);
        uint8_t both[Kem::shared_len + x25519_len];
        // Decapsulation reports no status, so a damaged ciphertext is not noticed here; it yields
        // a different key. After the length check, only X25519 can refuse the value.
        Kem::decapsulate(both, remote, k->kem_secret);
        bool ok = x25519(both + Kem::shared_len, k->x_priv, remote + Kem::ciphertext_len);
        if (ok) {
            uint8_t hash[64];
            size_t n = Kem::hash(both, sizeof both, hash);
            wire_writer w;
            // Only the n bytes filled are encoded: with SHA-256 the string is 4 + 32 = 36 bytes,
            // with SHA-512 it is 4 + 64 = 68.
            w.put_string(hash, n);
            encoded_K = std::move(w.buffer());
            smemclr(hash, sizeof hash);
        }
        smemclr(both, sizeof both);
        return ok;
    }

    // Being constexpr, this lets the tables below be filled at compile time, so they do not depend
    // on the order in which files are initialized.
    static constexpr ecdh_alg record(const char* display) {
        return {new_key, free_key, public_value, shared_secret, display};
    }
};

const ecdh_alg sntrup761x25519_ecdh = hybrid<sntrup761_kem>::record("sntrup761 + X25519");
const ecdh_alg mlkem768x25519_ecdh = hybrid<mlkem768_kem>::record("ML-KEM-768 + X25519");

}  // namespace

const kex_alg ssh_sntrup761x25519_sha512 = {
    "sntrup761x25519-sha512", nullptr, nullptr, 0, nullptr, 0, &ssh_sha512, &sntrup761x25519_ecdh};
const kex_alg ssh_sntrup761x25519_sha512_openssh = {
    "sntrup761x25519-sha512@openssh.com", nullptr, nullptr, 0, nullptr, 0, &ssh_sha512, &sntrup761x25519_ecdh};
const kex_alg ssh_mlkem768x25519_sha256 = {
    "mlkem768x25519-sha256", nullptr, nullptr, 0, nullptr, 0, &ssh_sha256, &mlkem768x25519_ecdh};

namespace {
const kex_alg* const sntrup761x25519_list[] = {&ssh_sntrup761x25519_sha512, &ssh_sntrup761x25519_sha512_openssh};
const kex_alg* const mlkem768x25519_list[] = {&ssh_mlkem768x25519_sha256};
}  // namespace

const kex_family ssh_sntrup761x25519 = {2, sntrup761x25519_list};
const kex_family ssh_mlkem768x25519 = {1, mlkem768x25519_list};

}  // namespace kv
