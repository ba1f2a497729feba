// Runs the real kvauth in a private runtime directory for the tests.
#pragma once
#include <map>
#include <string>
#include <sys/types.h>

#include "../support/files.h"
#include "../support/shell.h"

namespace kvtest {

struct kvauth_process {
    pid_t pid = -1;
    std::string runtime;  // XDG_RUNTIME_DIR of the helper
    std::string socket() const { return runtime + "/kvpsftp/pipe"; }
};

std::string kvauth_program();
// Starts kvauth with XDG_RUNTIME_DIR=runtime plus env (an empty value
// removes a variable); no display unless env names one.
kvauth_process start_kvauth(const std::string& runtime, const std::map<std::string, std::string>& env);
// Waits (bounded) until the socket accepts connections.
bool wait_for_socket(const std::string& path, int timeout_ms);
// Exit status: the code, 128 + signal, or -1 when still running after timeout.
int wait_exit(pid_t pid, int timeout_ms);

// Starts Xvfb on a free display of 1024x768x24: false (and nothing left
// running) when it does not come up within 10 s.
bool start_xvfb(pid_t* pid, std::string* display);
// Ends an Xvfb started above; *pid becomes -1.
void stop_xvfb(pid_t* pid);

}  // namespace kvtest
