// Heap contexts of the algorithm records: zeroed on allocation, wiped on
// release (they hold key schedules). Internal to the crypto library.
#pragma once
#include <cstring>
#include <new>

#include "common/alloc.h"
#include "common/wipe.h"

namespace kv {

// nullptr when out of memory (the allocator has reported it).
template <class T>
void* new_wiped_ctx() {
    void* mem = safemalloc(1, sizeof(T));
    if (!mem) return nullptr;
    std::memset(mem, 0, sizeof(T));
    return new (mem) T;
}

template <class T>
void free_wiped_ctx(void* ctx) {
    if (!ctx) return;
    smemclr(ctx, sizeof(T));
    safefree(ctx);
}

}  // namespace kv
