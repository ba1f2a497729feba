// Internal to the big-integer code: scratch arithmetic on 32-bit limbs,
// least significant first, in buffers that wipe themselves. Numbers are
// converted in at the start of an operation and out at its end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/wipe.h"
#include "crypto/bignum.h"

namespace kv::limbs {

using vec = std::vector<uint32_t, wiping_allocator<uint32_t>>;

// Without leading zero limbs; zero is the empty vector.
vec from_bn(const_bignum a);
// Normalised number; nullptr when memory runs out.
bignum to_bn(const vec& v);
void trim(vec& v);
int compare(const vec& a, const vec& b);
size_t bit_count(const vec& a);
vec mul(const vec& a, const vec& b);
// a -= b, requires a >= b.
void sub_in_place(vec& a, const vec& b);
void add_in_place(vec& a, const vec& b);
// Long division (Knuth D). m must be non-zero; q may be nullptr.
void divmod(const vec& a, const vec& m, vec* q, vec& r);
vec shift_left(const vec& a, size_t bits);

}  // namespace kv::limbs
