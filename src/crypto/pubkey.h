// Public-key algorithm records: how key exchange, the known-hosts store,
// user authentication, key files and the key tool reach RSA, DSA, Ed25519 and
// ECDSA.
//
// A key is the algorithm's own record (rsa_key, dss_key, ...) behind a void
// pointer; the four RSA records share one key type, so a key read as
// "ssh-rsa" can be signed or verified through "rsa-sha2-256" as well.
// Nothing here reports errors: parsers return nullptr, verifiers false,
// writers an empty buffer, and the caller words the failure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/wipe.h"
#include "common/wire.h"

struct entropy_pool;  // crypto/random_pool.h

namespace kv {

// Largest modulus (RSA n, DSA p) a key may have. Blobs come from servers;
// a far larger one, or an RSA exponent longer than its modulus, would tie
// the caller up in one exponentiation for minutes.
constexpr size_t pk_max_key_bits = 16384;

struct pubkey_alg {
    // Parse an SSH-2 public key blob.
    void* (*new_key)(const uint8_t* blob, size_t len);
    void (*free_key)(void* key);
    // Known-hosts text form: "0x<e>,0x<n>" or "0x<p>,0x<q>,0x<g>,0x<y>".
    std::string (*format_key)(const void* key);
    std::vector<uint8_t> (*public_blob)(const void* key);
    // The private part as key files store it (empty without one).
    secret_bytes (*private_blob)(const void* key);
    // Rebuild a private key from both blobs and check it.
    void* (*create_key)(const uint8_t* pub, size_t publen, const uint8_t* priv, size_t privlen);
    // Consecutive mpints: n e d iqmp p q (RSA), p q g y x (DSA). The reader
    // advances past what it used.
    void* (*openssh_create_key)(wire_reader& r);
    // Writes the same form into buf; when size is too small only returns the
    // size needed.
    size_t (*openssh_format_key)(const void* key, uint8_t* buf, size_t size);
    // Key size in bits from a public blob; -1 for a malformed blob.
    int (*public_bits)(const uint8_t* blob, size_t len);
    // "ssh-rsa 2048 xx:xx:..." (MD5 of the public blob; pk_sha256_fingerprint
    // in crypto/pubkey_common.h gives OpenSSH's SHA-256 form).
    std::string (*fingerprint)(const void* key);
    // The signature blob must carry this record's name.
    bool (*verify_signature)(const void* key, const uint8_t* sig, size_t siglen,
                             const uint8_t* data, size_t datalen);
    // Signature blob named after this record; empty when the key cannot sign.
    std::vector<uint8_t> (*sign)(const void* key, const uint8_t* data, size_t len);
    const char* name;       // signature / host key algorithm name
    const char* keytype;    // known-hosts key type tag: "rsa2", "dss", "ssh-ed25519"
    const char* blob_name;  // name inside the public blob: "ssh-rsa", "ssh-dss", ...
};

extern const pubkey_alg ssh_rsa;           // "ssh-rsa", SHA-1
extern const pubkey_alg ssh_rsa_sha2_256;  // "rsa-sha2-256" (RFC 8332)
extern const pubkey_alg ssh_rsa_sha2_512;  // "rsa-sha2-512" (RFC 8332)
extern const pubkey_alg ssh_dss;           // "ssh-dss"
extern const pubkey_alg ssh_ed25519;       // "ssh-ed25519" (RFC 8709)
// RFC 5656, each over its own curve and hash (SHA-256, SHA-384, SHA-512).
// Known-hosts type tag and blob name are the record's name; the text form is
// "0x<x>,0x<y>"; the private blob is mpint d; the OpenSSH form is string
// curve, string Q, mpint d.
extern const pubkey_alg ssh_ecdsa_nistp256;  // "ecdsa-sha2-nistp256"
extern const pubkey_alg ssh_ecdsa_nistp384;  // "ecdsa-sha2-nistp384"
extern const pubkey_alg ssh_ecdsa_nistp521;  // "ecdsa-sha2-nistp521"

// An ECDSA key of one of those records from its private scalar alone
// (big-endian, leading zeros allowed); nullptr when d is out of range.
void* ecdsa_key_from_private(const pubkey_alg* alg, const uint8_t* d, size_t len);
// A new ECDSA key drawn from the pool.
void* ecdsa_generate_key(const pubkey_alg* alg, entropy_pool* pool);

// By signature algorithm name; nullptr when unknown.
const pubkey_alg* pubkey_alg_by_name(std::string_view name);

}  // namespace kv
