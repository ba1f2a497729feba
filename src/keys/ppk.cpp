// The SSH-2 key file: "PuTTY-User-Key-File-2" and "-3" text, read and
// written, and the older "-1" form, read only. Version 3 derives its cipher
// key, IV and MAC key with Argon2 and MACs with HMAC-SHA-256; the MAC covers
// the same fields as in version 2 and is checked before the key is built.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "common/wire.h"
#include "crypto/aes.h"
#include "crypto/argon2.h"
#include "crypto/hash.h"
#include "crypto/mac.h"
#include "crypto/poly1305.h"
#include "keys/keyfile.h"
#include "keys/key_format.h"
#include "keys/keyfile_read.h"

namespace kv {

namespace {

// A name may have 38 characters; a 39th before the colon ends the parse, so a binary file is given
// up early.
constexpr size_t max_header_name = 38;
constexpr char mac_key_label[] = "putty-private-key-file-mac-key";

const char e_open[] = "can't open file";
const char e_not_ppk[] = "not a PuTTY SSH-2 private key";
const char e_format[] = "file format error";
const char e_kdf[] = "key file uses an unknown key derivation";
const char e_argon2[] = "Argon2 parameters of key file are zero or beyond what kvpsftp accepts";
const char e_memory[] = "not enough memory for the key file's Argon2 parameters";

// Version 3's key material: AES-256 key, CBC IV, HMAC-SHA-256 key.
constexpr size_t ppk3_cipher_key = 32, ppk3_iv = 16, ppk3_mac_key = 32;
// 80 bytes, laid out in this order: cipher key at 0 to 31, IV at 32 to 47, MAC key at 48 to 79.
// ppk_load, ppk_write and aes256_cbc all index by these sums.
constexpr size_t ppk3_material = ppk3_cipher_key + ppk3_iv + ppk3_mac_key;
// 16 bytes is what ppk_write creates; 1024 is the most read_kdf accepts.
constexpr size_t ppk3_salt_len = 16, ppk3_max_salt = 1024;

struct kdf_name {
    const char* name;
    argon2_type type;
};
// Used in both directions: read_kdf looks up the type by name, ppk_write the name by type.
const kdf_name kdf_names[] = {
    {"Argon2id", argon2_type::id}, {"Argon2i", argon2_type::i}, {"Argon2d", argon2_type::d}};

// A cursor over the file's bytes; every read checks the end.
struct ppk_text {
    const uint8_t* p;
    size_t len;
    size_t pos = 0;

    bool at_end() const { return pos >= len; }
    // Bytes come back as 0 to 255, so -1 for the end cannot be confused with a 0xFF byte in the
    // file.
    int peek() const { return pos < len ? p[pos] : -1; }
    // Called after one line-end byte has been taken, so LF, CR and CR LF each end a line. Two LFs
    // in a row are taken together as well.
    void skip_second_line_end() {
        int c = peek();
        if (c == '\n' || c == '\r') pos++;
    }

    // "Name: value" up to a line end; the value must end with one.
    bool header(std::string& name, secret_string& value) {
        name.clear();
        value.wipe();
        for (;;) {
            int c = peek();
            // A line end before the colon means that this is no header. The cursor stays where the
            // failure was found; it is not put back.
            if (c < 0 || c == '\n' || c == '\r') return false;
            pos++;
            if (c == ':') break;
            if (name.size() >= max_header_name) return false;
            name.push_back(char(c));
        }
        // Exactly one space is removed, and further ones belong to the value. An empty comment
        // therefore still needs "Comment: " with its space.
        if (peek() != ' ') return false;
        pos++;
        for (;;) {
            int c = peek();
            if (c < 0) return false;
            pos++;
            if (c == '\n' || c == '\r') break;
            value.push_back(char(c));
        }
        skip_second_line_end();
        return true;
    }

    // The line is consumed even when its name is another one, so a caller with two acceptable
    // names has to use header() itself, as ppk_load does for the MAC line.
    bool expect(const char* want, secret_string& value) {
        std::string name;
        return header(name, value) && name == want;
    }

