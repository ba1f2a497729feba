// The process environment.
#pragma once
#include <string>

namespace kv {
// The value of an environment variable, or nullptr when it is not set.
const char* env_get(const char* name);
// The name of the user the process runs as: the password database's, else
// $USER, else empty.
std::string local_user_name();
}
