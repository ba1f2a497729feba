// Hands the heap's free memory back to the system while kv serves.
//
// The bulk data (read replies) lives in a pool of its own mappings outside
// the heap; what the heap frees otherwise (a large listing dropped, the
// buffers of FUSE threads that ended) sits between live chunks, where the
// allocator's trim threshold, which only ever returns the free top of a
// heap, does not reach it. Once a second the trimmer looks at how much the
// heap holds free and, when that grew by more than `slack` bytes since the
// last trim, or when the resident size grew by as much while the heap held
// that much free, returns every free page (malloc_trim).
#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "common/block_pool.h"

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

// The buffer of one FUSE read. Its blocks come from a pool that all threads
// share, so the memory follows the reads in progress: a buffer kept per
// thread stayed resident in every thread that ever read (idle ones too)
// and, freed with its thread, as a hole in the heap. A read larger than a
// block (never offered by FUSE) gets one of its own.
class read_buffer {
public:
    explicit read_buffer(size_t size);
    ~read_buffer();
    read_buffer(const read_buffer&) = delete;
    read_buffer& operator=(const read_buffer&) = delete;
    char* get() const { return data_; }

    static constexpr size_t block_size = 1 << 20;
    static block_pool::counts pool_stats();

private:
    char* data_ = nullptr;
    bool pooled_ = false;
    std::unique_ptr<char[]> own_;
};

}  // namespace kv
