// Loads the plug-in into the test process through the host library and
// creates its one resource.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "../support/files.h"
#include "host/host.h"
#include "plugin/plugin_abi.h"

namespace kvtest {

inline kv_plugin_table* load() {
    // PluginLoad's quit request must not reach a helper someone else runs.
    setenv("SFTP_PM_POPUP_DISABLE", "1", 1);
    EXPECT_EQ(kv::host::load_plugin(PluginLoad), 0u);
    return kv::host::plugin_table();
}

struct resource_fixture {
    kv_plugin_table* t = load();
    kv_handle params;
    kv_handle res = 0;
    explicit resource_fixture(const std::string& mount = "u@box") {
        params = kv::host::new_parameter_set(mount);
        EXPECT_EQ(t->g1->ParseMountString(params), 0u);
        EXPECT_EQ(t->g2->CreateResource(params, &res), 0u);
    }
    ~resource_fixture() {
        if (res) t->g2->DestroyResource(res);
        kv::host::drop_parameter_set(params);
    }
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs fn in a child process (the logs and the resource count are per
// process); returns its exit status, 99 when it died.
inline int in_child(const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace kvtest
