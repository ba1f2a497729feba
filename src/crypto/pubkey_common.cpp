// What the RSA and DSA records share: text forms, mpint runs, lookup by name.
#include "crypto/pubkey_common.h"

#include <cstdio>
#include <cstring>

#include "crypto/pk_digest.h"
#include "crypto/pubkey.h"

namespace kv {

// The comma goes in front of each number but the first, so 3 and 255 give "0x3,0xff".
std::string pk_format_numbers(std::initializer_list<const_bignum> nums) {
    std::string s;
    for (const_bignum n : nums) {
        if (!s.empty()) s += ',';
        s += "0x" + bn_to_hex(n);
    }
    return s;
}

std::string pk_hex_pairs(const uint8_t* digest, size_t len) {
    std::string s;
    // Room for the longest piece: a colon, two hex digits and the closing zero.
    char buf[4];
    for (size_t i = 0; i < len; i++) {
        std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", digest[i]);
        s += buf;
    }
    return s;
}

std::string pk_md5_fingerprint(const char* name, size_t bits, std::span<const uint8_t> blob) {
    uint8_t digest[16];
    pk_digest_of(pk_hash::md5, blob.data(), blob.size(), digest);
    return std::string(name) + " " + std::to_string(bits) + " " + pk_hex_pairs(digest, sizeof digest);
}

std::string pk_sha256_fingerprint(const pubkey_alg* alg, std::span<const uint8_t> blob) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint8_t d[32];
    pk_digest_of(pk_hash::sha256, blob.data(), blob.size(), d);
    // Base64 without the closing "=" padding, as ssh-keygen -l shows it.
    std::string b64;
    for (size_t i = 0; i < sizeof d; i += 3) {
        // Packs up to three bytes into 24 bits, with zeros for those past the end of the digest.
        uint32_t v = uint32_t(d[i]) << 16 | (i + 1 < sizeof d ? uint32_t(d[i + 1]) << 8 : 0) |
                     (i + 2 < sizeof d ? d[i + 2] : 0);
        // Three input bytes give 4 characters, two give 3. The 32-byte digest makes ten full
        // groups and a last one of two bytes, so 10 * 4 + 3 = 43 characters.
        size_t chars = i + 2 < sizeof d ? 4 : i + 1 < sizeof d ? 3 : 2;
        for (size_t k = 0; k < chars; k++) b64 += digits[(v >> (18 - 6 * k)) & 63];
    }
    return std::string(alg->blob_name) + " " + std::to_string(alg->public_bits(blob.data(), blob.size())) +
           " SHA256:" + b64;
}

size_t pk_write_mpints(std::initializer_list<const_bignum> nums, uint8_t* buf, size_t size) {
    wire_writer w;
    for (const_bignum b : nums) {
        // A missing number ends the call before anything is copied, so buf stays as it was.
        if (!b) return 0;
        bn_put_mpint(w, b);
    }
    // With size 0 nothing is copied and the return value tells the caller how much to allocate.
    if (w.size() <= size) std::memcpy(buf, w.data(), w.size());
    return w.size();
}

const pubkey_alg* pubkey_alg_by_name(std::string_view name) {
    // Compares the text of the names, not pointers. A new record has to be added to this list
    // before it can be found by name.
    for (const pubkey_alg* a : {&ssh_rsa, &ssh_rsa_sha2_256, &ssh_rsa_sha2_512, &ssh_dss, &ssh_ed25519,
                               &ssh_ecdsa_nistp256, &ssh_ecdsa_nistp384, &ssh_ecdsa_nistp521})
        if (name == a->name) return a;
    return nullptr;
}

}  // namespace kv
