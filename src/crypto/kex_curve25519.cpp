// curve25519-sha256 (RFC 8731): X25519 public values of 32 bytes, the
// shared secret hashed as an mpint, SHA-256 as the exchange hash.
#include <new>

#include "crypto/hash.h"
#include "crypto/kex.h"
#include "crypto/random_pool.h"
#include "crypto/x25519.h"

namespace kv {

namespace {

// Runs the plain X25519 exchange behind the ecdh_alg function table. A key object is built with
// its public half already computed, passed around as void*, asked for its public value, combined
// with the server's 32 bytes and finally freed, which wipes the private half. Both SSH names point
// at the same table and hash, so they differ only in the string negotiated.
struct x25519_key {
    uint8_t priv[x25519_len];
    uint8_t pub[x25519_len];
    ~x25519_key() { smemclr(priv, sizeof priv); }
};

void* x25519_new_key(entropy_pool* pool) {
    auto* k = new (std::nothrow) x25519_key;
    if (!k) return nullptr;
    pool_bytes(pool, k->priv, sizeof k->priv);
    x25519_base(k->pub, k->priv);
    return k;
}

void x25519_free_key(void* key) { delete static_cast<x25519_key*>(key); }

std::vector<uint8_t> x25519_public_value(const void* key) {
    auto* k = static_cast<const x25519_key*>(key);
    return {k->pub, k->pub + sizeof k->pub};
}

// encoded_K is written only on success; after a refusal it still holds what it held before, so the
// result must be checked first.
bool x25519_shared(const void* key, const uint8_t* remote, size_t len, secret_bytes& encoded_K) {
    if (len != x25519_len) return false;
    auto* k = static_cast<const x25519_key*>(key);
    uint8_t shared[x25519_len];
    bool ok = x25519(shared, k->priv, remote);
    if (ok) {
        // RFC 8731: the 32 bytes read as an unsigned big-endian number.
        wire_writer w;
        // An mpint has no fixed length: leading zero bytes go, and a zero byte is put in front
        // when the top bit is set. A secret starting 0x80 gives 33 bytes, one starting 00 7f gives
        // 31.
        w.put_mpint(shared, sizeof shared);
        encoded_K = std::move(w.buffer());
    }
    smemclr(shared, sizeof shared);
    return ok;
}

const ecdh_alg x25519_ecdh = {x25519_new_key, x25519_free_key, x25519_public_value, x25519_shared, "Curve25519"};

}  // namespace

const kex_alg ssh_curve25519_sha256 = {
    "curve25519-sha256", nullptr, nullptr, 0, nullptr, 0, &ssh_sha256, &x25519_ecdh};
const kex_alg ssh_curve25519_sha256_libssh = {
    "curve25519-sha256@libssh.org", nullptr, nullptr, 0, nullptr, 0, &ssh_sha256, &x25519_ecdh};

namespace {
const kex_alg* const curve25519_list[] = {&ssh_curve25519_sha256, &ssh_curve25519_sha256_libssh};
}  // namespace

const kex_family ssh_curve25519 = {2, curve25519_list};

}  // namespace kv
