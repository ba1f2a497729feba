// Ed25519 key generation, signing and verification over SHA-512.
#include "crypto/ed25519.h"

#include <cstring>

#include "common/wipe.h"
#include "crypto/ge25519.h"
#include "crypto/hash.h"
#include "crypto/sc25519.h"

namespace kv {

namespace {

// The secret scalar s (clamped) and the nonce prefix from the seed.
struct expanded_key {
    uint8_t h[64];
    ~expanded_key() { smemclr(h, sizeof h); }
};

void expand(expanded_key& k, const uint8_t seed[32]) {
    sha512_digest(seed, 32, k.h);
    k.h[0] &= 248;
    k.h[31] &= 127;
    k.h[31] |= 64;
}

// SHA-512(a || b || msg) mod L.
void hash_to_scalar(uint8_t out[32], const uint8_t a[32], const uint8_t* b, const uint8_t* msg, size_t len) {
    sha512_state st;
    wipe_on_exit<sha512_state> wipe(st);
    sha512_init(st);
    sha512_update(st, a, 32);
    if (b) sha512_update(st, b, 32);
    sha512_update(st, msg, len);
    uint8_t digest[64];
    sha512_final(st, digest);
    sc_reduce64(out, digest);
    smemclr(digest, sizeof digest);
}

}  // namespace

void ed25519_public_from_seed(uint8_t pub[32], const uint8_t seed[32]) {
    expanded_key k;
    expand(k, seed);
    ge_p3 a;
    ge_scalarmult_base(a, k.h);
    ge_encode(pub, a);
    smemclr(&a, sizeof a);
}

void ed25519_sign(uint8_t sig[64], const uint8_t seed[32], const uint8_t pub[32], const uint8_t* msg,
                  size_t len) {
    expanded_key k;
    expand(k, seed);
    uint8_t r[32], kh[32];
    hash_to_scalar(r, k.h + 32, nullptr, msg, len);
    ge_p3 rp;
    ge_scalarmult_base(rp, r);
    ge_encode(sig, rp);
    hash_to_scalar(kh, sig, pub, msg, len);
    sc_muladd(sig + 32, kh, k.h, r);
    smemclr(r, sizeof r);
    smemclr(&rp, sizeof rp);
}

bool ed25519_verify(const uint8_t sig[64], const uint8_t pub[32], const uint8_t* msg, size_t len) {
    if (!sc_is_canonical(sig + 32)) return false;
    ge_p3 a;
    if (!ge_decode(a, pub)) return false;
    uint8_t k[32];
    hash_to_scalar(k, sig, pub, msg, len);
    // [S]B - [k]A must encode to R's bytes; no point encodes to a
    // non-canonical or invalid R, so R needs no decoding of its own.
    ge_p3 neg_a, check;
    ge_neg(neg_a, a);
    ge_double_scalarmult_vartime(check, k, neg_a, sig + 32);
    uint8_t enc[32];
    ge_encode(enc, check);
    return std::memcmp(enc, sig, 32) == 0;
}

}  // namespace kv
