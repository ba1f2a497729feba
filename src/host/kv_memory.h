// Hands the allocator's free memory back to the system while kv serves.
//
// A transfer's packets are allocated by the thread that reads the stream
// and freed by the FUSE threads that answer the kernel, and the arenas
// end up with free chunks between live ones: the allocator's trim
// threshold only ever returns the free top of a heap, so the resident size
// climbs with every burst and never comes down. Once a second the trimmer
// compares the resident size with what is allocated and, when more than
// `slack` bytes are held free, returns every free page (malloc_trim).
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
