#include "crypto/ct.h"

namespace kv {

// Replaced by the constant-time test's own definition.
__attribute__((weak)) void ct_public(const void*, size_t) {}

}  // namespace kv
