// Foreign SSH-2 private key formats: OpenSSH PEM (PKCS #1 / DSA DER inside
// Base64, optionally DES-EDE3-CBC or AES-CBC encrypted on reading,
// DES-EDE3-CBC on writing) and the commercial vendor's "---- BEGIN SSH2
// ENCRYPTED PRIVATE KEY ----" form. Types are the key_file_type codes
// key_type_openssh and key_type_sshcom; other types are refused.
#pragma once
#include <string>

// The pool first: crypto/rsa.h forward-declares a kv::entropy_pool that would
// otherwise capture the name.
#include "crypto/random_pool.h"
#include "keys/key_format.h"
#include "keys/keyfile.h"


namespace kv {

// OpenSSH: the comment is the file name and the result the file's encrypted
// flag (0 when it cannot be read). Vendor: 1 when the blob's cipher is
// anything but "none"; the comment is the file's own.
int import_is_encrypted(const std::string& path, int type, std::string* comment);
// A key, wrong_passphrase_key, or nullptr with *error set.
user_key_ptr import_key(const std::string& path, int type, const char* passphrase, const char** error);
// 1 written, 0 failed (including a key that is not RSA or DSA). The pool
// gives the IV or the padding when a passphrase is set.
int export_key(const std::string& path, int type, const user_key* key, const char* passphrase,
               ::entropy_pool* pool, const key_save_options& options = {});

}  // namespace kv
