// Key file recognition, the user_key record, Base64 and private outputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "keys/keyfile.h"

namespace kv {

user_key::~user_key() {
    if (alg && key) alg->free_key(key);
    key = nullptr;
}

namespace {
user_key wrong_passphrase_sentinel;
}
user_key* const wrong_passphrase_key = &wrong_passphrase_sentinel;

void user_key_deleter::operator()(user_key* k) const {
    if (k && k != wrong_passphrase_key) delete k;
}

namespace {
const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return -1;
    return -2;
}
}  // namespace

int base64_decode_atom(const char* atom, uint8_t* out) {
    int v[4];
    for (int i = 0; i < 4; i++) {
        v[i] = b64_value(atom[i]);
        if (v[i] == -2) return 0;
    }
    if (v[0] == -1 || v[1] == -1) return 0;
    if (v[2] == -1 && v[3] != -1) return 0;
    int len = v[3] != -1 ? 3 : v[2] != -1 ? 2 : 1;
    uint32_t word = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12;
    if (len > 1) word |= uint32_t(v[2]) << 6;
    if (len > 2) word |= uint32_t(v[3]);
    out[0] = uint8_t(word >> 16);
    if (len > 1) out[1] = uint8_t(word >> 8);
    if (len > 2) out[2] = uint8_t(word);
    smemclr(v, sizeof v);
    return len;
}

void base64_encode_atom(const uint8_t* data, size_t n, char* out) {
    uint32_t word = uint32_t(data[0]) << 16;
    if (n > 1) word |= uint32_t(data[1]) << 8;
    if (n > 2) word |= data[2];
    out[0] = b64_alphabet[(word >> 18) & 63];
    out[1] = b64_alphabet[(word >> 12) & 63];
    out[2] = n > 1 ? b64_alphabet[(word >> 6) & 63] : '=';
    out[3] = n > 2 ? b64_alphabet[word & 63] : '=';
}

std::string base64_encode(const uint8_t* data, size_t len) {
    std::string s;
    s.reserve((len + 2) / 3 * 4);
    char atom[4];
    for (size_t i = 0; i < len; i += 3) {
        base64_encode_atom(data + i, len - i < 3 ? len - i : 3, atom);
        s.append(atom, 4);
    }
    return s;
}

bool base64_decode(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    uint8_t bytes[3];
    for (size_t i = 0; i < text.size(); i += 4) {
        int n = base64_decode_atom(text.data() + i, bytes);
        // Padding only in the last group.
        if (n == 0 || (n < 3 && i + 4 != text.size())) return false;
        out.insert(out.end(), bytes, bytes + n);
    }
    return true;
}

bool write_base64_lines(FILE* fp, const uint8_t* data, size_t len, size_t width) {
    std::string s = base64_encode(data, len);
    bool ok = true;
    for (size_t i = 0; i < s.size(); i += width) {
        size_t n = s.size() - i < width ? s.size() - i : width;
        ok &= std::fwrite(s.data() + i, 1, n, fp) == n && std::fputc('\n', fp) != EOF;
    }
    smemclr(s.data(), s.size());
    return ok;
}

FILE* open_private_output(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // An existing file keeps its mode through O_TRUNC; a key must not stay readable.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE* fp = ::fdopen(fd, "wb");
    if (!fp) ::close(fd);
    return fp;
}

}  // namespace kv
