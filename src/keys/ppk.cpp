// The SSH-2 key file: "PuTTY-User-Key-File-2" text, read and written, and the
// older "-1" form, read only.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/wire.h"
#include "crypto/aes.h"
#include "crypto/hash.h"
#include "crypto/mac.h"
#include "keys/keyfile.h"
#include "keys/key_format.h"
#include "keys/keyfile_read.h"

namespace kv {

namespace {

constexpr size_t max_header_name = 38;
constexpr char mac_key_label[] = "putty-private-key-file-mac-key";

const char e_open[] = "can't open file";
const char e_not_ppk[] = "not a PuTTY SSH-2 private key";
const char e_format[] = "file format error";

// A cursor over the file's bytes; every read checks the end.
struct ppk_text {
    const uint8_t* p;
    size_t len;
    size_t pos = 0;

    bool at_end() const { return pos >= len; }
    int peek() const { return pos < len ? p[pos] : -1; }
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
            if (c < 0 || c == '\n' || c == '\r') return false;
            pos++;
            if (c == ':') break;
            if (name.size() >= max_header_name) return false;
            name.push_back(char(c));
        }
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
        out = std::string_view(reinterpret_cast<const char*>(p) + start, pos - start);
        pos++;
        skip_second_line_end();
        return true;
    }

