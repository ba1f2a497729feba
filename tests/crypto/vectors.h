// Reader for the NIST/RFC "KEY = VALUE" vector files (.rsp and .txt) that
// Debian's python3-cryptography-vectors installs. A file is a list of records:
// "[...]" lines open a section that later records inherit, "#" starts a
// comment, a blank line (or a repeated key) ends a record. Tests read the
// files at run time and skip when they are missing.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvtest {

inline std::vector<uint8_t> from_hex(std::string_view s) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    if (s.size() % 2) throw std::invalid_argument("odd hex length");
    std::vector<uint8_t> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
    return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) { s += digits[p[i] >> 4]; s += digits[p[i] & 15]; }
    return s;
}
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

inline bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
    return true;
}

struct vector_record {
    std::string section;                                       // text inside the last [...]
    std::vector<std::pair<std::string, std::string>> fields;   // in file order
    int line = 0;                                              // first line, for messages

    // Key lookup ignores case ("Key" and "KEY" are the same).
    const std::string* find(std::string_view key) const {
        for (auto& f : fields)
            if (same_key(f.first, key)) return &f.second;
        return nullptr;
    }
    bool has(std::string_view key) const { return find(key) != nullptr; }
    const std::string& get(std::string_view key) const {
        if (auto* v = find(key)) return *v;
        throw std::out_of_range("no field " + std::string(key));
    }
    std::vector<uint8_t> hex(std::string_view key) const { return from_hex(get(key)); }
    long long num(std::string_view key) const { return std::stoll(get(key)); }
    // Where a failure came from: "file:line".
    std::string where(const std::string& file) const { return file + ":" + std::to_string(line); }
};

inline std::string vectors_dir() {
    if (const char* d = std::getenv("KV_VECTORS_DIR")) return d;
    return "/usr/lib/python3/dist-packages/cryptography_vectors";
}

inline std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(uint8_t(s[b]))) b++;
    while (e > b && std::isspace(uint8_t(s[e - 1]))) e--;
    return std::string(s.substr(b, e - b));
}

// Records of a file relative to vectors_dir(); nullopt when it is absent.
inline std::optional<std::vector<vector_record>> load_vectors(const std::string& relpath) {
    std::ifstream in(vectors_dir() + "/" + relpath);
    if (!in) return std::nullopt;
    std::vector<vector_record> out;
    vector_record cur;
    std::string section, raw;
    int lineno = 0;
    auto flush = [&] {
        if (!cur.fields.empty()) out.push_back(std::move(cur));
        cur = vector_record{};
    };
    while (std::getline(in, raw)) {
        lineno++;
        std::string line = trim(raw);
        if (line.empty()) { flush(); continue; }
        if (line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            flush();
            section = trim(std::string_view(line).substr(1, line.size() - 2));
            continue;
        }
        size_t eq = line.find('=');
        std::string key = trim(std::string_view(line).substr(0, eq));
        std::string value = eq == std::string::npos ? "" : trim(std::string_view(line).substr(eq + 1));
        if (cur.has(key)) flush();
        if (cur.fields.empty()) { cur.section = section; cur.line = lineno; }
        cur.fields.emplace_back(std::move(key), std::move(value));
    }
    flush();
    return out;
}

}  // namespace kvtest

// Loads a vector file into `var` or skips the test with a message.
#define KV_LOAD_VECTORS_OR_SKIP(var, relpath)                                              \
    auto var##_opt = ::kvtest::load_vectors(relpath);                                     \
    if (!var##_opt) GTEST_SKIP() << "vector file " << (relpath) << " not found under "    \
                                 << ::kvtest::vectors_dir()                               \
                                 << " (install python3-cryptography-vectors)";            \
    const auto& var = *var##_opt