    // One Base64 body line; false at the end of the file before a line end.
    bool line(std::string_view& out) {
        size_t start = pos;
        for (;;) {
            int c = peek();
            if (c < 0) return false;
            if (c == '\n' || c == '\r') break;
            pos++;
        }
        // out is a view into the file buffer, not a copy, and lives only as long as that buffer.
        out = std::string_view(reinterpret_cast<const char*>(p) + start, pos - start);
        pos++;
        skip_second_line_end();
        return true;
    }

    // N lines of Base64; N from the header value as atoi reads it.
    bool blob(const secret_string& count_text, secret_bytes& out) {
        long long n = std::strtoll(count_text.c_str(), nullptr, 10);
        // strtoll stops at the first non-digit, so text without a number counts as 0 lines. The
        // upper limit keeps n times 48 decoded bytes within 32 bits.
        if (n < 0 || n > INT32_MAX / 48) return false;
        out.clear();
        for (long long i = 0; i < n; i++) {
            std::string_view l;
            // 64 characters decode to 48 bytes, the line length the writer uses. Shorter lines are
            // accepted if they consist of whole groups of four.
            if (!line(l) || l.size() % 4 != 0 || l.size() > 64) return false;
            for (size_t j = 0; j < l.size(); j += 4) {
                uint8_t dec[3];
                // Returns the number of bytes decoded, 0 for a bad group; a padded last group
                // gives fewer than three.
                int k = base64_decode_atom(l.data() + j, dec);
                if (!k) return false;
                out.insert(out.end(), dec, dec + k);
                smemclr(dec, sizeof dec);
            }
        }
        return true;
    }
};

const pubkey_alg* ppk_algorithm(std::string_view name) { return key_alg_by_type(name); }

// 0 not a header line, 1 older form, 2 or 3 current forms, -1 some other header.
int ppk_version(ppk_text& t, secret_string& algorithm) {
    std::string name;
    // The first line doubles as version and algorithm: its name gives the version, its value the
    // key type.
    if (!t.header(name, algorithm)) return 0;
    if (name == "PuTTY-User-Key-File-3") return 3;
    if (name == "PuTTY-User-Key-File-2") return 2;
    if (name == "PuTTY-User-Key-File-1") return 1;
    return -1;
}

void put_mac_string(secret_bytes& out, const void* data, size_t n) {
    // Big-endian length first: "none" becomes 00 00 00 04 and its four letters. Without the
    // lengths, "ab" then "c" would give the same MAC input as "a" then "bc".
    uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), len, len + 4);
    const uint8_t* b = static_cast<const uint8_t*>(data);
    out.insert(out.end(), b, b + n);
}

// The version 2 MAC key: SHA-1 of the label and the passphrase, if any.
void ppk2_mac_key(const char* passphrase, uint8_t key[20]) {
    // The - 1 leaves out the label's terminating zero, which is not part of the hashed text.
    secret_bytes keysrc(mac_key_label, mac_key_label + sizeof mac_key_label - 1);
    if (passphrase) keysrc.insert(keysrc.end(), passphrase, passphrase + std::strlen(passphrase));
    sha1_digest(keysrc.data(), keysrc.size(), key);
}

// The MAC as lower-case hex: HMAC-SHA-256 (version 3) or HMAC-SHA-1 under
// mackey, or, for the older form's "Private-Hash", the plain SHA-1.
std::string ppk_mac(int version, bool hash_only, std::span<const uint8_t> mackey, std::string_view alg,
                    std::string_view enc, std::string_view comment, const secret_bytes& pub,
                    const secret_bytes& priv) {
    secret_bytes data;
    if (version >= 2) {
        // The order of these five fields is part of the file format, and ppk_load and ppk_write
        // share it through this function. priv must be the plain text with its padding, not the
        // ciphertext.
        put_mac_string(data, alg.data(), alg.size());
        put_mac_string(data, enc.data(), enc.size());
        put_mac_string(data, comment.data(), comment.size());
        put_mac_string(data, pub.data(), pub.size());
        put_mac_string(data, priv.data(), priv.size());
    } else {
        // The older form covers the private blob alone, whether hashed or MACed.
        data.assign(priv.begin(), priv.end());
    }
    uint8_t mac[32];
    // 20 bytes of SHA-1 become 40 hex digits, and version 3's 32 bytes become 64.
    size_t maclen = 20;
    if (hash_only) {
        sha1_digest(data.data(), data.size(), mac);
    } else if (version == 3) {
        hmac_sha256_digest(mackey.data(), mackey.size(), data.data(), data.size(), mac);
        maclen = 32;
    } else {
        hmac_sha1_digest(mackey.data(), mackey.size(), data.data(), data.size(), mac);
    }
    std::string hex;
    for (size_t i = 0; i < maclen; i++) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", mac[i]);
        hex += two;
    }
    smemclr(mac, sizeof mac);
    return hex;
}

