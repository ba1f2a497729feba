// OpenSSH's PEM private keys: RSA (PKCS #1), DSA and EC DER in Base64, read
// with DES-EDE3-CBC or AES-CBC encryption, written with DES-EDE3-CBC; PKCS #8
// is read here and written by pkcs8_write.cpp.
#include "keys/foreign_formats.h"

#include <cstdio>
#include <cstring>

#include "common/wire.h"
#include "crypto/aes.h"
#include "crypto/bignum.h"
#include "crypto/des.h"
#include "crypto/random_pool.h"
#include "keys/der.h"
#include "keys/pkcs8.h"
#include "keys/foreign_text.h"
#include "keys/key_format.h"

namespace kv {

namespace {

struct pem_label {
    std::string_view begin;
    pem_kind kind;
};
const pem_label pem_labels[] = {
    {"-----BEGIN RSA PRIVATE KEY-----", pem_kind::rsa},
    {"-----BEGIN DSA PRIVATE KEY-----", pem_kind::dsa},
    {"-----BEGIN EC PRIVATE KEY-----", pem_kind::ec},
    {"-----BEGIN PRIVATE KEY-----", pem_kind::pkcs8},
    {"-----BEGIN ENCRYPTED PRIVATE KEY-----", pem_kind::pkcs8_encrypted},
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// n bytes as 2n hex digits; false when fewer digits are there.
bool read_hex_iv(std::string_view s, uint8_t* iv, size_t n) {
    if (s.size() < 2 * n) return false;
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        iv[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

struct pem_cipher_info {
    std::string_view prefix;
    size_t keylen;  // 24 for triple DES, else the AES key size
    size_t ivlen;
    const char* iv_error;
};
const pem_cipher_info pem_ciphers[] = {
    {"DES-EDE3-CBC,", 24, 8, "expected 16-digit iv in DEK-Info"},
    {"AES-128-CBC,", 16, 16, "expected 32-digit iv in DEK-Info"},
    {"AES-192-CBC,", 24, 16, "expected 32-digit iv in DEK-Info"},
    {"AES-256-CBC,", 32, 16, "expected 32-digit iv in DEK-Info"},
};

// A header line of the PEM text; nullptr when fine.
const char* pem_header(pem_key& k, std::string_view line, size_t colon) {
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
    if (name == "Proc-Type") {
        if (!value.starts_with("4,")) return "Proc-Type is not 4 (only 4 is supported)";
        k.encrypted = value.substr(2) == "ENCRYPTED";
    } else if (name == "DEK-Info") {
        for (const auto& c : pem_ciphers) {
            if (!value.starts_with(c.prefix)) continue;
            k.cipher = &c - pem_ciphers;
            if (!read_hex_iv(value.substr(c.prefix.size()), k.iv, c.ivlen)) return c.iv_error;
            return nullptr;
        }
        return "ciphers other than DES-EDE3-CBC not supported";
    }
    return nullptr;
}

}  // namespace

pem_key::~pem_key() { smemclr(iv, sizeof iv); }

const char* openssh_load(const std::string& path, pem_key& k) {
    std::vector<secret_string> lines;
    if (!read_key_lines(path, lines)) return "unable to open key file";
    if (lines.empty()) return "unexpected end of file";
    std::string_view first = lines[0];
    if (!first.starts_with("-----BEGIN ") || !first.ends_with("PRIVATE KEY-----"))
        return "file does not begin with OpenSSH key header";
    const pem_label* label = nullptr;
    for (const auto& l : pem_labels)
        if (first == l.begin) label = &l;
    if (!label) return "unrecognised key type";
    k.kind = label->kind;
    k.rsa = k.kind == pem_kind::rsa;
    // PKCS #8 carries its encryption inside the DER, not in headers.
    if (k.kind == pem_kind::pkcs8_encrypted) k.encrypted = true;

    base64_body body;
    bool in_body = false;
    for (size_t i = 1;; i++) {
        if (i >= lines.size()) return "unexpected end of file";
        std::string_view line = lines[i];
        if (line.starts_with("-----END ") && line.ends_with("PRIVATE KEY-----")) break;
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            if (in_body) return "header found in body of key data";
            if (const char* e = pem_header(k, line, colon)) return e;
        } else {
            in_body = true;
            if (!body.add_line(line)) return "invalid base64 encoding";
        }
    }
    k.body = std::move(body.bytes());
    if (k.body.empty()) return "key body not present";
    size_t block = k.cipher == 0 ? 8 : 16;
    if (k.encrypted && k.kind != pem_kind::pkcs8_encrypted && k.body.size() % block != 0)
        return "encrypted key blob is not a multiple of cipher block size";
    return nullptr;
}

namespace {

// Decrypts the body in place; false when the padding is not well formed.
bool pem_decrypt(pem_key& k, const char* passphrase) {
    const pem_cipher_info& c = pem_ciphers[k.cipher];
    uint8_t key[32];
    pem_derive_key(passphrase ? passphrase : "", k.iv, key, c.keylen);
    if (k.cipher == 0) {
        des3_decrypt_pem(key, k.iv, k.body.data(), k.body.size());
    } else {
        aes_ctx ctx;
        aes_setup(ctx, 16, key, int(c.keylen));
        aes_setiv(ctx, k.iv);
        aes_decrypt_cbc(k.body.data(), k.body.size(), ctx);
        aes_free(ctx);
        smemclr(&ctx, sizeof ctx);
    }
    smemclr(key, sizeof key);
    // PKCS #5 padding: n bytes of value n, 1 <= n <= block.
    size_t block = k.cipher == 0 ? 8 : 16;
    uint8_t n = k.body.back();
    if (n < 1 || n > block || n > k.body.size()) return false;
    for (size_t i = 0; i < n; i++)
        if (k.body[k.body.size() - 1 - i] != n) return false;
    return true;
}

}  // namespace

user_key_ptr traditional_key(std::span<const uint8_t> body, bool rsa, const char** error, bool* undecodable) {
    *undecodable = false;
    auto bad = [&]() {
        *undecodable = true;
        *error = "ASN.1 decoding failure";
        return user_key_ptr();
    };
    der_reader top(body.data(), body.size());
    der_element seq;
    if (!top.next(seq) || seq.tag != 16) return bad();
    // The sequence's own length is not trusted: the integers are read from
    // whatever of the body follows its header.
    der_reader r(seq.content, body.size() - size_t(seq.content - body.data()));

    const int count = rsa ? 9 : 6;
    std::vector<std::span<const uint8_t>> ints;
    for (int i = 0; i < count; i++) {
        der_element e;
        if (!r.next(e) || e.tag != 2) return bad();
        ints.emplace_back(e.content, e.length);
        if (i == 0 && (e.length != 1 || e.content[0] != 0)) {
            *error = "version number mismatch";
            return nullptr;
        }
    }
    wire_writer pub, priv;
    pub.put_string(rsa ? "ssh-rsa" : "ssh-dss");
    if (rsa) {
        // DER: version n e d p q dmp1 dmq1 iqmp.
        pub.put_string(ints[2]);
        pub.put_string(ints[1]);
        for (int i : {3, 4, 5, 8}) priv.put_string(ints[size_t(i)]);
    } else {
        for (int i = 1; i <= 4; i++) pub.put_string(ints[size_t(i)]);
        priv.put_string(ints[5]);
    }
    user_key_ptr uk = make_user_key(rsa, pub, priv, "imported-openssh-key");
    *error = uk ? nullptr : "unable to create key data structure";
    return uk;
}

user_key_ptr openssh_read(const std::string& path, const char* passphrase, const char** error) {
    pem_key k;
    if ((*error = openssh_load(path, k))) return nullptr;
    secret_bytes plain;
    if (k.kind == pem_kind::pkcs8_encrypted) {
        *error = pkcs8_decrypt(k.body, passphrase, plain);
        if (*error) {
            if (std::strcmp(*error, "wrong passphrase") == 0) return user_key_ptr(wrong_passphrase_key);
            return nullptr;
        }
    } else {
        // Garbage after a wrong passphrase shows up as bad padding or bad DER.
        if (k.encrypted && !pem_decrypt(k, passphrase)) {
            *error = "ASN.1 decoding failure";
            return user_key_ptr(wrong_passphrase_key);
        }
        plain = std::move(k.body);
    }
    bool undecodable = false;
    user_key_ptr uk;
    switch (k.kind) {
    case pem_kind::rsa:
    case pem_kind::dsa: uk = traditional_key(plain, k.rsa, error, &undecodable); break;
    case pem_kind::ec: uk = sec1_key(plain, {}, error, &undecodable); break;
    case pem_kind::pkcs8:
    case pem_kind::pkcs8_encrypted: uk = pkcs8_key(plain, error, &undecodable); break;
    }
    if (!uk && undecodable && k.encrypted) return user_key_ptr(wrong_passphrase_key);
    return uk;
}

namespace {

// d mod (x - 1) as (bits + 8) / 8 bytes.
bool crt_exponent(const secret_bytes& d, const secret_bytes& x, secret_bytes& out) {
    bn_ptr dn(bn_from_bytes(d.data(), d.size())), xn(bn_from_bytes(x.data(), x.size()));
    if (!dn || !xn || bn_is_zero(xn.get())) return false;
    bn_decrement(xn.get());
    if (bn_is_zero(xn.get())) return false;
    bn_ptr r(bn_mod(dn.get(), xn.get()));
    if (!r) return false;
    out.assign((bn_bit_count(r.get()) + 8) / 8, 0);
    bn_to_bytes(r.get(), out.data(), out.size());
    return true;
}

}  // namespace

namespace {

// An ECDSA key as SEC 1 ECPrivateKey DER: version 1, d at the curve's size,
// the curve's OID and the public point. False for any other key.
bool ec_private_der(const user_key* key, secret_bytes& out) {
    static const struct {
        const char* curve;
        std::vector<uint8_t> oid;
        size_t size;
    } curves[] = {
        {"nistp256", {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 32},
        {"nistp384", {0x2b, 0x81, 0x04, 0x00, 0x22}, 48},
        {"nistp521", {0x2b, 0x81, 0x04, 0x00, 0x23}, 66},
    };
    if (!key || !key->alg || !key->key) return false;
    std::vector<uint8_t> pub = key->alg->public_blob(key->key);
    secret_bytes priv = key->alg->private_blob(key->key);
    wire_reader pr(pub.data(), pub.size()), vr(priv.data(), priv.size());
    std::string_view type, curve;
    std::span<const uint8_t> q, d;
    if (!pr.get_string(type) || !type.starts_with("ecdsa-sha2-") || !pr.get_string(curve) || !pr.get_string(q) ||
        !vr.get_mpint(d))
        return false;
    for (const auto& c : curves) {
        if (curve != c.curve || d.size() > c.size) continue;
        secret_bytes dfixed(c.size - d.size(), 0);
        dfixed.insert(dfixed.end(), d.begin(), d.end());
        secret_bytes body;
        const uint8_t one = 1;
        der_put_header(body, 0, 2, 1);
        body.push_back(one);
        der_put_header(body, 0, 4, dfixed.size());
        body.insert(body.end(), dfixed.begin(), dfixed.end());
        der_put_header(body, 0xa0, 0, der_header_length(6, c.oid.size()) + c.oid.size());
        der_put_header(body, 0, 6, c.oid.size());
        body.insert(body.end(), c.oid.begin(), c.oid.end());
        der_put_header(body, 0xa0, 1, der_header_length(3, q.size() + 1) + q.size() + 1);
        der_put_header(body, 0, 3, q.size() + 1);
        body.push_back(0);
        body.insert(body.end(), q.begin(), q.end());
        out.clear();
        der_put_header(out, 0x20, 16, body.size());
        out.insert(out.end(), body.begin(), body.end());
        return true;
    }
    return false;
}

// The PEM text: boundaries with the label, DES-EDE3-CBC headers when
// encrypted (the DER padded to whole blocks first), Base64 in 64 columns.
int write_pem(const std::string& path, const char* label, secret_bytes& out, const char* passphrase,
              ::entropy_pool* pool) {
    uint8_t iv[8];
    if (passphrase) {
        const size_t total = out.size(), outlen = (total + 8) & ~size_t(7);
        while (out.size() < outlen) out.push_back(uint8_t(outlen - total));
        for (auto& b : iv) b = pool_byte(pool);
        uint8_t k[24];
        pem_derive_key(passphrase, iv, k, sizeof k);
        des3_encrypt_pem(k, iv, out.data(), out.size());
        smemclr(k, sizeof k);
    }
    FILE* fp = open_private_output(path);
    if (!fp) return 0;
    bool ok = std::fprintf(fp, "-----BEGIN %s PRIVATE KEY-----\n", label) > 0;
    if (passphrase) {
        ok &= std::fputs("Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,", fp) >= 0;
        for (uint8_t b : iv) ok &= std::fprintf(fp, "%02X", b) > 0;
        ok &= std::fputs("\n\n", fp) >= 0;
    }
    ok &= write_base64_lines(fp, out.data(), out.size(), 64);
    ok &= std::fprintf(fp, "-----END %s PRIVATE KEY-----\n", label) > 0;
    ok &= std::fclose(fp) == 0;
    return ok ? 1 : 0;
}

}  // namespace

bool traditional_der(const user_key* key, secret_bytes& out, const char** label) {
    if (ec_private_der(key, out)) {
        *label = "EC";
        return true;
    }
    key_numbers kn;
    if (!split_key_blobs(key, kn)) return false;
    const uint8_t zero = 0;
    std::vector<std::span<const uint8_t>> ints{{&zero, 1}};
    secret_bytes dmp1, dmq1;
    if (kn.rsa) {
        // Blobs: e n d p q iqmp.
        auto& v = kn.v;
        if (!crt_exponent(v[2], v[3], dmp1) || !crt_exponent(v[2], v[4], dmq1)) return false;
        for (auto* s : {&v[1], &v[0], &v[2], &v[3], &v[4], &dmp1, &dmq1, &v[5]}) ints.emplace_back(*s);
    } else {
        for (auto& s : kn.v) ints.emplace_back(s);
    }
    size_t content = 0;
    for (auto& s : ints) content += der_header_length(2, s.size()) + s.size();
    const size_t total = der_header_length(16, content) + content;
    out.clear();
    out.reserve(total + 8);
    der_put_header(out, 0x20, 16, content);
    for (auto& s : ints) {
        der_put_header(out, 0, 2, s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    if (out.size() != total) return false;
    *label = kn.rsa ? "RSA" : "DSA";
    return true;
}

int openssh_write(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool) {
    secret_bytes out;
    const char* label = nullptr;
    if (!traditional_der(key, out, &label)) return 0;
    return write_pem(path, label, out, passphrase, pool);
}

}  // namespace kv

namespace kv {

namespace {

bool pem_detect(std::string_view head) { return head.starts_with("-----BEGIN "); }

const char* pem_info(const std::string& path, key_file_info& info) {
    pem_key k;
    if (const char* e = openssh_load(path, k)) return e;
    info.comment = path;
    info.encrypted = k.encrypted;
    if (k.encrypted) return nullptr;  // the public half is inside the encryption
    return public_half_by_loading(key_format_pem, path, info, "ASN.1 decoding failure");
}

user_key_ptr pem_load(const std::string& path, const char* passphrase, const char** error) {
    const char* err_sink;
    return openssh_read(path, passphrase, error ? error : &err_sink);
}

int pem_save(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool,
             const key_save_options& options) {
    // Ed25519 has no traditional form: only PKCS #8 (RFC 8410), on request.
    if (options.pkcs8) return pkcs8_write(path, key, passphrase, pool);
    return openssh_write(path, key, passphrase, pool);
}

}  // namespace

const key_format key_format_pem = {"pem", key_type_openssh, "OpenSSH PEM key", pem_detect, pem_info, pem_load,
                                   pem_save};

}  // namespace kv
