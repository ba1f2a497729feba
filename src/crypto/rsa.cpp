// RSA: the key record, the blinded private operation, the consistency check
// and EMSA-PKCS1-v1_5 signatures for SHA-1, SHA-256 and SHA-512.
#include "crypto/rsa.h"

#include <cstring>

#include "common/bytes.h"
#include "crypto/pk_digest.h"
#include "crypto/pubkey.h"
#include "crypto/rsa_internal.h"

namespace kv {

rsa_key::~rsa_key() { rsa_free_key(this); }

// Setting each pointer to null keeps the destructor, which calls this again, from freeing a number
// twice.
void rsa_free_key(rsa_key* key) {
    for (bignum* b : {&key->modulus, &key->exponent, &key->private_exponent, &key->p, &key->q, &key->iqmp}) {
        bn_free(*b);
        *b = nullptr;
    }
    key->comment.reset();
    key->bits = key->bytes = 0;
}

namespace {

// The deterministic blinding stream: 64-byte blocks, block j being
// SHA-512(SHA-512("RSA deterministic blinding" || j || d) || input).
class blinding_stream {
public:
    blinding_stream(const_bignum d, const_bignum input) : d_(d), input_(input) {}
    ~blinding_stream() { smemclr(block_, sizeof block_); }

    // Starts every candidate on a fresh byte.
    void next_candidate() { bits_left_ = 0; }

    // Hands out each byte lowest bit first: 0x06 gives 0, 1, 1 and then five zeros.
    int next_bit() {
        if (bits_left_ == 0) {
            if (pos_ == sizeof block_) refill();
            byte_ = block_[pos_++];
            bits_left_ = 8;
        }
        int bit = byte_ & 1;
        byte_ >>= 1;
        bits_left_--;
        return bit;
    }

private:
    // Hashing in d makes the stream unpredictable without the private key, and hashing in the
    // input gives each message its own stream. The counter moves on with each block, so long
    // moduli and rejected candidates get fresh bits.
    void refill() {
        static const char label[] = "RSA deterministic blinding";
        uint8_t inner[64], counter[4];
        put_u32_be(counter, block_number_++);
        {
            pk_digest h(pk_hash::sha512);
            h.update(label, sizeof label - 1);
            h.update(counter, 4);
            h.add_mpint(d_);
            h.final(inner);
        }
        pk_digest h(pk_hash::sha512);
        h.update(inner, sizeof inner);
        h.add_mpint(input_);
        h.final(block_);
        smemclr(inner, sizeof inner);
        pos_ = 0;
    }

