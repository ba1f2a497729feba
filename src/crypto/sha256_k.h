// The SHA-256 round constants, shared by the portable and the SHA-instruction
// compression. Internal to the crypto library.
#pragma once
#include <cstdint>

namespace kv {

alignas(16) extern const uint32_t sha256_k[64];

}  // namespace kv
