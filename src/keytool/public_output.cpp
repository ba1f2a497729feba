/*
 * Builds the text forms of a public key and returns them as strings; it writes nothing itself. The
 * SSH-2 functions encode or hash the key blob as a whole, and only type_label looks inside it, for
 * the type name at its start. The SSH-1 line is made from the numbers of an rsa_key instead. The
 * block and the two key lines end in a newline, while openssh_fingerprint adds none.
 */
#include "keytool/public_output.h"

#include "crypto/hash.h"
#include "crypto/pubkey_common.h"
#include "common/wire.h"
#include "keys/keyfile.h"

namespace kv {

std::string ssh2_public_block(const std::vector<uint8_t>& blob, const std::string& comment) {
    std::string out = "---- BEGIN SSH2 PUBLIC KEY ----\n";
    if (!comment.empty()) {
        out += "Comment: \"";
        for (char c : comment) {
            // Quotes and backslashes would break the quoted header, so a"b is written as a\"b.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += "\"\n";
    }
    std::string b64 = base64_encode(blob.data(), blob.size());
    for (size_t i = 0; i < b64.size(); i += 64) {
        // append stops at the end of the string: 100 characters give lines of 64 and 36.
        out.append(b64, i, 64);
        out += '\n';
    }
    out += "---- END SSH2 PUBLIC KEY ----\n";
    return out;
}

std::string openssh_public_line(const std::string& alg, const std::vector<uint8_t>& blob,
                                const std::string& comment) {
    std::string out = alg + " " + base64_encode(blob.data(), blob.size());
    if (!comment.empty()) out += " " + comment;
    out += '\n';
    return out;
}

std::string ssh1_public_line(const rsa_key& key) {
    return std::to_string(bn_bit_count(key.modulus)) + " " + bn_to_decimal(key.exponent) + " " +
           bn_to_decimal(key.modulus) + " " + key.comment.value_or("") + "\n";
}

std::string blob_fingerprint(const std::string& alg, int bits, const std::vector<uint8_t>& blob) {
    // A bits value of zero or less means no size is known or wanted, and the form without a bit
    // count is built below.
    if (bits > 0) return pk_md5_fingerprint(alg.c_str(), size_t(bits), blob);
    uint8_t digest[16];
    md5_digest(blob.data(), blob.size(), digest);
    return alg + " " + pk_hex_pairs(digest, sizeof digest);
}

namespace {

// ssh-keygen's label of a key type.
std::string type_label(const std::vector<uint8_t>& blob) {
    wire_reader r(blob.data(), blob.size());
    std::string_view type;
    // A blob too short to hold its first string gets a label, not an error.
    if (!r.get_string(type)) return "UNKNOWN";
    if (type == "ssh-rsa") return "RSA";
    if (type == "ssh-dss") return "DSA";
    if (type == "ssh-ed25519") return "ED25519";
    // The curve is left out of the label: ecdsa-sha2-nistp256 gives ECDSA.
    if (type.starts_with("ecdsa-sha2-")) return "ECDSA";
    std::string upper(type);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return upper;
}

}  // namespace

std::string openssh_fingerprint(const std::vector<uint8_t>& blob, int bits, const std::string& comment, bool md5) {
    std::string hash;
    if (md5) {
        uint8_t digest[16];
        md5_digest(blob.data(), blob.size(), digest);
        hash = "MD5:" + pk_hex_pairs(digest, sizeof digest);
    } else {
        uint8_t digest[32];
        sha256_digest(blob.data(), blob.size(), digest);
        // 32 bytes encode to 44 characters ending in one "=", so 43 remain once the padding is
        // stripped.
        hash = "SHA256:" + base64_encode(digest, sizeof digest);
        while (!hash.empty() && hash.back() == '=') hash.pop_back();
    }
    return std::to_string(bits) + " " + hash + " " + (comment.empty() ? "no comment" : comment) + " (" +
           type_label(blob) + ")";
}

}  // namespace kv
