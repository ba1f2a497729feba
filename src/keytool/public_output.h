// The public forms of a key the key tool writes: the RFC 4716 block, the
// one-line OpenSSH form, the SSH-1 line and fingerprints of bare blobs.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/rsa.h"

namespace kv {

// "---- BEGIN SSH2 PUBLIC KEY ----", an escaped Comment header when the
// comment is not empty, Base64 in 64-character lines, the end boundary.
std::string ssh2_public_block(const std::vector<uint8_t>& blob, const std::string& comment);
// "<alg> <base64>[ <comment>]\n".
std::string openssh_public_line(const std::string& alg, const std::vector<uint8_t>& blob,
                                const std::string& comment);
// "<bits> <e> <n> <comment>\n" in decimal.
std::string ssh1_public_line(const rsa_key& key);
// "<alg> [<bits> ]xx:xx:...": MD5 of the blob.
std::string blob_fingerprint(const std::string& alg, int bits, const std::vector<uint8_t>& blob);

// ssh-keygen -l's line: "<bits> SHA256:<base64, unpadded> <comment> (<TYPE>)",
// or with md5 "<bits> MD5:xx:xx:... ..."; "no comment" for an empty one.
std::string openssh_fingerprint(const std::vector<uint8_t>& blob, int bits, const std::string& comment, bool md5);

}  // namespace kv
