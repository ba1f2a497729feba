// Constant-time check: each case marks its secret inputs undefined for
// valgrind's memcheck and runs the operation; memcheck then reports every
// branch taken and every address formed from a secret ("Conditional jump or
// move depends on uninitialised value", "Use of uninitialised value"), and
// the case fails on any report. Results that are public by design are
// declared so inside the library with ct_public. Run only under valgrind:
//   valgrind -q ct_valgrind
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "crypto/aes.h"
#include "crypto/bignum.h"
#include "crypto/chacha20.h"
#include "crypto/cipher.h"
#include "crypto/cpu_accel.h"
#include "crypto/ct.h"
#include "crypto/dsa.h"
#include "crypto/ecc.h"
#include "crypto/gcm.h"
#include "crypto/hash.h"
#include "crypto/mac.h"
#include "crypto/poly1305.h"
#include "crypto/umac.h"
#include "crypto/ed25519.h"
#include "crypto/mlkem768.h"
#include "crypto/sntrup761.h"
#include "crypto/x25519.h"

namespace kv {
void ct_public(const void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }
}  // namespace kv

namespace {

void secret(const void* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

void fill(uint8_t* p, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(seed + 37 * i + (i >> 3));
}

// Modular exponentiation with a secret exponent: all but its top digit are
// secret (its bit length is allowed to show).
void modpow_secret_exponent() {
    uint8_t mod[128], base[128], exp[128];
    fill(mod, sizeof mod, 0x91);
    mod[0] |= 0x80;
    mod[127] |= 1;
    fill(base, sizeof base, 0x13);
    base[0] &= 0x7f;
    fill(exp, sizeof exp, 0x5a);
    exp[0] |= 0x80;
    kv::bn_ptr m(kv::bn_from_bytes(mod, sizeof mod)), b(kv::bn_from_bytes(base, sizeof base)),
        e(kv::bn_from_bytes(exp, sizeof exp));
    uint16_t* digits = e.get();
    secret(digits + 1, (digits[0] - 1) * sizeof(uint16_t));
    kv::bn_ptr r(kv::modpow(b.get(), e.get(), m.get()));
}

// The DSA nonce made into the exponent signing raises g to.
void dsa_secret_nonce() {
    uint8_t qb[20], kb[20];
    fill(qb, sizeof qb, 0xc3);
    qb[0] |= 0x80;
    qb[19] |= 1;
    fill(kb, sizeof kb, 0x77);
    kb[0] &= 0x7f;
    kv::bn_ptr q(kv::bn_from_bytes(qb, sizeof qb)), k(kv::bn_from_bytes(kb, sizeof kb));
    uint16_t* digits = k.get();
    secret(digits + 1, digits[0] * sizeof(uint16_t));
    kv::bn_ptr e(kv::dss_fixed_length_exponent(k.get(), q.get()));
}

void x25519_secret_scalar() {
    uint8_t scalar[32], u[32], out[32];
    fill(scalar, 32, 7);
    kv::x25519_base(u, scalar);  // some valid point
    fill(scalar, 32, 99);
    secret(scalar, 32);
    kv::x25519_base(out, scalar);
    (void)kv::x25519(out, scalar, u);
}

void ed25519_secret_seed() {
    uint8_t seed[32], pub[32], sig[64];
    const uint8_t msg[] = "message to sign";
    fill(seed, 32, 3);
    kv::ed25519_public_from_seed(pub, seed);
    secret(seed, 32);
    kv::ed25519_sign(sig, seed, pub, msg, sizeof msg);
    kv::ed25519_public_from_seed(pub, seed);
}

// The key schedule and the CTR and CBC modes with a secret key and secret
// data, on the portable path (the test runs with KV_CRYPTO_PORTABLE=1).
void aes_secret_key_and_data() {
    for (int keylen : {16, 32}) {
        uint8_t key[32], iv[16], data[16 * 9];
        fill(key, sizeof key, 0x2b);
        fill(iv, sizeof iv, 0x11);
        fill(data, sizeof data, 0x77);
        secret(key, sizeof key);
        secret(data, sizeof data);
        kv::aes_ctx ctx;
        kv::aes_setup(ctx, 16, key, keylen);
        kv::aes_setiv(ctx, iv);
        kv::aes_sdctr(data, sizeof data, ctx);
        kv::aes_setiv(ctx, iv);
        kv::aes_encrypt_cbc(data, sizeof data, ctx);
        kv::aes_setiv(ctx, iv);
        kv::aes_decrypt_cbc(data, sizeof data, ctx);
        kv::aes_free(ctx);
    }
}

// The SSH AEAD records seal and open packets with secret keys and secret
// payloads (the length in the clear for GCM is public, as on the wire).
void aead_packets(const size_t body) {
    for (const kv::cipher_alg* a : {&kv::ssh_chacha20_poly1305, &kv::ssh_aes128_gcm, &kv::ssh_aes256_gcm}) {
        uint8_t key[64], iv[16];
        std::vector<uint8_t> buf(4 + body + 16);
        uint8_t* pkt = buf.data();
        fill(key, sizeof key, 0x3c);
        fill(iv, sizeof iv, 0x21);
        fill(pkt, buf.size(), 0x55);
        pkt[0] = pkt[1] = 0;
        pkt[2] = uint8_t(body >> 8);
        pkt[3] = uint8_t(body);
        secret(key, sizeof key);
        secret(pkt + 4, body);
        void* tx = a->new_context();
        void* rx = a->new_context();
        for (void* c : {tx, rx}) {
            a->setkey(c, key);
            a->setiv(c, iv);
        }
        a->aead_seal(tx, pkt, 4 + body, 7);
        kv::ct_public(pkt, buf.size());  // what goes on the wire
        (void)a->aead_length(rx, pkt, 7);
        (void)a->aead_open(rx, pkt, 4 + body, 7);
        a->free_context(tx);
        a->free_context(rx);
    }
}

void aead_secret_key_and_data() { aead_packets(16 * 9); }

// Packets long enough for the vector paths (eight-block ChaCha20, four-lane
// Poly1305, AES-NI and PCLMULQDQ), switched on for this case where the CPU
// has them.
void aead_vector_paths() {
    kv::crypto_force_portable(false);
    aead_packets(16 * 100);
    kv::crypto_force_portable(true);
}

// UMAC and HMAC packet MACs with a secret key over secret data; the sequence
// number (UMAC's nonce) is public.
void macs_secret_key_and_data() {
    for (const kv::mac_alg* m : {&kv::ssh_umac64, &kv::ssh_umac128, &kv::ssh_hmac_sha2_256_etm}) {
        uint8_t key[64], pkt[1100 + 64];
        fill(key, sizeof key, 0x19);
        fill(pkt, sizeof pkt, 0x61);
        secret(key, sizeof key);
        secret(pkt, 1100);
        void* ctx = m->new_context();
        m->setkey(ctx, key);
        m->generate(ctx, pkt, 1100, 3);
        kv::ct_public(pkt + 1100, size_t(m->len));  // the tag goes on the wire
        (void)m->verify(ctx, pkt, 1100, 3);
        m->free_context(ctx);
    }
}

void counter_random(void* ctx, uint8_t* out, size_t n) {
    auto* c = static_cast<uint32_t*>(ctx);
    for (size_t i = 0; i < n; i++) out[i] = uint8_t((*c += 0x9e3779b9u) >> 24);
}

// Key generation with secret randomness, decapsulation with a secret key.
void sntrup761_secret_key() {
    std::vector<uint8_t> pk(kv::sntrup761_public_key_len), sk(kv::sntrup761_secret_key_len),
        ct(kv::sntrup761_ciphertext_len);
    uint8_t key[32], key2[32];
    uint32_t state = 1;
    kv::sntrup761_keypair(pk.data(), sk.data(), counter_random, &state);
    kv::sntrup761_encapsulate(ct.data(), key, pk.data(), counter_random, &state);
    secret(sk.data(), sk.size());
    kv::ct_public(sk.data() + 382, kv::sntrup761_public_key_len);  // the public key inside it
    kv::sntrup761_decapsulate(key2, ct.data(), sk.data());
}

// ECDH and ECDSA on the three curves with a secret private scalar (and a
// secret nonce, derived from it).
void nist_curves_on(std::initializer_list<const kv::ec_curve*> curves) {
    for (const kv::ec_curve* c : curves) {
        uint8_t d[66], peer[133], q[133], x[66], r[66], s[66], digest[64];
        fill(d, c->bytes, 0x42);
        d[0] &= 0x7f;
        if (c->bits == 521) d[0] &= 1;
        fill(digest, sizeof digest, 0x09);
        if (!c->public_point(peer, d)) std::abort();
        d[c->bytes - 1] ^= 0x5a;
        secret(d, c->bytes);
        (void)c->public_point(q, d);
        (void)c->shared_secret(x, d, peer, c->point_bytes);
        (void)c->sign(r, s, d, digest, size_t(c->hash->hlen), c->hash);
    }
}

void nist_curves_secret_scalar() { nist_curves_on({&kv::ec_p256, &kv::ec_p384, &kv::ec_p521}); }

void mlkem768_secret_key() {
    std::vector<uint8_t> pk(kv::mlkem768_public_key_len), sk(kv::mlkem768_secret_key_len),
        ct(kv::mlkem768_ciphertext_len);
    uint8_t d[32], z[32], m[32], key[32], key2[32];
    fill(d, 32, 1);
    fill(z, 32, 2);
    fill(m, 32, 3);
    secret(d, 32);
    secret(z, 32);
    kv::mlkem768_keypair_derand(pk.data(), sk.data(), d, z);
    kv::ct_public(pk.data(), pk.size());
    secret(m, 32);
    if (!kv::mlkem768_encapsulate_derand(ct.data(), key, pk.data(), m)) return;
    kv::ct_public(ct.data(), ct.size());
    secret(sk.data(), sk.size());
    kv::ct_public(sk.data() + 1152, kv::mlkem768_public_key_len);  // the public key inside it
    kv::mlkem768_decapsulate(key2, ct.data(), sk.data());
}

// The control: a table lookup and a branch on a secret byte must be seen,
// or the check itself is broken.
void leaky_control() {
    static const uint8_t table[256] = {1, 2, 3};
    uint8_t key[1] = {5};
    secret(key, 1);
    volatile uint8_t v = table[key[0]];
    if (key[0] == 5) v = uint8_t(v + 1);
    (void)v;
}

struct ct_case {
    const char* name;
    std::function<void()> run;
    bool leaks = false;
};

const ct_case cases[] = {
    {"control: a lookup and a branch on a secret", leaky_control, true},
    {"modpow with a secret exponent", modpow_secret_exponent},
    {"DSA nonce exponent with a secret nonce", dsa_secret_nonce},
    {"X25519 with a secret scalar", x25519_secret_scalar},
    {"Ed25519 signing with a secret seed", ed25519_secret_seed},
    {"AES with a secret key and data", aes_secret_key_and_data},
    {"ChaCha20-Poly1305 and AES-GCM packets with a secret key and data", aead_secret_key_and_data},
    {"the same, long packets on the CPU's vector paths", aead_vector_paths},
    {"UMAC-64, UMAC-128 and HMAC-SHA-256 with a secret key and data", macs_secret_key_and_data},
    {"sntrup761 decapsulation with a secret key", sntrup761_secret_key},
    {"P-256, P-384, P-521 ECDH and ECDSA with a secret scalar", nist_curves_secret_scalar},
    {"ML-KEM-768 key generation, encapsulation and decapsulation with secrets", mlkem768_secret_key},
};

}  // namespace

int main() {
    if (!RUNNING_ON_VALGRIND) {
        std::printf("ct_valgrind: run me under valgrind\n");
        return 77;  // skipped
    }
    int failed = 0;
    for (const ct_case& c : cases) {
        unsigned before = VALGRIND_COUNT_ERRORS;
        c.run();
        bool leaked = VALGRIND_COUNT_ERRORS != before;
        std::printf("%s: %s%s\n", c.name, leaked ? "depends on the secret" : "constant time",
                    leaked == c.leaks ? "" : "  <- FAILED");
        failed += leaked != c.leaks;
    }
    std::printf("%d passed, %d failed\n", int(sizeof cases / sizeof cases[0]) - failed, failed);
    return failed ? 1 : 0;
}
