// Whole-file reads and writes for tests, and removal of their work trees.
#pragma once
#include <unistd.h>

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

}  // namespace kvtest
