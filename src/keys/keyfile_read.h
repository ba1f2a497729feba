// Reading whole key files into wiping buffers (internal to the key code).
#pragma once
#include <string>

#include "common/wipe.h"

namespace kv {

// Whole file; false when it cannot be opened or read.
[[nodiscard]] bool read_whole_file(const std::string& path, secret_bytes& out, size_t limit = size_t(-1));

}  // namespace kv
