// Inline wipe for per-block scratch (message schedules) in the hot loops:
// a plain memset the optimiser must keep, because the empty asm below claims
// to read the memory. smemclr stays the choice for everything else.
#pragma once
#include <cstddef>
#include <cstring>

namespace kv {

inline void burn(void* p, size_t n) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace kv
