// The verbs of kv, each run from a parsed command line (host/kv_cmdline.h).
#pragma once
#include <string>

#include "host/host.h"
#include "host/kv_cmdline.h"

namespace kv {

struct loaded_plugin {
    host::loaded_module module;
    kv_plugin_table* table = nullptr;
};

// Loads the plug-in of the given type from kv's own directory; false with a
// message on standard error.
bool load_plugin_of_type(const std::string& type, loaded_plugin& out);

int run_mount(mount_request& req);
int run_unmount(const std::string& mount_point);
int run_list(bool json);
int run_help_type(const std::string& type);
int run_version(const char* program);

// Blanks the value of every password= item in argv, so that ps and
// /proc/PID/cmdline never show it.
void scrub_password_arguments(int argc, char** argv);

}  // namespace kv
