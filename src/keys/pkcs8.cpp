/*
 * Turns the DER of a PKCS #8 or SEC 1 private key into a user_key, and takes off the PBES2
 * encryption that may surround the former. pkcs8_decrypt leaves a PrivateKeyInfo, the input
 * pkcs8_key expects; pkcs8_key then picks a route by algorithm OID. The DSA, EC and Ed25519 routes
 * rewrite their numbers in OpenSSH wire order and meet in key_from_openssh_numbers, while RSA goes
 * to traditional_key. Parsed spans point into the caller's DER, so that buffer must outlive the
 * call. Failures split in two: DER that does not parse sets *undecodable, a key that parses but is
 * refused leaves it false.
 */
#include "keys/pkcs8.h"

#include <cstring>

#include "common/wire.h"
#include "crypto/aes.h"
#include "crypto/bignum.h"
#include "crypto/des.h"
#include "crypto/ed25519.h"
#include "crypto/pbkdf2.h"
#include "keys/der.h"
#include "keys/foreign_text.h"
#include "keys/key_format.h"
#include "keys/pkcs8_oids.h"

namespace kv {

namespace {

using oid = std::span<const uint8_t>;

// Bare tag numbers without class and constructed bits: a SEQUENCE is 16 here although its
// identifier byte is 0x30. der_element keeps the other bits apart, in id_class.
constexpr unsigned tag_integer = 2, tag_bit_string = 3, tag_octet_string = 4, tag_oid = 6,
                   tag_sequence = 16;
// Work a hostile file may ask of PBKDF2: far above what OpenSSL writes (2048).
constexpr uint32_t max_iterations = 10000000;

const char e_asn1[] = "ASN.1 decoding failure";
// Returned by pkcs8_decrypt for bad padding alone; parameter and parse failures have their own
// texts.
const char e_wrong[] = "wrong passphrase";

// Length is compared first, so memcmp stays inside both buffers and an OID that is a mere prefix
// of another does not match.
bool same(oid a, const uint8_t* b, size_t n) { return a.size() == n && std::memcmp(a.data(), b, n) == 0; }
template <size_t N>
bool same(oid a, const uint8_t (&b)[N]) {
    return same(a, b, N);
}

// The OID length is stored beside the pointer because sizeof no longer works once the array has
// decayed.
struct curve {
    const uint8_t* oid;
    size_t oidlen;
    const char* type;   // the SSH key type
    const char* name;   // its curve name inside the key
};
const curve curves[] = {
    {oid_p256, sizeof oid_p256, "ecdsa-sha2-nistp256", "nistp256"},
    {oid_p384, sizeof oid_p384, "ecdsa-sha2-nistp384", "nistp384"},
    {oid_p521, sizeof oid_p521, "ecdsa-sha2-nistp521", "nistp521"},
};

// Reads elements of a constructed value in order, each checked for its tag.
class der_seq {
public:
    der_seq(std::span<const uint8_t> content) : r_(content.data(), content.size()) {}
    // On failure out keeps its old value, which sec1_key relies on for its default curve. An
    // element with the wrong tag has been read by then, so a second call sees the one after it;
    // optional elements therefore go through next_any.
    bool next(unsigned tag, std::span<const uint8_t>& out) {
        der_element e;
        if (!r_.next(e) || e.tag != tag) return false;
        out = {e.content, e.length};
        return true;
    }
    bool next_any(der_element& e) { return r_.next(e); }
    size_t remaining() const { return r_.remaining(); }

private:
    der_reader r_;
};

// The one outer SEQUENCE of a DER value.
bool top_sequence(std::span<const uint8_t> der, std::span<const uint8_t>& content) {
    der_seq s(der);
    return s.next(tag_sequence, content);
}

// A key through the OpenSSH private numbers of its type, then checked.
user_key_ptr key_from_openssh_numbers(const char* type, const wire_writer& nums, const char** error) {
    const pubkey_alg* alg = key_alg_by_type(type);
    // Some algorithms may have no OpenSSH constructor; they are refused here before the null
    // function pointer could be called.
    if (!alg || !alg->openssh_create_key) {
        *error = "key type of this PEM key is not supported";
        return nullptr;
    }
    wire_reader r(nums.data(), nums.size());
    user_key_ptr uk = checked_user_key(alg, alg->openssh_create_key(r), "imported-openssh-key");
    if (!uk) *error = "unable to create key data structure";
    return uk;
}

// Sets both outputs and returns nullptr, so that a parse failure is a single return statement in
// the callers.
user_key_ptr undecodable_key(const char** error, bool* undecodable) {
    *undecodable = true;
    *error = e_asn1;
    return nullptr;
}

// The parameters are p, q, g; the private key is the INTEGER x alone, so y
// is computed.
user_key_ptr pkcs8_dsa(std::span<const uint8_t> pqg_content, std::span<const uint8_t> priv, const char** error,
                       bool* undecodable) {
    std::span<const uint8_t> p, q, g, x;
    der_seq inner(priv), pqg(pqg_content);
    // priv is the content of the privateKey OCTET STRING, here one INTEGER; p, q and g come from
    // the AlgorithmIdentifier, in that order.
    if (!inner.next(tag_integer, x) || !pqg.next(tag_integer, p) || !pqg.next(tag_integer, q) ||
        !pqg.next(tag_integer, g))
        return undecodable_key(error, undecodable);
    bn_ptr bp(bn_from_bytes(p)), bg(bn_from_bytes(g)), bx(bn_from_bytes(x));
    // y = g^x mod p: with p = 23, g = 4, x = 3 it is 64 mod 23 = 18. A failed conversion or a zero
    // p skips modpow and leaves y null, so the one test below covers each of these cases.
    bn_ptr y(bp && bg && bx && !bn_is_zero(bp.get()) ? modpow(bg.get(), bx.get(), bp.get()) : nullptr);
    if (!y) {
        *error = "unable to create key data structure";
        return nullptr;
    }
    // OpenSSH order for ssh-dss is p, q, g, y, x, with the public y ahead of the private x.
    wire_writer nums;
    nums.put_mpint(p);
    nums.put_mpint(q);
    nums.put_mpint(g);
    bn_put_mpint(nums, y.get());
    nums.put_mpint(x);
    return key_from_openssh_numbers("ssh-dss", nums, error);
}

// The private key is an OCTET STRING of the 32-byte seed (RFC 8410).
user_key_ptr pkcs8_ed25519(std::span<const uint8_t> priv, const char** error, bool* undecodable) {
    std::span<const uint8_t> seed;
    der_seq inner(priv);
    // This is a second OCTET STRING inside the privateKey one: 04 20 and then the 32 seed bytes,
    // 34 bytes in all.
    if (!inner.next(tag_octet_string, seed)) return undecodable_key(error, undecodable);
    // ed25519_public_from_seed gets a bare pointer with no length, so the size must be right
    // before the call.
    if (seed.size() != ed25519_seed_len) {
        *error = "unable to create key data structure";
        return nullptr;
    }
    uint8_t pub[ed25519_public_len];
    ed25519_public_from_seed(pub, seed.data());
    wire_writer nums;
    nums.put_string(pub, sizeof pub);
    // The second string is built in two appends, seed and then public key, as OpenSSH stores an
    // Ed25519 private key: 64 bytes after the 32-byte public string.
    size_t mark = nums.string_start();
    nums.string_append(mark, seed.data(), seed.size());
    nums.string_append(mark, pub, sizeof pub);
    return key_from_openssh_numbers("ssh-ed25519", nums, error);
}



}  // namespace

user_key_ptr sec1_key(std::span<const uint8_t> der, std::span<const uint8_t> curve_oid, const char** error,
                      bool* undecodable) {
    *undecodable = false;
    std::span<const uint8_t> seq, version, d;
    der_seq top(der);
    if (!top.next(tag_sequence, seq)) {
        *undecodable = true;
        *error = e_asn1;
        return nullptr;
    }
    der_seq s(seq);
    if (!s.next(tag_integer, version) || !s.next(tag_octet_string, d)) {
        *undecodable = true;
        *error = e_asn1;
        return nullptr;
    }
    // The version of an ECPrivateKey is 1, a single content byte; PKCS #8 counts its own version
    // from 0.
    if (version.size() != 1 || version[0] != 1) {
        *error = "version number mismatch";
        return nullptr;
    }
    // [0] parameters (the curve) and [1] the public point, both optional.
    std::span<const uint8_t> named = curve_oid, point;
    der_element e;
    while (s.next_any(e)) {
        // 0xa0 is context-specific and constructed, the form of both optional fields. Other
        // elements are skipped, not refused.
        if (e.id_class != 0xa0) continue;
        der_seq inner({e.content, e.length});
        // A curve named inside the key replaces curve_oid. If the field holds no OID, next leaves
        // named alone and the outer curve stays in force.
        if (e.tag == 0) inner.next(tag_oid, named);
        if (e.tag == 1) inner.next(tag_bit_string, point);
    }
    const curve* c = nullptr;
    // An empty named, when neither place gave a curve, matches no entry and ends in the refusal
    // below.
    for (const auto& k : curves)
        if (same(named, k.oid, k.oidlen)) c = &k;
    if (!c) {
        *error = "EC key is on a curve that is not supported";
        return nullptr;
    }
    // The BIT STRING's first byte counts unused bits: zero for a point.
    if (point.size() < 2 || point[0] != 0) {
        *error = "EC key does not hold its public point";
        return nullptr;
    }
    wire_writer nums;
    nums.put_string(std::string_view(c->name));
    // Drops the unused-bits byte: an uncompressed P-256 point is 66 bytes in the BIT STRING and 65
    // in the OpenSSH string.
    nums.put_string(point.subspan(1));
    nums.put_mpint(d);
    return key_from_openssh_numbers(c->type, nums, error);
}

user_key_ptr pkcs8_key(std::span<const uint8_t> der, const char** error, bool* undecodable) {
    *undecodable = false;
    std::span<const uint8_t> seq, version, algid, priv, alg;
    if (!top_sequence(der, seq)) return undecodable_key(error, undecodable);
    der_seq s(seq);
    if (!s.next(tag_integer, version) || !s.next(tag_sequence, algid) || !s.next(tag_octet_string, priv))
        return undecodable_key(error, undecodable);
    der_seq a(algid);
    der_element params;
    if (!a.next(tag_oid, alg)) return undecodable_key(error, undecodable);
    // Parameters are optional at this level. Ed25519 and RSA ignore them, DSA cannot do without
    // them, and EC can fall back on the curve inside the key.
    bool has_params = a.next_any(params);
    // Version 0 (RFC 5208) or 1 (RFC 5958, with an optional public key).
    if (version.size() != 1 || version[0] > 1) {
        *error = "version number mismatch";
        return nullptr;
    }
    // The privateKey content is a complete PKCS #1 RSAPrivateKey, so the reader for traditional
    // PEM keys takes it unchanged.
    if (same(alg, oid_rsa)) return traditional_key(priv, true, error, undecodable);
    if (same(alg, oid_dsa)) {
        if (!has_params || params.tag != tag_sequence) return undecodable_key(error, undecodable);
        return pkcs8_dsa({params.content, params.length}, priv, error, undecodable);
    }
    if (same(alg, oid_ec)) {
        std::span<const uint8_t> curve_oid;
        // Parameters that are not a named curve leave curve_oid empty, and sec1_key then needs the
        // curve in the key's own [0] field.
        if (has_params && params.tag == tag_oid) curve_oid = {params.content, params.length};
        return sec1_key(priv, curve_oid, error, undecodable);
    }
    if (same(alg, oid_ed25519)) return pkcs8_ed25519(priv, error, undecodable);
    *error = "key algorithm of this PKCS#8 key is not supported";
    return nullptr;
}

namespace {

// ivlen is also the cipher's block size. pkcs8_decrypt uses it for the length check, the padding
// limit and the choice between AES (16) and triple DES (8).
struct pbes2_cipher {
    const uint8_t* oid;
    size_t oidlen;
    size_t keylen, ivlen;
};
const pbes2_cipher pbes2_ciphers[] = {
    {oid_aes128_cbc, sizeof oid_aes128_cbc, 16, 16},
    {oid_aes192_cbc, sizeof oid_aes192_cbc, 24, 16},
    {oid_aes256_cbc, sizeof oid_aes256_cbc, 32, 16},
    {oid_des3_cbc, sizeof oid_des3_cbc, 24, 8},
};

// A small non-negative INTEGER; false when it is not one.
bool small_integer(std::span<const uint8_t> v, uint32_t& out) {
    // A set top bit makes a DER INTEGER negative.
    if (v.empty() || (v[0] & 0x80)) return false;
    size_t i = 0;
    while (i < v.size() - 1 && v[i] == 0) i++;
    // Leading zeros are skipped first, so 00 FF FF FF FF still fits in 32 bits while 01 00 00 00
    // 00 is refused. The bytes 08 00 give 2048.
    if (v.size() - i > 4) return false;
    out = 0;
    for (; i < v.size(); i++) out = out << 8 | v[i];
    return true;
}

}  // namespace

const char* pkcs8_decrypt(std::span<const uint8_t> der, const char* passphrase, secret_bytes& plain) {
    const char* e_params = "encryption of this PKCS#8 key is not supported";
    // Nesting of the input: a SEQUENCE of algid and data; algid holds the PBES2 OID and params;
    // params holds kdf and enc; kdf holds the PBKDF2 OID with salt and iteration count; enc holds
    // the cipher OID and IV.
    std::span<const uint8_t> seq, algid, data, alg, params, kdf, enc, kdf_oid, kdf_params, salt, iter, enc_oid, iv;
    if (!top_sequence(der, seq)) return e_asn1;
    der_seq s(seq);
    if (!s.next(tag_sequence, algid) || !s.next(tag_octet_string, data)) return e_asn1;
    der_seq a(algid);
    if (!a.next(tag_oid, alg)) return e_asn1;
    if (!same(alg, oid_pbes2)) return e_params;
    if (!a.next(tag_sequence, params)) return e_asn1;
    der_seq p(params);
    if (!p.next(tag_sequence, kdf) || !p.next(tag_sequence, enc)) return e_asn1;
    der_seq k(kdf);
    if (!k.next(tag_oid, kdf_oid) || !same(kdf_oid, oid_pbkdf2)) return e_params;
    if (!k.next(tag_sequence, kdf_params)) return e_asn1;
    der_seq kp(kdf_params);
    uint32_t iterations = 0, keylen = 0;
    if (!kp.next(tag_octet_string, salt) || !kp.next(tag_integer, iter) || !small_integer(iter, iterations))
        return e_asn1;
    // HMAC-SHA-1 is the PKCS #5 default and applies when the file names no PRF.
    pbkdf2_prf prf = pbkdf2_prf::hmac_sha1;
    der_element opt;
    // Key length and PRF are both optional, so they are told apart by tag and not by position.
    while (kp.next_any(opt)) {
        std::span<const uint8_t> content(opt.content, opt.length);
        if (opt.tag == tag_integer) {
            if (!small_integer(content, keylen)) return e_asn1;
        } else if (opt.tag == tag_sequence) {
            std::span<const uint8_t> prf_oid;
            der_seq ps(content);
            if (!ps.next(tag_oid, prf_oid)) return e_asn1;
            if (same(prf_oid, oid_hmac_sha256)) prf = pbkdf2_prf::hmac_sha256;
            else if (!same(prf_oid, oid_hmac_sha1)) return e_params;
        }
    }
    // Checked before pbkdf2 runs, since the count from the file sets how long that call takes.
    if (iterations < 1 || iterations > max_iterations) return "PBKDF2 iteration count of PKCS#8 key is 0 or too large";
    der_seq es(enc);
    if (!es.next(tag_oid, enc_oid) || !es.next(tag_octet_string, iv)) return e_asn1;
    const pbes2_cipher* c = nullptr;
    for (const auto& x : pbes2_ciphers)
        if (same(enc_oid, x.oid, x.oidlen)) c = &x;
    if (!c) return e_params;
    // A keylen of 0 means the file gave none; a stated one must equal the cipher's, such as 32 for
    // AES-256. The IV length must match because the ciphers take the IV as a bare pointer.
    if ((keylen && keylen != c->keylen) || iv.size() != c->ivlen) return e_params;
    // Refusing empty data also guarantees that plain.back() below has a byte to read.
    if (data.empty() || data.size() % c->ivlen) return "encrypted key blob is not a multiple of cipher block size";

    // 32 bytes is the largest keylen in pbes2_ciphers; a cipher with a longer key needs a bigger
    // buffer.
    uint8_t key[32];
    const char* pass = passphrase ? passphrase : "";
    if (!pbkdf2(prf, reinterpret_cast<const uint8_t*>(pass), std::strlen(pass), salt.data(), salt.size(),
                iterations, key, c->keylen))
        return e_params;
    // Decryption works in place on this copy, so the caller's DER stays as it was.
    plain.assign(data.begin(), data.end());
    if (c->ivlen == 8) {
        des3_decrypt_pem(key, iv.data(), plain.data(), plain.size());
    } else {
        aes_ctx ctx;
        aes_setup(ctx, 16, key, int(c->keylen));
        aes_setiv(ctx, iv.data());
        aes_decrypt_cbc(plain.data(), plain.size(), ctx);
        aes_free(ctx);
        smemclr(&ctx, sizeof ctx);
    }
    smemclr(key, sizeof key);
    // PKCS #5 padding: n bytes of value n.
    uint8_t n = plain.back();
    // The range test comes before the loop: with n no larger than a block and plain at least one
    // block long, the index cannot run below zero. An ending of 03 03 03 is valid and drops three
    // bytes.
    bool ok = n >= 1 && n <= c->ivlen;
    for (size_t i = 0; ok && i < n; i++) ok = plain[plain.size() - 1 - i] == n;
    // plain still holds the undecipherable bytes here, so it is meaningful only after a nullptr
    // return. A wrong passphrase can also end in valid padding by chance, for example a last byte
    // of 01; pkcs8_key's *undecodable is there to tell that case.
    if (!ok) return e_wrong;
    plain.resize(plain.size() - n);
    return nullptr;
}

}  // namespace kv
