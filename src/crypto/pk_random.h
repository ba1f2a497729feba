// The random bytes the public-key code draws (DH exponents, SSH-1 padding).
#pragma once
#include <cstdint>

struct entropy_pool;  // crypto/random_pool.h

namespace kv {

// The next byte of the pool.
uint8_t pk_random_byte(entropy_pool* pool);

}  // namespace kv
