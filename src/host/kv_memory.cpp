#include "host/kv_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace kv {

namespace {

// Resident bytes of this process, 0 when they cannot be read.
size_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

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
    while (!wake_.wait_for(g, std::chrono::seconds(1), [this] { return stop_; })) {
        size_t resident = resident_bytes();
        struct mallinfo2 mi = mallinfo2();
        // What is resident beyond the live allocations: free chunks still
        // backed by pages, plus the code and stacks, which trimming keeps.
        size_t live = mi.uordblks + mi.hblkhd;
        if (resident > live + slack_) malloc_trim(0);
    }
}

}  // namespace kv
