#include "host/kv_memory.h"

#include <malloc.h>

#include <chrono>

namespace kv {

heap_trimmer::heap_trimmer(size_t slack) : slack_(slack), thread_([this] { run(); }) {}

heap_trimmer::~heap_trimmer() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void heap_trimmer::run() {
    std::unique_lock<std::mutex> g(lock_);
    // Free bytes of the heap are counted alike whether their pages are
    // resident or were handed back by the last trim; what was freed since
    // then is resident. Free bytes taken again lower the mark.
    size_t settled = mallinfo2().fordblks;
    while (!wake_.wait_for(g, std::chrono::seconds(1), [this] { return stop_; })) {
        size_t free_now = mallinfo2().fordblks;
        if (free_now < settled) {
            settled = free_now;
        } else if (free_now - settled > slack_) {
            malloc_trim(0);
            settled = mallinfo2().fordblks;
        }
    }
}

}  // namespace kv
