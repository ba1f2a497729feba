// The control socket of a kv process: how libkvcalls reaches the kv that
// serves a mount point. Each kv listens on <runtime dir>/kv-<pid>.ctl (the
// private directory of the popup pipe). One connection carries one request
// line and one reply line:
//   "WHERE\n"                                  -> "MOUNT <mount point>\n"
//   "IOCTL <code> <module> <type> <p1> <p2> <p3>\n" -> "RESULT <n>\n"
//   "INFO\n"                                   -> "INFO key=value<TAB>key=value...\n"
// Only the mount's owner (the uid kv runs as) or root may ask.
#pragma once
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv {

// Handler for IOCTL: returns the plug-in's result code.
using control_ioctl_fn = std::function<uint32_t(uint32_t code, const std::string& module,
                                                const std::string& type, uintptr_t p1, uintptr_t p2,
                                                uintptr_t p3)>;

class control_server {
public:
    control_server() = default;
    ~control_server() { stop(); }
    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;

    // Creates the socket and starts the serving thread; 0 or an errno value.
    // info answers INFO: tab-separated key=value pairs without newlines.
    int start(const std::string& mount_point, control_ioctl_fn ioctl, std::function<std::string()> info = {});
    void stop();
    const std::string& path() const { return path_; }

private:
    void serve();
    void handle(int fd, const std::string& line);
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_, mount_point_;
    control_ioctl_fn ioctl_;
    std::function<std::string()> info_;
    std::thread thread_;
    // IOCTLs run beside the serving thread, one at a time: a log-off may
    // wait on the plug-in, and WHERE and INFO are answered meanwhile.
    std::vector<std::future<void>> ioctls_;
    std::mutex ioctl_lock_;
};

struct control_mount {
    std::string socket_path;
    std::string mount_point;
};

// Every kv control socket this user may talk to (root: every user's), with
// the mount point each answers; dead sockets are skipped.
std::vector<control_mount> control_list_mounts();

// The mount whose mount point holds path (the longest match), or false.
bool control_find_mount(const std::string& path, control_mount& out);

// Sends IOCTL to the kv behind socket_path; false when it cannot be reached.
bool control_ioctl(const std::string& socket_path, uint32_t code, const std::string& module,
                   const std::string& type, uintptr_t p1, uintptr_t p2, uintptr_t p3, uint32_t& result);

// The INFO pairs of the kv behind socket_path; false when it cannot be reached.
bool control_info(const std::string& socket_path, std::vector<std::pair<std::string, std::string>>& pairs);

// Absolute form of path against the current directory, with "." and ".."
// resolved textually (the path need not exist).
std::string absolute_path(const std::string& path);

}  // namespace kv
