/*
 * Reads environment variables and finds the user name for the real user id.
 */
#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kv {
const char* env_get(const char* name) { return std::getenv(name); }

std::string local_user_name() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives a return of 0 with found null, so both are tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}
}  // namespace kv