// Stored and computed MAC, compared without an early exit.
bool mac_matches(const secret_string& stored, const std::string& computed) {
    // Unequal lengths may be told at once, since the right length is known from the version. The
    // comparison is of text, so a stored MAC in upper-case hex does not match.
    if (stored.size() != computed.size()) return false;
    return ct_equal(reinterpret_cast<const uint8_t*>(stored.data()),
                    reinterpret_cast<const uint8_t*>(computed.data()), computed.size()) != 0;
}

// Two SHA-1 digests side by side, each over a four-byte counter and the passphrase: counter 0
// fills bytes 0 to 19, counter 1 bytes 20 to 39. Together they cover the 32 bytes an AES-256 key
// needs.
void ppk_cipher_key(const char* passphrase, uint8_t key[40]) {
    size_t plen = std::strlen(passphrase);
    secret_bytes buf(4 + plen);
    std::memcpy(buf.data() + 4, passphrase, plen);
    sha1_digest(buf.data(), buf.size(), key);
    buf[3] = 1;
    sha1_digest(buf.data(), buf.size(), key + 20);
}

// A decimal 32-bit number, digits only.
bool parse_u32(const secret_string& v, uint32_t& out) {
    // Ten digits are enough for 4294967295, and the largest ten-digit number still fits the 64-bit
    // sum, so the range test after the loop is exact. Leading zeros count as digits.
    if (v.empty() || v.size() > 10) return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint64_t(c - '0');
    }
    if (n > UINT32_MAX) return false;
    out = uint32_t(n);
    return true;
}

