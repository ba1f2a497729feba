// The local login the tests use against sshd and dropbear where root's own
// login will not do (dropbear reads only the user's ~/.ssh, and root's is not
// the tests' to touch). Made once, with its password, by whoever needs it.
#pragma once
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kvtest {

constexpr const char* test_user = "kvtest";
constexpr const char* test_password = "kv-Test-pw-7";

// Creates the user with its password once; false (skip) when not root.
inline bool ensure_test_user() {
    if (geteuid() != 0) return false;
    // Test processes run in parallel: one at a time touches the user database.
    static bool ok = [] {
        std::string cmd = std::string("flock /tmp/kvssh-user.lock sh -c 'id ") + test_user +
                          " >/dev/null 2>&1 || useradd -m -s /bin/sh " + test_user + "; echo " + test_user + ":" +
                          test_password + " | chpasswd' >/dev/null 2>&1";
        for (int i = 0; i < 5; i++) {
            int rc = system(cmd.c_str());
            if (WIFEXITED(rc) && WEXITSTATUS(rc) == 0 && getpwnam(test_user)) return true;
        }
        return false;
    }();
    return ok;
}

inline std::string test_user_home() {
    passwd* pw = getpwnam(test_user);
    return pw ? pw->pw_dir : "";
}

}  // namespace kvtest
