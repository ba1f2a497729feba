// PKCS #8 output: the PrivateKeyInfo of each key type, and its PBES2
// encryption. DER is built inside out, each value wrapped once its content
// is known.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/wire.h"
#include "crypto/aes.h"
#include "crypto/ed25519.h"
#include "crypto/pbkdf2.h"
#include "keys/der.h"
#include "keys/foreign_formats.h"
#include "keys/foreign_text.h"
#include "keys/pkcs8_oids.h"

namespace kv {

namespace {

constexpr unsigned tag_integer = 2, tag_octet_string = 4, tag_null = 5, tag_oid = 6, tag_sequence = 16;
// Passed as cls, it joins the tag number in the identifier byte: 0x20 with tag 16 gives 0x30.
constexpr int constructed = 0x20;

// Far more than OpenSSL's 2048: cheap to us, dear to a guesser.
constexpr uint32_t pbkdf2_iterations = 100000;
constexpr size_t salt_len = 16, iv_len = 16;

// One element: header and content.
void put(secret_bytes& out, unsigned tag, const uint8_t* p, size_t n, int cls = 0) {
    // The header carries the length, so content must be complete before it is put. For a NULL
    // element p is nullptr and n is 0, which inserts nothing.
    der_put_header(out, cls, tag, n);
    out.insert(out.end(), p, p + n);
}
void put(secret_bytes& out, unsigned tag, const secret_bytes& content, int cls = 0) {
    put(out, tag, content.data(), content.size(), cls);
}
template <size_t N>
void put_oid(secret_bytes& out, const uint8_t (&oid)[N]) {
    put(out, tag_oid, oid, N);
}
// SEQUENCE is the one type written here with the constructed bit.
void put_sequence(secret_bytes& out, const secret_bytes& content) { put(out, tag_sequence, content, constructed); }

// A small non-negative INTEGER.
void put_small_integer(secret_bytes& out, uint32_t v) {
    // Four value bytes at most, and one more for a leading zero.
    uint8_t b[5];
    size_t n = 0;
    // Skips leading zero bytes but writes the last byte in any case, so 0 becomes one 00 byte.
    // 100000 gives 01 86 A0.
    for (int s = 24; s >= 0; s -= 8)
        if (n || (v >> s) || s == 0) b[n++] = uint8_t(v >> s);
    // A set top bit would make the INTEGER negative, so a zero goes in front: 128 becomes 00 80.
    if (b[0] & 0x80) {
        std::memmove(b + 1, b, n++);
        b[0] = 0;
    }
    put(out, tag_integer, b, n);
}

// nullptr for a type without a curve here; len is then left untouched.
const uint8_t* curve_oid(std::string_view type, size_t& len) {
    if (type == "ecdsa-sha2-nistp256") { len = sizeof oid_p256; return oid_p256; }
    if (type == "ecdsa-sha2-nistp384") { len = sizeof oid_p384; return oid_p384; }
    if (type == "ecdsa-sha2-nistp521") { len = sizeof oid_p521; return oid_p521; }
    return nullptr;
}

// The Ed25519 seed from the key's OpenSSH numbers: string pub, string seed||pub.
bool ed25519_seed(const user_key* key, secret_bytes& seed) {
    // The first call, with no buffer, asks for the size; the second must fill exactly that many
    // bytes.
    size_t n = key->alg->openssh_format_key ? key->alg->openssh_format_key(key->key, nullptr, 0) : 0;
    if (!n) return false;
    secret_bytes nums(n);
    if (key->alg->openssh_format_key(key->key, nums.data(), n) != n) return false;
    wire_reader r(nums.data(), nums.size());
    std::span<const uint8_t> pub, sk;
    // The private string is seed and public key together, 64 bytes, of which the first 32 are the
    // seed.
    if (!r.get_string(pub) || !r.get_string(sk) || sk.size() != 2 * ed25519_seed_len) return false;
    seed.assign(sk.begin(), sk.begin() + ed25519_seed_len);
    return true;
}

// The AlgorithmIdentifier and privateKey contents of a key.
bool key_parts(const user_key* key, secret_bytes& algid, secret_bytes& priv) {
    if (!key || !key->alg || !key->key) return false;
    std::string_view type = key->alg->blob_name;
    secret_bytes content;
    if (type == "ssh-ed25519") {
        secret_bytes seed;
        if (!ed25519_seed(key, seed)) return false;
        put_oid(content, oid_ed25519);
        // This is the inner OCTET STRING; pkcs8_write wraps priv in the outer one. The Ed25519
        // identifier has an OID and no parameters, not even NULL.
        put(priv, tag_octet_string, seed);
    } else if (type == "ssh-dss") {
        key_numbers kn;
        // The five numbers are p, q, g, y, x. The first three become the parameters and v[4], x,
        // the private key; y is left out, and pkcs8_dsa computes it again on reading.
        if (!split_key_blobs(key, kn) || kn.rsa || kn.v.size() != 5) return false;
        secret_bytes pqg;
        for (int i = 0; i < 3; i++) put(pqg, tag_integer, kn.v[size_t(i)]);
        put_oid(content, oid_dsa);
        put_sequence(content, pqg);
        put(priv, tag_integer, kn.v[4]);
    } else {
        const char* label = nullptr;
        // Writes the traditional DER straight into priv, where PKCS #8 carries it unchanged, and
        // names its kind in label.
        if (!traditional_der(key, priv, &label)) return false;
        if (std::strcmp(label, "RSA") == 0) {
            put_oid(content, oid_rsa);
            put(content, tag_null, nullptr, 0);
        } else if (std::strcmp(label, "EC") == 0) {
            size_t len = 0;
            const uint8_t* oid = curve_oid(type, len);
            if (!oid) return false;
            put_oid(content, oid_ec);
            put(content, tag_oid, oid, len);
        } else {
            return false;
        }
    }
    put_sequence(algid, content);
    return true;
}

// EncryptedPrivateKeyInfo of a PrivateKeyInfo.
bool encrypt_info(const secret_bytes& info, const char* passphrase, ::entropy_pool* pool, secret_bytes& out) {
    uint8_t salt[salt_len], iv[iv_len], key[32];
    // Salt and IV are drawn anew for each file, so one passphrase does not give the same key
    // twice.
    pool_bytes(pool, salt, sizeof salt);
    pool_bytes(pool, iv, sizeof iv);
    if (!pbkdf2(pbkdf2_prf::hmac_sha256, reinterpret_cast<const uint8_t*>(passphrase), std::strlen(passphrase),
                salt, sizeof salt, pbkdf2_iterations, key, sizeof key))
        return false;
    secret_bytes data(info);
    const uint8_t pad = uint8_t(16 - data.size() % 16);  // PKCS #5: 1 to 16 bytes of their count
    // Appends pad copies of the value pad. 121 bytes get 7 bytes of 07; 128 bytes get a whole
    // block of 16, so that there is always padding to remove.
    data.insert(data.end(), pad, pad);
    aes_ctx ctx;
    aes_setup(ctx, 16, key, 32);
    aes_setiv(ctx, iv);
    aes_encrypt_cbc(data.data(), data.size(), ctx);
    aes_free(ctx);
    smemclr(&ctx, sizeof ctx);
    smemclr(key, sizeof key);

    // From here on nothing is secret but the ciphertext's source, so the envelope is built from
    // its innermost values outward.
    secret_bytes prf, kdf_params, kdf, enc, pbes2_params, algid, content;
    put_oid(prf, oid_hmac_sha256);
    put(prf, tag_null, nullptr, 0);
    put(kdf_params, tag_octet_string, salt, sizeof salt);
    // No key length follows the count; pkcs8_decrypt then takes it from the cipher.
    put_small_integer(kdf_params, pbkdf2_iterations);
    put_sequence(kdf_params, prf);
    put_oid(kdf, oid_pbkdf2);
    put_sequence(kdf, kdf_params);
    put_oid(enc, oid_aes256_cbc);
    put(enc, tag_octet_string, iv, sizeof iv);
    put_sequence(pbes2_params, kdf);
    put_sequence(pbes2_params, enc);
    put_oid(algid, oid_pbes2);
    put_sequence(algid, pbes2_params);
    put_sequence(content, algid);
    put(content, tag_octet_string, data);
    out.clear();
    put_sequence(out, content);
    return true;
}

}  // namespace

// A null passphrase writes the key unencrypted; an empty one still encrypts. Returns 1 on success
// and 0 on failure.
int pkcs8_write(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool) {
    secret_bytes algid, priv, content, info;
    if (!key_parts(key, algid, priv)) return 0;
    // Version 0 is the form without a public key field.
    put_small_integer(content, 0);
    content.insert(content.end(), algid.begin(), algid.end());
    put(content, tag_octet_string, priv);
    put_sequence(info, content);
    const char* label = "PRIVATE KEY";
    if (passphrase) {
        secret_bytes enc;
        if (!pool || !encrypt_info(info, passphrase, pool, enc)) return 0;
        info.swap(enc);
        label = "ENCRYPTED PRIVATE KEY";
    }
    // The file is opened only once its whole content is ready, so a key that cannot be encoded or
    // encrypted leaves the path untouched.
    FILE* fp = open_private_output(path);
    if (!fp) return 0;
    bool ok = std::fprintf(fp, "-----BEGIN %s-----\n", label) > 0;
    // &= does not short-circuit: after a failed write the code still reaches fclose, whose own
    // result counts because buffered output may fail only there.
    ok &= write_base64_lines(fp, info.data(), info.size(), 64);
    ok &= std::fprintf(fp, "-----END %s-----\n", label) > 0;
    ok &= std::fclose(fp) == 0;
    return ok ? 1 : 0;
}

}  // namespace kv
