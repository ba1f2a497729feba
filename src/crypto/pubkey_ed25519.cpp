// The "ssh-ed25519" pubkey_alg record (RFC 8709): blob string "ssh-ed25519",
// string A (32 bytes); signature blob string "ssh-ed25519", string R || S.
//
// Key files hold the private key as the PuTTY key file does, one mpint of
// the 32-byte seed read little-endian; the OpenSSH forms are string A,
// string seed || A.
#include <memory>

#include "crypto/ed25519.h"
#include "crypto/ge25519.h"
#include "crypto/pubkey.h"
#include "crypto/pubkey_common.h"

namespace kv {

namespace {

// Stands in both the key blob and the signature blob. The fingerprint and the record at the end
// spell the same text out again, so all of them must change together.
constexpr std::string_view ed25519_name = "ssh-ed25519";

// The seed bytes have no defined value until set_seed succeeds, so code must test has_seed before
// reading them. The destructor wipes the seed, which covers the error paths too, where a
// unique_ptr drops the key.
struct ed25519_key {
    uint8_t pub[ed25519_public_len];
    uint8_t seed[ed25519_seed_len];
    bool has_seed = false;
    ~ed25519_key() { smemclr(seed, sizeof seed); }
};

const ed25519_key* as_ed(const void* k) { return static_cast<const ed25519_key*>(k); }

// A must be a point: a key that cannot verify anything is refused up front.
ed25519_key* key_from_public(std::span<const uint8_t> a) {
    ge_p3 p;
    // The length is tested first because ge_decode gets a bare pointer and no size.
    if (a.size() != ed25519_public_len || !ge_decode(p, a.data())) return nullptr;
    auto* key = new ed25519_key;
    std::memcpy(key->pub, a.data(), sizeof key->pub);
    return key;
}

// The blob must end right after A: 4 + 11 bytes for the name and 4 + 32 for the point, 51 in all.
ed25519_key* parse_public(const uint8_t* blob, size_t len) {
    wire_reader r(blob, len);
    std::string_view name;
    std::span<const uint8_t> a;
    if (!r.get_string(name) || name != ed25519_name || !r.get_string(a) || !r.at_end()) return nullptr;
    return key_from_public(a);
}

// The seed must give the public key the key came with.
bool set_seed(ed25519_key* key, const uint8_t seed[32]) {
    uint8_t pub[ed25519_public_len];
    ed25519_public_from_seed(pub, seed);
    // The key is changed only after this comparison, so a wrong seed leaves it a public key.
    if (std::memcmp(pub, key->pub, sizeof pub) != 0) return false;
    std::memcpy(key->seed, seed, sizeof key->seed);
    key->has_seed = true;
    return true;
}

void* ed_new_key(const uint8_t* blob, size_t len) { return parse_public(blob, len); }

void ed_free_key(void* key) { delete static_cast<ed25519_key*>(key); }

// "0x<x>,0x<y>": the point's coordinates, like the other key types' numbers.
std::string ed_format_key(const void* k) {
    ge_p3 p;
    if (!ge_decode(p, as_ed(k)->pub)) return {};
    uint8_t le[32], be[32];
    std::string out;
    // X and Y are used directly, without dividing by Z, so this depends on ge_decode giving a
    // point with Z equal to 1.
    for (const fe25519* f : {&p.X, &p.Y}) {
        fe_tobytes(le, *f);
        // fe_tobytes writes the lowest byte first, while bn_from_bytes wants the highest first.
        for (int i = 0; i < 32; i++) be[i] = le[31 - i];
        bn_ptr n(bn_from_bytes(be, sizeof be));
        if (!out.empty()) out += ',';
        out += "0x" + bn_to_hex(n.get());
    }
    return out;
}

std::vector<uint8_t> ed_public_blob(const void* k) {
    wire_writer w;
    w.put_string(ed25519_name);
    w.put_string(as_ed(k)->pub, ed25519_public_len);
    return {w.data(), w.data() + w.size()};
}

secret_bytes ed_private_blob(const void* k) {
    const ed25519_key* key = as_ed(k);
    if (!key->has_seed) return {};
    uint8_t be[32];
    // Reversed because an mpint is big-endian and the seed is to be read as a little-endian
    // number; ed_create_key turns it back.
    for (int i = 0; i < 32; i++) be[i] = key->seed[31 - i];
    wire_writer w;
    w.put_mpint(be, sizeof be);
    smemclr(be, sizeof be);
    return std::move(w.buffer());
}

void* ed_create_key(const uint8_t* pub, size_t publen, const uint8_t* priv, size_t privlen) {
    std::unique_ptr<ed25519_key> key(parse_public(pub, publen));
    if (!key) return nullptr;
    wire_reader r(priv, privlen);
    std::span<const uint8_t> mag;
    // A magnitude over 32 bytes would run past the seed array in the loop below.
    if (!r.get_mpint(mag) || mag.size() > ed25519_seed_len) return nullptr;
    uint8_t seed[32] = {};
    // The last byte of the magnitude becomes seed[0]. If the seed ends in a zero byte, the mpint
    // has dropped it: 31 bytes arrive, seed[0] to seed[30] are filled and seed[31] keeps its zero.
    for (size_t i = 0; i < mag.size(); i++) seed[i] = mag[mag.size() - 1 - i];
    // The result is kept in a variable so that the local seed is wiped on success and on failure
    // alike.
    bool ok = set_seed(key.get(), seed);
    smemclr(seed, sizeof seed);
    return ok ? key.release() : nullptr;
}

void* ed_openssh_create_key(wire_reader& r) {
    std::span<const uint8_t> a, sk;
    // The second string is the seed followed by another copy of A, 32 bytes each.
    if (!r.get_string(a) || !r.get_string(sk) || sk.size() != 64) return nullptr;
    std::unique_ptr<ed25519_key> key(key_from_public(a));
    // The two copies of A must agree; set_seed then checks that the seed really leads to that key.
    if (!key || std::memcmp(sk.data() + 32, a.data(), 32) != 0) return nullptr;
    return set_seed(key.get(), sk.data()) ? key.release() : nullptr;
}

size_t ed_openssh_format_key(const void* k, uint8_t* buf, size_t size) {
    const ed25519_key* key = as_ed(k);
    if (!key->has_seed) return 0;
    wire_writer w;
    w.put_string(key->pub, sizeof key->pub);
    // Builds one string out of two pieces, seed and then A. The whole form takes 4 + 32 + 4 + 64 =
    // 104 bytes.
    size_t mark = w.string_start();
    w.string_append(mark, key->seed, sizeof key->seed);
    w.string_append(mark, key->pub, sizeof key->pub);
    if (w.size() <= size) std::memcpy(buf, w.data(), w.size());
    return w.size();
}

// 256, as ssh-keygen counts an Ed25519 key.
int ed_public_bits(const uint8_t* blob, size_t len) {
    std::unique_ptr<ed25519_key> key(parse_public(blob, len));
    return key ? 256 : -1;
}

std::string ed_fingerprint(const void* k) { return pk_md5_fingerprint("ssh-ed25519", 256, ed_public_blob(k)); }

bool ed_verify(const void* k, const uint8_t* sig, size_t siglen, const uint8_t* data, size_t datalen) {
    wire_reader r(sig, siglen);
    std::string_view name;
    std::span<const uint8_t> rs;
    // The length test has to come before ed25519_verify, which is given only a pointer to R || S.
    if (!r.get_string(name) || name != ed25519_name || !r.get_string(rs) || rs.size() != ed25519_sig_len ||
        !r.at_end())
        return false;
    return ed25519_verify(rs.data(), as_ed(k)->pub, data, datalen);
}

std::vector<uint8_t> ed_sign(const void* k, const uint8_t* data, size_t len) {
    const ed25519_key* key = as_ed(k);
    if (!key->has_seed) return {};
    uint8_t sig[ed25519_sig_len];
    // The public key is part of what Ed25519 hashes, so it must belong to the seed; set_seed has
    // made sure of that.
    ed25519_sign(sig, key->seed, key->pub, data, len);
    wire_writer w;
    w.put_string(ed25519_name);
    w.put_string(sig, sizeof sig);
    return {w.data(), w.data() + w.size()};
}

}  // namespace

// Matched to the fields of pubkey_alg by position. The closing strings are the signature name, the
// key type and the blob name.
const pubkey_alg ssh_ed25519 = {
    ed_new_key,     ed_free_key,           ed_format_key,         ed_public_blob, ed_private_blob,
    ed_create_key,  ed_openssh_create_key, ed_openssh_format_key, ed_public_bits, ed_fingerprint,
    ed_verify,      ed_sign,               "ssh-ed25519",         "ssh-ed25519",  "ssh-ed25519"};

}  // namespace kv
