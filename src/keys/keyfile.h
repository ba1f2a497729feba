// Private key files: the SSH-2 text format "PuTTY-User-Key-File-2", its
// Argon2-protected successor "-3", the read-only predecessor "-1", and the
// binary SSH-1 RSA key file.
//
// The plug-in calls, for a key file named in the mount settings:
// key_file_type; for type ssh2 ppk_load_public, ppk_is_encrypted, then
// ppk_load, asking again for the passphrase while it returns
// wrong_passphrase_key. The key tool uses the same readers and both writers.
//
// Every reader treats the file as hostile: all lengths are bounds-checked and
// a bad file gives one of the constant error texts below (never freed by the
// caller). Buffers that held key material are wiped before they are freed.
// Writers create the file with mode 0600.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pool first: crypto/rsa.h forward-declares a kv::entropy_pool that would
// otherwise capture the name.
#include "crypto/random_pool.h"
#include "common/wipe.h"
#include "crypto/argon2.h"
#include "crypto/pubkey.h"
#include "crypto/rsa.h"


namespace kv {

// key_file_type results.
enum : int {
    key_type_unopenable = 0,  // "unable to open file"
    key_type_unknown = 1,     // "not a private key"
    key_type_ssh1 = 2,        // "SSH-1 private key"
    key_type_ssh2 = 3,        // "PuTTY SSH-2 private key"
    key_type_openssh = 4,     // "OpenSSH SSH-2 private key"
    key_type_sshcom = 5,      // vendor domain + " SSH-2 private key"
    key_type_openssh_v1 = 6,  // "OpenSSH new-format SSH-2 private key"
    key_type_public = 7,      // "public key, not a private key"
};

// An SSH-2 user key: the algorithm record and its key, with a comment.
struct user_key {
    const pubkey_alg* alg = nullptr;
    void* key = nullptr;
    std::string comment;

    user_key() = default;
    user_key(const user_key&) = delete;
    user_key& operator=(const user_key&) = delete;
    ~user_key();  // frees the key through alg->free_key
};

// Returned by ppk_load (and the key tool's importers) for a wrong passphrase;
// a constant, never freed (the deleter below skips it).
extern user_key* const wrong_passphrase_key;

struct user_key_deleter {
    void operator()(user_key* k) const;
};
using user_key_ptr = std::unique_ptr<user_key, user_key_deleter>;

int key_file_type(const std::string& path);
const char* key_file_type_text(int type);

// The key, nullptr (error set), or wrong_passphrase_key (error "wrong
// passphrase"). passphrase may be nullptr. *old_format, when given, tells
// whether the file was of the older "-1" form (the caller may warn).
[[nodiscard]] user_key_ptr ppk_load(const std::string& path, const char* passphrase, const char** error,
                                    bool* old_format = nullptr);
// The public blob and the algorithm's SSH name ("ssh-rsa", "ssh-dss"); no
// value on failure (error set).
[[nodiscard]] std::optional<std::vector<uint8_t>> ppk_load_public(const std::string& path, std::string* algorithm,
                                                                  std::string* comment, const char** error);
// 1 when the file says "Encryption: aes256-cbc" (also when the comment line
// after it is missing), 0 otherwise.
int ppk_is_encrypted(const std::string& path, std::string* comment);
// 1 saved, 0 failed. Encrypted with aes256-cbc when passphrase is non-null.
[[nodiscard]] int ssh2_save_userkey(const std::string& path, const user_key* key, const char* passphrase);

// The key derivation of a version 3 file ("PuTTY-User-Key-File-3"): Argon2
// gives 80 bytes, the AES-256 key, its CBC IV and the HMAC-SHA-256 key.
// About 0.1 s on a current machine with the defaults.
struct ppk3_kdf_params {
    argon2_type type = argon2_type::id;
    uint32_t memory_kib = 8192;
    uint32_t passes = 8;
    uint32_t parallelism = 1;
};
// Version 3: salt from the pool when encrypted; parameters beyond what the
// reader accepts are refused (0), so no file is written that cannot be read.
[[nodiscard]] int ppk3_save_userkey(const std::string& path, const user_key* key, const char* passphrase,
                                    const ppk3_kdf_params& kdf, ::entropy_pool* pool);

// 1 loaded, 0 failed, -1 wrong passphrase (error set on 0 and -1).
[[nodiscard]] int ssh1_load(const std::string& path, rsa_key* key, const char* passphrase, const char** error);
int ssh1_is_encrypted(const std::string& path, std::string* comment);
// The rsa_ssh1_public_blob form: bit count, exponent, modulus.
[[nodiscard]] int ssh1_load_public(const std::string& path, std::vector<uint8_t>* blob, std::string* comment,
                                   const char** error);
// Two check bytes come from the pool. 1 only when every byte was written and
// the file closed cleanly.
[[nodiscard]] int ssh1_save(const std::string& path, const rsa_key* key, const char* passphrase, ::entropy_pool* pool);

// Lower-level pieces shared with the key tool's foreign formats.

// RFC 4648 Base64 of the padded form: decodes one group of four characters
// into out; returns 1..3 bytes or 0 for a malformed group.
[[nodiscard]] int base64_decode_atom(const char* atom, uint8_t* out);
// Encodes up to three bytes into four characters.
void base64_encode_atom(const uint8_t* data, size_t n, char* out);
std::string base64_encode(const uint8_t* data, size_t len);
// The whole padded text (no white space); false for anything malformed.
[[nodiscard]] bool base64_decode(std::string_view text, std::vector<uint8_t>& out);
// Base64 in lines of width characters, each ending with a line feed.
[[nodiscard]] bool write_base64_lines(FILE* fp, const uint8_t* data, size_t len, size_t width);

// Opens a file for writing a private key: created (or truncated) with mode
// 0600 and, when it existed, chmod'ed to 0600. nullptr on failure.
FILE* open_private_output(const std::string& path);

}  // namespace kv