bool parse_hex(const secret_string& v, secret_bytes& out) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Each byte needs two digits, in either case: "0aFF" gives 0A FF. An empty value passes and
    // gives no bytes.
    if (v.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < v.size(); i += 2) {
        int hi = nib(v[i]), lo = nib(v[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

// Whether a file may ask this much of us: checked before any memory is taken.
bool argon2_acceptable(const ppk3_kdf_params& k) {
    // Argon2 needs 8 KiB for each lane, so 4 lanes need at least 32. The products are taken in 64
    // bits: 65536 KiB times 65536 passes would be 0 in 32 bits and slip under the work limit.
    return k.memory_kib >= 8 * uint64_t(k.parallelism) && k.passes >= 1 && k.parallelism >= 1 &&
           k.memory_kib <= argon2_limits::max_memory_kib && k.parallelism <= argon2_limits::max_lanes &&
           uint64_t(k.memory_kib) * k.passes <= argon2_limits::max_work_kib;
}

// Version 3's key derivation lines, between the public and private blobs.
const char* read_kdf(ppk_text& t, ppk3_kdf_params& k, secret_bytes& salt) {
    secret_string v;
    // The five lines must come in just this order. An unknown Argon2 name has its own error, so a
    // caller can tell it from a damaged file.
    if (!t.expect("Key-Derivation", v)) return e_format;
    const kdf_name* kind = nullptr;
    for (const auto& n : kdf_names)
        if (v == n.name) kind = &n;
    if (!kind) return e_kdf;
    k.type = kind->type;
    if (!t.expect("Argon2-Memory", v) || !parse_u32(v, k.memory_kib)) return e_format;
    if (!t.expect("Argon2-Passes", v) || !parse_u32(v, k.passes)) return e_format;
    if (!t.expect("Argon2-Parallelism", v) || !parse_u32(v, k.parallelism)) return e_format;
    if (!t.expect("Argon2-Salt", v) || !parse_hex(v, salt) || salt.size() > ppk3_max_salt) return e_format;
    // Tested last, when all three numbers are known, and before ppk_load comes to derive anything
    // from them.
    if (!argon2_acceptable(k)) return e_argon2;
    return nullptr;
}

// The 80 bytes of key material; false when the memory cannot be had.
bool ppk3_derive(const ppk3_kdf_params& k, const secret_bytes& salt, const char* passphrase,
                 uint8_t out[ppk3_material]) {
    argon2_input in;
    in.pass = reinterpret_cast<const uint8_t*>(passphrase);
    in.passlen = std::strlen(passphrase);
    in.salt = salt.data();
    in.saltlen = salt.size();
    // k has to have passed argon2_acceptable: read_kdf sees to that when loading and ppk_write
    // when saving.
    return argon2(k.type, k.memory_kib, k.passes, k.parallelism, in, out, ppk3_material);
}

// Works in place, so data must be whole 16-byte blocks; ppk_load checks this and ppk_write pads
// for it. The IV is read from the material directly behind the key.
void aes256_cbc(const uint8_t* material, secret_bytes& data, bool encrypt) {
    aes_ctx ctx;
    aes_setup(ctx, 16, material, ppk3_cipher_key);
    aes_setiv(ctx, material + ppk3_cipher_key);
    if (encrypt) aes_encrypt_cbc(data.data(), data.size(), ctx);
    else aes_decrypt_cbc(data.data(), data.size(), ctx);
    aes_free(ctx);
    smemclr(&ctx, sizeof ctx);
}

// The fields of a file read up to and including the public blob.
struct ppk_head {
    int version = 0;
    const pubkey_alg* alg = nullptr;
    secret_string alg_name, encryption, comment;
    // 1 stands for no encryption and 16 for AES-256-CBC; ppk_load derives its encrypted flag from
    // this.
    int cipher_block = 1;
    secret_bytes public_blob;
};

// Steps shared by ppk_load and ppk_load_public; error set on failure.
bool read_head(ppk_text& t, ppk_head& h, const char** error) {
    h.version = ppk_version(t, h.alg_name);
    // Without any header line *error stays as the caller set it, which is null for both callers;
    // ppk_info puts in a text of its own.
    if (h.version == 0) return false;
    if (h.version < 0) { *error = e_not_ppk; return false; }
    *error = e_format;
    // The format error is now preset, so the plain returns from here on, also those later in
    // ppk_load, report it. Both callers clear it on success.
    h.alg = ppk_algorithm(h.alg_name);
    if (!h.alg || !t.expect("Encryption", h.encryption)) return false;
    if (h.encryption == "aes256-cbc") h.cipher_block = 16;
    else if (h.encryption != "none") return false;
    secret_string lines;
    return t.expect("Comment", h.comment) && t.expect("Public-Lines", lines) &&
           t.blob(lines, h.public_blob);
}

}  // namespace

user_key_ptr ppk_load(const std::string& path, const char* passphrase, const char** error,
                      bool* old_format) {
    // Stands in for a null error argument, so that the code below can write through error without
    // testing it.
    const char* err_sink;
    if (old_format) *old_format = false;
    if (!error) error = &err_sink;
    *error = nullptr;
    secret_bytes file;
    if (!read_whole_file(path, file)) { *error = e_open; return nullptr; }
    ppk_text t{file.data(), file.size()};
    ppk_head h;
    if (!read_head(t, h, error)) return nullptr;
    if (old_format) *old_format = h.version == 1;
    const bool encrypted = h.cipher_block > 1;
    ppk3_kdf_params kdf;
    secret_bytes salt;
    // Unencrypted version 3 files have no derivation lines, and looking for them would consume the
    // Private-Lines header.
    if (h.version == 3 && encrypted) {
        if (const char* e = read_kdf(t, kdf, salt)) { *error = e; return nullptr; }
    }
    secret_string lines, mac_value;
    secret_bytes priv;
    if (!t.expect("Private-Lines", lines) || !t.blob(lines, priv)) return nullptr;
    std::string name;
    // Two names are possible here, so the header is read first and its name judged afterwards.
    // Private-Hash is accepted in version 1 only.
    if (!t.header(name, mac_value)) return nullptr;
    bool hash_only;
    if (name == "Private-MAC") hash_only = false;
    else if (name == "Private-Hash" && h.version == 1) hash_only = true;
    else return nullptr;

    // The MAC key: version 3's derived one (empty when unencrypted), or
    // version 2's from the label and passphrase.
    uint8_t material[ppk3_material] = {};
    std::span<const uint8_t> mackey;
    // Decryption needs a passphrase and whole blocks. Either one missing gives the preset format
    // error, so callers should find out beforehand, with ppk_is_encrypted, whether to ask for a
    // passphrase.
    if (encrypted && (!passphrase || priv.size() % 16 != 0)) return nullptr;
    if (h.version == 3) {
        if (encrypted) {
            if (!ppk3_derive(kdf, salt, passphrase, material)) { *error = e_memory; return nullptr; }
            // Decryption precedes the MAC test because the MAC was taken over the plain private
            // blob.
            aes256_cbc(material, priv, false);
            mackey = std::span<const uint8_t>(material + ppk3_cipher_key + ppk3_iv, ppk3_mac_key);
        }
    } else {
        if (encrypted) {
            uint8_t key[40];
            ppk_cipher_key(passphrase, key);
            aes256_decrypt_key_blob(key, priv.data(), priv.size());
            smemclr(key, sizeof key);
        }
        // A passphrase given for an unencrypted file must stay out of the MAC key: the writer had
        // none, and mixing it in would make a good file fail.
        ppk2_mac_key(encrypted ? passphrase : nullptr, material);
        mackey = std::span<const uint8_t>(material, 20);
    }
    std::string hex =
        ppk_mac(h.version, hash_only, mackey, h.alg_name, h.encryption, h.comment, h.public_blob, priv);
    smemclr(material, sizeof material);
    if (!mac_matches(mac_value, hex)) {
        // An encrypted file with a bad MAC yields the marker pointer wrong_passphrase_key, not
        // null, so callers must compare against it before using the result as a key. A damaged
        // file looks the same, as the MAC cannot tell the two apart.
        if (encrypted) { *error = "wrong passphrase"; return user_key_ptr(wrong_passphrase_key); }
        *error = "MAC failed";
        return nullptr;
    }
    // Reached only after the MAC matched. The private blob still carries its block padding here,
    // so create_key has to take its lengths from the blob's own fields.
    void* key = h.alg->create_key(h.public_blob.data(), h.public_blob.size(), priv.data(), priv.size());
    if (!key) { *error = "createkey failed"; return nullptr; }
    user_key_ptr uk(new user_key);
    uk->alg = h.alg;
    uk->key = key;
    uk->comment.assign(h.comment.data(), h.comment.size());
    *error = nullptr;
    return uk;
}

std::optional<std::vector<uint8_t>> ppk_load_public(const std::string& path, std::string* algorithm,
                                                    std::string* comment, const char** error) {
    const char* err_sink;
    if (!error) error = &err_sink;
    *error = nullptr;
    secret_bytes file;
    if (!read_whole_file(path, file)) { *error = e_open; return std::nullopt; }
    ppk_text t{file.data(), file.size()};
    ppk_head h;
    // Needs no passphrase: read_head ends with the public blob, ahead of the derivation lines, the
    // private blob and the MAC.
    if (!read_head(t, h, error)) return std::nullopt;
    if (algorithm) *algorithm = h.alg->blob_name;
    if (comment) comment->assign(h.comment.data(), h.comment.size());
    *error = nullptr;
    return std::vector<uint8_t>(h.public_blob.begin(), h.public_blob.end());
}

// 1 for encrypted, otherwise 0, which also covers a file that cannot be read or is no such key. A
// 0 is therefore no proof of a usable unencrypted key.
int ppk_is_encrypted(const std::string& path, std::string* comment) {
    secret_bytes file;
    if (!read_whole_file(path, file)) return 0;
    ppk_text t{file.data(), file.size()};
    secret_string alg, enc, com;
    if (ppk_version(t, alg) <= 0 || !t.expect("Encryption", enc)) return 0;
    // The encryption line was read: a missing comment still counts as encrypted.
    if (!t.expect("Comment", com)) return 1;
    if (comment) comment->assign(com.data(), com.size());
    return enc == "aes256-cbc" ? 1 : 0;
}


namespace {

// Both current versions; kdf and pool are used by version 3 only.
int ppk_write(const std::string& path, const user_key* key, const char* passphrase, int version,
              const ppk3_kdf_params& kdf, ::entropy_pool* pool) {
    if (!key || !key->alg || !key->key) return 0;
    // A line end in the comment would end its header early: the file written
    // could never be read back.
    if (key->comment.find_first_of("\r\n") != std::string::npos) return 0;
    const kdf_name* kind = nullptr;
    secret_bytes salt;
    if (version == 3 && passphrase) {
        for (const auto& n : kdf_names)
            if (n.type == kdf.type) kind = &n;
        // The same limits as on reading, so that no file is written which read_kdf would then
        // refuse.
        if (!kind || !pool || !argon2_acceptable(kdf)) return 0;
        salt.resize(ppk3_salt_len);
        pool_bytes(pool, salt.data(), salt.size());
    }
    std::vector<uint8_t> pubv = key->alg->public_blob(key->key);
    secret_bytes priv = key->alg->private_blob(key->key);
    // An empty blob means that the key could not be exported.
    if (pubv.empty() || priv.empty()) return 0;
    secret_bytes pub(pubv.begin(), pubv.end());
    const size_t block = passphrase ? 16 : 1;
    const char* enc = passphrase ? "aes256-cbc" : "none";
    const size_t priv_len = priv.size();
    // Rounds up to whole blocks: 36 bytes become 48. With a block of 1 the length does not change
    // and the padding step is skipped.
    const size_t padded = (priv_len + block - 1) / block * block;
    if (padded > priv_len) {
        uint8_t digest[20];
        sha1_digest(priv.data(), priv_len, digest);
        // The padding is the start of the SHA-1 of the unpadded blob. At most 15 bytes are needed,
        // so the 20-byte digest is long enough; the 36-byte blob takes 12 of them.
        priv.insert(priv.end(), digest, digest + (padded - priv_len));
        smemclr(digest, sizeof digest);
    }
    uint8_t material[ppk3_material] = {};
    std::span<const uint8_t> mackey;
    if (version == 3) {
        if (passphrase) {
            if (!ppk3_derive(kdf, salt, passphrase, material)) return 0;
            // Without a passphrase mackey stays an empty span, which is the key ppk_load uses for
            // an unencrypted version 3 file.
            mackey = std::span<const uint8_t>(material + ppk3_cipher_key + ppk3_iv, ppk3_mac_key);
        }
    } else {
        ppk2_mac_key(passphrase, material);
        mackey = std::span<const uint8_t>(material, 20);
    }
    // Must come after padding and before encryption: the MAC covers the padded plain text, and the
    // next step overwrites priv with ciphertext.
    std::string hex = ppk_mac(version, false, mackey, key->alg->blob_name, enc, key->comment, pub, priv);
    if (passphrase && version == 3) {
        aes256_cbc(material, priv, true);
    } else if (passphrase) {
        uint8_t k[40];
        ppk_cipher_key(passphrase, k);
        aes256_encrypt_key_blob(k, priv.data(), priv.size());
        smemclr(k, sizeof k);
    }
    smemclr(material, sizeof material);
    // Opened last, so the failures above leave the file at path untouched.
    FILE* fp = open_private_output(path);
    if (!fp) return 0;
    // From here on writing continues after an error, so that fclose is reached and ok gathers the
    // results.
    bool ok = std::fprintf(fp, "PuTTY-User-Key-File-%d: %s\n", version, key->alg->blob_name) > 0;
    ok &= std::fprintf(fp, "Encryption: %s\n", enc) > 0;
    // Every byte the MAC covers, a zero byte too (%s would stop there).
    ok &= std::fputs("Comment: ", fp) >= 0 &&
          std::fwrite(key->comment.data(), 1, key->comment.size(), fp) == key->comment.size() &&
          std::fputc('\n', fp) != EOF;
    // 48 bytes make one line of 64 characters, rounded up: the 51-byte public blob of an Ed25519
    // key takes (51 + 47) / 48 = 2 lines. The reader trusts this count to find the next header.
    ok &= std::fprintf(fp, "Public-Lines: %d\n", int((pub.size() + 47) / 48)) > 0;
    ok &= write_base64_lines(fp, pub.data(), pub.size(), 64);
    if (kind) {
        ok &= std::fprintf(fp, "Key-Derivation: %s\nArgon2-Memory: %u\nArgon2-Passes: %u\n"
                               "Argon2-Parallelism: %u\nArgon2-Salt: ",
                           kind->name, kdf.memory_kib, kdf.passes, kdf.parallelism) > 0;
        // Two hex digits for each byte, the form parse_hex reads back.
        for (uint8_t b : salt) ok &= std::fprintf(fp, "%02x", b) > 0;
        ok &= std::fputc('\n', fp) != EOF;
    }
    ok &= std::fprintf(fp, "Private-Lines: %d\n", int((priv.size() + 47) / 48)) > 0;
    ok &= write_base64_lines(fp, priv.data(), priv.size(), 64);
    ok &= std::fprintf(fp, "Private-MAC: %s\n", hex.c_str()) > 0;
    // Buffered data may reach the disk only here, so a failed close makes the save a failure.
    ok &= std::fclose(fp) == 0;
    return ok ? 1 : 0;
}

}  // namespace

int ssh2_save_userkey(const std::string& path, const user_key* key, const char* passphrase) {
    // Default parameters and a null pool will do, because ppk_write looks at them for version 3
    // only.
    return ppk_write(path, key, passphrase, 2, ppk3_kdf_params{}, nullptr);
}

int ppk3_save_userkey(const std::string& path, const user_key* key, const char* passphrase,
                      const ppk3_kdf_params& kdf, ::entropy_pool* pool) {
    // pool may be null if there is no passphrase; with one, ppk_write needs it for the salt and
    // returns 0 without it.
    return ppk_write(path, key, passphrase, 3, kdf, pool);
}

}  // namespace kv

namespace kv {

namespace {

// Matches on the common prefix, so an unknown version number is also claimed by this format and
// then refused by read_head with its own message.
bool ppk_detect(std::string_view head) { return head.starts_with("PuTTY-User-Key-File-"); }

const char* ppk_info(const std::string& path, key_file_info& info) {
    const char* error = nullptr;
    auto blob = ppk_load_public(path, &info.algorithm, &info.comment, &error);
    // A null error after a failed load means that the first line was no header, and it is reported
    // as a format error.
    if (!blob) return error ? error : e_format;
    info.public_blob = std::move(*blob);
    // Reads the file a second time, as ppk_load_public does not hand back the encryption field.
    info.encrypted = ppk_is_encrypted(path, nullptr) == 1;
    return nullptr;
}

user_key_ptr ppk_load_key(const std::string& path, const char* passphrase, const char** error) {
    return ppk_load(path, passphrase, error);
}

int ppk_save(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool,
             const key_save_options& options) {
    // Any ppk_version other than 3 is saved as version 2, where options.ppk3 and pool have no
    // effect.
    if (options.ppk_version == 3) return ppk3_save_userkey(path, key, passphrase, options.ppk3, pool);
    return ssh2_save_userkey(path, key, passphrase);
}

}  // namespace

// Entries are matched to key_format's fields by position, so their order must follow that struct.
const key_format key_format_ppk = {"ppk", key_type_ssh2, "PuTTY SSH-2 key file", ppk_detect, ppk_info,
                                   ppk_load_key, ppk_save};

}  // namespace kv