    const_bignum d_, input_;
    uint8_t block_[64] = {};
    // Starts at the end of the block, so the first next_bit calls refill before reading.
    size_t pos_ = sizeof block_;
    uint32_t block_number_ = 0;
    uint8_t byte_ = 0;
    int bits_left_ = 0;
};

}  // namespace

// The same key and input give the same r, so signing draws nothing from the entropy pool.
bignum rsa_blinding_factor(const_bignum input, const rsa_key* key) {
    const_bignum n = key->modulus, d = key->private_exponent;
    // For n of 0 or 1 no r with 0 < r < n exists, and the loop below would not end.
    if (!n || !d || bn_compare(n, bn_one) <= 0) return nullptr;
    blinding_stream stream(d, input);
    const size_t nbits = bn_bit_count(n);
    // Each candidate is as long as n, so at least half of them are below it.
    for (;;) {
        stream.next_candidate();
        bn_ptr r(bn_copy(n));
        if (!r) return nullptr;
        // Overwrites every bit of the copy of n from the top down. For n = 11 (binary 1011), the
        // bits 1101 make 13, which is rejected, and 0110 make 6, which is accepted.
        for (size_t i = nbits; i-- > 0;) bn_set_bit(r.get(), i, stream.next_bit());
        if (!bn_is_zero(r.get()) && bn_compare(r.get(), n) < 0) return r.release();
    }
}

// Computes (input * r^e)^d * r^-1 mod n. As r^(e*d) is r, the factor r cancels and input^d is
// left, while the timing of the power with d depends on a blinded number. With n = 33, e = 3, d =
// 7, input 4 and r = 2: 4 * 8 = 32, 32^7 = 32, and 32 * 17 = 16 mod 33, which is 4^7. This relies
// on e and d belonging together.
bignum rsa_private_op(const_bignum input, const rsa_key* key) {
    const_bignum n = key->modulus, d = key->private_exponent;
    // The public exponent is needed for the blinding, though input^d alone would not use it.
    if (!key->exponent) return nullptr;
    bn_ptr r(rsa_blinding_factor(input, key));
    if (!r) return nullptr;
    // No inverse means r shares a factor with n: not a usable key.
    bn_ptr rinv(bn_mod_inverse(r.get(), n));
    bn_ptr re(modpow(r.get(), key->exponent, n));
    if (!rinv || !re) return nullptr;
    bn_ptr blinded(bn_mod_mul(input, re.get(), n));
    if (!blinded) return nullptr;
    bn_ptr raised(modpow(blinded.get(), d, n));
    if (!raised) return nullptr;
    return bn_mod_mul(raised.get(), rinv.get(), n);
}

bool rsa_public_sizes_ok(const_bignum n, const_bignum e) {
    // Bit lengths are compared, not values: n = 33 with e = 63 passes, both having 6 bits.
    size_t bits = bn_bit_count(n);
    return bits > 0 && bits <= pk_max_key_bits && bn_bit_count(e) <= bits;
}

bool rsa_check_key(const rsa_key* key) {
    const_bignum n = key->modulus, e = key->exponent, d = key->private_exponent;
    const_bignum p = key->p, q = key->q, iqmp = key->iqmp;
    if (!n || !e || !d || !p || !q || !iqmp) return false;
    // p, q of 0 or 1 would make p-1 or q-1 a zero divisor.
    if (bn_compare(p, bn_one) <= 0 || bn_compare(q, bn_one) <= 0) return false;
    bn_ptr pq(bn_mul(p, q));
    if (!pq || bn_compare(pq.get(), n) != 0) return false;
    bn_ptr ed(bn_mul(e, d)), p1(bn_sub(p, bn_one)), q1(bn_sub(q, bn_one));
    if (!ed || !p1 || !q1) return false;
    // Testing p-1 and q-1 apart accepts any d that works, not just the smallest. For p = 11, q =
    // 3, e = 3, both d = 7 (product 21) and d = 17 (product 51) leave 1 mod 10 and mod 2.
    bn_ptr edp(bn_mod(ed.get(), p1.get())), edq(bn_mod(ed.get(), q1.get()));
    if (!edp || bn_compare(edp.get(), bn_one) != 0) return false;
    if (!edq || bn_compare(edq.get(), bn_one) != 0) return false;
    if (bn_compare(p, q) <= 0) return false;
    // For p = 11 and q = 3, iqmp is 4, since 4 * 3 = 12 leaves 1.
    bn_ptr check(bn_mod_mul(iqmp, q, p));
    return check && bn_compare(check.get(), bn_one) == 0;
}

namespace {

// DER DigestInfo prefixes (RFC 8017 section 9.2, note 1).
const uint8_t sha1_prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const uint8_t sha256_prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t sha512_prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

struct emsa_params {
    pk_hash hash;
    const uint8_t* prefix;
    size_t prefix_len;
    size_t min_padding;  // FF bytes at least
};

emsa_params params_for(pk_hash h) {
    switch (h) {
    case pk_hash::sha256: return {h, sha256_prefix, sizeof sha256_prefix, 8};
    case pk_hash::sha512: return {h, sha512_prefix, sizeof sha512_prefix, 8};
    default: return {pk_hash::sha1, sha1_prefix, sizeof sha1_prefix, 0};
    }
}

}  // namespace

bignum rsa_pkcs1_sign(const rsa_key* key, pk_hash hash, const uint8_t* data, size_t len) {
    if (!key->modulus || !key->private_exponent) return nullptr;
    const emsa_params ep = params_for(hash);
    const size_t hlen = pk_hash_length(hash);
    // k bytes from 0x01 on; with the implied leading zero that is the
    // encoding at the modulus length.
    const size_t k = (bn_bit_count(key->modulus) - 1) / 8;
    // For SHA-256 this asks for 2 + 19 + 32 + 8 = 61 bytes, so the modulus needs at least 489
    // bits.
    if (k < 2 + ep.prefix_len + hlen + ep.min_padding) return nullptr;
    secret_bytes em(k, 0xFF);
    em[0] = 0x01;
    // The FF fill from the constructor stays between the 01 and this place. With k = 127 and
    // SHA-256, pos is 75, which leaves 74 bytes of FF.
    size_t pos = k - hlen - ep.prefix_len - 1;
    em[pos++] = 0x00;
    std::memcpy(&em[pos], ep.prefix, ep.prefix_len);
    pk_digest_of(hash, data, len, &em[pos + ep.prefix_len]);
    bn_ptr m(bn_from_bytes(em.data(), em.size()));
    if (!m) return nullptr;
    return rsa_private_op(m.get(), key);
}

bool rsa_pkcs1_verify(const rsa_key* key, pk_hash hash, const_bignum s, const uint8_t* data, size_t len) {
    if (!key->modulus || !key->exponent || bn_is_zero(key->modulus)) return false;
    const emsa_params ep = params_for(hash);
    const size_t hlen = pk_hash_length(hash);
    // Full modulus length here, leading zero byte included, so k is one more than in
    // rsa_pkcs1_sign.
    const size_t k = (bn_bit_count(key->modulus) + 7) / 8;
    // 00 01, FF padding (at least eight for the SHA-2 forms), 00, prefix, hash.
    const size_t tail = 1 + ep.prefix_len + hlen;
    if (k < 2 + ep.min_padding + tail) return false;
    bn_ptr m(modpow(s, key->exponent, key->modulus));
    if (!m) return false;
    std::vector<uint8_t> em(k);
    bn_to_bytes(m.get(), em.data(), k);
    if (em[0] != 0x00 || em[1] != 0x01) return false;
    // The place of the 00 is worked out from the lengths, not searched for, so short padding or
    // extra bytes after the hash cannot pass. For 1024 bits and SHA-256, FF must fill bytes 2..75,
    // with the 00 at 76.
    for (size_t i = 2; i < k - tail; i++)
        if (em[i] != 0xFF) return false;
    if (em[k - tail] != 0x00) return false;
    if (std::memcmp(&em[k - tail + 1], ep.prefix, ep.prefix_len) != 0) return false;
    // Room for SHA-512, the longest of the three digests.
    uint8_t h[64];
    pk_digest_of(hash, data, len, h);
    return std::memcmp(&em[k - hlen], h, hlen) == 0;
}

}  // namespace kv
