// The RSA pubkey_alg records: "ssh-rsa" (SHA-1) and the RFC 8332 forms
// "rsa-sha2-256" and "rsa-sha2-512", all over the "ssh-rsa" key blob.
#include <cstring>

#include "crypto/pubkey.h"
#include "crypto/pubkey_common.h"
#include "crypto/rsa_internal.h"

namespace kv {

namespace {

// Names the key and not the signature, so a blob that begins with "rsa-sha2-256" is refused by all
// three records.
constexpr std::string_view rsa_blob_name = "ssh-rsa";

// Reads the exponent and then the modulus, in blob order. The sizes are checked before a key is
// made, so an oversized number is dropped before any exponentiation can use it.
rsa_key* parse_public(wire_reader& r) {
    std::string_view name;
    if (!r.get_string(name) || name != rsa_blob_name) return nullptr;
    bn_ptr e, n;
    if (!bn_get_unsigned_string(r, e) || !bn_get_unsigned_string(r, n)) return nullptr;
    if (!rsa_public_sizes_ok(n.get(), e.get())) return nullptr;
    auto* key = new rsa_key;
    // release passes ownership of the numbers from the local pointers to the key.
    key->exponent = e.release();
    key->modulus = n.release();
    return key;
}

void* rsa2_new_key(const uint8_t* blob, size_t len) {
    wire_reader r(blob, len);
    return parse_public(r);
}

// The cast gives delete the real type; through the void pointer the record's destructor would not
// run.
void rsa2_free_key(void* key) { delete static_cast<rsa_key*>(key); }

const rsa_key* as_rsa(const void* key) { return static_cast<const rsa_key*>(key); }

std::string rsa2_format_key(const void* k) {
    const rsa_key* key = as_rsa(k);
    return pk_format_numbers({key->exponent, key->modulus});
}

// Writes exactly the size it computed, or nothing when a number is missing.
std::vector<uint8_t> rsa2_public_blob(const void* k) {
    const rsa_key* key = as_rsa(k);
    if (!key->exponent || !key->modulus) return {};
    wire_writer w;
    w.put_string(rsa_blob_name);
    bn_put_mpint(w, key->exponent);
    bn_put_mpint(w, key->modulus);
    return {w.data(), w.data() + w.size()};
}

secret_bytes rsa2_private_blob(const void* k) {
    const rsa_key* key = as_rsa(k);
    // All four private numbers are needed; with one missing the result is empty and not a
    // shortened blob.
    if (!key->private_exponent || !key->p || !key->q || !key->iqmp) return {};
    wire_writer w;
    // The order is d, p, q, iqmp, the one rsa2_create_key reads back. The OpenSSH form differs: it
    // puts iqmp before p and q.
    for (const_bignum b : {key->private_exponent, key->p, key->q, key->iqmp}) bn_put_mpint(w, b);
    return std::move(w.buffer());
}

void* rsa2_create_key(const uint8_t* pub, size_t publen, const uint8_t* priv, size_t privlen) {
    wire_reader pr(pub, publen);
    std::unique_ptr<rsa_key> key(parse_public(pr));
    if (!key) return nullptr;
    wire_reader r(priv, privlen);
    // The numbers are read straight into the key, and the unique_ptr drops the partly filled
    // record if one of them fails.
    if (!bn_get_mpint(r, &key->private_exponent) || !bn_get_mpint(r, &key->p) ||
        !bn_get_mpint(r, &key->q) || !bn_get_mpint(r, &key->iqmp))
        return nullptr;
    // Runs once both halves are in place, since it judges the public and private numbers together.
    if (!rsa_check_key(key.get())) return nullptr;
    return key.release();
}

void* rsa2_openssh_create_key(wire_reader& r) {
    auto key = std::make_unique<rsa_key>();
    for (bignum* b : {&key->modulus, &key->exponent, &key->private_exponent, &key->iqmp, &key->p, &key->q})
        if (!bn_get_mpint(r, b)) return nullptr;
    return key.release();
}

size_t rsa2_openssh_format_key(const void* k, uint8_t* buf, size_t size) {
    const rsa_key* key = as_rsa(k);
    // No test for a private part is needed here: pk_write_mpints returns 0 as soon as one of the
    // numbers is missing.
    return pk_write_mpints({key->modulus, key->exponent, key->private_exponent, key->iqmp, key->p, key->q}, buf, size);
}

int rsa2_public_bits(const uint8_t* blob, size_t len) {
    std::unique_ptr<rsa_key> key(static_cast<rsa_key*>(rsa2_new_key(blob, len)));
    return key ? int(bn_bit_count(key->modulus)) : -1;
}

std::string rsa2_fingerprint(const void* k) {
    const rsa_key* key = as_rsa(k);
    // Says "ssh-rsa" whichever of the three records is used, so one key has one fingerprint under
    // all its signature names.
    return pk_md5_fingerprint("ssh-rsa", bn_bit_count(key->modulus), rsa2_public_blob(k));
}

// SHA-1 takes the last branch, where the signature name and the blob name are the same text.
template <pk_hash H>
constexpr const char* sig_name() {
    if constexpr (H == pk_hash::sha256) return "rsa-sha2-256";
    else if constexpr (H == pk_hash::sha512) return "rsa-sha2-512";
    else return "ssh-rsa";
}

template <pk_hash H>
bool rsa2_verify(const void* k, const uint8_t* sig, size_t siglen, const uint8_t* data, size_t datalen) {
    wire_reader r(sig, siglen);
    std::string_view name;
    // The name in the signature must belong to the hash H that is used below, so an "rsa-sha2-256"
    // signature does not pass through the "ssh-rsa" record.
    if (!r.get_string(name) || name != sig_name<H>()) return false;
    bn_ptr s;
    if (!bn_get_unsigned_string(r, s)) return false;
    return rsa_pkcs1_verify(as_rsa(k), H, s.get(), data, datalen);
}

template <pk_hash H>
std::vector<uint8_t> rsa2_sign(const void* k, const uint8_t* data, size_t len) {
    const rsa_key* key = as_rsa(k);
    bn_ptr s(rsa_pkcs1_sign(key, H, data, len));
    if (!s) return {};
    // "ssh-rsa" keeps S without leading zeros; RFC 8332 wants the modulus length.
    size_t slen = H == pk_hash::sha1 ? bn_byte_count(s.get()) : bn_byte_count(key->modulus);
    wire_writer w;
    w.put_string(sig_name<H>());
    // The length word and the raw bytes together form one SSH string, written by hand because its
    // length was chosen above.
    w.put_u32(uint32_t(slen));
    std::vector<uint8_t> bytes(slen);
    bn_to_bytes(s.get(), bytes.data(), slen);
    w.put_bytes(bytes.data(), slen);
    return {w.data(), w.data() + w.size()};
}

// The three records differ only in verify, sign and the signature name. The rest is shared, and
// that is what lets a key made by one record be used through another.
template <pk_hash H>
constexpr pubkey_alg rsa_record() {
    return {rsa2_new_key, rsa2_free_key, rsa2_format_key, rsa2_public_blob, rsa2_private_blob,
            rsa2_create_key, rsa2_openssh_create_key, rsa2_openssh_format_key, rsa2_public_bits,
            rsa2_fingerprint, rsa2_verify<H>, rsa2_sign<H>, sig_name<H>(), "rsa2", "ssh-rsa"};
}

}  // namespace

const pubkey_alg ssh_rsa = rsa_record<pk_hash::sha1>();
const pubkey_alg ssh_rsa_sha2_256 = rsa_record<pk_hash::sha256>();
const pubkey_alg ssh_rsa_sha2_512 = rsa_record<pk_hash::sha512>();

}  // namespace kv
