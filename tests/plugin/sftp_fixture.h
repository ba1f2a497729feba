// A resource connected through the test back end, with helpers to reach
// objects through the plug-in table as the host does.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame_fixture.h"
#include "plugin/connection.h"
#include "plugin/remote_path.h"
#include "test_backend.h"

namespace kvtest {

// The diagnostic log of this test process (the variable is read once).
inline const std::string& diag_log_path() {
    // The lambda runs once, on the first call, and must set the variable before the plug-in first
    // reads it. The process id in the name keeps test processes that run side by side out of each
    // other's log.
    static const std::string path = [] {
        std::string p = "/tmp/kvplug-diag-" + std::to_string(getpid()) + ".log";
        setenv("RMTS_LOG", p.c_str(), 1);
        return p;
    }();
    return path;
}

// Remembers the log's length when it is made, so that since() returns just the text added
// afterwards, or an empty string if nothing was.
struct log_mark {
    size_t at;
    log_mark() : at(slurp(diag_log_path()).size()) {}
    std::string since() const {
        std::string all = slurp(diag_log_path());
        return all.size() > at ? all.substr(at) : std::string();
    }
};

using object_ptr = std::unique_ptr<kv::host::host_object>;

// Owns one resource and its root object for a test. A failed root lookup does not throw: root
// stays null and root_result holds the code for the test to check.
struct mounted {
    std::unique_ptr<resource_fixture> f;
    object_ptr root;
    uint32_t root_result = 0;

    explicit mounted(const backend_config& config, const std::string& mount = "u@localhost",
                     std::vector<std::pair<std::string, std::string>> options = {}) {
        // The order counts: the log variable, the back end and the cleared record come before the
        // resource exists, and the options are stored before the first Lookup so that it can see
        // them.
        diag_log_path();
        use_backend(config);
        record().reset();
        f = std::make_unique<resource_fixture>(mount);
        for (auto& [k, v] : options) kv::host::set_parameter(f->params, k, v);
        root_result = open_root();
    }
    ~mounted() {
        // The root is released while its resource still exists, and the back end is taken away
        // last because freeing the resource may still call it.
        if (root) kv::host::release_object(f->res, root.get());
        f.reset();
        set_backend_for_tests(nullptr);
    }
    kv_plugin_table* t() const { return f->t; }
    kv_handle res() const { return f->res; }

    uint32_t open_root() {
        kv_object_result r{};
        uint8_t found = 0;
        // A null parent and a null name ask for the root itself, whose host path is the empty
        // list.
        uint32_t rc = t()->g4->Lookup(res(), nullptr, nullptr, &r, nullptr, &found, nullptr);
        if (rc == KV_OK) root = kv::host::adopt_object(res(), r, {});
        return rc;
    }

    // Looks name up below dir (the root when null); rc receives the result.
    object_ptr lookup(kv::host::host_object* dir, const std::string& name, uint32_t* rc,
                      kv_attributes* attrs = nullptr) {
        if (!dir) dir = root.get();
        kv_object_result r{};
        char name_buf[4096] = {};
        uint8_t found = 0;
        // Receives the attributes when the caller wants none, so the table call is always given a
        // real record to fill.
        kv_attributes a{};
        *rc = t()->g4->Lookup(res(), &dir->cell, name.c_str(), &r, name_buf, &found, attrs ? attrs : &a);
        if (*rc != KV_OK) return nullptr;
        // The child's path is the parent's plus the name. This matters because the plug-in
        // rebuilds remote paths from the host's object paths.
        auto path = dir->path;
        path.push_back(name);
        return kv::host::adopt_object(res(), r, path);
    }

    // For a result the test already got from another table call, where a second lookup would add
    // traffic to the record.
    object_ptr adopt(kv::host::host_object* dir, const std::string& name, const kv_object_result& r) {
        auto path = dir->path;
        path.push_back(name);
        return kv::host::adopt_object(res(), r, path);
    }

    // Does nothing for a null pointer, and empties the caller's pointer so that a second release
    // is harmless.
    void release(object_ptr& o) {
        if (o) kv::host::release_object(res(), o.get());
        o.reset();
    }
};

inline std::string file_text(const std::string& path) { return slurp(path); }

inline void write_file(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::binary) << data;
    // The mode is set after the data is written, so the umask cannot remove bits from it and a
    // read-only mode does not block the write.
    chmod(path.c_str(), mode);
}

inline mode_t file_mode(const std::string& path) {
    // Zeroed first, so a file that does not exist reads as mode 0. The mask below drops the file
    // type and keeps the permission bits.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace kvtest
