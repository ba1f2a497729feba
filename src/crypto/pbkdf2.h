// PBKDF2 (RFC 8018 section 5.2) with HMAC-SHA-1 or HMAC-SHA-256, the key
// derivation of PKCS #8 "ENCRYPTED PRIVATE KEY" files (PBES2).
//
// iterations must be at least 1 and keylen at most 1024 (false otherwise:
// the caller reads both from a file). Intermediates are wiped.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

enum class pbkdf2_prf { hmac_sha1, hmac_sha256 };

bool pbkdf2(pbkdf2_prf prf, const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
            uint32_t iterations, uint8_t* key, size_t keylen);

}  // namespace kv
