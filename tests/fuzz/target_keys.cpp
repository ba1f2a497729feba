// Key files of every format: each input is written to a file and handed to
// every reader, without a passphrase and with one.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "fuzz_registry.h"
#include "keys/fuzz/read_all.h"
#include "keys/keyfile.h"

namespace {

// bcrypt rounds an input may ask of an OpenSSH key (the reader takes up to
// 16384, seconds each under the sanitizers).
constexpr uint32_t fuzz_max_rounds = 1;
const char v1_begin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
const char v1_end[] = "-----END OPENSSH PRIVATE KEY-----";

// Offset of the rounds field of a bcrypt key blob, or 0.
size_t rounds_offset(const std::vector<uint8_t>& blob) {
    static const char magic[] = "openssh-key-v1";
    size_t at = sizeof magic;
    if (blob.size() < at || std::memcmp(blob.data(), magic, at) != 0) return 0;
    auto string_at = [&](size_t& pos, std::string* value) {
        if (blob.size() - pos < 4) return false;
        uint32_t n = kv::get_u32_be(blob.data() + pos);
        if (blob.size() - pos - 4 < n) return false;
        if (value) value->assign(reinterpret_cast<const char*>(blob.data() + pos + 4), n);
        pos += 4 + n;
        return true;
    };
    std::string kdf;
    if (!string_at(at, nullptr) || !string_at(at, &kdf) || kdf != "bcrypt") return 0;
    size_t opts = at + 4;  // inside the options string: string salt, uint32 rounds
    if (!string_at(at, nullptr) || !string_at(opts, nullptr) || blob.size() - opts < 4) return 0;
    return opts;
}

// The input with an OpenSSH key's bcrypt rounds lowered to fuzz_max_rounds;
// anything else unchanged.
std::string capped(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t begin = text.find(v1_begin), end = text.find(v1_end);
    if (begin == std::string::npos || end == std::string::npos || end < begin) return text;
    size_t body = text.find('\n', begin);
    if (body == std::string::npos || body > end) return text;
    std::string b64;
    for (size_t i = body + 1; i < end; i++)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) b64 += text[i];
    std::vector<uint8_t> blob;
    if (!kv::base64_decode(b64, blob)) return text;
    size_t at = rounds_offset(blob);
    if (!at || kv::get_u32_be(blob.data() + at) <= fuzz_max_rounds) return text;
    kv::put_u32_be(blob.data() + at, fuzz_max_rounds);
    std::string lines;
    b64 = kv::base64_encode(blob.data(), blob.size());
    for (size_t i = 0; i < b64.size(); i += 70) lines += b64.substr(i, 70) + "\n";
    return text.substr(0, body + 1) + lines + text.substr(end);
}

}  // namespace

KV_FUZZ_TARGET(key_files) {
    // In memory where there is a /dev/shm; one file for the process.
    static const std::string path =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kv-fuzz-key-" + std::to_string(getpid());
    std::string file = capped(data, size);
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return;
    bool written = std::fwrite(file.data(), 1, file.size(), fp) == file.size();
    if (std::fclose(fp) == 0 && written) kvtest::read_with_every_reader(path);
    std::remove(path.c_str());
}
