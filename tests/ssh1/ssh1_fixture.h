// The SSH-1 test server (tests/peers/ssh1_server.py) and a client that
// drives the plug-in table in a child process, as the host would.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/files.h"
#include "host/host.h"
#include "plugin/connection.h"
#include "plugin/plugin_abi.h"
#include "ssh/backend.h"

namespace ssh1test {

namespace fs = std::filesystem;

inline const char* python = "/usr/bin/python3";
inline const std::string server_script = std::string(KV_SOURCE_DIR) + "/tests/peers/ssh1_server.py";

using kvtest::read_file;
using kvtest::write_file;

// Why the server cannot run here, or empty.
inline std::string missing_prerequisite() {
    if (access(python, X_OK) != 0) return "needs /usr/bin/python3";
    if (access("/usr/lib/openssh/sftp-server", X_OK) != 0) return "needs /usr/lib/openssh/sftp-server";
    if (system("/usr/bin/python3 -c 'import Cryptodome' >/dev/null 2>&1") != 0) return "needs python3-pycryptodome";
    return {};
}

// One server process; gone with the object.
class server {
public:
    server(const fs::path& dir, const std::vector<std::string>& options) : dir_(dir) {
        fs::create_directories(dir / "root");
        std::vector<std::string> argv = {python, server_script, "--port-file", (dir / "port").string(), "--events",
                                         (dir / "events").string(), "--known-hosts", (dir / "known").string(),
                                         "--root", (dir / "root").string()};
        argv.insert(argv.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(python, args.data());
            _exit(127);
        }
        // Key generation takes a moment; 20 s at most.
        for (int i = 0; i < 400 && !fs::exists(dir / "port"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port_ = read_file(dir / "port");
    }
    ~server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return !port_.empty(); }
    const std::string& port() const { return port_; }
    fs::path root() const { return dir_ / "root"; }
    std::string known_hosts_line() const { return read_file(dir_ / "known"); }
    std::string events() const { return read_file(dir_ / "events"); }
    // The JSON values of every event with this key, in order, as text.
    std::vector<std::string> event_values(const std::string& key) const {
        std::vector<std::string> out;
        std::istringstream in(events());
        std::string line, prefix = "{\"" + key + "\": ";
        while (std::getline(in, line))
            if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
        return out;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::string port_;
};

// The lengths of one password batch: [["ignore", 0], ["password", 5], ...].
struct batch_entry {
    std::string kind;
    int length;
    bool operator==(const batch_entry&) const = default;
};
inline std::vector<batch_entry> parse_batch(const std::string& json) {
    std::vector<batch_entry> out;
    std::regex item("\\[\"(\\w+)\", (\\d+)\\]");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), item); it != std::sregex_iterator(); ++it)
        out.push_back({(*it)[1].str(), std::stoi((*it)[2].str())});
    return out;
}

// A connection through the plug-in table, in the calling process.
struct client {
    kv_plugin_table* t = nullptr;
    kv_handle params = 0, res = 0;
    std::unique_ptr<kv::host::host_object> root;

    client(const std::string& mount, const std::map<std::string, std::string>& options) {
        // Statically linked, the frame reaches the SSH layer only when named.
        set_backend_for_tests(&ssh_backend);
        kv::host::load_plugin(PluginLoad);
        t = kv::host::plugin_table();
        params = kv::host::new_parameter_set(mount);
        for (auto& [k, v] : options) kv::host::set_parameter(params, k, v);
        t->g1->ParseMountString(params);
        t->g2->CreateResource(params, &res);
    }
    ~client() {
        if (root) kv::host::release_object(res, root.get());
        if (res) t->g2->DestroyResource(res);
        kv::host::drop_parameter_set(params);
    }
    // Opens the root (this connects); the host result.
    uint32_t connect() {
        kv_object_result result{};
        char name[512] = "";
        uint8_t found = 0;
        kv_attributes attrs{};
        uint32_t rc = t->g4->Lookup(res, nullptr, "", &result, name, &found, &attrs);
        if (rc == KV_OK) root = kv::host::adopt_object(res, result, {});
        return rc;
    }
    std::vector<std::string> list() {
        std::vector<std::string> names;
        auto cb = [](uintptr_t ctx, const kv_attributes*, const char* name) {
            reinterpret_cast<std::vector<std::string>*>(ctx)->push_back(name);
        };
        uint32_t rc = t->g4->List(res, &root->cell, "*", cb, reinterpret_cast<uintptr_t>(&names));
        if (rc != KV_OK) {
            fprintf(stderr, "List: result %u\n", rc);
            names.clear();
        }
        return names;
    }
    // The whole file, or no value.
    std::optional<std::string> read(const std::string& name) {
        kv_object_result result{};
        char buf[512] = "";
        uint8_t found = 0;
        kv_attributes attrs{};
        if (t->g4->Lookup(res, &root->cell, name.c_str(), &result, buf, &found, &attrs) != KV_OK || !found)
            return std::nullopt;
        auto file = kv::host::adopt_object(res, result, {name});
        std::optional<std::string> out;
        if (t->g5->Open(res, &file->cell, 0) == KV_OK) {
            std::string data;
            uint32_t rc = KV_OK;
            for (int guard = 0; guard < 100000; guard++) {
                char chunk[65536];
                uint32_t count = 0;
                rc = t->g5->Read(res, &file->cell, uint32_t(data.size()), 0, chunk, sizeof chunk, &count);
                if (rc != KV_OK || count == 0) break;
                data.append(chunk, count);
            }
            if (rc == KV_OK || rc == KV_END_OF_FILE) out = data;
            t->g5->Close(res, &file->cell);
        }
        kv::host::release_object(res, file.get());
        return out;
    }
    bool write(const std::string& name, const std::string& data) {
        kv_object_result result{};
        if (t->g4->CreateFile(res, &root->cell, name.c_str(), 0, 0, 0x02, 0, 0, &result) != KV_OK) return false;
        auto file = kv::host::adopt_object(res, result, {name});
        bool ok = true;
        for (size_t off = 0; ok && off < data.size();) {
            uint32_t n = uint32_t(std::min<size_t>(data.size() - off, 50000)), count = 0;
            ok = t->g5->Write(res, &file->cell, uint32_t(off), 0, data.data() + off, n, &count) == KV_OK &&
                 count == n;
            off += n;
        }
        ok = t->g5->Close(res, &file->cell) == KV_OK && ok;
        kv::host::release_object(res, file.get());
        return ok;
    }
};

// Runs fn in a child with HOME, the diagnostic log and the runtime directory
// of the test (the resource count and the logs are per process); returns
// its exit status, 99 when it died, 98 when it was stopped after a minute.
inline int in_child(const fs::path& dir, const std::function<int()>& fn) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("RMTS_LOG", (dir / "kvpsftp.log").c_str(), 1);
        _exit(fn());
    }
    // A minute at most, so that a lost reply cannot hang the suite.
    int status = 0;
    for (int i = 0; i < 600; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 98;
}

}  // namespace ssh1test
