// Linked in front of the key derivations (ld --wrap) in the key-file fuzz
// binary and its replay test only. A mutated input mostly keeps its salt and
// cost, so each derivation is worked out once per process and then looked up:
// the readers get the very bytes the real function gives. An input asking
// more than the caps below gets the derivation at the cap instead: its cost
// fields were changed, so its check value or MAC fails whatever the key, and
// the readers around it run the same. The product's own limits (bcrypt 16384
// rounds, Argon2 256 MiB, PBKDF2 10 million iterations) are untouched.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/argon2.h"
#include "crypto/bcrypt_pbkdf.h"
#include "crypto/pbkdf2.h"

namespace {

constexpr uint32_t fuzz_max_bcrypt_rounds = 2;
constexpr uint32_t fuzz_max_argon2_passes = 1;
constexpr uint32_t fuzz_max_argon2_kib = 64;  // raised to 8 per lane where Argon2 needs it
constexpr uint32_t fuzz_max_pbkdf2_iterations = 2048;
constexpr size_t memo_entries = 64;

struct memo_entry {
    std::string question;
    bool ok;
    std::vector<uint8_t> answer;
};

std::vector<memo_entry>& memo() {
    static std::vector<memo_entry> entries;
    return entries;
}

// Everything a derivation depends on, as one string.
struct question {
    std::string s;
    question& add(const void* p, size_t n) {
        add_n(n);
        if (n) s.append(static_cast<const char*>(p), n);
        return *this;
    }
    question& add_n(uint64_t v) {
        s.append(reinterpret_cast<const char*>(&v), sizeof v);
        return *this;
    }
};

// The remembered answer copied to out, or false when there is none.
bool recall(const std::string& q, uint8_t* out, size_t outlen, bool& ok) {
    for (const memo_entry& e : memo())
        if (e.question == q && e.answer.size() == outlen) {
            if (outlen) std::memcpy(out, e.answer.data(), outlen);
            ok = e.ok;
            return true;
        }
    return false;
}

// Only what succeeded: a refusal leaves out unwritten.
bool remember(std::string q, const uint8_t* out, size_t outlen, bool ok) {
    if (!ok) return false;
    auto& entries = memo();
    if (entries.size() >= memo_entries) entries.erase(entries.begin());
    entries.push_back({std::move(q), ok, std::vector<uint8_t>(out, out + outlen)});
    return ok;
}

}  // namespace

bool real_bcrypt_pbkdf(const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen, uint8_t* key,
                       size_t keylen, uint32_t rounds) __asm__("__real__ZN2kv12bcrypt_pbkdfEPKhmS1_mPhmj");
bool memo_bcrypt_pbkdf(const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen, uint8_t* key,
                       size_t keylen, uint32_t rounds) __asm__("__wrap__ZN2kv12bcrypt_pbkdfEPKhmS1_mPhmj");
bool real_argon2(kv::argon2_type type, uint32_t memory_kib, uint32_t passes, uint32_t lanes,
                 const kv::argon2_input& in, uint8_t* out, size_t outlen)
    __asm__("__real__ZN2kv6argon2ENS_11argon2_typeEjjjRKNS_12argon2_inputEPhm");
bool memo_argon2(kv::argon2_type type, uint32_t memory_kib, uint32_t passes, uint32_t lanes,
                 const kv::argon2_input& in, uint8_t* out, size_t outlen)
    __asm__("__wrap__ZN2kv6argon2ENS_11argon2_typeEjjjRKNS_12argon2_inputEPhm");
bool real_pbkdf2(kv::pbkdf2_prf prf, const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
                 uint32_t iterations, uint8_t* key, size_t keylen)
    __asm__("__real__ZN2kv6pbkdf2ENS_10pbkdf2_prfEPKhmS2_mjPhm");
bool memo_pbkdf2(kv::pbkdf2_prf prf, const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
                 uint32_t iterations, uint8_t* key, size_t keylen)
    __asm__("__wrap__ZN2kv6pbkdf2ENS_10pbkdf2_prfEPKhmS2_mjPhm");

bool memo_bcrypt_pbkdf(const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen, uint8_t* key,
                       size_t keylen, uint32_t rounds) {
    question q;
    q.add("bcrypt", 6).add(pass, passlen).add(salt, saltlen).add_n(rounds);
    bool ok;
    if (recall(q.s, key, keylen, ok)) return ok;
    ok = real_bcrypt_pbkdf(pass, passlen, salt, saltlen, key, keylen, std::min(rounds, fuzz_max_bcrypt_rounds));
    return remember(std::move(q.s), key, keylen, ok);
}

bool memo_argon2(kv::argon2_type type, uint32_t memory_kib, uint32_t passes, uint32_t lanes,
                 const kv::argon2_input& in, uint8_t* out, size_t outlen) {
    question q;
    q.add("argon2", 6).add_n(uint32_t(type)).add_n(memory_kib).add_n(passes).add_n(lanes);
    q.add(in.pass, in.passlen).add(in.salt, in.saltlen).add(in.secret, in.secretlen).add(in.ad, in.adlen);
    bool ok;
    if (recall(q.s, out, outlen, ok)) return ok;
    // The cap never goes below what the lanes need, nor above what was asked.
    uint32_t kib = std::min(memory_kib, std::max(fuzz_max_argon2_kib, uint32_t(8) * std::min(lanes, 1024u)));
    ok = real_argon2(type, kib, std::min(passes, fuzz_max_argon2_passes), lanes, in, out, outlen);
    return remember(std::move(q.s), out, outlen, ok);
}

bool memo_pbkdf2(kv::pbkdf2_prf prf, const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
                 uint32_t iterations, uint8_t* key, size_t keylen) {
    question q;
    q.add("pbkdf2", 6).add_n(uint32_t(prf)).add(pass, passlen).add(salt, saltlen).add_n(iterations);
    bool ok;
    if (recall(q.s, key, keylen, ok)) return ok;
    ok = real_pbkdf2(prf, pass, passlen, salt, saltlen, std::min(iterations, fuzz_max_pbkdf2_iterations), key,
                     keylen);
    return remember(std::move(q.s), key, keylen, ok);
}
