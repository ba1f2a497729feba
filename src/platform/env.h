// The process environment.
#pragma once

namespace kv {
// The value of an environment variable, or nullptr when it is not set.
const char* env_get(const char* name);
}
