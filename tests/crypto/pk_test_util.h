// Helpers for the public-key tests: numbers from hex, blobs, and ssh-keygen
// as an outside judge of fingerprints.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/wire.h"
#include "crypto/bignum.h"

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

// "MD5:xx:xx:..." as ssh-keygen -l -E md5 prints it for a public key line,
// or empty when ssh-keygen is missing.
inline std::string keygen_md5(const std::string& type, const std::vector<uint8_t>& blob) {
    char path[] = "/tmp/kv_pk_fpXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string line = type + " " + base64(blob) + " test\n";
    if (write(fd, line.data(), line.size()) != ssize_t(line.size())) line.clear();
    close(fd);
    std::string cmd = "ssh-keygen -l -E md5 -f " + std::string(path) + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    unlink(path);
    size_t at = out.find("MD5:");
    return at == std::string::npos ? "" : out.substr(at + 4, 47);
}

}  // namespace pktest
