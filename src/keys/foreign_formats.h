// The two foreign formats, one reader and writer each (internal to the key
// tool; import.h is the entry).
#pragma once
#include <cstdint>
#include <string>

// The pool first: crypto/rsa.h forward-declares a kv::entropy_pool that would
// otherwise capture the name.
#include "crypto/random_pool.h"
#include "common/wipe.h"
#include "keys/keyfile.h"


namespace kv {

// OpenSSH PEM.
enum class pem_kind { rsa, dsa, ec, pkcs8, pkcs8_encrypted };
struct pem_key {
    pem_kind kind = pem_kind::rsa;
    bool rsa = false;
    bool encrypted = false;
    int cipher = 0;        // 0 DES-EDE3-CBC, 1..3 AES-128/192/256-CBC
    uint8_t iv[32] = {};
    secret_bytes body;
    pem_key() = default;
    pem_key(const pem_key&) = delete;
    pem_key& operator=(const pem_key&) = delete;
    ~pem_key();
};

// The text of the file: nullptr, or the error text.
const char* openssh_load(const std::string& path, pem_key& key);
[[nodiscard]] user_key_ptr openssh_read(const std::string& path, const char* passphrase, const char** error);
[[nodiscard]] int openssh_write(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool);
// The traditional DER of an RSA (PKCS #1), DSA or EC (SEC 1) key and its PEM
// label ("RSA", "DSA", "EC"); false for any other key.
[[nodiscard]] bool traditional_der(const user_key* key, secret_bytes& out, const char** label);
// "BEGIN PRIVATE KEY" (PKCS #8, RFC 5208) for RSA, DSA, EC and Ed25519 (RFC
// 8410); with a passphrase "BEGIN ENCRYPTED PRIVATE KEY": PBES2 with
// PBKDF2-HMAC-SHA-256 and AES-256-CBC (RFC 8018), salt and IV from the pool.
[[nodiscard]] int pkcs8_write(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool);

// The vendor format.
struct vendor_key {
    std::string comment;   // at most 255 characters
    secret_bytes blob;
};
const char* load_sshcom_key(const std::string& path, vendor_key& key);
[[nodiscard]] user_key_ptr sshcom_read(const std::string& path, const char* passphrase, const char** error);
[[nodiscard]] int sshcom_write(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool);

}  // namespace kv
