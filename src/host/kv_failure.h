// Why a mount failed to connect, as one line that names the cause and what
// to do next, and the exit status that stands for the cause.
#pragma once
#include <cstdint>
#include <string>

#include "host/kv_cmdline.h"
#include "plugin/plugin_abi.h"

namespace kv {

struct connection_failure {
    std::string cause;   // the plug-in's word: login, hostkey, resolve, refused, timeout, nosftp, closed, ...
    std::string detail;  // the plug-in's text for it (methods, fingerprints, the store)
    uint32_t result = 0;  // the result code the host saw
    std::string refusal;  // the plug-in's words for a refused login (its "error" parameter)
    std::string user;     // the login name the plug-in used, when it had one
};

// Asks the plug-in (QueryResource type 3) why the last connection failed.
connection_failure query_connection_failure(kv_plugin_table* table, kv_handle resource, uint32_t result);

// One line; what neither the request nor the plug-in knows (user, host) is
// left out rather than shown empty.
std::string failure_message(const connection_failure& f, const mount_request& req);
int failure_exit_status(const std::string& cause);

}  // namespace kv
