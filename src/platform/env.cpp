#include "platform/env.h"

#include <cstdlib>

namespace kv {
const char* env_get(const char* name) { return std::getenv(name); }
}
