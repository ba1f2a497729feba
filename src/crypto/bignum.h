// Non-negative big integers.
//
// A number is one heap block of 16-bit words: word 0 is the digit count n,
// words 1..n the digits in base 65536, least significant first. Numbers are
// immutable once built (except bn_set_bit / bn_decrement on a number the
// caller has just made), owned by whoever made them and wiped by bn_free.
// Scratch space is wiped before it is released.
//
// Every function that builds a number returns nullptr when memory runs out
// (the allocator has already reported it); callers treat that as a failure.
// Sizes are bounded: at most 65535 digits (1,048,560 bits).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/wire.h"

namespace kv {

using bignum = uint16_t*;
using const_bignum = const uint16_t*;

constexpr size_t bn_max_digits = 65535;
constexpr size_t bn_max_bytes = 2 * bn_max_digits;  // 131070

// Shared constants for the life of the program; never freed.
extern const const_bignum bn_zero;
extern const const_bignum bn_one;

// Construction and release.
bignum bn_new(size_t digits);               // that many zero digits
bignum bn_copy(const_bignum a);
void bn_free(bignum a);                      // wipe and free; nullptr ignored
bignum bn_from_bytes(const uint8_t* data, size_t len);  // big-endian; nullptr above bn_max_bytes
bignum bn_from_bytes(std::span<const uint8_t> s);
bignum bn_from_uint32(uint32_t v);
bignum bn_power_of_two(size_t bit);

struct bn_deleter {
    void operator()(uint16_t* a) const { bn_free(a); }
};
// Owning handle for a number: wiped and freed when it goes.
using bn_ptr = std::unique_ptr<uint16_t, bn_deleter>;

// SSH-1 integer: a 16-bit big-endian bit count, then (bits + 7) / 8 bytes.
// Returns the bytes used, or -1 when fewer than 2 bytes are available or the
// digits run short. With out == nullptr it only measures.
[[nodiscard]] int bn_read_ssh1(const uint8_t* data, size_t len, bignum* out);
// Writes bn_ssh1_length(a) bytes; returns that count. The number must have
// at most 65535 bits.
size_t bn_write_ssh1(uint8_t* buf, const_bignum a);
size_t bn_ssh1_length(const_bignum a);       // (bits + 7) / 8 + 2
size_t bn_ssh2_length(const_bignum a);       // (bits + 8) / 8 + 4

// SSH-2 mpint fields through the checked wire buffers. The reader refuses
// negative and oversized values; on failure *out is nullptr.
[[nodiscard]] bool bn_get_mpint(wire_reader& r, bignum* out);
[[nodiscard]] bool bn_get_mpint(wire_reader& r, bn_ptr& out);
// The key-blob form: (bits + 8) / 8 bytes, so zero is one zero byte.
void bn_put_mpint(wire_writer& w, const_bignum a);
// The packet form of RFC 4251 (shortest; zero is the empty string).
void bn_put_packet_mpint(wire_writer& w, const_bignum a);
// A string field read as an unsigned big-endian integer (leading zeros and
// top bits allowed), as RSA public blobs and signatures carry them.
[[nodiscard]] bool bn_get_unsigned_string(wire_reader& r, bn_ptr& out);

uint8_t bn_get_byte(const_bignum a, size_t index);   // from the least significant; 0 beyond
// The number as exactly len big-endian bytes (high bytes beyond len dropped,
// missing ones zero).
void bn_to_bytes(const_bignum a, uint8_t* out, size_t len);
size_t bn_byte_count(const_bignum a);                 // (bits + 7) / 8

// Decimal text. The work buffer holds (bits * 28 + 92) / 93 digits (1 for
// zero) and a terminator; bn_decimal_buffer_size gives that size.
size_t bn_decimal_buffer_size(const_bignum a);
std::string bn_to_decimal(const_bignum a);
// Lower-case hexadecimal with (bits + 3) / 4 digits, at least one.
std::string bn_to_hex(const_bignum a);

// Queries.
size_t bn_bit_count(const_bignum a);        // 0 for zero
int bn_get_bit(const_bignum a, size_t index);
int bn_compare(const_bignum a, const_bignum b);   // -1, 0, 1 by value
bool bn_is_zero(const_bignum a);

// In-place changes, only on numbers the caller has just built.
void bn_set_bit(bignum a, size_t index, int value);  // aborts beyond the digits
void bn_decrement(bignum a);                          // a must be non-zero

// Arithmetic: each returns a new number.
bignum bn_mul(const_bignum a, const_bignum b);
bignum bn_mul_add(const_bignum a, const_bignum b, const_bignum c);
bignum bn_add(const_bignum a, const_bignum b);
bignum bn_sub(const_bignum a, const_bignum b);      // a - b; nullptr when b > a
bignum bn_add_uint32(const_bignum a, uint32_t v);
bignum bn_shift_right(const_bignum a, size_t count);
bignum bn_low_mask(const_bignum a);                 // 2^bits(a) - 1
// A zero divisor is never divided by: bn_mod_uint16 gives 0, bn_divmod
// leaves its outputs alone, the others return nullptr.
uint16_t bn_mod_uint16(const_bignum a, uint16_t m);
// Either output may be nullptr. The caller allocates them: the remainder
// with m's digit count, the quotient with a's.
void bn_divmod(const_bignum a, const_bignum m, bignum remainder, bignum quotient);
bignum bn_div(const_bignum a, const_bignum m);
bignum bn_mod(const_bignum a, const_bignum m);
bignum bn_mod_mul(const_bignum a, const_bignum b, const_bignum m);
// base^exp mod m; nullptr for m = 0. Odd moduli go through Montgomery
// multiplication with a fixed window; even ones square-and-multiply.
bignum modpow(const_bignum base, const_bignum exp, const_bignum m);
bignum bn_gcd(const_bignum a, const_bignum b);
// Inverse of a modulo m in 0..m-1. Requires a non-zero and gcd(a, m) = 1;
// returns nullptr when that does not hold instead of dividing by zero.
bignum bn_mod_inverse(const_bignum a, const_bignum m);

}  // namespace kv
