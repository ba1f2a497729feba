// Deflate's length and distance tables (RFC 1951 section 3.2.5), shared by the
// compressor and the decompressor.
#pragma once
#include <cstdint>

namespace kv::zlib_detail {

// Also the longest distance the tables can express: 24577 plus 13 extra bits, at most 8191, is
// 32768.
constexpr int window_size = 32768;
constexpr int max_match = 258;

// Length symbols 257..285.
constexpr int num_length_codes = 29;
// Indexed by symbol - 257. Symbol 266 is index 9: base 13 with one extra bit, so lengths 13 and
// 14.
constexpr uint16_t length_base[num_length_codes] = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t length_extra[num_length_codes] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Distance symbols 0..29.
constexpr int num_dist_codes = 30;
constexpr uint16_t dist_base[num_dist_codes] = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// Must stay in step with dist_base: symbol 10 has base 33 and 4 extra bits, so it covers 33 to 48,
// and symbol 11 starts at 49.
constexpr uint8_t dist_extra[num_dist_codes] = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Fixed literal/length code lengths.
constexpr int fixed_lit_len(int sym) { return sym < 144 ? 8 : sym < 256 ? 9 : sym < 280 ? 7 : 8; }

// Reverses the low n bits: 110 (6) with n = 3 becomes 011 (3).
constexpr uint32_t reverse_bits(uint32_t v, int n) {
    uint32_t r = 0;
    for (int i = 0; i < n; i++) r |= ((v >> i) & 1u) << (n - 1 - i);
    return r;
}

}  // namespace kv::zlib_detail
