/*
 * Draws single bytes from the entropy pool by forwarding to pool_byte.
 */
#include "crypto/pk_random.h"

#include "crypto/random_pool.h"

namespace kv {

uint8_t pk_random_byte(entropy_pool* pool) { return pool_byte(pool); }

}  // namespace kv
