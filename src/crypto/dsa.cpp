// DSA keys and the "ssh-dss" record: 160-bit q, SHA-1, and a per-signature
// k derived from the private value and the message.
#include "crypto/dsa.h"

#include <cstring>

#include "crypto/pk_digest.h"
#include "crypto/pubkey.h"
#include "crypto/pubkey_common.h"

namespace kv {

dss_key::~dss_key() { dss_free_key(this); }

// Nulling each pointer lets a key be emptied explicitly and still be destroyed later without
// freeing a number twice.
void dss_free_key(dss_key* key) {
    for (bignum* b : {&key->p, &key->q, &key->g, &key->y, &key->x}) {
        bn_free(*b);
        *b = nullptr;
    }
}

namespace {

constexpr std::string_view dss_name = "ssh-dss";
constexpr size_t dss_half = 20;  // r and s each, for a 160-bit q

const dss_key* as_dss(const void* key) { return static_cast<const dss_key*>(key); }

dss_key* parse_public(wire_reader& r) {
    std::string_view name;
    if (!r.get_string(name) || name != dss_name) return nullptr;
    // The unique_ptr frees a half-read key on the early returns; release() then passes ownership
    // to the caller, and dss_free ends it.
    auto key = std::make_unique<dss_key>();
    for (bignum* b : {&key->p, &key->q, &key->g, &key->y})
        if (!bn_get_mpint(r, b)) return nullptr;
    // Both moduli are divided by later, so zero is refused here, and the bit limit bounds the cost
    // of modpow.
    if (bn_is_zero(key->p) || bn_is_zero(key->q) || bn_bit_count(key->p) > pk_max_key_bits) return nullptr;
    return key.release();
}

void* dss_new_key(const uint8_t* blob, size_t len) {
    wire_reader r(blob, len);
    return parse_public(r);
}

void dss_free(void* key) { delete static_cast<dss_key*>(key); }

std::string dss_format_key(const void* k) {
    const dss_key* key = as_dss(k);
    return pk_format_numbers({key->p, key->q, key->g, key->y});
}

std::vector<uint8_t> dss_public_blob(const void* k) {
    const dss_key* key = as_dss(k);
    if (!key->p || !key->q || !key->g || !key->y) return {};
    wire_writer w;
    w.put_string(dss_name);
    for (const_bignum b : {key->p, key->q, key->g, key->y}) bn_put_mpint(w, b);
    return {w.data(), w.data() + w.size()};
}

secret_bytes dss_private_blob(const void* k) {
    const dss_key* key = as_dss(k);
    if (!key->x) return {};
    wire_writer w;
    bn_put_mpint(w, key->x);
    return std::move(w.buffer());
}

void* dss_create_key(const uint8_t* pub, size_t publen, const uint8_t* priv, size_t privlen) {
    wire_reader pr(pub, publen);
    std::unique_ptr<dss_key> key(parse_public(pr));
    if (!key) return nullptr;
    wire_reader r(priv, privlen);
    if (!bn_get_mpint(r, &key->x)) return nullptr;
    // An optional 20-byte SHA-1 over p, q and g guards against tampered
    // parameters.
    std::span<const uint8_t> check;
    if (r.get_string(check) && check.size() == 20) {
        pk_digest h(pk_hash::sha1);
        for (const_bignum b : {key->p, key->q, key->g}) h.add_mpint(b);
        uint8_t digest[20];
        h.final(digest);
        if (std::memcmp(digest, check.data(), 20) != 0) return nullptr;
    }
    // y is worked out again as g^x mod p, so a private value that does not belong to the public
    // blob is refused.
    bn_ptr y(modpow(key->g, key->x, key->p));
    if (!y || bn_compare(y.get(), key->y) != 0) return nullptr;
    return key.release();
}

void* dss_openssh_create_key(wire_reader& r) {
    auto key = std::make_unique<dss_key>();
    for (bignum* b : {&key->p, &key->q, &key->g, &key->y, &key->x})
        if (!bn_get_mpint(r, b)) return nullptr;
    return key.release();
}

size_t dss_openssh_format_key(const void* k, uint8_t* buf, size_t size) {
    const dss_key* key = as_dss(k);
    return pk_write_mpints({key->p, key->q, key->g, key->y, key->x}, buf, size);
}

int dss_public_bits(const uint8_t* blob, size_t len) {
    std::unique_ptr<dss_key> key(static_cast<dss_key*>(dss_new_key(blob, len)));
    return key ? int(bn_bit_count(key->p)) : -1;
}

std::string dss_fingerprint(const void* k) {
    return pk_md5_fingerprint("ssh-dss", bn_bit_count(as_dss(k)->p), dss_public_blob(k));
}

bool dss_verify(const void* k, const uint8_t* sig, size_t siglen, const uint8_t* data, size_t datalen) {
    const dss_key* key = as_dss(k);
    wire_reader rd(sig, siglen);
    // dss_sign's output is the wrapped form, 4 + 7 + 4 + 40 = 55 bytes; exactly 40 bytes means
    // bare r and s.
    if (siglen != 2 * dss_half) {
        // Wrapped form: the name, then the signature string's length (not
        // checked), then r and s.
        std::string_view name;
        if (!rd.get_string(name) || name != dss_name || !rd.skip(4)) return false;
    }
    const uint8_t* rs;
    if (!rd.get_bytes(2 * dss_half, rs)) return false;
    bn_ptr r(bn_from_bytes(rs, dss_half)), s(bn_from_bytes(rs + dss_half, dss_half));
    if (!r || !s) return false;
    // 0 < r < q and 0 < s < q before anything divides by s.
    if (bn_is_zero(r.get()) || bn_compare(r.get(), key->q) >= 0) return false;
    if (bn_is_zero(s.get()) || bn_compare(s.get(), key->q) >= 0) return false;

    uint8_t digest[20];
    pk_digest_of(pk_hash::sha1, data, datalen, digest);
    bn_ptr h(bn_from_bytes(digest, sizeof digest));
    bn_ptr w(bn_mod_inverse(s.get(), key->q));
    if (!h || !w) return false;
    // Signing makes s = (h + x*r) / k mod q, so u1 + x*u2 equals k mod q and g^u1 * y^u2 gives g^k
    // mod p again. Reduced mod q, that must equal r.
    bn_ptr u1(bn_mod_mul(h.get(), w.get(), key->q)), u2(bn_mod_mul(r.get(), w.get(), key->q));
    if (!u1 || !u2) return false;
    bn_ptr gu1(modpow(key->g, u1.get(), key->p)), yu2(modpow(key->y, u2.get(), key->p));
    if (!gu1 || !yu2) return false;
    bn_ptr vp(bn_mod_mul(gu1.get(), yu2.get(), key->p));
    if (!vp) return false;
    bn_ptr v(bn_mod(vp.get(), key->q));
    return v && bn_compare(v.get(), r.get()) == 0;
}

// k = SHA-512(SHA-512("DSA deterministic k generator\0" || x) || h) mod q.
bignum dss_nonce(const dss_key* key, const uint8_t* h) {
    // sizeof counts the terminating zero, 30 bytes in all; hashing 29 would change each k and so
    // each signature.
    static const char label[] = "DSA deterministic k generator";  // with its terminator
    uint8_t inner[64], outer[64];
    {
        pk_digest d(pk_hash::sha512);
        d.update(label, sizeof label);
        d.add_mpint(key->x);
        d.final(inner);
    }
    pk_digest d(pk_hash::sha512);
    d.update(inner, sizeof inner);
    d.update(h, 20);
    d.final(outer);
    // 512 bits reduced by a 160-bit q leave k very close to uniform. No random source is involved:
    // the same key and data give the same k and the same signature.
    bn_ptr kfull(bn_from_bytes(outer, sizeof outer));
    smemclr(inner, sizeof inner);
    smemclr(outer, sizeof outer);
    return kfull ? bn_mod(kfull.get(), key->q) : nullptr;
}

std::vector<uint8_t> dss_sign(const void* k, const uint8_t* data, size_t len) {
    const dss_key* key = as_dss(k);
    // r and s must fit their 20 bytes.
    if (!key->x || !key->p || !key->q || !key->g || bn_bit_count(key->q) > 8 * dss_half) return {};
    uint8_t digest[20];
    pk_digest_of(pk_hash::sha1, data, len, digest);
    bn_ptr kn(dss_nonce(key, digest));
    bn_ptr h(bn_from_bytes(digest, sizeof digest));
    if (!kn || !h) return {};
    bn_ptr kinv(bn_mod_inverse(kn.get(), key->q));  // nullptr for k = 0
    // g^q is 1 mod p, so adding q to the exponent once or twice leaves g^k unchanged while fixing
    // the exponent's bit length.
    bn_ptr kexp(dss_fixed_length_exponent(kn.get(), key->q));
    bn_ptr gk(kexp ? modpow(key->g, kexp.get(), key->p) : nullptr);
    if (!kinv || !gk) return {};
    bn_ptr r(bn_mod(gk.get(), key->q));
    if (!r) return {};
    bn_ptr xrh(bn_mul_add(key->x, r.get(), h.get()));
    if (!xrh) return {};
    bn_ptr s(bn_mod_mul(kinv.get(), xrh.get(), key->q));
    if (!s) return {};
    uint8_t rs[2 * dss_half];
    // Both numbers go out at a fixed 20 bytes, since dss_verify splits them by position.
    bn_to_bytes(r.get(), rs, dss_half);
    bn_to_bytes(s.get(), rs + dss_half, dss_half);
    wire_writer w;
    w.put_string(dss_name);
    w.put_string(rs, sizeof rs);
    return {w.data(), w.data() + w.size()};
}

}  // namespace

// Returns k + q or k + 2q, whichever has one bit more than q; k must be below q. With q = 11 (4
// bits), k = 7 gives 18, while k = 3 gives 14, too short, so 25; both results have 5 bits.
bignum dss_fixed_length_exponent(const_bignum k, const_bignum q) {
    // Two spare bits hold the largest sum, k + 2q < 3q; a 160-bit q gives len = 21.
    const size_t qbits = bn_bit_count(q), len = (qbits + 2 + 7) / 8;
    std::vector<uint8_t> kb(len), qb(len), sum(len);
    bn_to_bytes(k, kb.data(), len);
    bn_to_bytes(q, qb.data(), len);
    // sum = k + q; then q once more unless bit qbits is already set (in
    // which case k + q < 2q has exactly qbits + 1 bits; otherwise
    // 2q <= k + 2q < 2^qbits + q, again qbits + 1 bits).
    unsigned carry = 0;
    for (size_t i = len; i-- > 0;) {
        carry += unsigned(kb[i]) + qb[i];
        sum[i] = uint8_t(carry);
        carry >>= 8;
    }
    // The bytes are big-endian, so bit qbits is counted from the end: for a 160-bit q it is bit 0
    // of sum[0].
    const unsigned top = (sum[len - 1 - qbits / 8] >> (qbits % 8)) & 1;
    // again is 0xFF when the top bit is clear and 0 when it is set. The second addition runs in
    // both cases, so no branch here depends on k.
    const uint8_t again = uint8_t(0) - uint8_t(top ^ 1);
    carry = 0;
    for (size_t i = len; i-- > 0;) {
        carry += unsigned(sum[i]) + (qb[i] & again);
        sum[i] = uint8_t(carry);
        carry >>= 8;
    }
    // Digits straight from the bytes: the top one is never zero, and no
    // step looks at a value.
    const size_t digits = (qbits + 1 + 15) / 16;
    bignum e = bn_new(digits);
    for (size_t i = 0; e && i < digits; i++) {
        // Digits are 16 bits, lowest first from e[1]. For a 160-bit q there are 11 digits, or 22
        // bytes, one more than sum has, so byte() supplies zero past the end.
        auto byte = [&](size_t j) { return j < len ? uint16_t(sum[len - 1 - j]) : uint16_t(0); };
        e[1 + i] = uint16_t(byte(2 * i) | byte(2 * i + 1) << 8);
    }
    // kb and sum would reveal k, and with k a signature gives away x; qb holds just the public q.
    smemclr(kb.data(), len);
    smemclr(sum.data(), len);
    return e;
}

// The initialisers are positional, so their order has to follow the fields of pubkey_alg.
const pubkey_alg ssh_dss = {
    dss_new_key, dss_free, dss_format_key, dss_public_blob, dss_private_blob, dss_create_key,
    dss_openssh_create_key, dss_openssh_format_key, dss_public_bits, dss_fingerprint,
    dss_verify, dss_sign, "ssh-dss", "dss", "ssh-dss"};

}  // namespace kv
