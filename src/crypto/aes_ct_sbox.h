// The AES S-box and its inverse computed, not looked up: up to 64 bytes at a
// time are turned into eight bit planes, inverted in GF(2^8) as x^254 by
// plane-wise multiplication, and put through the affine map. No secret byte
// chooses a branch or an address. Internal to the AES code.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv::aes_detail {

// b[0..n) through the S-box (inverse: its inverse), n <= 64, in place.
void sub_bytes_ct(uint8_t* b, size_t n, bool inverse);

}  // namespace kv::aes_detail
