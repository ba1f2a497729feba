/*
 * Hands out page-rounded anonymous mappings and reuses the most recently returned one before
 * mapping another. The free stack and the counters change under one mutex, while mmap, munmap and
 * the ASan marking run outside it.
 */
#include "common/block_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KV_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_POOL_ASAN 1
#endif
#endif
#ifdef KV_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace kv {

namespace {

size_t page_rounded(size_t n) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 5000 becomes 8192 and 4096 stays 4096.
    return (n + page - 1) / page * page;
}

// Under ASan a block is poisoned while it is free and beyond what its user
// asked for, so a use after put or a read past the data is reported.
void mark_usable(void* p, size_t n, bool usable) {
#ifdef KV_POOL_ASAN
    if (usable) ASAN_UNPOISON_MEMORY_REGION(p, n);
    else ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n, (void)usable;
#endif
}

}  // namespace

block_pool::block_pool(size_t block_size, size_t keep_free)
    : block_size_(page_rounded(block_size ? block_size : 1)), keep_free_(keep_free) {
    // put stops pushing at keep_free_ entries, so with this room reserved its push_back never
    // reallocates and cannot throw.
    free_.reserve(keep_free_);
}

block_pool::~block_pool() {
    for (void* p : free_) {
        // The address range may later be mapped for something else, so no poison may stay behind
        // on it.
        mark_usable(p, block_size_, true);
        munmap(p, block_size_);
    }
}

void* block_pool::get(size_t used) {
    if (used > block_size_) return nullptr;
    void* p = nullptr;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!free_.empty()) {
            p = free_.back();
            free_.pop_back();
        } else {
            // Counted ahead of the mmap so that one lock covers the whole decision; a failed mmap
            // takes it back under a second lock.
            counts_.mapped++;
        }
        counts_.out++;
        if (counts_.out > counts_.peak_out) counts_.peak_out = counts_.out;
    }
    if (!p) {
        p = mmap(nullptr, block_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::lock_guard<std::mutex> g(lock_);
            counts_.out--;
            counts_.mapped--;
            return nullptr;
        }
        mark_usable(p, block_size_, false);
    }
    mark_usable(p, used, true);
    return p;
}

void block_pool::put(void* block) {
    if (!block) return;
    // Must come before the push: once the lock is released another thread may get this block and
    // unpoison its part, which poisoning later would undo.
    mark_usable(block, block_size_, false);
    {
        std::lock_guard<std::mutex> g(lock_);
        counts_.out--;
        if (free_.size() < keep_free_) {
            free_.push_back(block);
            return;
        }
    }
    mark_usable(block, block_size_, true);
    munmap(block, block_size_);
}

block_pool::counts block_pool::stats() const {
    std::lock_guard<std::mutex> g(lock_);
    counts c = counts_;
    // Only the copy carries the free count; the stack's size is its one source.
    c.free = free_.size();
    return c;
}

}  // namespace kv
