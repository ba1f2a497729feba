// Helpers for the public-key tests: numbers from hex, blobs, and ssh-keygen
// as an outside judge of fingerprints.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "../support/files.h"
#include "common/wire.h"
#include "crypto/bignum.h"
#include "crypto/pubkey.h"

namespace pktest {

inline kv::bn_ptr bn_hex(std::string hex) {
    if (hex.size() % 2) hex = "0" + hex;
    std::vector<uint8_t> b(hex.size() / 2);
    for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return kv::bn_ptr(kv::bn_from_bytes(b.data(), b.size()));
}

inline kv::bn_ptr bn_bytes(const std::vector<uint8_t>& b) { return kv::bn_ptr(kv::bn_from_bytes(b.data(), b.size())); }

inline std::vector<uint8_t> bytes_of(const kv::wire_writer& w) { return {w.data(), w.data() + w.size()}; }

// A signature blob: string name, string body.
inline std::vector<uint8_t> sig_blob(const std::string& name, const std::vector<uint8_t>& body) {
    kv::wire_writer w;
    w.put_string(name);
    w.put_string(body.data(), body.size());
    return bytes_of(w);
}

// The body string of a signature blob.
inline std::vector<uint8_t> sig_body(const std::vector<uint8_t>& blob) {
    kv::wire_reader r(blob.data(), blob.size());
    std::span<const uint8_t> name, body;
    if (!r.get_string(name) || !r.get_string(body)) return {};
    return {body.begin(), body.end()};
}

inline std::string base64(const std::vector<uint8_t>& in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}

inline std::vector<uint8_t> unbase64(const std::string& in) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
        if (v < 0) continue;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

// Runs a shell command; its exit status (-1 when it could not run).
inline int run(const std::string& cmd) {
    int st = std::system((cmd + (std::getenv("KV_PK_VERBOSE") ? "" : " >/dev/null 2>&1")).c_str());
    return st == -1 ? -1 : WEXITSTATUS(st);
}

inline bool have_ssh_keygen() { return run("command -v ssh-keygen") == 0; }

// ssh-keygen -l -E <hash> for a public key line ("256 SHA256:... test
// (ECDSA)"), or empty when ssh-keygen is missing.
inline std::string keygen_listing(const std::string& type, const std::vector<uint8_t>& blob, const char* hash) {
    char path[] = "/tmp/kv_pk_fpXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string line = type + " " + base64(blob) + " test\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) line.clear();
    close(fd);
    std::string cmd = "ssh-keygen -l -E " + std::string(hash) + " -f " + std::string(path) + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    unlink(path);
    return out;
}

// "MD5:xx:xx:..." as ssh-keygen -l -E md5 prints it for a public key line,
// or empty when ssh-keygen is missing.
inline std::string keygen_md5(const std::string& type, const std::vector<uint8_t>& blob) {
    std::string out = keygen_listing(type, blob, "md5");
    size_t at = out.find("MD5:");
    return at == std::string::npos ? "" : out.substr(at + 4, 47);
}

// An Ed25519 key from an unencrypted OpenSSH private key file (as
// ssh-keygen -N '' writes it), through the record's OpenSSH reader;
// nullptr when anything is off.
inline void* openssh_ed25519_key(const std::string& path) {
    std::ifstream in(path);
    std::string body;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    auto raw = unbase64(body);
    kv::wire_reader r(raw.data(), raw.size());
    const uint8_t* magic;
    std::string_view cipher, kdf, opts, type;
    std::span<const uint8_t> pub, priv;
    uint32_t n, check1, check2;
    if (!r.get_bytes(15, magic) || std::memcmp(magic, "openssh-key-v1", 15) || !r.get_string(cipher) ||
        cipher != "none" || !r.get_string(kdf) || !r.get_string(opts) || !r.get_u32(n) || n != 1 ||
        !r.get_string(pub) || !r.get_string(priv))
        return nullptr;
    kv::wire_reader pr(priv);
    if (!pr.get_u32(check1) || !pr.get_u32(check2) || check1 != check2 || !pr.get_string(type) ||
        type != "ssh-ed25519")
        return nullptr;
    return kv::ssh_ed25519.openssh_create_key(pr);
}

// Runs a parser over every proper prefix of a blob, each in an exact-size
// heap copy so that a read past the end shows under the address sanitizer.
template <class V, class F>
void for_each_truncation(const V& blob, F f) {
    for (size_t len = 0; len < blob.size(); len++) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
        std::memcpy(copy.get(), blob.data(), len);
        f(copy.get(), len);
    }
}

}  // namespace pktest
