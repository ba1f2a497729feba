// PKCS #8 private keys (RFC 5208, RFC 5958) and SEC 1 EC private keys, the
// DER inside "BEGIN PRIVATE KEY", "BEGIN ENCRYPTED PRIVATE KEY" and
// "BEGIN EC PRIVATE KEY" (internal to the PEM format).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/wipe.h"
#include "keys/keyfile.h"

namespace kv {

// A PrivateKeyInfo: RSA, DSA, EC (P-256, P-384, P-521) or Ed25519. nullptr
// with *error set; *undecodable tells a DER that does not parse (after a
// decryption: the mark of a wrong passphrase) from a key that is refused.
[[nodiscard]] user_key_ptr pkcs8_key(std::span<const uint8_t> der, const char** error, bool* undecodable);

// An ECPrivateKey (SEC 1 section C.4). curve_oid is the curve named outside
// it (PKCS #8 parameters), empty when the key itself must name it.
[[nodiscard]] user_key_ptr sec1_key(std::span<const uint8_t> der, std::span<const uint8_t> curve_oid, const char** error,
                                    bool* undecodable);

// PKCS #1 RSAPrivateKey (rsa) or the traditional DSA SEQUENCE p q g y x.
[[nodiscard]] user_key_ptr traditional_key(std::span<const uint8_t> der, bool rsa, const char** error, bool* undecodable);

// An EncryptedPrivateKeyInfo under PBES2 (PBKDF2 with HMAC-SHA-1 or
// HMAC-SHA-256, AES-CBC or DES-EDE3-CBC) decrypted into plain. nullptr when
// it decrypted with good padding; "wrong passphrase" when the padding is
// bad; another error text for parameters that are refused.
const char* pkcs8_decrypt(std::span<const uint8_t> der, const char* passphrase, secret_bytes& plain);

}  // namespace kv
