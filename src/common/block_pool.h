// A pool of equal blocks for the bulk data path (received read data).
//
// Such blocks are filled by the thread that reads the connection and freed
// by whichever thread hands their bytes out. From the heap that leaves free
// holes between live blocks all over the reader's arena, and every page of
// them stays resident as later blocks cycle through. Here each block is a
// mapping of its own: a freed block goes on a stack and is the next one
// given out, so the pages in use follow the blocks in use, and free blocks
// beyond `keep_free` are unmapped at once. Any thread may get or put.
#pragma once
#include <cstddef>
#include <mutex>
#include <vector>

namespace kv {

class block_pool {
public:
    // block_size is rounded up to whole pages.
    block_pool(size_t block_size, size_t keep_free);
    // Unmaps the free blocks; blocks still given out stay the callers'.
    ~block_pool();
    block_pool(const block_pool&) = delete;
    block_pool& operator=(const block_pool&) = delete;

    size_t block_size() const { return block_size_; }
    // A block of block_size() bytes, nullptr when the system has no memory.
    // Under ASan only the first `used` bytes may be touched.
    void* get(size_t used);
    // Gives a block of this pool back; nullptr does nothing.
    void put(void* block);

    struct counts {
        size_t out = 0;       // blocks given out and not put back
        size_t free = 0;      // blocks kept mapped for reuse
        size_t peak_out = 0;  // most blocks out at once
        size_t mapped = 0;    // blocks ever mapped
    };
    counts stats() const;

private:
    size_t block_size_;
    size_t keep_free_;
    mutable std::mutex lock_;
    std::vector<void*> free_;
    counts counts_;
};

}  // namespace kv
