/*
 * Gives the popup tests a scripted peer on the real socket code, so that client calls can be
 * checked byte for byte. The helper listens in its constructor, then a thread accepts, records and
 * answers connections one at a time. The recorded requests have no lock: they are handed out only
 * after the thread is joined.
 */
#include "popup_test_support.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sys/wait.h>
#include <unistd.h>

#include "common/bytes.h"
#include "ui/popup_protocol.h"

namespace kvtest {

runtime_dir::runtime_dir() {
    setenv("XDG_RUNTIME_DIR", root_.path.c_str(), 1);
    unsetenv("SFTP_PM_POPUP_DISABLE");
}

fake_helper::fake_helper(const std::string& path, int clients, script s) {
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns.
    int rc = kv::popup_listen(path, listener_);
    EXPECT_EQ(rc, 0) << "listen on " << path;
    // Callers fork children that talk to us: a fork while the thread is
    // still starting copies the sanitizer allocator's lock held, and the
    // child's first thread then waits on it for ever.
    std::future<void> running = started_.get_future();
    thread_ = std::thread([this, clients, s] {
        started_.set_value();
        for (int served = 0; served < clients;) {
            int c = kv::popup_accept(listener_, 10000);
            // A refused caller uses up one of the expected clients, otherwise the loop would wait
            // for another.
            if (c == -EPERM) {
                refused_++;
                served++;
                continue;
            }
            if (c < 0) return;
            std::vector<uint8_t> buf(popup_message_max);
            long n = kv::popup_read_all(c, buf.data(), buf.size(), 5000);
            // A failed read is recorded as an empty request.
            buf.resize(n > 0 ? size_t(n) : 0);
            requests_.push_back(buf);
            std::vector<uint8_t> reply = s(buf);
            if (!reply.empty()) (void)!write(c, reply.data(), reply.size());
            close(c);
            served++;
        }
    });
    running.wait();
}

fake_helper::~fake_helper() {
    // The thread uses the listener, so it is joined before the listener is closed.
    requests();
    kv::popup_unlisten(listener_);
}

std::vector<std::vector<uint8_t>> fake_helper::requests() {
    if (!joined_ && thread_.joinable()) thread_.join();
    joined_ = true;
    return requests_;
}

std::vector<uint8_t> string_reply(int status, int length, const std::string& answer) {
    // The length is independent of the answer so that tests can make them disagree; -1 becomes ff
    // ff.
    uint16_t len = uint16_t(int16_t(length));
    std::vector<uint8_t> r = {POPUP_GET_STRING, uint8_t(status), uint8_t(len), uint8_t(len >> 8), 4, 0};
    if (length > 0) {
        for (char c : answer) r.push_back(uint8_t(c));
        r.push_back(0);
    }
    return r;
}

std::vector<uint8_t> yes_no_reply(int status, char answer) {
    return {POPUP_ASK_YES_NO, uint8_t(status), uint8_t(answer)};
}

int run_as_nobody(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because dropping the uid takes away the right to change it.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
        // _exit keeps the child from running the test process's exit handlers.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_root() { return geteuid() == 0; }

}  // namespace kvtest
