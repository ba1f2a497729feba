// Hands the heap's free memory back to the system while kv serves.
//
// The bulk data (read replies) lives in a pool of its own mappings outside
// the heap; what the heap frees otherwise (a large listing dropped, the
// buffers of FUSE threads that ended) sits between live chunks, where the
// allocator's trim threshold, which only ever returns the free top of a
// heap, does not reach it. Once a second the trimmer looks at how much the
// heap holds free and, when that grew by more than `slack` bytes since the
// last trim, returns every free page (malloc_trim).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace kv {

class heap_trimmer {
public:
    explicit heap_trimmer(size_t slack);
    ~heap_trimmer();
    heap_trimmer(const heap_trimmer&) = delete;
    heap_trimmer& operator=(const heap_trimmer&) = delete;

private:
    void run();
    size_t slack_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kv
