// The table of private key file formats the plug-in and the key tool share.
//
// A format is one record: how its files begin, what a file tells before any
// passphrase (public half, comment, whether it is encrypted), how its SSH-2
// private key is loaded and how one is saved. key_file_type recognises a
// file by asking each format in table order; the plug-in and the key tool
// then call through the record, so a new format is one file and one entry.
//
// Every reader treats the file as hostile: all lengths are checked, a bad
// file gives a constant error text and the file is never changed. Writers
// create the file with mode 0600.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/argon2.h"
#include "keys/keyfile.h"

namespace kv {

// How a writer protects what it writes; each format reads the fields it has
// and leaves the rest.
struct key_save_options {
    // The SSH-2 key file: version 2 (SHA-1 key, HMAC-SHA-1) or 3 (Argon2).
    int ppk_version = 2;
    ppk3_kdf_params ppk3;
    // openssh-key-v1: the cipher and bcrypt rounds of an encrypted key.
    std::string openssh_cipher = "aes256-ctr";
    uint32_t openssh_rounds = 16;
    // PEM: PKCS #8 ("BEGIN PRIVATE KEY", encrypted with PBES2) in place of
    // the traditional RSA, DSA and EC forms.
    bool pkcs8 = false;
};

// What a key file tells without its passphrase.
struct key_file_info {
    bool encrypted = false;
    std::string comment;
    // The public blob and its key type; both empty when the file shows them
    // only once decrypted (encrypted PEM and PKCS #8 keys).
    std::string algorithm;
    std::vector<uint8_t> public_blob;
};

struct key_format {
    const char* name;         // "ppk", "openssh-key-v1", "pem", ...
    int type;                 // its key_file_type code
    const char* noun;         // for refusals: "an encrypted <noun>"
    // Whether a file whose first bytes are head (32 to 64 of them) is one.
    bool (*detect)(std::string_view head);
    // nullptr with info filled in, or the error text.
    const char* (*info)(const std::string& path, key_file_info& info);
    // The SSH-2 key, wrong_passphrase_key (error "wrong passphrase"), or
    // nullptr with *error set. passphrase may be nullptr. nullptr for a
    // format that holds no SSH-2 private key.
    user_key_ptr (*load)(const std::string& path, const char* passphrase, const char** error);
    // 1 written, 0 failed; encrypted when passphrase is non-null. The pool
    // gives salts, IVs and check values. nullptr when the format is read only.
    int (*save)(const std::string& path, const user_key* key, const char* passphrase, ::entropy_pool* pool,
                const key_save_options& options);
};

extern const key_format key_format_ssh1;
extern const key_format key_format_ppk;
extern const key_format key_format_openssh_v1;
extern const key_format key_format_pem;
extern const key_format key_format_sshcom;
extern const key_format key_format_public;

// In recognition order.
extern const std::span<const key_format* const> key_formats;

// The format of a key_file_type code; nullptr for codes 0 and 1.
const key_format* key_format_of_type(int type);
const key_format* key_format_by_name(std::string_view name);

// The public key algorithm of a key type name ("ssh-rsa", "ssh-ed25519",
// "ecdsa-sha2-nistp256"); nullptr when this build has none.
const pubkey_alg* key_alg_by_type(std::string_view type);

// A key from its two SSH-2 blobs through the algorithm's create_key, which
// checks it; nullptr when it refuses them.
[[nodiscard]] user_key_ptr user_key_from_blobs(const pubkey_alg* alg, std::span<const uint8_t> pub,
                                               std::span<const uint8_t> priv, std::string comment);

// Rebuilds a key through its algorithm's create_key from the two blobs its
// algorithm writes, so a key made by any other path is checked the same way.
// nullptr when the key does not check out.
[[nodiscard]] user_key_ptr checked_user_key(const pubkey_alg* alg, void* key, std::string comment);

// For formats whose public half sits among the private numbers: fills
// info's public blob by loading the unencrypted file; the error text (or
// fallback) when that fails.
const char* public_half_by_loading(const key_format& f, const std::string& path, key_file_info& info,
                                   const char* fallback);

}  // namespace kv
