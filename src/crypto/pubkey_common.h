// Forms shared by the RSA and DSA records.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "crypto/bignum.h"

namespace kv {

// "0x<a>,0x<b>,..." in lower-case hexadecimal without leading zeros.
std::string pk_format_numbers(std::initializer_list<const_bignum> nums);
// "<name> <bits> xx:xx:..." with the MD5 of the blob.
std::string pk_md5_fingerprint(const char* name, size_t bits, std::span<const uint8_t> blob);
struct pubkey_alg;

// "<name> <bits> SHA256:<base64>" as ssh-keygen -l shows it: unpadded
// Base64 of the SHA-256 of the public blob.
std::string pk_sha256_fingerprint(const pubkey_alg* alg, std::span<const uint8_t> blob);
// Sixteen bytes as "xx:xx:...:xx".
std::string pk_hex_pairs(const uint8_t* digest, size_t len);

// Consecutive mpints into buf when they fit; returns the size they need,
// 0 when a number is missing.
size_t pk_write_mpints(std::initializer_list<const_bignum> nums, uint8_t* buf, size_t size);

}  // namespace kv
