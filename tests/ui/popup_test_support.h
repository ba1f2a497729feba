// Shared by the popup tests: a private runtime directory per test and a fake
// helper that serves the pipe from a thread with scripted replies.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/files.h"
#include "platform/popup_socket.h"

namespace kvtest {

// Points XDG_RUNTIME_DIR at a fresh 0700 directory; removes it afterwards.
class runtime_dir {
public:
    runtime_dir();
    const std::string& root() const { return root_.path; }
    std::string socket_path() const { return kv::popup_socket_path(); }

private:
    // A helper that is just ending may still be removing its socket there.
    scratch_dir root_{"popup-test"};
};

// Serves up to `clients` connections; each request's bytes are recorded and
// answered by the script (empty reply: closed without an answer).
class fake_helper {
public:
    using script = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& request)>;
    fake_helper(const std::string& path, int clients, script s);
    ~fake_helper();
    std::vector<std::vector<uint8_t>> requests();  // waits for the thread
    int refused() const { return refused_; }

private:
    kv::popup_listener listener_;
    std::promise<void> started_;
    std::thread thread_;
    std::vector<std::vector<uint8_t>> requests_;
    std::atomic<int> refused_{0};
    bool joined_ = false;
};

// A GET_STRING reply with the answer (length = size + 1) or a given length.
std::vector<uint8_t> string_reply(int status, int length, const std::string& answer = "");
std::vector<uint8_t> yes_no_reply(int status, char answer);

// Runs fn in a forked child with uid and gid 65534; returns its exit status.
int run_as_nobody(const std::function<int()>& fn);
bool is_root();

}  // namespace kvtest
