/*
 * Turns the key text of the host key store back into an SSH-2 public blob and renders
 * fingerprints. The text is split at commas into big-endian numbers, which the key type then
 * arranges as mpints, an Ed25519 point or an ECDSA point. Bad input yields an empty result at each
 * stage, and the next stage passes it on as empty, so callers need to test only the final value.
 * SSH-1 keys skip the blob and go from their two numbers straight to the fingerprint.
 */
#include "ssh/host_key_text.h"

#include <cstring>
#include <optional>

#include "common/wire.h"
#include "crypto/bignum.h"
#include "crypto/pubkey.h"
#include "crypto/pubkey_common.h"
#include "crypto/rsa.h"

namespace {

// No key number is longer: 16384-bit RSA.
constexpr size_t max_number_bytes = 2048;

using number = std::vector<uint8_t>;  // big-endian, without leading zeros

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "0x<hex>" into its bytes.
std::optional<number> parse_number(std::string_view text) {
    // At least one digit must follow the prefix, so "0x" alone is refused.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    text.remove_prefix(2);
    if (text.size() > 2 * max_number_bytes) return std::nullopt;
    number out((text.size() + 1) / 2, 0);
    // With an odd digit count the first digit gets a byte of its own: "0x123" has odd = 1, its
    // digits land in bytes 0, 1 and 1, and the result is 01 23.
    size_t odd = text.size() % 2;
    for (size_t i = 0; i < text.size(); i++) {
        int d = hex_digit(text[i]);
        if (d < 0) return std::nullopt;
        size_t at = (i + odd) / 2;
        out[at] = uint8_t(out[at] << 4 | d);
    }
    size_t zeros = 0;
    while (zeros < out.size() && out[zeros] == 0) zeros++;
    // Zero becomes an empty vector, which the callers have to expect.
    out.erase(out.begin(), out.begin() + long(zeros));
    return out;
}

// The comma-separated numbers of the text: exactly count of them.
std::optional<std::vector<number>> parse_numbers(const std::string& text, size_t count) {
    std::vector<number> out;
    std::string_view rest(text);
    for (;;) {
        size_t comma = rest.find(',');
        auto n = parse_number(rest.substr(0, comma));
        // An empty piece fails to parse, so a trailing comma is refused, and a number beyond count
        // stops the loop before it is stored.
        if (!n || out.size() == count) return std::nullopt;
        out.push_back(std::move(*n));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (out.size() != count) return std::nullopt;
    return out;
}

// n as exactly size big-endian bytes; false when it does not fit.
bool put_fixed(std::vector<uint8_t>& out, const number& n, size_t size) {
    if (n.size() > size) return false;
    // Restores the leading zeros that parse_number removed: a 31-byte number in a 32-byte field
    // gets one zero in front.
    out.insert(out.end(), size - n.size(), 0);
    out.insert(out.end(), n.begin(), n.end());
    return true;
}

std::vector<uint8_t> blob_of_mpints(const char* name, const std::vector<number>& numbers) {
    kv::wire_writer w;
    w.put_string(name);
    for (const number& n : numbers) w.put_mpint(n.data(), n.size());
    return {w.data(), w.data() + w.size()};
}

// The point (x, y) as RFC 8032 encodes it: y little-endian, x's low bit on top.
std::vector<uint8_t> ed25519_blob(const std::vector<number>& xy) {
    std::vector<uint8_t> y;
    // y[0] is the most significant byte and becomes a[31] after the reversal. Its top bit must be
    // free, because the sign of x goes there.
    if (!put_fixed(y, xy[1], 32) || (y[0] & 0x80)) return {};
    std::vector<uint8_t> a(y.rbegin(), y.rend());
    // An empty x is zero and therefore even, and back() must not be called on it.
    if (!xy[0].empty() && (xy[0].back() & 1)) a[31] |= 0x80;
    kv::wire_writer w;
    w.put_string("ssh-ed25519");
    w.put_string(a.data(), a.size());
    return {w.data(), w.data() + w.size()};
}

// RFC 5656: the curve's name and the uncompressed point.
std::vector<uint8_t> ecdsa_blob(const char* keytype, const std::vector<number>& xy) {
    static const struct {
        const char* curve;
        size_t bytes;
    } curves[] = {{"nistp256", 32}, {"nistp384", 48}, {"nistp521", 66}};
    const char* prefix = "ecdsa-sha2-";
    if (std::strncmp(keytype, prefix, std::strlen(prefix)) != 0) return {};
    const char* curve = keytype + std::strlen(prefix);
    for (const auto& c : curves) {
        if (std::strcmp(curve, c.curve) != 0) continue;
        // The leading 4 marks an uncompressed point; for nistp256 q ends up with 1 + 32 + 32 = 65
        // bytes.
        std::vector<uint8_t> q{4};
        if (!put_fixed(q, xy[0], c.bytes) || !put_fixed(q, xy[1], c.bytes)) return {};
        kv::wire_writer w;
        w.put_string(keytype);
        w.put_string(c.curve);
        w.put_string(q.data(), q.size());
        return {w.data(), w.data() + w.size()};
    }
    return {};
}

}  // namespace

std::vector<uint8_t> stored_key_blob(const char* keytype, const std::string& text) {
    std::string type = keytype;
    // Unknown types also ask for two numbers; they are turned away in ecdsa_blob, whose prefix
    // test they fail.
    size_t count = type == "dss" ? 4 : 2;
    auto numbers = parse_numbers(text, count);
    if (!numbers) return {};
    if (type == "rsa2") return blob_of_mpints("ssh-rsa", *numbers);
    if (type == "dss") return blob_of_mpints("ssh-dss", *numbers);
    if (type == "ssh-ed25519") return ed25519_blob(*numbers);
    return ecdsa_blob(keytype, *numbers);
}

std::string blob_sha256_fingerprint(std::span<const uint8_t> blob) {
    kv::wire_reader r(blob);
    std::string_view name;
    if (!r.get_string(name)) return {};
    const kv::pubkey_alg* alg = kv::pubkey_alg_by_name(name);
    // The blob has to carry the algorithm's own blob name, not just a name the lookup accepts, and
    // its key must parse (public_bits is negative otherwise).
    if (!alg || name != alg->blob_name || alg->public_bits(blob.data(), blob.size()) < 0) return {};
    return kv::pk_sha256_fingerprint(alg, blob);
}

std::string stored_key_fingerprint(const char* keytype, const std::string& text) {
    if (std::strcmp(keytype, "rsa") != 0) return blob_sha256_fingerprint(stored_key_blob(keytype, text));
    // SSH-1: "0x<e>,0x<n>", shown as the new key is.
    auto en = parse_numbers(text, 2);
    // An empty second number is a zero modulus, which is no key.
    if (!en || (*en)[1].empty()) return {};
    kv::rsa_key key;
    key.exponent = kv::bn_from_bytes((*en)[0].data(), (*en)[0].size());
    key.modulus = kv::bn_from_bytes((*en)[1].data(), (*en)[1].size());
    char fp[512];
    kv::rsa_ssh1_fingerprint(fp, sizeof fp, &key);
    return fp;
}
