// OpenSSH's own private key file, "openssh-key-v1" (ssh-keygen's default):
// Base64 between "-----BEGIN OPENSSH PRIVATE KEY-----" boundaries of
//   "openssh-key-v1\0", string cipher, string kdf, string kdf options,
//   uint32 number of keys (1), string public blob, string private section
// where the private section (encrypted as a whole under the "bcrypt" KDF)
// holds two equal check values, the key type and its numbers, the comment,
// and padding bytes 1, 2, 3, ... up to the cipher block.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/wire.h"
#include "crypto/bcrypt_pbkdf.h"
#include "crypto/chacha20.h"
#include "crypto/cipher.h"
#include "crypto/gcm.h"
#include "crypto/poly1305.h"
#include "crypto/random_pool.h"
#include "keys/foreign_text.h"
#include "keys/key_format.h"

namespace kv {

namespace {

constexpr std::string_view v1_begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view v1_end = "-----END OPENSSH PRIVATE KEY-----";
constexpr char v1_magic[] = "openssh-key-v1";  // with its terminating zero byte
constexpr size_t v1_magic_len = sizeof v1_magic;

constexpr size_t salt_len = 16;
// Far above anything ssh-keygen is asked for in practice; each round costs
// about 8 ms, so this bounds a hostile file to a couple of minutes.
constexpr uint32_t max_rounds = 1 << 14;
constexpr size_t max_salt = 1024;

const char e_header[] = "file does not begin with OpenSSH key header";
const char e_eof[] = "unexpected end of file";
const char e_base64[] = "invalid base64 encoding";
const char e_magic[] = "not an openssh-key-v1 key";
const char e_format[] = "OpenSSH key is truncated or its lengths run past the end";
const char e_count[] = "OpenSSH key file does not hold exactly one key";
const char e_cipher[] = "OpenSSH key is encrypted with an unknown cipher";
const char e_kdf[] = "OpenSSH key uses an unknown key derivation";
const char e_rounds[] = "bcrypt rounds of OpenSSH key are 0 or too many";
const char e_block[] = "encrypted part of OpenSSH key is not a multiple of cipher block size";
const char e_check[] = "check values of OpenSSH key do not match";
const char e_type[] = "key type of OpenSSH key is not supported";
const char e_numbers[] = "key numbers of OpenSSH key are malformed";
const char e_padding[] = "padding of OpenSSH key is wrong";
const char e_halves[] = "public and private halves of OpenSSH key differ";
const char e_wrong[] = "wrong passphrase";

enum class v1_mode { none, plain, gcm, chachapoly };

struct v1_cipher {
    const char* name;
    v1_mode mode;
    const cipher_alg* alg;  // for the plain modes
    size_t blocksize;
    size_t keylen, ivlen;   // what the KDF makes for the AEAD modes
    size_t taglen;          // after the private section
};

constexpr size_t tag_len = 16;

const v1_cipher v1_ciphers[] = {
    {"none", v1_mode::none, nullptr, 8, 0, 0, 0},
    {"aes256-ctr", v1_mode::plain, &ssh_aes256_ctr, 16, 0, 0, 0},
    {"aes192-ctr", v1_mode::plain, &ssh_aes192_ctr, 16, 0, 0, 0},
    {"aes128-ctr", v1_mode::plain, &ssh_aes128_ctr, 16, 0, 0, 0},
    {"aes256-cbc", v1_mode::plain, &ssh_aes256_cbc, 16, 0, 0, 0},
    {"aes192-cbc", v1_mode::plain, &ssh_aes192_cbc, 16, 0, 0, 0},
    {"aes128-cbc", v1_mode::plain, &ssh_aes128_cbc, 16, 0, 0, 0},
    {"3des-cbc", v1_mode::plain, &ssh_3des_cbc, 8, 0, 0, 0},
    {"aes256-gcm@openssh.com", v1_mode::gcm, nullptr, 16, 32, 12, tag_len},
    {"aes128-gcm@openssh.com", v1_mode::gcm, nullptr, 16, 16, 12, tag_len},
    // Two keys of 32 bytes; only the first serves here (no length header).
    {"chacha20-poly1305@openssh.com", v1_mode::chachapoly, nullptr, 8, 64, 0, tag_len},
};

const v1_cipher* find_cipher(std::string_view name) {
    for (const auto& c : v1_ciphers)
        if (name == c.name) return &c;
    return nullptr;
}

// The file taken apart; the views point into blob.
struct v1_file {
    secret_bytes blob;
    std::string_view cipher, kdf;
    std::span<const uint8_t> kdfopts, pub, priv, tag;
};

const char* v1_parse(const std::string& path, v1_file& f) {
    std::vector<secret_string> lines;
    if (!read_key_lines(path, lines)) return "unable to open key file";
    if (lines.empty() || std::string_view(lines[0]) != v1_begin) return e_header;
    base64_body body;
    for (size_t i = 1;; i++) {
        if (i >= lines.size()) return e_eof;
        std::string_view line = lines[i];
        if (line == v1_end) break;
        if (!body.add_line(line)) return e_base64;
    }
    f.blob = std::move(body.bytes());
    if (f.blob.size() < v1_magic_len || std::memcmp(f.blob.data(), v1_magic, v1_magic_len) != 0) return e_magic;
    wire_reader r(f.blob.data() + v1_magic_len, f.blob.size() - v1_magic_len);
    uint32_t nkeys = 0;
    if (!r.get_string(f.cipher) || !r.get_string(f.kdf) || !r.get_string(f.kdfopts) || !r.get_u32(nkeys))
        return e_format;
    if (nkeys != 1) return e_count;
    if (!r.get_string(f.pub) || !r.get_string(f.priv)) return e_format;
    // An AEAD cipher's tag follows the private section; nothing else may.
    f.tag = r.rest();
    if (f.tag.size() != 0 && f.tag.size() != tag_len) return e_format;
    return nullptr;
}

std::string key_type_of(std::span<const uint8_t> blob) {
    wire_reader r(blob);
    std::string_view type;
    return r.get_string(type) ? std::string(type) : std::string();
}

// The bcrypt options: a salt and a round count, nothing else.
const char* kdf_options(const v1_file& f, std::span<const uint8_t>& salt, uint32_t& rounds) {
    if (f.kdf != "bcrypt") return e_kdf;
    wire_reader r(f.kdfopts);
    if (!r.get_string(salt) || !r.get_u32(rounds) || !r.at_end() || salt.empty() || salt.size() > max_salt)
        return e_format;
    if (rounds == 0 || rounds > max_rounds) return e_rounds;
    return nullptr;
}

// Key and IV from the passphrase under the file's KDF options.
const char* derive(const v1_file& f, const v1_cipher& c, const char* passphrase, secret_bytes& keyiv) {
    std::span<const uint8_t> salt;
    uint32_t rounds = 0;
    if (const char* e = kdf_options(f, salt, rounds)) return e;
    keyiv.assign(c.alg ? size_t(c.alg->keybytes) + c.blocksize : c.keylen + c.ivlen, 0);
    if (!bcrypt_pbkdf(reinterpret_cast<const uint8_t*>(passphrase), std::strlen(passphrase), salt.data(),
                      salt.size(), keyiv.data(), keyiv.size(), rounds))
        return e_kdf;
    return nullptr;
}

void run_cipher(const v1_cipher& c, const secret_bytes& keyiv, uint8_t* data, size_t len, bool encrypt) {
    void* ctx = c.alg->new_context();
    if (!ctx) throw std::bad_alloc();
    c.alg->setkey(ctx, keyiv.data());
    c.alg->setiv(ctx, keyiv.data() + c.alg->keybytes);
    (encrypt ? c.alg->encrypt : c.alg->decrypt)(ctx, data, len);
    c.alg->free_context(ctx);
}

// OpenSSH's chacha20-poly1305 for sequence number 0 and no length header:
// the Poly1305 key from block 0 of the first key, the data from block 1,
// the tag over the ciphertext.
bool chachapoly(const secret_bytes& keyiv, uint8_t* data, size_t len, uint8_t tag[tag_len], bool encrypt) {
    struct work {
        chacha20_key key;
        uint8_t block[64];
        uint8_t ctr[16];
        uint8_t mac[tag_len];
    };
    work w{};
    wipe_on_exit<work> wipe(w);
    chacha20_setkey(w.key, keyiv.data());
    chacha20_block(w.key, w.ctr, w.block);
    if (!encrypt) {
        poly1305_mac(w.block, data, len, w.mac);
        if (!ct_equal(w.mac, tag, tag_len)) return false;
    }
    w.ctr[0] = 1;
    chacha20_xor(w.key, w.ctr, data, len);
    if (encrypt) poly1305_mac(w.block, data, len, tag);
    return true;
}

// An AEAD cipher: false when the tag does not match (a wrong passphrase).
bool run_aead(const v1_cipher& c, const secret_bytes& keyiv, uint8_t* data, size_t len, uint8_t* tag,
              bool encrypt) {
    if (c.mode == v1_mode::chachapoly) return chachapoly(keyiv, data, len, tag, encrypt);
    auto ctx = std::make_unique<gcm_ctx>();
    wipe_on_exit<gcm_ctx> wipe(*ctx);
    gcm_setkey(*ctx, keyiv.data(), int(c.keylen));
    const uint8_t* iv = keyiv.data() + c.keylen;
    if (encrypt) {
        gcm_seal(*ctx, iv, c.ivlen, nullptr, 0, data, len, tag, tag_len);
        return true;
    }
    return gcm_open(*ctx, iv, c.ivlen, nullptr, 0, data, len, tag, tag_len);
}

// The private section's contents after the check values.
user_key_ptr parse_private(const v1_file& f, const secret_bytes& plain, size_t blocksize, bool encrypted,
                           const char** error) {
    auto fail = [&](const char* e) {
        *error = e;
        return user_key_ptr();
    };
    wire_reader r(plain.data(), plain.size());
    uint32_t check1 = 0, check2 = 0;
    if (!r.get_u32(check1) || !r.get_u32(check2)) return fail(e_format);
    if (check1 != check2) {
        if (!encrypted) return fail(e_check);
        *error = e_wrong;
        return user_key_ptr(wrong_passphrase_key);
    }
    std::string_view type;
    if (!r.get_string(type)) return fail(e_format);
    const pubkey_alg* alg = key_alg_by_type(type);
    if (!alg || !alg->openssh_create_key) return fail(e_type);
    void* key = alg->openssh_create_key(r);
    if (!key) return fail(e_numbers);
    std::string_view comment;
    if (!r.get_string(comment)) {
        alg->free_key(key);
        return fail(e_format);
    }
    std::span<const uint8_t> pad = r.rest();
    bool pad_ok = pad.size() < blocksize;
    for (size_t i = 0; i < pad.size(); i++) pad_ok &= pad[i] == uint8_t(i + 1);
    if (!pad_ok) {
        alg->free_key(key);
        return fail(e_padding);
    }
    user_key_ptr uk = checked_user_key(alg, key, std::string(comment));
    if (!uk) return fail(e_numbers);
    std::vector<uint8_t> pub = uk->alg->public_blob(uk->key);
    if (pub.size() != f.pub.size() || !std::equal(pub.begin(), pub.end(), f.pub.begin())) return fail(e_halves);
    *error = nullptr;
    return uk;
}

bool v1_detect(std::string_view head) { return head.starts_with(v1_begin); }

const char* v1_info(const std::string& path, key_file_info& info) {
    v1_file f;
    if (const char* e = v1_parse(path, f)) return e;
    info.algorithm = key_type_of(f.pub);
    if (info.algorithm.empty()) return e_format;
    info.public_blob.assign(f.pub.begin(), f.pub.end());
    info.encrypted = f.cipher != "none";
    info.comment = path;
    if (!info.encrypted) {
        // The comment is inside the private section, in the clear here.
        const char* error = nullptr;
        secret_bytes plain(f.priv.begin(), f.priv.end());
        user_key_ptr k = parse_private(f, plain, 8, false, &error);
        if (k) info.comment = k->comment;
    }
    return nullptr;
}

user_key_ptr v1_load(const std::string& path, const char* passphrase, const char** error) {
    const char* err_sink;
    if (!error) error = &err_sink;
    v1_file f;
    if ((*error = v1_parse(path, f))) return nullptr;
    const v1_cipher* c = find_cipher(f.cipher);
    if (!c) {
        *error = e_cipher;
        return nullptr;
    }
    if (f.tag.size() != c->taglen) {
        *error = e_format;
        return nullptr;
    }
    secret_bytes plain(f.priv.begin(), f.priv.end());
    if (c->mode == v1_mode::none) {
        if (f.kdf != "none" || !f.kdfopts.empty()) {
            *error = e_kdf;
            return nullptr;
        }
        return parse_private(f, plain, c->blocksize, false, error);
    }
    std::span<const uint8_t> salt;
    uint32_t rounds = 0;
    if ((*error = kdf_options(f, salt, rounds))) return nullptr;
    if (plain.size() % c->blocksize != 0) {
        *error = e_block;
        return nullptr;
    }
    secret_bytes keyiv;
    if ((*error = derive(f, *c, passphrase ? passphrase : "", keyiv))) return nullptr;
    if (!passphrase) {
        *error = e_wrong;
        return user_key_ptr(wrong_passphrase_key);
    }
    if (c->mode == v1_mode::plain) {
        if (!plain.empty()) run_cipher(*c, keyiv, plain.data(), plain.size(), false);
    } else {
        uint8_t tag[tag_len];
        std::memcpy(tag, f.tag.data(), tag_len);
        if (!run_aead(*c, keyiv, plain.data(), plain.size(), tag, false)) {
            *error = e_wrong;
            return user_key_ptr(wrong_passphrase_key);
        }
    }
    return parse_private(f, plain, c->blocksize, true, error);
}

int v1_save(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool,
            const key_save_options& options) {
    if (!key || !key->alg || !key->key || !key->alg->openssh_format_key) return 0;
    const v1_cipher* cp = find_cipher(passphrase ? options.openssh_cipher : "none");
    // Never a file this reader would refuse: rounds 1 to max_rounds, a cipher
    // it knows, and "none" only without a passphrase.
    if (!cp || (passphrase && cp->mode == v1_mode::none)) return 0;
    if (passphrase && (options.openssh_rounds == 0 || options.openssh_rounds > max_rounds)) return 0;
    const v1_cipher& c = *cp;
    std::vector<uint8_t> pub = key->alg->public_blob(key->key);
    size_t numlen = key->alg->openssh_format_key(key->key, nullptr, 0);
    if (pub.empty() || !numlen) return 0;

    wire_writer priv;
    uint8_t check[4];
    pool_bytes(pool, check, sizeof check);
    priv.put_bytes(check, 4);
    priv.put_bytes(check, 4);
    priv.put_string(std::string_view(key->alg->blob_name));
    secret_bytes nums(numlen);
    if (key->alg->openssh_format_key(key->key, nums.data(), nums.size()) != numlen) return 0;
    priv.put_bytes(nums.data(), nums.size());
    priv.put_string(key->comment);
    for (uint8_t i = 1; priv.size() % c.blocksize; i++) priv.put_u8(i);

    wire_writer kdfopts;
    uint8_t tag[tag_len] = {};
    if (passphrase) {
        uint8_t salt[salt_len];
        pool_bytes(pool, salt, sizeof salt);
        kdfopts.put_string(salt, sizeof salt);
        kdfopts.put_u32(options.openssh_rounds);
        v1_file f;
        f.kdf = "bcrypt";
        f.kdfopts = kdfopts.bytes();
        secret_bytes keyiv;
        if (derive(f, c, passphrase, keyiv)) return 0;
        if (c.mode == v1_mode::plain) run_cipher(c, keyiv, priv.data(), priv.size(), true);
        else run_aead(c, keyiv, priv.data(), priv.size(), tag, true);
    }

    wire_writer out;
    out.put_bytes(v1_magic, v1_magic_len);
    out.put_string(std::string_view(c.name));
    out.put_string(std::string_view(passphrase ? "bcrypt" : "none"));
    out.put_string(kdfopts.bytes());
    out.put_u32(1);
    out.put_string(pub);
    out.put_string(priv.bytes());
    if (c.taglen) out.put_bytes(tag, c.taglen);

    FILE* fp = open_private_output(path);
    if (!fp) return 0;
    bool ok = std::fprintf(fp, "%s\n", v1_begin.data()) > 0;
    ok &= write_base64_lines(fp, out.data(), out.size(), 70);
    ok &= std::fprintf(fp, "%s\n", v1_end.data()) > 0;
    ok &= std::fclose(fp) == 0;
    return ok ? 1 : 0;
}

}  // namespace

const key_format key_format_openssh_v1 = {"openssh-key-v1", key_type_openssh_v1, "OpenSSH key", v1_detect,
                                          v1_info, v1_load, v1_save};

}  // namespace kv
