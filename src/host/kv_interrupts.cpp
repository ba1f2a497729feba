// The watch of FUSE requests that may wait on the server: interrupts
// (the kernel's, and the stand-in for the callers the kernel never
// interrupts) end the plug-in's waits and kv's own wait for its lock.
#include <csignal>
#include <cstdio>
#include <string>

#include "host/kv_fs.h"

namespace kv {

namespace {
using clock = std::chrono::steady_clock;
}  // namespace

thread_local kv_filesystem::interruptible* kv_filesystem::interruptible::current_ = nullptr;

kv_filesystem::interruptible::interruptible(kv_filesystem* fs, fuse_req_t req) : fs_(fs), req_(req) {
    if (!fs->posix_->WatchInterrupt || current_) return;
    watching_ = true;
    current_ = this;
    caller_ = fuse_req_ctx(req)->pid;
    since_ = clock::now();
    fs->posix_->WatchInterrupt(&flag_);
    {
        std::lock_guard<std::mutex> g(fs->watched_lock_);
        fs->watched_.push_back(this);
        if (!fs->caller_watch_.joinable()) fs->caller_watch_ = std::thread([fs] { fs->watch_callers(); });
        fs->watched_changed_.notify_all();
    }
    // Calls on_interrupt at once when the interrupt came already.
    fuse_req_interrupt_func(req, on_interrupt, this);
}

bool kv_filesystem::interruptible::end() {
    if (watching_) {
        watching_ = false;
        current_ = nullptr;
        {
            std::lock_guard<std::mutex> g(fs_->watched_lock_);
            std::erase(fs_->watched_, this);
        }
        // Cleared before the flag goes: the callback may run until then.
        fuse_req_interrupt_func(req_, nullptr, nullptr);
        fs_->posix_->WatchInterrupt(nullptr);
    }
    return interrupted();
}

kv_filesystem::interruptible* kv_filesystem::interruptible::of(fuse_req_t req) {
    return current_ && current_->req_ == req ? current_ : nullptr;
}

namespace {

// The caller's signals that end its wait: a fatal one (SIGKILL pending for
// each thread of a process being killed), one it catches, or its going.
// Others wake the wait as well and are dropped on the way out without a
// trace: a SIGCHLD of a child of another thread, say, routed to this one
// while that thread blocked it. An open or stat must not fail for those.
bool signalled(pid_t tid, bool caught_too) {
    FILE* f = std::fopen(("/proc/" + std::to_string(tid) + "/status").c_str(), "re");
    if (!f) return true;
    unsigned long long pending = 0, blocked = 0, caught = 0, v = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "SigPnd: %llx", &v) == 1 || std::sscanf(line, "ShdPnd: %llx", &v) == 1) pending |= v;
        if (std::sscanf(line, "SigBlk: %llx", &v) == 1) blocked = v;
        if (std::sscanf(line, "SigCgt: %llx", &v) == 1) caught = v;
    }
    std::fclose(f);
    const unsigned long long kill = 1ull << (SIGKILL - 1);
    return (pending & kill) || (caught_too && (pending & ~blocked & caught));
}

}  // namespace

void kv_filesystem::interruptible::on_interrupt(fuse_req_t, void* data) {
    auto* w = static_cast<interruptible*>(data);
    if (w->caller_ > 0 && !signalled(w->caller_, true)) {
        // Looked at again with the callers: the kernel asks only once.
        __atomic_store_n(&w->asked_, 1u, __ATOMIC_RELEASE);
        return;
    }
    w->interrupt();
}

void kv_filesystem::interruptible::interrupt() {
    __atomic_store_n(&flag_, 1u, __ATOMIC_RELEASE);
    fs_->wake_waits();
}

void kv_filesystem::wake_waits() {
    // A request may wait on any of the mount's connections.
    posix_->Interrupt(resource_);
    for (kv_handle r : file_resources_)
        if (r != resource_) posix_->Interrupt(r);
}

void kv_filesystem::watch_callers() {
    constexpr auto period = std::chrono::milliseconds(250);
    std::unique_lock<std::mutex> lk(watched_lock_);
    while (!stop_caller_watch_) {
        if (watched_.empty()) {
            watched_changed_.wait(lk);
            continue;
        }
        watched_changed_.wait_for(lk, period);
        auto now = clock::now();
        // Flagged under the lock (a watch leaves the list under it before
        // it goes); the waits are woken without it.
        bool any = false;
        for (interruptible* w : watched_)
            if (w->caller_ > 0 && !w->interrupted() && now - w->since_ >= period &&
                signalled(w->caller_, __atomic_load_n(&w->asked_, __ATOMIC_ACQUIRE) != 0)) {
                __atomic_store_n(&w->flag_, 1u, __ATOMIC_RELEASE);
                any = true;
            }
        if (!any) continue;
        lk.unlock();
        wake_waits();
        lk.lock();
    }
}

bool kv_filesystem::caller_interrupted() {
    return interruptible::current_ && interruptible::current_->interrupted();
}

bool kv_filesystem::interrupted(fuse_req_t req) {
    interruptible* w = interruptible::of(req);
    return w && w->interrupted();
}

bool kv_filesystem::lock_state(fuse_req_t req, state_guard& lk) {
    lk = state_guard(state_lock_, std::defer_lock);
    interruptible* w = req ? interruptible::of(req) : nullptr;
    if (!w) {
        lk.lock();
        return true;
    }
    while (!lk.try_lock_for(std::chrono::milliseconds(20)))
        if (w->interrupted()) return false;
    return true;
}

}  // namespace kv
