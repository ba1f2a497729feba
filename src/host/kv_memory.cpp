#include "host/kv_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <new>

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

namespace {

// Resident bytes of the process, 0 when unknown.
size_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return got == 2 ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

void heap_trimmer::run() {
    std::unique_lock<std::mutex> g(lock_);
    // Free bytes of the heap are counted alike whether their pages are
    // resident or were handed back by the last trim; what was freed since
    // then is resident. Free bytes taken again lower the mark. Pages taken
    // again and freed once more leave the count where it was: the resident
    // size growing by the slack catches those.
    size_t settled = mallinfo2().fordblks;
    size_t resident_mark = resident_bytes();
    while (!wake_.wait_for(g, std::chrono::seconds(1), [this] { return stop_; })) {
        size_t free_now = mallinfo2().fordblks;
        size_t resident = resident_bytes();
        if (free_now < settled) settled = free_now;
        if (resident < resident_mark) resident_mark = resident;
        if (free_now - settled > slack_ || (free_now > slack_ && resident - resident_mark > slack_)) {
            malloc_trim(0);
            settled = mallinfo2().fordblks;
            resident_mark = resident_bytes();
        }
    }
}

namespace {

// A few blocks stay mapped for the next reads: a fresh megabyte per read
// costs its page faults. Never destroyed, like the plug-in's reply pool:
// FUSE threads may still read while the process ends.
block_pool& read_pool() {
    static block_pool* pool = new block_pool(read_buffer::block_size, 8);
    return *pool;
}

}  // namespace

read_buffer::read_buffer(size_t size) {
    if (size <= block_size) {
        data_ = static_cast<char*>(read_pool().get(size));
        pooled_ = data_ != nullptr;
        if (pooled_) return;
    }
    own_.reset(new (std::nothrow) char[size ? size : 1]);
    data_ = own_.get();
}

read_buffer::~read_buffer() {
    if (pooled_) read_pool().put(data_);
}

block_pool::counts read_buffer::pool_stats() { return read_pool().stats(); }

}  // namespace kv