    // N lines of Base64; N from the header value as atoi reads it.
    bool blob(const secret_string& count_text, secret_bytes& out) {
        long long n = std::strtoll(count_text.c_str(), nullptr, 10);
        if (n < 0 || n > INT32_MAX / 48) return false;
        out.clear();
        for (long long i = 0; i < n; i++) {
            std::string_view l;
            if (!line(l) || l.size() % 4 != 0 || l.size() > 64) return false;
            for (size_t j = 0; j < l.size(); j += 4) {
                uint8_t dec[3];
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

// 0 not a header line, 1 older form, 2 current form, -1 some other header.
int ppk_version(ppk_text& t, secret_string& algorithm) {
    std::string name;
    if (!t.header(name, algorithm)) return 0;
    if (name == "PuTTY-User-Key-File-2") return 2;
    if (name == "PuTTY-User-Key-File-1") return 1;
    return -1;
}

void put_mac_string(secret_bytes& out, const void* data, size_t n) {
    uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), len, len + 4);
    const uint8_t* b = static_cast<const uint8_t*>(data);
    out.insert(out.end(), b, b + n);
}

// The MAC (or, for the older form's "Private-Hash", the plain SHA-1) as hex.
void ppk_mac(int version, bool hash_only, std::string_view alg, std::string_view enc,
             std::string_view comment, const secret_bytes& pub, const secret_bytes& priv,
             const char* passphrase, char hex[41]) {
    secret_bytes data;
    if (version == 2) {
        put_mac_string(data, alg.data(), alg.size());
        put_mac_string(data, enc.data(), enc.size());
        put_mac_string(data, comment.data(), comment.size());
        put_mac_string(data, pub.data(), pub.size());
        put_mac_string(data, priv.data(), priv.size());
    } else {
        data.assign(priv.begin(), priv.end());
    }
    uint8_t mac[20];
    if (hash_only) {
        sha1_digest(data.data(), data.size(), mac);
    } else {
        secret_bytes keysrc(mac_key_label, mac_key_label + sizeof mac_key_label - 1);
        if (passphrase) keysrc.insert(keysrc.end(), passphrase, passphrase + std::strlen(passphrase));
        uint8_t mackey[20];
        sha1_digest(keysrc.data(), keysrc.size(), mackey);
        hmac_sha1_digest(mackey, sizeof mackey, data.data(), data.size(), mac);
        smemclr(mackey, sizeof mackey);
    }
    for (int i = 0; i < 20; i++) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    smemclr(mac, sizeof mac);
}

void ppk_cipher_key(const char* passphrase, uint8_t key[40]) {
    size_t plen = std::strlen(passphrase);
    secret_bytes buf(4 + plen);
    std::memcpy(buf.data() + 4, passphrase, plen);
    sha1_digest(buf.data(), buf.size(), key);
    buf[3] = 1;
    sha1_digest(buf.data(), buf.size(), key + 20);
}

// The fields of a file read up to and including the public blob.
struct ppk_head {
    int version = 0;
    const pubkey_alg* alg = nullptr;
    secret_string alg_name, encryption, comment;
    int cipher_block = 1;
    secret_bytes public_blob;
};

// Steps shared by ppk_load and ppk_load_public; error set on failure.
bool read_head(ppk_text& t, ppk_head& h, const char** error) {
    h.version = ppk_version(t, h.alg_name);
    if (h.version == 0) return false;
    if (h.version < 0) { *error = e_not_ppk; return false; }
    *error = e_format;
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
    secret_string lines, mac_value;
    secret_bytes priv;
    if (!t.expect("Private-Lines", lines) || !t.blob(lines, priv)) return nullptr;
    std::string name;
    if (!t.header(name, mac_value)) return nullptr;
    bool hash_only;
    if (name == "Private-MAC") hash_only = false;
    else if (name == "Private-Hash" && h.version == 1) hash_only = true;
    else return nullptr;

    const bool encrypted = h.cipher_block > 1;
    if (encrypted) {
        if (!passphrase || priv.size() % 16 != 0) return nullptr;
        uint8_t key[40];
        ppk_cipher_key(passphrase, key);
        aes256_decrypt_key_blob(key, priv.data(), priv.size());
        smemclr(key, sizeof key);
    }
    char hex[41];
    ppk_mac(h.version, hash_only, h.alg_name, h.encryption, h.comment, h.public_blob, priv,
            encrypted ? passphrase : nullptr, hex);
    bool match = mac_value == hex;
    smemclr(hex, sizeof hex);
    if (!match) {
        if (encrypted) { *error = "wrong passphrase"; return user_key_ptr(wrong_passphrase_key); }
        *error = "MAC failed";
        return nullptr;
    }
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
    if (!read_head(t, h, error)) return std::nullopt;
    if (algorithm) *algorithm = h.alg->blob_name;
    if (comment) comment->assign(h.comment.data(), h.comment.size());
    *error = nullptr;
    return std::vector<uint8_t>(h.public_blob.begin(), h.public_blob.end());
}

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


int ssh2_save_userkey(const std::string& path, const user_key* key, const char* passphrase) {
    if (!key || !key->alg || !key->key) return 0;
    // A line end in the comment would end its header early: the file written
    // could never be read back.
    if (key->comment.find_first_of("\r\n") != std::string::npos) return 0;
    std::vector<uint8_t> pubv = key->alg->public_blob(key->key);
    secret_bytes priv = key->alg->private_blob(key->key);
    if (pubv.empty() || priv.empty()) return 0;
    secret_bytes pub(pubv.begin(), pubv.end());
    const size_t block = passphrase ? 16 : 1;
    const char* enc = passphrase ? "aes256-cbc" : "none";
    const size_t priv_len = priv.size();
    const size_t padded = (priv_len + block - 1) / block * block;
    if (padded > priv_len) {
        uint8_t digest[20];
        sha1_digest(priv.data(), priv_len, digest);
        priv.insert(priv.end(), digest, digest + (padded - priv_len));
        smemclr(digest, sizeof digest);
    }
    char hex[41];
    ppk_mac(2, false, key->alg->blob_name, enc, key->comment, pub, priv, passphrase, hex);
    if (passphrase) {
        uint8_t k[40];
        ppk_cipher_key(passphrase, k);
        aes256_encrypt_key_blob(k, priv.data(), priv.size());
        smemclr(k, sizeof k);
    }
    FILE* fp = open_private_output(path);
    if (!fp) return 0;
    bool ok = std::fprintf(fp, "PuTTY-User-Key-File-2: %s\n", key->alg->blob_name) > 0;
    ok &= std::fprintf(fp, "Encryption: %s\n", enc) > 0;
    // Every byte the MAC covers, a zero byte too (%s would stop there).
    ok &= std::fputs("Comment: ", fp) >= 0 &&
          std::fwrite(key->comment.data(), 1, key->comment.size(), fp) == key->comment.size() &&
          std::fputc('\n', fp) != EOF;
    ok &= std::fprintf(fp, "Public-Lines: %d\n", int((pub.size() + 47) / 48)) > 0;
    ok &= write_base64_lines(fp, pub.data(), pub.size(), 64);
    ok &= std::fprintf(fp, "Private-Lines: %d\n", int((priv.size() + 47) / 48)) > 0;
    ok &= write_base64_lines(fp, priv.data(), priv.size(), 64);
    ok &= std::fprintf(fp, "Private-MAC: %s\n", hex) > 0;
    ok &= std::fclose(fp) == 0;
    return ok ? 1 : 0;
}

}  // namespace kv

namespace kv {

namespace {

bool ppk_detect(std::string_view head) { return head.starts_with("PuTTY-User-Key-File-"); }

const char* ppk_info(const std::string& path, key_file_info& info) {
    const char* error = nullptr;
    auto blob = ppk_load_public(path, &info.algorithm, &info.comment, &error);
    if (!blob) return error ? error : e_format;
    info.public_blob = std::move(*blob);
    info.encrypted = ppk_is_encrypted(path, nullptr) == 1;
    return nullptr;
}

user_key_ptr ppk_load_key(const std::string& path, const char* passphrase, const char** error) {
    return ppk_load(path, passphrase, error);
}

int ppk_save(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool*) {
    return ssh2_save_userkey(path, key, passphrase);
}

}  // namespace

const key_format key_format_ppk = {"ppk", key_type_ssh2, "PuTTY SSH-2 key file", ppk_detect, ppk_info,
                                   ppk_load_key, ppk_save};

}  // namespace kv
