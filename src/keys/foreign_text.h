// Pieces shared by the OpenSSH and vendor key readers and writers: the file
// as lines, the Base64 body collector, and building SSH-2 key blobs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wipe.h"
#include "keys/keyfile.h"

namespace kv {

// The file's lines with trailing CR and LF removed; false when unreadable.
[[nodiscard]] bool read_key_lines(const std::string& path, std::vector<secret_string>& lines);

// Collects the Base64 characters of body lines; groups of four may span lines.
class base64_body {
public:
    // Takes the line's Base64 characters up to the first other one; false
    // when a group does not decode.
    [[nodiscard]] bool add_line(std::string_view line);
    secret_bytes& bytes() { return out_; }
    ~base64_body() { smemclr(pending_, sizeof pending_); }

private:
    secret_bytes out_;
    char pending_[4] = {};
    int npending_ = 0;
};

// Derived cipher keys: MD5(passphrase || salt) chains, as OpenSSL's PEM
// (salt = the IV's first 8 bytes) and the vendor (no salt) form them.
void pem_derive_key(const char* passphrase, const uint8_t salt[8], uint8_t* key, size_t keylen);
void sshcom_derive_key(const char* passphrase, uint8_t key[24]);

// The numbers of an RSA or DSA key as the SSH-2 blobs hold them (mpint
// contents, two's complement, minimal). false when the blobs are malformed.
struct key_numbers {
    bool rsa = false;
    // RSA: e n d p q iqmp; DSA: p q g y x.
    std::vector<secret_bytes> v;
};
[[nodiscard]] bool split_key_blobs(const user_key* key, key_numbers& out);

// Builds a user_key from SSH-2 blobs; nullptr when create_key refuses them.
user_key_ptr make_user_key(bool rsa, const wire_writer& pub, const wire_writer& priv, std::string comment);

}  // namespace kv
