// Whole-file reads and writes for tests, their scratch directories, and
// removal of their work trees.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kvtest {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Removes a test's work tree. A server or kv just stopped may still be
// ending and writing its logs there, so a few seconds of tries; then the
// error stands (remove_all throws).
inline void remove_work_tree(const std::filesystem::path& path, int tries = 30) {
    std::error_code ec;
    for (int i = 0; i < tries && std::filesystem::remove_all(path, ec) == static_cast<std::uintmax_t>(-1); i++)
        usleep(100000);
    std::filesystem::remove_all(path);
}

// Makes a private directory /tmp/kv-TAG-XXXXXX (mode 0700): its canonical
// path (what a server's realpath gives back), or empty when none was made.
inline std::string make_scratch_dir(const std::string& tag) {
    std::string name = "/tmp/kv-" + tag + "-XXXXXX";
    if (!mkdtemp(name.data())) return {};
    std::error_code ec;
    std::string canonical = std::filesystem::canonical(name, ec).string();
    return ec ? name : canonical;
}

// A test's scratch directory, removed with all it holds when the object
// goes. A destructor cannot fail the test: what could not be removed is
// said on standard error.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& tag = "test") : path(make_scratch_dir(tag)) {}
    ~scratch_dir() {
        if (path.empty()) return;
        // A test may have taken the directory's own rights away.
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        try {
            remove_work_tree(path);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kvtest: scratch directory left behind: %s\n", e.what());
        }
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    std::filesystem::path operator/(const std::string& name) const { return std::filesystem::path(path) / name; }

    const std::string path;
};

}  // namespace kvtest
