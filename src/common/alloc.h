// The one sized allocator: count times size with an overflow check. Sizes that
// come from outside (packet lengths, counts in replies) go through it, so a
// hostile length can never wrap or ask for more than 2 GiB.
#pragma once
#include <cstddef>

namespace kv {

constexpr size_t max_allocation = 2147483647;

// Largest product accepted by safemalloc; false when count*size is above it.
[[nodiscard]] bool alloc_size_ok(size_t count, size_t size, size_t* total = nullptr);

// At least one byte; nullptr on overflow or exhaustion, after calling the
// out-of-memory handler (the plug-in logs "Out of memory!", the key tool dies).
void* safemalloc(size_t count, size_t size);
void* saferealloc(void* p, size_t count, size_t size);
// Freeing nothing does nothing.
void safefree(void* p);

using out_of_memory_handler = void (*)();
// Process-wide: the plug-in and the key tool each install theirs once.
void set_out_of_memory_handler(out_of_memory_handler h);

}  // namespace kv
