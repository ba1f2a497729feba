/*
 * Turns key file text into lines and bytes, passphrases into cipher keys, and user keys into their
 * separate numbers and back. A base64_body keeps an unfinished group between add_line calls, so
 * one object must get the lines of a body in order.
 */
#include "keys/foreign_text.h"

#include <cstdio>
#include <cstring>

#include "common/wire.h"
#include "crypto/hash.h"
#include "keys/key_format.h"
#include "keys/keyfile_read.h"

namespace kv {

bool read_key_lines(const std::string& path, std::vector<secret_string>& lines) {
    secret_bytes file;
    if (!read_whole_file(path, file)) return false;
    lines.clear();
    size_t start = 0;
    // Runs one step past the last byte so that a final line without a line feed is kept: "a\nb"
    // gives two lines, "a\n" one, and an empty file none.
    for (size_t i = 0; i <= file.size(); i++) {
        if (i < file.size() && file[i] != '\n') continue;
        if (i == file.size() && start == i) break;
        size_t end = i;
        while (end > start && (file[end - 1] == '\r' || file[end - 1] == '\n')) end--;
        lines.emplace_back(reinterpret_cast<const char*>(file.data()) + start, end - start);
        start = i + 1;
    }
    return true;
}

namespace {
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}
}  // namespace

bool base64_body::add_line(std::string_view line) {
    for (char c : line) {
        if (!is_base64_char(c)) break;
        pending_[npending_++] = c;
        if (npending_ == 4) {
            uint8_t dec[3];
            int n = base64_decode_atom(pending_, dec);
            // Reset before the check, so a malformed group is dropped while bytes decoded earlier
            // stay in out_.
            npending_ = 0;
            if (!n) return false;
            out_.insert(out_.end(), dec, dec + n);
            smemclr(dec, sizeof dec);
        }
    }
    return true;
}

// The first 16 bytes are MD5(passphrase, salt), the next 16 MD5(first digest, passphrase, salt).
// keylen may be at most 32; 24 takes half of the second digest.
void pem_derive_key(const char* passphrase, const uint8_t salt[8], uint8_t* key, size_t keylen) {
    size_t plen = std::strlen(passphrase);
    uint8_t k[32];
    secret_bytes in(passphrase, passphrase + plen);
    in.insert(in.end(), salt, salt + 8);
    md5_digest(in.data(), in.size(), k);
    in.assign(k, k + 16);
    in.insert(in.end(), passphrase, passphrase + plen);
    in.insert(in.end(), salt, salt + 8);
    md5_digest(in.data(), in.size(), k + 16);
    std::memcpy(key, k, keylen);
    smemclr(k, sizeof k);
}

// Here the first digest follows the passphrase in the second hash, the reverse of pem_derive_key,
// so the two can't be merged by passing an empty salt.
void sshcom_derive_key(const char* passphrase, uint8_t key[24]) {
    size_t plen = std::strlen(passphrase);
    uint8_t k[32];
    md5_digest(passphrase, plen, k);
    secret_bytes in(passphrase, passphrase + plen);
    in.insert(in.end(), k, k + 16);
    md5_digest(in.data(), in.size(), k + 16);
    std::memcpy(key, k, 24);
    smemclr(k, sizeof k);
}

// Appends the public numbers, then the private ones, which fixes the indexes in v: for RSA, d is
// v[2]; for DSA, x is v[4]. After a false return v may be partly filled.
bool split_key_blobs(const user_key* key, key_numbers& out) {
    out.v.clear();
    if (!key || !key->alg || !key->key) return false;
    std::vector<uint8_t> pub = key->alg->public_blob(key->key);
    secret_bytes priv = key->alg->private_blob(key->key);
    wire_reader pr(pub.data(), pub.size());
    std::string_view name;
    if (!pr.get_string(name)) return false;
    out.rsa = name == "ssh-rsa";
    if (!out.rsa && name != "ssh-dss") return false;
    auto take = [&](wire_reader& r) {
        std::span<const uint8_t> s;
        if (!r.get_string(s)) return false;
        out.v.emplace_back(s.begin(), s.end());
        return true;
    };
    wire_reader vr(priv.data(), priv.size());
    const int npub = out.rsa ? 2 : 4, npriv = out.rsa ? 4 : 1;
    for (int i = 0; i < npub; i++)
        if (!take(pr)) return false;
    for (int i = 0; i < npriv; i++)
        if (!take(vr)) return false;
    return true;
}

user_key_ptr make_user_key(bool rsa, const wire_writer& pub, const wire_writer& priv, std::string comment) {
    return user_key_from_blobs(rsa ? &ssh_rsa : &ssh_dss, pub.bytes(), priv.bytes(), std::move(comment));
}

}  // namespace kv
